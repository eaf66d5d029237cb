// The output image writer: header block, one block per TOC, then the regions of raw
// sectors, each padded with zeros to the next 512-byte block.
#include "fileio/locate.hpp"
#include "fileio/signal_cleanup.hpp"
#include "imgfile/layout.hpp"
#include "msg/msg.hpp"
#include "track/source.hpp"
#include "track/track.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <new>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace {

using block = std::array<std::uint8_t, IMG_BLOCK>;

bool write_all(std::FILE* out, const std::uint8_t* data, std::size_t size) {
    return std::fwrite(data, 1, size, out) == size;
}

// A track, where it goes in the output, and where its stored sectors lie in the order
// the input is best read in.
struct placed {
    const track* t;
    off_t at;                  // its first sector's position in the output
    off_t pad_at = -1;         // where its region's zero padding begins, if it ends one
    std::uint64_t read_at = 0; // the input's order; a track with no stored sectors keeps
                               // its predecessor's
};

// The tracks in list order with their places, and whether the input is best read in
// another order: sources that cannot go back without decompressing again (an archive's
// entries stored out of track order) are then read once each, in their own order.
bool place_tracks(const track_list& tracks, off_t start, std::vector<placed>& out) {
    bool ordered = true;
    std::optional<std::uint64_t> last;
    off_t at = start;
    for (const track* t = tracks.first(); t != nullptr; t = t->next) {
        placed p{t, at};
        std::optional<std::uint64_t> order;
        for (const track_stretch& s : t->stretches) {
            if (s.source && (order = s.source->read_order(s.first))) {
                break;
            }
        }
        if (order && last && *order < *last) {
            ordered = false;
        }
        if (order) {
            last = order;
        }
        p.read_at = last.value_or(0);
        at += static_cast<off_t>((std::uint64_t{t->pregap} + t->sectors) * RAW_SECTOR_SIZE);
        if (t->next == nullptr || t->next->region != t->region) {
            p.pad_at = at;
            at += (IMG_BLOCK - at % IMG_BLOCK) % IMG_BLOCK;
        }
        out.push_back(p);
    }
    return ordered;
}

// Writes the regions' padding after their tracks; the stream is left at the image's end.
bool pad_regions(const std::vector<placed>& places, std::FILE* out) {
    off_t end = 0;
    const block zeros{};
    for (const placed& p : places) {
        if (p.pad_at < 0) {
            continue;
        }
        const std::size_t used = static_cast<std::size_t>(p.pad_at % IMG_BLOCK);
        end = std::max<off_t>(end, p.pad_at + (used != 0 ? IMG_BLOCK - used : 0));
        if (used == 0) {
            continue;
        }
        if (fseeko(out, p.pad_at, SEEK_SET) != 0) {
            msg_perror("fseek");
            return false;
        }
        if (!write_all(out, zeros.data(), IMG_BLOCK - used)) {
            msg_error("Failed to write region pad\n");
            return false;
        }
    }
    if (fseeko(out, end, SEEK_SET) != 0) {
        msg_perror("fseek");
        return false;
    }
    return true;
}

void sort_in_read_order(std::vector<placed>& places) {
    std::stable_sort(places.begin(), places.end(),
                     [](const placed& a, const placed& b) { return a.read_at < b.read_at; });
}

// Converts the tracks in the input's order, each written where it belongs, then the
// regions' padding; the stream is left at the image's end.
bool convert_in_read_order(std::vector<placed> places, std::FILE* out, const char* out_name) {
    sort_in_read_order(places);
    for (const placed& p : places) {
        if (fseeko(out, p.at, SEEK_SET) != 0) {
            msg_perror("fseek");
            return false;
        }
        if (!track_convert(*p.t, out, out_name)) {
            return false;
        }
    }
    return pad_regions(places, out);
}

// Conversions of this many tracks at once, at most.
unsigned side_by_side_tracks() {
    return std::min(std::thread::hardware_concurrency(), 4U);
}

// Whether the tracks gain from being converted side by side, each on a thread of its
// own: two or more of them decode as they are read (a zip's deflate members, FLAC
// files), and no track reads through anything another track reads or that other
// sources share.
bool side_by_side(const track_list& tracks) {
    std::set<const void*> seen;
    unsigned decoding = 0;
    for (const track* t = tracks.first(); t != nullptr; t = t->next) {
        std::set<const void*> own;
        bool decodes = false;
        for (const track_stretch& s : t->stretches) {
            if (!s.source) {
                continue;
            }
            const sector_source::side_by_side how = s.source->sharing();
            if (!how.allowed || seen.contains(how.what)) {
                return false;
            }
            own.insert(how.what);
            decodes = decodes || how.decodes;
        }
        seen.merge(own);
        decoding += decodes ? 1 : 0;
    }
    return decoding >= 2 && side_by_side_tracks() >= 2;
}

