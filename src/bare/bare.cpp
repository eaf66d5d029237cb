// Bare images become one data track at LBA 0 read straight from the input stream. Each
// is recognised by its size, at least one whole sector, and by content: the ISO 9660
// volume descriptor mark in sector 16, a UDF volume recognition sequence from there, or
// the sync pattern opening a raw sector. Bytes behind the last whole sector (a cut or
// padded copy) are left out with a warning.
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

// UDF's volume recognition sequence: descriptors of one sector each from sector 16,
// "BEA01" opening the extended area, "NSR02" or "NSR03" inside it saying UDF, "TEA01"
// closing it. ISO 9660 and boot descriptors may come first on a bridge disc.
constexpr unsigned max_vrs_descriptors = 32;
using vrs_id = std::array<std::uint8_t, 5>;
constexpr vrs_id bea01{'B', 'E', 'A', '0', '1'};
constexpr vrs_id tea01{'T', 'E', 'A', '0', '1'};
constexpr std::array<vrs_id, 2> nsr{{{'N', 'S', 'R', '0', '2'}, {'N', 'S', 'R', '0', '3'}}};
constexpr std::array<vrs_id, 3> other_vrs{
    {{'C', 'D', '0', '0', '1'}, {'C', 'D', 'W', '0', '2'}, {'B', 'O', 'O', 'T', '2'}}};

// At least one whole sector, with `mark` at byte `at`.
template <std::size_t N>
bool check(std::FILE* stream, std::uint32_t sector, off_t at,
           const std::array<std::uint8_t, N>& mark) {
    const auto size = size_of(stream);
    if (!size || *size < sector || *size < static_cast<std::uint64_t>(at) + N ||
        fseeko(stream, at, SEEK_SET) != 0) {
        return false;
    }
    std::array<std::uint8_t, N> head{};
    return std::fread(head.data(), 1, head.size(), stream) == head.size() && head == mark;
}

bool add_track(track_list& tracks, std::FILE* stream, const char* path, sector_format format,
               std::uint32_t sector_size) {
    const auto size = size_of(stream);
    if (!size) {
        msg_error("Failed to seek in input file\n");
        return false;
    }
    if (const std::uint64_t rest = *size % sector_size; rest != 0) {
        msg_warning("%s: ignoring %llu bytes after the last whole sector\n", path,
                    static_cast<unsigned long long>(rest));
    }
    const std::uint64_t sectors = *size / sector_size;
    if (sectors > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        msg_error("Input file is too large for a disc image\n");
        return false;
    }
    track* const t = track_create(tracks);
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

bool udf_check_file(std::FILE* stream) {
    const auto size = size_of(stream);
    bool extended = false;
    for (unsigned k = 0; size && k < max_vrs_descriptors; ++k) {
        const std::uint64_t at = std::uint64_t{16 + k} * iso_sector + 1;
        vrs_id id{};
        if (*size < at + id.size() || fseeko(stream, static_cast<off_t>(at), SEEK_SET) != 0 ||
            std::fread(id.data(), 1, id.size(), stream) != id.size()) {
            return false;
        }
        if (id == bea01) {
            extended = true;
        } else if (extended && std::find(nsr.begin(), nsr.end(), id) != nsr.end()) {
            return true;
        } else if (id == tea01 ||
                   std::find(other_vrs.begin(), other_vrs.end(), id) == other_vrs.end()) {
            return false;
        }
    }
    return false;
}

bool iso_parse_and_add_tracks(track_list& tracks, std::FILE* stream, const char* path) {
    return add_track(tracks, stream, path, SECTOR_MODE_1_2048, iso_sector);
}

bool raw_check_file(std::FILE* stream) {
    return check(stream, RAW_SECTOR_SIZE, 0, sync_pattern);
}

bool raw_parse_and_add_tracks(track_list& tracks, std::FILE* stream, const char* path) {
    return add_track(tracks, stream, path, SECTOR_RAW_2352, RAW_SECTOR_SIZE);
}
