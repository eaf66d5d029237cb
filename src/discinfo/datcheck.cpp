// discinfo --dat: which game of one or more DAT files the image is, judged track file by
// track file, and --extract --dat: that game's track files written back under their
// own names, with a cue sheet or a GDI descriptor as the layout they matched in. Loading
// the DATs, placing each game's files on the image and filtering out what cannot fit
// all happen before the image is read (but for MD5 of the first track, begun
// meanwhile); the remaining candidates are hashed together, in a pass over the image on
// each of two cores.
#include "discinfo/datcheck.hpp"
#include "dat/dat.hpp"
#include "discinfo/audit.hpp"
#include "discinfo/discinfo.hpp"
#include "discinfo/extraction.hpp"
#include "discinfo/match.hpp"
#include "hash/hash.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace discinfo {

namespace {

namespace fs = std::filesystem;

// Exit status of both the check and the extraction. The extraction also returns exit_no_match when
// a written file's hashes are not those the DAT lists, so 1 does not by itself mean that the image
// matched no game.
constexpr int exit_match = 0;
constexpr int exit_no_match = 1;
constexpr int exit_unusable = 2;

constexpr const char* dat_usage =
    "Usage: discinfo [--json] --dat DATFILE [--dat DATFILE...] IMAGE\n"
    "       discinfo --extract DIR --dat DATFILE IMAGE\n";

// Length of the well-formed UTF-8 sequence at `s[i]`, or 0 when it is not one.
std::size_t utf8_length(const std::string& s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    const std::size_t n = c >= 0xF0 && c <= 0xF4  ? 4
                          : c >= 0xE0             ? 3
                          : c >= 0xC2 && c < 0xE0 ? 2
                                                  : 0;
    // A sequence cut short by the end of the string counts as malformed. This test also keeps the
    // reads below inside the string: past it n is at least 2, so byte(i + 1) exists.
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
    // The second byte alone decides these cases. E0 80 would encode a value that fits in fewer
    // bytes, ED A0 would begin the surrogate U+D800, and F4 90 would begin U+110000.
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
            // i has already moved past the sequence, so the increment at the loop's end must be
            // skipped.
            continue;
        } else {
            out += static_cast<char>(c);
        }
        ++i;
    }
    return out + "\"";
}

// The result is either a literal or a pointer into `buf`, so it holds only until `buf` is next
// changed or destroyed; callers keep `buf` alive and use the text before the next call. The order
// of the tests matters, since a file that was never placed or sized has no hash results to report.
const char* result_text(const file_result& f, std::string& buf) {
    if (f.track < 0) {
        return "not checked";
    }
    if (!f.sized) {
        return "size differs";
    }
    if (f.match()) {
        return f.holes ? "match, holes filled" : "match";
    }
    buf = f.holes ? "holes filled, hash differs (" : "hash differs (";
    std::string which;
    // Names just the hashes that disagree. judge() counts a hash the DAT does not list as
    // agreeing, so a missing MD5 is not blamed here. With CRC32 and SHA-1 wrong the text is "hash
    // differs (CRC32, SHA-1)".
    for (const auto& [bad, name] : {std::pair{!f.crc_ok, "CRC32"}, std::pair{!f.md5_ok, "MD5"},
                                    std::pair{!f.sha1_ok, "SHA-1"}}) {
        if (bad) {
            which += which.empty() ? name : std::string(", ") + name;
        }
    }
    buf += which + ")";
    return buf.c_str();
}

// A string_view need not end in a NUL, which printf's %s relies on, so DAT names are copied into a
// string before they are printed.
std::string text(std::string_view s) {
    return std::string(s);
}

void print_table(const disc& d, const dat_set& dats, const candidate& c) {
    const dat::game& g = dats.dats[c.dat].data.games[c.game];
    std::printf("Game: %s\nDAT:  %s\n", text(g.name).c_str(), dats.dats[c.dat].path.c_str());
    std::printf("%5s %12s  %-34s %s\n", "Track", "Size", "Result", "File");
    std::string buf;
    for (const file_result& f : c.files) {
        const dat::rom& r = g.roms[f.rom];
        // f.track is an index into d.tracks, not the number printed on the sheet, and is negative
        // for a DAT entry that is no track file, such as a cue sheet.
        const std::string track =
            f.track < 0 ? "-" : std::to_string(d.tracks[static_cast<std::size_t>(f.track)].number);
        std::printf("%5s %12llu  %-34s %s\n", track.c_str(),
                    static_cast<unsigned long long>(r.size), result_text(f, buf),
                    text(r.name).c_str());
    }
}

