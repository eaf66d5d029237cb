// Finding the one disc inside an archive. Descriptors come first: every small entry
// that the GDI or cue reader recognises by its content is one disc, and claims the data
// files it names. With no descriptor, each remaining entry is tried as a whole image by
// the image readers' own checks, in the input table's order. A descriptor's names are
// looked up among the archive's entries only (a data namespace), never on disk.
#include "archive/archive.hpp"

#include "archive/entry.hpp"
#include "archive/reader.hpp"
#include "bare/bare.hpp"
#include "cdi/cdi.hpp"
#include "cue/cue.hpp"
#include "fileio/locate.hpp"
#include "gdi/gdi.hpp"
#include "msg/msg.hpp"
#include "nrg/nrg.hpp"
#include "platform/file_id.hpp"
#include "track/source.hpp"
#include "track/track.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>

namespace {

using archive_input::archive_file;
using archive_input::entry;

constexpr std::array<std::uint8_t, 4> zip_magic{'P', 'K', 3, 4};
constexpr std::array<std::uint8_t, 6> sevenzip_magic{'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};

bool starts_with(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> magic) {
    return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

bool archive_magic(std::span<const std::uint8_t> head) {
    return starts_with(head, zip_magic) || starts_with(head, sevenzip_magic);
}

struct mem_closer {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using mem_file = std::unique_ptr<std::FILE, mem_closer>;

// A read-only stream over bytes in memory (fmemopen wants a writable pointer, but
// "r" never writes through it).
mem_file memory_stream(std::vector<std::uint8_t>& bytes) {
    return mem_file(fmemopen(bytes.data(), bytes.size(), "r"));
}

enum class descriptor_kind { none, gdi, cue };

descriptor_kind descriptor_of(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
    struct row {
        bool (*check)(std::FILE*);
        descriptor_kind kind;
    };
    for (const row& r :
         {row{gdi_check_file, descriptor_kind::gdi}, row{cue_check_file, descriptor_kind::cue}}) {
        const mem_file f = memory_stream(copy);
        if (f && r.check(f.get())) {
            return r.kind;
        }
    }
    return descriptor_kind::none;
}

bool may_be_descriptor(std::span<const std::uint8_t> bytes) {
    return descriptor_of(bytes) != descriptor_kind::none;
}

std::string lowered(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return out;
}

// `relative` joined to the archive root, "." and ".." resolved; nothing when it is
// absolute or climbs out of the root.
std::optional<std::string> inside_root(std::string_view relative) {
    if (relative.starts_with('/')) {
        return std::nullopt;
    }
    std::vector<std::string_view> parts;
    while (!relative.empty()) {
        const std::size_t slash = relative.find('/');
        const std::string_view part = relative.substr(0, slash);
        relative.remove_prefix(slash == std::string_view::npos ? relative.size() : slash + 1);
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            if (parts.empty()) {
                return std::nullopt;
            }
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (const auto part : parts) {
        if (!out.empty()) {
            out += '/';
        }
        out += part;
    }
    return out;
}

// The entries of one archive by name, for the look-ups of its descriptor.
class entry_names {
  public:
    explicit entry_names(const std::vector<entry>& entries) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            exact_.emplace(entries[i].name, i);
            folded_.emplace(lowered(entries[i].name), i);
        }
    }

    // The entry named `name` (a path from the root), else the one that matches it in
    // another case. Several such are refused, with `ambiguous` naming them.
    std::optional<std::size_t> find(const std::string& name, const std::vector<entry>& entries,
                                    std::string& ambiguous) const {
        if (const auto it = exact_.find(name); it != exact_.end()) {
            return it->second;
        }
        const auto [first, last] = folded_.equal_range(lowered(name));
        if (first == last) {
            return std::nullopt;
        }
        if (std::next(first) != last) {
            std::vector<std::string> names;
            for (auto i = first; i != last; ++i) {
                names.push_back(entries[i->second].name);
            }
            std::sort(names.begin(), names.end());
            ambiguous = "Several files in the archive match in another case:";
            for (std::size_t i = 0; i < names.size(); ++i) {
                ambiguous += (i == 0 ? " " : ", ") + names[i];
            }
            return std::nullopt;
        }
        return first->second;
    }

  private:
    std::map<std::string, std::size_t> exact_;
    std::multimap<std::string, std::size_t> folded_;
};

// Data files of a descriptor inside the archive: its names resolve to entries.
class archive_namespace final : public fileio::data_namespace {
  public:
    explicit archive_namespace(std::shared_ptr<archive_file> file)
        : file_(std::move(file)), prefix_(file_->path() + "/"), names_(file_->entries()) {}

    std::optional<std::string> locate(const std::string& path, int& error,
                                      std::string& reason) override {
        error = ENOENT;
        const auto name = path.starts_with(prefix_)
                              ? inside_root(std::string_view(path).substr(prefix_.size()))
                              : std::nullopt;
        if (!name) {
            reason = "outside the archive " + file_->path() + ", not read";
            return std::nullopt;
        }
        // A name missing from the archive fails as a missing file on disk does, so that
        // the cue reader's own fall-backs still apply.
        const auto found = names_.find(*name, file_->entries(), reason);
        if (!found) {
            return std::nullopt;
        }
        return prefix_ + file_->entries()[*found].name;
    }

    bool measure(const std::string& path, std::uint64_t& size, std::string& error) override {
        const auto e = index_of(path, error);
        if (!e) {
            return false;
        }
        const entry& found = file_->entries()[*e];
        if (found.encrypted) {
            error = path + ": encrypted, cannot be read";
            return false;
        }
        // Packed content shows when the entry is read; its first bytes are checked then
        // rather than costing a pass now.
        file_->require_plain(*e);
        size = found.size;
        return true;
    }

    std::shared_ptr<sector_source> source(const std::string& path, std::uint64_t offset,
                                          std::uint32_t stride) override {
        std::string error;
        const auto e = index_of(path, error);
        if (!e) {
            msg_error("%s\n", error.c_str());
            return nullptr;
        }
        return archive_input::entry_source(file_, *e, offset, stride);
    }

  private:
    std::optional<std::size_t> index_of(const std::string& path, std::string& error) const {
        std::string ignored;
        const auto e = path.starts_with(prefix_)
                           ? names_.find(path.substr(prefix_.size()), file_->entries(), ignored)
                           : std::nullopt;
        if (!e) {
            error = path + ": not in the archive " + file_->path();
        }
        return e;
    }

    std::shared_ptr<archive_file> file_;
    std::string prefix_;
    entry_names names_;
};

enum class image_kind { nrg, cdi, iso, udf, raw };

struct image_row {
    image_kind kind;
    const char* name;
    bool (*check)(std::FILE*);
    bool (*parse)(track_list&, std::FILE*, const char*);
};

// The whole-image rows of the input table, in its order (the CHD between them is
// refused before these are tried).
constexpr std::array<image_row, 5> image_rows{{
    {image_kind::nrg, "Nero", nrg_check_file, nrg_parse_and_add_tracks},
    {image_kind::cdi, "DiscJuggler", cdi_check_file, cdi_parse_and_add_tracks},
    {image_kind::iso, "plain ISO 9660", iso_check_file, iso_parse_and_add_tracks},
    {image_kind::udf, "plain UDF", udf_check_file, iso_parse_and_add_tracks},
    {image_kind::raw, "raw sector", raw_check_file, raw_parse_and_add_tracks},
}};

// The disc an archive holds.
struct disc {
    std::size_t entry = 0;
    descriptor_kind descriptor = descriptor_kind::none;
    const image_row* image = nullptr;
    std::shared_ptr<archive_input::entry_stream> stream; // an image's, read once already
};

std::string several(const archive_file& file, const std::vector<std::size_t>& found) {
    std::string line = file.path() + ": several discs in one archive:";
    for (std::size_t i = 0; i < found.size(); ++i) {
        line += (i == 0 ? " " : ", ") + file.entries()[found[i]].name;
    }
    return line + "; convert one with --disc \"" + file.entries()[found.front()].name +
           "\", or convert the folder";
}

// Checks entry `i` as a whole image through `stream`, adding it to `images` when a row
// matches (its stream kept for the disc wanted, or the first). A CHD or ECM entry sets
// `refusal`. False when the entry cannot be read, with `error` set.
bool check_image(archive_file& file, std::size_t i,
                 const std::shared_ptr<archive_input::entry_stream>& stream,
                 const std::string* wanted, std::vector<disc>& images, std::string& refusal,
                 std::string& error) {
    static constexpr std::array<std::uint8_t, 8> chd{'M', 'C', 'o', 'm', 'p', 'r', 'H', 'D'};
    static constexpr std::array<std::uint8_t, 4> ecm{'E', 'C', 'M', 0};
    const entry& e = file.entries()[i];
    std::FILE* f = archive_input::entry_stream_file(*stream);
    std::rewind(f);
    std::array<std::uint8_t, chd.size()> head{};
    const std::size_t got = std::fread(head.data(), 1, head.size(), f);
    const std::span<const std::uint8_t> magic(head.data(), got);
    const std::string name = file.path() + ": " + e.name;
    if (!archive_input::entry_stream_error(*stream).empty()) {
        error = archive_input::entry_stream_error(*stream);
        return false;
    }
    if (starts_with(magic, chd)) {
        if (refusal.empty()) {
            refusal = name + ": a CHD file is compressed already; extract it from the archive";
        }
        return true;
    }
    if (starts_with(magic, ecm)) {
        if (refusal.empty()) {
            refusal = name + ": an ECM file is not read inside an archive; extract it";
        }
        return true;
    }
    for (const auto& row : image_rows) {
        std::rewind(f);
        const bool match = row.check(f);
        if (!archive_input::entry_stream_error(*stream).empty()) {
            error = archive_input::entry_stream_error(*stream);
            return false;
        }
        if (match) {
            const bool keep = wanted != nullptr ? e.name == *wanted : images.empty();
            images.push_back({i, descriptor_kind::none, &row, keep ? stream : nullptr});
            break;
        }
    }
    return true;
}

// The discs in the archive. With `one`, exactly one is wanted and the error says so
// otherwise; its stream is kept. With `wanted`, the stream of the image of that entry
// name is kept instead.
std::optional<std::vector<disc>> find_discs(archive_file& file, bool one, std::string& error,
                                            const std::string* wanted = nullptr) {
    const auto& entries = file.entries();
    std::vector<disc> images;
    std::string refusal;
    // Small entries that listing left unread (they lie behind a large one whose
    // decompression reaching them would cost): one walk in archive order reads them,
    // since they may be descriptors, and checks every other entry as an image on the
    // way, so that no entry is passed over twice to find the disc.
    const bool late = std::any_of(entries.begin(), entries.end(), [](const entry& e) {
        return !e.probed && !e.encrypted && e.size > 0 && e.size <= archive_input::descriptor_max;
    });
    if (late) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const entry& e = entries[i];
            if (e.encrypted || e.size == 0) {
                continue;
            }
            auto stream = archive_input::entry_stream_open(file.shared_from_this(), i);
            if (!e.probed && e.size <= archive_input::descriptor_max) {
                std::vector<std::uint8_t> bytes(static_cast<std::size_t>(e.size));
                const std::size_t got = std::fread(bytes.data(), 1, bytes.size(),
                                                   archive_input::entry_stream_file(*stream));
                if (!archive_input::entry_stream_error(*stream).empty()) {
                    error = archive_input::entry_stream_error(*stream);
                    return std::nullopt;
                }
                bytes.resize(got);
                if (!file.keep_bytes(i, std::move(bytes), error)) {
                    return std::nullopt;
                }
                if (!entries[i].bytes.empty()) {
                    continue; // a descriptor
                }
            }
            if (!check_image(file, i, stream, wanted, images, refusal, error)) {
                return std::nullopt;
            }
        }
    }
    std::vector<disc> discs;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].bytes.empty()) {
            discs.push_back({i, descriptor_of(entries[i].bytes), nullptr, nullptr});
        }
    }
    if (discs.empty()) {
        // Whole images, once packed formats and CHD files are set aside.
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const entry& e = entries[i];
            if (e.encrypted) {
                error = file.path() + ": " + e.name + ": encrypted, cannot be read";
                return std::nullopt;
            }
        }
        for (std::size_t i = 0; i < entries.size() && !late; ++i) {
            if (entries[i].size == 0) {
                continue;
            }
            // One pass over the entry serves every check: its first bytes, then the
            // readers' checks, which find the head and tail kept as it went by.
            const auto stream = archive_input::entry_stream_open(file.shared_from_this(), i);
            if (!check_image(file, i, stream, wanted, images, refusal, error)) {
                return std::nullopt;
            }
            if (!refusal.empty()) {
                break;
            }
        }
        if (!refusal.empty()) {
            error = refusal;
            return std::nullopt;
        }
        discs = std::move(images);
    }
    if (one && discs.empty()) {
        error = file.path() + ": no disc found in the archive";
        return std::nullopt;
    }
    if (one && discs.size() > 1) {
        std::vector<std::size_t> found;
        for (const auto& d : discs) {
            found.push_back(d.entry);
        }
        error = several(file, found);
        return std::nullopt;
    }
    return discs;
}

