// Planning and writing steps of a conversion, and the names the rest of the module
// uses for the image layout (src/image). Internal to the imgfile module.
#pragma once

#include "image/image.hpp"
#include "track/track.hpp"

#include <array>
#include <cstdint>
#include <cstdio>

inline constexpr std::uint32_t IMG_MAGIC = image::magic;
inline constexpr std::uint32_t IMG_BLOCK = image::block_size;
inline constexpr std::size_t IMG_HEADER_SIZE = image::header_at::size;

using image::disc_type;
using image::DISC_TYPE_AUDIO;
using image::DISC_TYPE_DATA;
using image::DISC_TYPE_DUAL_TOC;
using image::DISC_TYPE_MULTISESSION;
using image::max_ctrl;
using image::max_fad;
using image::max_regions;
using image::max_sessions;

using session_entry = image::session_entry;
using region_entry = image::region_entry;
using imgfile_header = image::header;

// The header's 96 bytes in file order.
std::array<std::uint8_t, IMG_HEADER_SIZE> imgfile_header_bytes(const imgfile_header& h);

// Checks and plans `tracks` (shortening overlapping ones, assigning regions), fills
// `out` (header and TOCs) and registers progress.
bool imgfile_plan_layout(track_list& tracks, image::layout& out);
// Writes the whole image to `out`: header block, TOC blocks, then every region of the
// planned track list. `out_name`, when given, names the output in the line that follows
// a failed write.
bool imgfile_convert(const track_list& tracks, std::FILE* out, const image::layout& layout,
                     const char* out_name = nullptr);
