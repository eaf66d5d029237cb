// Raw sector synthesis: sync, BCD address header, XA subheader, EDC and the
// ECMA-130 P/Q parity around the bytes a cooked sector supplies.
// The sector library's public face: needs neither the track list nor the console.
#pragma once

#include <array>
#include <cstdint>
#include <span>

using raw_sector = std::span<std::uint8_t, 2352>;

// Completes a raw sector in place; `fad` is the sector's frame address.
using sector_converter = void (*)(raw_sector sector, std::uint32_t fad);

// Writes bytes 0-15: sync pattern, BCD minute/second/frame of `fad`, mode byte.
void add_header(raw_sector sector, std::uint32_t fad, std::uint8_t mode);
// ECMA-130 EDC (CRC-32, polynomial (x^16+x^15+x^2+1)(x^16+x^2+x+1), LSB first) over `data`.
std::uint32_t edc_compute(std::span<const std::uint8_t> data);
// The same EDC carried on over more bytes: edc_update(edc_compute(a), b) is the EDC of a
// followed by b.
std::uint32_t edc_update(std::uint32_t edc, std::span<const std::uint8_t> data);
// Fills the P parity (2076-2247) and Q parity (2248-2351) from bytes 12-2075.
void add_ecc(raw_sector sector);

void convert_track_swap_2352(raw_sector sector, std::uint32_t fad);
void convert_track_mode_1_2048(raw_sector sector, std::uint32_t fad);
void convert_track_mode_2_2336(raw_sector sector, std::uint32_t fad);
void convert_track_xa_form_1_2048(raw_sector sector, std::uint32_t fad);
void convert_track_xa_form_1_2056(raw_sector sector, std::uint32_t fad);
void convert_track_xa_form_2_2324(raw_sector sector, std::uint32_t fad);
void convert_track_xa_form_2_2332(raw_sector sector, std::uint32_t fad);
