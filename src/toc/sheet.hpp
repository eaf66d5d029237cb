// A TOC file as read, before any data file is looked at: its tracks, each a list of
// sources whose bytes are concatenated, with the line each came from. Internal to the
// toc module.
#pragma once

#include "msg/msg.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace toc {

enum class track_mode : std::uint8_t {
    audio,
    mode0, // zero sectors only (ZERO MODE0)
    mode1,
    mode1_raw,
    mode2,
    mode2_form1,
    mode2_form2,
    mode2_form_mix,
    mode2_raw,
};

// Bytes one block of `m` holds in a file, without sub-channel data.
std::uint32_t block_size(track_mode m);

// Bytes of sub-channel data stored behind every block by RW and RW_RAW.
inline constexpr std::uint32_t subchannel_size = 96;

// A start or length as written: a count of blocks (MM:SS:FF), or a plain integer whose
// unit depends on the statement (bytes, or 4-byte samples).
struct amount {
    std::uint64_t value = 0;
    bool blocks = false;
};

struct data_name {
    std::string name;  // as written in the TOC
    bool wave = false; // audio samples behind a RIFF WAVE header
    unsigned line = 0; // where it is first named
};

struct source {
    std::optional<std::size_t> file; // into sheet::names; none for generated zeros
    bool samples = false;            // integers count 4-byte samples rather than bytes
    bool swap = false;               // SWAP: samples in the other byte order
    std::uint64_t offset = 0;        // #n
    amount start;                    // FILE's start, after the offset
    std::optional<amount> length;    // files: none or zero = to the end of the file
    std::uint32_t block = 0;         // bytes one MSF block counts for; 0: the track's
    unsigned line = 0;
};

struct position {
    std::uint64_t blocks = 0;
    unsigned line = 0;
};

struct sheet_track {
    track_mode mode = track_mode::audio;
    bool subchannel = false; // RW or RW_RAW: 96 more bytes behind every block
    bool copy = false;
    bool pre_emphasis = false;
    bool four_channels = false;
    std::vector<source> sources;
    // Where index 1 begins, in blocks from the track's first: START with a time, PREGAP.
    std::optional<position> start;
    // START without a time: index 1 begins at the block that holds the end of the first
    // `start_after` sources.
    std::optional<std::size_t> start_after;
    unsigned start_line = 0;
    std::vector<position> indexes; // INDEX 2, 3, ...: blocks after index 1
    unsigned line = 0;
};

struct sheet {
    std::vector<data_name> names;
    std::vector<sheet_track> tracks;
    unsigned first_number = 1;
};

// Whether the stream starts like a TOC file: past blank and comment lines, its first
// word is one of the statements a TOC may open with.
bool looks_like_toc(std::FILE* stream);

// Reads the whole file; false after an error naming `path` and the line.
bool parse_sheet(std::FILE* stream, const char* path, sheet& out);

// "path:line: message" on standard error.
void sheet_error(const char* path, unsigned line, const char* fmt, ...) DISCCONV_PRINTF(3, 4);

} // namespace toc
