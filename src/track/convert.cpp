// Conversion of one track's stored sectors into raw 2352-byte sectors, written to the
// output image in batches of 16.
#include "msg/msg.hpp"
#include "track/formats.hpp"
#include "track/source.hpp"
#include "track/track.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Progress is drawn, and the output written, batch by batch.
constexpr std::uint32_t batch_sectors = 16;
constexpr std::uint64_t batch_bytes = std::uint64_t{batch_sectors} * RAW_SECTOR_SIZE;
// Stored sectors are read this many at a time, a whole number of batches.
constexpr std::uint32_t read_sectors = 16 * batch_sectors;

bool is_regular(int fd, std::uint64_t* size = nullptr) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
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
std::optional<std::uint32_t> copy_raw_batches(const raw_file_view& in, std::uint32_t sectors,
                                              std::FILE* out) {
#if defined(__linux__)
    std::uint64_t in_size = 0;
    if (!is_regular(in.fd, &in_size) || !is_regular(fileno(out)) || std::fflush(out) != 0) {
        return 0;
    }
    const std::uint64_t stored = in_size > in.offset ? (in_size - in.offset) / RAW_SECTOR_SIZE : 0;
    std::uint32_t movable = static_cast<std::uint32_t>(std::min<std::uint64_t>(stored, sectors));
    if (movable < sectors) {
        movable -= movable % batch_sectors; // the batch that comes up short is not moved
    }
    if (movable == 0) {
        return 0;
    }

    constexpr std::uint64_t chunk_bytes = std::uint64_t{256} * batch_bytes;
    loff_t in_pos = static_cast<loff_t>(in.offset);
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
        const ssize_t n = copy_file_range(in.fd, &in_pos, fileno(out), nullptr, want, 0);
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
    (void)in;
    (void)sectors;
    (void)out;
    return 0;
#endif
}

// The stretches a track reads: its own, or all of its sectors from its data source.
std::optional<std::vector<track_stretch>> stretches_of(const track& t) {
    if (!t.stretches.empty()) {
        return t.stretches;
    }
    track_stretch whole{t.pregap + t.sectors, t.format, nullptr, 0};
    if (t.filename) {
        whole.source = source_from_path(*t.filename, t.offset, t.sector_size);
    } else if (t.file != nullptr) {
        whole.source = source_from_stream(t.file, t.offset, t.sector_size);
    }
    if ((t.filename || t.file != nullptr) && !whole.source) {
        return std::nullopt;
    }
    return std::vector<track_stretch>{std::move(whole)};
}

// Walks a track's stretches in order, filling consecutive slots.
class stretch_reader {
  public:
    stretch_reader(std::span<const track_stretch> parts, std::uint32_t fad)
        : parts_(parts), fad_(fad) {}

    // Fills up to `count` slots from the current position, never across the end of a
    // stretch, and completes each sector with its format's converter. Returns the
    // sectors filled; fewer than asked with `error` set when a read fell short.
    std::uint32_t fill(std::span<std::uint8_t> slots, std::uint32_t count, std::string& error) {
        while (part_ < parts_.size() && within_ == parts_[part_].sectors) {
            ++part_;
            within_ = 0;
        }
        // A track whose stretches end early (or that has none) is filled with generated
        // sectors of its last format.
        const bool beyond = part_ == parts_.size();
        const track_stretch* s = beyond ? nullptr : &parts_[part_];
        const sector_format_info& fmt = formats[s != nullptr ? s->format : last_format()];
        const std::uint32_t n = s != nullptr ? std::min(count, s->sectors - within_) : count;
        const auto area = slots.first(std::size_t{n} * RAW_SECTOR_SIZE);
        std::uint32_t got = n;
        if (s != nullptr && s->source) {
            got = s->source->read(s->first + within_, area, {fmt.size, fmt.offset}, error);
            if (got < n && error.empty()) {
                error = "Incomplete read from input file";
            }
        } else {
            std::memset(area.data(), 0, area.size());
        }
        if (fmt.convert != nullptr) {
            for (std::uint32_t i = 0; i < got; ++i) {
                fmt.convert(
                    raw_sector{area.data() + std::size_t{i} * RAW_SECTOR_SIZE, RAW_SECTOR_SIZE},
                    fad_ + i);
            }
        }
        within_ += got;
        fad_ += got;
        return got;
    }

  private:
    sector_format last_format() const {
        return parts_.empty() ? SECTOR_RAW_2352 : parts_.back().format;
    }

    std::span<const track_stretch> parts_;
    std::size_t part_ = 0;
    std::uint32_t within_ = 0; // sectors of the current stretch already filled
    std::uint32_t fad_;
};

} // namespace

bool track_convert(const track& t, std::FILE* out) {
    std::vector<std::uint8_t> buffer;
    std::optional<std::vector<track_stretch>> parts;
    try {
        buffer.resize(std::size_t{read_sectors} * RAW_SECTOR_SIZE);
        parts = stretches_of(t);
    } catch (const std::bad_alloc&) {
        msg_oom();
        return false;
    }
    if (!parts) {
        return false;
    }
    for (const auto& s : *parts) {
        if (s.source && !s.source->open()) {
            return false;
        }
    }

    msg_progress_start_nr(t.number);
    const std::uint32_t total = t.pregap + t.sectors;
    std::uint32_t done = 0;
    track_stretch& front = parts->front();
    if (parts->size() == 1 && front.format == SECTOR_RAW_2352 && front.source) {
        if (const auto view = front.source->raw_file()) {
            const auto moved =
                copy_raw_batches({view->fd, view->offset + front.first * RAW_SECTOR_SIZE},
                                 std::min(total, front.sectors), out);
            if (!moved) {
                return false;
            }
            done = *moved;
            front.first += done;
            front.sectors -= done;
        }
    }

    stretch_reader reader(*parts, t.fad - t.pregap + done);
    std::string error;
    while (done < total) {
        // Read as many sectors as one read allows, then write them out batch by batch;
        // a read that fell short fails at the batch that holds the missing sector.
        const std::uint32_t want = std::min(read_sectors, total - done);
        std::uint32_t filled = 0;
        while (filled < want && error.empty()) {
            filled += reader.fill(std::span(buffer).subspan(std::size_t{filled} * RAW_SECTOR_SIZE),
                                  want - filled, error);
        }
        for (std::uint32_t b = 0; b < want; b += batch_sectors) {
            msg_progress_update(done + b);
            const std::uint32_t count = std::min(batch_sectors, want - b);
            if (b + count > filled) {
                msg_error("%s\n", error.c_str());
                return false;
            }
            if (std::fwrite(buffer.data() + std::size_t{b} * RAW_SECTOR_SIZE, RAW_SECTOR_SIZE,
                            count, out) != count) {
                msg_error("Failed to write to output file\n");
                return false;
            }
        }
        done += want;
    }
    msg_progress_update(total);
    return true;
}
