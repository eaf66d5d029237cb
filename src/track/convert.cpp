// Conversion of one track's stored sectors into raw 2352-byte sectors, written to the
// output image in batches of 16.
#include "msg/msg.hpp"
#include "track/formats.hpp"
#include "track/track.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::uint32_t batch_sectors = 16;
constexpr std::uint64_t batch_bytes = std::uint64_t{batch_sectors} * RAW_SECTOR_SIZE;

bool is_regular(std::FILE* f, std::uint64_t* size = nullptr) {
    struct stat st {};
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    if (size != nullptr) {
        *size = static_cast<std::uint64_t>(st.st_size);
    }
    return true;
}

// Raw sectors stored at exactly 2352 bytes are already the bytes the image needs, so
// whole batches move file to file inside the kernel instead of through our buffers.
// Only batches that lie wholly inside the input are moved this way; whatever is left
// (none, or the batch that will come up short) goes through the ordinary path, which
// reports it. Progress is reported batch by batch exactly as the ordinary path would.
// Returns the number of sectors moved (0 when the platform cannot move them directly),
// or nothing after a reported failure.
std::optional<std::uint32_t> copy_raw_batches(const track& t, std::FILE* source, std::FILE* out) {
#if defined(__linux__)
    std::uint64_t in_size = 0;
    if (!is_regular(source, &in_size) || !is_regular(out) || std::fflush(out) != 0) {
        return 0;
    }
    const std::uint64_t stored = in_size > t.offset ? (in_size - t.offset) / RAW_SECTOR_SIZE : 0;
    std::uint32_t movable = static_cast<std::uint32_t>(std::min<std::uint64_t>(stored, t.sectors));
    if (movable < t.sectors) {
        movable -= movable % batch_sectors; // the batch that comes up short is not moved
    }
    if (movable == 0) {
        return 0;
    }

    constexpr std::uint64_t chunk_bytes = std::uint64_t{256} * batch_bytes;
    loff_t in_pos = static_cast<loff_t>(t.offset);
    const std::uint64_t total = std::uint64_t{movable} * RAW_SECTOR_SIZE;
    std::uint64_t copied = 0;
    std::uint32_t reported = 0; // sectors whose batch has had its progress report
    const auto report_through = [&](std::uint64_t bytes) {
        while (reported < movable && std::uint64_t{reported} * RAW_SECTOR_SIZE < bytes) {
            msg_progress_update(reported);
            reported += std::min(batch_sectors, movable - reported);
        }
    };
    while (copied < total) {
        const std::size_t want = static_cast<std::size_t>(std::min(chunk_bytes, total - copied));
        const ssize_t n = copy_file_range(fileno(source), &in_pos, fileno(out), nullptr, want, 0);
        if (n <= 0) {
            if (copied == 0 && n < 0 &&
                (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                return 0; // not possible here: the ordinary path does it all
            }
            // A copy that stopped part way: the batch it fell into is the failing one. No
            // bytes at all means the input ended early (it shrank since it was measured).
            report_through(copied + 1);
            msg_error(n == 0 ? "Incomplete read from input file\n"
                             : "Failed to write to output file\n");
            return std::nullopt;
        }
        copied += static_cast<std::uint64_t>(n);
        report_through(copied - copied % batch_bytes);
    }
    report_through(total);
    // The stream's idea of its position must follow what went to the file directly.
    if (fseeko(out, 0, SEEK_END) != 0) {
        msg_error("Failed to write to output file\n");
        return std::nullopt;
    }
    return movable;
#else
    (void)t;
    (void)source;
    (void)out;
    return 0;
#endif
}

// Positions the track's data source at its first sector. `own` receives the data file
// when the track names one; a borrowed stream is positioned but stays the caller's.
// `own_buffer` becomes the data file's stream buffer.
bool open_source(const track& t, file_ptr& own, const stream_buffer& own_buffer,
                 std::FILE*& source) {
    source = nullptr;
    if (t.filename) {
        own.reset(std::fopen(t.filename->c_str(), "rb"));
        if (!own) {
            msg_perror(t.filename->c_str());
            return false;
        }
        std::setvbuf(own.get(), own_buffer.get(), _IOFBF, stream_buffer_size);
        source = own.get();
    } else if (t.file != nullptr) {
        source = t.file;
    } else {
        return true;
    }
    if (t.offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
        fseeko(source, static_cast<off_t>(t.offset), SEEK_SET) != 0) {
        msg_error("Failed to seek in input file\n");
        return false;
    }
    return true;
}

// Fills one slot with the sector at `fad`; false after a reported failure.
bool fill_sector(const track& t, std::FILE* source, raw_sector slot, std::uint32_t fad) {
    const sector_format_info& fmt = formats[t.format];
    if (source == nullptr) {
        std::memset(slot.data(), 0, slot.size());
    } else if (std::fread(slot.data() + fmt.offset, fmt.size, 1, source) != 1) {
        msg_error("Incomplete read from input file\n");
        return false;
    } else if (t.sector_size > fmt.size &&
               fseeko(source, static_cast<off_t>(t.sector_size - fmt.size), SEEK_CUR) != 0) {
        // Raw sectors stored with extra bytes behind them keep only their first 2352.
        msg_error("Failed to seek in input file\n");
        return false;
    }
    if (fmt.convert != nullptr) {
        fmt.convert(slot, fad);
    }
    return true;
}

} // namespace

bool track_convert(const track& t, std::FILE* out) {
    std::vector<std::uint8_t> buffer;
    try {
        buffer.resize(batch_sectors * RAW_SECTOR_SIZE);
    } catch (const std::bad_alloc&) {
        msg_oom();
        return false;
    }
    // Declared before `own`, so that it outlives the stream.
    const stream_buffer own_buffer = t.filename ? stream_buffer_create() : nullptr;
    if (t.filename && !own_buffer) {
        return false;
    }

    file_ptr own;
    std::FILE* source = nullptr;
    if (!open_source(t, own, own_buffer, source)) {
        return false;
    }

    msg_progress_start_nr(t.number);
    std::uint32_t done = 0;
    if (source != nullptr && t.format == SECTOR_RAW_2352 && t.sector_size == RAW_SECTOR_SIZE) {
        const auto moved = copy_raw_batches(t, source, out);
        if (!moved) {
            return false;
        }
        done = *moved;
        if (done != 0 && done < t.sectors &&
            fseeko(source, static_cast<off_t>(t.offset + std::uint64_t{done} * RAW_SECTOR_SIZE),
                   SEEK_SET) != 0) {
            msg_error("Failed to seek in input file\n");
            return false;
        }
    }
    while (done < t.sectors) {
        msg_progress_update(done);
        const std::uint32_t count = std::min(batch_sectors, t.sectors - done);
        for (std::uint32_t i = 0; i < count; ++i) {
            const raw_sector slot{buffer.data() + i * RAW_SECTOR_SIZE, RAW_SECTOR_SIZE};
            if (!fill_sector(t, source, slot, t.fad + done + i)) {
                return false;
            }
        }
        if (std::fwrite(buffer.data(), RAW_SECTOR_SIZE, count, out) != count) {
            msg_error("Failed to write to output file\n");
            return false;
        }
        done += count;
    }
    msg_progress_update(t.sectors);
    return true;
}
