// The output image's layout in one place: its block size, the offset of every field of
// the header, the session and region tables and the TOCs, these as values, their bytes,
// and a parser that reads them back from an image and refuses what is inconsistent.
// Needs nothing but the standard library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace image {

inline constexpr std::uint32_t magic = 0xDC0001DC;
inline constexpr std::uint32_t block_size = 512;
inline constexpr std::uint32_t raw_sector_size = 2352;

inline constexpr std::size_t max_tocs = 2;
inline constexpr std::size_t max_sessions = 5; // session entries 1-5; entry 0 is the lead-out
inline constexpr std::size_t max_regions = 8;
inline constexpr std::size_t max_track_number = 99;
inline constexpr std::uint32_t max_fad = 0xFFFFFF; // FADs are stored in 24 bits
inline constexpr std::uint8_t max_ctrl = 0x0F;     // the control nibble has 4 bits

// Byte offsets of the header's fields (block 0).
namespace header_at {
inline constexpr std::size_t magic = 0;         // u32 LE
inline constexpr std::size_t disc_type = 4;     // u8
inline constexpr std::size_t toc_count = 5;     // u8
inline constexpr std::size_t session_count = 6; // u8
inline constexpr std::size_t region_count = 7;  // u8
inline constexpr std::size_t sessions = 8;      // max_sessions + 1 session entries
inline constexpr std::size_t regions = 32;      // max_regions region entries
inline constexpr std::size_t size = 96;         // zeros follow to the end of the block
} // namespace header_at

// Byte offsets inside one session entry.
namespace session_at {
inline constexpr std::size_t number = 0; // u8
inline constexpr std::size_t fad = 1;    // FAD24 (big-endian)
inline constexpr std::size_t size = 4;
} // namespace session_at

// Byte offsets inside one region entry.
namespace region_at {
inline constexpr std::size_t start = 0; // u32 LE: FAD, ctrl, TOC bit
inline constexpr std::size_t block = 4; // u32 LE
inline constexpr std::size_t size = 8;
} // namespace region_at

// Byte offsets of a TOC (one block per TOC after the header block). Entry n - 1 is
// track n; `first` and `last` name a track by number, `leadout` gives an address.
namespace toc_at {
inline constexpr std::size_t entry_size = 4;
inline constexpr std::size_t control = 0; // control/ADR byte of every entry
inline constexpr std::size_t fad = 1;     // FAD24 of track entries and the lead-out
inline constexpr std::size_t number = 1;  // track number of `first` and `last`
inline constexpr std::size_t first = 396;
inline constexpr std::size_t last = 400;
inline constexpr std::size_t leadout = 404;
inline constexpr std::size_t size = 408; // zeros follow to the end of the block
} // namespace toc_at

static_assert(header_at::sessions + (max_sessions + 1) * session_at::size == header_at::regions);
static_assert(header_at::regions + max_regions * region_at::size == header_at::size);
static_assert(max_track_number * toc_at::entry_size == toc_at::first);
static_assert(toc_at::leadout + toc_at::entry_size == toc_at::size);
static_assert(toc_at::size <= block_size && header_at::size <= block_size);

enum disc_type : std::uint8_t {
    DISC_TYPE_AUDIO = 0x00,
    DISC_TYPE_DATA = 0x10,
    DISC_TYPE_MULTISESSION = 0x20,
    DISC_TYPE_DUAL_TOC = 0x80,
};

struct session_entry {
    std::uint8_t number = 0; // entry 0: number of sessions; entry k: k
    std::uint32_t fad = 0;   // entry 0: lead-out; entry k: first track of session k
    bool operator==(const session_entry&) const = default;
};

inline constexpr std::uint32_t region_high_toc = 0x80000000;

struct region_entry {
    std::uint32_t start = 0; // FAD in bits 0-23, ctrl in 24-27, bit 31 for TOC 1
    std::uint32_t block = 0; // 512-byte block holding the region's first sector
    std::uint32_t fad() const { return start & max_fad; }
    std::uint8_t ctrl() const { return static_cast<std::uint8_t>(start >> 24 & max_ctrl); }
    unsigned toc() const { return (start & region_high_toc) != 0 ? 1 : 0; }
    bool operator==(const region_entry&) const = default;
};

struct header {
    std::uint32_t magic = 0;
    std::uint8_t disc_type = 0;
    std::uint8_t toc_count = 0;
    std::uint8_t session_count = 0; // filled session entries: sessions + 1
    std::uint8_t region_count = 0;
    std::array<session_entry, max_sessions + 1> sessions{};
    std::array<region_entry, max_regions> regions{};
    std::uint32_t leadout() const { return sessions[0].fad; }
    bool operator==(const header&) const = default;
};

// Control nibble above, address mode 1 below.
constexpr std::uint8_t control_adr(std::uint8_t ctrl) {
    return static_cast<std::uint8_t>(ctrl << 4 | 1);
}

// A track's or the lead-out's entry. An entry of a number no track has is all 0xFF.
struct toc_entry {
    std::uint8_t control = 0xFF; // control/ADR byte
    std::uint32_t fad = max_fad;
    bool present() const { return control != 0xFF || fad != max_fad; }
    std::uint8_t ctrl() const { return static_cast<std::uint8_t>(control >> 4); }
    bool operator==(const toc_entry&) const = default;
};

// The first or the last track of a TOC, by number.
struct toc_track {
    std::uint8_t control = 0xFF;
    std::uint8_t number = 0xFF;
    bool operator==(const toc_track&) const = default;
};

struct toc {
    std::array<toc_entry, max_track_number> tracks{}; // index: track number - 1
    toc_track first;
    toc_track last;
    toc_entry leadout;
    bool operator==(const toc&) const = default;
};

// What planning decides and the writer puts in front of the sectors.
struct layout {
    image::header header;
    std::array<image::toc, max_tocs> tocs{}; // those below header.toc_count are used
    bool operator==(const layout&) const = default;
};

// Blocks that `sectors` raw sectors fill, the last one possibly in part.
constexpr std::uint64_t blocks_for(std::uint64_t sectors) {
    return (sectors * raw_sector_size + block_size - 1) / block_size;
}

// The fields in file order.
std::array<std::uint8_t, header_at::size> header_bytes(const header& h);
std::array<std::uint8_t, toc_at::size> toc_bytes(const toc& t);

// An image read back: the planned layout and what follows from it and the file's size.
struct contents {
    image::layout layout;
    std::array<std::uint32_t, max_regions> region_sectors{}; // raw sectors in each region
    std::uint64_t file_size = 0;
};

// The most bytes the parser looks at: the header block and the TOC blocks.
inline constexpr std::size_t head_size = (1 + max_tocs) * block_size;

// Parses an image of `file_size` bytes whose first min(file_size, head_size) bytes are
// `head`. False, with a one-line reason (no path, no newline) in `error`, when the
// header or a TOC is malformed or does not agree with itself or with the file's size.
bool parse(std::span<const std::uint8_t> head, std::uint64_t file_size, contents& out,
           std::string& error);

// Opens `path`, reads at most head_size bytes of it and parses them. Directories and
// other files that are not regular are refused; `error` then holds the system's text.
bool read(const char* path, contents& out, std::string& error);

} // namespace image
