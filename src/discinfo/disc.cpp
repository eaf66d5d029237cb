// Tracks of a parsed image. The TOCs give each track's number, control value and
// address; the regions say which sectors are stored. A track runs from its address to
// the next track of its region, or to the region's end; the sectors of a region ahead
// of its first track's address are that track's pregap.
#include "discinfo/disc.hpp"

#include "fileio/read_at.hpp"
#include "fileio/signal_cleanup.hpp"
#include "imgfile/planned.hpp"
#include "msg/msg.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace discinfo {

std::string msf(std::uint32_t fad) {
    char text[16];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", fad / 4500, fad / 75 % 60, fad % 75);
    return text;
}

std::uint64_t disc::offset(unsigned r, std::uint32_t fad) const {
    const image::region_entry& e = header().regions[r];
    return std::uint64_t{e.block} * image::block_size +
           std::uint64_t{fad - e.fad()} * image::raw_sector_size;
}

namespace {

// The region that holds a track of control value `ctrl` at `fad`: one whose sectors
// include it, or else one that ends there (a track of no sectors).
bool find_region(const image::contents& c, std::uint8_t ctrl, std::uint32_t fad, unsigned& region) {
    const image::header& h = c.layout.header;
    bool found = false;
    for (unsigned r = 0; r < h.region_count; ++r) {
        const image::region_entry& e = h.regions[r];
        const std::uint64_t end = std::uint64_t{e.fad()} + c.region_sectors[r];
        if (e.ctrl() != ctrl || fad < e.fad() || fad > end) {
            continue;
        }
        if (fad < end) {
            region = r;
            return true;
        }
        if (!found) {
            region = r;
            found = true;
        }
    }
    return found;
}

} // namespace

bool tracks_of(const image::contents& c, std::vector<disc_track>& tracks, std::string& error) {
    tracks.clear();
    const image::header& h = c.layout.header;
    const unsigned sessions = h.session_count - 1u;
    for (unsigned j = 0; j < h.toc_count; ++j) {
        const image::toc& toc = c.layout.tocs[j];
        const std::size_t begin = tracks.size();
        for (std::size_t n = 0; n < toc.tracks.size(); ++n) {
            const image::toc_entry& e = toc.tracks[n];
            if (!e.present()) {
                continue;
            }
            disc_track t;
            t.number = static_cast<std::uint8_t>(n + 1);
            t.toc = j;
            t.ctrl = e.ctrl();
            t.fad = e.fad;
            if (!find_region(c, t.ctrl, t.fad, t.region)) {
                error = "TOC " + std::to_string(j) + " track " + std::to_string(n + 1) +
                        " lies in no region";
                return false;
            }
            for (unsigned k = 1; k <= sessions; ++k) {
                if (h.sessions[k].fad <= t.fad) {
                    t.session = k;
                }
            }
            tracks.push_back(t);
        }
        std::stable_sort(tracks.begin() + static_cast<std::ptrdiff_t>(begin), tracks.end(),
                         [](const disc_track& a, const disc_track& b) { return a.fad < b.fad; });
    }
    // Lengths: up to the next track of the same region, or the region's end.
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        disc_track& t = tracks[i];
        const image::region_entry& r = h.regions[t.region];
        std::uint32_t end = r.fad() + c.region_sectors[t.region];
        bool first_of_region = true;
        for (std::size_t k = 0; k < tracks.size(); ++k) {
            const disc_track& o = tracks[k];
            if (k == i || o.region != t.region) {
                continue;
            }
            // Tracks at one address are taken in list order.
            const bool after = o.fad > t.fad || (o.fad == t.fad && k > i);
            if (after && o.fad < end) {
                end = o.fad;
            }
            first_of_region = first_of_region && after;
        }
        t.sectors = end - t.fad;
        t.pregap = first_of_region ? t.fad - r.fad() : 0;
    }
    return true;
}

bool sector_reader::fill_after(unsigned /*r*/, std::span<std::uint8_t> out,
                               std::string& /*error*/) {
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    return true;
}

namespace {

// An image of ours: sectors read by position, from any number of threads.
class image_reader final : public sector_reader {
  public:
    image_reader(file_ptr f, const image::contents& c) : f_(std::move(f)), c_(c) {}

    bool read(unsigned r, std::uint32_t fad, std::span<std::uint8_t> out,
              std::string& error) override {
        return read_bytes(offset(r, fad), out, error);
    }
    bool parallel() const override { return true; }
    bool fill_after(unsigned r, std::span<std::uint8_t> out, std::string& error) override {
        const image::region_entry& e = c_.layout.header.regions[r];
        return read_bytes(offset(r, e.fad() + c_.region_sectors[r]), out, error);
    }

