#include "archive/reader.hpp"

#include "archive/zip.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <unordered_set>

namespace archive_input {

struct archive_file::direct {
    std::unique_ptr<zip::zip_file> zip;
    std::vector<const zip::member*> by_entry; // null where libarchive reads the entry

    // A reader of one member at a time. Members are read side by side in lanes of their
    // own, one thread in a lane at a time; a member goes on in the lane that read it last.
    struct lane {
        std::mutex busy;
        std::unique_ptr<zip::member_reader> reader;
        // Entry being read, or `none`; looked at under lanes_mutex by other threads.
        static constexpr std::size_t none = ~std::size_t{0};
        std::atomic<std::size_t> current{none};
        std::uint64_t pos = 0;             // bytes of it passed
        std::vector<std::uint8_t> scratch; // for bytes passed by unread
    };
    static constexpr std::size_t max_lanes = 4;
    std::mutex lanes_mutex;
    std::vector<std::unique_ptr<lane>> lanes;

    // The lane for entry `e`, locked: the one that read it last; else one that reads
    // nothing or has read its entry to the end; else a new one; else an idle one; else
    // (all busy) one to wait for.
    std::unique_lock<std::mutex> take_lane(std::size_t e, const std::vector<entry>& entries,
                                           lane*& out) {
        lane* wait_for = nullptr;
        {
            const std::lock_guard lock(lanes_mutex);
            for (const auto& l : lanes) {
                if (l->current.load() == e) {
                    wait_for = l.get();
                    break;
                }
            }
            const auto take =
                [&](const auto& spare) -> std::optional<std::unique_lock<std::mutex>> {
                for (const auto& l : lanes) {
                    if (std::unique_lock held(l->busy, std::try_to_lock); held && spare(*l)) {
                        out = l.get();
                        return held;
                    }
                }
                return std::nullopt;
            };
            if (wait_for == nullptr) {
                // A lane's `pos` is only looked at while holding it.
                if (auto held = take([&](const lane& l) {
                        const std::size_t c = l.current.load();
                        return c == lane::none || l.pos == entries[c].size;
                    })) {
                    return std::move(*held);
                }
                if (lanes.size() < max_lanes) {
                    auto l = std::make_unique<lane>();
                    l->reader = zip->new_reader();
                    l->scratch.resize(std::size_t{256} << 10);
                    out = l.get();
                    std::unique_lock held(l->busy);
                    lanes.push_back(std::move(l));
                    return held;
                }
                if (auto held = take([](const lane&) { return true; })) {
                    return std::move(*held);
                }
                wait_for = lanes[e % lanes.size()].get();
            }
        }
        out = wait_for;
        return std::unique_lock(wait_for->busy);
    }
};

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
    const std::lock_guard lock(counting_);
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
    if (!file->costly_skips_) {
        file->use_direct();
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
    if (!costly_skips) {
        file->use_direct();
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

void archive_file::use_direct() {
    auto zip = zip::zip_file::open(path_);
    // Each header libarchive listed at the same place in the zip's own order (the order
    // of the local headers, as libarchive walks them), or none of this.
    if (!zip || entries_.empty() || zip->members().size() <= entries_.back().header) {
        return;
    }
    const auto ascii = [](std::string_view name) {
        return std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; });
    };
    auto d = std::make_unique<direct>();
    d->by_entry.resize(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const zip::member& m = zip->members()[entries_[i].header];
        const std::string name = stored_name(m.name.c_str());
        // libarchive converts names that are not UTF-8 for the locale: those are matched
        // by size alone.
        if (m.size != entries_[i].size || (name != entries_[i].name && ascii(name))) {
            return;
        }
        if (zip::decodes(m) && !entries_[i].encrypted) {
            d->by_entry[i] = &m;
        }
    }
    d->zip = std::move(zip);
    direct_ = std::move(d);
}

bool archive_file::read_direct(std::size_t e, std::uint64_t pos, std::span<std::uint8_t> out,
                               std::string& error, byte_observer* observer) {
    direct::lane* lane = nullptr;
    const auto held = direct_->take_lane(e, entries_, lane);
    direct::lane& d = *lane;
    const entry& target = entries_[e];
    std::string why;
    const auto fail = [&](const std::string& what) {
        error = path_ + ": " + target.name + ": " + what;
        d.current.store(direct::lane::none); // start over next time
        return false;
    };
    const auto ends_early = [&] {
        return fail("ends after " + std::to_string(d.pos) + " of the " +
                    std::to_string(target.size) + " bytes the archive declares");
    };
    zip::member_reader& reader = *d.reader;
    if (d.current.load() != e || pos < d.pos) {
        d.current.store(direct::lane::none);
        if (!reader.start(*direct_->by_entry[e], why)) {
            return fail(why);
        }
        d.current.store(e);
        d.pos = 0;
        count_pass(e);
    }
    // Bytes decoded go by the packed-content check (on the first) and the observer.
    const auto passed = [&](std::span<const std::uint8_t> bytes) {
        if (d.pos == 0 && plain_[e] && packed(bytes)) {
            return fail("packed (ECM or FLAC); only plain data files are read inside an "
                        "archive");
        }
        if (observer != nullptr) {
            observer->seen(d.pos, bytes);
        }
        d.pos += bytes.size();
        return true;
    };
    while (d.pos < pos) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(pos - d.pos, d.scratch.size()));
        const auto got = reader.read(std::span(d.scratch).first(want), why);
        if (!got) {
            return fail(why);
        }
        if (*got == 0) {
            return ends_early();
        }
        if (!passed(std::span(d.scratch).first(*got))) {
            return false;
        }
    }
    // Then decoded (or read, when stored) straight into `out`.
    for (std::size_t filled = 0; filled < out.size();) {
        const auto got = reader.read(out.subspan(filled), why);
        if (!got) {
            return fail(why);
        }
        if (*got == 0) {
            return ends_early();
        }
        if (!passed(out.subspan(filled, *got))) {
            return false;
        }
        filled += *got;
    }
    // At the entry's end, the data must end too, its CRC checked.
    if (d.pos == target.size) {
        std::array<std::uint8_t, 1> more{};
        const auto got = reader.read(more, why);
        if (!got) {
            return fail(why);
        }
        if (*got != 0) {
            return fail("holds more than the " + std::to_string(target.size) +
                        " bytes the archive declares");
        }
    }
    return true;
}

bool archive_file::next_block(std::string& error) {
    const void* data = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(la(handle_), &data, &size, &offset);
    // Some decoders (bzip2 in a zip) hand back empty blocks while they fill up; each
    // call still takes input, so the end of the entry comes in a bounded number of them.
    for (unsigned empty = 0; r == ARCHIVE_OK && size == 0 && empty < 4096; ++empty) {
        r = archive_read_data_block(la(handle_), &data, &size, &offset);
    }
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

archive_file::reading archive_file::how_read(std::size_t e) const {
    if (!direct_ || direct_->by_entry[e] == nullptr) {
        return reading::shared;
    }
    return zip::stored(*direct_->by_entry[e]) ? reading::stored : reading::deflated;
}

bool archive_file::read(std::size_t e, std::uint64_t pos, std::span<std::uint8_t> out,
                        std::string& error, byte_observer* observer) {
    const entry& target = entries_[e];
    if (pos > target.size || out.size() > target.size - pos) {
        error = path_ + ": " + target.name + ": read beyond its end";
        return false;
    }
    // Members read here go side by side, each in a lane of its own.
    if (direct_ && direct_->by_entry[e] != nullptr) {
        return read_direct(e, pos, out, error, observer);
    }
    const std::lock_guard lock(mutex_);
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
