// discinfo --dat: which game of one or more DAT files the image is, judged track file by
// track file, and --extract --dat: that game's track files written back under their
// own names. Loading the DATs, placing each game's files on the image and filtering out
// what cannot fit all happen before the image is read (but for MD5 of the first track,
// begun meanwhile); the remaining candidates are hashed together, in a pass over the
// image on each of two cores.
#include "dat/dat.hpp"
#include "discinfo/discinfo.hpp"
#include "discinfo/extraction.hpp"
#include "discinfo/match.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace discinfo {

namespace {

namespace fs = std::filesystem;

constexpr int exit_match = 0;
constexpr int exit_no_match = 1;
constexpr int exit_unusable = 2;

constexpr const char* dat_usage =
    "Usage: discinfo [--json] --dat DATFILE [--dat DATFILE...] IMAGE\n"
    "       discinfo --extract DIR --dat DATFILE IMAGE\n";

// One file of a candidate game, and what became of it.
struct file_result {
    std::size_t rom = 0; // index in the game's roms
    int track = -1;      // index in the disc's tracks; -1: not a track file
    std::size_t job = 0; // its hash job
    placed_file place;
    bool cooked = false;
    bool crc_ok = true, md5_ok = true, sha1_ok = true;
    bool holes = false;
    bool match() const { return crc_ok && md5_ok && sha1_ok; }
};

struct candidate {
    std::size_t dat = 0;
    std::size_t game = 0;
    std::vector<file_result> files; // in the DAT's order, track files and others
    std::size_t track_files = 0;
    std::size_t matched = 0;
    bool match() const { return matched == track_files; }
};

struct loaded_dat {
    std::string path;
    dat::datafile data;
};

// Length of the well-formed UTF-8 sequence at `s[i]`, or 0 when it is not one.
std::size_t utf8_length(const std::string& s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    const std::size_t n = c >= 0xF0 && c <= 0xF4  ? 4
                          : c >= 0xE0             ? 3
                          : c >= 0xC2 && c < 0xE0 ? 2
                                                  : 0;
    if (n == 0 || i + n > s.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0;
        }
    }
    // No overlong forms, surrogates or values past U+10FFFF.
    const unsigned char d = byte(i + 1);
    if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0) || (c == 0xF0 && d < 0x90) ||
        (c == 0xF4 && d >= 0x90)) {
        return 0;
    }
    return n;
}

// A JSON string: DAT names are meant to be UTF-8, but a byte that is not part of a
// well-formed sequence becomes U+FFFD so that the output stays valid.
std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else if (c >= 0x80) {
            const std::size_t n = utf8_length(s, i);
            out += n == 0 ? "\\ufffd" : s.substr(i, n);
            i += n == 0 ? 1 : n;
            continue;
        } else {
            out += static_cast<char>(c);
        }
        ++i;
    }
    return out + "\"";
}

