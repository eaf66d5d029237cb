// The POSIX calls the portable code makes, on Windows. The MinGW-w64 C library has most
// of them (open, read, fstat, fseeko/ftello with 64-bit offsets); this header adds the
// rest on Windows' own file APIs, and gives the flags and tests that mean nothing there
// (close-on-exec is the default for our descriptors, nothing is a socket or a link to
// the C library, no signal but Ctrl-C and Ctrl-Break comes) the value that says so. The
// build includes it first in every source file of the Windows build, and in no other.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

using sigset_t = _sigset_t;

// Every descriptor the code opens asks for close-on-exec; on Windows that means not
// inherited, and in binary mode (the C library's default is text, which would turn
// line ends and stop at Ctrl-Z).
#define O_CLOEXEC (_O_NOINHERIT | _O_BINARY)
// Opening a file never waits on Windows, and a link is followed by the system.
#define O_NONBLOCK 0
#define O_NOFOLLOW 0
#define F_GETFD 1
#define F_GETFL 3
#define F_SETFL 4
#define F_DUPFD_CLOEXEC 1030
#define S_IFSOCK 0140000
#define S_IFLNK 0120000
#define S_ISSOCK(m) (((m)&S_IFMT) == S_IFSOCK)
#define S_ISLNK(m) (((m)&S_IFMT) == S_IFLNK)
#define S_ISVTX 0
// Signals Windows never sends; ignoring them changes nothing.
#define SIGPIPE 13
#define SIGXFSZ 25
#define _SC_NPROCESSORS_ONLN 84
#define AT_FDCWD (-100)
#define RENAME_NOREPLACE 1

struct iovec {
    void* iov_base;
    std::size_t iov_len;
};

using cookie_read_function_t = ssize_t(void*, char*, std::size_t);
using cookie_write_function_t = ssize_t(void*, const char*, std::size_t);
using cookie_seek_function_t = int(void*, off64_t*, int);
using cookie_close_function_t = int(void*);
struct cookie_io_functions_t {
    cookie_read_function_t* read;
    cookie_write_function_t* write;
    cookie_seek_function_t* seek;
    cookie_close_function_t* close;
};

// Reads at `offset` without moving the descriptor's position.
ssize_t pread(int fd, void* buf, std::size_t count, off64_t offset);
ssize_t preadv(int fd, const iovec* iov, int count, off64_t offset);
ssize_t pwrite(int fd, const void* buf, std::size_t count, off64_t offset);
// F_GETFD and F_GETFL say whether the descriptor is open; F_SETFL changes nothing;
// F_DUPFD_CLOEXEC duplicates it.
int fcntl(int fd, int command, ...);
int fsync(int fd);
int fdatasync(int fd);
// Windows has no file links the C library sees: the same as stat.
int lstat(const char* path, struct stat* st);
ssize_t readlink(const char* path, char* buf, std::size_t size);
long sysconf(int name);
// Hard links and renames that never replace, on the wide file APIs.
int link(const char* from, const char* to);
int renameat2(int, const char* from, int, const char* to, unsigned flags);
// A read-only stream over a reader or bytes in memory: the C library on Windows cannot
// call back into a reader, so the bytes are read to their end at once into a temporary
// file that goes when the stream is closed.
std::FILE* fopencookie(void* cookie, const char* mode, cookie_io_functions_t io);
std::FILE* fmemopen(void* buf, std::size_t size, const char* mode);

inline int getc_unlocked(std::FILE* f) {
    return _getc_nolock(f);
}
