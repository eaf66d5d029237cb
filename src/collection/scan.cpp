#include "collection/scan.hpp"

#include "archive/archive.hpp"
#include "collection/recognise.hpp"
#include "fileio/locate.hpp"
#include "platform/file_id.hpp"
#include "platform/paths.hpp"
#include "track/packed.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace collection {

namespace {

struct candidate {
    std::string rel;  // relative to the source folder
    std::string path; // absolute and lexically normal
    std::uint64_t size = 0;
    kind k = kind::none;
};

// Which descriptors go first: a cue sheet or GDI descriptor takes its data files before
// a TOC file, a CloneCD descriptor or a media descriptor that names them too (the same
// disc described twice, common beside a dump's cue sheet).
int rank(kind k) {
    switch (k) {
    case kind::cue:
    case kind::gdi:
        return 0;
    case kind::toc:
        return 1;
    case kind::ccd:
        return 2;
    default:
        return 3;
    }
}

// One spelling per file, whether a descriptor names it relative or absolute.
std::string key(const std::string& path) {
    std::error_code ec;
    return fs::absolute(path, ec).lexically_normal().string();
}

class walker {
  public:
    walker(const fs::path& source, const fs::path& destination)
        : source_(source), skip_(platform::identify(destination.string())) {}

    void walk(const fs::path& folder, const std::string& rel, inventory& out) {
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        std::vector<std::pair<std::string, fs::path>> entries;
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            entries.emplace_back(it->path().filename().string(), it->path());
        }
        if (ec) {
            out.discs.push_back({rel.empty() ? "." : rel, {}, 0, ec.message(), {}});
            return;
        }
        std::sort(entries.begin(), entries.end());
        for (const auto& [name, path] : entries) {
            const std::string child = rel.empty() ? name : rel + "/" + name;
            struct stat link {};
            struct stat st {};
            if (::lstat(path.string().c_str(), &link) != 0) {
                if (errno == ENOENT) {
                    continue; // gone meanwhile
                }
                // A folder that can be listed but not entered hides what it holds: it
                // fails, rather than its discs going unseen.
                out.discs.push_back({rel.empty() ? "." : rel, {}, 0, std::strerror(errno), {}});
                return;
            }
            if (S_ISDIR(link.st_mode)) {
                if (!skip_ || platform::identify(path.string()) != skip_) {
                    walk(path, child, out);
                }
                continue;
            }
            // A link to a file is read as that file; a link to a folder is not followed.
            if (S_ISLNK(link.st_mode) &&
                (::stat(path.string().c_str(), &st) != 0 || S_ISDIR(st.st_mode))) {
                continue;
            }
            if (!S_ISLNK(link.st_mode)) {
                st = link;
            }
            if (!S_ISREG(st.st_mode)) {
                ++out.ignored; // a pipe, socket or device is never opened
                out.ignored_files.push_back(child);
                continue;
            }
            const int fd = ::open(path.string().c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                out.discs.push_back({child, {}, 0, std::strerror(errno), {}});
                continue;
            }
            ::close(fd);
            files_.push_back({child, key(path.string()), static_cast<std::uint64_t>(st.st_size)});
        }
    }

    std::vector<candidate>& files() { return files_; }

  private:
    fs::path source_;
    std::optional<platform::file_id> skip_; // the destination, when it lies inside
    std::vector<candidate> files_;
};

bool inside(const fs::path& root, const fs::path& p) {
    const auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
    return r == root.end();
}

// The file a conversion would read for the named path: as named, in another case, the
// ECM file beside it, or (for a single-file cue sheet) the sheet's own name with ".bin".
std::optional<std::string> located(const std::string& named, const std::string& fallback,
                                   fileio::folder_listings& folders) {
    int error = 0;
    std::string ambiguous;
    std::optional<std::string> found = fileio::locate(named, error, ambiguous, folders);
    if (!found && error == ENOENT && ambiguous.empty()) {
        found = packed_stand_in(named);
    }
    if (!found && !fallback.empty() && ambiguous.empty()) {
        found = fileio::locate(fallback, error, ambiguous, folders);
    }
    return found;
}

} // namespace

