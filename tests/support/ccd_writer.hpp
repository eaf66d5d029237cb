// Writes CloneCD descriptors and their .img files for tests: tracks in sessions, stored
// pregaps marked by INDEX 0, addresses as PLBA or as PMin/PSec/PFrame.
#pragma once

#include "support.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace support {

struct ccd_track {
    unsigned number = 1;
    std::uint8_t control = 0;
    unsigned mode = 0;        // the [TRACK n] MODE
    unsigned session = 1;     // counted from 1
    std::uint32_t lba = 0;    // of INDEX 01
    std::uint32_t pregap = 0; // sectors before INDEX 01 marked by INDEX 0 (0: no INDEX 0)
};

struct ccd_disc {
    std::vector<ccd_track> tracks;
    std::vector<std::uint32_t> leadouts; // per session, LBA of its lead-out
    bool msf = false;                    // addresses as PMin/PSec/PFrame instead of PLBA
};

// `count` raw Mode 1 sectors from LBA 0 (sync, header, user data from `seed`, no EDC or
// parity) whose user data holds an ISO 9660 volume descriptor set at sector 16, as the
// peers that turn .img and .mdf files into ISO images look for.
bytes iso_raw_sectors(std::uint32_t count, std::uint32_t seed);

// The descriptor's text, CRLF line ends as CloneCD writes them.
std::string ccd_text(const ccd_disc& disc);
// Writes `name` (the .ccd) and, unless `img_name` is empty, `img` as `img_name` beside it.
std::filesystem::path write_ccd(const std::filesystem::path& dir, const std::string& name,
                                const ccd_disc& disc, const std::string& img_name,
                                const bytes& img);

} // namespace support
