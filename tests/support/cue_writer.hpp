// Writes cue sheets and their data files for tests: one or several FILEs, stored
// (INDEX 00) and generated (PREGAP/POSTGAP) gaps, sessions, the two areas of a GD-ROM,
// and MOTOROLA and WAVE files.
#pragma once

#include "support.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace support {

struct cue_index {
    unsigned number = 1;
    std::uint32_t position = 0; // sectors from the start of the file
};

struct cue_track {
    unsigned number = 1; // 0: no TRACK line, the indexes continue the previous track
    std::string mode = "AUDIO";
    std::vector<cue_index> indexes{{1, 0}};
    std::uint32_t pregap = 0;        // a PREGAP line when not 0
    std::uint32_t postgap = 0;       // a POSTGAP line when not 0
    std::string flags;               // a FLAGS line with these words when not empty
    std::vector<std::string> before; // lines written ahead of the TRACK line
};

struct cue_file {
    std::string name;
    std::string type = "BINARY";
    bool quoted = true;
    bytes data; // written as the data file unless `write_data` is false
    bool write_data = true;
    std::vector<std::string> before; // lines written ahead of the FILE line
    std::vector<cue_track> tracks;
};

// "mm:ss:ff" for a count of sectors.
std::string cue_time(std::uint32_t sectors);
// The sheet's text ("\r\n" line ends when `crlf`).
std::string cue_text(const std::vector<cue_file>& files, bool crlf = false);
// Writes the sheet `name` and its data files into `dir`; returns the sheet's path.
std::filesystem::path write_cue(const std::filesystem::path& dir, const std::string& name,
                                const std::vector<cue_file>& files, bool crlf = false);

// A RIFF WAVE file of CD audio holding `pcm`, with a LIST chunk between "fmt " and "data"
// and `channels` channels declared.
bytes wave_file(const bytes& pcm, std::uint16_t channels = 2);
// A RIFF WAVE file holding `pcm` whose `fmt ` chunk declares these, either as a plain
// format code or as WAVE_FORMAT_EXTENSIBLE with the code as its sub-format.
struct wave_shape {
    std::uint16_t format = 1; // PCM
    std::uint16_t channels = 2;
    std::uint32_t rate = 44100;
    std::uint16_t bits = 16;
    bool extensible = false;
};
bytes wave_file_as(const bytes& pcm, const wave_shape& shape);
// Every 16-bit sample with its two bytes exchanged (a MOTOROLA file's audio).
bytes swap_samples(const bytes& pcm);

// A file named `name` of `sectors` sectors of `size` bytes filled from `seed`, holding
// one track that starts at its first sector.
cue_file cue_filled_file(const std::string& name, unsigned track, const std::string& mode,
                         std::uint32_t sectors, std::uint32_t seed, unsigned size = 2352);

} // namespace support