std::string output_name(const std::string& input) {
    const std::size_t slash = input.find_last_of(platform::folder_separators);
    const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
    std::string out = input;
    const auto cut_extension = [&] {
        const std::size_t dot = out.rfind('.');
        if (dot != std::string::npos && dot > name_at) {
            out.erase(dot);
            return true;
        }
        return false;
    };
    if (out.size() > name_at + 4) {
        std::string tail = out.substr(out.size() - 4);
        std::transform(tail.begin(), tail.end(), tail.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (tail == ".ecm") {
            out.erase(out.size() - 4);
        }
    }
    cut_extension();
    return out + ".img";
}

namespace {

// An archive of several discs (a multi-disc game) gives one disc per descriptor or
// image inside, written into a folder named after the archive. Any other archive is one
// disc, whose conversion reports what is wrong with it.
void add_archive(inventory& out, const std::string& path, const std::string& rel,
                 std::uint64_t size) {
    std::string error;
    const auto names = archive::list_discs(path, error);
    if (!names || names->size() <= 1) {
        out.discs.push_back({rel, output_name(rel), size, {}, {}});
        return;
    }
    std::string folder = output_name(rel);
    folder.erase(folder.size() - 4); // ".img"
    for (const std::string& name : *names) {
        // The entry's folders are kept (`CD1/Game.cue`, `CD2/Game.cue`), but only as plain
        // names: an entry called "../../x.cue" or "/x.cue" must not lead the output out
        // of the destination folder.
        std::string inner;
        bool usable = true;
        for (std::size_t at = 0; at <= name.size();) {
            const std::size_t slash = std::min(name.find('/', at), name.size());
            const std::string part = name.substr(at, slash - at);
            at = slash + 1;
            if (part.empty() || part == ".") {
                continue;
            }
            if (part == "..") {
                usable = false;
                break;
            }
            inner += inner.empty() ? part : "/" + part;
        }
        disc d{rel, {}, size / names->size(), {}, name};
        if (usable && !inner.empty()) {
            d.output = folder + "/" + output_name(inner);
        } else {
            d.failure = "no usable output name for the disc \"" + name + "\"";
        }
        out.discs.push_back(std::move(d));
    }
}

} // namespace

std::string shown(const disc& d) {
    return d.entry.empty() ? d.input : d.input + " [" + d.entry + "]";
}

inventory scan(const fs::path& source, const fs::path& destination,
               bool (*also_image)(const std::string& path)) {
    inventory out;
    walker w(source, destination);
    w.walk(source, {}, out);
    std::vector<candidate>& files = w.files();
    for (candidate& c : files) {
        c.k = recognise(c.path);
        if (c.k == kind::none && also_image != nullptr && also_image(c.path)) {
            c.k = kind::image;
        }
    }

    std::map<std::string, std::size_t> by_path; // key -> index in `files`
    for (std::size_t i = 0; i < files.size(); ++i) {
        by_path.emplace(files[i].path, i);
    }
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(fs::absolute(source, ec), ec);

    // Descriptors in order of rank, then of path; each claims what it names.
    std::vector<std::size_t> descriptors;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (is_descriptor(files[i].k)) {
            descriptors.push_back(i);
        }
    }
    std::stable_sort(descriptors.begin(), descriptors.end(), [&](std::size_t a, std::size_t b) {
        return rank(files[a].k) < rank(files[b].k);
    });
    std::map<std::string, int> claimed; // key -> rank of the descriptor that named it
    std::set<std::size_t> taken;        // descriptors that are discs
    std::set<std::size_t> twice;        // descriptors of a disc another one describes
    std::map<std::size_t, disc> described;
    fileio::folder_listings folders;
    for (const std::size_t i : descriptors) {
        const candidate& c = files[i];
        if (claimed.contains(c.path)) {
            continue; // named by another descriptor: a data file here
        }
        const int r = rank(c.k);
        disc d{c.rel, output_name(c.rel), c.size, {}, {}};
        std::vector<std::string> data;
        bool duplicate = false;
        const named_files named = data_files_named(c.k, c.path);
        for (std::size_t n = 0; n < named.paths.size(); ++n) {
            const std::string& p = named.paths[n];
            const fs::path folder =
                fs::weakly_canonical(fs::absolute(fs::path(p).parent_path(), ec), ec);
            if (!inside(root, folder)) {
                if (d.failure.empty()) {
                    d.failure =
                        "data file \"" + named.written[n] + "\" lies outside the source folder";
                }
                continue;
            }
            const std::optional<std::string> found = located(p, named.single_fallback, folders);
            if (!found) {
                continue; // the conversion reports it
            }
            const std::string k = key(*found);
            if (const auto earlier = claimed.find(k);
                earlier != claimed.end() && earlier->second < r) {
                duplicate = true;
            }
            data.push_back(k);
        }
        for (const std::string& k : data) {
            claimed.emplace(k, r);
        }
        if (duplicate) {
            twice.insert(i);
            continue;
        }
        for (const std::string& k : data) {
            if (const auto f = by_path.find(k); f != by_path.end()) {
                d.bytes += files[f->second].size;
            } else if (struct stat st{}; ::stat(k.c_str(), &st) == 0) {
                d.bytes += static_cast<std::uint64_t>(st.st_size);
            }
        }
        taken.insert(i);
        described.emplace(i, std::move(d));
    }

    for (std::size_t i = 0; i < files.size(); ++i) {
        const candidate& c = files[i];
        if (taken.contains(i)) {
            out.discs.push_back(std::move(described.at(i)));
        } else if (c.k == kind::archive && !claimed.contains(c.path)) {
            add_archive(out, c.path, c.rel, c.size);
        } else if (c.k == kind::image && !claimed.contains(c.path)) {
            out.discs.push_back({c.rel, output_name(c.rel), c.size, {}, {}});
        } else if (!claimed.contains(c.path) && !twice.contains(i)) {
            ++out.ignored; // neither a disc nor a part of one
            out.ignored_files.push_back(c.rel);
        }
    }
    std::stable_sort(out.discs.begin(), out.discs.end(),
                     [](const disc& a, const disc& b) { return a.input < b.input; });
    std::sort(out.ignored_files.begin(), out.ignored_files.end());

    if (also_image != nullptr) {
        return out;
    }
    // Two inputs for one output: neither may overwrite the other.
    std::map<std::string, std::vector<std::size_t>> by_output;
    for (std::size_t i = 0; i < out.discs.size(); ++i) {
        if (!out.discs[i].output.empty()) {
            by_output[out.discs[i].output].push_back(i);
        }
    }
    for (const auto& [output, users] : by_output) {
        for (std::size_t n = 0; users.size() > 1 && n < users.size(); ++n) {
            disc& d = out.discs[users[n]];
            const disc& other = out.discs[users[n == 0 ? 1 : 0]];
            d.failure = "output " + output + " would also be written from " + other.input;
        }
    }
    return out;
}

} // namespace collection
