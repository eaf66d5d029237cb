// Sources of stored sectors in files: the input image's own stream and data files.
#include "track/source.hpp"

#include "fileio/locate.hpp"
#include "msg/msg.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr std::uint32_t RAW = 2352;

// Reads positionally from a descriptor. Stored sectors lie `stride` bytes apart from
// `offset`; the converter wants them `RAW` bytes apart in its slots, so each sector gets
// an iovec of its own, and the bytes a raw sector may carry behind its 2352 (subchannel
// data, say) are read into a scratch area and dropped.
class fd_reader {
  public:
    fd_reader(std::uint64_t offset, std::uint32_t stride) : offset_(offset), stride_(stride) {}

    // A first sector beyond what the system can address cannot be read.
    bool addressable() const {
        return offset_ <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    }

    std::uint32_t read(int fd, std::uint64_t first, std::span<std::uint8_t> slots,
                       const sector_placement& p, std::string& error) const {
        const auto count = static_cast<std::uint32_t>(slots.size() / RAW);
        std::uint64_t pos = 0;
        if (__builtin_mul_overflow(first, std::uint64_t{stride_}, &pos) ||
            __builtin_add_overflow(pos, offset_, &pos) ||
            pos > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
            error = "Failed to seek in input file";
            return 0;
        }
        if (stride_ < p.size) {
            error = "Invalid sector size in input";
            return 0;
        }
        const std::uint32_t gap = stride_ - p.size;
        std::uint32_t done = 0;
        while (done < count) {
            // One preadv for as many sectors as its iovec limit allows, when the bytes
            // between two sectors fit the scratch area; one sector at a time otherwise.
            const std::uint32_t n =
                gap <= scratch_size ? std::min<std::uint32_t>(count - done, max_run) : 1;
            std::array<iovec, 2 * max_run> iov{};
            std::size_t parts = 0;
            for (std::uint32_t i = 0; i < n; ++i) {
                iov[parts++] = {slots.data() + std::size_t{done + i} * RAW + p.offset, p.size};
                if (gap != 0 && gap <= scratch_size && i + 1 < n) {
                    iov[parts++] = {scratch_.data(), gap};
                }
            }
            const std::uint64_t want = std::uint64_t{n - 1} * stride_ + p.size;
            const std::uint64_t got = read_all(fd, iov.data(), parts, pos, want);
            // Sectors read whole: each needs only its own bytes, not those behind it.
            const std::uint32_t whole =
                got < p.size ? 0
                             : static_cast<std::uint32_t>(
                                   std::min<std::uint64_t>((got - p.size) / stride_ + 1, n));
            done += whole;
            if (whole < n) {
                return done;
            }
            pos += std::uint64_t{n} * stride_;
        }
        return done;
    }

    std::uint64_t offset() const { return offset_; }
    std::uint32_t stride() const { return stride_; }
    // The errno value of the read that last stopped short, 0 when it met the end.
    int error() const { return errno_; }

  private:
    static constexpr std::uint32_t max_run = 256;
    static constexpr std::uint32_t scratch_size = 4096;

    // Bytes read before the end of the file, an error, or `want`.
    std::uint64_t read_all(int fd, iovec* iov, std::size_t parts, std::uint64_t pos,
                           std::uint64_t want) const {
        errno_ = 0;
        std::uint64_t got = 0;
        while (got < want && parts > 0) {
            const ssize_t r =
                preadv(fd, iov, static_cast<int>(parts), static_cast<off_t>(pos + got));
            if (r < 0 && errno == EINTR) {
                continue;
            }
            if (r <= 0) {
                errno_ = r < 0 ? errno : 0;
                break;
            }
            auto left = static_cast<std::size_t>(r);
            got += left;
            // Step past what was filled, for the rare read that stops short mid-file.
            while (parts > 0 && left >= iov->iov_len) {
                left -= iov->iov_len;
                ++iov;
                --parts;
            }
            if (parts > 0) {
                iov->iov_base = static_cast<std::uint8_t*>(iov->iov_base) + left;
                iov->iov_len -= left;
            }
        }
        return std::min(got, want);
    }

    std::uint64_t offset_;
    std::uint32_t stride_;
    mutable std::array<std::uint8_t, scratch_size> scratch_{};
    mutable int errno_ = 0;
};

// The name a descriptor was opened under, for a stream borrowed without its path.
std::string name_of(int fd) {
    std::array<char, 4096> buf{};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size() - 1);
    return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : "input file";
}

// Sectors in a file: the input image's own stream, borrowed, or a data file that open()
// opens and the source closes.
class file_source final : public sector_source {
  public:
    file_source(int fd, std::string path, std::uint64_t offset, std::uint32_t stride)
        : path_(std::move(path)), reader_(offset, stride), fd_(fd) {}
    file_source(const file_source&) = delete;
    file_source& operator=(const file_source&) = delete;
    ~file_source() override {
        if (owned_) {
            ::close(fd_);
        }
    }

