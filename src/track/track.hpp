// The disc's track list, each track's data source, and conversion of a track's
// stored sectors into raw 2352-byte sectors.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

class sector_source;

// An owned C stream, closed when it goes out of scope.
struct file_closer {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// Streams get buffers of their own (setvbuf): the C library's default of a few KiB would
// cost a system call every few records. Writes of 1 MiB or more are slow on some virtual
// machines, so the buffers stay below that. A buffer must outlive the stream that uses it.
inline constexpr std::size_t stream_buffer_size = std::size_t{256} << 10;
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

// A run of consecutive sectors of a track and where they come from.
struct track_stretch {
    std::uint32_t sectors = 0;
    sector_format format = SECTOR_RAW_2352;
    // Null: generated sectors, with no stored bytes. Audio gaps are silence; data gaps
    // are sectors of their mode with zero user data, completed by the format's converter.
    std::shared_ptr<sector_source> source;
    std::uint64_t first = 0; // the source's stored sector where the stretch begins
};

struct track {
    track* next = nullptr; // following track in the list; the list owns the records
    sector_format format = SECTOR_RAW_2352;
    std::uint8_t number = 0;
    std::uint8_t ctrl = 0; // control nibble; bit 2 (value 4) marks a data track
    std::uint8_t toc = 0;
    std::uint8_t session = 0;  // counted from 0
    std::uint8_t region = 0;   // set by planning
    std::uint32_t fad = 0;     // frame address of INDEX 01: the track's address in the TOC
    std::uint32_t sectors = 0; // sectors from `fad` on
    // Sectors ahead of `fad` that the track carries in the image (its pregap). The track
    // covers `fad - pregap` to `fad + sectors`.
    std::uint32_t pregap = 0;
    // Sectors the data source holds right before `offset` that belong ahead of the track
    // on the disc (an image's stored pregap): track_carry_stored_pregaps decides how many
    // of them the track carries.
    std::uint32_t stored_pregap = 0;
    // How the reader described the track's stored sectors, when they lie in one data
    // source: kept for the messages and checks that name them. Only `stretches` are read.
    std::uint32_t sector_size = 0;       // bytes one sector occupies in the data source
    std::uint64_t offset = 0;            // byte position of the first sector in the data source
    std::FILE* file = nullptr;           // borrowed input stream, never closed here
    std::optional<std::string> filename; // data file opened only while needed
    // Where the track's pregap + sectors come from, in order. Sectors beyond them are
    // generated, in the last stretch's format (the track's own when it has none).
    std::vector<track_stretch> stretches;
};

// One conversion's tracks, in reader order. The list owns its records (a deque never
// moves them as it grows); `next` links them.
class track_list {
  public:
    track_list() = default;
    track_list(const track_list&) = delete;
    track_list& operator=(const track_list&) = delete;

    track* first() { return tracks_.empty() ? nullptr : &tracks_.front(); }
    const track* first() const { return tracks_.empty() ? nullptr : &tracks_.front(); }

  private:
    friend track* track_create(track_list& list);
    friend void track_delete_all(track_list& list);
    std::deque<track> tracks_;
};

// Appends a zeroed track to the list, in constant amortised time; null (after
// "Out of memory!") on failure.
track* track_create(track_list& list);
inline track* track_get_first(track_list& list) {
    return list.first();
}
inline const track* track_get_first(const track_list& list) {
    return list.first();
}
// Frees every track; closes no stream. The list may be filled again afterwards.
void track_delete_all(track_list& list);

// Whether stored sectors of `format` may take `sector_size` bytes each: exactly the
// format's size, or at least 2352 for raw sectors. Quiet: the two functions below report
// a size refused.
bool track_sector_size_fits(sector_format format, std::uint32_t sector_size);

// Attaches a data file as the track's one stretch, recording it in `filename`, `offset`
// and `sector_size`. `sectors` == -1 measures the file: (size - offset) / sector_size.
bool track_data_from_filename(track* t, sector_format format, std::uint32_t sector_size,
                              const char* path, std::uint64_t offset, std::int32_t sectors);
// Attaches a borrowed open stream as the track's one stretch, recording it in `file`,
// `offset` and `sector_size`; the sector count must be given.
bool track_data_from_file(track* t, sector_format format, std::uint32_t sector_size,
                          std::FILE* stream, std::uint64_t offset, std::int32_t sectors);

// Lets every track read from a data source carry the last of its `stored_pregap` sectors
// as its pregap: as many as fit in the hole in front of it, never before LBA 0 and never
// over the end of the track before it in the list. Readers call it once the list is
// complete, before planning. False after "Out of memory!".
bool track_carry_stored_pregaps(track_list& list);

// Shortens the track to `sectors` sectors from `fad` on, its stretches with it (a
// stretch cut to nothing stays, so that the file it names is still known).
void track_truncate(track* t, std::uint32_t sectors);

// Appends `sectors` sectors of `format` from `source` (null: generated), starting at its
// stored sector `first`, to the track's stretches. Counts them into `pregap` when
// `pregap` is set, into `sectors` otherwise. False after "Out of memory!".
bool track_add_stretch(track* t, sector_format format, std::shared_ptr<sector_source> source,
                       std::uint64_t first, std::uint32_t count, bool pregap = false);

// Appends the track's `pregap + sectors` raw sectors to `out`, driving the progress line.
// What `out` buffered goes out first; the sectors then go straight to its descriptor,
// and the stream is left positioned after them.
// A failed write is reported as "Failed to write to output file", followed, when
// `out_name` is given, by a line with that name and the system's reason.
bool track_convert(const track& t, std::FILE* out, const char* out_name = nullptr);
// The same, written to the regular file `fd` from byte `at` on without moving its
// position, so that several tracks can be written at once; stops early, as if failed and
// showing nothing more, once `cancel` is set.
bool track_convert_at(const track& t, int fd, off_t at, const char* out_name,
                      const std::atomic<bool>* cancel);
