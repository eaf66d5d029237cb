#include "imgfile/output.hpp"

#include "msg/msg.hpp"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Creates `name` exclusively with mode 0666 less the umask, recorded as the file to
// remove when a signal ends the run. Returns the descriptor and sets `created` and
// `record`, or -1 with errno set.
int create_removable(std::string name, std::string& created, fileio::signal_cleanup& cleanup,
                     std::optional<fileio::signal_cleanup::id>& record) {
    const fileio::signals_held held;
    // Recorded first, so that nothing is left to undo if recording fails; the record
    // counts only once the file is ours.
    const std::optional<fileio::signal_cleanup::id> added = cleanup.add_file(name);
    if (!added) {
        errno = EMFILE; // never with the one output a run writes
        return -1;
    }
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int error = errno;
        cleanup.forget(*added);
        errno = error;
        return -1;
    }
    created = std::move(name);
    record = added;
    return fd;
}

std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15u;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    return x ^ (x >> 31);
}

// Creates "<folder>.<name>.XXXXXX" beside `target`, as fopen would create the output
// itself; a replaced file's owner, group and permissions carry over as far as this
// process may give them, as they would when fopen reused it. Returns the descriptor and
// sets `temp`, or -1 with errno set.
int create_temp(const std::string& target, const struct stat* replaced, std::string& temp,
                fileio::signal_cleanup& cleanup,
                std::optional<fileio::signal_cleanup::id>& record) {
    const std::size_t slash = target.rfind('/');
    const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
    // Short enough that the suffix never makes the name too long for the folder.
    constexpr std::size_t max_name_kept = 200;
    constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::uint64_t seed =
        mix(static_cast<std::uint64_t>(now.tv_nsec) ^ static_cast<std::uint64_t>(now.tv_sec) << 20 ^
            static_cast<std::uint64_t>(getpid()) << 40);
    for (int attempt = 0; attempt < 100; ++attempt) {
        seed = mix(seed);
        std::string name =
            target.substr(0, name_at) + "." + target.substr(name_at, max_name_kept) + ".";
        for (int i = 0; i < 6; ++i) {
            name += letters[(seed >> (6 * i)) % (sizeof letters - 1)];
        }
        const int fd = create_removable(std::move(name), temp, cleanup, record);
        if (fd >= 0) {
            if (replaced != nullptr) {
                // Root replacing another user's file gives it back to that user; anyone
                // else keeps at least the group when they belong to it. Ownership first:
                // changing it may clear permission bits.
                if (fchown(fd, replaced->st_uid, replaced->st_gid) != 0) {
                    [[maybe_unused]] const int ignored =
                        fchown(fd, static_cast<uid_t>(-1), replaced->st_gid);
                }
                fchmod(fd, replaced->st_mode & 0777);
            }
            return fd;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    return -1;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The path a write through `path` lands on: `path` with every symbolic link at its end
// followed, even to a file that does not exist yet. False (errno set) for a loop.
bool final_path(const std::string& path, std::string& out) {
    out = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (lstat(out.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            return true;
        }
        std::string to(PATH_MAX, '\0');
        const ssize_t n = readlink(out.c_str(), to.data(), to.size());
        if (n < 0) {
            return false;
        }
        to.resize(static_cast<std::size_t>(n));
        const std::size_t slash = out.rfind('/');
        out = to.front() == '/' || slash == std::string::npos ? to : out.substr(0, slash + 1) + to;
    }
    errno = ELOOP;
    return false;
}

// The folder that holds `path`.
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool may_override_ownership() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
    if (syscall(SYS_capget, &header, data.data()) != 0) {
        return geteuid() == 0;
    }
    return (data[CAP_TO_INDEX(CAP_FOWNER)].effective & CAP_TO_MASK(CAP_FOWNER)) != 0;
}

// Why the existing regular file `target` (of status `st`) cannot be replaced by renaming
// a new file over it, or null when it can: a folder where no file can be made, or a
// sticky folder where only the file's owner, the folder's owner or a process allowed to
// override ownership may replace an entry (the kernel's own rule).
std::string why_not_replaceable(const std::string& target, const struct stat& st) {
    const std::string folder = folder_of(target);
    if (faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        return "folder \"" + folder + "\": " + std::strerror(errno);
    }
    struct stat dir {};
    if (stat(folder.c_str(), &dir) == 0 && (dir.st_mode & S_ISVTX) != 0 && geteuid() != st.st_uid &&
        geteuid() != dir.st_uid && !may_override_ownership()) {
        return "folder \"" + folder + "\" is sticky and the file belongs to another user";
    }
    return {};
}

void refuse_replacing(const char* path, const std::string& why) {
    msg_error("Output file \"%s\" cannot be replaced safely: %s\n", path, why.c_str());
}

} // namespace

bool imgfile_output_acceptable(const char* path) {
    struct stat st {};
    if (stat(path, &st) != 0) {
        return true; // created later, or its error reported when it is opened
    }
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        msg_error("%s: %s\n", path, "Not a seekable file");
        return false;
    }
    // A character device (/dev/null, a terminal) holds no image to spoil.
    if (S_ISCHR(st.st_mode)) {
        return true;
    }
    constexpr std::array<std::pair<int, const char*>, 2> console{
        {{STDOUT_FILENO, "standard output"}, {STDERR_FILENO, "standard error"}}};
    for (const auto& [fd, name] : console) {
        struct stat c {};
        if (fstat(fd, &c) == 0 && same_file(st, c)) {
            msg_error("Output file \"%s\" is the %s; refusing to write the image into it\n", path,
                      name);
            return false;
        }
    }
    // A file the user may write but that cannot be replaced is refused now rather than
    // after the whole conversion (one the user may not write is refused when opened).
    std::string target;
    if (S_ISREG(st.st_mode) && final_path(path, target)) {
        const int probe = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (probe >= 0) {
            ::close(probe);
            if (const std::string why = why_not_replaceable(target, st); !why.empty()) {
                refuse_replacing(path, why);
                return false;
            }
        }
    }
    return true;
}

