/*
 * Turns a file name written in a descriptor into a path that exists, and opens such a path to
 * learn its size. A look-up goes to the data namespace in force on the thread if there is one;
 * otherwise the path must pass the confinement check, then is tried as written, and only then
 * compared with its folder's entries in any case. Both the namespace and the confinement are
 * thread-local pointers that scope objects set and put back, so scopes must end in the reverse
 * order of their creation, on the thread that made them.
 */
#include "fileio/locate.hpp"

#include "platform/paths.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fileio {

namespace {

// Changes ASCII letters only, whatever the locale: bytes of accented letters in UTF-8 stay as they
// are, so those must match exactly.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The entry of `path`'s folder whose name equals its last part in any case. Several
// such entries (names that differ only in case) are refused: `ambiguous` names them.
std::optional<std::string> case_insensitive_match(const std::string& path, folder_listings& folders,
                                                  std::string& ambiguous) {
    const std::string folder = folder_of(path);
    // The entry is made before the folder is read, so a folder that cannot be listed stays as an
    // empty listing and is not tried again.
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
        // Equal keys keep the order the folder was read in, which can vary; sorting makes the
        // message the same each time.
        std::sort(names.begin(), names.end());
        ambiguous = "Several files match in another case:";
        for (std::size_t i = 0; i < names.size(); ++i) {
            ambiguous += (i == 0 ? " " : ", ") + names[i];
        }
        return std::nullopt;
    }
    // Only the last part is replaced. The folder stays as written, so the confinement check
    // locate() made on `path` holds for the result too.
    return folder + first->second;
}

thread_local data_namespace* current_namespace = nullptr;
thread_local const std::string* current_root = nullptr;

// `path` with every link and "." or ".." part resolved; nothing when it does not exist.
std::optional<std::string> resolved(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(path, ec);
    if (ec) {
        return std::nullopt;
    }
    return real.string();
}

} // namespace

data_namespace* data_namespace::current() {
    return current_namespace;
}

namespace_scope::namespace_scope(data_namespace& ns) : previous_(current_namespace) {
    current_namespace = &ns;
}

namespace_scope::~namespace_scope() {
    current_namespace = previous_;
}

confinement_scope::confinement_scope(const std::string* folder) : previous_(current_root) {
    if (folder == nullptr) {
        current_root = nullptr;
        return;
    }
    // A folder that cannot be resolved confines to a name no resolved path equals.
    root_ = resolved(*folder).value_or(*folder);
    // Points into this object, which therefore has to stay in place while the scope is in force.
    current_root = &root_;
}

confinement_scope::~confinement_scope() {
    current_root = previous_;
}

const std::string* confinement_scope::current() {
    return current_root;
}

bool confined(const std::string& path, std::string& reason) {
    const std::string* root = current_root;
    if (root == nullptr) {
        return true;
    }
    // The folder is resolved, not the file: a link named directly is read as its file,
    // as the folder scan reads it. A last part of "." or ".." names a folder itself.
    const std::string folder = folder_of(path);
    const std::string_view last = std::string_view(path).substr(folder.size());
    // For "/src/.." the folder part is "/src/", which would pass under the root "/src" although
    // the path names its parent; resolving the whole path gives "/".
    const std::optional<std::string> real = resolved(last == "." || last == ".." ? path
                                                     : folder.empty()            ? std::string(".")
                                                                                 : folder);
    if (!real) {
        return true; // nothing there: opening it fails by itself
    }
    const auto separator = [](char c) {
        return platform::folder_separators.find(c) != std::string_view::npos;
    };
    // A shared prefix is not enough: with the root "/data/in", "/data/input" goes on with 'p' and
    // is refused, while "/data/in/x" goes on with a separator. The root "/" ends in a separator
    // itself, so no second one is looked for.
    if (*real == *root || (real->starts_with(*root) &&
                           (separator(root->back()) || separator((*real)[root->size()])))) {
        return true;
    }
    reason = "outside the source folder, not read";
    return false;
}

std::string folder_of(std::string_view path) {
    const std::size_t slash = path.find_last_of(platform::folder_separators);
    return std::string(path.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
}

std::optional<std::string> locate(const std::string& path, int& error, std::string& ambiguous,
                                  folder_listings& folders) {
    if (data_namespace* ns = data_namespace::current()) {
        return ns->locate(path, error, ambiguous);
    }
    if (!confined(path, ambiguous)) {
        error = EACCES;
        return std::nullopt;
    }
    if (exists(path)) {
        return path;
    }
    // Taken straight after the failed stat(), before another call can change errno. It stays
    // ENOENT when the search in another case finds nothing or several names.
    error = errno;
    return error == ENOENT ? case_insensitive_match(path, folders, ambiguous) : std::nullopt;
}

// Text in `ambiguous` wins over the errno, and locate() does not clear it, so callers pass in an
// empty string.
std::string locate_failure(int error, const std::string& ambiguous) {
    return ambiguous.empty() ? std::strerror(error) : ambiguous;
}

unique_fd::~unique_fd() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

int open_measured(const std::string& path, std::uint64_t& size, std::string& error) {
    const auto fail = [&](const char* reason) {
        error = path + ": " + reason;
        return -1;
    };
    if (data_namespace::current() != nullptr) {
        return fail("not a file on disk");
    }
    if (std::string reason; !confined(path, reason)) {
        return fail(reason.c_str());
    }
    struct stat st {};
    // A failed stat() is not reported here; the open below meets the same path and gives the
    // reason.
    if (::stat(path.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
        return fail("Not a seekable file");
    }
    // The path may have become a pipe since the stat() above: O_NONBLOCK keeps the open from
    // waiting for a writer, and the type is checked again on the descriptor itself.
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
        return fail(std::strerror(errno));
    }
    if (S_ISDIR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        return fail(S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "Not a seekable file");
    }
    // This leaves the file offset at the end, so a caller that does not read by position has to
    // seek back first.
    const off_t end = ::lseek(fd.get(), 0, SEEK_END);
    if (end < 0) {
        return fail(std::strerror(errno));
    }
    size = static_cast<std::uint64_t>(end);
    return fd.release();
}

} // namespace fileio
