#include "discinfo/extraction.hpp"

#include "image/image.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace discinfo {

namespace fs = std::filesystem;

namespace {

// Every track file, the cue sheet and the folders fit in the record at once.
static_assert(fileio::signal_cleanup::capacity >= image::max_tocs * image::max_track_number + 2);

// Renames without replacing; through a hard link where the file system cannot rename
// that way.
bool place(const fs::path& from, const fs::path& to) {
    if (renameat2(AT_FDCWD, from.string().c_str(), AT_FDCWD, to.string().c_str(),
                  RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
    if (link(from.string().c_str(), to.string().c_str()) != 0) {
        return false;
    }
    unlink(from.string().c_str());
    return true;
}

} // namespace

extraction::~extraction() {
    if (done_) {
        return;
    }
    const fileio::signals_held held;
    for (const file& f : files_) {
        unlink((f.renamed ? f.final_name : f.temp).string().c_str());
        cleanup_.forget(f.record);
    }
    for (const fs::path& folder : folders_) {
        rmdir(folder.string().c_str()); // only when empty
    }
    if (folders_record_) {
        cleanup_.forget(*folders_record_);
    }
}

bool extraction::make_folder(const fs::path& dir, std::string& why) {
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path p = dir; !p.empty() && !fs::exists(fs::symlink_status(p, ec));
         p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) {
            break;
        }
    }
    std::vector<std::string> names;
    for (const fs::path& p : missing) {
        names.push_back(p.string());
    }
    const fileio::signals_held held;
    folders_record_ = cleanup_.add_folders(names);
    if (!folders_record_) {
        why = std::strerror(EMFILE);
        return false;
    }
    // Any of them made, even when the rest cannot be, is this run's to remove.
    folders_ = std::move(missing);
    fs::create_directories(dir, ec);
    if (ec) {
        why = ec.message();
        return false;
    }
    return true;
}

std::FILE* extraction::create(const fs::path& final_name) {
    // ".NAME.PID-N", with NAME cut where needed so that the whole is no longer than the
    // final name (or a short name): it then fits wherever the final name does.
    const std::string base = final_name.filename().string();
    std::string suffix = ".";
    suffix += std::to_string(getpid());
    suffix += '-';
    suffix += std::to_string(files_.size());
    constexpr std::size_t short_name = 64;
    const std::size_t limit = std::max(base.size(), short_name);
    std::size_t keep = base.size();
    if (1 + keep + suffix.size() > limit) {
        keep = limit > 1 + suffix.size() ? limit - 1 - suffix.size() : 0;
        while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) {
            --keep; // not inside a UTF-8 sequence
        }
    }
    std::string name = ".";
    name += base.substr(0, keep);
    name += suffix;
    const fs::path temp = final_name.parent_path() / name;
    files_.reserve(files_.size() + 1);
    const fileio::signals_held held;
    const std::optional<fileio::signal_cleanup::id> record = cleanup_.add_file(temp.string());
    if (!record) {
        errno = EMFILE;
        return nullptr;
    }
    // Created exclusively (not every C library takes fopen's "x").
    const int fd = ::open(temp.string().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    std::FILE* f = fd < 0 ? nullptr : fdopen(fd, "wb");
    if (f == nullptr) {
        const int error = errno;
        if (fd >= 0) {
            ::close(fd);
            unlink(temp.string().c_str());
        }
        cleanup_.forget(*record);
        errno = error;
        return nullptr;
    }
    files_.push_back({temp, final_name, *record, false});
    return f;
}

bool extraction::commit(std::string& path, std::string& why) {
    for (file& f : files_) {
        const fileio::signals_held held;
        if (!place(f.temp, f.final_name)) {
            path = f.final_name.string();
            why =
                errno == EEXIST ? "already exists; refusing to overwrite it" : std::strerror(errno);
            return false;
        }
        f.renamed = true;
        cleanup_.rename_file(f.record, f.final_name.string());
    }
    const fileio::signals_held held;
    for (const file& f : files_) {
        cleanup_.forget(f.record);
    }
    if (folders_record_) {
        cleanup_.forget(*folders_record_);
    }
    done_ = true;
    return true;
}

} // namespace discinfo
