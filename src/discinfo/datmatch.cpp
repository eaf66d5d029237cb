// Placing DAT games on a disc and judging them once hashed. Placement uses nothing but
// the file sizes and the disc's track addresses, so every game is placed before a
// sector is read, and stretches that several games share are hashed once.
#include "discinfo/datmatch.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <tuple>

namespace discinfo {

namespace {

namespace fs = std::filesystem;

// Explaining a miss hashes each file twice: a few games at most.
constexpr std::size_t max_explained = 2;

// The DAT files named, a folder standing for its DATs and archives in name order.
bool expand(const std::vector<std::string>& names, std::vector<std::string>& out,
            std::string& where, std::string& error) {
    for (const std::string& name : names) {
        std::error_code ec;
        if (!fs::is_directory(name, ec)) {
            out.push_back(name);
            continue;
        }
        std::vector<std::string> found;
        for (const fs::directory_entry& e : fs::directory_iterator(name, ec)) {
            const std::string file = e.path().filename().string();
            if ((dat::has_extension(file, ".dat") || dat::has_extension(file, ".xml") ||
                 dat::has_extension(file, ".zip") || dat::has_extension(file, ".7z")) &&
                e.is_regular_file(ec)) {
                found.push_back(e.path().string());
            }
        }
        where = name;
        if (ec) {
            error = ec.message();
            return false;
        }
        if (found.empty()) {
            error = "no .dat, .xml, .zip or .7z files in this folder";
            return false;
        }
        std::sort(found.begin(), found.end());
        out.insert(out.end(), found.begin(), found.end());
    }
    return true;
}

// A game's track files, in the order they go on the disc: by the track number in their
// names when every one has a different one, else as the DAT lists them.
std::vector<std::size_t> track_order(const dat::game& g) {
    std::vector<std::size_t> order;
    std::vector<unsigned> numbers;
    bool numbered = true;
    for (std::size_t i = 0; i < g.roms.size(); ++i) {
        if (!dat::track_name(g.roms[i].name)) {
            continue;
        }
        order.push_back(i);
        const std::optional<unsigned> n = dat::track_number(g.roms[i].name);
        numbered = numbered && n.has_value();
        numbers.push_back(n.value_or(0));
    }
    if (!numbered) {
        return order;
    }
    std::vector<unsigned> sorted = numbers;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
        return order;
    }
    std::vector<std::size_t> by(order.size());
    for (std::size_t i = 0; i < by.size(); ++i) {
        by[i] = i;
    }
    std::sort(by.begin(), by.end(),
              [&](std::size_t a, std::size_t b) { return numbers[a] < numbers[b]; });
    std::vector<std::size_t> out;
    for (const std::size_t i : by) {
        out.push_back(order[i]);
    }
    return out;
}

struct job_index {
    std::vector<hash_job>& jobs;
    std::map<std::tuple<std::uint32_t, std::uint32_t, bool>, std::size_t> of;
    std::size_t add(const placed_file& p, bool cooked, int fill) {
        const auto [it, added] =
            of.try_emplace(std::tuple{p.first, p.sectors, cooked}, jobs.size());
        if (added) {
            jobs.push_back({p.first, p.sectors, cooked, fill, nullptr});
        }
        return it->second;
    }
};

bool hashes_match(const dat::rom& r, const hash_job& j) {
    return (!r.crc || *r.crc == j.crc) && (!r.md5 || *r.md5 == j.md5) &&
           (!r.sha1 || *r.sha1 == j.sha1);
}

} // namespace

std::size_t dat_set::games() const {
    std::size_t n = 0;
    for (const dat::loaded& x : dats) {
        n += x.data.games.size();
    }
    return n;
}

bool dat_set::has_disks() const {
    for (const dat::loaded& x : dats) {
        for (const dat::game& g : x.data.games) {
            if (!g.disks.empty()) {
                return true;
            }
        }
    }
    return false;
}

bool load_dats(const std::vector<std::string>& names, dat_set& out, std::string& where,
               std::string& error) {
    std::vector<std::string> paths;
    try {
        if (!expand(names, paths, where, error)) {
            return false;
        }
    } catch (const fs::filesystem_error& e) {
        where = e.path1().string();
        error = e.code().message();
        return false;
    }
    for (const std::string& p : paths) {
        if (!dat::load(p, out.dats, where, error)) {
            return false;
        }
    }
    return true;
}

