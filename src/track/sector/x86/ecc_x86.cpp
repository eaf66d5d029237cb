// x86 vector kernels of the parity and the EDC. Each kernel carries its own target
// attribute and runs only after a CPU feature check, so the program as a whole needs
// nothing beyond the base instruction set.
#include "track/sector/parity_rows.hpp"
#include "track/sector/x86/x86_kernels.hpp"

#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace sector_kernels {

// Builds the row-wise parity kernel four times, for 16-, 32- and 64-byte vectors. Each namespace
// supplies the same small set of names (vec, lanes, load, mulc and others) and then includes
// ecc_rows.inc, so the shared algorithm is compiled against that namespace's vector type. The
// exported add_ecc functions forward to their namespace's add_ecc_rows. The has_ functions tell
// which of them the CPU can run, and have to be asked first, since an unsupported instruction
// would stop the program.
bool has_ssse3() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
}

bool has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}

// has_avx2() comes first because it also makes the __builtin_cpu_init() call for the gfni query.
bool has_avx2_gfni() {
    return has_avx2() && __builtin_cpu_supports("gfni") != 0;
}

// avx512bw is needed besides avx512f because the loads, stores and tests below use one mask bit
// per byte.
bool has_avx512_gfni() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
           __builtin_cpu_supports("gfni") != 0;
}

namespace {

// 64 bytes 0xFF then 64 zero bytes: a load from 64 - n keeps the first n lanes.
constexpr std::array<std::uint8_t, 128> make_lane_mask() {
    std::array<std::uint8_t, 128> m{};
    for (std::size_t i = 0; i < 64; ++i) {
        m[i] = 0xFF;
    }
    return m;
}
alignas(64) constexpr std::array<std::uint8_t, 128> lane_mask = make_lane_mask();

// n must be 0 to 64; the 64 bytes from the returned address then stay inside the table.
const std::uint8_t* first_lanes(std::size_t n) {
    return lane_mask.data() + 64 - n;
}

} // namespace

// 16-byte vectors, products by nibble shuffles.
namespace ssse3 {
// Every helper carries the target, as intrinsics can be inlined only into functions that enable
// their instructions. The macro is undefined after the include so the next namespace can set its
// own.
#define DISCCONV_KERNEL __attribute__((target("ssse3")))
using vec = __m128i;
constexpr std::size_t lanes = 16;
// Six vectors span 96 bytes, covering a row of 86 with 6 bytes used in the last one.
constexpr std::size_t row_vectors = 6;
constexpr std::size_t acc_sets = 1;

DISCCONV_KERNEL inline vec load(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
DISCCONV_KERNEL inline void store(std::uint8_t* p, vec v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}
DISCCONV_KERNEL inline vec zero() {
    return _mm_setzero_si128();
}
DISCCONV_KERNEL inline vec vxor(vec a, vec b) {
    return _mm_xor_si128(a, b);
}
// The last load reads 10 bytes past the row and clears them, so bytes of the next row don't enter
// the sums.
DISCCONV_KERNEL inline vec load_row(const std::uint8_t* row, std::size_t k) {
    const vec v = load(row + k * lanes);
    return k + 1 < row_vectors ? v : _mm_and_si128(v, load(first_lanes(row_bytes - k * lanes)));
}
// Writes whole vectors, so the sixth store also overwrites the 10 bytes after the row. A row
// stored at 2076 spills into the one at 2162, and that one into the Q parity at 2248; whatever
// follows a row must be stored after it.
DISCCONV_KERNEL inline void store_row(std::uint8_t* row, std::size_t k, vec v) {
    store(row + k * lanes, v);
}
// Keeps p in the lanes where bit j of x is set and gives zero elsewhere. Comparing with the bit
// itself, not with zero, yields the mask without an inversion.
DISCCONV_KERNEL inline vec if_bit(vec x, unsigned j, vec p) {
    const vec bit = _mm_set1_epi8(static_cast<char>(1U << j));
    return _mm_and_si128(_mm_cmpeq_epi8(_mm_and_si128(x, bit), bit), p);
}
// c is an index into the constants, not the multiplier. With c = 1 (alpha) and a byte 0x93, lo[3]
// = 0x06 and hi[9] = 0x3D give 0x3B.
DISCCONV_KERNEL inline vec mulc(vec v, std::size_t c) {
    const vec lo = load(nibble_tables[c].lo.data());
    const vec hi = load(nibble_tables[c].hi.data());
    // The shift works on 16-bit units and drags in bits of the neighbouring byte; the mask removes
    // them, and also keeps bit 7 of each index clear, which would make the shuffle return zero.
    const vec nibble = _mm_set1_epi8(0x0F);
    return _mm_xor_si128(_mm_shuffle_epi8(lo, _mm_and_si128(v, nibble)),
                         _mm_shuffle_epi8(hi, _mm_and_si128(_mm_srli_epi16(v, 4), nibble)));
}

#include "track/sector/ecc_rows.inc"
#undef DISCCONV_KERNEL
} // namespace ssse3

// 32-byte vectors, products by nibble shuffles.
namespace avx2 {
#define DISCCONV_KERNEL __attribute__((target("avx2")))
using vec = __m256i;
constexpr std::size_t lanes = 32;
constexpr std::size_t row_vectors = 3;
constexpr std::size_t acc_sets = 4;

#include "track/sector/x86/ecc_avx2_base.inc"

DISCCONV_KERNEL inline vec mulc(vec v, std::size_t c) {
    // The 256-bit shuffle looks up within each 128-bit half separately, so both halves need a copy
    // of the 16-entry table.
    const vec lo = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(nibble_tables[c].lo.data())));
    const vec hi = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(nibble_tables[c].hi.data())));
    const vec nibble = _mm256_set1_epi8(0x0F);
    return _mm256_xor_si256(
        _mm256_shuffle_epi8(lo, _mm256_and_si256(v, nibble)),
        _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble)));
}

