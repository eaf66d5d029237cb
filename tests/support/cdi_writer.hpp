// Writes DiscJuggler images for tests: track data from byte 0, then the descriptor of
// sessions and tracks, then the 8-byte footer. Every field can be set, so that the
// same writer builds well-formed images of all three layout versions and deliberately
// malformed ones.
#pragma once

#include "support.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace support {

inline constexpr std::uint32_t cdi_v4 = 0x80000004;
inline constexpr std::uint32_t cdi_v5 = 0x80000005;
inline constexpr std::uint32_t cdi_v6 = 0x80000006;

// The track start mark that each track descriptor carries twice.
inline constexpr std::array<std::uint8_t, 10> cdi_mark{0x00, 0x00, 0x01, 0x00, 0x00,
                                                       0x00, 0xFF, 0xFF, 0xFF, 0xFF};

// Sector size codes.
inline constexpr std::uint8_t cdi_2048 = 0;
inline constexpr std::uint8_t cdi_2336 = 1;
inline constexpr std::uint8_t cdi_2352 = 2;

// Bytes per sector for a sector size code; 2352 for codes beyond the three known ones.
std::uint32_t cdi_sector_size(std::uint8_t size_code);

struct cdi_track {
    std::uint8_t mode = 0; // 0 audio, 1 mode 1, 2 mode 2
    std::uint8_t size_code = cdi_2352;
    std::uint32_t pregap = 0; // sectors stored ahead of the track's first sector
    std::uint32_t length = 0; // the track's sector count
    std::uint32_t total = 0;  // sectors the track occupies in the image, pregap included
    std::uint32_t lba = 0;
    std::uint8_t ctrl = 0;
    std::string name;    // 0 to 255 bytes
    bool long_a = false; // piece A's word not 0: 8 more bytes follow it
    bool long_c = false; // piece C ends in 0x80000000: 8 more bytes follow it
    bool long_e = false; // piece E ends in 0xFFFFFFFF: 78 more bytes follow it
    std::array<std::uint8_t, 10> first_mark = cdi_mark;
    std::array<std::uint8_t, 10> second_mark = cdi_mark;
    // The start of the track's stretch of the image (total x sector size bytes); the
    // rest of the stretch is left unwritten and reads as zeros.
    bytes data;
};

struct cdi_session {
    std::vector<cdi_track> tracks;
    std::optional<std::uint16_t> track_count; // written instead of tracks.size()
};

struct cdi_image {
    std::uint32_t version = cdi_v5;
    std::vector<cdi_session> sessions;
    std::optional<std::uint16_t> session_count; // written instead of sessions.size()
    // Where the descriptor goes; right after the track data when not given. It may lie
    // inside a track's stretch, overwriting bytes no track reads.
    std::optional<std::uint64_t> header_position;
    std::optional<std::size_t> header_size;     // the descriptor cut to this many bytes
    std::optional<std::uint32_t> footer_offset; // written instead of the correct offset
};

// An image of `version` with these sessions of tracks.
cdi_image cdi_disc(std::uint32_t version, const std::vector<std::vector<cdi_track>>& sessions);

// A track of `length` sectors behind `pregap` sectors, its whole stretch filled with a
// pattern from `seed`.
cdi_track cdi_filled_track(std::uint8_t mode, std::uint8_t size_code, std::uint32_t lba,
                           std::uint32_t length, std::uint32_t seed, std::uint32_t pregap = 0);

// The descriptor's bytes, uncut.
bytes cdi_descriptor(const cdi_image& image);
// The footer for a layout version and stored header offset.
bytes cdi_footer(std::uint32_t version, std::uint32_t header_offset);
// Writes the whole image to `path`. Unwritten stretches are left as holes, so an image
// whose data reaches beyond 4 GiB takes little disk space.
void write_cdi(const std::filesystem::path& path, const cdi_image& image);

} // namespace support
