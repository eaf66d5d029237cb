// The metadata list: entries of tag (4), flags (1), length (3) and the offset of the
// next entry (8, 0 ending the list), each followed by its data. CD and GD-ROM tracks are
// NUL-terminated "KEY:VALUE" texts, one entry per track.
#include "chd/metadata.hpp"

#include "bytes/bytes.hpp"
#include "chd/header.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace chd {

namespace {

constexpr std::size_t entry_header_bytes = 16;
// A long list is damage, not a disc: a CD has at most 99 tracks.
constexpr unsigned max_entries = 4096;
constexpr unsigned max_tracks = 99;
constexpr std::uint32_t max_text = 1024;
// Every track's frames are padded to a multiple of this in the CHD, not on the disc.
constexpr std::uint32_t track_padding = 4;

constexpr std::uint32_t tag_cd = tag("CHT2");
constexpr std::uint32_t tag_cd_old = tag("CHTR");
constexpr std::uint32_t tag_gd = tag("CHGD");
constexpr std::uint32_t tag_gd_old = tag("CHGT");
constexpr std::uint32_t tag_cd_binary = tag("CHCD");

std::optional<std::uint32_t> parse_number(std::string_view s) {
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size() || s.empty() || s.size() > 9 ||
        v > max_frames) {
        return std::nullopt;
    }
    return v;
}

} // namespace

std::optional<track_type> parse_track_type(std::string_view name) {
    struct row {
        std::string_view name;
        track_type type;
    };
    constexpr std::array<row, 8> rows{{
        {"AUDIO", track_type::audio},
        {"MODE1_RAW", track_type::mode1_raw},
        {"MODE2_RAW", track_type::mode2_raw},
        {"MODE1", track_type::mode1},
        {"MODE2", track_type::mode2},
        {"MODE2_FORM_MIX", track_type::mode2},
        {"MODE2_FORM1", track_type::mode2_form1},
        {"MODE2_FORM2", track_type::mode2_form2},
    }};
    for (const auto& r : rows) {
        if (r.name == name) {
            return r.type;
        }
    }
    return std::nullopt;
}

std::optional<track_meta> parse_track_text(std::string_view text) {
    track_meta t;
    bool have_number = false;
    bool have_type = false;
    bool have_frames = false;
    std::string_view pgtype;
    while (!text.empty()) {
        const std::size_t space = text.find(' ');
        const std::string_view word = text.substr(0, space);
        text = space == std::string_view::npos ? std::string_view{} : text.substr(space + 1);
        if (word.empty()) {
            continue;
        }
        const std::size_t colon = word.find(':');
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view key = word.substr(0, colon);
        const std::string_view value = word.substr(colon + 1);
        std::uint32_t* number = nullptr;
        if (key == "TRACK") {
            number = &t.number;
            have_number = true;
        } else if (key == "FRAMES") {
            number = &t.frames;
            have_frames = true;
        } else if (key == "PAD") {
            number = &t.pad;
        } else if (key == "PREGAP") {
            number = &t.pregap;
        } else if (key == "POSTGAP") {
            number = &t.postgap;
        } else if (key == "TYPE") {
            const auto type = parse_track_type(value);
            if (!type) {
                return std::nullopt;
            }
            t.type = *type;
            have_type = true;
        } else if (key == "PGTYPE") {
            pgtype = value;
        }
        // SUBTYPE and PGSUB say what the subcode holds, which the image does not keep.
        if (number != nullptr) {
            const auto v = parse_number(value);
            if (!v) {
                return std::nullopt;
            }
            *number = *v;
        }
    }
    if (!have_number || !have_type || !have_frames) {
        return std::nullopt;
    }
    // A pregap type starting with V marks a pregap stored in the track's own frames.
    t.pregap_type = t.type;
    if (t.pregap > 0 && pgtype.starts_with('V')) {
        t.pregap_stored = true;
        if (const auto type = parse_track_type(pgtype.substr(1))) {
            t.pregap_type = *type;
        }
    }
    return t;
}

