// CRC32, MD5 and SHA-1 of each track's stored sectors from its INDEX 01 on, with the
// pregap of the track after it: the image's regions split at INDEX 01.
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

// Sectors hashed per step: about 4 MiB.
constexpr std::uint32_t chunk = 1792;

} // namespace

int hash(const disc& d) {
    std::vector<std::uint8_t> buf(std::size_t{chunk} * image::raw_sector_size);
    std::string why;
    // Two rows per track, so that a line fits 80 columns: MD5 beside the numbers, SHA-1
    // under it.
    std::printf("%-5s %-3s %8s %8s  %s\n%29s  %s\n", "Track", "TOC", "Sectors", "CRC32", "MD5", "",
                "SHA-1");
    for (const disc_track& t : d.tracks) {
        std::uint32_t crc = 0;
        hashing::md5 md5;
        hashing::sha1 sha1;
        std::uint32_t at = t.first();
        std::uint32_t left = t.pregap + t.sectors;
        while (left != 0) {
            const std::uint32_t count = std::min(left, chunk);
            const std::size_t n = std::size_t{count} * image::raw_sector_size;
            if (!d.reader->read(t.region, at, std::span(buf.data(), n), why)) {
                error(d.path, why);
                return 1;
            }
            const std::span<const std::uint8_t> part(buf.data(), n);
            crc = hashing::crc32(crc, part);
            md5.update(part);
            sha1.update(part);
            at += count;
            left -= count;
        }
        const auto m5 = md5.finish();
        const auto s1 = sha1.finish();
        std::printf("%5u %3u %8u %08lx  %s\n%29s  %s\n", t.number, t.toc, t.pregap + t.sectors,
                    static_cast<unsigned long>(crc), hashing::hex(m5).c_str(), "",
                    hashing::hex(s1).c_str());
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

} // namespace discinfo