// The DAT files named, a folder standing for its .dat and .xml files in name order.
bool expand(const std::vector<std::string>& names, std::vector<std::string>& out) {
    for (const std::string& name : names) {
        std::error_code ec;
        if (!fs::is_directory(name, ec)) {
            out.push_back(name);
            continue;
        }
        std::vector<std::string> found;
        for (const fs::directory_entry& e : fs::directory_iterator(name, ec)) {
            std::string ext = e.path().extension().string();
            std::transform(ext.begin(), ext.end(), ext.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if ((ext == ".dat" || ext == ".xml") && e.is_regular_file(ec)) {
                found.push_back(e.path().string());
            }
        }
        if (ec) {
            error(name, ec.message());
            return false;
        }
        if (found.empty()) {
            error(name, "no .dat or .xml files in this folder");
            return false;
        }
        std::sort(found.begin(), found.end());
        out.insert(out.end(), found.begin(), found.end());
    }
    return true;
}

const char* result_text(const file_result& f, std::string& buf) {
    if (f.track < 0) {
        return "not checked";
    }
    if (f.match()) {
        return f.holes ? "match, holes filled" : "match";
    }
    buf = f.holes ? "holes filled, differs (" : "differs (";
    std::string which;
    for (const auto& [bad, name] : {std::pair{!f.crc_ok, "CRC32"}, std::pair{!f.md5_ok, "MD5"},
                                    std::pair{!f.sha1_ok, "SHA-1"}}) {
        if (bad) {
            which += which.empty() ? name : std::string(", ") + name;
        }
    }
    buf += which + ")";
    return buf.c_str();
}

void print_table(const disc& d, const std::vector<loaded_dat>& dats, const candidate& c) {
    const dat::game& g = dats[c.dat].data.games[c.game];
    std::printf("Game: %s\nDAT:  %s\n", g.name.c_str(), dats[c.dat].path.c_str());
    std::printf("%5s %12s  %-34s %s\n", "Track", "Size", "Result", "File");
    std::string buf;
    for (const file_result& f : c.files) {
        const dat::rom& r = g.roms[f.rom];
        const std::string track =
            f.track < 0 ? "-" : std::to_string(d.tracks[static_cast<std::size_t>(f.track)].number);
        std::printf("%5s %12llu  %-34s %s\n", track.c_str(),
                    static_cast<unsigned long long>(r.size), result_text(f, buf), r.name.c_str());
    }
}

void print_json(const disc& d, const std::vector<loaded_dat>& dats,
                const std::vector<const candidate*>& shown, std::size_t candidates, bool match) {
    std::printf("{\n  \"image\": %s,\n  \"match\": %s,\n  \"candidates\": %zu,\n  \"games\": [",
                json_string(d.path).c_str(), match ? "true" : "false", candidates);
    std::string buf;
    for (std::size_t k = 0; k < shown.size(); ++k) {
        const candidate& c = *shown[k];
        const dat::game& g = dats[c.dat].data.games[c.game];
        std::printf("%s\n    {\"name\": %s, \"dat\": %s, \"match\": %s, \"tracks_matched\": %zu, "
                    "\"track_files\": %zu, \"files\": [",
                    k > 0 ? "," : "", json_string(g.name).c_str(),
                    json_string(dats[c.dat].path).c_str(), c.match() ? "true" : "false", c.matched,
                    c.track_files);
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            const file_result& f = c.files[i];
            const dat::rom& r = g.roms[f.rom];
            std::printf("%s\n      {\"name\": %s, \"size\": %llu, ", i > 0 ? "," : "",
                        json_string(r.name).c_str(), static_cast<unsigned long long>(r.size));
            if (f.track < 0) {
                std::printf("\"result\": \"not checked\"}");
                continue;
            }
            std::string differs;
            for (const auto& [bad, name] :
                 {std::pair{!f.crc_ok, "crc32"}, std::pair{!f.md5_ok, "md5"},
                  std::pair{!f.sha1_ok, "sha1"}}) {
                if (bad) {
                    differs += std::string(differs.empty() ? "" : ", ") + "\"" + name + "\"";
                }
            }
            std::printf("\"track\": %u, \"first_lba\": %lld, \"sectors\": %u, \"pregap\": %u, "
                        "\"result\": \"%s\", \"differs\": [%s], \"holes_filled\": %s}",
                        d.tracks[static_cast<std::size_t>(f.track)].number,
                        static_cast<long long>(f.place.first) - lba_offset, f.place.sectors,
                        f.place.pregap, f.match() ? "match" : "differs", differs.c_str(),
                        f.holes ? "true" : "false");
        }
        std::printf("\n    ]}");
    }
    std::printf("%s]\n}\n", shown.empty() ? "" : "\n  ");
}

// A DAT name that stays inside the folder it is written to.
bool safe_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::string two_digits(unsigned n) {
    char text[8];
    std::snprintf(text, sizeof text, "%02u", n);
    return text;
}

// Control flags in the order dumps write them.
std::string flags(std::uint8_t ctrl) {
    std::string f;
    if ((ctrl & 0x8) != 0) {
        f += " 4CH";
    }
    if ((ctrl & 0x2) != 0) {
        f += " DCP";
    }
    if ((ctrl & 0x1) != 0) {
        f += " PRE";
    }
    return f;
}

