/*
 * Checks the header writer, the sector converters and the EDC kernels against fixed expected bytes
 * and the separate arithmetic of sector_checks. The tests that build sectors place their input at
 * the offset the converter reads from, inside a full 2352-byte buffer, convert in place, then
 * compare sync, header, payload and, where the layout has them, EDC and parity. The rest of the
 * buffer starts as non-zero leftovers, so a field the converter fails to write shows as a
 * mismatch. Seeds are fixed, so a failure repeats.
 */
#include "sector_checks.hpp"
#include "track/sector/kernels.hpp"
#include "track/sector/sector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace {

using sector_checks::edc_bitwise;
using sector_checks::get_le32;
using sector_checks::sector_bytes;

constexpr std::array<std::uint8_t, 12> sync{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

std::array<std::uint8_t, 4> header_of(const sector_bytes& s) {
    return {s[12], s[13], s[14], s[15]};
}

bool has_sync(const sector_bytes& s) {
    return std::equal(sync.begin(), sync.end(), s.begin());
}

// The range is half-open: (2068, 2076) looks at eight bytes, 2068 to 2075.
bool all_zero(const sector_bytes& s, std::size_t begin, std::size_t end) {
    return std::all_of(s.begin() + begin, s.begin() + end, [](auto b) { return b == 0; });
}

// Buffer holding `input` at `offset` and leftovers of an earlier sector everywhere else.
sector_bytes stale_buffer_with(std::span<const std::uint8_t> input, std::size_t offset) {
    sector_bytes s{};
    // The leftovers must go in before the input, which then overwrites its own range; offset plus
    // the input's size may not exceed 2352.
    sector_checks::fill_random(s, 0xDEAD);
    std::copy(input.begin(), input.end(), s.begin() + offset);
    return s;
}

std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> v(n);
    sector_checks::fill_random(v, seed);
    return v;
}

TEST(SectorHeader, WritesSyncBcdAddressAndModeOnly) {
    struct Case {
        std::uint32_t fad;
        std::array<std::uint8_t, 3> msf;
    };
    // The minute is cut to 8 bits, then written as tens * 16 + units, again cut to 8 bits. Minute
    // 123 gives 12 * 16 + 3 = 0xC3, 160 gives 256 and wraps to 0x00, 199 gives 0x139 and keeps
    // 0x39. Minute 267 is already 11 before the split, hence 0x11 and not 0xA7. Seconds and frames
    // stay below 60 and 75, so theirs is plain BCD.
    const std::vector<Case> cases{
        {0, {0x00, 0x00, 0x00}},
        {150, {0x00, 0x02, 0x00}},
        {45150, {0x10, 0x02, 0x00}},
        {449999, {0x99, 0x59, 0x74}},
        {450000, {0xA0, 0x00, 0x00}},
        {549150, {0xC2, 0x02, 0x00}},
        {109 * 4500, {0xA9, 0x00, 0x00}},
        {110 * 4500, {0xB0, 0x00, 0x00}},
        {123 * 4500, {0xC3, 0x00, 0x00}},
        {159 * 4500 + 4499, {0xF9, 0x59, 0x74}},
        {160 * 4500, {0x00, 0x00, 0x00}},
        {199 * 4500 + 75, {0x39, 0x01, 0x00}},
        {256 * 4500 + 11 * 4500, {0x11, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        sector_bytes s{};
        // The filler is neither 0x00 nor 0xFF, so the sync bytes have to be written to match, and
        // a stray write past byte 15 is noticed.
        s.fill(0x5A);
        add_header(s, c.fad, 2);
        EXPECT_TRUE(has_sync(s)) << c.fad;
        EXPECT_EQ(header_of(s), (std::array<std::uint8_t, 4>{c.msf[0], c.msf[1], c.msf[2], 2}))
            << "FAD " << c.fad;
        EXPECT_TRUE(std::all_of(s.begin() + 16, s.end(), [](auto b) { return b == 0x5A; }));
    }
}

// The EDC kernels against a bit-at-a-time CRC, over lengths around every block size a
// kernel may use and at every alignment.
TEST(SectorEdc, EveryKernelMatchesTheBitwiseCrc) {
    const std::vector<std::uint8_t> data = random_bytes(2400, 3);
    std::vector<std::size_t> lengths;
    // Lengths 0 to 300 take in the empty input and each possible tail after blocks of up to 256
    // bytes.
    for (std::size_t n = 0; n <= 300; ++n) {
        lengths.push_back(n);
    }
    for (const std::size_t n : {511U, 512U, 513U, 1023U, 1024U, 2048U, 2056U, 2064U, 2332U}) {
        lengths.push_back(n);
    }
    for (const auto& k : edc_kernels()) {
        if (!k.supported()) {
            continue;
        }
        for (const std::size_t n : lengths) {
            // Starts 0, 5, 10 and 15 give each remainder modulo 4. The furthest read ends at 15 +
            // 2332 = 2347, inside the 2400 bytes of data.
            for (std::size_t start = 0; start < 16; start += 5) {
                const auto span = std::span(data).subspan(start, n);
                ASSERT_EQ(k.run(span), edc_bitwise(span))
                    << k.name << " length " << n << " start " << start;
            }
        }
    }
    const std::vector<std::uint8_t> ones(2332, 0xFF);
    EXPECT_EQ(edc_compute(ones), edc_bitwise(ones));
    // With no initial value and no final inversion, an empty input leaves the register at 0.
    EXPECT_EQ(edc_compute(std::span<const std::uint8_t>{}), 0U);
}

// The published check value of this CRC (reflected polynomial 0xD8018001, no initial
// value, no final inversion) over the nine ASCII digits "123456789".
TEST(SectorEdc, EveryKernelGivesThePublishedCheckValue) {
    const std::string digits = "123456789";
    const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(digits.data()),
                                             digits.size());
    for (const auto& k : edc_kernels()) {
        if (k.supported()) {
            EXPECT_EQ(k.run(data), 0x6EC2EDC4U) << k.name;
        }
    }
    EXPECT_EQ(edc_compute(data), 0x6EC2EDC4U);
}

TEST(SectorConvert, SwapExchangesByteOfEachPairAndUndoesItself) {
    sector_bytes s{};
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Neighbouring bytes differ throughout, even where the value wraps from 255 to 0, so a
        // pair left unswapped can't go unnoticed.
        s[i] = static_cast<std::uint8_t>(i + 1);
    }
    const sector_bytes original = s;
    convert_track_swap_2352(s, 150);
    EXPECT_EQ((std::array<std::uint8_t, 4>{s[0], s[1], s[2], s[3]}),
              (std::array<std::uint8_t, 4>{0x02, 0x01, 0x04, 0x03}));
    EXPECT_EQ(s[2350], original[2351]);
    EXPECT_EQ(s[2351], original[2350]);
    convert_track_swap_2352(s, 150);
    EXPECT_EQ(s, original);
}

