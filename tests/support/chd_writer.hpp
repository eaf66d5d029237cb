// Writes small CHD images for tests, including what chdman cannot make: cdzs hunks,
// damaged maps and hunks, a child without its parent, hostile lengths. A disc is first
// built into parts (header fields, metadata, one record per hunk) that a test may change
// before they are put together into the file.
#pragma once

#include "support.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace support {

struct chd_track {
    unsigned number = 1;
    std::string type = "MODE1_RAW";
    // Each stored frame's 2352-byte sector area as the CHD keeps it (audio big-endian,
    // cooked data at its start); frames = size / 2352 + pad.
    bytes sectors;
    std::uint32_t pad = 0; // GD-ROM filler frames after the sectors
    std::uint32_t pregap = 0;
    std::string pgtype = "MODE1"; // "V..." for a pregap stored at the start of `sectors`
    std::uint32_t postgap = 0;
    std::string tag = "CHT2";        // CHT2, CHTR, CHGD or CHGT
    std::optional<std::string> text; // replaces the metadata text when set
};

enum class chd_codec { stored, cdzl, cdzs, mixed /* cdzs and cdzl by turns */ };

// One hunk as the map records it. type: 0-3 compressed by compressors[type], 4 stored,
// 5 copy of hunk `ref`, 6 from the parent's unit `ref`.
struct chd_hunk {
    std::uint8_t type = 4;
    bytes data; // the bytes in the file, for types 0-4
    std::uint64_t ref = 0;
    std::uint16_t crc = 0;
    std::optional<std::uint32_t> length; // replaces data.size() in the map when set
};

struct chd_meta {
    std::string tag;
    bytes data;
    std::optional<std::uint32_t> length; // replaces data.size() when set
};

struct chd_parts {
    std::uint32_t version = 5;
    std::array<std::string, 4> compressors{}; // "" when unused
    std::uint64_t logical_bytes = 0;
    std::uint32_t hunk_bytes = 0;
    std::uint32_t unit_bytes = 2448;
    bool parent = false; // a parent SHA-1 in the header
    std::vector<chd_meta> meta;
    bool meta_loop = false; // the last metadata entry points back at the first
    std::vector<chd_hunk> hunks;
    bool compressed_map = true;      // an uncompressed map holds stored and zero hunks only
    std::uint16_t map_crc_delta = 0; // added to the map's CRC
    // SHA-1 of the frames, cut at logical_bytes, as chd_build made them; the header's
    // overall SHA-1 is computed from it and `meta` when the file is put together. All
    // zero: neither is recorded.
    std::array<std::uint8_t, 20> data_sha1{};
};

// The frames of `tracks` (each padded to a multiple of 4 frames, subcode filled with a
// pattern behind sectors that are not all zero) cut into hunks of `hunk_frames` frames, compressed with `codec`; hunks equal
// to an earlier one become copies of it.
chd_parts chd_build(const std::vector<chd_track>& tracks, chd_codec codec,
                    std::uint32_t hunk_frames = 8);
bytes chd_file(const chd_parts& parts);
// CRC-16/CCITT (0x1021, from 0xFFFF), the check of CHD maps and hunks, bit by bit.
std::uint16_t chd_crc16(const bytes& data);

// The metadata text chdman writes for `t`.
std::string chd_track_text(const chd_track& t);

} // namespace support
