// Finding and measuring a cue sheet's data files. Sheets made on other systems often
// name their files in another case than the one on disk, or under a name that was
// changed with the sheet's own; both are forgiven where the match is unambiguous.
#include "cue/datafile.hpp"

#include "cue/wave.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cue {

namespace {

// An open descriptor, closed when it goes out of scope.
class unique_fd {
  public:
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return lower(x) == lower(y); });
}

// The folder part of `path`, with its trailing '/', or "" for a bare name.
std::string folder_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return std::string(path.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The entry of `path`'s folder whose name equals its last part in any case, when there
// is exactly one; the smallest such name when several differ only in case.
std::optional<std::string> case_insensitive_match(const std::string& path) {
    const std::string folder = folder_of(path);
    const std::string_view base = std::string_view(path).substr(folder.size());
    std::optional<std::string> best;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder.empty() ? "." : folder, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (iequals(name, base) && (!best || name < *best)) {
            best = std::move(name);
        }
    }
    if (!best) {
        return std::nullopt;
    }
    return folder + *best;
}

// `path`, or its match in another case; nothing, with `error` set, when neither exists.
std::optional<std::string> locate(const std::string& path, int& error) {
    if (exists(path)) {
        return path;
    }
    error = errno;
    return error == ENOENT ? case_insensitive_match(path) : std::nullopt;
}

std::string candidate_path(const char* cue, const std::string& name) {
    // Folder separators of sheets written on Windows.
    std::string relative = name;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    return relative.front() == '/' ? relative : folder_of(cue) + relative;
}

// The sheet's own path with ".bin" in place of its extension.
std::string renamed_path(const char* cue) {
    std::string path = cue;
    const std::size_t dot = path.rfind('.');
    const std::size_t slash = path.rfind('/');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        path.erase(dot);
    }
    return path + ".bin";
}

} // namespace

std::optional<data_file> find_data_file(const char* cue, const sheet_file& f, bool only_file) {
    data_file out;
    try {
        const std::string named = candidate_path(cue, f.name);
        int error = 0;
        std::optional<std::string> found = locate(named, error);
        if (!found && only_file) {
            int ignored = 0;
            found = locate(renamed_path(cue), ignored);
        }
        if (!found) {
            sheet_error(cue, f.line, "%s: %s", named.c_str(), std::strerror(error));
            return std::nullopt;
        }
        out.path = std::move(*found);
    } catch (const std::bad_alloc&) {
        msg_oom();
        return std::nullopt;
    }

    // Non-blocking, so that a FIFO in the data file's place cannot stall the open.
    const unique_fd fd(::open(out.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
        sheet_error(cue, f.line, "%s: %s", out.path.c_str(), std::strerror(errno));
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        sheet_error(cue, f.line, "%s: %s", out.path.c_str(),
                    S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "Not a regular file");
        return std::nullopt;
    }
    out.size = static_cast<std::uint64_t>(st.st_size);
    if (f.type == file_type::wave) {
        wave_data wave;
        std::string error;
        if (!wave_find_data(fd.get(), out.size, wave, error)) {
            sheet_error(cue, f.line, "%s: %s", out.path.c_str(), error.c_str());
            return std::nullopt;
        }
        out.offset = wave.offset;
        out.size = wave.size;
    }
    return out;
}

} // namespace cue
