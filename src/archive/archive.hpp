// Discs inside zip and 7z archives, read straight from the archive: nothing is
// unpacked to disk, and each entry is decompressed as a stream.
#pragma once

#include "track/track.hpp"

#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The input-format table's row: a zip or 7z archive by its first bytes.
bool archive_check_file(std::FILE* stream);
// Finds the archive's one disc (a cue sheet or GDI file with its data files, else a
// single Nero, DiscJuggler, ISO or raw image) and reads its tracks from the entries.
bool archive_parse_and_add_tracks(track_list& tracks, std::FILE* stream, const char* path);
// The same for the disc whose descriptor or image is the entry `disc` of an archive that
// may hold several (a multi-disc game, converted one disc at a time).
bool archive_parse_disc(track_list& tracks, const char* path, const std::string& disc);

namespace archive {

// Whether the file at `path` is a zip or 7z archive, by its first bytes.
bool is_archive(const std::string& path);
// Whether the file at `path`, recognised by its first bytes, opens as an archive. One
// that does not (an ISO 9660 image's free system area may start like an archive) is
// left to the input formats after the archive's.
bool opens(const std::string& path);

// The discs inside the archive at `path`, by the entry name of each one's descriptor or
// image, in archive order. Nothing, with `error` set to one line, when the archive
// cannot be read or holds a disc that is not read (a CHD, say).
std::optional<std::vector<std::string>> list_discs(const std::string& path, std::string& error);

// While one is alive (a collection's run), each archive is listed once: what list_discs
// found in it (its entries, the descriptors' bytes, which entry is which disc) is kept
// by path, and the conversion of one of its discs reads only that disc's entries instead
// of listing the archive and checking its images again. In a 7z, whose entries may
// share a solid block, the discs' conversions share one reader, so that converting them
// one after another in archive order walks the archive once. An archive changed
// meanwhile is listed again. One at a time.
class listing_scope {
  public:
    listing_scope();
    listing_scope(const listing_scope&) = delete;
    listing_scope& operator=(const listing_scope&) = delete;
    ~listing_scope();
    // Drops what is kept of the archive at `path` once its discs are converted.
    void done_with(const std::string& path);
};

// For tests: while one is alive, the times each entry is decompressed from its start
// (or passed over where that decompresses it), by entry name, summed over every archive
// opened meanwhile on any thread, so that a collection's scan and its conversions add
// up. While none is alive nothing is kept. One at a time.
class pass_count {
  public:
    pass_count();
    pass_count(const pass_count&) = delete;
    pass_count& operator=(const pass_count&) = delete;
    ~pass_count();
    std::map<std::string, unsigned> by_name() const;
    void add(const std::string& name);

  private:
    mutable std::mutex m_;
    std::map<std::string, unsigned> counts_;
};

} // namespace archive
