// Placing a DAT game's track files on an image and hashing the stretches they cover.
// Placement uses nothing but the file sizes and the image's track addresses: dumps
// split at the first sector of each track's pregap, which the image does not record,
// so the sizes say where each pregap begins.
#include "discinfo/match.hpp"
#include "fileio/signal_cleanup.hpp"
#include "track/sector/sector.hpp"

#include <nettle/md5.h>
#include <nettle/sha1.h>
#include <zlib.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace discinfo {

namespace {

// LBA 0.
constexpr std::int64_t first_fad = 150;

// Stored sectors of the region holding `fad`, from `fad` on; 0 when none holds it. In
// `next`, the first region start after `fad` (or max_fad + 1).
std::uint32_t stored_from(const disc& d, std::uint32_t fad, unsigned& region, std::uint32_t& next) {
    const image::header& h = d.header();
    next = image::max_fad + 1;
    for (unsigned r = 0; r < h.region_count; ++r) {
        const std::uint32_t a = h.regions[r].fad();
        const std::uint32_t e = a + d.contents.region_sectors[r];
        if (fad >= a && fad < e) {
            region = r;
            return e - fad;
        }
        if (a > fad) {
            next = std::min(next, a);
        }
    }
    return 0;
}

} // namespace

bool place(const disc& d, std::span<const std::uint64_t> sectors, std::vector<placed_file>& out) {
    out.clear();
    const std::size_t n = d.tracks.size();
    if (sectors.size() != n || n == 0) {
        return false;
    }
    std::vector<std::int64_t> g(n);
    const auto f = [&](std::size_t i) { return std::int64_t{d.tracks[i].fad}; };
    const auto s = [&](std::size_t i) { return static_cast<std::int64_t>(sectors[i]); };
    for (std::size_t i = 0; i < n; ++i) {
        if (sectors[i] == 0 || sectors[i] > image::max_fad) {
            return false;
        }
    }
    const auto same_group = [&](std::size_t a, std::size_t b) {
        return d.tracks[a].toc == d.tracks[b].toc && d.tracks[a].session == d.tracks[b].session;
    };
    for (std::size_t b = 0; b < n;) {
        std::size_t e = b + 1;
        while (e < n && same_group(b, e)) {
            ++e;
        }
        if (e < n) {
            g[b] = 0;
            for (std::size_t i = b + 1; i < e; ++i) {
                g[i] = f(i) - f(i - 1) + g[i - 1] - s(i - 1);
            }
        } else {
            g[e - 1] = f(e - 1) + s(e - 1) - std::int64_t{d.header().leadout()};
            for (std::size_t i = e - 1; i-- > b;) {
                g[i] = g[i + 1] - f(i + 1) + f(i) + s(i);
            }
            if (b == 0 && g[0] != 0) {
                return false;
            }
        }
        b = e;
    }
    std::int64_t end = first_fad; // where the previous file ended
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t start = f(i) - g[i];
        if (g[i] < 0 || g[i] >= s(i) || start < end ||
            start + s(i) > std::int64_t{image::max_fad} + 1) {
            return false;
        }
        end = start + s(i);
        out.push_back({static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(s(i)),
                       static_cast<std::uint32_t>(g[i])});
    }
    return true;
}

std::uint64_t holes_in(const disc& d, std::uint32_t first, std::uint32_t count) {
    std::uint64_t holes = 0;
    const std::uint64_t end = std::uint64_t{first} + count;
    for (std::uint64_t at = first; at < end;) {
        unsigned region = 0;
        std::uint32_t next = 0;
        const std::uint32_t stored = stored_from(d, static_cast<std::uint32_t>(at), region, next);
        if (stored != 0) {
            at += stored;
        } else {
            const std::uint64_t to = std::min<std::uint64_t>(end, next);
            holes += to - at;
            at = to;
        }
    }
    return holes;
}

int fill_mode(const disc& d, const disc_track& t, std::FILE* f) {
    if (!t.data()) {
        return 0;
    }
    unsigned region = 0;
    std::uint32_t next = 0;
    std::uint8_t mode = 1;
    std::string ignored;
    if (stored_from(d, t.fad, region, next) != 0 &&
        !read_at(f, d.offset(region, t.fad) + 15, std::span(&mode, 1), ignored)) {
        mode = 1;
    }
    return mode == 2 ? 2 : 1;
}

