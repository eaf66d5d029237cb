/*
 * Implements a set of POSIX and GNU calls on top of Win32 and the C runtime, with Win32 errors
 * translated into errno. Positional reads and writes share one helper that carries the offset in
 * an OVERLAPPED and then restores the descriptor's position. Streams over a cookie or a memory
 * block are made by copying all the content into a self-deleting temporary file and rewinding it,
 * so they are snapshots and not live views.
 */
#include "platform/windows/posix.hpp"
#include "platform/windows/wide.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

namespace {

// A descriptor that is not open gives INVALID_HANDLE_VALUE, which callers turn into EBADF.
HANDLE handle_of(int fd) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// One positional transfer of at most 1 GiB; the descriptor's own position is put back,
// for a stream that reads the same descriptor.
template <typename Transfer>
ssize_t at_offset(int fd, std::size_t count, off64_t offset, Transfer transfer) {
    const HANDLE h = handle_of(fd);
    if (h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    LARGE_INTEGER here{};
    const LARGE_INTEGER zero{};
    // Fails on a handle that cannot seek; there is then no position to put back.
    const bool kept = SetFilePointerEx(h, zero, &here, FILE_CURRENT) != 0;
    OVERLAPPED at{};
    // The 64-bit offset goes in as two halves: 5 GiB is 0x140000000, giving Offset 0x40000000 and
    // OffsetHigh 1.
    at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset));
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    DWORD done = 0;
    // A larger request is cut short, not refused, so callers must be ready for a count below what
    // they asked for.
    const auto n = static_cast<DWORD>(std::min<std::size_t>(count, std::size_t{1} << 30));
    const bool ok = transfer(h, n, &done, &at);
    // Read before the position is restored, since that call can overwrite the last error.
    const DWORD error = ok ? 0 : GetLastError();
    if (kept) {
        SetFilePointerEx(h, here, nullptr, FILE_BEGIN);
    }
    if (!ok) {
        // A read at or past the end fails with this error when an OVERLAPPED is given; POSIX
        // callers expect 0.
        if (error == ERROR_HANDLE_EOF) {
            return 0;
        }
        errno = platform::errno_of(error);
        return -1;
    }
    return static_cast<ssize_t>(done);
}

// A temporary file that goes when its last handle closes, as a read-write stream.
std::FILE* temporary_stream() {
    std::wstring folder(MAX_PATH + 1, L'\0');
    const DWORD n = GetTempPathW(static_cast<DWORD>(folder.size()), folder.data());
    // When the buffer is too small the call returns the size it needs, hence the upper check.
    if (n == 0 || n > folder.size()) {
        errno = ENOENT;
        return nullptr;
    }
    folder.resize(n);
    std::wstring name(MAX_PATH + 1, L'\0');
    // With 0 as the number, this picks a unique name and also creates the file. That is why it is
    // reopened with CREATE_ALWAYS below, and deleted by hand if that fails.
    if (GetTempFileNameW(folder.c_str(), L"dcv", 0, name.data()) == 0) {
        errno = platform::errno_of(GetLastError());
        return nullptr;
    }
    const HANDLE h =
        CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                    CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errno = platform::errno_of(GetLastError());
        DeleteFileW(name.c_str());
        return nullptr;
    }
    // From here the descriptor owns the handle, so closing the stream closes the handle and
    // thereby deletes the file.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    std::FILE* f = _fdopen(fd, "w+b");
    if (f == nullptr) {
        _close(fd);
    }
    return f;
}

} // namespace

ssize_t pread(int fd, void* buf, std::size_t count, off64_t offset) {
    return at_offset(fd, count, offset, [&](HANDLE h, DWORD n, DWORD* done, OVERLAPPED* at) {
        return ReadFile(h, buf, n, done, at) != 0;
    });
}

ssize_t pwrite(int fd, const void* buf, std::size_t count, off64_t offset) {
    return at_offset(fd, count, offset, [&](HANDLE h, DWORD n, DWORD* done, OVERLAPPED* at) {
        return WriteFile(h, buf, n, done, at) != 0;
    });
}

// Fills the buffers one after another with separate reads. A short read ends the loop: with two
// 4096-byte buffers and 5000 bytes left, the reads give 4096 and 904, and 5000 is returned. An
// error after some bytes have arrived returns those bytes instead of -1.
ssize_t preadv(int fd, const iovec* iov, int count, off64_t offset) {
    ssize_t total = 0;
    for (int i = 0; i < count; ++i) {
        const ssize_t r = pread(fd, iov[i].iov_base, iov[i].iov_len, offset + total);
        if (r < 0) {
            return total > 0 ? total : -1;
        }
        total += r;
        if (static_cast<std::size_t>(r) < iov[i].iov_len) {
            break;
        }
    }
    return total;
}

