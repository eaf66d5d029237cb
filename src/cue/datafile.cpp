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
#include <vector>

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

std::string lowered(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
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

// The entry of `path`'s folder whose name equals its last part in any case. Several
// such entries (names that differ only in case) are refused: `error` names them.
std::optional<std::string> case_insensitive_match(const std::string& path, folder_listings& folders,
                                                  std::string& error) {
    const std::string folder = folder_of(path);
    auto [listing, fresh] = folders.try_emplace(folder);
    if (fresh) {
        std::error_code ec;
        std::filesystem::directory_iterator it(folder.empty() ? "." : folder, ec);
        for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            std::string name = it->path().filename().string();
            listing->second.emplace(lowered(name), std::move(name));
        }
    }
    const auto [first, last] =
        listing->second.equal_range(lowered(std::string_view(path).substr(folder.size())));
    if (first == last) {
        return std::nullopt;
    }
    if (std::next(first) != last) {
        std::vector<std::string> names;
        for (auto i = first; i != last; ++i) {
            names.push_back(i->second);
        }
        std::sort(names.begin(), names.end());
        error = "Several files match in another case:";
        for (std::size_t i = 0; i < names.size(); ++i) {
            error += (i == 0 ? " " : ", ") + names[i];
        }
        return std::nullopt;
    }
    return folder + first->second;
}

// `path`, or its match in another case; nothing, with `error` set (an errno value, or
// `ambiguous` naming the files), when neither exists.
std::optional<std::string> locate(const std::string& path, int& error, std::string& ambiguous,
                                  folder_listings& folders) {
    if (exists(path)) {
        return path;
    }
    error = errno;
    return error == ENOENT ? case_insensitive_match(path, folders, ambiguous) : std::nullopt;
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

std::optional<data_file> find_data_file(const char* cue, const sheet_file& f, bool only_file,
                                        folder_listings& folders) {
    data_file out;
    try {
        const std::string named = candidate_path(cue, f.name);
        int error = 0;
        std::string ambiguous;
        std::optional<std::string> found = locate(named, error, ambiguous, folders);
        if (!found && only_file && ambiguous.empty()) {
            int ignored = 0;
            found = locate(renamed_path(cue), ignored, ambiguous, folders);
        }
        if (!found) {
            sheet_error(cue, f.line, "%s: %s", named.c_str(),
                        ambiguous.empty() ? std::strerror(error) : ambiguous.c_str());
            return std::nullopt;
        }
        out.path = std::move(*found);
    } catch (const std::bad_alloc&) {
        msg_oom();
        return std::nullopt;
    }

    // A pipe or socket cannot be read by position, and opening a pipe could wait for a
    // writer forever: refused before the open, which is non-blocking for the same reason.
    struct stat st {};
    if (::stat(out.path.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
        sheet_error(cue, f.line, "%s: Not a seekable file", out.path.c_str());
        return std::nullopt;
    }
    const unique_fd fd(::open(out.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
        sheet_error(cue, f.line, "%s: %s", out.path.c_str(), std::strerror(errno));
        return std::nullopt;
    }
    if (S_ISDIR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        sheet_error(cue, f.line, "%s: %s", out.path.c_str(),
                    S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "Not a seekable file");
        return std::nullopt;
    }
    // Measured by seeking, which a block device answers as well as a file.
    const off_t size = ::lseek(fd.get(), 0, SEEK_END);
    if (size < 0) {
        sheet_error(cue, f.line, "%s: %s", out.path.c_str(), std::strerror(errno));
        return std::nullopt;
    }
    out.size = static_cast<std::uint64_t>(size);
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