imgfile_output::~imgfile_output() {
    discard();
}

void imgfile_output::discard() {
    if (stream_ != nullptr) {
        std::fclose(stream_);
        stream_ = nullptr;
    }
    // A file still here was never put in place.
    if (!temp_.empty()) {
        const fileio::signals_held held;
        unlink(temp_.c_str());
        cleanup_.forget(*record_);
        record_.reset();
        temp_.clear();
    }
}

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
    // A link is followed to where it leads, existing or not: the new file is made beside
    // its final target and renamed over that, so the link stays a link.
    const bool resolved = final_path(path_, target_);
    struct stat st {};
    const bool exists = stat(path, &st) == 0;
    const bool missing = !exists && errno == ENOENT && resolved;
    const bool empty_name = path_.empty() || path_.back() == '/';
    // Through a temporary file: a regular file, or a new one.
    const bool via_temp = !empty_name && (exists ? S_ISREG(st.st_mode) && resolved : missing);
    if (via_temp && exists) {
        // Renaming would replace even a file we may not write: refuse what fopen would.
        const int probe = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (probe < 0) {
            msg_perror(path);
            return false;
        }
        ::close(probe);
    }

    int fd = -1;
    if (via_temp) {
        fd = create_temp(target_, exists ? &st : nullptr, temp_, cleanup_, record_);
        if (fd < 0 && exists) {
            // Writing in place would spoil the earlier file if the run then failed.
            refuse_replacing(path,
                             "folder \"" + folder_of(target_) + "\": " + std::strerror(errno));
            return false;
        }
        rename_ = fd >= 0;
    }
    if (fd < 0 && missing && !empty_name) {
        // No temporary file could be made beside a new output: write it directly, as
        // fopen(path, "wb") would, and remove it again if the run fails.
        fd = create_removable(target_, temp_, cleanup_, record_);
    } else if (fd < 0) {
        // Directly, as fopen(path, "wb") would, for whatever does not take a temporary
        // file. Opened without waiting, so that a pipe put there since the earlier check
        // is refused rather than waited on.
        fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
    }
    struct stat opened {};
    if (fd >= 0 && fstat(fd, &opened) == 0 &&
        (S_ISFIFO(opened.st_mode) || S_ISSOCK(opened.st_mode))) {
        ::close(fd);
        msg_error("%s: %s\n", path, "Not a seekable file");
        return false;
    }
    const int flags = fd < 0 ? -1 : fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        msg_perror(path);
        if (fd >= 0) {
            ::close(fd);
        }
        discard();
        return false;
    }
    stream_ = fdopen(fd, "wb");
    if (stream_ == nullptr) {
        msg_perror(path);
        ::close(fd);
        discard();
        return false;
    }
    return true;
}

bool imgfile_output::commit() {
    // A full disk may show only when the last buffered bytes are written out or the file
    // is closed; either is a failed write like any other.
    const bool flushed = std::fflush(stream_) == 0 && std::ferror(stream_) == 0;
    const bool closed = std::fclose(stream_) == 0;
    stream_ = nullptr;
    if (!flushed || !closed) {
        const int error = errno;
        msg_error("Failed to write to output file\n");
        msg_error("%s: %s\n", path_.c_str(), std::strerror(error));
        return false;
    }
    if (temp_.empty()) {
        committed_ = true;
        return true;
    }
    int error = 0;
    {
        const fileio::signals_held held;
        if (!rename_ || std::rename(temp_.c_str(), target_.c_str()) == 0) {
            committed_ = true;
        } else {
            error = errno;
            unlink(temp_.c_str());
        }
        cleanup_.forget(*record_);
        record_.reset();
    }
    temp_.clear();
    if (!committed_) {
        errno = error;
        msg_perror(path_.c_str());
        return false;
    }
    return true;
}
