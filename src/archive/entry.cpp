/*
 * Lets code written for plain files read an archive entry without unpacking it, as a C stream or
 * as a source of sectors. In the stream, the C library's callbacks move a position and ask for
 * bytes, which come from cached pieces where possible and otherwise from archive_file::read. That
 * read passes the decoded bytes back through seen(), which fills the caches for later reads.
 * Sector sources either turn sector numbers into entry positions and read the archive themselves,
 * or wrap another source to keep its stream alive and report that stream's error.
 */
#include "archive/entry.hpp"

#include "msg/msg.hpp"
#include "track/track.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace archive_input {

// Going back in an entry means decompressing it again from its start, so the stream keeps three
// pieces in memory: the head, the tail and the bytes last fetched. It is also the observer of its
// own reads, which is how the first two fill up.
class entry_stream final : public byte_observer {
  public:
    // The initialisers depend on the order the fields are declared in: `size_` before the two
    // caches, `tail_` before `tail_start_`. A 10 MiB entry gets a 4 MiB tail starting at 6 MiB;
    // one of 100 KiB fits whole in both caches.
    entry_stream(std::shared_ptr<archive_file> file, std::size_t e)
        : file_(std::move(file)), e_(e), size_(file_->entries()[e].size),
          head_(static_cast<std::size_t>(std::min<std::uint64_t>(size_, head_cache))),
          tail_(static_cast<std::size_t>(std::min<std::uint64_t>(size_, tail_cache))),
          tail_start_(size_ - tail_.size()), buffer_(stream_buffer_size) {}
    entry_stream(const entry_stream&) = delete;
    entry_stream& operator=(const entry_stream&) = delete;
    // Closing here, before the fields go, matters because the C stream still uses `buffer_` and
    // holds a bare pointer to this object.
    ~entry_stream() {
        if (stream_ != nullptr) {
            std::fclose(stream_);
        }
    }

    bool make_stream() {
        // No write or close callback: the stream only reads and seeks, and fclose leaves this
        // object alone.
        const cookie_io_functions_t io{cookie_read, nullptr, cookie_seek, nullptr};
        stream_ = fopencookie(this, "rb", io);
        if (stream_ == nullptr) {
            return false;
        }
        // Has to come before the first read or seek on the stream.
        std::setvbuf(stream_, buffer_.data(), _IOFBF, buffer_.size());
        return true;
    }

    std::FILE* stream() const { return stream_; }
    const std::string& error() const { return error_; }

    // Gets the bytes the archive read passes, including those skipped on the way to the wanted
    // position, so a seek towards the end fills the head as well.
    void seen(std::uint64_t at, std::span<const std::uint8_t> bytes) override {
        const std::uint64_t end = at + bytes.size();
        // The head grows without gaps, so only a piece that covers its next missing byte counts.
        // With 1000 bytes filled, a piece of 500 at 800 skips its first 200 and adds 300; a piece
        // starting at 1200 is ignored.
        if (at <= head_filled_ && end > head_filled_ && head_filled_ < head_.size()) {
            const std::size_t from = static_cast<std::size_t>(head_filled_ - at);
            const std::size_t n = std::min(bytes.size() - from, head_.size() - head_filled_);
            std::memcpy(head_.data() + head_filled_, bytes.data() + from, n);
            head_filled_ += n;
        }
        // Only the part of the piece at or after `tail_start_` is copied. The tail counts as
        // complete once a piece ends exactly at the entry's end, which relies on the pieces before
        // it having come through here in order.
        if (end > tail_start_ && !tail_.empty()) {
            const std::uint64_t from = std::max(at, tail_start_);
            std::memcpy(tail_.data() + (from - tail_start_), bytes.data() + (from - at),
                        static_cast<std::size_t>(end - from));
            tail_complete_ = end == size_;
        }
    }