int extract_game(const disc& d, std::FILE* in, const std::vector<loaded_dat>& dats,
                 const candidate& c, const std::vector<int>& fills, const std::string& dir) {
    const dat::game& g = dats[c.dat].data.games[c.game];
    const fs::path folder(dir);
    std::string cue_name;
    for (const file_result& f : c.files) {
        const std::string& name = g.roms[f.rom].name;
        if (f.track < 0 && cue_name.empty() && name.size() > 4 &&
            name.compare(name.size() - 4, 4, ".cue") == 0) {
            cue_name = name;
        }
        if (f.track >= 0 && !safe_name(name)) {
            error(dats[c.dat].path, "track file name \"" + name + "\" is not a plain file name");
            return exit_unusable;
        }
    }
    if (cue_name.empty() || !safe_name(cue_name)) {
        cue_name = g.name + ".cue";
        std::replace(cue_name.begin(), cue_name.end(), '/', '_');
        std::replace(cue_name.begin(), cue_name.end(), '\\', '_');
    }
    // Everything goes to hidden names first and gets its own name once checked.
    extraction files;
    std::string why;
    if (!files.make_folder(folder, why)) {
        error(dir, why);
        return exit_unusable;
    }
    std::error_code ec;
    std::vector<fs::path> finals;
    for (const file_result& f : c.files) {
        if (f.track >= 0) {
            finals.push_back(folder / g.roms[f.rom].name);
        }
    }
    finals.push_back(folder / cue_name);
    for (const fs::path& p : finals) {
        if (fs::exists(fs::symlink_status(p, ec))) {
            error(p.string(), "already exists; refusing to overwrite it");
            return exit_unusable;
        }
    }

    std::vector<file_ptr> outs;
    std::vector<hash_job> jobs;
    std::string cue;
    const bool areas = d.header().toc_count > 1;
    const bool sessions = d.header().session_count > 2;
    for (std::size_t i = 0, k = 0; i < c.files.size(); ++i) {
        const file_result& f = c.files[i];
        if (f.track < 0) {
            continue;
        }
        std::FILE* raw = files.create(finals[k]);
        if (raw == nullptr) {
            error(finals[k].string(), std::strerror(errno));
            return exit_unusable;
        }
        outs.emplace_back(raw);
        const disc_track& t = d.tracks[static_cast<std::size_t>(f.track)];
        const std::size_t ti = static_cast<std::size_t>(f.track);
        const disc_track* prev = ti > 0 ? &d.tracks[ti - 1] : nullptr;
        jobs.push_back({f.place.first, f.place.sectors, f.cooked, fills[ti], raw});
        if (areas && (prev == nullptr || prev->toc != t.toc)) {
            cue += t.toc == 0 ? "REM SINGLE-DENSITY AREA\r\n" : "REM HIGH-DENSITY AREA\r\n";
        }
        if (sessions && (prev == nullptr || prev->session != t.session)) {
            cue += "REM SESSION " + two_digits(t.session) + "\r\n";
        }
        const int mode = fills[ti];
        const char* type = f.cooked    ? "MODE1/2048"
                           : mode == 0 ? "AUDIO"
                           : mode == 2 ? "MODE2/2352"
                                       : "MODE1/2352";
        cue += "FILE \"" + finals[k].filename().string() + "\" BINARY\r\n";
        cue += "  TRACK " + two_digits(t.number) + " " + type + "\r\n";
        if (!flags(t.ctrl).empty()) {
            cue += "    FLAGS" + flags(t.ctrl) + "\r\n";
        }
        if (f.place.pregap != 0) {
            cue += "    INDEX 00 00:00:00\r\n";
        }
        cue += "    INDEX 01 " + msf(f.place.pregap) + "\r\n";
        ++k;
    }
    if (!hash_jobs(d, in, jobs, why)) {
        error(d.path, why);
        return exit_unusable;
    }
    for (std::size_t k = 0; k < outs.size(); ++k) {
        if (std::fclose(outs[k].release()) != 0) {
            error(finals[k].string(), std::strerror(errno));
            return exit_unusable;
        }
    }
    // What was written must be what the DAT lists.
    for (std::size_t i = 0, k = 0; i < c.files.size(); ++i) {
        if (c.files[i].track < 0) {
            continue;
        }
        const dat::rom& r = g.roms[c.files[i].rom];
        const hash_job& j = jobs[k];
        if ((r.crc && *r.crc != j.crc) || (r.md5 && *r.md5 != j.md5) ||
            (r.sha1 && *r.sha1 != j.sha1)) {
            error(finals[k].string(), "written with other hashes than the DAT lists");
            return exit_no_match;
        }
        ++k;
    }
    {
        std::FILE* raw = files.create(finals.back());
        if (raw == nullptr) {
            error(finals.back().string(), std::strerror(errno));
            return exit_unusable;
        }
        file_ptr out{raw};
        if (std::fwrite(cue.data(), 1, cue.size(), out.get()) != cue.size() ||
            std::fclose(out.release()) != 0) {
            error(finals.back().string(), std::strerror(errno));
            return exit_unusable;
        }
    }
    std::string failed;
    if (!files.commit(failed, why)) {
        error(failed, why);
        return exit_unusable;
    }
    std::printf("Wrote %s and %zu track files\n", (folder / cue_name).string().c_str(),
                outs.size());
    return std::fflush(stdout) == 0 ? exit_match : exit_unusable;
}

} // namespace

