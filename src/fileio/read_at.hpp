// Positional reads from a file descriptor that carry on over interruptions and short
// counts, so that callers see only "this many bytes", "the file ended" or "it failed".
#pragma once

#include <cerrno>
#include <cstdint>
#include <optional>
#include <span>

#include <sys/types.h>
#include <unistd.h>

namespace fileio {

// Reads from `pos` on until `out` is full or the file ends. Returns the number of bytes
// read, or nothing on a system error (errno says which).
inline std::optional<std::size_t> read_upto(int fd, std::uint64_t pos,
                                            std::span<std::uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t r =
            pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(pos + got));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            return std::nullopt;
        }
        if (r == 0) {
            break;
        }
        got += static_cast<std::size_t>(r);
    }
    return got;
}

// Reads exactly `out.size()` bytes at `pos`; false at the end of the file or on error.
inline bool read_exactly(int fd, std::uint64_t pos, std::span<std::uint8_t> out) {
    const std::optional<std::size_t> got = read_upto(fd, pos, out);
    return got && *got == out.size();
}

} // namespace fileio