  private:
    std::uint64_t offset(unsigned r, std::uint32_t fad) const {
        const image::region_entry& e = c_.layout.header.regions[r];
        return std::uint64_t{e.block} * image::block_size +
               std::uint64_t{fad - e.fad()} * image::raw_sector_size;
    }
    bool read_bytes(std::uint64_t at, std::span<std::uint8_t> out, std::string& error) {
        const std::optional<std::size_t> got = fileio::read_upto(fileno(f_.get()), at, out);
        if (!got || *got != out.size()) {
            error = got ? "unexpected end of file" : std::strerror(errno);
            return false;
        }
        return true;
    }

    file_ptr f_;
    const image::contents c_;
};

// An input read through the converter's readers and planner. Its sources decode as
// they read, so a reader that asks for one stretch after another has the next ones
// decoded ahead on a thread of its own meanwhile, a few stretches deep.
class planned_reader final : public sector_reader {
  public:
    explicit planned_reader(std::unique_ptr<planned_disc> p, const image::contents& c)
        : p_(std::move(p)), c_(c) {}
    ~planned_reader() override { stop(); }

    bool read(unsigned r, std::uint32_t fad, std::span<std::uint8_t> out,
              std::string& error) override {
        constexpr std::size_t raw = image::raw_sector_size;
        {
            // The next sectors in sequence come from the pieces decoded ahead, whatever
            // their count: a stretch cut short at a track's end takes part of a piece,
            // and the next one the rest.
            std::unique_lock lock(mutex_);
            while (thread_.joinable() && region_ == r && fad == taken_ && !out.empty()) {
                changed_.wait(lock, [&] { return !ring_.empty() || done_; });
                if (ring_.empty()) {
                    break; // decoding ahead ended: the rest is read here
                }
                piece& f = ring_.front();
                if (!f.ok) {
                    error = f.error;
                    return false;
                }
                const std::size_t k = std::min(f.data.size() - used_, out.size());
                std::copy_n(f.data.begin() + static_cast<std::ptrdiff_t>(used_), k, out.begin());
                out = out.subspan(k);
                used_ += k;
                const auto sectors = static_cast<std::uint32_t>(k / raw);
                fad += sectors;
                taken_ += sectors;
                if (used_ == f.data.size()) {
                    ring_.pop_front();
                    used_ = 0;
                    changed_.notify_all();
                }
            }
            if (out.empty()) {
                return true;
            }
        }
        const std::uint32_t n = static_cast<std::uint32_t>(out.size() / raw);
        // Anything else: read it here, then decode ahead from its end.
        stop();
        if (!p_->read(fad, out, error)) {
            std::replace(error.begin(), error.end(), '\n', ' ');
            return false;
        }
        // Pieces of at least about 1 MiB, however little this read took: reads of any
        // length are served from them.
        start(r, fad + n, std::max<std::uint32_t>(n, 448));
        return true;
    }
    bool parallel() const override { return false; }
    std::uint64_t rebuilt(std::uint32_t fad, std::uint32_t count) override {
        return p_->rebuilt(fad, count);
    }
    std::optional<std::array<std::uint8_t, 20>> checked_sha1() override {
        stop(); // nothing decodes meanwhile
        return p_->checked_sha1();
    }

  private:
    struct piece {
        std::uint32_t fad = 0;
        std::vector<std::uint8_t> data;
        bool ok = true;
        std::string error;
    };
    // Pieces decoded ahead: up to 16, within about 8 MiB.
    static std::size_t depth_for(std::uint32_t step) {
        const std::size_t bytes = std::size_t{step} * image::raw_sector_size;
        return std::clamp<std::size_t>((std::size_t{8} << 20) / bytes, 2, 16);
    }