TEST(SectorConvert, Mode1BuildsHeaderEdcOverHeaderZerosAndParity) {
    const std::vector<std::uint8_t> zeros(2048, 0);
    const std::vector<std::uint8_t> data = random_bytes(2048, 5);
    // The all-zero input still has a non-zero sync and header under its EDC, which covers 12 + 4 +
    // 2048 = 2064 bytes and is stored right behind them.
    for (const auto& input : {zeros, data}) {
        sector_bytes s = stale_buffer_with(input, 16);
        convert_track_mode_1_2048(s, 150);
        EXPECT_TRUE(has_sync(s));
        EXPECT_EQ(header_of(s), (std::array<std::uint8_t, 4>{0x00, 0x02, 0x00, 0x01}));
        EXPECT_TRUE(std::equal(input.begin(), input.end(), s.begin() + 16));
        EXPECT_EQ(get_le32(s, 2064), edc_bitwise(std::span(s).first(2064)));
        // These bytes held leftovers before the call. They lie inside the P and Q grid, so they
        // have to be cleared before the parity is computed.
        EXPECT_TRUE(all_zero(s, 2068, 2076));
        EXPECT_EQ(sector_checks::failing_vectors(s), std::vector<std::string>{});
    }
}

TEST(SectorConvert, Mode2FormlessChangesOnlySyncAndHeader) {
    const std::vector<std::uint8_t> input = random_bytes(2336, 6);
    // The input fills bytes 16 to 2351, so no room is left for an EDC or parity and the converter
    // must leave all of it alone.
    sector_bytes s = stale_buffer_with(input, 16);
    const sector_bytes before = s;
    convert_track_mode_2_2336(s, 45150);
    EXPECT_TRUE(has_sync(s));
    EXPECT_EQ(header_of(s), (std::array<std::uint8_t, 4>{0x10, 0x02, 0x00, 0x02}));
    EXPECT_TRUE(std::equal(s.begin() + 16, s.end(), before.begin() + 16));
}

