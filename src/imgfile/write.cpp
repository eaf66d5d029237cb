// The output image writer: header block, one block per TOC, then the regions of raw
// sectors, each padded with zeros to the next 512-byte block.
#include "imgfile/layout.hpp"
#include "msg/msg.hpp"
#include "track/track.hpp"

#include <algorithm>

namespace {

using block = std::array<std::uint8_t, IMG_BLOCK>;

bool write_all(std::FILE* out, const std::uint8_t* data, std::size_t size) {
    return std::fwrite(data, 1, size, out) == size;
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
