// The sector format table: how many bytes one stored sector supplies, where they go
// in the raw sector, and which converter completes it. Internal to the track module.
#pragma once

#include "track/sector/sector.hpp"
#include "track/track.hpp"

#include <array>
#include <cstdint>

struct sector_format_info {
    std::uint32_t size;       // bytes one stored sector supplies
    std::uint32_t offset;     // where they are placed in the raw sector
    sector_converter convert; // completes the raw sector; null for raw input
};

inline constexpr std::array<sector_format_info, 8> formats{{
    {2352, 0, nullptr},                       // SECTOR_RAW_2352
    {2352, 0, convert_track_swap_2352},       // SECTOR_SWAP_2352
    {2048, 16, convert_track_mode_1_2048},    // SECTOR_MODE_1_2048
    {2336, 16, convert_track_mode_2_2336},    // SECTOR_MODE_2_2336
    {2048, 24, convert_track_xa_form_1_2048}, // SECTOR_XA_FORM_1_2048
    {2056, 16, convert_track_xa_form_1_2056}, // SECTOR_XA_FORM_1_2056
    {2324, 24, convert_track_xa_form_2_2324}, // SECTOR_XA_FORM_2_2324
    {2332, 16, convert_track_xa_form_2_2332}, // SECTOR_XA_FORM_2_2332
}};

static_assert(formats[SECTOR_MODE_1_2048].offset + formats[SECTOR_MODE_1_2048].size == 2064);
static_assert(formats[SECTOR_XA_FORM_2_2332].offset + formats[SECTOR_XA_FORM_2_2332].size == 2348);