const char* layout_name(layout l) {
    return l == layout::gdi ? "gdi" : l == layout::chd ? "chd" : "redump";
}

match_plan plan_matches(const dat_set& dats, const disc& d, std::span<const int> fills) {
    match_plan plan;
    job_index index{plan.jobs, {}};
    std::uint64_t stored = 0;
    for (unsigned r = 0; r < d.header().region_count; ++r) {
        stored += d.contents.region_sectors[r];
    }
    // Made-up sectors must not outweigh the image: a file lying mostly in unstored space
    // is not this dump, and hashing it would cost without bound.
    const auto usable = [&](const placed_file& p, bool cooked, std::size_t t) {
        return !(cooked && !d.tracks[t].data()) && holes_in(d, p.first, p.sectors) <= stored;
    };
    struct unplaced {
        std::size_t dat, game;
        std::uint64_t distance; // of the files' total from the disc's span
    };
    std::vector<unplaced> others;
    // The GDI split is tried only when the Redump split places no game: any shorter file
    // fits it, and a one-track disc would otherwise be hashed for every smaller game.
    std::vector<candidate> gdi_placed;
    std::vector<std::uint64_t> sectors;
    std::vector<placed_file> placed;
    for (std::size_t k = 0; k < dats.dats.size(); ++k) {
        const std::vector<dat::game>& games = dats.dats[k].data.games;
        for (std::size_t gi = 0; gi < games.size(); ++gi) {
            const dat::game& g = games[gi];
            std::size_t tracks = 0;
            for (const dat::rom& r : g.roms) {
                tracks += dat::track_name(r.name) ? 1 : 0;
            }
            if (tracks != d.tracks.size() || tracks == 0) {
                continue;
            }
            const std::vector<std::size_t> order = track_order(g);
            candidate c;
            c.dat = k;
            c.game = gi;
            c.track_files = tracks;
            sectors.clear();
            bool whole = true;
            bool cooked = false;
            for (std::size_t ri = 0, t = 0; ri < g.roms.size(); ++ri) {
                file_result f;
                if (dat::track_name(g.roms[ri].name)) {
                    // Track files fill the DAT's track slots in track order.
                    f.rom = order[t];
                    f.track = static_cast<int>(t++);
                    const dat::file_kind kind = dat::kind_of(g.roms[f.rom], tracks == 1);
                    whole = whole && kind != dat::file_kind::other;
                    f.cooked = kind == dat::file_kind::cooked;
                    cooked = cooked || f.cooked;
                } else {
                    f.rom = ri;
                }
                c.files.push_back(f);
            }
            for (const std::size_t ri : order) {
                const bool as_cooked = tracks == 1 && cooked;
                sectors.push_back(g.roms[ri].size / (as_cooked ? 2048 : image::raw_sector_size));
            }
            const auto fits = [&] {
                for (file_result& f : c.files) {
                    if (f.track >= 0) {
                        const std::size_t t = static_cast<std::size_t>(f.track);
                        f.place = placed[t];
                        if (!usable(f.place, f.cooked, t)) {
                            return false;
                        }
                    }
                }
                return true;
            };
            if (whole && place(d, sectors, placed) && fits()) {
                c.split = layout::redump;
            } else if (whole && !cooked && place_gdi(d, sectors, placed) && fits()) {
                c.split = layout::gdi;
                gdi_placed.push_back(std::move(c));
                continue;
            } else {
                std::uint64_t total = 0;
                for (const std::uint64_t s : sectors) {
                    total += s;
                }
                const std::uint64_t span = d.header().leadout() - d.tracks.front().fad;
                others.push_back({k, gi, total > span ? total - span : span - total});
                continue;
            }
            plan.candidates.push_back(std::move(c));
        }
    }
    if (plan.candidates.empty()) {
        plan.candidates = std::move(gdi_placed);
    }
    for (candidate& c : plan.candidates) {
        for (file_result& f : c.files) {
            if (f.track >= 0) {
                f.job = index.add(f.place, f.cooked, fills[static_cast<std::size_t>(f.track)]);
            }
        }
    }
    if (!plan.candidates.empty()) {
        return plan;
    }

    // Nothing fits: the games that come closest, with their files chained both ways, so
    // that the judgement can tell which file's size is the odd one out.
    std::stable_sort(others.begin(), others.end(),
                     [](const unplaced& a, const unplaced& b) { return a.distance < b.distance; });
    for (std::size_t i = 0; i < others.size() && plan.candidates.size() < max_explained; ++i) {
        const dat::game& g = dats.dats[others[i].dat].data.games[others[i].game];
        if (d.tracks.size() < 2) {
            break; // one file only: nothing but its size to tell
        }
        candidate c;
        c.dat = others[i].dat;
        c.game = others[i].game;
        c.explains = true;
        c.track_files = d.tracks.size();
        const std::vector<std::size_t> order = track_order(g);
        sectors.clear();
        std::vector<bool> whole;
        for (std::size_t ri = 0, t = 0; ri < g.roms.size(); ++ri) {
            file_result f;
            f.rom = ri;
            if (dat::track_name(g.roms[ri].name)) {
                f.rom = order[t];
                f.track = static_cast<int>(t++);
                sectors.push_back(g.roms[f.rom].size / image::raw_sector_size);
                // A file of no whole number of sectors is of another size wherever it goes.
                whole.push_back(g.roms[f.rom].size % image::raw_sector_size == 0 &&
                                sectors.back() != 0);
            }
            c.files.push_back(f);
        }
        chain(d, sectors, false, c.forward, c.forward_fits);
        chain(d, sectors, true, c.backward, c.backward_fits);
        for (std::size_t t = 0; t < sectors.size(); ++t) {
            for (auto [p, ok, job] :
                 {std::tuple{&c.forward[t], &c.forward_fits, &c.forward_job},
                  std::tuple{&c.backward[t], &c.backward_fits, &c.backward_job}}) {
                const bool fit = whole[t] && (*ok)[t] && usable(*p, false, t);
                (*ok)[t] = fit;
                job->push_back(fit ? index.add(*p, false, fills[t]) : 0);
            }
        }
        for (const bool w : whole) {
            c.odd_size.push_back(!w);
        }
        plan.candidates.push_back(std::move(c));
    }
    // A CHD checks its data against its header's SHA-1 once its last sector is read.
    if (!d.image && d.reader && !d.tracks.empty() && dats.has_disks()) {
        const auto last = std::max_element(
            d.tracks.begin(), d.tracks.end(), [](const disc_track& a, const disc_track& b) {
                return std::pair{a.region, a.end()} < std::pair{b.region, b.end()};
            });
        if (last->end() > last->first()) {
            plan.jobs.push_back({last->end() - 1, 1, false,
                                 fills[static_cast<std::size_t>(last - d.tracks.begin())],
                                 nullptr});
        }
    }
    return plan;
}

