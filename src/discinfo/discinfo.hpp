// The commands of the companion tool. Each prints its own report and returns the exit
// status. Internal to discinfo.
#pragma once

#include "discinfo/disc.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace discinfo {

// The layout as a table, or as JSON.
int show(const disc& d, bool json);
// Checks the file's structure and every data sector.
int verify(const disc& d);
// CRC32, MD5 and SHA-1 of each track's stored sectors.
int hash(const disc& d);
// The checks of --verify fed a stretch of sectors at a time, for a pass that hashes too.
class sector_check {
  public:
    explicit sector_check(const disc& d);
    ~sector_check();
    sector_check(const sector_check&) = delete;
    sector_check& operator=(const sector_check&) = delete;
    // Checks `n` stored sectors of a data region from `fad` on.
    bool take(std::uint32_t fad, const std::uint8_t* sectors, std::uint32_t n);
    // The zero fill after each region and the tables against the sectors; false, with
    // the reason in `error`, after a failed read.
    bool finish(std::string& error);
    bool sound() const;
    // What is wrong, in one line: the bad sectors by kind and the first one, or the first
    // structure fault. Empty when sound.
    std::string fault() const;

  private:
    const disc& d_;
    std::unique_ptr<struct verify_report> rep_;
};

// A cue sheet and one BIN per track in `dir`.
int extract(const disc& d, const std::string& dir);

// The command line holding --dat: checks the image against DAT files, and with
// --extract writes the matching game's track files. Exit status 0 for a match, 1 for
// none, 2 for unusable input.
int dat_main(int argc, char** argv);

// The check of one image against DAT files (see dat_main), with --extract when `dir` is
// given.
int dat_check(const std::string& image, const std::vector<std::string>& dats, bool json,
              const std::string* dir);

// `s` as a JSON string; bytes that are not well-formed UTF-8 become U+FFFD.
std::string json_quoted(std::string_view s);

// "discinfo: <path>: <what>" on standard error.
void error(const std::string& path, const std::string& what);

// What check_data_sector says of a Mode 1 or Mode 2 Form 1 sector whose EDC and parity
// bytes (and Mode 1's reserved bytes) are all zero: the writer never computed them, as
// some mastering tools do not. Nothing is damaged, so it is counted apart.
inline constexpr const char* edc_parity_absent = "EDC/parity absent";

// What is wrong with one stored data sector at `fad`, or null when it is sound.
// `scratch` is room for recomputing the parity.
const char* check_data_sector(std::span<const std::uint8_t, 2352> sector, std::uint32_t fad,
                              std::span<std::uint8_t, 2352> scratch);

} // namespace discinfo
