// GF(2^8) arithmetic of the ECMA-130 Reed-Solomon product code (field polynomial
// x^8 + x^4 + x^3 + x^2 + 1, primitive element alpha = 0x02) and the parity
// coefficient tables derived from its check equations. All tables are built at
// compile time. Internal to the sector library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace gf256 {

inline constexpr unsigned field_poly = 0x11D;

// alpha * x: shift up one bit and reduce by the field polynomial.
constexpr std::uint8_t times_alpha(std::uint8_t x) {
    return static_cast<std::uint8_t>((x << 1) ^ ((x & 0x80) != 0 ? field_poly : 0));
}

// Entry i is alpha^(i mod 255) for i = 0-509. The sum of two logarithms (at most
// 254 + 252) indexes it without reduction; entries 510 and 511 stay 0.
constexpr std::array<std::uint8_t, 512> make_alog() {
    std::array<std::uint8_t, 512> t{};
    std::uint8_t v = 1;
    for (std::size_t i = 0; i < 255; ++i) {
        t[i] = v;
        t[i + 255] = v;
        v = times_alpha(v);
    }
    return t;
}

// Entry v is the logarithm of v to the base alpha; entry 0 is unused and left 0.
constexpr std::array<std::uint8_t, 256> make_log(const std::array<std::uint8_t, 512>& alog) {
    std::array<std::uint8_t, 256> t{};
    for (std::size_t i = 0; i < 255; ++i) {
        t[alog[i]] = static_cast<std::uint8_t>(i);
    }
    return t;
}

inline constexpr std::array<std::uint8_t, 512> rs_l12_alog = make_alog();
inline constexpr std::array<std::uint8_t, 256> rs_l12_log = make_log(rs_l12_alog);

static_assert(rs_l12_log[1] == 0 && rs_l12_log[3] == 25 && rs_l12_log[0x1D] == 8);
static_assert(rs_l12_alog[8] == 0x1D && rs_l12_alog[254] == 0x8E && rs_l12_alog[255] == 1);
static_assert(rs_l12_alog[509] == 0x8E && rs_l12_alog[510] == 0 && rs_l12_alog[511] == 0);

constexpr std::uint8_t mul(std::uint8_t a, std::uint8_t b) {
    if (a == 0 || b == 0) {
        return 0;
    }
    return rs_l12_alog[static_cast<std::size_t>(rs_l12_log[a]) + rs_l12_log[b]];
}

// alpha^e for any integer e (negative exponents are inverses).
constexpr std::uint8_t alpha_pow(int e) {
    return rs_l12_alog[static_cast<std::size_t>(((e % 255) + 255) % 255)];
}

constexpr std::uint8_t inverse(std::uint8_t a) {
    return rs_l12_alog[static_cast<std::size_t>(255 - rs_l12_log[a])];
}

// A vector V0..V(N+1) of N data bytes and two parity bytes satisfies
// sum Vi = 0 and sum alpha^(N+1-i) Vi = 0. Solving for the parity gives
//   V(N)   = sum Vn (1 + alpha^(N+1-n)) / (1 + alpha)
//   V(N+1) = sum Vn (alpha + alpha^(N+1-n)) / (1 + alpha)
// and the tables hold the logarithms of these coefficients for n = 0..N-1.
template <std::size_t N> constexpr std::array<std::uint8_t, N> make_parity_log(std::uint8_t base) {
    std::array<std::uint8_t, N> t{};
    const std::uint8_t inv = inverse(1 ^ 2);
    for (std::size_t n = 0; n < N; ++n) {
        const auto a = static_cast<std::uint8_t>(base ^ alpha_pow(static_cast<int>(N + 1 - n)));
        t[n] = rs_l12_log[mul(a, inv)];
    }
    return t;
}

inline constexpr std::array<std::uint8_t, 24> DP0 = make_parity_log<24>(1);
inline constexpr std::array<std::uint8_t, 24> DP1 = make_parity_log<24>(2);
inline constexpr std::array<std::uint8_t, 43> DQ0 = make_parity_log<43>(1);
inline constexpr std::array<std::uint8_t, 43> DQ1 = make_parity_log<43>(2);

static_assert(DP0[0] == 231 && DP0[1] == 229 && DP0[2] == 171 && DP0[23] == 25);
static_assert(DP1[0] == 230 && DP1[1] == 172 && DP1[2] == 211 && DP1[23] == 1);
static_assert(DQ0[0] == 190 && DQ0[1] == 96 && DQ0[2] == 250 && DQ0[42] == 25);
static_assert(DQ1[0] == 97 && DQ1[1] == 251 && DQ1[2] == 133 && DQ1[42] == 1);

constexpr bool p_tables_are_q_tail() {
    for (std::size_t n = 0; n < 24; ++n) {
        if (DP0[n] != DQ0[n + 19] || DP1[n] != DQ1[n + 19]) {
            return false;
        }
    }
    return true;
}
static_assert(p_tables_are_q_tail());

// 1 / (1 + alpha): turns the syndrome-like sums of a vector into its first parity byte.
inline constexpr std::uint8_t inv_1_plus_alpha = inverse(1 ^ 2);

// Table of x -> c * x for one constant c.
using mul_table = std::array<std::uint8_t, 256>;

constexpr mul_table make_mul_table(std::uint8_t c) {
    mul_table t{};
    for (std::size_t x = 0; x < 256; ++x) {
        t[x] = mul(c, static_cast<std::uint8_t>(x));
    }
    return t;
}

// Products of c with the low and the high nibble: c * x = lo[x & 15] ^ hi[x >> 4].
struct nibble_table {
    std::array<std::uint8_t, 16> lo;
    std::array<std::uint8_t, 16> hi;
};

constexpr nibble_table make_nibble_table(std::uint8_t c) {
    nibble_table t{};
    for (std::size_t n = 0; n < 16; ++n) {
        t.lo[n] = mul(c, static_cast<std::uint8_t>(n));
        t.hi[n] = mul(c, static_cast<std::uint8_t>(n << 4));
    }
    return t;
}

// 8x8 bit matrix of x -> c * x in the layout of an affine byte transform: the byte
// at position 7 - i of the 64-bit word selects the input bits that make output bit i.
constexpr std::uint64_t make_affine_matrix(std::uint8_t c) {
    std::uint64_t m = 0;
    for (unsigned i = 0; i < 8; ++i) {
        std::uint64_t row = 0;
        for (unsigned j = 0; j < 8; ++j) {
            if ((mul(c, static_cast<std::uint8_t>(1U << j)) >> i) & 1U) {
                row |= 1U << j;
            }
        }
        m |= row << (8 * (7 - i));
    }
    return m;
}

} // namespace gf256
