// The track list and the two ways of attaching a data source to a track.
#include "track/track.hpp"

#include "fileio/locate.hpp"
#include "msg/msg.hpp"
#include "track/formats.hpp"
#include "track/packed.hpp"
#include "track/source.hpp"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <limits>
#include <new>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

// Attaches data to a disc's tracks and keeps each track's sector counts in step with its
// stretches, the runs of sectors it is read from. A track is first appended to the list, then
// given a file name or a stream, whose sector size is checked against the format table before
// anything is recorded. Named data takes one of three routes: an entry of the current archive
// namespace, the decoded bytes of a packed file, or a plain file on disk. Once the list is
// complete, stored pregaps can be carried by moving a track's source back, which relies on the
// offset and sector size recorded at attachment.
bool track_sector_size_fits(sector_format format, std::uint32_t sector_size) {
    if (format >= formats.size()) {
        return false;
    }
    const std::uint32_t expected = formats[format].size;
    return format == SECTOR_RAW_2352 ? sector_size >= expected : sector_size == expected;
}

namespace {

// Raw input may carry extra bytes behind each 2352-byte sector; every other format
// must be stored at exactly its own size.
bool sector_size_fits(sector_format format, std::uint32_t sector_size) {
    // Checked here as well, because the size message below indexes the table with this format.
    if (format >= formats.size()) {
        msg_error("Invalid sector format %u\n", static_cast<unsigned>(format));
        return false;
    }
    if (!track_sector_size_fits(format, sector_size)) {
        msg_error("Invalid sector size (%u != %u) in input\n", sector_size, formats[format].size);
        return false;
    }
    return true;
}

// False for a track attached from an archive or a measured packed file: those routes clear
// `filename` and leave only a stretch, so track_carry_stored_pregaps passes over them.
bool has_source(const track* t) {
    return t->file != nullptr || t->filename.has_value();
}

// The track's one stretch: all of its sectors from `source`.
bool attach_whole(track* t, std::shared_ptr<sector_source> source, std::uint32_t sectors) {
    // A null source in a stretch stands for generated sectors, so a source that could not be made
    // must stop here or the track would turn into silence or zeros.
    if (!source) {
        return false;
    }
    try {
        t->stretches.push_back({sectors, t->format, std::move(source), 0});
    } catch (const std::bad_alloc&) {
        msg_oom();
        return false;
    }
    // Set only after the stretch is in place, so a failed allocation leaves the count untouched.
    t->sectors = sectors;
    return true;
}

} // namespace

stream_buffer stream_buffer_create() {
    try {
        return std::make_unique_for_overwrite<char[]>(stream_buffer_size);
    } catch (const std::bad_alloc&) {
        msg_oom();
        return nullptr;
    }
}

track* track_create(track_list& list) {
    std::deque<track>& tracks = list.tracks_;
    try {
        // Taken before the append, after which back() is the new record. The pointer stays valid
        // because a deque does not move its elements when it grows at the end.
        track* const last = tracks.empty() ? nullptr : &tracks.back();
        track& t = tracks.emplace_back();
        if (last != nullptr) {
            last->next = &t;
        }
        return &t;
    } catch (const std::bad_alloc&) {
        msg_oom();
        return nullptr;
    }
}

void track_delete_all(track_list& list) {
    // Swapping with an empty temporary gives the storage back too, which clear() need not do.
    // Every track pointer handed out earlier dangles afterwards.
    std::deque<track>().swap(list.tracks_);
}

