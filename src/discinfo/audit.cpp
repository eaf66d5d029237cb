// The many-disc mode: the discs of every PATH (a folder walked as the converter's
// collection mode walks one), sorted by path and perhaps cut to one shard, checked by a
// few workers at once. Each disc is read once: its hash rows, its DAT candidates' stretches
// and the verification of its data sectors all ride the same passes. A line per disc as
// it finishes, then a summary.
#include "discinfo/audit.hpp"
#include "hash/hash.hpp"

#include "collection/scan.hpp"
#include "discinfo/discinfo.hpp"
#include "fileio/signal_cleanup.hpp"
#include "image/image.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

namespace discinfo {

namespace {

namespace fs = std::filesystem;

// The values index the five counters in audit(), whose summary reads them by position, so a
// reordered or added value has to be followed there.
enum class result { ok, match, no_match, damaged, failed };

const char* json_name(result r) {
    switch (r) {
    case result::ok:
        return "ok";
    case result::match:
        return "match";
    case result::no_match:
        return "no-match";
    case result::damaged:
        return "damaged";
    // Leaves the switch for the return below it, so a value outside the enumerators also reads as
    // failed.
    case result::failed:
        break;
    }
    return "failed";
}

const char* text_name(result r) {
    return r == result::no_match ? "no match" : json_name(r);
}

// A non-empty failure comes from the folder walk, and check() reports it without opening the disc.
struct item {
    std::string shown; // as given, or relative to its folder
    std::string path;  // where to open it
    std::string entry; // a disc of an archive of several
    std::string failure;
};

// The job is an index into outcome::jobs, not a pointer, because that vector may reallocate while
// jobs are still being appended.
struct row {
    std::uint8_t number = 0;
    unsigned toc = 0;
    std::uint32_t sectors = 0;
    std::size_t job = 0;
};

struct outcome {
    result r = result::ok;
    std::string detail;
    std::string game, layout;
    std::string data_sha1; // a CHD's, once checked
    std::vector<row> rows;
    std::vector<hash_job> jobs;
};

std::string crc_hex(std::uint32_t crc) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", crc);
    return text;
}

// Our own images among the files a walk finds: the collection's recognition knows only
// the converter's inputs.
bool own_image(const std::string& path) {
    // The contents and the reason are dropped; only whether the read succeeds matters here.
    image::contents c;
    std::string ignored;
    return image::read(path.c_str(), c, ignored);
}

bool gather(const audit_options& o, std::vector<item>& out) {
    for (const std::string& p : o.paths) {
        std::error_code ec;
        // The error_code form doesn't throw. A path that doesn't exist is not a directory, so it
        // becomes an item of its own and its failure to open is reported as that disc's result.
        if (!fs::is_directory(p, ec)) {
            out.push_back({p, p, {}, {}});
            continue;
        }
        const collection::inventory inv = collection::scan(p, {}, own_image);
        for (const collection::disc& d : inv.discs) {
            out.push_back(
                {collection::shown(d), (fs::path(p) / d.input).string(), d.entry, d.failure});
        }
    }
    // Shards are cut by position in this order, so runs that are to split one collection need the
    // same list. Discs of two folders with the same relative name compare equal and stay in the
    // order found.
    std::stable_sort(out.begin(), out.end(),
                     [](const item& a, const item& b) { return a.shown < b.shown; });
    return true;
}

// Jobs are collected first, then hash_jobs() makes the reads, and only then are the checker and
// the DAT verdict consulted. Failures return at once; damage doesn't, so a damaged disc is still
// matched.
outcome check(const audit_options& o, const dat_matcher* dats, const item& it) {
    outcome res;
    const auto failed = [&](const std::string& why) {
        res.r = result::failed;
        res.detail = why;
        return res;
    };
    if (!it.failure.empty()) {
        return failed(it.failure);
    }
    disc d;
    std::string why;
    if (!open_any(it.path.c_str(), it.entry, d, why)) {
        return failed(why);
    }
    std::vector<hash_job>& jobs = res.jobs;
    std::shared_ptr<dat_matcher::plan> plan;
    if (dats != nullptr) {
        // The plan's jobs go in ahead of the track rows' own. If it appends 5, the first track's
        // row below records job 5.
        plan = dats->plan_for(d, jobs);
    }
    if (o.hash) {
        for (const disc_track& t : d.tracks) {
            res.rows.push_back({t.number, t.toc, t.pregap + t.sectors, jobs.size()});
            jobs.push_back({t.first(), t.pregap + t.sectors, false, 0, nullptr});
        }
    }
    // The watch holds this by reference, so both must live until hash_jobs() returns.
    std::optional<sector_check> checker;
    sector_watch watch;
    if (o.verify) {
        checker.emplace(d);
        watch = [&](std::uint32_t fad, const std::uint8_t* s, std::uint32_t n) {
            return checker->take(fad, s, n);
        };
    }
    if (!hash_jobs(d, jobs, why, nullptr, o.verify ? &watch : nullptr)) {
        return failed(why);
    }
    if (const auto sha1 = d.reader->checked_sha1()) {
        res.data_sha1 = hashing::hex(*sha1);
    }
    // A checker that can't finish makes the disc failed, not damaged, and this is settled before
    // sound() is asked.
    if (checker && !checker->finish(why)) {
        return failed(why);
    }
    if (checker && !checker->sound()) {
        res.r = result::damaged;
        res.detail = checker->fault();
    }
    // A match fills in game and layout whatever the state of the disc, but only an ok result
    // becomes match or no_match; damaged is never overwritten.
    if (plan) {
        const dat_matcher::verdict v = dats->judge(d, *plan, jobs);
        if (v.match) {
            res.game = v.game;
            res.layout = v.layout;
            if (res.r == result::ok) {
                res.r = result::match;
                res.detail = v.game + " (" + v.layout + ")";
            }
        } else if (res.r == result::ok) {
            res.r = result::no_match;
            res.detail = v.files == 0
                             ? "no game fits its " + std::to_string(d.tracks.size()) + " tracks"
                             : std::to_string(v.matched) + " of " + std::to_string(v.files) +
                                   " track files match " + v.game +
                                   (v.audio_only ? "; data tracks match, audio differs" : "");
        }
    }
    return res;
}

// Called with audit()'s lock held, since the text form takes several printf calls per disc that
// must not mix with another worker's.
void print(const audit_options& o, const item& it, const outcome& res) {
    if (o.json) {
        std::string line =
            "{\"path\": " + json_quoted(it.shown) + ", \"result\": \"" + json_name(res.r) + "\"";
        if (res.r == result::match) {
            line += ", \"game\": " + json_quoted(res.game) + ", \"layout\": \"" + res.layout + "\"";
        }
        // For a match the detail only repeats the game and layout written above as fields of their
        // own.
        if (!res.detail.empty() && res.r != result::match) {
            line += ", \"detail\": " + json_quoted(res.detail);
        }
        if (!res.data_sha1.empty()) {
            line += ", \"data_sha1\": \"" + res.data_sha1 + "\"";
        }
        if (!res.rows.empty()) {
            line += ", \"tracks\": [";
            for (std::size_t i = 0; i < res.rows.size(); ++i) {
                const row& w = res.rows[i];
                const hash_job& j = res.jobs[w.job];
                // The std::string is needed because two plain character pointers can't be added.
                line += (i == 0 ? "" : ", ") + std::string("{\"number\": ") +
                        std::to_string(w.number) + ", \"toc\": " + std::to_string(w.toc) +
                        ", \"sectors\": " + std::to_string(w.sectors) + ", \"crc32\": \"" +
                        crc_hex(j.crc) + "\", \"md5\": \"" + hashing::hex(j.md5) +
                        "\", \"sha1\": \"" + hashing::hex(j.sha1) + "\"}";
            }
            line += "]";
        }
        std::printf("%s}\n", line.c_str());
    } else {
        std::printf("%s: %s%s%s\n", it.shown.c_str(), text_name(res.r),
                    res.detail.empty() ? "" : ": ", res.detail.c_str());
        for (const row& w : res.rows) {
            const hash_job& j = res.jobs[w.job];
            // The two rows per track of the single-disc form, indented.
            std::printf("  %5u %3u %8u %s  %s\n  %29s  %s\n", w.number, w.toc, w.sectors,
                        crc_hex(j.crc).c_str(), hashing::hex(j.md5).c_str(), "",
                        hashing::hex(j.sha1).c_str());
        }
    }
    // Lets a reader at the end of a pipe see each disc as it finishes.
    std::fflush(stdout);
}

} // namespace