#include "track/sector/ecc_rows.inc"
#undef DISCCONV_KERNEL
} // namespace avx2

// 32-byte vectors, each product one affine bit-matrix transform.
namespace avx2_gfni {
#define DISCCONV_KERNEL __attribute__((target("avx2,gfni")))
using vec = __m256i;
constexpr std::size_t lanes = 32;
constexpr std::size_t row_vectors = 3;
constexpr std::size_t acc_sets = 4;

#include "track/sector/x86/ecc_avx2_base.inc"

// Each 64-bit lane gets the same matrix. The final 0 is the constant added after the transform;
// multiplication has no such term.
DISCCONV_KERNEL inline vec mulc(vec v, std::size_t c) {
    return _mm256_gf2p8affine_epi64_epi8(
        v, _mm256_set1_epi64x(static_cast<long long>(affine_matrices[c])), 0);
}

#include "track/sector/ecc_rows.inc"
#undef DISCCONV_KERNEL
} // namespace avx2_gfni

// 64-byte vectors with byte-masked loads and stores, products by affine transforms.
namespace avx512_gfni {
#define DISCCONV_KERNEL __attribute__((target("avx512f,avx512bw,gfni")))
using vec = __m512i;
constexpr std::size_t lanes = 64;
constexpr std::size_t row_vectors = 2;
constexpr std::size_t acc_sets = 4;
// 86 - 64 = 22, so the low 22 bits are set.
constexpr __mmask64 row_tail = (__mmask64{1} << (row_bytes - lanes)) - 1;

DISCCONV_KERNEL inline vec load(const std::uint8_t* p) {
    return _mm512_loadu_si512(p);
}
DISCCONV_KERNEL inline void store(std::uint8_t* p, vec v) {
    _mm512_storeu_si512(p, v);
}
DISCCONV_KERNEL inline vec zero() {
    return _mm512_setzero_si512();
}
DISCCONV_KERNEL inline vec vxor(vec a, vec b) {
    return _mm512_xor_si512(a, b);
}
// k is 0 or 1. Masked-out lanes become zero and their memory is not accessed, so no separate AND
// is needed.
DISCCONV_KERNEL inline vec load_row(const std::uint8_t* row, std::size_t k) {
    return k == 0 ? load(row) : _mm512_maskz_loadu_epi8(row_tail, row + lanes);
}
DISCCONV_KERNEL inline void store_row(std::uint8_t* row, std::size_t k, vec v) {
    if (k == 0) {
        store(row, v);
    } else {
        // Unlike the 16-byte version, this leaves the bytes after the row untouched.
        _mm512_mask_storeu_epi8(row + lanes, row_tail, v);
    }
}
DISCCONV_KERNEL inline vec if_bit(vec x, unsigned j, vec p) {
    return _mm512_maskz_mov_epi8(
        _mm512_test_epi8_mask(x, _mm512_set1_epi8(static_cast<char>(1U << j))), p);
}
DISCCONV_KERNEL inline vec mulc(vec v, std::size_t c) {
    return _mm512_gf2p8affine_epi64_epi8(
        v, _mm512_set1_epi64(static_cast<long long>(affine_matrices[c])), 0);
}

#include "track/sector/ecc_rows.inc"
#undef DISCCONV_KERNEL
} // namespace avx512_gfni

void add_ecc_ssse3(raw_sector sector) {
    ssse3::add_ecc_rows(sector);
}
void add_ecc_avx2(raw_sector sector) {
    avx2::add_ecc_rows(sector);
}
void add_ecc_avx2_gfni(raw_sector sector) {
    avx2_gfni::add_ecc_rows(sector);
}
// Needs has_avx512_gfni() to have returned true; has_avx2_gfni() says nothing about 512-bit
// support.
void add_ecc_avx512_gfni(raw_sector sector) {
    avx512_gfni::add_ecc_rows(sector);
}

} // namespace sector_kernels
