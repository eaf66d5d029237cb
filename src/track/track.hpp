// The disc's track list, each track's data source, and conversion of a track's
// stored sectors into raw 2352-byte sectors.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

// An owned C stream, closed when it goes out of scope.
struct file_closer {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// Streams get buffers of their own (setvbuf): the C library's default of a few KiB would
// cost a system call every other sector. A buffer must outlive the stream that uses it.
inline constexpr std::size_t stream_buffer_size = std::size_t{1} << 20;
using stream_buffer = std::unique_ptr<char[]>;
// A new, uncleared stream buffer; null after "Out of memory!".
stream_buffer stream_buffer_create();

// Index into the sector format table: how one stored sector is laid out.
enum sector_format : std::uint32_t {
    SECTOR_RAW_2352 = 0,
    SECTOR_SWAP_2352 = 1,
    SECTOR_MODE_1_2048 = 2,
    SECTOR_MODE_2_2336 = 3,
    SECTOR_XA_FORM_1_2048 = 4,
    SECTOR_XA_FORM_1_2056 = 5,
    SECTOR_XA_FORM_2_2324 = 6,
    SECTOR_XA_FORM_2_2332 = 7,
};

inline constexpr std::uint32_t RAW_SECTOR_SIZE = 2352;

struct track {
    track* next = nullptr; // following track in the list; the list owns the records
    sector_format format = SECTOR_RAW_2352;
    std::uint8_t number = 0;
    std::uint8_t ctrl = 0; // control nibble; bit 2 (value 4) marks a data track
    std::uint8_t toc = 0;
    std::uint8_t session = 0; // counted from 0
    std::uint8_t region = 0;  // set by planning
    std::uint32_t fad = 0;    // frame address of the first sector
    std::uint32_t sectors = 0;
    std::uint32_t sector_size = 0;       // bytes one sector occupies in the data source
    std::uint64_t offset = 0;            // byte position of the first sector in the data source
    std::FILE* file = nullptr;           // borrowed input stream, never closed here
    std::optional<std::string> filename; // data file opened only while needed
};

// Appends a zeroed track to the list; null (after "Out of memory!") on failure.
track* track_create();
track* track_get_first();
// Frees every track; closes no stream. The list may be filled again afterwards.
void track_delete_all();

// Attaches a data file. `sectors` == -1 measures the file: (size - offset) / sector_size.
bool track_data_from_filename(track* t, sector_format format, std::uint32_t sector_size,
                              const char* path, std::uint64_t offset, std::int32_t sectors);
// Attaches a borrowed open stream; the sector count must be given.
bool track_data_from_file(track* t, sector_format format, std::uint32_t sector_size,
                          std::FILE* stream, std::uint64_t offset, std::int32_t sectors);

// Appends the track's `sectors` raw sectors to `out`, driving the progress line.
bool track_convert(const track& t, std::FILE* out);