void print_json(const disc& d, const dat_set& dats, const verdict& v) {
    std::printf("{\n  \"image\": %s,\n  \"match\": %s,\n  \"candidates\": %zu,\n  \"games\": [",
                json_string(d.path).c_str(), v.match ? "true" : "false", v.candidates);
    for (std::size_t k = 0; k < v.disks.size(); ++k) {
        const disk_match& m = v.disks[k];
        // A CHD match rests on the data SHA-1 and not on track files, so its counts are zero and
        // its file list is empty although "match" is true.
        std::printf("%s\n    {\"name\": %s, \"dat\": %s, \"match\": true, \"layout\": \"%s\", "
                    "\"disk\": %s, \"data_sha1\": \"%s\", \"tracks_matched\": 0, "
                    "\"track_files\": 0, \"files\": []}",
                    k > 0 ? "," : "",
                    json_string(text(dats.dats[m.dat].data.games[m.game].name)).c_str(),
                    json_string(dats.dats[m.dat].path).c_str(), layout_name(layout::chd),
                    json_string(text(m.entry->name)).c_str(), hashing::hex(v.data_sha1).c_str());
    }
    for (std::size_t k = 0; k < v.shown.size(); ++k) {
        const candidate& c = *v.shown[k];
        const dat::game& g = dats.dats[c.dat].data.games[c.game];
        // An explained miss has its files chained from both ends of the disc to find the odd one,
        // so there is no single layout to name, and null is written without quotes.
        const std::string layout =
            c.explains ? "null" : std::string("\"") + layout_name(c.split) + "\"";
        std::printf("%s\n    {\"name\": %s, \"dat\": %s, \"match\": %s, \"layout\": %s, "
                    "\"tracks_matched\": %zu, \"track_files\": %zu, \"files\": [",
                    k + v.disks.size() > 0 ? "," : "", json_string(text(g.name)).c_str(),
                    json_string(dats.dats[c.dat].path).c_str(), c.match() ? "true" : "false",
                    layout.c_str(), c.matched, c.track_files);
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            const file_result& f = c.files[i];
            const dat::rom& r = g.roms[f.rom];
            std::printf("%s\n      {\"name\": %s, \"size\": %llu, ", i > 0 ? "," : "",
                        json_string(text(r.name)).c_str(), static_cast<unsigned long long>(r.size));
            // The fields grow with how far the file was judged: a file not checked has just name
            // and size, one of another size also has its track, and only a hashed one has a place
            // on the disc to report.
            if (f.track < 0) {
                std::printf("\"result\": \"not checked\"}");
                continue;
            }
            const unsigned number = d.tracks[static_cast<std::size_t>(f.track)].number;
            if (!f.sized) {
                std::printf("\"track\": %u, \"result\": \"size differs\"}", number);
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
            // The address is widened to a signed 64-bit value before lba_offset is taken off, so
            // that one below the offset comes out as a negative LBA instead of wrapping round.
            std::printf("\"track\": %u, \"first_lba\": %lld, \"sectors\": %u, \"pregap\": %u, "
                        "\"result\": \"%s\", \"differs\": [%s], \"holes_filled\": %s}",
                        number, static_cast<long long>(f.place.first) - lba_offset, f.place.sectors,
                        f.place.pregap, f.match() ? "match" : "differs", differs.c_str(),
                        f.holes ? "true" : "false");
        }
        std::printf("\n    ]}");
    }
    std::printf("%s]", v.shown.empty() && v.disks.empty() ? "" : "\n  ");
    // This member appears only when true, so a reader of the JSON has to take its absence as
    // false.
    if (v.audio_only) {
        std::printf(",\n  \"audio_only_differs\": true");
    }
    std::printf("\n}\n");
}

