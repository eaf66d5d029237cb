// Tracks of a parsed image. The TOCs give each track's number, control value and
// address; the regions say which sectors are stored. A track runs from its address to
// the next track of its region, or to the region's end; the sectors of a region ahead
// of its first track's address are that track's pregap.
#include "discinfo/disc.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace discinfo {

std::string msf(std::uint32_t fad) {
    char text[16];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", fad / 4500, fad / 75 % 60, fad % 75);
    return text;
}

std::uint64_t disc::offset(unsigned r, std::uint32_t fad) const {
    const image::region_entry& e = header().regions[r];
    return std::uint64_t{e.block} * image::block_size +
           std::uint64_t{fad - e.fad()} * image::raw_sector_size;
}

namespace {

// The region that holds a track of control value `ctrl` at `fad`: one whose sectors
// include it, or else one that ends there (a track of no sectors).
bool find_region(const image::contents& c, std::uint8_t ctrl, std::uint32_t fad, unsigned& region) {
    const image::header& h = c.layout.header;
    bool found = false;
    for (unsigned r = 0; r < h.region_count; ++r) {
        const image::region_entry& e = h.regions[r];
        const std::uint64_t end = std::uint64_t{e.fad()} + c.region_sectors[r];
        if (e.ctrl() != ctrl || fad < e.fad() || fad > end) {
            continue;
        }
        if (fad < end) {
            region = r;
            return true;
        }
        if (!found) {
            region = r;
            found = true;
        }
    }
    return found;
}

} // namespace

bool tracks_of(const image::contents& c, std::vector<disc_track>& tracks, std::string& error) {
    tracks.clear();
    const image::header& h = c.layout.header;
    const unsigned sessions = h.session_count - 1u;
    for (unsigned j = 0; j < h.toc_count; ++j) {
        const image::toc& toc = c.layout.tocs[j];
        const std::size_t begin = tracks.size();
        for (std::size_t n = 0; n < toc.tracks.size(); ++n) {
            const image::toc_entry& e = toc.tracks[n];
            if (!e.present()) {
                continue;
            }
            disc_track t;
            t.number = static_cast<std::uint8_t>(n + 1);
            t.toc = j;
            t.ctrl = e.ctrl();
            t.fad = e.fad;
            if (!find_region(c, t.ctrl, t.fad, t.region)) {
                error = "TOC " + std::to_string(j) + " track " + std::to_string(n + 1) +
                        " lies in no region";
                return false;
            }
            for (unsigned k = 1; k <= sessions; ++k) {
                if (h.sessions[k].fad <= t.fad) {
                    t.session = k;
                }
            }
            tracks.push_back(t);
        }
        std::stable_sort(tracks.begin() + static_cast<std::ptrdiff_t>(begin), tracks.end(),
                         [](const disc_track& a, const disc_track& b) { return a.fad < b.fad; });
    }
    // Lengths: up to the next track of the same region, or the region's end.
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        disc_track& t = tracks[i];
        const image::region_entry& r = h.regions[t.region];
        std::uint32_t end = r.fad() + c.region_sectors[t.region];
        bool first_of_region = true;
        for (std::size_t k = 0; k < tracks.size(); ++k) {
            const disc_track& o = tracks[k];
            if (k == i || o.region != t.region) {
                continue;
            }
            // Tracks at one address are taken in list order.
            const bool after = o.fad > t.fad || (o.fad == t.fad && k > i);
            if (after && o.fad < end) {
                end = o.fad;
            }
            first_of_region = first_of_region && after;
        }
        t.sectors = end - t.fad;
        t.pregap = first_of_region ? t.fad - r.fad() : 0;
    }
    return true;
}

bool open_disc(const char* path, disc& out, std::string& error) {
    out = disc{};
    out.path = path;
    return image::read(path, out.contents, error) && tracks_of(out.contents, out.tracks, error);
}

bool read_at(std::FILE* f, std::uint64_t offset, std::span<std::uint8_t> out, std::string& error) {
    if (fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) {
        error = std::strerror(errno);
        return false;
    }
    if (std::fread(out.data(), 1, out.size(), f) != out.size()) {
        error = std::ferror(f) ? std::strerror(errno) : "unexpected end of file";
        return false;
    }
    return true;
}

} // namespace discinfo
