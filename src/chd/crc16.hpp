// CRC-16/CCITT (polynomial 0x1021, initial value 0xFFFF, no reflection, no final
// inversion), the check CHD keeps for its map and for every hunk. Eight bytes per step
// with slicing tables generated at compile time. Internal to the CHD reader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace chd {

namespace crc16_detail {

using table = std::array<std::uint16_t, 256>;

constexpr table base_table() {
    table t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned c = i << 8;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 0x8000u) != 0 ? (c << 1) ^ 0x1021u : c << 1;
        }
        t[i] = static_cast<std::uint16_t>(c);
    }
    return t;
}

// slices[k][b]: the CRC contribution of byte b followed by k zero bytes.
constexpr std::array<table, 8> slice_tables() {
    std::array<table, 8> s{};
    s[0] = base_table();
    for (std::size_t k = 1; k < 8; ++k) {
        for (unsigned b = 0; b < 256; ++b) {
            const std::uint16_t prev = s[k - 1][b];
            s[k][b] = static_cast<std::uint16_t>(prev << 8 ^ s[0][prev >> 8]);
        }
    }
    return s;
}

inline constexpr std::array<table, 8> slices = slice_tables();

} // namespace crc16_detail

constexpr std::uint16_t crc16(std::span<const std::uint8_t> data, std::uint16_t crc = 0xFFFF) {
    const auto& s = crc16_detail::slices;
    std::size_t i = 0;
    for (; i + 8 <= data.size(); i += 8) {
        const unsigned c = crc;
        crc =
            static_cast<std::uint16_t>(s[7][(c >> 8) ^ data[i]] ^ s[6][(c & 0xFFu) ^ data[i + 1]] ^
                                       s[5][data[i + 2]] ^ s[4][data[i + 3]] ^ s[3][data[i + 4]] ^
                                       s[2][data[i + 5]] ^ s[1][data[i + 6]] ^ s[0][data[i + 7]]);
    }
    for (; i < data.size(); ++i) {
        crc = static_cast<std::uint16_t>(crc << 8 ^ s[0][(crc >> 8) ^ data[i]]);
    }
    return crc;
}

// The standard check value of CRC-16/CCITT-FALSE, through both paths.
static_assert([] {
    constexpr std::array<std::uint8_t, 9> digits{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    return crc16(digits) == 0x29B1 &&
           crc16(std::span(digits).subspan(8), crc16(std::span(digits).first(8))) == 0x29B1;
}());

} // namespace chd