// A DAT name that stays inside the folder it is written to.
bool safe_name(const std::string& name) {
    // The length 3 is passed because the set includes a NUL, at which a plain literal would end. A
    // name with a NUL inside would be cut short when handed on as a C string.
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
    // Each flag brings its own leading space, so the result can follow "FLAGS" directly, and an
    // empty result means no FLAGS line. Control value 3 gives " DCP PRE"; 4, the data bit alone,
    // gives nothing, as the track's type already tells it.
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

// A cue sheet's lines for the Redump split's file `f` of track `ti`.
std::string cue_lines(const disc& d, const file_result& f, const std::vector<int>& fills,
                      const std::string& file) {
    const std::size_t ti = static_cast<std::size_t>(f.track);
    const disc_track& t = d.tracks[ti];
    const disc_track* prev = ti > 0 ? &d.tracks[ti - 1] : nullptr;
    std::string cue;
    // The area remark is written at the first track of an area, found by comparing with the disc's
    // previous track. The lines therefore come out right only when the caller appends tracks in
    // disc order, as extract_game does.
    if (d.header().toc_count > 1 && (prev == nullptr || prev->toc != t.toc)) {
        cue += t.toc == 0 ? "REM SINGLE-DENSITY AREA\r\n" : "REM HIGH-DENSITY AREA\r\n";
    }
    if (d.header().session_count > 2 && (prev == nullptr || prev->session != t.session)) {
        cue += "REM SESSION " + two_digits(t.session) + "\r\n";
    }
    const int mode = fills[ti];
    // A cooked file holds 2048-byte sectors whatever the disc's track stores, so that is decided
    // before the fill mode. Otherwise the fill mode doubles as the track type: 0 is audio, 2 is
    // mode 2 and anything else mode 1.
    const char* type = f.cooked    ? "MODE1/2048"
                       : mode == 0 ? "AUDIO"
                       : mode == 2 ? "MODE2/2352"
                                   : "MODE1/2352";
    cue += "FILE \"" + file + "\" BINARY\r\n";
    cue += "  TRACK " + two_digits(t.number) + " " + type + "\r\n";
    if (!flags(t.ctrl).empty()) {
        cue += "    FLAGS" + flags(t.ctrl) + "\r\n";
    }
    if (f.place.pregap != 0) {
        cue += "    INDEX 00 00:00:00\r\n";
    }
    // Index times count from the start of the file, which begins with the pregap, so the pregap's
    // length is also where INDEX 01 lies: 150 sectors, at 75 to the second, are 00:02:00.
    cue += "    INDEX 01 " + msf(f.place.pregap) + "\r\n";
    return cue;
}

// A GDI descriptor's line for the GDI split's file `f`: track number, the file's first
// LBA, control value, sector size and name (quoted when it holds a space).
std::string gdi_line(const disc& d, const file_result& f, const std::string& file) {
    const disc_track& t = d.tracks[static_cast<std::size_t>(f.track)];
    const std::string name = file.find(' ') != std::string::npos ? "\"" + file + "\"" : file;
    // A data track 3 whose file starts at LBA 45000 gives "3 45000 4 2352 track03.bin 0".
    // plan_matches tries the GDI split only for games without cooked files, so its candidates come
    // out with 2352 here.
    return std::to_string(t.number) + " " + std::to_string(f.place.first - lba_offset) + " " +
           std::to_string(t.ctrl) + " " + std::to_string(f.cooked ? 2048 : 2352) + " " + name +
           " 0\r\n";
}

} // namespace

