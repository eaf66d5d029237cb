/*
 * Checks the CRC-32, MD5 and SHA-1 functions, first against fixed results for short strings, then
 * against themselves on a megabyte of generated bytes. Digests come back as byte arrays, which a
 * helper turns into lowercase hex to compare with the expected strings. The running digests are
 * fed, copied and moved before they are finished, then compared with the one-call results.
 */
#include "hash/hash.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

template <std::size_t N> std::string hex(const std::array<std::uint8_t, N>& d) {
    std::string out;
    char two[3];
    for (const std::uint8_t b : d) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

// Published test vectors (RFC 1321, FIPS 180 and the usual CRC-32 check value).
TEST(Hash, KnownValues) {
    struct Case {
        std::string_view text;
        std::uint32_t crc;
        const char* md5;
        const char* sha1;
    };
    const Case cases[] = {
        {"", 0x00000000, "d41d8cd98f00b204e9800998ecf8427e",
         "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", 0x352441c2, "900150983cd24fb0d6963f7d28e17f72",
         "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"123456789", 0xcbf43926, "25f9e794323b453885f5181f1b624d0b",
         "f7c3bc1d808e04732adf679965ccc34ca7ae3441"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hashing::crc32(0, bytes_of(c.text)), c.crc) << c.text;
        EXPECT_EQ(hex(hashing::md5_of(bytes_of(c.text))), c.md5) << c.text;
        EXPECT_EQ(hex(hashing::sha1_of(bytes_of(c.text))), c.sha1) << c.text;
    }
}

// Fed in pieces, copied half way, or moved, a running digest gives the value of the
// whole.
TEST(Hash, PiecesCopiesAndMovesAgreeWithTheWhole) {
    std::vector<std::uint8_t> data(1 << 20);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // The cast keeps bits 24 to 31 of the product, so each run gets the same data: i = 1 gives
        // 0x9E, from 0x9E3779B1.
        data[i] = static_cast<std::uint8_t>(i * 2654435761U >> 24);
    }
    const std::span<const std::uint8_t> all(data);
    // 12345 is 192 * 64 + 57, so the cut falls inside a 64-byte block of MD5 and SHA-1, and a copy
    // must carry the 57 pending bytes with it.
    const std::size_t cut = 12345;

    // The first piece's result seeds the second call; 0 starts a new checksum.
    std::uint32_t crc = hashing::crc32(0, all.first(cut));
    EXPECT_EQ(hashing::crc32(crc, all.subspan(cut)), hashing::crc32(0, all));

    hashing::md5 md5;
    hashing::sha1 sha1;
    md5.update(all.first(cut));
    sha1.update(all.first(cut));
    hashing::md5 md5_copy = md5;
    hashing::sha1 sha1_copy = sha1;
    md5.update(all.first(7)); // the original goes elsewhere; the copies must not follow
    sha1.update(all.first(7));
    md5_copy.update(all.subspan(cut));
    sha1_copy.update(all.subspan(cut));
    hashing::md5 md5_moved = std::move(md5_copy);
    EXPECT_EQ(md5_moved.finish(), hashing::md5_of(all));
    EXPECT_EQ(sha1_copy.finish(), hashing::sha1_of(all));
}

} // namespace
