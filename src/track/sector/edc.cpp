// ECMA-130 EDC of sector byte ranges.
#include "bytes/bytes.hpp"
#include "track/sector/dispatch.hpp"
#include "track/sector/edc_table.hpp"
#include "track/sector/kernels.hpp"
#include "track/sector/sector.hpp"
#ifdef DISCCONV_X86_KERNELS
#include "track/sector/x86/x86_kernels.hpp"
#endif

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// Runs the sector EDC as a right-shifting 32-bit register, with either one table lookup per byte
// or eight lookups per eight bytes; both give the same value. edc_compute calls whichever kernel
// the shared selector holds, while edc_update stays on the sliced loop whatever was selected.
// Mixing them works because the register starts at 0 and is returned without inversion, so a
// finished EDC is also the state to continue from.
std::uint32_t edc_compute_reference(std::span<const std::uint8_t> data) {
    std::uint32_t r = 0;
    for (const std::uint8_t b : data) {
        r = (r >> 8) ^ edc::edctable[(r ^ b) & 0xFFU];
    }
    return r;
}

namespace sector_kernels {

namespace {

// Slicing by eight: table k advances a byte through k further zero bytes, so eight
// independent lookups consume eight bytes per step.
constexpr std::array<std::array<std::uint32_t, 256>, 8> make_slice_tables() {
    std::array<std::array<std::uint32_t, 256>, 8> t{};
    t[0] = edc::edctable;
    // Each table needs the one before it. For b = 128, t[0] is 0xD8018001, so t[1] is 0x00D80180 ^
    // edctable[0x01] = 0x90490081.
    for (std::size_t k = 1; k < 8; ++k) {
        for (std::size_t b = 0; b < 256; ++b) {
            t[k][b] = (t[k - 1][b] >> 8) ^ edc::edctable[t[k - 1][b] & 0xFFU];
        }
    }
    return t;
}
constexpr auto slice = make_slice_tables();

std::uint32_t read_le32(const std::uint8_t* p) {
    return bytes::read_le32(std::span<const std::uint8_t, 4>(p, 4));
}

} // namespace

std::uint32_t edc_update_slice8(std::uint32_t r, std::span<const std::uint8_t> data) {
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    for (; n >= 8; n -= 8, p += 8) {
        // The 32-bit register overlaps just the first four bytes, so b is used as read. The lowest
        // byte of a has seven bytes after it and takes table 7; the top byte of b has none and
        // takes table 0.
        const std::uint32_t a = r ^ read_le32(p);
        const std::uint32_t b = read_le32(p + 4);
        r = slice[7][a & 0xFFU] ^ slice[6][(a >> 8) & 0xFFU] ^ slice[5][(a >> 16) & 0xFFU] ^
            slice[4][a >> 24] ^ slice[3][b & 0xFFU] ^ slice[2][(b >> 8) & 0xFFU] ^
            slice[1][(b >> 16) & 0xFFU] ^ slice[0][b >> 24];
    }
    // Up to seven bytes remain: a 2332-byte range takes 291 steps of eight and leaves 4.
    for (; n > 0; --n, ++p) {
        r = (r >> 8) ^ edc::edctable[(r ^ *p) & 0xFFU];
    }
    return r;
}

std::uint32_t edc_compute_slice8(std::span<const std::uint8_t> data) {
    return edc_update_slice8(0, data);
}

} // namespace sector_kernels

namespace {

using namespace sector_kernels;

// In order of preference, the last supported one being the default.
constexpr std::array kernels{
    edc_kernel{"reference", always, edc_compute_reference},
    edc_kernel{"portable", always, edc_compute_slice8},
#ifdef DISCCONV_X86_KERNELS
    edc_kernel{"pclmul", has_pclmul, edc_compute_pclmul},
    edc_kernel{"vpclmul_avx512", has_vpclmul_avx512, edc_compute_vpclmul_avx512},
#endif
};

// Built on first use; selecting and computing must share this one object for a selection to take
// effect.
auto& choice() {
    static kernel_choice<edc_kernel::function_type, kernels.size()> c{kernels};
    return c;
}

} // namespace

std::span<const edc_kernel> edc_kernels() {
    return kernels;
}

std::uint32_t edc_compute(std::span<const std::uint8_t> data) {
    return choice().active()(data);
}

std::uint32_t edc_update(std::uint32_t edc, std::span<const std::uint8_t> data) {
    return sector_kernels::edc_update_slice8(edc, data);
}

bool select_edc_kernel(std::string_view name) {
    return choice().select(name);
}