// The steps go from cheap to final: check names, look for clashes, write and hash the tracks,
// compare them with the DAT, write the sheet, then commit. `c` must be a placed candidate of
// `dats` and `fills` must run parallel to d.tracks.
int extract_game(const disc& d, const dat_set& dats, const candidate& c,
                 const std::vector<int>& fills, const std::string& dir) {
    const dat::game& g = dats.dats[c.dat].data.games[c.game];
    const std::string& dat_path = dats.dats[c.dat].path;
    const fs::path folder(dir);
    const bool gdi = c.split == layout::gdi;
    const std::string_view ext = gdi ? ".gdi" : ".cue";
    std::string sheet_name;
    for (const file_result& f : c.files) {
        const std::string name(g.roms[f.rom].name);
        // The first non-track entry with the layout's extension lends its name to the sheet. The
        // DAT's own sheet is not reproduced: the text is built from the disc's tracks.
        if (f.track < 0 && sheet_name.empty() && dat::has_extension(name, ext)) {
            sheet_name = name;
        }
        if (f.track >= 0 && !safe_name(name)) {
            error(dat_path, "track file name \"" + name + "\" is not a plain file name");
            return exit_unusable;
        }
        if (f.track >= 0 && gdi && name.find('"') != std::string::npos) {
            error(dat_path, "track file name \"" + name + "\" cannot be written in a GDI file");
            return exit_unusable;
        }
    }
    // An unusable sheet name is replaced rather than refused, unlike a track file's, since the
    // sheet is not compared with the DAT. A game called "A/B" gets "A_B.cue".
    if (sheet_name.empty() || !safe_name(sheet_name)) {
        sheet_name = std::string(g.name) + std::string(ext);
        std::replace(sheet_name.begin(), sheet_name.end(), '/', '_');
        std::replace(sheet_name.begin(), sheet_name.end(), '\\', '_');
    }
    // Everything goes to hidden names first and gets its own name once checked.
    extraction files;
    std::string why;
    if (!files.make_folder(folder, why)) {
        error(dir, why);
        return exit_unusable;
    }
    std::error_code ec;
    // Track files in the order of c.files, then the sheet as the last element. `outs` and `jobs`
    // are filled in the same order, so one index k, advanced only for entries with a track, serves
    // all three lists; skipping a non-track entry without keeping k still would pair a file with
    // another's hashes.
    std::vector<fs::path> finals;
    for (const file_result& f : c.files) {
        if (f.track >= 0) {
            finals.push_back(folder / std::string(g.roms[f.rom].name));
        }
    }
    finals.push_back(folder / sheet_name);
    // Catches two track files of one name, and also a sheet that would take a track file's name.
    std::set<fs::path> distinct;
    for (const fs::path& p : finals) {
        if (!distinct.insert(p).second) {
            error(dats.dats[c.dat].path, "game \"" + std::string(g.name) + "\" names the file \"" +
                                             p.filename().string() + "\" twice");
            return exit_unusable;
        }
    }
    for (const fs::path& p : finals) {
        // symlink_status looks at the link itself, so a link whose target is gone still counts as
        // existing. The whole list is checked before the first file is created.
        if (fs::exists(fs::symlink_status(p, ec))) {
            error(p.string(), "already exists; refusing to overwrite it");
            return exit_unusable;
        }
    }

    std::vector<file_ptr> outs;
    std::vector<hash_job> jobs;
    // A GDI descriptor opens with its track count on a line of its own; a cue sheet has no such
    // header.
    std::string sheet = gdi ? std::to_string(c.track_files) + "\r\n" : std::string();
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
        // From here `outs` owns the handle; the job below borrows the same pointer as the place to
        // write to, so the handle must stay open until hash_jobs returns.
        outs.emplace_back(raw);
        const std::size_t ti = static_cast<std::size_t>(f.track);
        jobs.push_back({f.place.first, f.place.sectors, f.cooked, fills[ti], raw});
        const std::string file = finals[k].filename().string();
        sheet += gdi ? gdi_line(d, f, file) : cue_lines(d, f, fills, file);
        ++k;
    }
    // A file that cannot be written (a full disk) is named, not the image.
    if (!hash_jobs(d, jobs, why)) {
        // The error flag of a stream tells a failed write from a failed read of the image, which
        // `why` alone does not. If no stream has it set, the image is named.
        for (std::size_t k = 0; k < outs.size(); ++k) {
            if (std::ferror(outs[k].get())) {
                error(finals[k].string(), why);
                return exit_no_match;
            }
        }
        error(d.path, why);
        return exit_unusable;
    }
    for (std::size_t k = 0; k < outs.size(); ++k) {
        // Buffered data may reach the disk only now, so a full disk can first show up here.
        // release() gives up ownership first, or the handle would be closed a second time when
        // `outs` is destroyed.
        if (std::fclose(outs[k].release()) != 0) {
            error(finals[k].string(), std::strerror(errno));
            return exit_no_match;
        }
    }
    // What was written must be what the DAT lists.
    for (std::size_t i = 0, k = 0; i < c.files.size(); ++i) {
        if (c.files[i].track < 0) {
            continue;
        }
        const dat::rom& r = g.roms[c.files[i].rom];
        const hash_job& j = jobs[k];
        // A hash the DAT leaves out is not compared. The digests are the ones hash_jobs left in
        // the jobs; the closed files are not read back here.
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
        // After a short write the second half is not evaluated and `out` still closes the stream.
        // After a full write ownership is released to fclose, whose result counts because it
        // flushes the buffer.
        if (std::fwrite(sheet.data(), 1, sheet.size(), out.get()) != sheet.size() ||
            std::fclose(out.release()) != 0) {
            error(finals.back().string(), std::strerror(errno));
            return exit_no_match;
        }
    }
    std::string failed;
    // Nothing has its final name until this point, and by now every stream is closed and every
    // track file has been compared.
    if (!files.commit(failed, why)) {
        error(failed, why);
        return exit_unusable;
    }
    std::printf("Wrote %s and %zu track files\n", (folder / sheet_name).string().c_str(),
                outs.size());
    // The files are already in place here, so a status of 2 from this line means only that the
    // message could not be put out.
    return std::fflush(stdout) == 0 ? exit_match : exit_unusable;
}

