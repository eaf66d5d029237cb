// CRC32, MD5 and SHA-1 of each track's stored sectors, pregap
// included, for comparison with published hash lists.
#include "discinfo/discinfo.hpp"

#include "hash/hash.hpp"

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
    std::printf("%-5s %-3s %8s %8s  %-32s  %s\n", "Track", "TOC", "Sectors", "CRC32", "MD5",
                "SHA-1");
    for (const disc_track& t : d.tracks) {
        std::uint32_t crc = 0;
        hashing::md5 md5;
        hashing::sha1 sha1;
        std::uint64_t at = d.offset(t.region, t.first());
        std::uint64_t left = std::uint64_t{t.pregap + t.sectors} * image::raw_sector_size;
        while (left != 0) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk));
            if (!read_at(f.get(), at, std::span(buf.data(), n), why)) {
                error(d.path, why);
                return 1;
            }
            const std::span<const std::uint8_t> part(buf.data(), n);
            crc = hashing::crc32(crc, part);
            md5.update(part);
            sha1.update(part);
            at += n;
            left -= n;
        }
        const auto m5 = md5.finish();
        const auto s1 = sha1.finish();
        std::printf("%5u %3u %8u %08lx  %s  %s\n", t.number, t.toc, t.pregap + t.sectors,
                    static_cast<unsigned long>(crc), hex(m5.data(), m5.size()).c_str(),
                    hex(s1.data(), s1.size()).c_str());
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

} // namespace discinfo
