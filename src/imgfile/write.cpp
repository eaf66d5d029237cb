// The output image writer: header block, one block per TOC, then the regions of raw
// sectors, each padded with zeros to the next 512-byte block.
#include "imgfile/layout.hpp"
#include "msg/msg.hpp"
#include "track/source.hpp"
#include "track/track.hpp"

#include <algorithm>
#include <optional>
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

// Converts the tracks in the input's order, each written where it belongs, then the
// regions' padding; the stream is left at the image's end.
bool convert_in_read_order(std::vector<placed> places, std::FILE* out, const char* out_name) {
    std::stable_sort(places.begin(), places.end(),
                     [](const placed& a, const placed& b) { return a.read_at < b.read_at; });
    off_t end = 0;
    for (const placed& p : places) {
        if (fseeko(out, p.at, SEEK_SET) != 0) {
            msg_perror("fseek");
            return false;
        }
        if (!track_convert(*p.t, out, out_name)) {
            return false;
        }
    }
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
        if (!place_tracks(tracks, ftello(out), places)) {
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