void print_verdict(const disc& d, const dat_set& dats, const verdict& v, bool json) {
    if (json) {
        print_json(d, dats, v);
        return;
    }
    for (const disk_match& m : v.disks) {
        std::printf("Game: %s\nDAT:  %s\nDisk: %s, data SHA-1 %s\n",
                    text(dats.dats[m.dat].data.games[m.game].name).c_str(),
                    dats.dats[m.dat].path.c_str(), text(m.entry->name).c_str(),
                    hashing::hex(v.data_sha1).c_str());
        std::printf("Match: the CHD's checked data SHA-1 (%s layout)\n\n",
                    layout_name(layout::chd));
    }
    // For a match these are the games whose track files all agree; for a miss judge() leaves at
    // most one, the closest, whose table shows where it differs.
    for (const candidate* c : v.shown) {
        print_table(d, dats, *c);
        if (c->match()) {
            std::printf("Match: all %zu track files (%s layout)\n\n", c->track_files,
                        layout_name(c->split));
        }
    }
    if (v.audio_only) {
        std::printf(
            "data tracks match; audio differs: another dump, perhaps another drive read offset\n");
    }
    // The order of these tests guards shown[0], which the second branch reads: on a miss the list
    // may be empty, either because no game fits or because the closest one had no matching file.
    if (!v.match && v.shown.empty()) {
        std::printf("No match: none of %zu games fits the image's %zu tracks\n", dats.games(),
                    d.tracks.size());
    } else if (!v.match) {
        std::printf("No match: %zu of %zu track files match\n", v.shown[0]->matched,
                    v.shown[0]->track_files);
    }
}