namespace {

constexpr std::uint32_t raw = image::raw_sector_size;
constexpr std::uint32_t user = 2048;
constexpr std::uint32_t chunk_sectors = 2048; // taken per step: under 5 MiB

struct hasher {
    uLong crc = crc32(0L, Z_NULL, 0);
    md5_ctx md5;
    sha1_ctx sha1;
    hasher() {
        md5_init(&md5);
        sha1_init(&sha1);
    }
};

// One job's bytes of a step.
struct piece {
    std::size_t job;
    const std::uint8_t* data;
    std::size_t size;
};

// The 2048 bytes of user data of a raw sector: after the header in Mode 1, after the
// subheader in Mode 2.
const std::uint8_t* user_data(const std::uint8_t* sector) {
    return sector + (sector[15] == 2 ? 24 : 16);
}

// What one step's pieces point into: a window of the image mapped into memory (or
// read into `buf` where mapping fails), user data taken out for cooked jobs, made
// sectors for holes.
struct step {
    void* map = nullptr;
    std::size_t map_size = 0;
    std::vector<std::uint8_t> buf;
    std::vector<std::uint8_t> cooked;
    std::vector<std::vector<std::uint8_t>> fills;
    std::vector<piece> pieces;

    step() = default;
    step(const step&) = delete;
    step& operator=(const step&) = delete;
    ~step() { release(); }
    void release() {
        if (map != nullptr) {
            munmap(map, map_size);
            map = nullptr;
        }
        pieces.clear();
    }
    // `size` bytes of the image from `offset`, mapped or read.
    const std::uint8_t* take(std::FILE* f, std::uint64_t offset, std::size_t size,
                             std::string& error) {
        static const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
        const std::uint64_t start = offset / page * page;
        map_size = static_cast<std::size_t>(offset - start) + size;
        void* m = mmap(nullptr, map_size, PROT_READ, MAP_SHARED | MAP_POPULATE, fileno(f),
                       static_cast<off_t>(start));
        if (m != MAP_FAILED) {
            map = m;
            return static_cast<const std::uint8_t*>(m) + (offset - start);
        }
        buf.resize(size);
        return read_at(f, offset, buf, error) ? buf.data() : nullptr;
    }
};

// MD5 of one step's pieces on a thread of its own, while the caller takes CRC32 and
// SHA-1 of the same pieces and prepares the next step.
class md5_thread {
  public:
    explicit md5_thread(std::vector<hasher>& state) : state_(state), thread_([this] { run(); }) {}
    md5_thread(const md5_thread&) = delete;
    md5_thread& operator=(const md5_thread&) = delete;
    ~md5_thread() {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void post(const std::vector<piece>& pieces) {
        {
            const std::lock_guard lock(mutex_);
            work_ = &pieces;
        }
        wake_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return work_ == nullptr; });
    }

  private:
    void run() {
        fileio::leave_ending_signals_to_other_threads();
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return work_ != nullptr || stop_; });
            if (work_ == nullptr) {
                return;
            }
            const std::vector<piece>* work = work_;
            lock.unlock();
            for (const piece& p : *work) {
                md5_update(&state_[p.job].md5, p.size, p.data);
            }
            lock.lock();
            work_ = nullptr;
            done_.notify_all();
        }
    }

    std::vector<hasher>& state_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::vector<piece>* work_ = nullptr;
    bool stop_ = false;
    std::thread thread_;
};

} // namespace

