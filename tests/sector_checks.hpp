// Independent checks of raw CD-ROM sectors for the sector and parity tests: bitwise
// GF(2^8) arithmetic, the P/Q syndromes of ECMA-130 Annex A straight from the code's
// geometry, and a bit-at-a-time EDC. Nothing here uses the program's tables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sector_checks {

using sector_bytes = std::array<std::uint8_t, 2352>;

// Shift-and-add multiply modulo x^8 + x^4 + x^3 + x^2 + 1.
inline std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) {
    unsigned r = 0;
    unsigned x = a;
    for (unsigned bit = 0; bit < 8; ++bit) {
        if ((b >> bit) & 1U) {
            r ^= x;
        }
        x <<= 1;
        if (x & 0x100U) {
            x ^= 0x11DU;
        }
    }
    return static_cast<std::uint8_t>(r);
}

// Both syndromes of a codeword V0..V(k-1): sum Vi and sum alpha^(k-1-i) Vi, the
// second by Horner's rule.
inline bool codeword_ok(const std::vector<std::uint8_t>& v) {
    std::uint8_t s0 = 0;
    std::uint8_t s1 = 0;
    for (const std::uint8_t x : v) {
        s0 ^= x;
        s1 = gf_mul(s1, 2) ^ x;
    }
    return s0 == 0 && s1 == 0;
}

// Names every P or Q vector of `s` whose syndromes are not zero; empty when the
// sector's parity is consistent with bytes 12-2075.
inline std::vector<std::string> failing_vectors(std::span<const std::uint8_t, 2352> s) {
    std::vector<std::string> bad;
    // P: column c of the 26 x 86 byte grid from byte 12; rows 24 and 25 are the parity.
    for (std::size_t c = 0; c < 86; ++c) {
        std::vector<std::uint8_t> v;
        for (std::size_t n = 0; n < 26; ++n) {
            v.push_back(s[12 + 86 * n + c]);
        }
        if (!codeword_ok(v)) {
            bad.push_back(std::string("P").append(std::to_string(c)));
        }
    }
    // Q: byte b of word w in row r belongs to vector 2 ((r - w) mod 26) + b as element w;
    // elements 43 and 44 are at 2248 + k and 2300 + k.
    for (std::size_t k = 0; k < 52; ++k) {
        std::vector<std::uint8_t> v;
        for (std::size_t w = 0; w < 43; ++w) {
            const std::size_t r = (k / 2 + w) % 26;
            v.push_back(s[12 + 86 * r + 2 * w + k % 2]);
        }
        v.push_back(s[2248 + k]);
        v.push_back(s[2300 + k]);
        if (!codeword_ok(v)) {
            bad.push_back(std::string("Q").append(std::to_string(k)));
        }
    }
    return bad;
}

// The EDC one bit at a time: register shifted right, 0xD8018001 folded in for each 1
// shifted out, bytes least significant bit first, no initial value or final inversion.
inline std::uint32_t edc_bitwise(std::span<const std::uint8_t> data) {
    std::uint32_t r = 0;
    for (const std::uint8_t b : data) {
        r ^= b;
        for (int i = 0; i < 8; ++i) {
            r = (r >> 1) ^ ((r & 1U) != 0 ? 0xD8018001U : 0U);
        }
    }
    return r;
}

inline std::uint32_t get_le32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 |
           static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Deterministic pseudo-random bytes (xorshift32).
inline void fill_random(std::span<std::uint8_t> out, std::uint32_t seed) {
    std::uint32_t x = seed * 2654435761U + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x >> 24);
    }
}

} // namespace sector_checks
