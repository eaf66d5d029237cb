// The output image writer: header block, one block per TOC, then the regions of raw
// sectors, each padded with zeros to the next 512-byte block.
#include "imgfile/layout.hpp"
#include "msg/msg.hpp"
#include "track/track.hpp"

#include <algorithm>

namespace {

using block = std::array<std::uint8_t, IMG_BLOCK>;

inline constexpr std::size_t TOC_SIZE = 408;
inline constexpr std::size_t TOC_FIRST = 396;   // entry 99
inline constexpr std::size_t TOC_LAST = 400;    // entry 100
inline constexpr std::size_t TOC_LEADOUT = 404; // entry 101

void put_le32(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

void put_fad24(std::uint8_t* at, std::uint32_t fad) {
    at[0] = static_cast<std::uint8_t>(fad >> 16);
    at[1] = static_cast<std::uint8_t>(fad >> 8);
    at[2] = static_cast<std::uint8_t>(fad);
}

// Control nibble above, address mode 1 below.
std::uint8_t control_adr(const track& t) {
    return static_cast<std::uint8_t>(t.ctrl << 4 | 1);
}

bool write_all(std::FILE* out, const std::uint8_t* data, std::size_t size) {
    return std::fwrite(data, 1, size, out) == size;
}

// The TOC block of TOC `index`; false when no track belongs to it.
bool build_toc(std::uint8_t index, block& toc) {
    toc.fill(0);
    std::fill_n(toc.begin(), TOC_SIZE, 0xFF);
    toc[TOC_FIRST + 2] = toc[TOC_FIRST + 3] = 0;
    toc[TOC_LAST + 2] = toc[TOC_LAST + 3] = 0;
    bool any = false;
    for (const track* t = track_get_first(); t != nullptr; t = t->next) {
        if (t->toc != index) {
            continue;
        }
        const std::uint8_t adr = control_adr(*t);
        std::uint8_t* entry = &toc[4 * (t->number - 1u)];
        entry[0] = adr;
        put_fad24(entry + 1, t->fad);
        if (!any) {
            toc[TOC_FIRST] = adr;
            toc[TOC_FIRST + 1] = t->number;
            any = true;
        }
        toc[TOC_LAST] = adr;
        toc[TOC_LAST + 1] = t->number;
        toc[TOC_LEADOUT] = adr;
        put_fad24(&toc[TOC_LEADOUT + 1], t->fad + t->sectors);
    }
    return any;
}

} // namespace

std::array<std::uint8_t, IMG_HEADER_SIZE> imgfile_header_bytes(const imgfile_header& h) {
    std::array<std::uint8_t, IMG_HEADER_SIZE> b{};
    put_le32(&b[0], h.magic);
    b[4] = h.disc_type;
    b[5] = h.toc_count;
    b[6] = h.session_count;
    b[7] = h.region_count;
    for (std::size_t i = 0; i < h.sessions.size(); ++i) {
        b[8 + 4 * i] = h.sessions[i].number;
        put_fad24(&b[9 + 4 * i], h.sessions[i].fad);
    }
    for (std::size_t i = 0; i < h.regions.size(); ++i) {
        put_le32(&b[32 + 8 * i], h.regions[i].start);
        put_le32(&b[36 + 8 * i], h.regions[i].block);
    }
    return b;
}

bool imgfile_convert(std::FILE* out) {
    block buf{};
    const auto header = imgfile_header_bytes(imgheader);
    std::copy(header.begin(), header.end(), buf.begin());
    if (!write_all(out, buf.data(), buf.size())) {
        msg_error("Failed to write image header\n");
        return false;
    }

    for (std::uint8_t j = 0; j < imgheader.toc_count; ++j) {
        if (!build_toc(j, buf)) {
            msg_error("No tracks in TOC %u\n", j);
            return false;
        }
        if (!write_all(out, buf.data(), buf.size())) {
            msg_error("Failed to write TOC\n");
            return false;
        }
    }

    buf.fill(0);
    for (const track* t = track_get_first(); t != nullptr; t = t->next) {
        if (!track_convert(*t, out)) {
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
