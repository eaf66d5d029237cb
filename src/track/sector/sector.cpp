// Raw sector synthesis: completes a 2352-byte CD-ROM sector (ECMA-130 Mode 1 and
// Mode 2, CD-ROM XA Form 1 and Form 2) around the bytes a cooked sector supplied.
#include "track/sector/sector.hpp"

#include "bytes/bytes.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace {

constexpr std::uint32_t frames_per_second = 75;
constexpr std::uint32_t frames_per_minute = 60 * frames_per_second;

using bytes::to_bcd;

// Minutes from 100 on continue with the tens digits A-F and wrap after 159.
static_assert(to_bcd(99) == 0x99 && to_bcd(100) == 0xA0 && to_bcd(159) == 0xF9 && to_bcd(160) == 0);

// EDC over sector bytes [begin, end), stored least significant byte first right after.
void add_edc(raw_sector sector, std::size_t begin, std::size_t end) {
    bytes::put_le32(sector.subspan(end).first<4>(),
                    edc_compute(sector.subspan(begin, end - begin)));
}

// File 0, channel 0, `submode`, coding information 0, written twice at 16-23.
void add_subheader(raw_sector sector, std::uint8_t submode) {
    const std::array<std::uint8_t, 4> sub{0, 0, submode, 0};
    std::copy(sub.begin(), sub.end(), sector.begin() + 16);
    std::copy(sub.begin(), sub.end(), sector.begin() + 20);
}

constexpr std::uint8_t submode_form_1_data = 0x08;
constexpr std::uint8_t submode_form_2 = 0x20;

} // namespace

void add_header(raw_sector sector, std::uint32_t fad, std::uint8_t mode) {
    sector[0] = 0x00;
    std::fill(sector.begin() + 1, sector.begin() + 11, std::uint8_t{0xFF});
    sector[11] = 0x00;
    sector[12] = to_bcd((fad / frames_per_minute) % 256);
    sector[13] = to_bcd((fad % frames_per_minute) / frames_per_second);
    sector[14] = to_bcd(fad % frames_per_second);
    sector[15] = mode;
}

// Audio stored with the bytes of each 16-bit sample exchanged.
void convert_track_swap_2352(raw_sector sector, std::uint32_t) {
    for (std::size_t i = 0; i < sector.size(); i += 2) {
        std::swap(sector[i], sector[i + 1]);
    }
}

// The EDC covers the sync and header and the parity covers the header, so the real
// header goes in first.
void convert_track_mode_1_2048(raw_sector sector, std::uint32_t fad) {
    add_header(sector, fad, 1);
    add_edc(sector, 0, 2064);
    std::fill(sector.begin() + 2068, sector.begin() + 2076, std::uint8_t{0});
    add_ecc(sector);
}

void convert_track_mode_2_2336(raw_sector sector, std::uint32_t fad) {
    add_header(sector, fad, 2);
}

// XA Form 1 parity is computed over a zero header; the real one is written afterwards.
void convert_track_xa_form_1_2048(raw_sector sector, std::uint32_t fad) {
    add_header(sector, 0, 0);
    add_subheader(sector, submode_form_1_data);
    add_edc(sector, 16, 2072);
    add_ecc(sector);
    add_header(sector, fad, 2);
}

void convert_track_xa_form_1_2056(raw_sector sector, std::uint32_t fad) {
    add_header(sector, 0, 0);
    add_edc(sector, 16, 2072);
    add_ecc(sector);
    add_header(sector, fad, 2);
}

void convert_track_xa_form_2_2324(raw_sector sector, std::uint32_t fad) {
    add_header(sector, fad, 2);
    add_subheader(sector, submode_form_2);
    add_edc(sector, 16, 2348);
}

void convert_track_xa_form_2_2332(raw_sector sector, std::uint32_t fad) {
    add_header(sector, fad, 2);
    add_edc(sector, 16, 2348);
}
