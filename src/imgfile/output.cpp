#include "imgfile/output.hpp"

#include "msg/msg.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The signals that end a run from outside; a temporary file must not outlive them.
constexpr std::array<int, 3> ending_signals{SIGINT, SIGTERM, SIGHUP};

// The temporary file to remove if one of those signals ends the process. Prepared before
// the file exists, so the handler only reads it.
std::atomic<const char*> temp_to_remove{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free);

// Async-signal-safe: removes the temporary file, then lets the signal end the process
// as it would have without us.
extern "C" void remove_temp_and_end(int sig) {
    if (const char* path = temp_to_remove.load(); path != nullptr) {
        unlink(path);
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Installs the handler for signals left at their default action (an ignored signal stays
// ignored, and a handler the embedding program set stays in place) and restores them on
// destruction.
class signal_cleanup {
  public:
    signal_cleanup() {
        struct sigaction ours {};
        ours.sa_handler = remove_temp_and_end;
        sigemptyset(&ours.sa_mask);
        for (std::size_t i = 0; i < ending_signals.size(); ++i) {
            struct sigaction old {};
            if (sigaction(ending_signals[i], nullptr, &old) == 0 &&
                (old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_DFL) {
                installed_[i] = sigaction(ending_signals[i], &ours, nullptr) == 0;
            }
        }
    }
    ~signal_cleanup() {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        for (std::size_t i = 0; i < ending_signals.size(); ++i) {
            if (installed_[i]) {
                sigaction(ending_signals[i], &dfl, nullptr);
            }
        }
    }
    signal_cleanup(const signal_cleanup&) = delete;
    signal_cleanup& operator=(const signal_cleanup&) = delete;

  private:
    std::array<bool, ending_signals.size()> installed_{};
};

// Holds the ending signals back while the temporary file and the record of it change
// together (created, renamed or removed); a signal that came meanwhile is delivered
// when the scope ends.
class signals_held {
  public:
    signals_held() {
        sigset_t set;
        sigemptyset(&set);
        for (const int sig : ending_signals) {
            sigaddset(&set, sig);
        }
        sigprocmask(SIG_BLOCK, &set, &old_);
    }
    ~signals_held() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;

  private:
    sigset_t old_{};
};

// Installed while a temporary file exists.
std::optional<signal_cleanup> cleanup_handlers;

std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15u;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    return x ^ (x >> 31);
}

// Creates "<folder>.<name>.XXXXXX" beside `target` with mode 0666 less the umask, as
// fopen would create the output itself; a replaced file's permissions carry over, as
// they would when fopen reused it. Returns the descriptor and sets `temp`, or -1 with
// errno set.
int create_temp(const std::string& target, const struct stat* replaced, std::string& temp) {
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
        int fd = -1;
        if (!cleanup_handlers) {
            cleanup_handlers.emplace();
        }
        {
            const signals_held held;
            fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                temp = std::move(name);
                temp_to_remove.store(temp.c_str());
            }
        }
        if (fd >= 0) {
            if (replaced != nullptr) {
                fchmod(fd, replaced->st_mode & 0777);
            }
            return fd;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    const int error = errno;
    cleanup_handlers.reset();
    errno = error;
    return -1;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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
    // A temporary file still here was never renamed into place.
    if (!temp_.empty()) {
        {
            const signals_held held;
            unlink(temp_.c_str());
            temp_to_remove.store(nullptr);
        }
        cleanup_handlers.reset();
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
    target_ = path;
    struct stat st {};
    struct stat link {};
    const bool exists = stat(path, &st) == 0;
    const bool missing = !exists && errno == ENOENT;
    const bool is_link = lstat(path, &link) == 0 && S_ISLNK(link.st_mode);
    const bool empty_name = path_.empty() || path_.back() == '/';
    // Through a temporary file: a regular file, or a new one (not through a link that
    // points nowhere yet; that one is created through the link, directly).
    bool via_temp = !empty_name && (exists ? S_ISREG(st.st_mode) : missing && !is_link);
    if (via_temp && exists) {
        // Renaming would replace even a file we may not write: refuse what fopen would.
        const int probe = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (probe < 0) {
            msg_perror(path);
            return false;
        }
        ::close(probe);
        if (is_link) {
            std::error_code ec;
            target_ = std::filesystem::canonical(path, ec).string();
            via_temp = !ec;
        }
    }

    int fd = -1;
    if (via_temp) {
        fd = create_temp(target_, exists ? &st : nullptr, temp_);
    }
    if (fd < 0) {
        // Directly, as fopen(path, "wb") would, for whatever does not take a temporary
        // file (or could not get one in its folder). Opened without waiting, so that a
        // pipe put there since the earlier check is refused rather than waited on.
        fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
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
            return false;
        }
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
        const signals_held held;
        if (std::rename(temp_.c_str(), target_.c_str()) == 0) {
            committed_ = true;
        } else {
            error = errno;
            unlink(temp_.c_str());
        }
        temp_to_remove.store(nullptr);
    }
    cleanup_handlers.reset();
    temp_.clear();
    if (!committed_) {
        errno = error;
        msg_perror(path_.c_str());
        return false;
    }
    return true;
}