// What one listing of an archive found, kept for the run's later conversions.
struct listed {
    platform::file_id id;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::vector<entry> entries;
    bool costly_skips = false;
    std::vector<disc> discs; // without their streams
    // Where walking past an entry decompresses it (a 7z), the discs share one handle, so
    // that converting them in archive order walks the archive once.
    std::mutex m;
    std::shared_ptr<archive_file> shared;
};

// The file's identity and version, so that an archive changed meanwhile is not taken
// for the one listed, whatever path names it.
bool identify(const std::string& path, listed& out) {
    const std::optional<platform::file_id> id = platform::identify(path);
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (!id || ec) {
        return false;
    }
    out.id = *id;
    out.size = size;
    // The file system library's clock, which every platform fills to its finest grain.
    const auto written = std::filesystem::last_write_time(path, ec);
    if (ec) {
        return false;
    }
    out.mtime_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(written.time_since_epoch()).count();
    return true;
}

struct listings {
    std::mutex m;
    std::map<platform::file_id, std::shared_ptr<listed>> by_file;
};
std::atomic<listings*> kept_listings{nullptr};

void keep_listing(const std::string& path, const archive_file& file,
                  const std::vector<disc>& discs) {
    listings* l = kept_listings.load();
    if (l == nullptr) {
        return;
    }
    auto entry = std::make_shared<listed>();
    if (!identify(path, *entry)) {
        return;
    }
    entry->entries = file.entries();
    entry->costly_skips = file.costly_skips();
    for (const disc& d : discs) {
        entry->discs.push_back({d.entry, d.descriptor, d.image, nullptr});
    }
    const std::lock_guard lock(l->m);
    l->by_file[entry->id] = std::move(entry);
}