verdict judge(const dat_set& dats, const disc& d, match_plan& plan) {
    verdict v;
    const std::vector<hash_job>& jobs = plan.jobs;
    for (candidate& c : plan.candidates) {
        const dat::game& g = dats.dats[c.dat].data.games[c.game];
        const auto judge_file = [&](file_result& f, std::size_t job) {
            const dat::rom& r = g.roms[f.rom];
            const hash_job& j = jobs[job];
            f.job = job;
            f.crc_ok = !r.crc || *r.crc == j.crc;
            f.md5_ok = !r.md5 || *r.md5 == j.md5;
            f.sha1_ok = !r.sha1 || *r.sha1 == j.sha1;
            f.holes = j.holes;
        };
        if (!c.explains) {
            for (file_result& f : c.files) {
                if (f.track >= 0) {
                    judge_file(f, f.job);
                    c.matched += f.match() ? 1 : 0;
                }
            }
            continue;
        }
        // One file of another size shifts every file after it when chained forwards and
        // every file before it when chained back: the split point that matches most
        // files is where that file lies.
        std::vector<const dat::rom*> roms(c.track_files);
        for (const file_result& f : c.files) {
            if (f.track >= 0) {
                roms[static_cast<std::size_t>(f.track)] = &g.roms[f.rom];
            }
        }
        const std::size_t n = c.track_files;
        std::vector<bool> fwd(n), bwd(n);
        for (std::size_t t = 0; t < n; ++t) {
            fwd[t] = c.forward_fits[t] && hashes_match(*roms[t], jobs[c.forward_job[t]]);
            bwd[t] = c.backward_fits[t] && hashes_match(*roms[t], jobs[c.backward_job[t]]);
        }
        // Ties go to a file that cannot be of the right size at all.
        std::size_t best = 0;
        std::size_t best_score = 0;
        for (std::size_t k = 0; k < n; ++k) {
            std::size_t score = c.odd_size[k] ? 1 : 0;
            for (std::size_t t = 0; t < n; ++t) {
                score += t < k ? 2 * fwd[t] : t > k ? 2 * bwd[t] : 0;
            }
            if (score > best_score || k == 0) {
                best = k;
                best_score = score;
            }
        }
        // That file's size is right after all when, chained forwards, it ends where the
        // next file starts chained back (anywhere, when that one is in another session or
        // area), or the last one at the lead-out.
        const auto sized_right = [&](std::size_t k) {
            if (!c.forward_fits[k]) {
                return false;
            }
            if (k + 1 == n) {
                return c.forward[k].first + c.forward[k].sectors == d.header().leadout();
            }
            if (d.tracks[k].toc != d.tracks[k + 1].toc ||
                d.tracks[k].session != d.tracks[k + 1].session) {
                return true;
            }
            return c.backward_fits[k + 1] &&
                   c.forward[k].first + c.forward[k].sectors == c.backward[k + 1].first;
        };
        for (file_result& f : c.files) {
            if (f.track < 0) {
                continue;
            }
            const std::size_t t = static_cast<std::size_t>(f.track);
            const bool forward = t < best || (t == best && (fwd[t] || !bwd[t]));
            const bool fits = forward ? c.forward_fits[t] : c.backward_fits[t];
            if (t == best && !fwd[t] && !bwd[t] && !sized_right(t)) {
                f.sized = false;
            } else if (!fits) {
                f.sized = false;
            } else {
                f.place = forward ? c.forward[t] : c.backward[t];
                judge_file(f, forward ? c.forward_job[t] : c.backward_job[t]);
            }
            c.matched += f.match() ? 1 : 0;
        }
    }
    for (const candidate& c : plan.candidates) {
        v.candidates += c.explains ? 0 : 1;
        if (!c.explains && c.match()) {
            v.shown.push_back(&c);
        }
    }
    if (d.reader) {
        if (const auto sha1 = d.reader->checked_sha1()) {
            v.data_sha1 = *sha1;
            v.disks = match_disk(dats, *sha1);
        }
    }
    v.match = !v.shown.empty() || !v.disks.empty();
    if (v.match || plan.candidates.empty()) {
        return v;
    }
    const candidate* best = &*std::max_element(
        plan.candidates.begin(), plan.candidates.end(),
        [](const candidate& a, const candidate& b) { return a.matched < b.matched; });
    // A game explained for a miss is shown only when some file of it matches: else it is
    // just another game of that many tracks.
    if (best->explains && best->matched == 0) {
        return v;
    }
    v.shown.push_back(best);
    bool data = false;
    bool audio_differs = false;
    bool data_differs = false;
    for (const file_result& f : best->files) {
        if (f.track < 0) {
            continue;
        }
        const bool is_data = d.tracks[static_cast<std::size_t>(f.track)].data();
        data = data || is_data;
        if (!f.match()) {
            (is_data ? data_differs : audio_differs) = true;
        }
    }
    v.audio_only = data && audio_differs && !data_differs;
    return v;
}

std::vector<disk_match> match_disk(const dat_set& dats, const dat::sha1_digest& sha1) {
    std::vector<disk_match> out;
    for (std::size_t k = 0; k < dats.dats.size(); ++k) {
        for (const dat::disk* d : dats.dats[k].data.disks_with(sha1)) {
            out.push_back({k, d->game, d});
        }
    }
    return out;
}

} // namespace discinfo