int dat_check(const std::string& image, const std::vector<std::string>& dat_names, bool json,
              const std::string* extract_dir) {
    std::vector<std::string> paths;
    if (!expand(dat_names, paths)) {
        return exit_unusable;
    }
    // The image is opened first, so that MD5 of its first track can be under way while
    // the DATs load; what is wrong with it is still told only once the DATs are good.
    disc d;
    std::string why;
    const bool opened = open_disc(image.c_str(), d, why);
    file_ptr in{opened ? std::fopen(d.path.c_str(), "rb") : nullptr};
    const int open_errno = errno;
    std::optional<md5_head_start> head;
    if (in) {
        head.emplace(d, in.get());
    }
    std::vector<loaded_dat> dats(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        dats[i].path = paths[i];
        std::string dat_why;
        if (!dat::load(paths[i], dats[i].data, dat_why)) {
            error(paths[i], dat_why);
            return exit_unusable;
        }
    }
    if (!opened) {
        error(image, why);
        return exit_unusable;
    }
    if (!in) {
        error(d.path, std::strerror(open_errno));
        return exit_unusable;
    }
    std::vector<int> fills;
    for (const disc_track& t : d.tracks) {
        fills.push_back(fill_mode(d, t, in.get()));
    }
    std::uint64_t stored = 0;
    for (unsigned r = 0; r < d.header().region_count; ++r) {
        stored += d.contents.region_sectors[r];
    }

    // Candidates: games whose track files fit the image's tracks. Stretches that several
    // games share are hashed once.
    std::vector<candidate> candidates;
    std::vector<hash_job> jobs;
    std::map<std::tuple<std::uint32_t, std::uint32_t, bool>, std::size_t> job_of;
    std::vector<std::uint64_t> sectors;
    std::vector<placed_file> placed;
    for (std::size_t k = 0; k < dats.size(); ++k) {
        const std::vector<dat::game>& games = dats[k].data.games;
        for (std::size_t gi = 0; gi < games.size(); ++gi) {
            const dat::game& g = games[gi];
            std::size_t tracks = 0;
            for (const dat::rom& r : g.roms) {
                tracks += dat::track_name(r.name) ? 1 : 0;
            }
            if (tracks != d.tracks.size()) {
                continue;
            }
            candidate c{k, gi, {}, tracks, 0};
            sectors.clear();
            bool fits = true;
            for (std::size_t ri = 0; ri < g.roms.size() && fits; ++ri) {
                const dat::rom& r = g.roms[ri];
                file_result f;
                f.rom = ri;
                if (dat::track_name(r.name)) {
                    const dat::file_kind kind = dat::kind_of(r, tracks == 1);
                    fits = kind != dat::file_kind::other;
                    f.cooked = kind == dat::file_kind::cooked;
                    f.track = static_cast<int>(sectors.size());
                    sectors.push_back(r.size / (f.cooked ? 2048 : image::raw_sector_size));
                }
                c.files.push_back(f);
            }
            if (!fits || !place(d, sectors, placed)) {
                continue;
            }
            for (file_result& f : c.files) {
                if (f.track < 0) {
                    continue;
                }
                const std::size_t t = static_cast<std::size_t>(f.track);
                f.place = placed[t];
                // Made-up sectors must not outweigh the image: a file lying mostly in
                // unstored space is not this dump, and hashing it would cost without bound.
                if ((f.cooked && !d.tracks[t].data()) ||
                    holes_in(d, f.place.first, f.place.sectors) > stored) {
                    fits = false;
                }
            }
            if (!fits) {
                continue;
            }
            for (file_result& f : c.files) {
                if (f.track < 0) {
                    continue;
                }
                const std::size_t t = static_cast<std::size_t>(f.track);
                const auto key = std::tuple{f.place.first, f.place.sectors, f.cooked};
                const auto [it, added] = job_of.try_emplace(key, jobs.size());
                if (added) {
                    jobs.push_back({f.place.first, f.place.sectors, f.cooked, fills[t], nullptr});
                }
                f.job = it->second;
            }
            candidates.push_back(std::move(c));
        }
    }
    if (!hash_jobs(d, in.get(), jobs, why, head ? &*head : nullptr)) {
        error(d.path, why);
        return exit_unusable;
    }

    for (candidate& c : candidates) {
        const dat::game& g = dats[c.dat].data.games[c.game];
        for (file_result& f : c.files) {
            if (f.track < 0) {
                continue;
            }
            const dat::rom& r = g.roms[f.rom];
            const hash_job& j = jobs[f.job];
            f.crc_ok = !r.crc || *r.crc == j.crc;
            f.md5_ok = !r.md5 || *r.md5 == j.md5;
            f.sha1_ok = !r.sha1 || *r.sha1 == j.sha1;
            f.holes = j.holes;
            c.matched += f.match() ? 1 : 0;
        }
    }
    std::vector<const candidate*> shown;
    for (const candidate& c : candidates) {
        if (c.match()) {
            shown.push_back(&c);
        }
    }
    const bool match = !shown.empty();
    if (!match && !candidates.empty()) {
        shown.push_back(&*std::max_element(
            candidates.begin(), candidates.end(),
            [](const candidate& a, const candidate& b) { return a.matched < b.matched; }));
    }
    std::size_t games = 0;
    for (const loaded_dat& x : dats) {
        games += x.data.games.size();
    }
    if (json) {
        print_json(d, dats, shown, candidates.size(), match);
    } else {
        for (const candidate* c : shown) {
            print_table(d, dats, *c);
            if (c->match()) {
                std::printf("Match: all %zu track files\n\n", c->track_files);
            }
        }
        if (!match && shown.empty()) {
            std::printf("No match: none of %zu games fits the image's %zu tracks\n", games,
                        d.tracks.size());
        } else if (!match) {
            std::printf("No match: %zu of %zu track files match\n", shown[0]->matched,
                        shown[0]->track_files);
        }
    }
    if (std::fflush(stdout) != 0) {
        return exit_unusable;
    }
    if (!match) {
        return exit_no_match;
    }
    if (extract_dir != nullptr) {
        return extract_game(d, in.get(), dats, *shown[0], fills, *extract_dir);
    }
    return exit_match;
}

int dat_main(int argc, char** argv) {
    std::vector<std::string> dats;
    std::string image;
    std::string dir;
    bool json = false;
    bool extract = false;
    bool usable = true;
    for (int i = 1; i < argc && usable; ++i) {
        const std::string a = argv[i];
        if (a == "--dat" && i + 1 < argc) {
            dats.push_back(argv[++i]);
        } else if (a == "--extract" && i + 1 < argc && !extract) {
            extract = true;
            dir = argv[++i];
        } else if (a == "--json" && !json) {
            json = true;
        } else if (!a.empty() && a[0] != '-' && image.empty()) {
            image = a;
        } else {
            usable = false;
        }
    }
    if (!usable || image.empty() || dats.empty() || (json && extract)) {
        std::fputs(dat_usage, stderr);
        return exit_unusable;
    }
    return dat_check(image, dats, json, extract ? &dir : nullptr);
}

} // namespace discinfo