// Converts the tracks side by side, each written at its place by a worker thread, in
// the input's order of claiming. What each would show is recorded and played back here
// in that order, as the one-at-a-time conversion shows it: the first failure ends the
// conversion there, and what the tracks after it showed is dropped. Then the regions'
// padding; the stream is left at the image's end.
bool convert_side_by_side(std::vector<placed> places, std::FILE* out, const char* out_name) {
    sort_in_read_order(places);
    // Everything written through the stream goes out ahead of the tracks.
    if (std::fflush(out) != 0) {
        return convert_in_read_order(std::move(places), out, out_name);
    }
    const int fd = fileno(out);
    std::deque<msg_recording> shown(places.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> cancel{false};
    const auto work = [&, root = fileio::confinement_scope::current(),
                       names = fileio::data_namespace::current()] {
        fileio::leave_ending_signals_to_other_threads();
        const fileio::confinement_scope confined(root);
        std::optional<fileio::namespace_scope> in_archive;
        if (names != nullptr) {
            in_archive.emplace(*names);
        }
        for (std::size_t i; !cancel.load() && (i = next.fetch_add(1)) < places.size();) {
            msg_console console;
            console.recording = &shown[i];
            const msg_scope bind(console);
            bool ok = false;
            try {
                ok = track_convert_at(*places[i].t, fd, places[i].at, out_name, &cancel);
            } catch (const std::bad_alloc&) {
                // Recording the line may need memory too; the failure stands without it.
                try {
                    msg_oom();
                } catch (const std::bad_alloc&) {
                }
            }
            shown[i].finish(ok);
        }
    };
    bool ok = true;
    {
        std::vector<std::jthread> workers;
        try {
            for (unsigned n = side_by_side_tracks(); n != 0; --n) {
                workers.emplace_back(work);
            }
        } catch (const std::system_error&) {
            // As many workers as could be started; with none, one track at a time below.
        }
        if (workers.empty()) {
            return convert_in_read_order(std::move(places), out, out_name);
        }
        for (std::size_t i = 0; i < places.size() && ok; ++i) {
            ok = shown[i].play_to_end();
        }
        cancel.store(true);
    }
    return ok && pad_regions(places, out);
}

// A regular file, where tracks may be written out of order.
bool seekable(std::FILE* out) {
    struct stat st {};
    return fstat(fileno(out), &st) == 0 && S_ISREG(st.st_mode) && ftello(out) >= 0;
}

} // namespace

std::array<std::uint8_t, IMG_HEADER_SIZE> imgfile_header_bytes(const imgfile_header& h) {
    return image::header_bytes(h);
}

bool imgfile_convert(const track_list& tracks, std::FILE* out, const image::layout& layout,
                     const char* out_name) {
    block buf{};
    const auto header = image::header_bytes(layout.header);
    std::copy(header.begin(), header.end(), buf.begin());
    if (!write_all(out, buf.data(), buf.size())) {
        msg_error("Failed to write image header\n");
        return false;
    }

    for (std::uint8_t j = 0; j < layout.header.toc_count; ++j) {
        const image::toc& toc = layout.tocs[j];
        if (!toc.leadout.present()) {
            msg_error("No tracks in TOC %u\n", j);
            return false;
        }
        buf.fill(0);
        const auto toc_bytes = image::toc_bytes(toc);
        std::copy(toc_bytes.begin(), toc_bytes.end(), buf.begin());
        if (!write_all(out, buf.data(), buf.size())) {
            msg_error("Failed to write TOC\n");
            return false;
        }
    }

    buf.fill(0);
    if (seekable(out)) {
        std::vector<placed> places;
        const bool ordered = place_tracks(tracks, ftello(out), places);
        if (side_by_side(tracks)) {
            return convert_side_by_side(std::move(places), out, out_name);
        }
        if (!ordered) {
            return convert_in_read_order(std::move(places), out, out_name);
        }
    }
    for (const track* t = tracks.first(); t != nullptr; t = t->next) {
        if (!track_convert(*t, out, out_name)) {
            return false;
        }
        if (t->next != nullptr && t->next->region == t->region) {
            continue;
        }
        // The region ends here: pad with zeros to the next block boundary.
        const off_t pos = ftello(out);
        if (pos < 0) {
            msg_perror("ftell");
            return false;
        }
        const std::size_t used = static_cast<std::size_t>(pos % IMG_BLOCK);
        if (used != 0 && !write_all(out, buf.data(), IMG_BLOCK - used)) {
            msg_error("Failed to write region pad\n");
            return false;
        }
    }
    return true;
}
