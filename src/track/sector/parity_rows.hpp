// Shared parts of the row-wise parity kernels. Internal to the sector library.
//
// The fast parity kernels work row by row on the 26 x 86 byte grid that starts at
// byte 12 (rows 24 and 25 are the P parity) instead of byte by byte:
//
// P: a column vector V0..V25 needs S0 = sum Vn and S1 = sum alpha^(25-n) Vn over its
// 24 data rows; then V24 = (S0 + S1) / (1 + alpha) and V25 = S0 + V24. Summing whole
// rows, each multiplied by the constant alpha^(25-n), gives all 86 columns at once.
//
// Q: a diagonal vector needs the same two sums with exponents 44 - w for word w. The
// word w of row r lies on diagonal v = (r - w) mod 26. Adding row r into an accumulator
// E at word offset s(r) = (26 - r) mod 26 puts it at index j = w + s(r), and
// j mod 26 = (-v) mod 26 = t for every word of the diagonal. The coefficient
// alpha^(44-w) splits into alpha^(44-j) * alpha^s(r): the second factor is a constant
// per row, the first a constant per index of E, applied once after all rows. Folding E
// modulo 26 words then gives the sums of all 52 vectors.
#pragma once

#include "track/sector/gf256.hpp"
#include "track/sector/sector.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace sector_kernels {

inline constexpr std::size_t grid_begin = 12;
inline constexpr std::size_t row_bytes = 86;
inline constexpr std::size_t data_rows = 24;
inline constexpr std::size_t rows = 26;
inline constexpr std::size_t p0_begin = 2076;
inline constexpr std::size_t p1_begin = 2162;
inline constexpr std::size_t q_vectors = 52; // bytes of one Q parity half

// Word offset at which row r is added into the Q accumulators.
constexpr std::size_t q_shift(std::size_t r) {
    return r == 0 ? 0 : rows - r;
}

// Accumulator size in bytes: the largest offset (25 words) plus room for a row padded
// to a whole number of the widest vectors (128 bytes), and for the fold reading 52
// bytes from 104.
inline constexpr std::size_t acc_bytes = 192;

// Exponents of the constants the kernels multiply by, as indices into `constants`.
inline constexpr std::size_t c_inv = 26;    // 1 / (1 + alpha)
inline constexpr std::size_t c_fold26 = 27; // alpha^-26: E index j + 26 folded onto j
inline constexpr std::size_t c_fold52 = 28; // alpha^-52
// Entries 0-25: alpha^0 - alpha^25 (P row multipliers alpha^(25-n), Q row multipliers
// alpha^s(r)), then the three above.
constexpr std::array<std::uint8_t, 29> make_constants() {
    std::array<std::uint8_t, 29> c{};
    for (std::size_t e = 0; e < 26; ++e) {
        c[e] = gf256::alpha_pow(static_cast<int>(e));
    }
    c[c_inv] = gf256::inv_1_plus_alpha;
    c[c_fold26] = gf256::alpha_pow(-26);
    c[c_fold52] = gf256::alpha_pow(-52);
    return c;
}
inline constexpr std::array<std::uint8_t, 29> constants = make_constants();

template <class T, class F> constexpr std::array<T, 29> map_constants(F make) {
    std::array<T, 29> t{};
    for (std::size_t i = 0; i < t.size(); ++i) {
        t[i] = make(constants[i]);
    }
    return t;
}

// Per-constant tables for the three ways of multiplying: bytes, nibble shuffles and
// affine bit matrices.
inline constexpr std::array<gf256::mul_table, 29> mul_tables =
    map_constants<gf256::mul_table>(gf256::make_mul_table);
inline constexpr std::array<gf256::nibble_table, 29> nibble_tables =
    map_constants<gf256::nibble_table>(gf256::make_nibble_table);
inline constexpr std::array<std::uint64_t, 29> affine_matrices =
    map_constants<std::uint64_t>(gf256::make_affine_matrix);

// Per-index factor of the folded Q sums, with the 1 / (1 + alpha) of the parity solution:
// for byte i = 2t + b of the folded accumulator, alpha^(44-t) / (1 + alpha).
constexpr std::uint8_t q_lane_factor(std::size_t i) {
    return gf256::mul(gf256::inv_1_plus_alpha, gf256::alpha_pow(44 - static_cast<int>(i / 2)));
}

// Bit-plane tables for multiplying each lane by its own factor: entry [j][i] is
// q_lane_factor(i) * alpha^j, so the product with x is the sum over the set bits j of x.
// Lanes 52-63 are zero.
constexpr std::array<std::array<std::uint8_t, 64>, 8> make_q_lane_planes() {
    std::array<std::array<std::uint8_t, 64>, 8> t{};
    for (std::size_t j = 0; j < 8; ++j) {
        for (std::size_t i = 0; i < q_vectors; ++i) {
            t[j][i] = gf256::mul(q_lane_factor(i), static_cast<std::uint8_t>(1U << j));
        }
    }
    return t;
}
alignas(64) inline constexpr auto q_lane_planes = make_q_lane_planes();

// Stores the Q parity bytes V43 and V44 computed in accumulator order (byte 2t + b) at
// the place of their vector 2v + b, v = (26 - t) mod 26.
void store_q_parity(raw_sector sector, std::span<const std::uint8_t, q_vectors> x43,
                    std::span<const std::uint8_t, q_vectors> x44);

// Writes the Q parity from the folded sums: `f0` holds sum Vw and `g1` the alpha-weighted
// sum still missing its per-index factor alpha^(44-t), both in accumulator order.
void finish_q(raw_sector sector, std::span<const std::uint8_t, q_vectors> f0,
              std::span<const std::uint8_t, q_vectors> g1);

// The portable row-wise kernel; the x86 ones are declared in x86/x86_kernels.hpp.
void add_ecc_portable(raw_sector sector);

} // namespace sector_kernels
