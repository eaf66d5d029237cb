// EDC by carry-less multiplication: the data is folded 64 or 256 bytes at a time into
// 128-bit remainders that stay congruent to it modulo the EDC polynomial, and the last
// remainder is run through the table-driven register.
//
// Bits are reflected: in a 16-byte block loaded little-endian, bit m stands for
// x^(127-m), so the low 64 bits (H) are the high-degree half. Moving a block D bits
// forward, X * x^D, becomes H * (x^(D+64-33) mod P) + L * (x^(D-33) mod P): a carry-less
// product of reflected 64- and 32-bit operands lands 33 bits short of the block's own
// alignment, which the constants' exponents make up for.
#include "track/sector/edc_table.hpp"
#include "track/sector/x86/x86_kernels.hpp"

#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace sector_kernels {

bool has_pclmul() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") != 0;
}

bool has_vpclmul_avx512() {
    __builtin_cpu_init();
    return has_pclmul() && __builtin_cpu_supports("avx512f") != 0 &&
           __builtin_cpu_supports("vpclmulqdq") != 0;
}

namespace {

// The EDC polynomial x^32 + x^31 + x^16 + x^15 + x^4 + x^3 + x + 1, highest term included.
constexpr std::uint64_t poly_full = 0x18001801BULL;

constexpr std::uint64_t x_pow_mod(unsigned k) {
    std::uint64_t r = 1;
    for (unsigned i = 0; i < k; ++i) {
        r <<= 1;
        if ((r >> 32) & 1U) {
            r ^= poly_full;
        }
    }
    return r;
}

constexpr std::uint64_t reflect32(std::uint64_t v) {
    std::uint64_t r = 0;
    for (unsigned i = 0; i < 32; ++i) {
        r |= ((v >> i) & 1U) << (31 - i);
    }
    return r;
}

static_assert(reflect32(poly_full & 0xFFFFFFFFU) == 0xD8018001U);

struct fold_constants {
    std::uint64_t high; // for the low (high-degree) 64 bits
    std::uint64_t low;
};

constexpr fold_constants fold_by(unsigned bits) {
    return {reflect32(x_pow_mod(bits + 64 - 33)), reflect32(x_pow_mod(bits - 33))};
}

constexpr fold_constants fold_128 = fold_by(128);
constexpr fold_constants fold_512 = fold_by(512);
constexpr fold_constants fold_2048 = fold_by(2048);

#define DISCCONV_PCLMUL __attribute__((target("pclmul")))

DISCCONV_PCLMUL inline __m128i fold_vector(fold_constants k) {
    return _mm_set_epi64x(static_cast<long long>(k.low), static_cast<long long>(k.high));
}

DISCCONV_PCLMUL inline __m128i load128(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// x * x^D + next, reduced to 128 bits.
DISCCONV_PCLMUL inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    return _mm_xor_si128(
        _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// Folds in the remaining whole 16-byte blocks, then hands the remainder and the last
// bytes to the table-driven register.
DISCCONV_PCLMUL std::uint32_t finish(__m128i x, const std::uint8_t* p, std::size_t n) {
    const __m128i k128 = fold_vector(fold_128);
    for (; n >= 16; n -= 16, p += 16) {
        x = fold(x, k128, load128(p));
    }
    alignas(16) std::array<std::uint8_t, 16> rest{};
    _mm_store_si128(reinterpret_cast<__m128i*>(rest.data()), x);
    return edc_update_slice8(edc_update_slice8(0, rest), std::span(p, n));
}

} // namespace

DISCCONV_PCLMUL std::uint32_t edc_compute_pclmul(std::span<const std::uint8_t> data) {
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    if (n < 64) {
        return edc_compute_slice8(data);
    }
    // Four interleaved remainders, each moved 512 bits forward per 64-byte step.
    __m128i x0 = load128(p);
    __m128i x1 = load128(p + 16);
    __m128i x2 = load128(p + 32);
    __m128i x3 = load128(p + 48);
    p += 64;
    n -= 64;
    const __m128i k512 = fold_vector(fold_512);
    for (; n >= 64; n -= 64, p += 64) {
        x0 = fold(x0, k512, load128(p));
        x1 = fold(x1, k512, load128(p + 16));
        x2 = fold(x2, k512, load128(p + 32));
        x3 = fold(x3, k512, load128(p + 48));
    }
    const __m128i k128 = fold_vector(fold_128);
    __m128i x = fold(x0, k128, x1);
    x = fold(x, k128, x2);
    x = fold(x, k128, x3);
    return finish(x, p, n);
}

#define DISCCONV_VPCLMUL __attribute__((target("avx512f,vpclmulqdq,pclmul")))

namespace {

// The same constants in all four lanes. (Written out, and lanes below taken apart in
// memory: GCC 12 warns about the deliberately undefined pass-through operand of the
// broadcast and extract intrinsics.)
DISCCONV_VPCLMUL inline __m512i fold_vector512(fold_constants k) {
    const auto hi = static_cast<long long>(k.high);
    const auto lo = static_cast<long long>(k.low);
    return _mm512_set_epi64(lo, hi, lo, hi, lo, hi, lo, hi);
}

DISCCONV_VPCLMUL inline __m512i fold512(__m512i x, __m512i k, __m512i next) {
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00),
                                     _mm512_clmulepi64_epi128(x, k, 0x11), next, 0x96);
}

} // namespace

DISCCONV_VPCLMUL std::uint32_t edc_compute_vpclmul_avx512(std::span<const std::uint8_t> data) {
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    if (n < 256) {
        return edc_compute_pclmul(data);
    }
    // Four 64-byte registers of four lanes each: sixteen remainders, 2048 bits apart.
    __m512i z0 = _mm512_loadu_si512(p);
    __m512i z1 = _mm512_loadu_si512(p + 64);
    __m512i z2 = _mm512_loadu_si512(p + 128);
    __m512i z3 = _mm512_loadu_si512(p + 192);
    p += 256;
    n -= 256;
    const __m512i k2048 = fold_vector512(fold_2048);
    for (; n >= 256; n -= 256, p += 256) {
        z0 = fold512(z0, k2048, _mm512_loadu_si512(p));
        z1 = fold512(z1, k2048, _mm512_loadu_si512(p + 64));
        z2 = fold512(z2, k2048, _mm512_loadu_si512(p + 128));
        z3 = fold512(z3, k2048, _mm512_loadu_si512(p + 192));
    }
    const __m512i k512 = fold_vector512(fold_512);
    __m512i z = fold512(z0, k512, z1);
    z = fold512(z, k512, z2);
    z = fold512(z, k512, z3);
    alignas(64) std::array<std::uint8_t, 64> lanes{};
    _mm512_store_si512(lanes.data(), z);
    const __m128i k128 = fold_vector(fold_128);
    __m128i x = fold(load128(lanes.data()), k128, load128(lanes.data() + 16));
    x = fold(x, k128, load128(lanes.data() + 32));
    x = fold(x, k128, load128(lanes.data() + 48));
    return finish(x, p, n);
}

} // namespace sector_kernels
