// Tables of the ECMA-130 EDC, a CRC-32 with polynomial
// (x^16 + x^15 + x^2 + 1)(x^16 + x^2 + x + 1), processed least significant bit
// first, no initial value and no final inversion. Built at compile time.
// Internal to the sector library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace edc {

// The polynomial with its bits reversed, as the right-shifting register uses it.
inline constexpr std::uint32_t poly_reflected = 0xD8018001;

// One step of the register: shift right, fold the bit shifted out back in.
constexpr std::uint32_t step(std::uint32_t r) {
    return (r >> 1) ^ ((r & 1U) != 0 ? poly_reflected : 0U);
}

constexpr std::array<std::uint32_t, 256> make_edctable() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t r = n;
        for (int k = 0; k < 8; ++k) {
            r = step(r);
        }
        t[n] = r;
    }
    return t;
}

// Entry n: the register after eight steps starting from n.
inline constexpr std::array<std::uint32_t, 256> edctable = make_edctable();

static_assert(edctable[0] == 0 && edctable[1] == 0x90910101 && edctable[128] == 0xD8018001);

} // namespace edc

namespace sector_kernels {

// The portable EDC, eight bytes per step; the x86 ones fall back on it for short data.
std::uint32_t edc_compute_slice8(std::span<const std::uint8_t> data);
// Continues an EDC register `r` over `data`, eight bytes per step.
std::uint32_t edc_update_slice8(std::uint32_t r, std::span<const std::uint8_t> data);

} // namespace sector_kernels
