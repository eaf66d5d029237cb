// Byte order and BCD helpers.
#include "bytes/bytes.hpp"

#include <gtest/gtest.h>

#include <array>

namespace {

using namespace bytes;

// Checks the readers and BCD helpers at compile time, so a wrong result stops the build, then
// tests the writers at run time by reading back what they wrote. The sample's bytes all differ, so
// a swapped byte shows.
constexpr std::array<byte, 8> sample{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

static_assert(read_le32(std::span(sample).first<4>()) == 0x67452301u);
static_assert(read_be32(std::span(sample).first<4>()) == 0x01234567u);
static_assert(read_be24(std::span(sample).first<3>()) == 0x012345u);
static_assert(read_le64(std::span(sample)) == 0xEFCDAB8967452301ull);
static_assert(read_be64(std::span(sample)) == 0x0123456789ABCDEFull);
static_assert(to_bcd(59) == 0x59 && to_bcd(0) == 0x00 && to_bcd(99) == 0x99);
// Digits above 9 are not rejected: 0x1A gives 1 x 10 + 10 = 20, and 0xFF gives 15 x 10 + 15 = 165.
static_assert(from_bcd(0x59) == 59 && from_bcd(0x1A) == 20 && from_bcd(0xFF) == 165);

TEST(Bytes, WritesReadBackInBothOrders) {
    for (const std::uint64_t v : {0ull, 1ull, 0x0123456789ABCDEFull, ~0ull}) {
        std::array<byte, 8> b{};
        put_le64(b, v);
        EXPECT_EQ(read_le64(b), v);
        // A round trip alone would also pass if reader and writer shared one wrong order, so the
        // low byte's place is pinned too.
        EXPECT_EQ(b[0], static_cast<byte>(v));
        put_be64(b, v);
        EXPECT_EQ(read_be64(b), v);
        EXPECT_EQ(b[7], static_cast<byte>(v));
        std::array<byte, 3> three{};
        put_be24(three, static_cast<std::uint32_t>(v) & 0xFFFFFF);
        EXPECT_EQ(read_be24(three), static_cast<std::uint32_t>(v) & 0xFFFFFF);
    }
}

TEST(Bytes, BcdRoundTripsEveryTwoDigitValue) {
    for (std::uint32_t v = 0; v < 100; ++v) {
        EXPECT_EQ(from_bcd(to_bcd(v)), v);
    }
}

} // namespace
