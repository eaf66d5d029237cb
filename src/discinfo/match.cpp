// Placing a DAT game's track files on an image and hashing the stretches they cover.
// Placement uses nothing but the file sizes and the image's track addresses: dumps
// split at the first sector of each track's pregap, which the image does not record,
// so the sizes say where each pregap begins.
#include "discinfo/match.hpp"
#include "fileio/signal_cleanup.hpp"
#include "track/sector/sector.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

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

bool place_gdi(const disc& d, std::span<const std::uint64_t> sectors,
               std::vector<placed_file>& out) {
    out.clear();
    const std::size_t n = d.tracks.size();
    if (sectors.size() != n || n == 0) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const disc_track& t = d.tracks[i];
        const std::uint64_t limit = i + 1 < n
                                        ? d.tracks[i + 1].first()
                                        : std::max<std::uint64_t>(t.end(), d.header().leadout());
        const std::uint64_t end = t.fad + sectors[i];
        if (end > limit || end > std::uint64_t{image::max_fad} + 1) {
            return false;
        }
        out.push_back({t.fad, static_cast<std::uint32_t>(sectors[i]), 0});
    }
    return true;
}

void chain(const disc& d, std::span<const std::uint64_t> sectors, bool backward,
           std::vector<placed_file>& out, std::vector<bool>& fits) {
    out.clear();
    fits.clear();
    const std::size_t n = std::min(d.tracks.size(), sectors.size());
    std::vector<std::int64_t> g(n);
    const auto f = [&](std::size_t i) { return std::int64_t{d.tracks[i].fad}; };
    const auto s = [&](std::size_t i) {
        return static_cast<std::int64_t>(std::min<std::uint64_t>(sectors[i], image::max_fad));
    };
    const auto same_group = [&](std::size_t a, std::size_t b) {
        return d.tracks[a].toc == d.tracks[b].toc && d.tracks[a].session == d.tracks[b].session;
    };
    for (std::size_t b = 0; b < n;) {
        std::size_t e = b + 1;
        while (e < n && same_group(b, e)) {
            ++e;
        }
        if (backward && e == n) {
            g[e - 1] = f(e - 1) + s(e - 1) - std::int64_t{d.header().leadout()};
            for (std::size_t i = e - 1; i-- > b;) {
                g[i] = g[i + 1] - f(i + 1) + f(i) + s(i);
            }
        } else {
            g[b] = 0;
            for (std::size_t i = b + 1; i < e; ++i) {
                g[i] = f(i) - f(i - 1) + g[i - 1] - s(i - 1);
            }
        }
        b = e;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t start = f(i) - g[i];
        const bool ok = g[i] >= 0 && g[i] < s(i) && start >= first_fad &&
                        start + s(i) <= std::int64_t{image::max_fad} + 1;
        fits.push_back(ok);
        out.push_back(ok ? placed_file{static_cast<std::uint32_t>(start),
                                       static_cast<std::uint32_t>(s(i)),
                                       static_cast<std::uint32_t>(g[i])}
                         : placed_file{});
    }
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

int fill_mode(const disc& d, const disc_track& t) {
    if (!t.data()) {
        return 0;
    }
    unsigned region = 0;
    std::uint32_t next = 0;
    std::array<std::uint8_t, image::raw_sector_size> sector{};
    std::string ignored;
    if (stored_from(d, t.fad, region, next) != 0 &&
        !d.reader->read(region, t.fad, sector, ignored)) {
        sector[15] = 1;
    }
    return sector[15] == 2 ? 2 : 1;
}

namespace {

constexpr std::uint32_t raw = image::raw_sector_size;
constexpr std::uint32_t user = 2048;
// Sectors taken per step: 147 KiB, which stays in a core's L2 cache while it is hashed.
constexpr std::uint32_t chunk_sectors = 64;

// Stretches of the disc read into a buffer of one step's size. Read, not mapped: the
// hashes then run on bytes the copy has just brought into the core's cache, where
// hashing a mapped window waits on memory for each line and costs a third more.
class window {
  public:
    // `count` stored sectors of region `r` from `fad` on; null, with the reason in
    // `error`, when they cannot be read.
    const std::uint8_t* take(sector_reader& in, unsigned r, std::uint32_t fad, std::uint32_t count,
                             std::string& error) {
        buf_.resize(std::size_t{count} * raw);
        return in.read(r, fad, buf_, error) ? buf_.data() : nullptr;
    }

  private:
    std::vector<std::uint8_t> buf_;
};

// The 2048 bytes of user data of a raw sector: after the header in Mode 1, after the
// subheader in Mode 2.
const std::uint8_t* user_data(const std::uint8_t* sector) {
    return sector + (sector[15] == 2 ? 24 : 16);
}

// The hashes of one job that one pass takes.
struct lanes {
    bool crc = false;
    bool md5 = false;
    bool sha1 = false;
    bool watch = false; // the job is a data region shown to the watch, not hashed
    bool any() const { return crc || md5 || sha1 || watch; }
};

// Runs one task at a time on a thread of its own while the caller does other work.
class helper_thread {
  public:
    helper_thread()
        : thread_([this] {
              fileio::leave_ending_signals_to_other_threads();
              std::unique_lock lock(mutex_);
              for (;;) {
                  changed_.wait(lock, [&] { return task_ || quit_; });
                  if (!task_) {
                      return;
                  }
                  lock.unlock();
                  const bool ok = task_();
                  lock.lock();
                  ok_ = ok;
                  task_ = nullptr;
                  changed_.notify_all();
              }
          }) {}
    ~helper_thread() {
        {
            const std::lock_guard lock(mutex_);
            quit_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    helper_thread(const helper_thread&) = delete;
    helper_thread& operator=(const helper_thread&) = delete;

    void post(std::function<bool()> task) {
        {
            const std::lock_guard lock(mutex_);
            task_ = std::move(task);
        }
        changed_.notify_all();
    }
    // Whether the task posted last succeeded, once it has ended.
    bool wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !task_; });
        return ok_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<bool()> task_;
    bool ok_ = true;
    bool quit_ = false;
    std::thread thread_; // last: it starts once the rest is made
};

struct pass_state {
    std::vector<std::uint32_t> crc;
    std::vector<hashing::sha1> sha1;
    std::vector<hashing::md5> md5;
    std::vector<std::uint32_t> md5_from; // where each job's MD5 goes on (see md5_head_start)
};

// One pass over the jobs, taking the hashes `mine` gives it; the pass that takes a
// job's SHA-1 also writes the job out. Each stored sector is read once whatever the
// number of jobs holding it, made sectors stand in for unstored ones. The hashes
// `helper` gives (none when empty) are taken too, of the same sectors, on a thread of
// their own while this one takes its own. A job whose carrier is another job is not
// hashed: where it ends, it takes the hashes of its carrier that this pass keeps, as
// they stand there.
bool run_pass(const disc& d, std::vector<hash_job>& jobs, std::span<const lanes> mine,
              std::span<const lanes> helper, std::span<const std::size_t> carrier, pass_state& st,
              const std::atomic<bool>& stop, std::string& error, const sector_watch* watch) {
    const auto end_of = [&](std::size_t j) { return jobs[j].first + jobs[j].sectors; };
    const auto taken = [&](std::size_t j) {
        lanes l = mine[j];
        if (!helper.empty()) {
            l.crc = l.crc || helper[j].crc;
            l.md5 = l.md5 || helper[j].md5;
            l.sha1 = l.sha1 || helper[j].sha1;
            l.watch = l.watch || helper[j].watch;
        }
        return l;
    };
    std::vector<std::uint32_t> from(jobs.size());
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        const lanes l = taken(j);
        from[j] = !l.any() ? end_of(j) : l.crc || l.sha1 ? jobs[j].first : st.md5_from[j];
    }
    // Every address where the set of jobs or what the image stores may change.
    std::vector<std::uint32_t> cuts;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        cuts.push_back(from[j]);
        cuts.push_back(end_of(j));
        if (taken(j).md5) {
            cuts.push_back(st.md5_from[j]);
        }
    }
    const image::header& h = d.header();
    for (unsigned r = 0; r < h.region_count; ++r) {
        cuts.push_back(h.regions[r].fad());
        cuts.push_back(h.regions[r].fad() + d.contents.region_sectors[r]);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

    // Jobs by where the pass starts them; the active ones are kept as the sweep goes.
    std::vector<std::size_t> order(jobs.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return from[a] < from[b]; });
    std::vector<std::size_t> active;
    std::size_t next_job = 0;
    std::vector<std::size_t> taps;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        if (carrier[j] != j) {
            taps.push_back(j);
        }
    }
    std::sort(taps.begin(), taps.end(),
              [&](std::size_t a, std::size_t b) { return end_of(a) < end_of(b); });
    std::size_t next_tap = 0;
    const auto take_taps = [&](std::uint32_t at) {
        for (; next_tap < taps.size() && end_of(taps[next_tap]) <= at; ++next_tap) {
            const std::size_t j = taps[next_tap];
            const std::size_t c = carrier[j];
            const lanes l = taken(c);
            if (l.crc) {
                st.crc[j] = st.crc[c];
            }
            if (l.md5) {
                st.md5[j] = st.md5[c];
            }
            if (l.sha1) {
                st.sha1[j] = st.sha1[c];
            }
        }
    };

    window win;
    std::vector<std::uint8_t> cooked;
    std::vector<std::uint8_t> fill;
    // The stretch [at, at + n) lies wholly before or wholly after md5_from: it is a cut.
    const auto hash = [&](const lanes& l, std::size_t j, std::uint32_t at, const std::uint8_t* data,
                          std::size_t size, std::string& error) {
        if (l.crc) {
            st.crc[j] = hashing::crc32(st.crc[j], {data, size});
        }
        if (l.sha1) {
            st.sha1[j].update({data, size});
        }
        if (l.md5 && at >= st.md5_from[j]) {
            st.md5[j].update({data, size});
        }
        std::FILE* out = jobs[j].out;
        if (l.sha1 && out != nullptr && std::fwrite(data, 1, size, out) != size) {
            error = std::strerror(errno);
            return false;
        }
        return true;
    };

    // The stored sectors [at, at + n) read at `sectors`, for the hashes `which` gives;
    // `cooked` holds their user data when a job takes that.
    const auto stored_step = [&](std::span<const lanes> which, std::uint32_t at,
                                 const std::uint8_t* sectors, std::uint32_t n, std::string& error) {
        for (const std::size_t j : active) {
            if (which[j].watch) {
                if (!(*watch)(at, sectors, n)) {
                    return false;
                }
                continue;
            }
            const bool ok = jobs[j].cooked
                                ? hash(which[j], j, at, cooked.data(), std::size_t{n} * user, error)
                                : hash(which[j], j, at, sectors, std::size_t{n} * raw, error);
            if (!ok) {
                return false;
            }
        }
        return true;
    };
    std::optional<helper_thread> aside;
    std::string helper_error;
    if (std::any_of(helper.begin(), helper.end(), [](const lanes& l) { return l.any(); })) {
        aside.emplace();
    }

    for (std::size_t c = 0; c < cuts.size(); ++c) {
        const std::uint32_t a = cuts[c];
        take_taps(a);
        if (c + 1 == cuts.size()) {
            break;
        }
        const std::uint32_t b = cuts[c + 1];
        active.erase(std::remove_if(active.begin(), active.end(),
                                    [&](std::size_t j) { return end_of(j) <= a; }),
                     active.end());
        while (next_job < order.size() && from[order[next_job]] <= a) {
            if (end_of(order[next_job]) > a) {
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
        for (std::uint32_t at = a; at < b;) {
            if (stop.load(std::memory_order_relaxed)) {
                return true; // the other pass failed and says why
            }
            const std::uint32_t n = std::min(chunk_sectors, b - at);
            if (stored) {
                const std::uint8_t* sectors = win.take(*d.reader, region, at, n, error);
                if (sectors == nullptr) {
                    return false;
                }
                if (std::any_of(active.begin(), active.end(),
                                [&](std::size_t j) { return jobs[j].cooked; })) {
                    cooked.resize(std::size_t{n} * user);
                    for (std::uint32_t k = 0; k < n; ++k) {
                        std::memcpy(cooked.data() + std::size_t{k} * user,
                                    user_data(sectors + std::size_t{k} * raw), user);
                    }
                }
                if (aside) {
                    aside->post([&, at, sectors, n] {
                        return stored_step(helper, at, sectors, n, helper_error);
                    });
                }
                const bool ok = stored_step(mine, at, sectors, n, error);
                if (aside && !aside->wait()) {
                    error = helper_error;
                    return false;
                }
                if (!ok) {
                    return false;
                }
            } else {
                for (const std::size_t j : active) {
                    const hash_job& job = jobs[j];
                    const lanes l = taken(j);
                    if (l.watch) {
                        continue;
                    }
                    fill.assign(std::size_t{n} * (job.cooked ? user : raw), 0);
                    for (std::uint32_t k = 0; k < n && !job.cooked; ++k) {
                        const raw_sector sector(fill.data() + std::size_t{k} * raw, raw);
                        if (job.fill == 1) {
                            convert_track_mode_1_2048(sector, at + k);
                        } else if (job.fill == 2) {
                            convert_track_xa_form_1_2048(sector, at + k);
                        }
                    }
                    if (!hash(l, j, at, fill.data(), fill.size(), error)) {
                        return false;
                    }
                }
            }
            at += n;
        }
    }
    return true;
}

} // namespace

