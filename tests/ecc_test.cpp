/*
 * Checks the error correction parity that add_ecc and the selectable kernels write into the tail
 * of a raw CD sector. add_ecc is tested first, against known bytes, algebraic properties and the
 * check equations behind check(). The EccKernel tests then run for each entry of ecc_kernels(),
 * comparing it with add_ecc_reference and also with those equations, so that a mistake shared with
 * the reference would still show. Sectors are changed in place, so a test that needs its input
 * again copies it before the call.
 */
#include "sector_checks.hpp"
#include "track/sector/kernels.hpp"
#include "track/sector/sector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using sector_checks::sector_bytes;

// In a Mode 1 sector the P parity fills bytes 2076 to 2247 and the Q parity bytes 2248 to 2351.
constexpr std::size_t parity_begin = 2076;

sector_bytes random_sector(std::uint32_t seed) {
    sector_bytes s{};
    sector_checks::fill_random(s, seed);
    return s;
}

// An empty result means that all check equations hold; otherwise the strings tell which ones
// failed.
std::vector<std::string> check(const sector_bytes& s) {
    return sector_checks::failing_vectors(s);
}

// Byte 12 is the first one the parity covers. It sets the P pair 2076/2162 and the Q pair
// 2248/2300; the Q parity also covers the P bytes, which sets 2296/2348 and 2298/2350. Each pair
// XORs to the byte it protects: 245 ^ 244 = 1, 63 ^ 202 = 245, 145 ^ 101 = 244.
TEST(Ecc, SingleByteGivesExactlyTheKnownParity) {
    sector_bytes s{};
    s[12] = 1;
    add_ecc(s);
    const std::vector<std::pair<std::size_t, std::uint8_t>> expected{
        {2076, 245}, {2162, 244}, {2248, 174}, {2300, 175},
        {2296, 63},  {2298, 145}, {2348, 202}, {2350, 101}};
    sector_bytes want{};
    want[12] = 1;
    for (const auto& [pos, value] : expected) {
        want[pos] = value;
    }
    // Comparing whole sectors also shows that nothing below the parity was changed.
    EXPECT_EQ(s, want);
}

TEST(Ecc, ZeroDataGivesZeroParityWhateverThePriorContents) {
    sector_bytes s{};
    sector_checks::fill_random(std::span(s).subspan(parity_begin), 7);
    std::fill(s.begin(), s.begin() + 12, std::uint8_t{0xFF});
    add_ecc(s);
    EXPECT_TRUE(std::all_of(s.begin() + parity_begin, s.end(), [](auto b) { return b == 0; }));
}

TEST(Ecc, SyncAndOldParityDoNotInfluenceTheResult) {
    sector_bytes a = random_sector(1);
    sector_bytes b = a;
    std::fill(b.begin(), b.begin() + 12, std::uint8_t{0});
    sector_checks::fill_random(std::span(b).subspan(parity_begin), 99);
    add_ecc(a);
    add_ecc(b);
    // The first 12 bytes are left out because the test made them differ.
    EXPECT_TRUE(std::equal(a.begin() + 12, a.end(), b.begin() + 12));
}

TEST(Ecc, ParitySatisfiesEveryCheckEquation) {
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        sector_bytes s = random_sector(seed);
        add_ecc(s);
        EXPECT_EQ(check(s), std::vector<std::string>{}) << "seed " << seed;
    }
    sector_bytes ones{};
    ones.fill(0xFF);
    add_ecc(ones);
    EXPECT_EQ(check(ones), std::vector<std::string>{});
}

TEST(Ecc, ParityIsLinear) {
    sector_bytes a = random_sector(11);
    sector_bytes b = random_sector(12);
    sector_bytes sum{};
    for (std::size_t i = 0; i < sum.size(); ++i) {
        // Formed before the add_ecc calls, so that the parity of the sum is computed from the
        // plain XOR of the two inputs.
        sum[i] = a[i] ^ b[i];
    }
    add_ecc(a);
    add_ecc(b);
    add_ecc(sum);
    for (std::size_t i = parity_begin; i < sum.size(); ++i) {
        ASSERT_EQ(sum[i], a[i] ^ b[i]) << "byte " << i;
    }
}

// Every kernel built in must match the reference byte for byte.
class EccKernel : public ::testing::TestWithParam<std::size_t> {
  protected:
    const ecc_kernel& kernel() const { return ecc_kernels()[GetParam()]; }
    void SetUp() override {
        if (!kernel().supported()) {
            GTEST_SKIP() << kernel().name << " is not supported by this CPU";
        }
    }
    // ASSERT_EQ returns from this helper only, so a caller's loop goes on to its next sector after
    // a mismatch.
    void expect_matches_reference(const sector_bytes& input, const std::string& what) {
        sector_bytes want = input;
        add_ecc_reference(want);
        sector_bytes got = input;
        // Stale parity from an earlier sector must not leak through.
        std::fill(got.begin() + parity_begin, got.end(), std::uint8_t{0xA5});
        kernel().run(got);
        ASSERT_EQ(got, want) << kernel().name << ": " << what;
    }
};

TEST_P(EccKernel, MatchesReferenceOnEdgeSectors) {
    sector_bytes zero{};
    expect_matches_reference(zero, "all zero");
    sector_bytes ones{};
    ones.fill(0xFF);
    expect_matches_reference(ones, "all 0xFF");
    for (std::size_t pos = 0; pos < parity_begin; ++pos) {
        sector_bytes s{};
        // The value stays within 1 to 255: position 254 gives 255 and position 255 gives 1 again,
        // so no sector is all zero by accident.
        s[pos] = static_cast<std::uint8_t>(1 + pos % 255);
        expect_matches_reference(s, "single byte at " + std::to_string(pos));
    }
}

TEST_P(EccKernel, MatchesReferenceOnRandomSectors) {
    for (std::uint32_t seed = 100; seed < 400; ++seed) {
        sector_bytes s = random_sector(seed);
        // Sparse sectors too: mostly zero with a few random bytes.
        if (seed % 3 == 0) {
            for (std::size_t i = 0; i < s.size(); ++i) {
                // Leaves values up to 16, about one byte in sixteen.
                if (s[i] > 16) {
                    s[i] = 0;
                }
            }
        }
        expect_matches_reference(s, "seed " + std::to_string(seed));
    }
}

TEST_P(EccKernel, PassesTheIndependentSyndromeCheck) {
    for (std::uint32_t seed = 500; seed < 505; ++seed) {
        sector_bytes s = random_sector(seed);
        kernel().run(s);
        EXPECT_EQ(check(s), std::vector<std::string>{}) << kernel().name;
    }
}

std::vector<std::size_t> all_ecc_kernels() {
    std::vector<std::size_t> v(ecc_kernels().size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        v[i] = i;
    }
    return v;
}

INSTANTIATE_TEST_SUITE_P(All, EccKernel, ::testing::ValuesIn(all_ecc_kernels()),
                         [](const auto& info) {
                             // GoogleTest needs these suffixes to be unique and made of letters,
                             // digits and underscores, which binds the kernel names.
                             return std::string(ecc_kernels()[info.param].name);
                         });

} // namespace
