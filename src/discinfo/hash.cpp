// CRC32, MD5 and SHA-1 of each track's stored sectors from its INDEX 01 on, with the
// pregap of the track after it: the image's regions split at INDEX 01.
#include "discinfo/discinfo.hpp"
#include "discinfo/match.hpp"

#include "hash/hash.hpp"

#include <cstdio>
#include <string>
#include <vector>

namespace discinfo {

int hash(const disc& d) {
    std::vector<hash_job> jobs;
    for (const disc_track& t : d.tracks) {
        jobs.push_back({t.first(), t.pregap + t.sectors, false, 0, nullptr});
    }
    std::string why;
    if (!hash_jobs(d, jobs, why)) {
        error(d.path, why);
        return 1;
    }
    // Two rows per track, so that a line fits 80 columns: MD5 beside the numbers, SHA-1
    // under it.
    std::printf("%-5s %-3s %8s %8s  %s\n%29s  %s\n", "Track", "TOC", "Sectors", "CRC32", "MD5", "",
                "SHA-1");
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const disc_track& t = d.tracks[i];
        std::printf("%5u %3u %8u %08lx  %s\n%29s  %s\n", t.number, t.toc, jobs[i].sectors,
                    static_cast<unsigned long>(jobs[i].crc), hashing::hex(jobs[i].md5).c_str(), "",
                    hashing::hex(jobs[i].sha1).c_str());
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

} // namespace discinfo
