// Disc addresses from the metadata. A track's frames in the CHD are its stored pregap
// (when its pregap type starts with V), its sectors and, on a GD-ROM, filler frames up
// to the next track's address (PAD); each track's frames are then padded to a multiple
// of 4 that is in the CHD only. Unstored pregaps and postgaps are on the disc only.
#include "chd/tracks.hpp"

#include "track/track.hpp"

namespace chd {

namespace {

constexpr std::uint32_t lead_in = 150;            // LBA 0 is frame address 150
constexpr std::uint64_t high_density_lba = 45000; // GD-ROM tracks from here form TOC 1
constexpr std::uint32_t track_padding = 4;

// How the stored bytes of a frame's sector area fill a raw sector.
sector_format stored_format(track_type t) {
    switch (t) {
    case track_type::audio:
        return SECTOR_SWAP_2352; // samples are kept big-endian
    case track_type::mode1_raw:
    case track_type::mode2_raw:
        return SECTOR_RAW_2352;
    case track_type::mode1:
        return SECTOR_MODE_1_2048;
    case track_type::mode2:
        return SECTOR_MODE_2_2336;
    case track_type::mode2_form1:
        return SECTOR_XA_FORM_1_2048;
    case track_type::mode2_form2:
        return SECTOR_XA_FORM_2_2324;
    }
    return SECTOR_RAW_2352;
}

// Generated gap sectors: silence for audio, empty sectors of the track's mode for data.
sector_format gap_format(track_type t) {
    switch (t) {
    case track_type::mode1_raw:
        return SECTOR_MODE_1_2048;
    case track_type::mode2_raw:
        return SECTOR_MODE_2_2336;
    default:
        return stored_format(t);
    }
}

} // namespace

std::optional<std::uint32_t> last_hunk_read(const disc_meta& disc, std::uint32_t frames_per_hunk) {
    std::optional<std::uint32_t> last;
    std::uint64_t frame = 0;
    for (const track_meta& m : disc.tracks) {
        if (m.frames > m.pad) {
            last = static_cast<std::uint32_t>((frame + m.frames - m.pad - 1) / frames_per_hunk);
        }
        frame += (std::uint64_t{m.frames} + track_padding - 1) / track_padding * track_padding;
    }
    return last;
}

bool add_tracks(track_list& tracks, const disc_meta& disc, const std::shared_ptr<sector_source>& frames,
                std::string& error) {
    std::uint64_t frame = 0; // where the track's frames begin in the CHD
    std::uint64_t lba = 0;   // where the track begins on the disc
    for (const track_meta& m : disc.tracks) {
        const std::uint32_t stored_pregap = m.pregap_stored ? m.pregap : 0;
        const std::uint32_t generated_pregap = m.pregap_stored ? 0 : m.pregap;
        const std::uint64_t index1 = lba + generated_pregap + stored_pregap;
        const std::uint32_t sectors = m.frames - m.pad - stored_pregap;
        if (index1 + sectors + m.postgap + lead_in > max_frames) {
            error = "CHD tracks run past the largest disc address";
            return false;
        }
        track* const t = track_create(tracks);
        if (t == nullptr) {
            return false;
        }
        t->number = static_cast<std::uint8_t>(m.number);
        t->ctrl = m.type == track_type::audio ? 0 : 4;
        t->toc = disc.gdrom && index1 >= high_density_lba ? 1 : 0;
        t->fad = static_cast<std::uint32_t>(index1 + lead_in);
        t->format = stored_format(m.type);
        const bool added =
            (stored_pregap == 0 || track_add_stretch(t, stored_format(m.pregap_type), frames, frame,
                                                     stored_pregap, true)) &&
            (generated_pregap == 0 ||
             track_add_stretch(t, gap_format(m.type), nullptr, 0, generated_pregap, true)) &&
            track_add_stretch(t, t->format, frames, frame + stored_pregap, sectors) &&
            (m.postgap == 0 || track_add_stretch(t, gap_format(m.type), nullptr, 0, m.postgap));
        if (!added) {
            return false;
        }
        lba = index1 + (m.frames - stored_pregap) + m.postgap;
        frame += (std::uint64_t{m.frames} + track_padding - 1) / track_padding * track_padding;
    }
    return true;
}

} // namespace chd
