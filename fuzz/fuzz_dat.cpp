// The DAT reader fed with arbitrary text (built once as it is, once for the clrmamepro
// text form alone). It refuses with one line, or returns games whose every rom has a
// name and a hash and whose every disk is found by its SHA-1; the files of each game are
// then placed on a small two-session disc, which must yield files that follow one
// another inside the addresses a disc has.
#include "dat/dat.hpp"
#include "discinfo/match.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#ifndef FUZZ_DAT_DIALECT
#define FUZZ_DAT_DIALECT any
#endif

namespace {

// Three tracks: two in the first session, one in the second; lead-out at LBA 12000.
discinfo::disc make_disc() {
    discinfo::disc d;
    image::header& h = d.contents.layout.header;
    h.session_count = 3;
    h.sessions[0] = {2, 12150};
    h.sessions[1] = {1, 150};
    h.sessions[2] = {2, 11550};
    d.tracks = {
        {1, 0, 1, 4, 150, 0, 300, 0}, {2, 0, 1, 0, 600, 0, 100, 0}, {3, 0, 2, 4, 11550, 0, 600, 1}};
    return d;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const discinfo::disc disc = make_disc();
    dat::datafile out;
    std::string error;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!dat::parse(text, out, error, dat::dialect::FUZZ_DAT_DIALECT)) {
        if (error.empty() || error.find('\n') != std::string::npos) {
            std::abort();
        }
        return 0;
    }
    std::vector<std::uint64_t> sectors;
    std::vector<discinfo::placed_file> placed;
    for (const dat::game& g : out.games) {
        if (g.name.empty()) {
            std::abort();
        }
        for (const dat::disk& k : g.disks) {
            const std::vector<const dat::disk*> found = out.disks_with(k.sha1);
            if (k.name.empty() || &out.games[k.game] != &g ||
                std::find(found.begin(), found.end(), &k) == found.end()) {
                std::abort();
            }
        }
        sectors.clear();
        for (const dat::rom& r : g.roms) {
            if (r.name.empty() || (!r.crc && !r.md5 && !r.sha1)) {
                std::abort();
            }
            if (dat::kind_of(r, false) == dat::file_kind::raw) {
                sectors.push_back(r.size / 2352);
            }
        }
        if (!discinfo::place(disc, sectors, placed)) {
            continue;
        }
        std::uint64_t end = 150;
        for (std::size_t i = 0; i < placed.size(); ++i) {
            const discinfo::placed_file& p = placed[i];
            if (p.first < end || p.pregap >= p.sectors ||
                p.first + p.pregap != disc.tracks[i].fad ||
                std::uint64_t{p.first} + p.sectors > image::max_fad + 1u) {
                std::abort();
            }
            end = std::uint64_t{p.first} + p.sectors;
        }
        if (end != disc.header().leadout()) {
            std::abort();
        }
    }
    return 0;
}
