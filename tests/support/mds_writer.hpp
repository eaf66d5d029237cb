// Writes version 1 media descriptors (.mds) and their data files for tests: sessions,
// tracks of any stored sector size, pregaps stored before INDEX 01 or not, the data
// file named by "*.mdf" or literally, in 8-bit or UTF-16 characters.
#pragma once

#include "support.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace support {

struct mds_track {
    unsigned number = 1;
    std::uint8_t mode = 0xA9; // 0xA9 audio, 0xAA Mode 1, 0xAB Mode 2, ...
    std::uint8_t control = 0;
    std::uint8_t subchannel = 0; // 8: 96 bytes of subchannel after each sector
    std::uint16_t sector_size = 2352;
    std::uint32_t lba = 0;      // of INDEX 01
    std::uint32_t pregap = 0;   // the index block's sectors before INDEX 01
    bool pregap_stored = false; // whether they lie in the data file before INDEX 01
    bytes data;                 // stored sectors, the pregap's first when stored
    unsigned session = 1;       // counted from 1
};

struct mds_disc {
    std::vector<mds_track> tracks; // in session order
    unsigned sessions = 1;
    std::string name = "*.mdf"; // what the name block says
    bool wide_name = false;     // UTF-16LE
    std::uint8_t version = 1;
    std::uint16_t medium = 0;
};

// The descriptor's bytes; the tracks' data follow each other in the data file.
bytes mds_image(const mds_disc& disc);
// The data file: every track's data in order.
bytes mds_data(const mds_disc& disc);
// Writes `name` (the .mds) and, unless `data_name` is empty, the data file under that name.
std::filesystem::path write_mds(const std::filesystem::path& dir, const std::string& name,
                                const mds_disc& disc, const std::string& data_name);

} // namespace support