md5_head_start::md5_head_start(const disc& d) {
    // Only where a second reader costs nothing: an input read twice is decoded twice.
    if (d.tracks.empty() || !d.reader->parallel()) {
        return;
    }
    first_ = d.tracks.front().fad;
    unsigned region = 0;
    std::uint32_t next = 0;
    // The first file ends before any other track's INDEX 01.
    std::uint32_t count = stored_from(d, first_, region, next);
    for (const disc_track& t : d.tracks) {
        if (t.fad > first_) {
            count = std::min(count, t.fad - first_);
        }
    }
    if (count < chunk_sectors) {
        return;
    }
    steps_.reserve(count / chunk_sectors);
    thread_ = std::thread([this, reader = d.reader, region, count] {
        fileio::leave_ending_signals_to_other_threads();
        window win;
        std::string ignored;
        hashing::md5 md5;
        constexpr std::size_t size = std::size_t{chunk_sectors} * raw;
        for (std::uint32_t done = 0;
             count - done >= chunk_sectors && !stop_.load(std::memory_order_relaxed);
             done += chunk_sectors) {
            const std::uint8_t* data =
                win.take(*reader, region, first_ + done, chunk_sectors, ignored);
            if (data == nullptr) {
                return; // the pass proper meets and reports what went wrong
            }
            md5.update({data, size});
            steps_.push_back(md5);
        }
    });
}

