// ECMA-130 Annex A P and Q parity of Mode 1 and XA Form 1 sectors.
#include "track/sector/dispatch.hpp"
#include "track/sector/gf256.hpp"
#include "track/sector/kernels.hpp"
#include "track/sector/parity_rows.hpp"
#include "track/sector/sector.hpp"
#ifdef DISCCONV_X86_KERNELS
#include "track/sector/x86/x86_kernels.hpp"
#endif

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

using gf256::DP0;
using gf256::DP1;
using gf256::DQ0;
using gf256::DQ1;
using gf256::rs_l12_alog;
using gf256::rs_l12_log;

namespace {

constexpr std::size_t p_begin = 2076;
constexpr std::size_t p_end = 2248;
constexpr std::size_t q_begin = 2248;
constexpr std::size_t q_end = 2352;

} // namespace

// One forward pass per parity: every byte adds its contribution, through the log and
// antilog tables, into the two parity bytes of the vector it belongs to. Counters track
// the vector and element instead of divisions.
void add_ecc_reference(raw_sector sector) {
    // P: 86 column vectors of 24 rows, row n of column c at 12 + 86 n + c.
    std::fill(sector.begin() + p_begin, sector.begin() + p_end, std::uint8_t{0});
    std::size_t c = 0;
    std::size_t n = 0;
    for (std::size_t i = 12; i < p_begin; ++i) {
        const std::uint8_t d = sector[i];
        if (d != 0) {
            const std::size_t lg = rs_l12_log[d];
            sector[p_begin + c] ^= rs_l12_alog[lg + DP0[n]];
            sector[p_begin + 86 + c] ^= rs_l12_alog[lg + DP1[n]];
        }
        if (++c == 86) {
            c = 0;
            ++n;
        }
    }

    // Q: 52 diagonal vectors of 43 elements over rows 0-25 (the P parity included).
    // Both bytes of a word go to the vectors 2v and 2v + 1 of its diagonal v; the next
    // word of a row lies on the previous diagonal, the first word of row r on diagonal r.
    std::fill(sector.begin() + q_begin, sector.begin() + q_end, std::uint8_t{0});
    int l = 0; // signed: the end-of-row step may pass below zero before wrapping
    std::size_t m = 0;
    for (std::size_t i = 12; i < q_begin; ++i) {
        const std::uint8_t d = sector[i];
        if (d != 0) {
            const std::size_t lg = rs_l12_log[d];
            const auto v = static_cast<std::size_t>(l);
            sector[q_begin + v] ^= rs_l12_alog[lg + DQ0[m]];
            sector[q_begin + 52 + v] ^= rs_l12_alog[lg + DQ1[m]];
        }
        if ((l & 1) == 0) {
            ++l;
            continue;
        }
        if (++m == 43) {
            m = 0;
            l -= 16;
        }
        l = l >= 3 ? l - 3 : l + 49;
    }
}

namespace {

using namespace sector_kernels;

// In order of preference, the last supported one being the default. On the AMD Zen 4
// this was tuned on, the 256-bit GFNI kernel beats the 512-bit one: a row of 86 bytes
// fills three 32-byte vectors better than two 64-byte ones.
constexpr std::array kernels{
    ecc_kernel{"reference", always, add_ecc_reference},
    ecc_kernel{"portable", always, add_ecc_portable},
#ifdef DISCCONV_X86_KERNELS
    ecc_kernel{"ssse3", has_ssse3, add_ecc_ssse3},
    ecc_kernel{"avx2", has_avx2, add_ecc_avx2},
    ecc_kernel{"avx512_gfni", has_avx512_gfni, add_ecc_avx512_gfni},
    ecc_kernel{"avx2_gfni", has_avx2_gfni, add_ecc_avx2_gfni},
#endif
};

auto& choice() {
    static kernel_choice<ecc_kernel::function_type, kernels.size()> c{kernels};
    return c;
}

} // namespace

std::span<const ecc_kernel> ecc_kernels() {
    return kernels;
}

void add_ecc(raw_sector sector) {
    choice().active()(sector);
}

bool select_ecc_kernel(std::string_view name) {
    return choice().select(name);
}
