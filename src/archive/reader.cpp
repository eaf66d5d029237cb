#include "archive/reader.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_set>

namespace archive_input {

namespace {

::archive* la(void* handle) {
    return static_cast<::archive*>(handle);
}

// Folders, macOS resource forks and their "__MACOSX/" copies hold no disc.
bool noise(std::string_view name) {
    const std::size_t slash = name.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    return base.empty() || name.starts_with("__MACOSX/") ||
           name.find("/__MACOSX/") != std::string_view::npos || base.starts_with("._");
}

std::string stored_name(const char* raw) {
    std::string_view name = raw != nullptr ? raw : "";
    while (name.starts_with("./")) {
        name.remove_prefix(2);
    }
    return std::string(name);
}

bool packed(std::span<const std::uint8_t> head) {
    static constexpr std::array<std::uint8_t, 4> ecm{'E', 'C', 'M', 0};
    static constexpr std::array<std::uint8_t, 4> flac{'f', 'L', 'a', 'C'};
    return head.size() >= 4 && (std::equal(ecm.begin(), ecm.end(), head.begin()) ||
                                std::equal(flac.begin(), flac.end(), head.begin()));
}

// libarchive's messages, on one line.
std::string one_line(const char* text) {
    std::string s = text != nullptr ? text : "damaged or truncated archive";
    std::replace(s.begin(), s.end(), '\n', ' ');
    return s;
}

} // namespace

archive_file::archive_file(std::string path) : path_(std::move(path)) {}

archive_file::~archive_file() {
    if (handle_ != nullptr) {
        archive_read_free(la(handle_));
    }
}

void archive_file::count_pass(std::size_t e) {
    ++passes_[e];
    passed(entries_[e].name);
}

bool archive_file::keep_bytes(std::size_t e, std::vector<std::uint8_t> bytes, std::string& error) {
    entries_[e].probed = true;
    if (keep_ == nullptr || !keep_(bytes)) {
        return true;
    }
    kept_ += bytes.size();
    if (kept_ > descriptors_max) {
        error = path_ + ": more than " + std::to_string(descriptors_max >> 20) +
                " MiB of cue sheets and GDI files; not read";
        return false;
    }
    entries_[e].bytes = std::move(bytes);
    return true;
}

std::string archive_file::failure(const char* what) const {
    std::string line = path_ + ": ";
    if (reading_) {
        line += entries_[current_].name + ": ";
    }
    return line + what;
}

bool archive_file::reopen(std::string& error) {
    if (handle_ != nullptr) {
        archive_read_free(la(handle_));
    }
    header_ = -1;
    reading_ = false;
    block_ = {};
    handle_ = archive_read_new();
    if (handle_ == nullptr) {
        throw std::bad_alloc();
    }
    // Zip through its central directory, so that skipping an entry is a seek.
    if (archive_read_support_format_zip_seekable(la(handle_)) != ARCHIVE_OK ||
        archive_read_support_format_7zip(la(handle_)) != ARCHIVE_OK ||
        archive_read_open_filename(la(handle_), path_.c_str(), std::size_t{1} << 16) !=
            ARCHIVE_OK) {
        error = path_ + ": " + one_line(archive_error_string(la(handle_)));
        return false;
    }
    return true;
}

std::shared_ptr<archive_file> archive_file::open(const std::string& path, std::string& error,
                                                 bool (*keep)(std::span<const std::uint8_t>)) {
    std::shared_ptr<archive_file> file(new archive_file(path));
    file->keep_ = keep;
    if (!file->reopen(error) || !file->list(error)) {
        return nullptr;
    }
    return file;
}

std::shared_ptr<archive_file> archive_file::open_listed(const std::string& path,
                                                        std::vector<entry> entries,
                                                        bool costly_skips, std::string& error) {
    std::shared_ptr<archive_file> file(new archive_file(path));
    file->entries_ = std::move(entries);
    file->passes_.assign(file->entries_.size(), 0);
    file->plain_.assign(file->entries_.size(), false);
    file->costly_skips_ = costly_skips;
    if (!file->reopen(error)) {
        return nullptr;
    }
    return file;
}

bool archive_file::readable(const std::string& path) {
    archive_file file(path);
    std::string error;
    if (!file.reopen(error)) {
        return false;
    }
    archive_entry* header = nullptr;
    const int r = archive_read_next_header(la(file.handle_), &header);
    return r == ARCHIVE_OK || r == ARCHIVE_WARN || r == ARCHIVE_EOF;
}

bool archive_file::list(std::string& error) {
    std::unordered_set<std::string> names;
    for (;;) {
        archive_entry* header = nullptr;
        const int r = archive_read_next_header(la(handle_), &header);
        if (r == ARCHIVE_EOF) {
            break;
        }
        ++header_;
        reading_ = false;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            error = path_ + ": " + one_line(archive_error_string(la(handle_)));
            return false;
        }
        costly_skips_ = archive_format(la(handle_)) == ARCHIVE_FORMAT_7ZIP;
        std::string name = stored_name(archive_entry_pathname(header));
        if (archive_entry_filetype(header) != AE_IFREG || noise(name)) {
            continue;
        }
        // Two entries of one name would leave the reader to pick one; tools that unpack
        // archives disagree on which, so neither is read.
        if (!names.insert(name).second) {
            error = path_ + ": " + name + ": the archive holds two files of this name";
            return false;
        }
        entry e;
        e.name = std::move(name);
        e.header = static_cast<std::uint32_t>(header_);
        e.encrypted = archive_entry_is_encrypted(header) != 0;
        const std::int64_t size = archive_entry_size(header);
        if (archive_entry_size_is_set(header) == 0 || size < 0 ||
            static_cast<std::uint64_t>(size) > entry_max) {
            error = path_ + ": " + e.name + ": the archive declares an impossible size";
            return false;
        }
        e.size = static_cast<std::uint64_t>(size);
        entries_.push_back(std::move(e));
        passes_.push_back(0);
        plain_.push_back(false);
    }
    reading_ = false;