int dat_check(const std::string& image, const std::vector<std::string>& dat_names, bool json,
              const std::string* extract_dir) {
    // The image is opened first, so that MD5 of its first track can be under way while
    // the DATs load; what is wrong with it is still told only once the DATs are good.
    disc d;
    std::string why;
    const bool opened = open_any(image.c_str(), {}, d, why);
    // Optional because there is nothing to hash when the image did not open. It is declared after
    // `d`, so it is destroyed before the disc it was started on.
    std::optional<md5_head_start> head;
    if (opened) {
        head.emplace(d);
    }
    dat_set dats;
    std::string where;
    std::string dat_why;
    if (!load_dats(dat_names, dats, where, dat_why)) {
        error(where, dat_why);
        return exit_unusable;
    }
    if (!opened) {
        error(image, why);
        return exit_unusable;
    }
    // One entry per track, in the order of d.tracks. The planner and the extraction both index it
    // by track, so no track may be skipped.
    std::vector<int> fills;
    for (const disc_track& t : d.tracks) {
        fills.push_back(fill_mode(d, t));
    }
    match_plan plan = plan_matches(dats, d, fills);
    // The digests are stored in plan.jobs itself, where the candidates refer to them by index; the
    // list must not be reordered between planning and judging.
    if (!hash_jobs(d, plan.jobs, why, head ? &*head : nullptr)) {
        error(d.path, why);
        return exit_unusable;
    }
    // The verdict's shown games are pointers into plan.candidates, so the plan has to outlive `v`
    // and its candidates must stay unchanged while `v` is used.
    const verdict v = judge(dats, d, plan);
    print_verdict(d, dats, v, json);
    // The verdict must have reached its reader before anything is extracted; if the output fails,
    // no file is written.
    if (std::fflush(stdout) != 0) {
        return exit_unusable;
    }
    if (!v.match) {
        return exit_no_match;
    }
    if (extract_dir != nullptr) {
        if (v.shown.empty()) {
            // Matched as a CHD by its data SHA-1 only: no track file of the DAT to write.
            const disk_match& m = v.disks.front();
            error(d.path, "the DAT lists this disc as the CHD \"" + text(m.entry->name) +
                              "\" of \"" + text(dats.dats[m.dat].data.games[m.game].name) +
                              "\", with no track files to write");
            return exit_unusable;
        }
        // When several games match, the first in the order of the DATs and their games is the one
        // written. On a match the shown list holds matching games only, so this is never an
        // explained miss.
        return extract_game(d, dats, *v.shown[0], fills, *extract_dir);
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
        // The word after the option is taken as it stands, even if it begins with a dash. A last
        // --dat without a value falls through to the final branch and is refused, as are a second
        // image and a repeated --extract or --json.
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
    // The two options exclude each other: extract_game ends with a plain line on stdout, which
    // would follow the JSON object and spoil it for a parser.
    if (!usable || image.empty() || dats.empty() || (json && extract)) {
        std::fputs(dat_usage, stderr);
        return exit_unusable;
    }
    return dat_check(image, dats, json, extract ? &dir : nullptr);
}

struct dat_matcher::state {
    dat_set dats;
};

// A disc's candidates with their own jobs, which the caller hashes from `first` on in
// its list of jobs.
struct dat_matcher::plan {
    match_plan matches;
    // Where this disc's jobs begin in the caller's list. Jobs of other discs may be appended
    // later, but nothing before or within this stretch may be removed or moved.
    std::size_t first = 0;
};

dat_matcher::dat_matcher() : s_(std::make_unique<state>()) {}
// Defaulted here, after `state` is defined, because unique_ptr needs the complete type to delete
// it.
dat_matcher::~dat_matcher() = default;

std::unique_ptr<dat_matcher> dat_matcher::load(const std::vector<std::string>& names) {
    std::unique_ptr<dat_matcher> m(new dat_matcher);
    std::string where;
    std::string why;
    if (!load_dats(names, m->s_->dats, where, why)) {
        error(where, why);
        return nullptr;
    }
    return m;
}

std::shared_ptr<dat_matcher::plan> dat_matcher::plan_for(const disc& d,
                                                         std::vector<hash_job>& jobs) const {
    auto p = std::make_shared<plan>();
    std::vector<int> fills;
    for (const disc_track& t : d.tracks) {
        fills.push_back(fill_mode(d, t));
    }
    p->matches = plan_matches(s_->dats, d, fills);
    // The position is taken before the jobs are appended: with 5 jobs in the list and 3 of this
    // disc's, first is 5 and they occupy 5 to 7. The plan keeps its own copies, still without
    // results.
    p->first = jobs.size();
    jobs.insert(jobs.end(), p->matches.jobs.begin(), p->matches.jobs.end());
    return p;
}

dat_matcher::verdict dat_matcher::judge(const disc& d, plan& p,
                                        const std::vector<hash_job>& jobs) const {
    // Brings the hashed results back into the plan's own list, because the candidates' job numbers
    // count from its start and not from the caller's. The caller must have hashed the jobs by now.
    std::copy_n(jobs.begin() + static_cast<std::ptrdiff_t>(p.first), p.matches.jobs.size(),
                p.matches.jobs.begin());
    // Qualified because the member of the same name hides the free function. That function adds to
    // the matched counts kept in the plan, so a plan is to be judged once; a second call would
    // count its files twice.
    const discinfo::verdict v = discinfo::judge(s_->dats, d, p.matches);
    verdict out;
    out.match = v.match;
    out.audio_only = v.audio_only;
    // A CHD match takes precedence, and leaves the file counts at their defaults. On a miss the
    // closest game may still be filled in below, so a caller has to look at `match` and not at
    // whether `game` is set.
    if (!v.disks.empty()) {
        const disk_match& m = v.disks.front();
        out.game = text(s_->dats.dats[m.dat].data.games[m.game].name);
        out.layout = layout_name(layout::chd);
    } else if (!v.shown.empty()) {
        const candidate& c = *v.shown.front();
        out.game = text(s_->dats.dats[c.dat].data.games[c.game].name);
        out.layout = layout_name(c.split);
        out.matched = c.matched;
        out.files = c.track_files;
    }
    return out;
}

} // namespace discinfo