TEST(SectorConvert, XaForm1FromBareDataOrWithSubheaderIsIdentical) {
    const std::vector<std::uint8_t> data = random_bytes(2048, 7);
    sector_bytes bare = stale_buffer_with(data, 24);
    convert_track_xa_form_1_2048(bare, 449999);

    const std::array<std::uint8_t, 8> subheader{0, 0, 8, 0, 0, 0, 8, 0};
    std::vector<std::uint8_t> with_sub(2056);
    std::copy(subheader.begin(), subheader.end(), with_sub.begin());
    std::copy(data.begin(), data.end(), with_sub.begin() + 8);
    sector_bytes full{};
    // This filler differs from the leftovers in the other buffer, so the two sectors can be equal
    // only if both conversions overwrite each byte outside the input.
    full.fill(0x33);
    std::copy(with_sub.begin(), with_sub.end(), full.begin() + 16);
    convert_track_xa_form_1_2056(full, 449999);

    EXPECT_EQ(bare, full);
    EXPECT_TRUE(has_sync(bare));
    EXPECT_EQ(header_of(bare), (std::array<std::uint8_t, 4>{0x99, 0x59, 0x74, 0x02}));
    EXPECT_TRUE(std::equal(with_sub.begin(), with_sub.end(), bare.begin() + 16));
    // Form 1 EDC starts at the subheader, not at the sync: 8 + 2048 = 2056 bytes from byte 16,
    // which puts the EDC at 2072.
    EXPECT_EQ(get_le32(bare, 2072), edc_bitwise(std::span(bare).subspan(16, 2056)));
}

// The parity of an XA Form 1 sector belongs to a zero header: it checks out only with
// bytes 12-15 cleared.
TEST(SectorConvert, XaForm1ParityIsOverAZeroHeader) {
    sector_bytes s = stale_buffer_with(random_bytes(2048, 8), 24);
    convert_track_xa_form_1_2048(s, 150);
    // The header here is 00 02 00 02. Its non-zero bytes 13 and 15 upset just the vectors they
    // belong to: P1 and P3, Q1 and Q51. Clearing the header makes those syndromes zero again.
    EXPECT_NE(sector_checks::failing_vectors(s), std::vector<std::string>{});
    std::fill(s.begin() + 12, s.begin() + 16, std::uint8_t{0});
    EXPECT_EQ(sector_checks::failing_vectors(s), std::vector<std::string>{});
}

TEST(SectorConvert, XaForm2FromBareDataGetsForm2SubheaderAndEdc) {
    const std::vector<std::uint8_t> data = random_bytes(2324, 9);
    sector_bytes s = stale_buffer_with(data, 24);
    convert_track_xa_form_2_2324(s, 549150);
    EXPECT_TRUE(has_sync(s));
    EXPECT_EQ(header_of(s), (std::array<std::uint8_t, 4>{0xC2, 0x02, 0x00, 0x02}));
    EXPECT_EQ((std::array<std::uint8_t, 8>{s[16], s[17], s[18], s[19], s[20], s[21], s[22], s[23]}),
              (std::array<std::uint8_t, 8>{0, 0, 0x20, 0, 0, 0, 0x20, 0}));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), s.begin() + 24));
    // The EDC covers the 8 subheader bytes and 2324 data bytes, and takes the last four bytes of
    // the sector; this form has no parity to check.
    EXPECT_EQ(get_le32(s, 2348), edc_bitwise(std::span(s).subspan(16, 2332)));
}

// The subheader is random here, so the test also shows that the converter keeps the caller's eight
// bytes instead of writing its own.
TEST(SectorConvert, XaForm2WithSubheaderKeepsItAndChangesOnlyHeaderAndEdc) {
    const std::vector<std::uint8_t> input = random_bytes(2332, 10);
    sector_bytes s = stale_buffer_with(input, 16);
    const sector_bytes before = s;
    convert_track_xa_form_2_2332(s, 150);
    EXPECT_TRUE(has_sync(s));
    EXPECT_EQ(header_of(s), (std::array<std::uint8_t, 4>{0x00, 0x02, 0x00, 0x02}));
    EXPECT_TRUE(std::equal(s.begin() + 16, s.begin() + 2348, before.begin() + 16));
    EXPECT_EQ(get_le32(s, 2348), edc_bitwise(std::span(s).subspan(16, 2332)));
}

} // namespace