    bool open() override {
        if (fd_ < 0) {
            fd_ = source_open_data_file(path_.c_str());
            if (fd_ < 0) {
                return false;
            }
            owned_ = true;
        }
        if (!reader_.addressable()) {
            msg_error("Failed to seek in input file\n");
            return false;
        }
        return true;
    }
    void close() override {
        if (owned_) {
            ::close(fd_);
            fd_ = -1;
            owned_ = false;
        }
    }
    std::uint32_t read(std::uint64_t first, std::span<std::uint8_t> slots,
                       const sector_placement& p, std::string& error) override {
        return reader_.read(fd_, first, slots, p, error);
    }
#if defined(__linux__)
    bool copies() const override {
        return copies_ && reader_.stride() == RAW;
    }
    bool copy_to(int out, off_t at, std::uint64_t first, std::uint32_t count) override {
        std::uint64_t pos = 0;
        if (!copies() || __builtin_mul_overflow(first, std::uint64_t{RAW}, &pos) ||
            __builtin_add_overflow(pos, reader_.offset(), &pos) ||
            pos > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
            return false;
        }
        // A file that ends early is left to the usual read, which says so; nothing is
        // copied that the output would not have held.
        struct stat st {};
        if (fstat(fd_, &st) != 0 || static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0)) <
                                        pos + std::uint64_t{count} * RAW) {
            return false;
        }
        auto in = static_cast<off_t>(pos);
        off_t to = at;
        std::size_t left = std::size_t{count} * RAW;
        while (left != 0) {
            const ssize_t n = ::copy_file_range(fd_, &in, out, &to, left, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                // Whatever the reason, the sectors are read the usual way; a system
                // that cannot copy between these files is not asked again.
                if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                              errno == EOPNOTSUPP || errno == EBADF)) {
                    copies_ = false;
                }
                return false;
            }
            left -= static_cast<std::size_t>(n);
        }
        return true;
    }
#endif
    side_by_side sharing() const override {
        return {true, false, this};
    }
    const std::string* data_file() const override {
        return path_.empty() ? nullptr : &path_;
    }
    std::string short_read_reason(std::uint64_t needed) const override {
        const std::string name = path_.empty() ? name_of(fd_) : path_;
        if (reader_.error() != 0) {
            return name + ": " + std::strerror(reader_.error());
        }
        struct stat st {};
        if (fstat(fd_, &st) != 0) {
            return name + ": " + std::strerror(errno);
        }
        const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
        const std::uint64_t held = size > reader_.offset() && reader_.stride() != 0
                                       ? (size - reader_.offset()) / reader_.stride()
                                       : 0;
        return name + ": file ends at sector " + std::to_string(held) + " of " +
               std::to_string(needed);
    }

  private:
    std::string path_; // empty for the borrowed stream
    fd_reader reader_;
    int fd_;
    bool owned_ = false;
    bool copies_ = true; // until the system refuses a copy between these files
};

// Sectors in a stream with no descriptor of its own (a decoding filter), read through
// the C library, seeking only where the sectors are not consecutive.
class stdio_source final : public sector_source {
  public:
    stdio_source(std::FILE* stream, std::uint64_t offset, std::uint32_t stride)
        : stream_(stream), offset_(offset), stride_(stride) {}

    std::uint32_t read(std::uint64_t first, std::span<std::uint8_t> slots,
                       const sector_placement& p, std::string& error) override {
        const auto count = static_cast<std::uint32_t>(slots.size() / RAW);
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint64_t pos = 0;
            if (__builtin_mul_overflow(first + i, std::uint64_t{stride_}, &pos) ||
                __builtin_add_overflow(pos, offset_, &pos) ||
                pos > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
                error = "Failed to seek in input file";
                return i;
            }
            if (pos != at_ && fseeko(stream_, static_cast<off_t>(pos), SEEK_SET) != 0) {
                at_ = ~std::uint64_t{0};
                error = "Failed to seek in input file";
                return i;
            }
            at_ = pos;
            const std::size_t got =
                std::fread(slots.data() + std::size_t{i} * RAW + p.offset, 1, p.size, stream_);
            at_ += got;
            if (got != p.size) {
                at_ = ~std::uint64_t{0};
                std::clearerr(stream_);
                error = "Incomplete read from input file";
                return i;
            }
        }
        return count;
    }

  private:
    std::FILE* stream_;
    std::uint64_t offset_;
    std::uint32_t stride_;
    std::uint64_t at_ = ~std::uint64_t{0}; // the stream's position, when known
};

template <typename Source, typename... Args> std::shared_ptr<sector_source> make(Args&&... args) {
    try {
        return std::make_shared<Source>(std::forward<Args>(args)...);
    } catch (const std::bad_alloc&) {
        msg_oom();
        return nullptr;
    }
}

} // namespace

int source_open_data_file(const char* path) {
    // Names read from inside an archive never reach the disk.
    if (fileio::data_namespace::current() != nullptr) {
        msg_error("%s: %s\n", path, "not a file on disk");
        return -1;
    }
    if (std::string reason; !fileio::confined(path, reason)) {
        msg_error("%s: %s\n", path, reason.c_str());
        return -1;
    }
    // Looked at before opening too: a socket cannot be opened at all.
    struct stat st {};
    const auto refused = [&] {
        if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
            msg_error("%s: %s\n", path, "Not a seekable file");
            return true;
        }
        return false;
    };
    if (stat(path, &st) == 0 && refused()) {
        return -1;
    }
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        msg_perror(path);
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &st) != 0 || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        msg_perror(path);
    } else if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        msg_perror(path);
    } else if (!refused()) {
        return fd;
    }
    ::close(fd);
    return -1;
}

std::shared_ptr<sector_source> source_from_stream(std::FILE* stream, std::uint64_t offset,
                                                  std::uint32_t stride) {
    if (fileno(stream) < 0) {
        return make<stdio_source>(stream, offset, stride);
    }
    return make<file_source>(fileno(stream), std::string{}, offset, stride);
}

std::shared_ptr<sector_source> source_from_path(std::string path, std::uint64_t offset,
                                                std::uint32_t stride) {
    if (fileio::data_namespace* ns = fileio::data_namespace::current()) {
        return ns->source(path, offset, stride);
    }
    return make<file_source>(-1, std::move(path), offset, stride);
}