  private:
    // Bytes from `at_` into `out`: at most out.size(), 0 at the end, -1 on failure.
    ssize_t read(std::span<std::uint8_t> out) {
        // A seek may leave `at_` beyond the end; that reads as end of file and keeps the
        // subtraction below from wrapping.
        if (at_ >= size_) {
            return 0;
        }
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - at_));
        // Memory first, the archive last. A piece that ends early gives a short count, and the C
        // library asks again from the new position.
        if (at_ < head_filled_) {
            n = static_cast<std::size_t>(std::min<std::uint64_t>(n, head_filled_ - at_));
            std::memcpy(out.data(), head_.data() + at_, n);
        } else if (tail_complete_ && at_ >= tail_start_) {
            // No further limit on `n`: the tail runs to the entry's end, and `n` already stops
            // there.
            std::memcpy(out.data(), tail_.data() + (at_ - tail_start_), n);
        } else if (at_ >= recent_start_ && at_ - recent_start_ < recent_.size()) {
            const auto from = static_cast<std::size_t>(at_ - recent_start_);
            n = std::min(n, recent_.size() - from);
            std::memcpy(out.data(), recent_.data() + from, n);
        } else if (!file_->read(e_, at_, out.first(n), error_, this)) {
            // The -1 sets the stream's error flag; the readable reason stays in `error_`, which
            // later successful reads do not clear.
            errno = EIO;
            return -1;
        } else {
            // Kept for a reader that steps back a little, as the C library does when
            // a seek lands inside the buffer it just dropped.
            recent_.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
            recent_start_ = at_;
        }
        at_ += n;
        return static_cast<ssize_t>(n);
    }

    static ssize_t cookie_read(void* cookie, char* buf, std::size_t size) {
        return static_cast<entry_stream*>(cookie)->read(
            {reinterpret_cast<std::uint8_t*>(buf), size});
    }

    // Only moves `at_`; any decompressing or restarting waits for the next read, so seeking to the
    // end to learn the size costs nothing.
    static int cookie_seek(void* cookie, off64_t* offset, int whence) {
        auto* s = static_cast<entry_stream*>(cookie);
        std::int64_t base = 0;
        switch (whence) {
        case SEEK_SET:
            break;
        case SEEK_CUR:
            base = static_cast<std::int64_t>(s->at_);
            break;
        case SEEK_END:
            base = static_cast<std::int64_t>(s->size_);
            break;
        default:
            errno = EINVAL;
            return -1;
        }
        std::int64_t to = 0;
        // Rejects overflow and positions before the start, leaving `at_` as it was. In a 1000-byte
        // entry, SEEK_END with -100 gives 900, and with +100 gives 1100, which is accepted.
        if (__builtin_add_overflow(base, std::int64_t{*offset}, &to) || to < 0) {
            errno = EINVAL;
            return -1;
        }
        s->at_ = static_cast<std::uint64_t>(to);
        *offset = to;
        return 0;
    }

    std::shared_ptr<archive_file> file_;
    std::size_t e_;
    std::uint64_t size_;
    std::vector<std::uint8_t> head_;
    // Bytes of `head_` from 0 up to here are valid; the rest is not yet filled.
    std::uint64_t head_filled_ = 0;
    std::vector<std::uint8_t> tail_;
    std::uint64_t tail_start_;
    bool tail_complete_ = false;
    std::vector<std::uint8_t> recent_; // the bytes the last read from the archive gave
    std::uint64_t recent_start_ = 0;
    std::uint64_t at_ = 0;
    std::string error_;
    std::vector<char> buffer_;
    std::FILE* stream_ = nullptr;
};

// The object is made before its stream because the stream keeps its address as the cookie. Failure
// throws, so the result is not null.
std::shared_ptr<entry_stream> entry_stream_open(std::shared_ptr<archive_file> file, std::size_t e) {
    auto s = std::make_shared<entry_stream>(std::move(file), e);
    if (!s->make_stream()) {
        throw std::bad_alloc();
    }
    return s;
}

std::FILE* entry_stream_file(entry_stream& s) {
    return s.stream();
}

const std::string& entry_stream_error(const entry_stream& s) {
    return s.error();
}

namespace {

// Holds no position of its own: each read works out where its sectors lie in the entry.
class archive_source final : public sector_source {
  public:
    archive_source(std::shared_ptr<archive_file> file, std::size_t e, std::uint64_t offset,
                   std::uint32_t stride)
        : file_(std::move(file)), e_(e), offset_(offset), stride_(stride) {}