bool read_metadata(const image& img, disc_meta& disc, std::string& error) {
    disc = {};
    std::uint64_t at = img.header.meta_offset;
    bool binary_cd = false;
    for (unsigned n = 0; at != 0; ++n) {
        std::array<std::uint8_t, entry_header_bytes> eh{};
        if (n == max_entries || !img.file.read_at(at, eh)) {
            error = "Damaged CHD metadata";
            return false;
        }
        const std::span<const std::uint8_t, entry_header_bytes> e{eh};
        const std::uint32_t entry_tag = bytes::read_be32(bytes::field<4, 0>(e));
        const std::uint32_t length = bytes::read_be24(bytes::field<3, 5>(e));
        const std::uint64_t next = bytes::read_be64(bytes::field<8, 8>(e));
        if (entry_tag == tag_cd || entry_tag == tag_cd_old || entry_tag == tag_gd ||
            entry_tag == tag_gd_old) {
            std::array<char, max_text> text{};
            if (length > max_text ||
                !img.file.read_at(
                    at + entry_header_bytes,
                    std::span(reinterpret_cast<std::uint8_t*>(text.data()), length))) {
                error = "Damaged CHD metadata";
                return false;
            }
            const std::string_view s(
                text.data(), std::find(text.begin(), text.begin() + length, '\0') - text.begin());
            const auto t = parse_track_text(s);
            if (!t || disc.tracks.size() == max_tracks) {
                error = "Invalid CHD track metadata \"" + std::string(s.substr(0, 120)) + "\"";
                return false;
            }
            disc.tracks.push_back(*t);
            disc.gdrom = disc.gdrom || entry_tag == tag_gd || entry_tag == tag_gd_old;
        } else if (entry_tag == tag_cd_binary) {
            binary_cd = true;
        }
        // Entries follow one another through the file, which keeps the walk finite.
        if (next != 0 && next <= at) {
            error = "Damaged CHD metadata";
            return false;
        }
        at = next;
    }
    if (disc.tracks.empty()) {
        error = binary_cd ? "CHD track metadata of the oldest form (CHCD) is not supported"
                          : "Not a CD or GD-ROM CHD (no track metadata)";
        return false;
    }

    std::sort(disc.tracks.begin(), disc.tracks.end(),
              [](const track_meta& a, const track_meta& b) { return a.number < b.number; });
    std::uint64_t frames = 0;
    std::uint64_t sectors = 0; // on the disc, gaps included
    for (std::size_t i = 0; i < disc.tracks.size(); ++i) {
        const track_meta& t = disc.tracks[i];
        if (t.number != i + 1 || t.pad > t.frames ||
            (t.pregap_stored && t.pregap > t.frames - t.pad)) {
            error = "Invalid CHD track metadata (track " + std::to_string(t.number) + ")";
            return false;
        }
        frames += i + 1 < disc.tracks.size()
                      ? (t.frames + track_padding - 1) / track_padding * track_padding
                      : t.frames;
        sectors += std::uint64_t{t.frames} + (t.pregap_stored ? 0 : t.pregap) + t.postgap;
    }
    // Checked before anything is sized by them: the map kept is as long as the tracks.
    if (sectors > max_frames) {
        error = "CHD tracks run past the largest disc address";
        return false;
    }
    if (frames > std::uint64_t{img.header.hunk_count} * img.header.frames_per_hunk) {
        error = "CHD track metadata runs past the end of the data";
        return false;
    }
    // Every hunk is decoded and hashed for the integrity check, read by a track or not:
    // a few bytes of map may declare millions of copied hunks behind a short disc, which
    // would cost time out of all proportion to the disc. Writers size the data by the
    // tracks, the last one padded like the others, rounded up to whole hunks.
    const std::uint64_t padded = (frames + track_padding - 1) / track_padding * track_padding;
    const std::uint64_t needed =
        (padded + img.header.frames_per_hunk - 1) / img.header.frames_per_hunk;
    if (img.header.hunk_count > needed + 1) {
        error = "CHD data runs far past the end of its tracks";
        return false;
    }
    disc.frames = frames;
    return true;
}

} // namespace chd