std::shared_ptr<listed> find_listing(const std::string& path) {
    listings* l = kept_listings.load();
    listed now;
    if (l == nullptr || !identify(path, now)) {
        return nullptr;
    }
    std::shared_ptr<listed> found;
    {
        const std::lock_guard lock(l->m);
        const auto it = l->by_file.find(now.id);
        if (it == l->by_file.end()) {
            return nullptr;
        }
        found = it->second;
    }
    if (now.size != found->size || now.mtime_ns != found->mtime_ns) {
        return nullptr;
    }
    return found;
}

// The archive of a listing kept, opened for a conversion of one of its discs.
std::shared_ptr<archive_file> open_known(const std::string& path, listed& known,
                                         std::string& error) {
    if (!known.costly_skips) {
        return archive_file::open_listed(path, known.entries, false, error);
    }
    const std::lock_guard lock(known.m);
    if (!known.shared) {
        known.shared = archive_file::open_listed(path, known.entries, true, error);
    }
    return known.shared;
}

// Makes the tracks an image reader built over `stream` keep it open for as long as
// they are read.
bool keep_stream_alive(track_list& tracks,
                       const std::shared_ptr<archive_input::entry_stream>& stream) {
    for (track* t = track_get_first(tracks); t != nullptr; t = t->next) {
        for (auto& s : t->stretches) {
            if (s.source && !(s.source = archive_input::keeping(std::move(s.source), stream))) {
                return false;
            }
        }
        if (t->file != nullptr && t->stretches.empty()) {
            auto source = archive_input::keeping(
                source_from_stream(t->file, t->offset, t->sector_size), stream);
            if (!source) {
                return false;
            }
            t->stretches.push_back({t->pregap + t->sectors, t->format, std::move(source), 0});
        }
        t->file = nullptr;
    }
    return true;
}