// The optional argument is never read: the flag commands answer 0 and change nothing.
int fcntl(int fd, int command, ...) {
    if (handle_of(fd) == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    switch (command) {
    case F_GETFD:
    case F_GETFL:
    case F_SETFL:
        return 0;
    case F_DUPFD_CLOEXEC:
        return _dup(fd);
    default:
        errno = EINVAL;
        return -1;
    }
}

int fsync(int fd) {
    return _commit(fd);
}

int fdatasync(int fd) {
    return _commit(fd);
}

// Only a failed stat is an error. If the identity cannot be read, the C library's own values stay
// and the call still succeeds.
int lstat(const char* path, struct stat* st) {
    if (stat(path, st) != 0) {
        return -1;
    }
    // The C library leaves the inode 0: the volume and file index tell files apart.
    const HANDLE h = CreateFileW(platform::wide(path).c_str(), 0,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    if (h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &info) != 0) {
        st->st_dev = static_cast<decltype(st->st_dev)>(info.dwVolumeSerialNumber);
        st->st_ino = static_cast<decltype(st->st_ino)>(info.nFileIndexLow ^ info.nFileIndexHigh);
    }
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
    }
    return 0;
}

ssize_t readlink(const char*, char*, std::size_t) {
    errno = EINVAL; // nothing is a link to the C library
    return -1;
}

long sysconf(int name) {
    if (name == _SC_NPROCESSORS_ONLN) {
        // hardware_concurrency may return 0 when the count is unknown; callers get at least 1.
        return static_cast<long>(std::max(1u, std::thread::hardware_concurrency()));
    }
    errno = EINVAL;
    return -1;
}

int link(const char* from, const char* to) {
    // The Win32 call takes the new name first, the reverse of link.
    if (CreateHardLinkW(platform::wide(to).c_str(), platform::wide(from).c_str(), nullptr) == 0) {
        errno = platform::errno_of(GetLastError());
        return -1;
    }
    return 0;
}

// Both folder descriptors are ignored, so relative names start from the current folder. With
// RENAME_NOREPLACE an existing target makes the move fail.
int renameat2(int, const char* from, int, const char* to, unsigned flags) {
    const DWORD how =
        MOVEFILE_WRITE_THROUGH | ((flags & RENAME_NOREPLACE) != 0 ? 0 : MOVEFILE_REPLACE_EXISTING);
    if (MoveFileExW(platform::wide(from).c_str(), platform::wide(to).c_str(), how) == 0) {
        errno = platform::errno_of(GetLastError());
        return -1;
    }
    return 0;
}

// Reads the cookie to its end before returning, in blocks of 1 MiB, and closes it once the copy is
// complete. The mode and the other callbacks are not used.
std::FILE* fopencookie(void* cookie, const char*, cookie_io_functions_t io) {
    std::FILE* f = temporary_stream();
    if (f == nullptr) {
        return nullptr;
    }
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = io.read(cookie, buffer.data(), buffer.size());
        if (n < 0 || (n > 0 && std::fwrite(buffer.data(), 1, static_cast<std::size_t>(n), f) !=
                                   static_cast<std::size_t>(n))) {
            // Saved because fclose may change errno; a callback that failed without setting it is
            // reported as EIO.
            const int error = errno;
            std::fclose(f);
            errno = error == 0 ? EIO : error;
            return nullptr;
        }
        if (n == 0) {
            break;
        }
    }
    if (io.close != nullptr) {
        io.close(cookie);
    }
    // Rewound so that the caller's first read starts at the beginning.
    if (std::fflush(f) != 0 || std::fseek(f, 0, SEEK_SET) != 0) {
        std::fclose(f);
        return nullptr;
    }
    return f;
}

// The stream holds a copy, so the buffer may be freed afterwards, and writes to the stream do not
// reach it.
std::FILE* fmemopen(void* buf, std::size_t size, const char*) {
    std::FILE* f = temporary_stream();
    if (f == nullptr) {
        return nullptr;
    }
    if (std::fwrite(buf, 1, size, f) != size || std::fflush(f) != 0 ||
        std::fseek(f, 0, SEEK_SET) != 0) {
        std::fclose(f);
        return nullptr;
    }
    return f;
}
