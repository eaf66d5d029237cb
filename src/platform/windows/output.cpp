// Windows: the image is written to a temporary file beside the output and moved over it
// with MoveFileExW (replacing, written through) once complete. Owners, permissions and
// sticky folders have no counterpart here; a device name (NUL, CON) is written directly.
#include "imgfile/output.hpp"

#include "msg/msg.hpp"
#include "platform/windows/wide.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace {

// Index just past the last separator or drive colon: 7 for "C:\out\a.iso", 2 for "C:a.iso", 0 for
// a bare name. A path ending in a separator gives its own size, which open_stream takes as having
// no file name.
std::size_t name_start(const std::string& path) {
    const std::size_t sep = path.find_last_of("/\\:");
    return sep == std::string::npos ? 0 : sep + 1;
}

// Keeps the trailing separator, and gives "." for a bare name, which lies in the current folder.
std::string folder_of(const std::string& path) {
    const std::size_t at = name_start(path);
    return at == 0 ? "." : path.substr(0, at);
}

void report(const char* path, DWORD error) {
    msg_error("%s: %s\n", path, platform::error_text(error).c_str());
}

// The same file, by volume and index.
bool same_file(HANDLE a, HANDLE b) {
    BY_HANDLE_FILE_INFORMATION x{};
    BY_HANDLE_FILE_INFORMATION y{};
    // A failed query on either handle counts as "not the same".
    return GetFileInformationByHandle(a, &x) != 0 && GetFileInformationByHandle(b, &y) != 0 &&
           x.dwVolumeSerialNumber == y.dwVolumeSerialNumber &&
           x.nFileIndexHigh == y.nFileIndexHigh && x.nFileIndexLow == y.nFileIndexLow;
}

// Decides whether open_stream may go through a temporary file. A missing file qualifies, but a
// missing folder gives a different error and so returns false, which leaves the direct open to
// report it. `exists` is set on every path.
bool is_regular_or_missing(const std::string& path, bool& exists) {
    const DWORD attributes = GetFileAttributesW(platform::wide(path).c_str());
    exists = attributes != INVALID_FILE_ATTRIBUTES;
    if (!exists) {
        return GetLastError() == ERROR_FILE_NOT_FOUND;
    }
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Scrambles 64 bits in wrapping unsigned arithmetic. Each step can be undone, so different inputs
// never give the same result, and seeds that are close together still give unlike names.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15u;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    return x ^ (x >> 31);
}

} // namespace

// Checks an existing output before anything is written. Opening with no access rights and
// OPEN_EXISTING neither creates nor alters the file.
bool imgfile_output_acceptable(const char* path) {
    const HANDLE h = CreateFileW(platform::wide(path).c_str(), 0,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return true; // created later, or its error reported when it is opened
    }
    const DWORD type = GetFileType(h);
    bool ok = true;
    if (type == FILE_TYPE_PIPE) {
        msg_error("%s: %s\n", path, "Not a seekable file");
        ok = false;
    } else if (type == FILE_TYPE_DISK) {
        // A standard stream redirected to a file is compared by file identity, so the clash is
        // found even when the two were named differently.
        constexpr std::pair<DWORD, const char*> console[] = {{STD_OUTPUT_HANDLE, "standard output"},
                                                             {STD_ERROR_HANDLE, "standard error"}};
        for (const auto& [which, name] : console) {
            const HANDLE c = GetStdHandle(which);
            // Once `ok` is false the second stream is skipped, so a file that receives both
            // streams is reported once.
            if (ok && c != nullptr && c != INVALID_HANDLE_VALUE &&
                GetFileType(c) == FILE_TYPE_DISK && same_file(h, c)) {
                msg_error("Output file \"%s\" is the %s; refusing to write the image into it\n",
                          path, name);
                ok = false;
            }
        }
    }
    CloseHandle(h);
    return ok;
}

// After a successful commit there is no stream and no temporary name left, so this does nothing;
// otherwise the unfinished file is removed.
imgfile_output::~imgfile_output() {
    discard();
}

// May be called repeatedly and at any stage, since each part is cleared once dealt with. The
// stream is closed first because a file deleted while open lingers until its last handle closes.
void imgfile_output::discard() {
    if (stream_ != nullptr) {
        std::fclose(stream_);
        stream_ = nullptr;
    }
    if (!temp_.empty()) {
        const fileio::signals_held held;
        DeleteFileW(platform::wide(temp_).c_str());
        // record_ is set whenever temp_ is not empty: open_stream fills both together.
        cleanup_.forget(*record_);
        record_.reset();
        temp_.clear();
    }
}

// Building paths and names can run out of memory at any point in open_stream; discard then removes
// whatever had been set up.
bool imgfile_output::open(const char* path) {
    try {
        return open_stream(path);
    } catch (const std::bad_alloc&) {
        msg_oom();
        discard();
        return false;
    }
}

