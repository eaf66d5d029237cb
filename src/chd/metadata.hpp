// CD and GD-ROM track metadata: the text entries that say what each track holds.
// Internal to the CHD reader.
#pragma once

#include "chd/image.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace chd {

// What each 2352-byte sector area of a frame holds.
enum class track_type : std::uint8_t {
    audio, // CD-DA, samples big-endian
    mode1_raw,
    mode2_raw,
    mode1,       // Mode 1 user data, 2048 bytes
    mode2,       // Mode 2 after the header, 2336 bytes (also MODE2_FORM_MIX)
    mode2_form1, // XA Form 1 user data, 2048 bytes
    mode2_form2, // XA Form 2 user data, 2324 bytes
};

struct track_meta {
    std::uint32_t number = 0;
    track_type type = track_type::audio;
    std::uint32_t frames = 0;   // frames stored, stored pregap and GD-ROM filler included
    std::uint32_t pad = 0;      // GD-ROM: trailing filler frames, not disc data
    std::uint32_t pregap = 0;   // sectors of pregap ahead of INDEX 01
    bool pregap_stored = false; // counted in `frames`, or generated
    track_type pregap_type = track_type::audio; // of a stored pregap
    std::uint32_t postgap = 0;                  // generated sectors after the track
};

struct disc_meta {
    bool gdrom = false;
    std::vector<track_meta> tracks; // in track order, numbered from 1
    std::uint64_t frames = 0;       // the CHD frames the tracks span
};

// Parses one entry's text ("TRACK:1 TYPE:MODE1_RAW ..."); nothing when it is malformed.
std::optional<track_meta> parse_track_text(std::string_view text);
std::optional<track_type> parse_track_type(std::string_view name);

// Walks the metadata list and collects the tracks; false with `error` set when the list
// is damaged, holds no CD track entries, or its tracks do not fit the data.
bool read_metadata(const image& img, disc_meta& disc, std::string& error);

} // namespace chd