    // Returns how many slots were filled from the front, with `error` set when that is fewer than
    // asked for.
    std::uint32_t read(std::uint64_t first, std::span<std::uint8_t> slots,
                       const sector_placement& p, std::string& error) override {
        const auto count = static_cast<std::uint32_t>(slots.size() / RAW_SECTOR_SIZE);
        const std::uint64_t size = file_->entries()[e_].size;
        std::uint64_t pos = 0;
        // Sector 16 at stride 2048 and offset 150 lies at 32918. A product or sum that overflows,
        // or a stride shorter than the bytes wanted per sector, is refused before anything is
        // read.
        if (__builtin_mul_overflow(first, std::uint64_t{stride_}, &pos) ||
            __builtin_add_overflow(pos, offset_, &pos) || stride_ < p.size) {
            error = "Failed to seek in input file";
            return 0;
        }
        // Sectors packed back to back fill their slots in one read.
        if (stride_ == RAW_SECTOR_SIZE && p.size == RAW_SECTOR_SIZE && p.offset == 0) {
            // Whole sectors between `pos` and the entry's end; a partial one at the end is not
            // counted.
            const std::uint64_t held = pos < size ? (size - pos) / stride_ : 0;
            const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, held));
            if (!file_->read(e_, pos, slots.first(std::size_t{n} * RAW_SECTOR_SIZE), error)) {
                return 0;
            }
            if (n < count) {
                error = ends_at(held, first + count);
            }
            return n;
        }
        // Otherwise one read per sector, putting `p.size` bytes at `p.offset` in its slot and
        // leaving the rest of the slot untouched. The last sector needs only those bytes, not a
        // full stride.
        for (std::uint32_t i = 0; i < count; ++i, pos += stride_) {
            if (pos > size || size - pos < p.size) {
                error = ends_at(i + first, first + count);
                return i;
            }
            if (!file_->read(e_, pos,
                             slots.subspan(std::size_t{i} * RAW_SECTOR_SIZE + p.offset, p.size),
                             error)) {
                return i;
            }
        }
        return count;
    }

    // A member the zip reader's lanes read goes side by side with other members.
    side_by_side sharing() const override {
        // Every source over the same entry hands out the same entry pointer. Entries read through
        // the single libarchive handle take turns on its lock, so they get the default answer.
        switch (file_->how_read(e_)) {
        case archive_file::reading::stored:
            return {true, false, &file_->entries()[e_]};
        case archive_file::reading::deflated:
            return {true, true, &file_->entries()[e_]};
        case archive_file::reading::shared:
            break;
        }
        return {};
    }

    // The archive's order: its headers, then the bytes within an entry.
    static_assert(entry_max < std::uint64_t{1} << 40);
    std::optional<std::uint64_t> read_order(std::uint64_t first) const override {
        // The cap keeps a position from spilling into the header bits above it. Header 2 at byte
        // 4096 gives (2 << 40) + 4096, after everything in header 1.
        const std::uint64_t at =
            std::min<std::uint64_t>(offset_ + first * stride_, (std::uint64_t{1} << 40) - 1);
        return std::uint64_t{file_->entries()[e_].header} << 40 | at;
    }

  private:
    std::string ends_at(std::uint64_t held, std::uint64_t needed) const {
        return file_->path() + ": " + file_->entries()[e_].name + ": file ends at sector " +
               std::to_string(held) + " of " + std::to_string(needed);
    }

    std::shared_ptr<archive_file> file_;
    std::size_t e_;
    std::uint64_t offset_;
    std::uint32_t stride_;
};

// Forwards to the inner source and uses the stream only for its error line. sharing() is not
// forwarded, so the base class's answer stands.
class keeping_source final : public sector_source {
  public:
    keeping_source(std::shared_ptr<sector_source> inner, std::shared_ptr<entry_stream> stream)
        : inner_(std::move(inner)), stream_(std::move(stream)) {}
    bool open() override { return inner_->open(); }
    void close() override { inner_->close(); }
    std::uint32_t read(std::uint64_t first, std::span<std::uint8_t> slots,
                       const sector_placement& p, std::string& error) override {
        const std::uint32_t n = inner_->read(first, slots, p, error);
        // The stream's own line says more than a short read from a stream.
        if (n < slots.size() / RAW_SECTOR_SIZE && !stream_->error().empty()) {
            // An empty line would mean the archive reported no failure, and then the inner
            // source's own reason is kept.
            error = stream_->error();
        }
        return n;
    }
    std::string short_read_reason(std::uint64_t needed) const override {
        return inner_->short_read_reason(needed);
    }
    std::optional<std::uint64_t> read_order(std::uint64_t first) const override {
        return inner_->read_order(first);
    }

  private:
    std::shared_ptr<sector_source> inner_;
    std::shared_ptr<entry_stream> stream_;
};

} // namespace

// Reports running out of memory itself and returns null, unlike entry_stream_open, which throws.
std::shared_ptr<sector_source> entry_source(std::shared_ptr<archive_file> file, std::size_t e,
                                            std::uint64_t offset, std::uint32_t stride) {
    try {
        return std::make_shared<archive_source>(std::move(file), e, offset, stride);
    } catch (const std::bad_alloc&) {
        msg_oom();
        return nullptr;
    }
}

// A null `inner` passes straight through, so the result of a failed creation can be wrapped
// without a check.
std::shared_ptr<sector_source> keeping(std::shared_ptr<sector_source> inner,
                                       std::shared_ptr<entry_stream> stream) {
    if (!inner) {
        return nullptr;
    }
    try {
        return std::make_shared<keeping_source>(std::move(inner), std::move(stream));
    } catch (const std::bad_alloc&) {
        msg_oom();
        return nullptr;
    }
}

} // namespace archive_input