bool imgfile_output::open_stream(const char* path) {
    path_ = path;
    target_ = path_;
    bool exists = false;
    // A name that is empty or ends in a separator has no file part to build a temporary name from,
    // so it takes the direct route.
    const bool empty_name = path_.empty() || name_start(path_) == path_.size();
    const bool via_temp = !empty_name && is_regular_or_missing(path_, exists);
    if (via_temp && exists) {
        // Moving would replace even a file we may not write: refuse what fopen would.
        const HANDLE probe = CreateFileW(platform::wide(path_).c_str(), GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, 0, nullptr);
        if (probe == INVALID_HANDLE_VALUE) {
            report(path, GetLastError());
            return false;
        }
        CloseHandle(probe);
    }

    HANDLE h = INVALID_HANDLE_VALUE;
    if (via_temp) {
        const std::size_t at = name_start(target_);
        constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        std::uint64_t seed =
            mix(GetTickCount64() ^ static_cast<std::uint64_t>(GetCurrentProcessId()) << 40);
        DWORD error = ERROR_FILE_EXISTS;
        // Only a name collision leads to another attempt; any other error ends the loop and is
        // reported below.
        for (int attempt = 0; attempt < 100 && error == ERROR_FILE_EXISTS; ++attempt) {
            seed = mix(seed);
            // Same folder as the target, so the final move stays on one volume: "out\a.iso"
            // becomes "out\.a.iso." plus six letters or digits. The name part is cut at 200
            // characters to leave room for the additions.
            std::string name = target_.substr(0, at) + "." + target_.substr(at, 200) + ".";
            for (int i = 0; i < 6; ++i) {
                // The -1 leaves out the string's terminating null, so the index stays within the
                // 62 characters.
                name += letters[(seed >> (6 * i)) % (sizeof letters - 1)];
            }
            // The name is registered before the file is created, and both happen while signals are
            // held, so no file exists that the cleanup does not know of.
            const fileio::signals_held held;
            const std::optional<fileio::signal_cleanup::id> added = cleanup_.add_file(name);
            if (!added) {
                error = ERROR_TOO_MANY_OPEN_FILES;
                break;
            }
            // CREATE_NEW fails on an existing name instead of opening a file that belongs to
            // someone else.
            h = CreateFileW(platform::wide(name).c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
            if (h == INVALID_HANDLE_VALUE) {
                error = GetLastError();
                cleanup_.forget(*added);
                continue;
            }
            temp_ = std::move(name);
            record_ = added;
            break;
        }
        if (h == INVALID_HANDLE_VALUE) {
            if (exists) {
                // Writing in place would spoil the earlier file if the run then failed.
                msg_error("Output file \"%s\" cannot be replaced safely: folder \"%s\": %s\n", path,
                          folder_of(target_).c_str(), platform::error_text(error).c_str());
            } else {
                report(path, error);
            }
            return false;
        }
        rename_ = true;
    } else {
        // A device (NUL, CON) or a name that is no file: opened directly, as fopen would.
        h = CreateFileW(platform::wide(path_).c_str(), GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            report(path, GetLastError());
            return false;
        }
        if (GetFileType(h) == FILE_TYPE_PIPE) {
            CloseHandle(h);
            msg_error("%s: %s\n", path, "Not a seekable file");
            return false;
        }
        // OPEN_ALWAYS keeps old contents, so a disk file is cut to nothing here, at position 0.
        if (GetFileType(h) == FILE_TYPE_DISK) {
            SetEndOfFile(h);
        }
    }
    // On success the descriptor owns the handle, and later the stream owns the descriptor. Each
    // failure path therefore closes only the outermost owner.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        msg_perror(path);
        discard();
        return false;
    }
    stream_ = _fdopen(fd, "wb");
    if (stream_ == nullptr) {
        msg_perror(path);
        _close(fd);
        discard();
        return false;
    }
    return true;
}

// Needs a successful open first. Success is reported only once the data is flushed, closed and,
// where a temporary file is used, moved over the target.
bool imgfile_output::commit() {
    // ferror also catches a write that failed earlier, even if this last flush succeeds. The
    // stream is closed in either case, and a temporary file left by a failure here goes in
    // discard.
    const bool flushed = std::fflush(stream_) == 0 && std::ferror(stream_) == 0;
    const bool closed = std::fclose(stream_) == 0;
    stream_ = nullptr;
    if (!flushed || !closed) {
        // Saved before the first message, which could change errno.
        const int error = errno;
        msg_error("Failed to write to output file\n");
        msg_error("%s: %s\n", path_.c_str(), std::strerror(error));
        return false;
    }
    if (temp_.empty()) {
        committed_ = true;
        return true;
    }
    DWORD error = 0;
    {
        // The move and the dropping of the cleanup record are one step as far as signals go. If
        // the move fails, the temporary file is deleted.
        const fileio::signals_held held;
        if (!rename_ || MoveFileExW(platform::wide(temp_).c_str(), platform::wide(target_).c_str(),
                                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0) {
            committed_ = true;
        } else {
            error = GetLastError();
            DeleteFileW(platform::wide(temp_).c_str());
        }
        cleanup_.forget(*record_);
        record_.reset();
    }
    // Emptied because record_ is already gone; discard would otherwise dereference it.
    temp_.clear();
    if (!committed_) {
        report(path_.c_str(), error);
        return false;
    }
    return true;
}
