// Logiqx XML DAT files, the form preservation projects publish their reference hashes
// in: <datafile> (or <mame>) holding <game> or <machine> entries, each listing its files
// as <rom name size crc md5 sha1>. Only what a disc check needs is kept. Needs pugixml
// and the standard library.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dat {

struct rom {
    std::string name;
    std::uint64_t size = 0;
    std::optional<std::uint32_t> crc;
    std::optional<std::array<std::uint8_t, 16>> md5;
    std::optional<std::array<std::uint8_t, 20>> sha1;
};

struct game {
    std::string name;
    std::vector<rom> roms; // in the DAT's order
};

struct datafile {
    std::string name; // the header's name, when it has one
    std::vector<game> games;
};

// Parses a DAT's text. False, with a one-line reason in `error` ("line N: what" when
// the place is known), for malformed XML, a game or rom without a name, a rom without
// a size or without any hash, a size that is not a number or a hash that is not hex
// of its length. Roms marked status="nodump" have no file and are left out.
bool parse(std::string_view text, datafile& out, std::string& error);

// Reads and parses the file at `path`; an unreadable file's reason is the system's text.
bool load(const std::string& path, datafile& out, std::string& error);

// How a rom is checked against a disc image.
enum class file_kind {
    raw,    // whole 2352-byte sectors: a track file
    cooked, // whole 2048-byte sectors of user data: a single-track disc's .iso
    other,  // not held in an image (cue sheets, GDI descriptors, anything else)
};

// By name and size: .bin, .raw, .img and .iso files of whole raw sectors are raw track
// files; an .iso of whole 2048-byte sectors is cooked when it is the game's only track
// file (`only_track`); everything else is other.
file_kind kind_of(const rom& r, bool only_track);

// Whether the rom's name has a track file's extension (.bin, .raw, .iso, .img).
bool track_name(const std::string& name);

} // namespace dat
