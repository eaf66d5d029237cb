// The companion tool's view of an output image: the parsed layout, the tracks it holds
// with the stretch of the file each one occupies, and reading sectors from it.
// Internal to discinfo.
#pragma once

#include "image/image.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace discinfo {

// FADs count from 150 sectors (two seconds) before LBA 0.
inline constexpr std::int64_t lba_offset = 150;

// "mm:ss:ff" of a FAD.
std::string msf(std::uint32_t fad);

struct disc_track {
    std::uint8_t number = 0;
    unsigned toc = 0;
    unsigned session = 1; // counted from 1
    std::uint8_t ctrl = 0;
    std::uint32_t fad = 0;     // INDEX 01: the address in the TOC
    std::uint32_t pregap = 0;  // stored sectors ahead of `fad` (first track of a region)
    std::uint32_t sectors = 0; // stored sectors from `fad` on
    unsigned region = 0;
    bool data() const { return (ctrl & 4) != 0; }
    std::uint32_t first() const { return fad - pregap; } // first stored sector
    std::uint32_t end() const { return fad + sectors; }
};

// Where a disc's raw sectors come from: an image of ours read by position, or an input
// read through the converter's readers and planner.
class sector_reader {
  public:
    virtual ~sector_reader() = default;
    // Reads out.size() / 2352 stored sectors of region `r` from `fad` on. False, with a
    // one-line reason in `error`, when they cannot be read.
    virtual bool read(unsigned r, std::uint32_t fad, std::span<std::uint8_t> out,
                      std::string& error) = 0;
    // Whether two threads reading at once cost no more than one reading alone.
    virtual bool parallel() const = 0;
    // The bytes between region `r`'s last sector and the next block (an image's zero
    // fill); nothing for a disc that is no file.
    virtual bool fill_after(unsigned r, std::span<std::uint8_t> out, std::string& error);
    // Of the sectors [fad, fad + count), those rebuilt from cooked data or made for
    // unstored gaps rather than stored as they stand (none in an image).
    virtual std::uint64_t rebuilt(std::uint32_t /*fad*/, std::uint32_t /*count*/) { return 0; }
    // The SHA-1 of its data a CHD input records, once a pass over every sector has checked
    // it (for matching a DAT's disk entries); nothing otherwise.
    virtual std::optional<std::array<std::uint8_t, 20>> checked_sha1() { return std::nullopt; }
};

struct disc {
    std::string path;
    image::contents contents;
    std::vector<disc_track> tracks; // by TOC, then by address
    std::shared_ptr<sector_reader> reader;
    bool image = true; // an image of ours, not an input planned on the fly

    const image::header& header() const { return contents.layout.header; }
    // Byte offset of the stored sector `fad` of region `r`.
    std::uint64_t offset(unsigned r, std::uint32_t fad) const;
};

// The tracks of a parsed image, by TOC and then by address. False, with a one-line
// reason in `error`, when a TOC entry lies in no region.
bool tracks_of(const image::contents& c, std::vector<disc_track>& out, std::string& error);

// Reads and checks the image's layout and works out its tracks. False, with a one-line
// reason in `error`, for anything that is not a sound image.
bool open_disc(const char* path, disc& out, std::string& error);

// Opens `path` as an image of ours, or else as an input the converter reads (`entry`
// picks one disc of an archive of several), planned as the converter would write it.
// False, with a one-line reason in `error`, when it is neither.
bool open_any(const char* path, const std::string& entry, disc& out, std::string& error);

// Reads stored sectors of `d` from `fad` on (see sector_reader::read), finding their
// region.
bool read_sectors(const disc& d, std::uint32_t fad, std::span<std::uint8_t> out,
                  std::string& error);

// The image file opened for reading sectors.
struct file_closer {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// Reads `out.size()` bytes at `offset`; false, with the reason in `error`, on a short read.
bool read_at(std::FILE* f, std::uint64_t offset, std::span<std::uint8_t> out, std::string& error);

} // namespace discinfo
