// Bare images become one data track at LBA 0 read straight from the input stream. Each
// is recognised by its size, a whole number of sectors, and by content: the ISO 9660
// volume descriptor mark in sector 16, or the sync pattern opening a raw sector.
#include "bare/bare.hpp"

#include "msg/msg.hpp"
#include "track/track.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <sys/types.h>

namespace {

constexpr std::uint32_t iso_sector = 2048;
constexpr std::uint32_t fad_of_lba0 = 150;
constexpr std::uint8_t data_ctrl = 4;

// "CD001" follows the descriptor type byte of the first volume descriptor (sector 16).
constexpr off_t iso_mark_at = 16 * iso_sector + 1;
constexpr std::array<std::uint8_t, 5> iso_mark{'C', 'D', '0', '0', '1'};

constexpr std::array<std::uint8_t, 12> sync_pattern{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

std::optional<std::uint64_t> size_of(std::FILE* stream) {
    if (fseeko(stream, 0, SEEK_END) != 0) {
        return std::nullopt;
    }
    const off_t size = ftello(stream);
    if (size < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(size);
}

// A non-empty whole number of sectors, with `mark` at byte `at`.
template <std::size_t N>
bool check(std::FILE* stream, std::uint32_t sector, off_t at,
           const std::array<std::uint8_t, N>& mark) {
    const auto size = size_of(stream);
    if (!size || *size == 0 || *size % sector != 0 || *size < static_cast<std::uint64_t>(at) + N ||
        fseeko(stream, at, SEEK_SET) != 0) {
        return false;
    }
    std::array<std::uint8_t, N> head{};
    return std::fread(head.data(), 1, head.size(), stream) == head.size() && head == mark;
}

bool add_track(std::FILE* stream, sector_format format, std::uint32_t sector_size) {
    const auto size = size_of(stream);
    if (!size) {
        msg_error("Failed to seek in input file\n");
        return false;
    }
    const std::uint64_t sectors = *size / sector_size;
    if (sectors > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        msg_error("Input file is too large for a disc image\n");
        return false;
    }
    track* const t = track_create();
    if (t == nullptr) {
        return false;
    }
    t->number = 1;
    t->ctrl = data_ctrl;
    t->fad = fad_of_lba0;
    return track_data_from_file(t, format, sector_size, stream, 0,
                                static_cast<std::int32_t>(sectors));
}

} // namespace

bool iso_check_file(std::FILE* stream) {
    return check(stream, iso_sector, iso_mark_at, iso_mark);
}

bool iso_parse_and_add_tracks(std::FILE* stream, const char*) {
    return add_track(stream, SECTOR_MODE_1_2048, iso_sector);
}

bool raw_check_file(std::FILE* stream) {
    return check(stream, RAW_SECTOR_SIZE, 0, sync_pattern);
}

bool raw_parse_and_add_tracks(std::FILE* stream, const char*) {
    return add_track(stream, SECTOR_RAW_2352, RAW_SECTOR_SIZE);
}
