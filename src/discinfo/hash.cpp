// CRC32 (zlib), MD5 and SHA-1 (Nettle) of each track's stored sectors, pregap
// included, for comparison with published hash lists.
#include "discinfo/discinfo.hpp"

#include <nettle/md5.h>
#include <nettle/sha1.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace discinfo {

namespace {

std::string hex(const std::uint8_t* digest, std::size_t size) {
    std::string out;
    char two[3];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        out += two;
    }
    return out;
}

// Sectors hashed per step: about 4 MiB.
constexpr std::uint32_t chunk = 1792;

} // namespace

int hash(const disc& d) {
    std::vector<std::uint8_t> buf(std::size_t{chunk} * image::raw_sector_size);
    std::string why;
    std::printf("%-5s %-3s %8s %8s  %-32s  %s\n", "Track", "TOC", "Sectors", "CRC32", "MD5",
                "SHA-1");
    for (const disc_track& t : d.tracks) {
        uLong crc = crc32(0L, Z_NULL, 0);
        md5_ctx md5;
        sha1_ctx sha1;
        md5_init(&md5);
        sha1_init(&sha1);
        std::uint32_t at = t.first();
        std::uint32_t left = t.pregap + t.sectors;
        while (left != 0) {
            const std::uint32_t count = std::min(left, chunk);
            const std::size_t n = std::size_t{count} * image::raw_sector_size;
            if (!d.reader->read(t.region, at, std::span(buf.data(), n), why)) {
                error(d.path, why);
                return 1;
            }
            crc = crc32(crc, buf.data(), static_cast<uInt>(n));
            md5_update(&md5, n, buf.data());
            sha1_update(&sha1, n, buf.data());
            at += count;
            left -= count;
        }
        std::uint8_t m5[MD5_DIGEST_SIZE];
        std::uint8_t s1[SHA1_DIGEST_SIZE];
        md5_digest(&md5, sizeof m5, m5);
        sha1_digest(&sha1, sizeof s1, s1);
        std::printf("%5u %3u %8u %08lx  %s  %s\n", t.number, t.toc, t.pregap + t.sectors,
                    static_cast<unsigned long>(crc), hex(m5, sizeof m5).c_str(),
                    hex(s1, sizeof s1).c_str());
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

} // namespace discinfo
