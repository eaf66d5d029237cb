// Writes GDI descriptors and their data files for tests.
#pragma once

#include "support.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace support {

struct gdi_entry {
    unsigned number = 1;
    unsigned lba = 0;
    unsigned ctrl = 0;
    unsigned sector_size = 2352;
    std::string name; // data file name as written in the descriptor
    unsigned offset = 0;
    bool quoted = false;
    bytes data; // contents of the data file; not written when `write_data` is false
    bool write_data = true;
};

// The descriptor text for `entries` ("\r\n" line ends when `crlf`).
std::string gdi_text(const std::vector<gdi_entry>& entries, bool crlf = false);
// Writes the descriptor `name` and the data files into `dir`; returns the descriptor path.
std::filesystem::path write_gdi(const std::filesystem::path& dir, const std::string& name,
                                const std::vector<gdi_entry>& entries, bool crlf = false);

// An entry named "track<number>.bin" whose data file holds `sectors` sectors of `size`
// bytes, filled with a pattern from `seed`.
gdi_entry gdi_filled_entry(unsigned number, unsigned lba, unsigned ctrl, std::uint32_t sectors,
                           std::uint32_t seed, unsigned size = 2352);

// A small two-track disc (audio, then Mode 1 data) as disc.gdi in `dir`.
std::filesystem::path write_sample_gdi(const std::filesystem::path& dir);

} // namespace support
