// The image parser fed with arbitrary bytes, as the companion tool meets an image: the
// first blocks and the file's length. When it accepts, what it returns must hold
// together: every region inside the file, in order, of the size its blocks allow, and
// every track the companion derives from it inside its region.
#include "discinfo/disc.hpp"
#include "image/image.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> head(data, std::min(size, image::head_size));
    image::contents c;
    std::string error;
    if (!image::parse(head, size, c, error)) {
        if (error.empty() || error.find('\n') != std::string::npos) {
            std::abort();
        }
        return 0;
    }
    const image::header& h = c.layout.header;
    std::uint64_t end = (1u + h.toc_count) * std::uint64_t{image::block_size};
    for (std::size_t r = 0; r < h.region_count; ++r) {
        const std::uint64_t at = std::uint64_t{h.regions[r].block} * image::block_size;
        if (at != end) {
            std::abort();
        }
        end = at + image::blocks_for(c.region_sectors[r]) * image::block_size;
    }
    if (end != size) {
        std::abort();
    }
    std::vector<discinfo::disc_track> tracks;
    if (!discinfo::tracks_of(c, tracks, error)) {
        return 0;
    }
    for (const discinfo::disc_track& t : tracks) {
        const image::region_entry& r = h.regions[t.region];
        if (t.region >= h.region_count || t.first() < r.fad() || t.fad < t.first() ||
            std::uint64_t{t.fad} + t.sectors >
                std::uint64_t{r.fad()} + c.region_sectors[t.region]) {
            std::abort();
        }
    }
    return 0;
}
