// Finding a data file a descriptor names, and opening it to measure it. Descriptors
// made on other systems often name their files in another case than the one on disk;
// that is forgiven where the match is unambiguous.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class sector_source;

namespace fileio {

// Where the data files a descriptor names are found, when not on disk: while the disc
// inside an archive is read, its descriptor's names are looked up among the archive's
// entries, and nothing else is opened. Installed on the reading thread by a
// namespace_scope; the sources it makes keep what they need and outlive the scope.
class data_namespace {
  public:
    data_namespace() = default;
    data_namespace(const data_namespace&) = delete;
    data_namespace& operator=(const data_namespace&) = delete;
    virtual ~data_namespace() = default;

    // As locate() below. A failure sets `reason` to the line's reason text.
    virtual std::optional<std::string> locate(const std::string& path, int& error,
                                              std::string& reason) = 0;
    // The size of a file locate() found; false with `error` set to "path: reason".
    virtual bool measure(const std::string& path, std::uint64_t& size, std::string& error) = 0;
    // Sectors stored every `stride` bytes from `offset` in a file locate() found; null
    // after a reported failure.
    virtual std::shared_ptr<sector_source> source(const std::string& path, std::uint64_t offset,
                                                  std::uint32_t stride) = 0;

    // The namespace in force on this thread, null for the disk.
    static data_namespace* current();
};

// Puts a namespace in force on this thread for the scope's life.
class namespace_scope {
  public:
    explicit namespace_scope(data_namespace& ns);
    namespace_scope(const namespace_scope&) = delete;
    namespace_scope& operator=(const namespace_scope&) = delete;
    ~namespace_scope();

  private:
    data_namespace* previous_;
};

// The folder the data files opened on this thread must lie in, while a scope is in
// force: the collection mode's source folder, so that no name a descriptor writes (".."
// parts, an absolute path, a link to a folder) reaches a file beside it, whichever
// reader parsed the name. locate(), open_measured() and every open of a data file ask
// confined(); a link that is itself the named file is read as that file.
class confinement_scope {
  public:
    // `folder` as the user gave it, or null to put no confinement in force (the one a
    // thread inherits from another, say).
    explicit confinement_scope(const std::string* folder);
    confinement_scope(const confinement_scope&) = delete;
    confinement_scope& operator=(const confinement_scope&) = delete;
    ~confinement_scope();

    // The folder in force on this thread, links resolved; null when none.
    static const std::string* current();

  private:
    std::string root_;
    const std::string* previous_;
};

// Whether `path` may be opened under the confinement in force; false with `reason`
// set to the line's reason text when its folder lies outside.
bool confined(const std::string& path, std::string& reason);

// Folders searched for a name in another case, each listed once however many names
// are looked up in it: folder -> lower-case name -> the names on disk.
using folder_listings = std::map<std::string, std::multimap<std::string, std::string>>;

// The folder part of `path`, with its trailing '/', or "" for a bare name.
std::string folder_of(std::string_view path);

// `path`, or the one entry of its folder whose name equals its last part in any case.
// Nothing when neither exists, with `error` set to the errno of the failed look-up; or
// when several names differ only in case, with `ambiguous` naming them (one of them
// picked silently could be the wrong data); or when it lies outside the confinement in
// force, with `ambiguous` saying so.
std::optional<std::string> locate(const std::string& path, int& error, std::string& ambiguous,
                                  folder_listings& folders);

// The reason a look-up failed: the names it found ambiguous (or its confinement), else the system's
// error.
std::string locate_failure(int error, const std::string& ambiguous);

// An open descriptor, closed when it goes out of scope.
class unique_fd {
  public:
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd();
    int get() const { return fd_; }
    // Gives the descriptor up to the caller, who closes it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

// Opens a data file for reading and measures it by seeking, which a block device
// answers as well as a file. A pipe or socket is refused before the open (it cannot be
// read by position, and opening a pipe could wait for a writer forever), and so is a
// folder, and so is a path outside the confinement in force. Returns the descriptor, or
// -1 with `error` set to "path: reason". While a data namespace is in force nothing is
// opened: use its measure() instead.
int open_measured(const std::string& path, std::uint64_t& size, std::string& error);

} // namespace fileio