// Returns 2 when the DATs don't load, 1 when no disc is found, a disc ends other than ok or match,
// or the final flush fails, and 0 otherwise.
int audit(const audit_options& o) {
    std::unique_ptr<dat_matcher> dats;
    if (!o.dats.empty() && !(dats = dat_matcher::load(o.dats))) {
        return 2;
    }
    std::vector<item> all;
    gather(o, all);
    if (all.empty()) {
        std::fprintf(stderr, "discinfo: no discs found\n");
        return 1;
    }
    std::vector<item> mine;
    for (std::size_t k = 0; k < all.size(); ++k) {
        // Shards count from 1: shard 2 of 3 keeps discs 1, 4, 7 and so on, counted from 0. A shard
        // left with no discs still prints a summary of zeros and returns 0.
        if (k % o.shards == o.shard - 1) {
            mine.push_back(std::move(all[k]));
        }
    }

    std::array<std::size_t, 5> counts{};
    std::mutex lock;
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        // fetch_add hands each index to one worker alone, and a worker stops at its first index
        // past the end. The slow check() runs outside the lock, so lines come out in finishing
        // order, not sorted order.
        for (std::size_t i; (i = next.fetch_add(1)) < mine.size();) {
            const outcome res = check(o, dats.get(), mine[i]);
            const std::lock_guard hold(lock);
            ++counts[static_cast<std::size_t>(res.r)];
            print(o, mine[i], res);
        }
    };
    {
        // The jthreads join when this block closes, so the counters are final before they are read
        // below without the lock.
        std::vector<std::jthread> workers;
        // The calling thread is one of the n: 8 jobs for 3 discs gives n = 3, so two threads are
        // started.
        const unsigned n =
            std::max(1u, std::min<unsigned>(o.jobs, static_cast<unsigned>(mine.size())));
        for (unsigned w = 1; w < n; ++w) {
            workers.emplace_back([&] {
                fileio::leave_ending_signals_to_other_threads();
                work();
            });
        }
        work();
    }
    // A disc that was not matched against DATs and one that matched both count as ok.
    const std::size_t ok = counts[0] + counts[1];
    const std::size_t no_match = counts[2], damaged = counts[3], failed = counts[4];
    if (o.json) {
        std::printf("{\"summary\": {\"discs\": %zu, \"ok\": %zu, \"no-match\": %zu, "
                    "\"damaged\": %zu, \"failed\": %zu}}\n",
                    mine.size(), ok, no_match, damaged, failed);
    } else {
        std::printf("Summary: %zu ok, %zu no match, %zu damaged, %zu failed\n", ok, no_match,
                    damaged, failed);
    }
    // Output that could not be written makes the run fail even if every disc passed.
    if (std::fflush(stdout) != 0) {
        return 1;
    }
    return no_match + damaged + failed == 0 ? 0 : 1;
}

} // namespace discinfo