    void start(unsigned r, std::uint32_t from, std::uint32_t step) {
        const image::region_entry& e = c_.layout.header.regions[r];
        const std::uint32_t end = e.fad() + c_.region_sectors[r];
        if (from >= end) {
            return;
        }
        region_ = r;
        taken_ = from;
        done_ = false;
        halt_ = false;
        ring_.clear();
        used_ = 0;
        const std::size_t depth = depth_for(step);
        thread_ = std::thread([this, from, end, step, depth] {
            fileio::leave_ending_signals_to_other_threads();
            for (std::uint32_t at = from; at < end;) {
                {
                    std::unique_lock lock(mutex_);
                    changed_.wait(lock, [&] { return halt_ || ring_.size() < depth; });
                    if (halt_) {
                        break;
                    }
                }
                piece f;
                f.fad = at;
                const std::uint32_t n = std::min(step, end - at);
                f.data.resize(std::size_t{n} * image::raw_sector_size);
                f.ok = p_->read(at, f.data, f.error);
                std::replace(f.error.begin(), f.error.end(), '\n', ' ');
                const bool last = !f.ok || n < step;
                {
                    const std::lock_guard lock(mutex_);
                    ring_.push_back(std::move(f));
                }
                changed_.notify_all();
                if (last) {
                    break;
                }
                at += n;
            }
            {
                const std::lock_guard lock(mutex_);
                done_ = true;
            }
            changed_.notify_all();
        });
    }

    void stop() {
        {
            const std::lock_guard lock(mutex_);
            halt_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
        ring_.clear();
        used_ = 0;
    }

    std::unique_ptr<planned_disc> p_;
    const image::contents c_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<piece> ring_; // decoded ahead, in order
    std::size_t used_ = 0;   // bytes of the first piece already taken
    unsigned region_ = 0;
    std::uint32_t taken_ = 0; // where the next read in sequence starts
    bool done_ = false;
    bool halt_ = false;
    std::thread thread_;
};

// Keeps a reader's console text: the information lines are dropped, the first error
// line kept for the one-line reason.
class kept_errors final : public msg_sink {
  public:
    void write(msg_channel c, std::string_view text, bool) override {
        if (c == msg_channel::err) {
            text_ += text;
        } else {
            recognised_ = true; // "Input appears to be ..." comes first
        }
    }
    bool recognised() const { return recognised_; }
    std::string first_line() const {
        std::string line = text_.substr(0, text_.find('\n'));
        return line;
    }

  private:
    std::string text_;
    bool recognised_ = false;
};

} // namespace

bool open_disc(const char* path, disc& out, std::string& error) {
    out = disc{};
    out.path = path;
    if (!image::read(path, out.contents, error) || !tracks_of(out.contents, out.tracks, error)) {
        return false;
    }
    file_ptr f{std::fopen(path, "rb")};
    if (!f) {
        error = std::strerror(errno);
        return false;
    }
    out.reader = std::make_shared<image_reader>(std::move(f), out.contents);
    return true;
}

bool open_any(const char* path, const std::string& entry, disc& out, std::string& error) {
    if (entry.empty() && open_disc(path, out, error)) {
        return true;
    }
    // Not one of ours: what the converter makes of it, if anything. A file that starts
    // as one of ours, or cannot be read at all, is told as such.
    const std::string as_image = entry.empty() ? error : std::string{};
    if (entry.empty() && error != "not an image of this kind (bad magic)" &&
        error != "the file is empty" && error != "the file is too short for a header") {
        return false;
    }
    out = disc{};
    out.path = path;
    out.image = false;
    kept_errors text;
    msg_console console;
    console.sink = &text;
    std::unique_ptr<planned_disc> p;
    {
        const msg_scope bind(console);
        p = planned_disc::open(path, entry);
    }
    if (!p) {
        error = text.recognised() || as_image.empty() ? text.first_line() : as_image;
        return false;
    }
    if (!image::parse(p->head(), p->image_size(), out.contents, error) ||
        !tracks_of(out.contents, out.tracks, error)) {
        return false;
    }
    out.reader = std::make_shared<planned_reader>(std::move(p), out.contents);
    error.clear();
    return true;
}

bool read_sectors(const disc& d, std::uint32_t fad, std::span<std::uint8_t> out,
                  std::string& error) {
    const image::header& h = d.header();
    for (unsigned r = 0; r < h.region_count; ++r) {
        const image::region_entry& e = h.regions[r];
        if (fad >= e.fad() && fad < e.fad() + d.contents.region_sectors[r]) {
            return d.reader->read(r, fad, out, error);
        }
    }
    error = "no stored sector at LBA " + std::to_string(static_cast<long long>(fad) - lba_offset);
    return false;
}

bool read_at(std::FILE* f, std::uint64_t offset, std::span<std::uint8_t> out, std::string& error) {
    if (fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) {
        error = std::strerror(errno);
        return false;
    }
    if (std::fread(out.data(), 1, out.size(), f) != out.size()) {
        error = std::ferror(f) ? std::strerror(errno) : "unexpected end of file";
        return false;
    }
    return true;
}

} // namespace discinfo
