// A cue sheet as read, before any data file is looked at: its files, tracks, indexes
// and sessions in sheet order, with the line each came from. Internal to the cue module.
#pragma once

#include "msg/msg.hpp"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace cue {

enum class file_type : std::uint8_t { binary, motorola, wave, flac };

// Track modes by the bytes one stored sector holds. CDI/2336 and CDI/2352 are read as
// their Mode 2 twins.
enum class track_mode : std::uint8_t {
    audio,
    cdg,
    mode1_2048,
    mode1_2352,
    mode2_2336,
    mode2_2352,
    mode2_2048,
    mode2_2324,
};

struct sheet_file {
    std::string name; // as written in the sheet
    file_type type = file_type::binary;
    unsigned line = 0;
    bool high_density = false; // first file of a GD-ROM's high-density area
    bool has_index = false;
};

struct sheet_index {
    std::size_t file = 0;       // into sheet::files
    std::size_t track = 0;      // into sheet::tracks
    std::uint32_t position = 0; // sectors from the start of the file
    std::uint8_t number = 0;
    unsigned line = 0;
};

struct sheet_track {
    std::uint8_t number = 0;
    track_mode mode = track_mode::audio;
    std::uint8_t flags = 0;    // control bits given by FLAGS
    std::uint32_t pregap = 0;  // PREGAP: sectors ahead of the stored ones, not stored
    std::uint32_t postgap = 0; // POSTGAP: sectors after the stored ones, not stored
    std::uint8_t session = 1;  // counted from 1
    bool high_density = false; // in the GD-ROM's second table of contents
    bool has_index01 = false;
    bool postgap_seen = false;
    std::uint8_t last_index = 0; // number of the latest INDEX, when `indexes` > 0
    std::uint32_t indexes = 0;
    unsigned line = 0;
};

// Sectors between sessions: the lead-out after a session's last track, then the next
// session's lead-in and its first track's pregap, which ends at that track's INDEX 01.
struct sheet_session {
    std::uint32_t lead_out = 0;
    std::uint32_t lead_in = 0;
    std::uint32_t pregap = 0;
    unsigned line = 0; // REM SESSION, or the first track when the sheet has none
};

struct sheet {
    std::vector<sheet_file> files;
    std::vector<sheet_track> tracks;
    std::vector<sheet_index> indexes; // in sheet order
    std::vector<sheet_session> sessions;
};

// Lines longer than this are refused, so that a line is never held without bound.
inline constexpr std::size_t max_line = 4096;

// Whether the stream starts like a cue sheet: past a byte-order mark and any blank or
// REM lines, its first command is one of the sheet's keywords.
bool looks_like_sheet(std::FILE* stream);

// Reads the whole sheet; false after an error naming `cue` and the line.
bool parse_sheet(std::FILE* stream, const char* cue, sheet& out);

// "cue:line: message" on standard error.
void sheet_error(const char* cue, unsigned line, const char* fmt, ...) DISCCONV_PRINTF(3, 4);

} // namespace cue
