// The commands of the companion tool. Each prints its own report and returns the exit
// status. Internal to discinfo.
#pragma once

#include "discinfo/disc.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace discinfo {

// The layout as a table, or as JSON.
int show(const disc& d, bool json);
// Checks the file's structure and every data sector.
int verify(const disc& d);
// CRC32, MD5 and SHA-1 of each track's stored sectors.
int hash(const disc& d);
// A cue sheet and one BIN per track in `dir`.
int extract(const disc& d, const std::string& dir);

// The command line holding --dat: checks the image against DAT files, and with
// --extract writes the matching game's track files. Exit status 0 for a match, 1 for
// none, 2 for unusable input.
int dat_main(int argc, char** argv);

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