bool track_carry_stored_pregaps(track_list& list) {
    // FAD 150 is LBA 0: no stored sector is placed in front of it.
    constexpr std::int64_t first_storable_fad = 150;
    // Empty for the first track, which is limited by LBA 0 alone.
    std::optional<std::int64_t> previous_end;
    for (track* t = list.first(); t != nullptr; t = t->next) {
        // Signed 64-bit, so that an address below 150 or an overlap with the track before gives a
        // negative room, skipped below, instead of wrapping.
        const std::int64_t fad = t->fad;
        std::int64_t carried = std::min<std::int64_t>(t->stored_pregap, fad - first_storable_fad);
        if (previous_end) {
            // With the previous track at 150 for 300 sectors, its end is 450; a track at 600 with
            // 225 stored sectors then carries only the last 150.
            carried = std::min(carried, fad - *previous_end);
        }
        // The end as read: carrying sectors changes neither the address nor the count.
        previous_end = fad + t->sectors;
        // Only a track read from one data source, as attached, has its stored pregap
        // right in front of its stretch.
        if (carried <= 0 || !has_source(t) || t->stretches.size() != 1 || t->pregap != 0) {
            continue;
        }
        const auto count = static_cast<std::uint32_t>(carried);
        // Steps back over the carried sectors: 150 of 2352 bytes move the offset 352800 bytes
        // earlier. The reader must have counted in `stored_pregap` only sectors that really lie
        // before `offset`, or this would wrap.
        const std::uint64_t offset = t->offset - std::uint64_t{count} * t->sector_size;
        auto source = t->filename ? source_from_path(*t->filename, offset, t->sector_size)
                                  : source_from_stream(t->file, offset, t->sector_size);
        if (!source) {
            return false;
        }
        track_stretch& s = t->stretches.front();
        // The new source starts at the first carried sector, so the stretch's `first` stays 0.
        // `sectors` of the track is not touched, since it counts from `fad` on.
        s.source = std::move(source);
        s.sectors += count;
        t->pregap = count;
        t->offset = offset;
    }
    return true;
}

void track_truncate(track* t, std::uint32_t sectors) {
    t->sectors = sectors;
    // The pregap is kept whole and uses up the allowance first: with a pregap of 150 and a cut to
    // 100, stretches of 150 and 300 become 150 and 100.
    std::uint64_t left = std::uint64_t{t->pregap} + sectors;
    for (track_stretch& s : t->stretches) {
        s.sectors = static_cast<std::uint32_t>(std::min<std::uint64_t>(s.sectors, left));
        left -= s.sectors;
    }
}

// Stretches are read in the order added, so those of the pregap must be added before the track's
// other sectors.
bool track_add_stretch(track* t, sector_format format, std::shared_ptr<sector_source> source,
                       std::uint64_t first, std::uint32_t count, bool pregap) {
    try {
        t->stretches.push_back({count, format, std::move(source), first});
    } catch (const std::bad_alloc&) {
        msg_oom();
        return false;
    }
    (pregap ? t->pregap : t->sectors) += count;
    return true;
}

namespace {

// A data file named inside an archive: found among its entries in the way a file is on
// disk, and read through a stretch of its own.
bool data_from_namespace(fileio::data_namespace& ns, track* t, std::int32_t sectors) {
    // Moving the string out leaves the optional engaged, hence the reset: the name belongs to an
    // archive entry and must not be reopened as a path on disk.
    const std::string named = std::move(*t->filename);
    t->filename.reset();
    int error = 0;
    std::string reason;
    const std::optional<std::string> found = ns.locate(named, error, reason);
    if (!found) {
        msg_error("%s: %s\n", named.c_str(), fileio::locate_failure(error, reason).c_str());
        return false;
    }
    std::uint64_t size = 0;
    std::string failure;
    if (!ns.measure(*found, size, failure)) {
        msg_error("%s\n", failure.c_str());
        return false;
    }
    // Must come before the subtraction below, which is unsigned and would wrap to a huge count.
    if (size < t->offset) {
        msg_error("File offset is beyond EOF\n");
        return false;
    }
    const std::uint64_t count =
        sectors != -1 ? static_cast<std::uint64_t>(sectors) : (size - t->offset) / t->sector_size;
    auto source = ns.source(*found, t->offset, t->sector_size);
    // The source already begins at the offset, so the stretch starts at its sector 0. The limit
    // also refuses a negative count other than -1, which the cast made enormous.
    return source && count <= std::numeric_limits<std::int32_t>::max() &&
           track_add_stretch(t, t->format, std::move(source), 0, static_cast<std::uint32_t>(count));
}

} // namespace

