// The CHD header: identification, version, codecs, geometry and the parent link.
// Internal to the CHD reader.
#pragma once

#include "chd/image.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace chd {

inline constexpr std::array<std::uint8_t, 8> magic{'M', 'C', 'o', 'm', 'p', 'r', 'H', 'D'};

// Fills `h` from the file's first bytes; false with `error` set when the file is not a
// version 5 CHD of CD frames that this reader can use on its own.
bool read_header(const input_file& file, header& h, std::string& error);

// The four-character tag as a number, as the header stores it.
constexpr std::uint32_t tag(const char (&s)[5]) {
    return std::uint32_t{static_cast<std::uint8_t>(s[0])} << 24 |
           std::uint32_t{static_cast<std::uint8_t>(s[1])} << 16 |
           std::uint32_t{static_cast<std::uint8_t>(s[2])} << 8 | static_cast<std::uint8_t>(s[3]);
}

} // namespace chd
