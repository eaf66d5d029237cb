// CRC32 (zlib), MD5 and SHA-1 (Nettle) of each track's stored sectors from its INDEX 01
// on, with the pregap of the track after it: the image's regions split at INDEX 01.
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

// Bytes hashed per step.
constexpr std::size_t chunk = std::size_t{4} << 20;

} // namespace

int hash(const disc& d) {
    file_ptr f{std::fopen(d.path.c_str(), "rb")};
    if (!f) {
        error(d.path, std::strerror(errno));
        return 1;
    }
    std::vector<std::uint8_t> buf(chunk);
    std::string why;
    // Two rows per track, so that a line fits 80 columns: MD5 beside the numbers, SHA-1
    // under it.
    std::printf("%-5s %-3s %8s %8s  %s\n%29s  %s\n", "Track", "TOC", "Sectors", "CRC32", "MD5", "",
                "SHA-1");
    for (const disc_track& t : d.tracks) {
        uLong crc = crc32(0L, Z_NULL, 0);
        md5_ctx md5;
        sha1_ctx sha1;
        md5_init(&md5);
        sha1_init(&sha1);
        std::uint64_t at = d.offset(t.region, t.first());
        std::uint64_t left = std::uint64_t{t.pregap + t.sectors} * image::raw_sector_size;
        while (left != 0) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk));
            if (!read_at(f.get(), at, std::span(buf.data(), n), why)) {
                error(d.path, why);
                return 1;
            }
            crc = crc32(crc, buf.data(), static_cast<uInt>(n));
            md5_update(&md5, n, buf.data());
            sha1_update(&sha1, n, buf.data());
            at += n;
            left -= n;
        }
        std::uint8_t m5[MD5_DIGEST_SIZE];
        std::uint8_t s1[SHA1_DIGEST_SIZE];
        md5_digest(&md5, sizeof m5, m5);
        sha1_digest(&sha1, sizeof s1, s1);
        std::printf("%5u %3u %8u %08lx  %s\n%29s  %s\n", t.number, t.toc, t.pregap + t.sectors,
                    static_cast<unsigned long>(crc), hex(m5, sizeof m5).c_str(), "",
                    hex(s1, sizeof s1).c_str());
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

} // namespace discinfo