std::shared_ptr<archive_file> open_archive(const std::string& path, std::string& error) {
    return archive_file::open(path, error, may_be_descriptor);
}

} // namespace

bool archive_check_file(std::FILE* stream) {
    std::array<std::uint8_t, sevenzip_magic.size()> head{};
    const std::size_t got = std::fread(head.data(), 1, head.size(), stream);
    return archive_magic(std::span(head).first(got));
}

namespace {

// Reads the archive's one disc, or the one whose entry is `wanted` when that is given.
bool parse_archive(track_list& tracks, const char* path, const std::string* wanted) {
    try {
        std::string error;
        std::shared_ptr<archive_file> file;
        std::optional<std::vector<disc>> found;
        // A disc of an archive this run listed already: its entries are known, and only
        // that disc's are read. (An archive of no disc or several, converted whole, is
        // looked at again for the message that says so.)
        const auto known = find_listing(path);
        if (known && (wanted != nullptr || known->discs.size() == 1)) {
            file = open_known(path, *known, error);
            if (file) {
                found = known->discs;
            }
        } else {
            file = open_archive(path, error);
            if (file) {
                found = find_discs(*file, wanted == nullptr, error, wanted);
            }
        }
        if (!found) {
            msg_error("%s\n", error.c_str());
            return false;
        }
        const auto chosen = wanted == nullptr
                                ? found->begin()
                                : std::find_if(found->begin(), found->end(), [&](const disc& d) {
                                      return file->entries()[d.entry].name == *wanted;
                                  });
        if (chosen == found->end()) {
            msg_error("%s: no disc \"%s\" in the archive\n", path, wanted->c_str());
            return false;
        }
        disc& d = *chosen;
        const entry& e = file->entries()[d.entry];
        // The paths the readers see and name in their messages: the entry's, under the
        // archive's.
        const std::string inner = std::string(path) + "/" + e.name;
        if (d.image != nullptr) {
            msg_info("Found a %s file in the archive: %s\n", d.image->name, e.name.c_str());
            if (!d.stream) {
                d.stream = archive_input::entry_stream_open(file, d.entry);
            }
            std::FILE* f = archive_input::entry_stream_file(*d.stream);
            std::rewind(f);
            const bool ok = d.image->parse(tracks, f, inner.c_str());
            if (!archive_input::entry_stream_error(*d.stream).empty()) {
                msg_error("%s\n", archive_input::entry_stream_error(*d.stream).c_str());
                return false;
            }
            return ok && keep_stream_alive(tracks, d.stream);
        }
        msg_info("Found a %s file in the archive: %s\n",
                 d.descriptor == descriptor_kind::gdi ? "GDI" : "CUE", e.name.c_str());
        std::vector<std::uint8_t> bytes = e.bytes;
        const mem_file f = memory_stream(bytes);
        if (!f) {
            throw std::bad_alloc();
        }
        archive_namespace names(file);
        const fileio::namespace_scope scope(names);
        return d.descriptor == descriptor_kind::gdi
                   ? gdi_parse_and_add_tracks(tracks, f.get(), inner.c_str())
                   : cue_parse_and_add_tracks(tracks, f.get(), inner.c_str());
    } catch (const std::bad_alloc&) {
        msg_oom();
        return false;
    }
}

} // namespace

