// The output image header and the planning and writing steps of a conversion.
// Internal to the imgfile module.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>

inline constexpr std::uint32_t IMG_MAGIC = 0xDC0001DC;
inline constexpr std::uint32_t IMG_BLOCK = 512;

enum disc_type : std::uint8_t {
    DISC_TYPE_AUDIO = 0x00,
    DISC_TYPE_DATA = 0x10,
    DISC_TYPE_MULTISESSION = 0x20,
    DISC_TYPE_DUAL_TOC = 0x80,
};

inline constexpr std::size_t max_sessions = 5; // session entries 1-5; entry 0 is the lead-out
inline constexpr std::size_t max_regions = 8;
inline constexpr std::uint32_t max_fad = 0xFFFFFF; // FADs are stored in 24 bits
inline constexpr std::uint8_t max_ctrl = 0x0F;     // the control nibble has 4 bits

struct session_entry {
    std::uint8_t number = 0; // entry 0: number of sessions; entry k: k
    std::uint32_t fad = 0;   // entry 0: lead-out; entry k: first track of session k
};

struct region_entry {
    std::uint32_t start = 0; // FAD in bits 0-23, ctrl in 24-27, bit 31 for TOC 1
    std::uint32_t block = 0; // 512-byte block holding the region's first sector
};

struct imgfile_header {
    std::uint32_t magic = 0;
    std::uint8_t disc_type = 0;
    std::uint8_t toc_count = 0;
    std::uint8_t session_count = 0; // filled session entries: sessions + 1
    std::uint8_t region_count = 0;
    std::array<session_entry, max_sessions + 1> sessions{};
    std::array<region_entry, max_regions> regions{};
};

inline constexpr std::size_t IMG_HEADER_SIZE = 96;

// The header being built and written by this conversion.
extern imgfile_header imgheader;

// The header's 96 bytes in file order.
std::array<std::uint8_t, IMG_HEADER_SIZE> imgfile_header_bytes(const imgfile_header& h);

// Checks and plans the track list, fills imgheader and registers progress.
bool imgfile_plan_layout();
// Writes the whole image to `out`: header block, TOC blocks, then every region.
bool imgfile_convert(std::FILE* out);