bool hash_jobs(const disc& d, std::FILE* f, std::vector<hash_job>& jobs, std::string& error) {
    std::vector<hasher> state(jobs.size());
    // Every address where the set of jobs or what the image stores may change.
    std::vector<std::uint32_t> cuts;
    for (const hash_job& j : jobs) {
        cuts.push_back(j.first);
        cuts.push_back(j.first + j.sectors);
    }
    const image::header& h = d.header();
    for (unsigned r = 0; r < h.region_count; ++r) {
        cuts.push_back(h.regions[r].fad());
        cuts.push_back(h.regions[r].fad() + d.contents.region_sectors[r]);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

    // Jobs by first sector; the active ones are kept in `active` as the sweep goes.
    std::vector<std::size_t> order(jobs.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return jobs[a].first < jobs[b].first; });
    std::vector<std::size_t> active;
    std::size_t next_job = 0;

    // Two steps in turn: MD5 of one runs while the next is prepared.
    std::array<step, 2> steps;
    std::size_t turn = 0;
    bool posted = false;
    md5_thread md5(state);
    bool ok = true;
    const auto finish = [&] {
        if (posted) {
            md5.wait();
            steps[(turn + 1) % 2].release();
            posted = false;
        }
    };
    const auto feed = [&](step& s) {
        finish();
        md5.post(s.pieces);
        posted = true;
        for (const piece& p : s.pieces) {
            hasher& x = state[p.job];
            x.crc = crc32(x.crc, p.data, static_cast<uInt>(p.size));
            sha1_update(&x.sha1, p.size, p.data);
            std::FILE* out = jobs[p.job].out;
            if (ok && out != nullptr && std::fwrite(p.data, 1, p.size, out) != p.size) {
                error = std::strerror(errno);
                ok = false;
            }
        }
        turn = (turn + 1) % 2;
    };

    for (std::size_t c = 0; ok && c + 1 < cuts.size(); ++c) {
        const std::uint32_t a = cuts[c];
        const std::uint32_t b = cuts[c + 1];
        active.erase(
            std::remove_if(active.begin(), active.end(),
                           [&](std::size_t j) { return jobs[j].first + jobs[j].sectors <= a; }),
            active.end());
        while (next_job < order.size() && jobs[order[next_job]].first <= a) {
            if (jobs[order[next_job]].first + jobs[order[next_job]].sectors > a) {
                active.push_back(order[next_job]);
            }
            ++next_job;
        }
        if (active.empty()) {
            continue;
        }
        unsigned region = 0;
        std::uint32_t next = 0;
        const bool stored = stored_from(d, a, region, next) != 0;
        for (std::uint32_t at = a; ok && at < b;) {
            const std::uint32_t n = std::min(chunk_sectors, b - at);
            step& s = steps[turn];
            if (stored) {
                const std::uint8_t* sectors =
                    s.take(f, d.offset(region, at), std::size_t{n} * raw, error);
                if (sectors == nullptr) {
                    ok = false;
                    break;
                }
                bool cooked_ready = false;
                for (const std::size_t j : active) {
                    if (!jobs[j].cooked) {
                        s.pieces.push_back({j, sectors, std::size_t{n} * raw});
                        continue;
                    }
                    if (!cooked_ready) {
                        s.cooked.resize(std::size_t{n} * user);
                        for (std::uint32_t k = 0; k < n; ++k) {
                            std::memcpy(s.cooked.data() + std::size_t{k} * user,
                                        user_data(sectors + std::size_t{k} * raw), user);
                        }
                        cooked_ready = true;
                    }
                    s.pieces.push_back({j, s.cooked.data(), std::size_t{n} * user});
                }
            } else {
                s.fills.resize(std::max(s.fills.size(), active.size()));
                for (std::size_t i = 0; i < active.size(); ++i) {
                    hash_job& job = jobs[active[i]];
                    job.holes = true;
                    std::vector<std::uint8_t>& fill = s.fills[i];
                    fill.assign(std::size_t{n} * (job.cooked ? user : raw), 0);
                    for (std::uint32_t k = 0; k < n && !job.cooked; ++k) {
                        const raw_sector sector(fill.data() + std::size_t{k} * raw, raw);
                        if (job.fill == 1) {
                            convert_track_mode_1_2048(sector, at + k);
                        } else if (job.fill == 2) {
                            convert_track_xa_form_1_2048(sector, at + k);
                        }
                    }
                    s.pieces.push_back({active[i], fill.data(), fill.size()});
                }
            }
            feed(s);
            at += n;
        }
    }
    finish();
    if (!ok) {
        return false;
    }
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        jobs[i].crc = static_cast<std::uint32_t>(state[i].crc);
        md5_digest(&state[i].md5, jobs[i].md5.size(), jobs[i].md5.data());
        sha1_digest(&state[i].sha1, jobs[i].sha1.size(), jobs[i].sha1.data());
    }
    return true;
}

} // namespace discinfo