    // Then the small entries, which may be descriptors, read whole in archive order.
    // Only headers were walked so far: a 7z reader skips the data of a solid block
    // without decompressing it until some later entry's data is wanted, so in a 7z the
    // walk stops at the first large entry instead of decompressing it on the way to
    // the next small one (the disc's search reads those on its own walk).
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const entry& e = entries_[i];
        if (e.size > descriptor_max && costly_skips_) {
            break; // reaching the next small one would decompress this one
        }
        if (e.encrypted || e.size == 0 || e.size > descriptor_max) {
            continue;
        }
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(e.size));
        if (!read(i, 0, bytes, error)) {
            return false;
        }
        if (!keep_bytes(i, std::move(bytes), error)) {
            return false;
        }
    }
    return true;
}

bool archive_file::next_block(std::string& error) {
    const void* data = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(la(handle_), &data, &size, &offset);
    if (r == ARCHIVE_EOF) {
        block_ = {};
        return true;
    }
    // A warning about data is a damaged entry (libarchive's "bad CRC" is one).
    if (r != ARCHIVE_OK) {
        error = failure(one_line(archive_error_string(la(handle_))).c_str());
        return false;
    }
    if (offset < 0 || static_cast<std::uint64_t>(offset) != pos_) {
        error = failure("data out of order");
        return false;
    }
    block_ = {static_cast<const std::uint8_t*>(data), size};
    return true;
}

bool archive_file::seek_entry(std::size_t e, std::string& error) {
    const entry& target = entries_[e];
    if (target.encrypted) {
        error = path_ + ": " + target.name + ": encrypted, cannot be read";
        return false;
    }
    if (header_ >= std::int64_t{target.header} && !reopen(error)) {
        return false;
    }
    while (header_ < std::int64_t{target.header}) {
        // Walking past an entry not being read may decompress it (inside a solid block
        // of a 7z): that counts as a pass over it.
        if (costly_skips_ && header_ >= 0) {
            const auto passed = std::lower_bound(
                entries_.begin(), entries_.end(), header_,
                [](const entry& x, std::int64_t h) { return std::int64_t{x.header} < h; });
            if (passed != entries_.end() && std::int64_t{passed->header} == header_ &&
                !(reading_ && passed - entries_.begin() == static_cast<std::ptrdiff_t>(current_))) {
                count_pass(static_cast<std::size_t>(passed - entries_.begin()));
            }
        }
        archive_entry* header = nullptr;
        const int r = archive_read_next_header(la(handle_), &header);
        reading_ = false;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            error = path_ + ": " + target.name + ": " +
                    (r == ARCHIVE_EOF ? "no longer in the archive"
                                      : one_line(archive_error_string(la(handle_))));
            return false;
        }
        ++header_;
    }
    current_ = e;
    reading_ = true;
    pos_ = 0;
    block_ = {};
    count_pass(e);
    return true;
}

bool archive_file::read(std::size_t e, std::uint64_t pos, std::span<std::uint8_t> out,
                        std::string& error, byte_observer* observer) {
    const std::lock_guard lock(mutex_);
    const entry& target = entries_[e];
    if (pos > target.size || out.size() > target.size - pos) {
        error = path_ + ": " + target.name + ": read beyond its end";
        return false;
    }
    if ((!reading_ || current_ != e || pos < pos_) && !seek_entry(e, error)) {
        return false;
    }
    std::size_t filled = 0;
    while (filled < out.size()) {
        if (block_.empty()) {
            if (!next_block(error)) {
                reading_ = false; // the decoder may be left anywhere: start over next time
                header_ = std::max<std::int64_t>(header_, target.header);
                return false;
            }
            if (block_.empty()) {
                error = failure(("ends after " + std::to_string(pos_) + " of the " +
                                 std::to_string(target.size) + " bytes the archive declares")
                                    .c_str());
                reading_ = false;
                return false;
            }
        }
        if (pos_ == 0 && plain_[e] && packed(block_)) {
            error = failure("packed (ECM or FLAC); only plain data files are read inside an "
                            "archive");
            reading_ = false;
            return false;
        }
        // Skip up to `pos`, then copy.
        std::size_t n = block_.size();
        if (pos_ < pos) {
            n = static_cast<std::size_t>(std::min<std::uint64_t>(n, pos - pos_));
        } else {
            n = std::min(n, out.size() - filled);
            std::memcpy(out.data() + filled, block_.data(), n);
            filled += n;
        }
        if (observer != nullptr) {
            observer->seen(pos_, block_.first(n));
        }
        block_ = block_.subspan(n);
        pos_ += n;
    }
    // At the entry's end, the decoder's own checks (the CRC) run only once it is asked
    // for more.
    if (pos_ == target.size && block_.empty()) {
        if (!next_block(error)) {
            reading_ = false;
            return false;
        }
        if (!block_.empty()) {
            error = failure(("holds more than the " + std::to_string(target.size) +
                             " bytes the archive declares")
                                .c_str());
            reading_ = false;
            return false;
        }
    }
    return true;
}

} // namespace archive_input