bool archive_parse_and_add_tracks(track_list& tracks, std::FILE* /*stream*/, const char* path) {
    return parse_archive(tracks, path, nullptr);
}

bool archive_parse_disc(track_list& tracks, const char* path, const std::string& disc) {
    return parse_archive(tracks, path, &disc);
}

namespace archive {

bool is_archive(const std::string& path) {
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> f{std::fopen(path.c_str(), "rb"),
                                                            std::fclose};
    return f && archive_check_file(f.get());
}

bool opens(const std::string& path) {
    try {
        return archive_file::readable(path);
    } catch (const std::bad_alloc&) {
        return true; // the conversion reports it
    }
}

std::optional<std::vector<std::string>> list_discs(const std::string& path, std::string& error) {
    try {
        const auto file = open_archive(path, error);
        if (!file) {
            return std::nullopt;
        }
        const auto found = find_discs(*file, false, error);
        if (!found) {
            return std::nullopt;
        }
        keep_listing(path, *file, *found);
        std::vector<std::string> names;
        for (const auto& d : *found) {
            names.push_back(file->entries()[d.entry].name);
        }
        return names;
    } catch (const std::bad_alloc&) {
        error = "Out of memory!";
        return std::nullopt;
    }
}

listing_scope::listing_scope() {
    kept_listings.store(new listings);
}

listing_scope::~listing_scope() {
    delete kept_listings.exchange(nullptr);
}

void listing_scope::done_with(const std::string& path) {
    listings* l = kept_listings.load();
    listed now;
    if (l != nullptr && identify(path, now)) {
        const std::lock_guard lock(l->m);
        l->by_file.erase(now.id);
    }
}

namespace {
std::atomic<pass_count*> counting{nullptr};
} // namespace

pass_count::pass_count() {
    counting.store(this);
}

pass_count::~pass_count() {
    counting.store(nullptr);
}

std::map<std::string, unsigned> pass_count::by_name() const {
    const std::lock_guard lock(m_);
    return counts_;
}

void pass_count::add(const std::string& name) {
    const std::lock_guard lock(m_);
    ++counts_[name];
}

} // namespace archive

void archive_input::passed(const std::string& name) {
    if (archive::pass_count* c = archive::counting.load()) {
        c->add(name);
    }
}
