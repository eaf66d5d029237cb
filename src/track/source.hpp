// Where a track's sectors come from: a small seam between the readers, which know the
// input's layout, and the converter, which only asks for N stored sectors at a time.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <sys/types.h>

// Where one stored sector's bytes go inside its 2352-byte slot.
struct sector_placement {
    std::uint32_t size = 0;   // bytes a stored sector supplies
    std::uint32_t offset = 0; // their position in the raw sector
};

class sector_source {
  public:
    sector_source() = default;
    sector_source(const sector_source&) = delete;
    sector_source& operator=(const sector_source&) = delete;
    virtual ~sector_source() = default;

    // Makes the source ready to read (opens a data file); false after a reported
    // failure. Called before the progress line of the track that reads it starts.
    virtual bool open() { return true; }
    // Called when the track that read it is done, so that a disc of many data files
    // keeps only one track's open at a time; open() makes it ready again.
    virtual void close() {}
    // Reads slots.size() / 2352 stored sectors, starting at stored sector `first`, into
    // consecutive slots: each sector's `p.size` bytes land at `p.offset` of its slot.
    // Bytes of a slot outside that stretch are left as they are. Returns the number of
    // sectors read whole; when that falls short, `error` holds the line that says why
    // (the caller reports it once the sectors before have been written), or nothing for
    // a file that ended or failed to read (see short_read_reason).
    virtual std::uint32_t read(std::uint64_t first, std::span<std::uint8_t> slots,
                               const sector_placement& p, std::string& error) = 0;
    // After a read that fell short with no error: a line naming the file and why, the
    // system's error text or where the file ends while `needed` stored sectors were
    // wanted from it. Empty when the source cannot tell.
    virtual std::string short_read_reason(std::uint64_t /*needed*/) const { return {}; }
    // Whether copy_to may work: the source holds whole raw sectors back to back in a
    // file, and the system copies between files by itself.
    virtual bool copies() const { return false; }
    // Copies `count` stored raw sectors from stored sector `first` to byte `at` of the
    // descriptor `out`, file to file inside the system, so that no byte passes through
    // this process. True when all were copied. False when the source cannot, or the copy
    // stopped short (the file ends early, an error on either side): the caller then reads
    // the sectors the usual way, which says what went wrong.
    virtual bool copy_to(int /*out*/, off_t /*at*/, std::uint64_t /*first*/,
                         std::uint32_t /*count*/) {
        return false;
    }
    // Whether the tracks that read it may be converted side by side with others, each on
    // a thread of its own: `allowed` when its reads never disturb another source's (they
    // go through no handle or decoder that other sources share); `decodes` when they cost
    // decoding work that a second core can share (deflate, FLAC), which is what makes it
    // worth doing. Tracks that read the same `what` are never converted at once.
    struct side_by_side {
        bool allowed = false;
        bool decodes = false;
        const void* what = nullptr;
    };
    virtual side_by_side sharing() const { return {}; }
    // The data file the source reads, when it is one of its own (not the input image):
    // the output must never replace it.
    virtual const std::string* data_file() const { return nullptr; }
    // Where stored sector `first` lies in the order the input is best read in, for a
    // source that cannot go back without decompressing again (an entry of an archive):
    // the converter then takes the tracks in that order. Nothing for a source read by
    // position at no cost.
    virtual std::optional<std::uint64_t> read_order(std::uint64_t /*first*/) const {
        return std::nullopt;
    }
    // The SHA-1 of its data that the container records (a CHD's), once reading has
    // checked it against every byte decoded; nothing before, or for other sources.
    virtual std::optional<std::array<std::uint8_t, 20>> checked_sha1() const {
        return std::nullopt;
    }
};

// Sectors stored every `stride` bytes from `offset` in a stream the caller owns and keeps
// open (the input image itself).
std::shared_ptr<sector_source> source_from_stream(std::FILE* stream, std::uint64_t offset,
                                                  std::uint32_t stride);
// Sectors stored every `stride` bytes from `offset` in a data file, opened by open() and
// closed with the source; read from the data namespace in force (fileio), if any.
std::shared_ptr<sector_source> source_from_path(std::string path, std::uint64_t offset,
                                                std::uint32_t stride);

// Opens a data file for reading without waiting on it: a pipe or socket is refused as
// "path: Not a seekable file" (reading one by position is impossible, and opening it
// could wait forever for a writer), a folder as "path: Is a directory". Returns the
// descriptor, or -1 after a reported failure.
int source_open_data_file(const char* path);
