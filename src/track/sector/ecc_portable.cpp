// Row-wise P/Q parity in plain C++: eight bytes at a time in 64-bit words, multiplying
// by alpha with a shift and a conditional reduction per byte lane (Horner's rule), and
// by other constants through byte tables. See parity_rows.hpp for the method.
#include "track/sector/parity_rows.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace sector_kernels {

namespace {

constexpr std::size_t row_words = 11; // 88 bytes: the 86 of a row and 2 beyond it

std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void store64(std::uint8_t* p, std::uint64_t v) {
    std::memcpy(p, &v, sizeof v);
}

// alpha * x in each of the eight byte lanes.
constexpr std::uint64_t times_alpha(std::uint64_t x) {
    constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7FULL;
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    return ((x & low7) << 1) ^ (((x >> 7) & ones) * (gf256::field_poly & 0xFFU));
}

// Keeps the first 6 bytes of a word (in memory order): the part of the last word of a
// row that is still inside the row.
std::uint64_t row_tail_mask() {
    const std::array<std::uint8_t, 8> bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0};
    return load64(bytes.data());
}

} // namespace

void store_q_parity(raw_sector sector, std::span<const std::uint8_t, q_vectors> x43,
                    std::span<const std::uint8_t, q_vectors> x44) {
    std::uint8_t* const q43 = sector.data() + 2248;
    std::uint8_t* const q44 = q43 + q_vectors;
    std::memcpy(q43, x43.data(), 2);
    std::memcpy(q44, x44.data(), 2);
    for (std::size_t t = 1; t < rows; ++t) {
        std::memcpy(q43 + 2 * (rows - t), x43.data() + 2 * t, 2);
        std::memcpy(q44 + 2 * (rows - t), x44.data() + 2 * t, 2);
    }
}

void finish_q(raw_sector sector, std::span<const std::uint8_t, q_vectors> f0,
              std::span<const std::uint8_t, q_vectors> g1) {
    static constexpr auto lane_tables = [] {
        std::array<gf256::mul_table, rows> t{};
        for (std::size_t i = 0; i < rows; ++i) {
            t[i] = gf256::make_mul_table(q_lane_factor(2 * i));
        }
        return t;
    }();
    const gf256::mul_table& inv = mul_tables[c_inv];
    std::array<std::uint8_t, q_vectors> x43{};
    std::array<std::uint8_t, q_vectors> x44{};
    for (std::size_t i = 0; i < q_vectors; ++i) {
        x43[i] = inv[f0[i]] ^ lane_tables[i / 2][g1[i]];
        x44[i] = f0[i] ^ x43[i];
    }
    store_q_parity(sector, x43, x44);
}

void add_ecc_portable(raw_sector sector) {
    std::uint8_t* const grid = sector.data() + grid_begin;

    // P: S0 and, by Horner's rule, sum alpha^(23-n) row n; two more steps make the
    // exponents 25 - n.
    std::array<std::uint64_t, row_words> s0{};
    std::array<std::uint64_t, row_words> s1{};
    for (std::size_t n = 0; n < data_rows; ++n) {
        const std::uint8_t* row = grid + n * row_bytes;
        for (std::size_t k = 0; k < row_words; ++k) {
            const std::uint64_t w = load64(row + 8 * k);
            s0[k] ^= w;
            s1[k] = times_alpha(s1[k]) ^ w;
        }
    }
    std::array<std::uint8_t, 8 * row_words> sum0{};
    std::array<std::uint8_t, 8 * row_words> sum1{};
    for (std::size_t k = 0; k < row_words; ++k) {
        store64(sum0.data() + 8 * k, s0[k]);
        store64(sum1.data() + 8 * k, times_alpha(times_alpha(s1[k])));
    }
    const gf256::mul_table& inv = mul_tables[c_inv];
    for (std::size_t c = 0; c < row_bytes; ++c) {
        const std::uint8_t p0 = inv[sum0[c] ^ sum1[c]];
        sector[p0_begin + c] = p0;
        sector[p1_begin + c] = static_cast<std::uint8_t>(sum0[c] ^ p0);
    }

    // Q: rows in the order 1..25, 0 so that row r's offset s(r) = 26 - r is also the
    // number of Horner steps (multiplications of E1 by alpha) that follow it.
    alignas(8) std::array<std::uint8_t, acc_bytes> e0{};
    alignas(8) std::array<std::uint8_t, acc_bytes> e1{};
    constexpr std::size_t used_words = (2 * (rows - 1) + row_bytes + 7) / 8;
    const std::uint64_t tail = row_tail_mask();
    for (std::size_t i = 1; i <= rows; ++i) {
        const std::size_t r = i % rows;
        for (std::size_t k = 0; k < used_words; ++k) {
            store64(e1.data() + 8 * k, times_alpha(load64(e1.data() + 8 * k)));
        }
        const std::uint8_t* row = grid + r * row_bytes;
        const std::size_t at = 2 * q_shift(r);
        for (std::size_t k = 0; k < row_words; ++k) {
            const std::uint64_t w = load64(row + 8 * k) & (k + 1 == row_words ? tail : ~0ULL);
            store64(e0.data() + at + 8 * k, load64(e0.data() + at + 8 * k) ^ w);
            store64(e1.data() + at + 8 * k, load64(e1.data() + at + 8 * k) ^ w);
        }
    }
    // Fold E modulo 26 words (52 bytes); E1's folded parts carry alpha^-26 and alpha^-52.
    std::array<std::uint8_t, q_vectors> f0{};
    std::array<std::uint8_t, q_vectors> g1{};
    const gf256::mul_table& m26 = mul_tables[c_fold26];
    const gf256::mul_table& m52 = mul_tables[c_fold52];
    for (std::size_t i = 0; i < q_vectors; ++i) {
        f0[i] = e0[i] ^ e0[i + 52] ^ e0[i + 104];
        g1[i] = e1[i] ^ m26[e1[i + 52]] ^ m52[e1[i + 104]];
    }
    finish_q(sector, f0, g1);
}

} // namespace sector_kernels
