// Disc layout planning: checks the track list, shortens overlapping tracks, groups
// tracks into regions and fills the output header.
#include "imgfile/layout.hpp"
#include "msg/msg.hpp"
#include "track/track.hpp"

#include <algorithm>
#include <cinttypes>

namespace {

bool valid_number(std::uint8_t number) {
    return number >= 1 && number <= 99;
}

// The address of the first sector a track carries in the image, its pregap included.
std::uint32_t first_fad(const track* t) {
    return t->fad - t->pregap;
}

bool fail(const char* message) {
    msg_error("%s", message);
    return false;
}

// Blocks filled by `sectors` raw sectors, the last one possibly in part.
std::uint64_t blocks_for(std::uint64_t sectors) {
    return (sectors * RAW_SECTOR_SIZE + IMG_BLOCK - 1) / IMG_BLOCK;
}

// Every sector of a planned disc lies below the largest storable FAD, so the block
// numbers of the region table always fit in their 32 bits.
static_assert((std::uint64_t{max_fad} * RAW_SECTOR_SIZE + IMG_BLOCK - 1) / IMG_BLOCK + 3 +
                  max_regions <=
              UINT32_MAX);

// Values the image cannot hold: a control value beyond its nibble, a FAD beyond its
// 24 bits. Checked once the walk has shortened overlapping tracks.
bool check_storable(const track* first) {
    const track* last = first;
    for (const track* t = first; t != nullptr; t = t->next) {
        if (t->ctrl > max_ctrl) {
            msg_error("Track %u: control value %u does not fit in the output image\n", t->number,
                      t->ctrl);
            return false;
        }
        if (t->fad > max_fad) {
            msg_error("Track %u: start FAD %u does not fit in the output image\n", t->number,
                      t->fad);
            return false;
        }
        last = t;
    }
    const std::uint64_t leadout = std::uint64_t{last->fad} + last->sectors;
    if (leadout > max_fad) {
        msg_error("Track %u: end FAD %" PRIu64 " does not fit in the output image\n", last->number,
                  leadout);
        return false;
    }
    return true;
}

void fill_region_table(const track* first, imgfile_header& header) {
    std::uint64_t block = header.toc_count + 1u; // header block and TOC blocks come first
    std::uint64_t pending = 0;
    const track* prev = nullptr;
    for (const track* t = first; t != nullptr; prev = t, t = t->next) {
        if (prev == nullptr || t->region != prev->region) {
            block += blocks_for(pending);
            region_entry& r = header.regions[t->region];
            r.start =
                first_fad(t) | (std::uint32_t{t->ctrl} << 24) | (t->toc != 0 ? 0x80000000u : 0u);
            r.block = static_cast<std::uint32_t>(block);
            pending = 0;
        }
        pending += std::uint64_t{t->pregap} + t->sectors;
    }
}

// The TOC of the tracks of TOC `index`, in list order: a later track of the same number
// replaces the earlier one; first, last and lead-out follow the list, not the numbers.
void fill_toc(const track* first, std::uint8_t index, image::toc& toc) {
    toc = image::toc{};
    bool any = false;
    for (const track* t = first; t != nullptr; t = t->next) {
        if (t->toc != index) {
            continue;
        }
        const std::uint8_t control = image::control_adr(t->ctrl);
        toc.tracks[t->number - 1u] = {control, t->fad};
        if (!any) {
            toc.first = {control, t->number};
            any = true;
        }
        toc.last = {control, t->number};
        toc.leadout = {control, t->fad + t->sectors};
    }
}

} // namespace

bool imgfile_plan_layout(track_list& tracks, image::layout& layout) {
    layout = image::layout{};
    imgfile_header& header = layout.header;
    header.magic = IMG_MAGIC;

    track* const first = tracks.first();
    if (first == nullptr) {
        return fail("No tracks in image\n");
    }
    if (first->toc != 0) {
        return fail("First track not in TOC 0\n");
    }
    if (first->session != 0) {
        return fail("First track not in session 0\n");
    }
    if (!valid_number(first->number)) {
        return fail("Invalid track number\n");
    }

    bool data_seen = false;
    track* prev = nullptr;
    track* t = first;
    for (;;) {
        header.toc_count = std::max<std::uint8_t>(header.toc_count, t->toc + 1);
        header.session_count = std::max<std::uint8_t>(header.session_count, t->session + 1);

        if (t->pregap > t->fad) {
            return fail("FAD goes backwards!\n");
        }
        bool new_region = true;
        if (prev != nullptr) {
            if (t->toc != prev->toc && t->toc != prev->toc + 1) {
                return fail("Invalid TOC sequence\n");
            }
            if (t->session != prev->session && t->session != prev->session + 1) {
                return fail("Invalid session sequence\n");
            }
            // A pregap may not reach back past the previous track's own address.
            if (t->fad < prev->fad || first_fad(t) < prev->fad) {
                return fail("FAD goes backwards!\n");
            }
            const std::uint32_t gap = first_fad(t) - prev->fad;
            if (prev->sectors > gap) {
                track_truncate(prev, gap);
                msg_warning("Truncating track %u to %u sectors\n", prev->number, gap);
            }
            // prev->sectors <= gap here, so the sum cannot overflow.
            new_region = t->ctrl != prev->ctrl || first_fad(t) != prev->fad + prev->sectors;
            if (!new_region) {
                t->region = prev->region;
            }
        }
        if (new_region) {
            t->region = header.region_count;
            if (++header.region_count > max_regions) {
                return fail("Too many regions\n");
            }
        }
        if (prev == nullptr || t->session != prev->session) {
            header.sessions[t->session + 1u] = {static_cast<std::uint8_t>(t->session + 1), t->fad};
        }
        data_seen = data_seen || (t->ctrl & 4) != 0;

        track* const next = t->next;
        if (next == nullptr) {
            break;
        }
        if (!valid_number(next->number)) {
            return fail("Invalid track number\n");
        }
        if (next->toc > 1) {
            return fail("Too many TOCs\n");
        }
        if (next->session >= max_sessions) {
            return fail("Too many sessions\n");
        }
        prev = t;
        t = next;
    }

    // Gaps alone make no disc, whichever reader made the tracks.
    bool any_sectors = false;
    for (const track* r = first; r != nullptr && !any_sectors; r = r->next) {
        any_sectors = r->sectors != 0;
    }
    if (!any_sectors) {
        return fail("The disc holds no sectors\n");
    }
    if (!check_storable(first)) {
        return false;
    }

    const std::uint8_t sessions = header.session_count;
    header.sessions[0] = {sessions, t->fad + t->sectors};
    if (header.toc_count > 1) {
        header.disc_type = DISC_TYPE_DUAL_TOC;
    } else if (sessions > 1) {
        header.disc_type = DISC_TYPE_MULTISESSION;
    } else if (data_seen) {
        header.disc_type = DISC_TYPE_DATA;
    } else {
        header.disc_type = DISC_TYPE_AUDIO;
    }
    header.session_count = static_cast<std::uint8_t>(sessions + 1);

    fill_region_table(first, header);
    for (std::uint8_t j = 0; j < header.toc_count; ++j) {
        fill_toc(first, j, layout.tocs[j]);
    }
    for (const track* r = first; r != nullptr; r = r->next) {
        msg_progress_register_nr(r->number, r->pregap + r->sectors);
    }
    return true;
}