md5_head_start::~md5_head_start() {
    finish();
}

void md5_head_start::finish() {
    stop_.store(true, std::memory_order_relaxed);
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool hash_jobs(const disc& d, std::vector<hash_job>& jobs, std::string& error, md5_head_start* head,
               const sector_watch* watch) {
    // The watch's stretches go along as jobs of their own, one per data region, and come
    // off the list at the end.
    const std::size_t hashed = jobs.size();
    if (watch != nullptr) {
        const image::header& h = d.header();
        for (unsigned r = 0; r < h.region_count; ++r) {
            if ((h.regions[r].ctrl() & 4) != 0 && d.contents.region_sectors[r] != 0) {
                jobs.push_back(
                    {h.regions[r].fad(), d.contents.region_sectors[r], false, 0, nullptr});
            }
        }
    }
    const struct trim {
        std::vector<hash_job>& jobs;
        std::size_t size;
        ~trim() { jobs.resize(size); }
    } trim{jobs, hashed};
    pass_state st;
    st.crc.assign(jobs.size(), 0);
    st.sha1.resize(jobs.size());
    st.md5.resize(jobs.size());
    st.md5_from.resize(jobs.size());
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        st.md5_from[j] = jobs[j].first;
        jobs[j].holes = holes_in(d, jobs[j].first, jobs[j].sectors) != 0;
    }
    // Jobs that start at one sector and hash the same bytes share one stream: the longest
    // is hashed, and each other takes the hashes as they stand where it ends. A DAT's
    // one-track games of every size would otherwise each hash the disc's head again.
    std::vector<std::size_t> carrier(jobs.size());
    std::vector<std::uint32_t> shortest(jobs.size()); // of the jobs a carrier carries
    {
        std::map<std::tuple<std::uint32_t, bool, int>, std::size_t> longest;
        const auto shared = [&](std::size_t j) { return j < hashed && jobs[j].out == nullptr; };
        for (std::size_t j = 0; j < jobs.size(); ++j) {
            if (shared(j)) {
                const auto [it, added] =
                    longest.try_emplace({jobs[j].first, jobs[j].cooked, jobs[j].fill}, j);
                if (!added && jobs[j].sectors > jobs[it->second].sectors) {
                    it->second = j;
                }
            }
        }
        for (std::size_t j = 0; j < jobs.size(); ++j) {
            carrier[j] = shared(j) ? longest.at({jobs[j].first, jobs[j].cooked, jobs[j].fill}) : j;
            shortest[j] = jobs[j].sectors;
        }
        for (std::size_t j = 0; j < jobs.size(); ++j) {
            shortest[carrier[j]] = std::min(shortest[carrier[j]], jobs[j].sectors);
        }
    }
    if (head != nullptr) {
        head->finish();
        for (std::size_t j = 0; j < jobs.size(); ++j) {
            // No further than the shortest job it carries ends: that one takes its MD5 on.
            const std::size_t k =
                std::min<std::size_t>(shortest[j] / chunk_sectors, head->steps_.size());
            if (carrier[j] == j && !jobs[j].cooked && jobs[j].first == head->first_ && k > 0) {
                st.md5[j] = head->steps_[k - 1];
                st.md5_from[j] = jobs[j].first + static_cast<std::uint32_t>(k) * chunk_sectors;
            }
        }
    }

    // Each job's three hashes are three streams, each to be taken in order but apart
    // from the others: they go to the two passes by their cost, the dearest first, each
    // to the pass with less so far. A hash's cost is its bytes times its time per byte
    // as measured here against MD5 (SHA-1 on SHA instructions, zlib's CRC32).
    constexpr double md5_cost = 1.0;
    constexpr double sha1_cost = 0.4;
    constexpr double crc_cost = 0.12;
    struct lane {
        double cost;
        std::size_t job;
        bool lanes::*kind;
    };
    std::vector<lane> work;
    // Checking a data sector costs about what MD5 of it does.
    constexpr double watch_cost = 1.0;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        if (carrier[j] != j) {
            continue;
        }
        if (j >= hashed) {
            work.push_back(
                {raw * static_cast<double>(jobs[j].sectors) * watch_cost, j, &lanes::watch});
            continue;
        }
        const double sector_bytes = jobs[j].cooked ? user : raw;
        const double bytes = sector_bytes * jobs[j].sectors;
        const double md5_bytes = sector_bytes * (jobs[j].first + jobs[j].sectors - st.md5_from[j]);
        work.push_back({md5_bytes * md5_cost, j, &lanes::md5});
        work.push_back({bytes * sha1_cost, j, &lanes::sha1});
        work.push_back({bytes * crc_cost, j, &lanes::crc});
    }
    std::stable_sort(work.begin(), work.end(),
                     [](const lane& a, const lane& b) { return a.cost > b.cost; });
    std::array<std::vector<lanes>, 2> mine;
    mine[0].resize(jobs.size());
    mine[1].resize(jobs.size());
    std::array<double, 2> load{};
    // An input that is decoded as it is read is read once, by one pass whose second
    // share of the hashes is taken on a thread beside it.
    const bool two = d.reader->parallel();
    std::optional<std::size_t> watched; // the one pass the watch is shown sectors in
    for (const lane& w : work) {
        std::size_t p = load[0] <= load[1] ? 0 : 1;
        if (w.kind == &lanes::watch) {
            p = watched.value_or(p);
            watched = p;
        }
        mine[p][w.job].*w.kind = true;
        load[p] += w.cost;
    }

    std::string other_error;
    bool other_ok = true;
    bool ok = true;
    std::atomic<bool> stop_other{false};
    std::atomic<bool> stop_this{false};
    if (!two) {
        ok = run_pass(d, jobs, mine[0], mine[1], carrier, st, stop_this, error, watch);
    } else {
        const std::jthread other([&] {
            fileio::leave_ending_signals_to_other_threads();
            other_ok = run_pass(d, jobs, mine[1], {}, carrier, st, stop_other, other_error, watch);
            if (!other_ok) {
                stop_this.store(true, std::memory_order_relaxed);
            }
        });
        ok = run_pass(d, jobs, mine[0], {}, carrier, st, stop_this, error, watch);
        if (!ok) {
            stop_other.store(true, std::memory_order_relaxed);
        }
    }
    if (!ok) {
        return false;
    }
    if (!other_ok) {
        error = other_error;
        return false;
    }
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        jobs[j].crc = st.crc[j];
        jobs[j].md5 = st.md5[j].finish();
        jobs[j].sha1 = st.sha1[j].finish();
    }
    return true;
}

} // namespace discinfo
