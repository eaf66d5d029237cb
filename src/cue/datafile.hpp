// The data files a cue sheet names: found next to the sheet, checked and measured.
// Shared with the TOC reader, which finds its files the same way.
#pragma once

#include "cue/sheet.hpp"
#include "fileio/locate.hpp"
#include "track/packed.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace cue {

struct data_file {
    std::string path;         // as found on disk
    std::uint64_t offset = 0; // where the sectors begin: 0, or a WAVE file's data chunk
    std::uint64_t size = 0;   // bytes from `offset` that hold sectors
    // For a FLAC or ECM file: its sectors, read from the decoded bytes (`offset` and
    // `size` count those).
    decltype(packed_file::source) packed;
    bool samples = false; // a FLAC file: little-endian audio samples, as in a WAVE file
};

using fileio::folder_listings;

// Finds the file named by `f`, relative to the cue sheet's folder: as named, else
// the one name in that folder that matches it in any case (several are refused), else
// the ECM file beside it ("name.ecm"), else, for a sheet with a single FILE
// (`only_file`), the sheet's own base name with ".bin". Reports a failure as
// "cue:line: ..." and returns nothing.
std::optional<data_file> find_data_file(const char* cue, const sheet_file& f, bool only_file,
                                        folder_listings& folders);

} // namespace cue