bool track_data_from_filename(track* t, sector_format format, std::uint32_t sector_size,
                              const char* path, std::uint64_t offset, std::int32_t sectors) {
    if (t == nullptr || has_source(t)) {
        msg_error("Invalid track passed to track_data_from_filename\n");
        return false;
    }
    if (!sector_size_fits(format, sector_size)) {
        return false;
    }
    try {
        t->filename.emplace(path);
    } catch (const std::bad_alloc&) {
        msg_oom();
        return false;
    }
    t->format = format;
    t->sector_size = sector_size;
    t->offset = offset;
    // Asked before any disk access, so that a name read from an archive's descriptor is looked up
    // only there. The fields set above are what the lookup reads.
    if (fileio::data_namespace* ns = fileio::data_namespace::current()) {
        return data_from_namespace(*ns, t, sectors);
    }
    if (sectors != -1) {
        return attach_whole(t, source_from_path(*t->filename, offset, sector_size),
                            static_cast<std::uint32_t>(sectors));
    }

    // A missing data file may be there packed as ECM.
    struct stat st {};
    // Only a file that does not exist is replaced; with any other error the name stays and the
    // open below meets it.
    if (::stat(t->filename->c_str(), &st) != 0 && errno == ENOENT) {
        if (auto stand_in = packed_stand_in(*t->filename)) {
            t->filename = std::move(stand_in);
        }
    }
    // Measure the data file; a partial sector at its end is not counted.
    const int fd = source_open_data_file(t->filename->c_str());
    if (fd < 0) {
        return false;
    }
    off_t size = lseek(fd, 0, SEEK_END);
    // Saved because the close below may overwrite errno before the failed seek is reported.
    int error = errno;
    std::string packed_error;
    std::optional<packed_file> packed;
    if (size >= 0) {
        packed = packed_probe(fd, *t->filename, packed_error);
    }
    close(fd);
    if (size < 0) {
        errno = error;
        msg_perror(t->filename->c_str());
        return false;
    }
    // An error text means the probe failed; no text and no result means a plain file.
    if (!packed_error.empty()) {
        msg_error("%s: %s\n", t->filename->c_str(), packed_error.c_str());
        return false;
    }
    if (packed) {
        // Read from the decoded bytes, through a stretch of its own.
        if (packed->size < offset) {
            msg_error("File offset is beyond EOF\n");
            return false;
        }
        const std::uint64_t count = (packed->size - offset) / sector_size;
        auto source = packed->source(offset, sector_size);
        t->filename.reset();
        return source && count <= std::numeric_limits<std::int32_t>::max() &&
               track_add_stretch(t, format, std::move(source), 0,
                                 static_cast<std::uint32_t>(count));
    }
    if (static_cast<std::uint64_t>(size) < offset) {
        msg_error("File offset is beyond EOF\n");
        return false;
    }
    // For example, 707000 bytes with offset 100 and 2352-byte sectors give 300 sectors, and the
    // last 1300 bytes are dropped.
    return attach_whole(
        t, source_from_path(*t->filename, offset, sector_size),
        static_cast<std::uint32_t>((static_cast<std::uint64_t>(size) - offset) / sector_size));
}

bool track_data_from_file(track* t, sector_format format, std::uint32_t sector_size,
                          std::FILE* stream, std::uint64_t offset, std::int32_t sectors) {
    if (t == nullptr || has_source(t)) {
        msg_error("Invalid track passed to track_data_from_file\n");
        return false;
    }
    if (!sector_size_fits(format, sector_size)) {
        return false;
    }
    t->format = format;
    t->sector_size = sector_size;
    t->file = stream;
    t->offset = offset;
    if (sectors == -1) {
        msg_error("Invalid sector count passed to track_data_from_file\n");
        return false;
    }
    // `file` stays null and no stretch is added, so has_source still reports false and the whole
    // track is generated in its own format.
    if (stream == nullptr) {
        // No data source after all: the sectors are generated.
        t->sectors = static_cast<std::uint32_t>(sectors);
        return true;
    }
    return attach_whole(t, source_from_stream(stream, offset, sector_size),
                        static_cast<std::uint32_t>(sectors));
}
