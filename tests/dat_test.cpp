// discinfo --dat end to end: sets of track files laid out as Redump publishes them,
// written by the test-support writers with their DAT computed from the files, converted
// every way the test can make them, then matched, damaged and extracted back; and DATs
// that must be refused.
#include "cue_writer.hpp"
#include "dat/dat.hpp"
#include "dat_writer.hpp"
#include "gdi_writer.hpp"
#include "image/image.hpp"
#include "support.hpp"
#include "track/sector/sector.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace support;
namespace fs = std::filesystem;

// Runs discinfo to its end. The tests read three things of the result: the exit status (0 for a
// match, 1 for none, 2 for input or a command line that is refused), stdout and stderr.
run_result info(const std::vector<std::string>& args) {
    return run_program(discinfo_path(), args);
}

// Data sectors at `lba` on: `n` sectors of Mode 1 (`mode` 1) or Mode 2 Form 1 (2),
// user data from `seed`, or empty when `seed` is 0.
bytes data_sectors(std::uint32_t lba, std::uint32_t n, std::uint32_t seed, int mode = 1) {
    bytes out;
    for (std::uint32_t i = 0; i < n; ++i) {
        // The buffer starts zeroed for every sector, so with `seed` 0 the converter gets user data
        // that is all zero. That is how the empty pregap sectors of gd_rom() are made.
        std::array<std::uint8_t, 2352> s{};
        if (seed != 0) {
            // Each sector gets a pattern of its own: seed 1 with n 200 uses seeds 1 to 200. A
            // sector read from the wrong place therefore shows up as a hash difference.
            const bytes fill = pattern(2352, seed + i);
            std::copy(fill.begin(), fill.end(), s.begin());
        }
        // The converters take the absolute address, 150 more than the LBA, so LBA 45650 is passed
        // as 45800. `lba` must be where the sectors lie on the disc, or they would not equal the
        // empty sectors discinfo makes again for a pregap that was dropped.
        if (mode == 1) {
            convert_track_mode_1_2048(s, lba + 150 + i);
        } else {
            convert_track_xa_form_1_2048(s, lba + 150 + i);
        }
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

// Raw audio: `silent` sectors of zeros, then `sound` sectors cut from one long pattern. A pregap
// is part of these counts, so audio(150, 75, 8) with a pregap of 150 is a silent pregap and 75
// sectors of sound, while audio(0, 250, 2) with the same pregap has sound in its pregap as well.
bytes audio(std::uint32_t silent, std::uint32_t sound, std::uint32_t seed) {
    bytes out(std::size_t{silent} * 2352, 0);
    const bytes p = pattern(std::size_t{sound} * 2352, seed);
    out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One file holding one track, `pregap` sectors of which are already at the head of `data`. The
// index positions count from the start of the file, not of the disc.
cue_file track_file(const std::string& name, unsigned number, const std::string& mode, bytes data,
                    std::uint32_t pregap = 0) {
    cue_file f;
    f.name = name;
    f.data = std::move(data);
    cue_track t;
    t.number = number;
    t.mode = mode;
    // Without a pregap there is just INDEX 01 at 0. With one, INDEX 00 is at 0 and INDEX 01 after
    // it: 150 sectors become 00:02:00 in the sheet, 75 become 00:01:00 and 225 become 00:03:00, at
    // 75 sectors a second.
    t.indexes =
        pregap == 0 ? std::vector<cue_index>{{1, 0}} : std::vector<cue_index>{{0, 0}, {1, pregap}};
    f.tracks = {t};
    return f;
}

// A disc as its dump publishes it: track files split where each track's pregap begins,
// and the cue sheet.
struct redump_set {
    // The base of the cue sheet's name, and the name game_of() gives the DAT's game.
    std::string game;
    // In track order: files[i] holds track i + 1, which table() and the tests' indexing rely on.
    std::vector<cue_file> files;
    std::string cue() const { return game + ".cue"; }
};

// The number is not padded, so "(Track 10)" sorts ahead of "(Track 2)";
// TrackFilesAreTakenByTheNumberInTheirNames repeats this form for that reason.
std::string track_name(const std::string& game, unsigned n) {
    return game + " (Track " + std::to_string(n) + ").bin";
}

// Mode 1 data, then two audio tracks with their pregaps stored ahead of INDEX 01.
redump_set data_and_audio() {
    // On the disc the files lie at LBA 0 to 199, 200 to 449 and 450 to 584, with INDEX 01 of
    // tracks 2 and 3 at 350 and 525. OneDamagedTrackDiffersAlone picks its sectors from these
    // ranges, and the JSON test expects 200 as track 2's first LBA, so a changed length must be
    // followed there.
    const std::string g = "Data & Audio (USA)";
    return {g,
            {track_file(track_name(g, 1), 1, "MODE1/2352", data_sectors(0, 200, 1)),
             track_file(track_name(g, 2), 2, "AUDIO", audio(0, 250, 2), 150),
             track_file(track_name(g, 3), 3, "AUDIO", audio(0, 135, 3), 75)}};
}

// Audio in the first session, Mode 2 data in the second, starting at its INDEX 01.
redump_set cd_extra() {
    // Three tracks like data_and_audio(), but of 120, 230 and 100 sectors instead of 200, 250 and
    // 135. UnrelatedGamesDoNotMatch needs the equal count with unequal sizes.
    const std::string g = "Extra (Europe)";
    redump_set s{g,
                 {track_file(track_name(g, 1), 1, "AUDIO", audio(0, 120, 4)),
                  track_file(track_name(g, 2), 2, "AUDIO", audio(0, 230, 5), 150),
                  track_file(track_name(g, 3), 3, "MODE2/2352", data_sectors(0, 100, 6, 2))}};
    // Lines in `before` are written ahead of the file's FILE line. The session marks have to stand
    // at the first file of each session, here tracks 1 and 3.
    s.files[0].before = {"REM SESSION 01"};
    s.files[2].before = {"REM SESSION 02"};
    return s;
}

// Both density areas; silent audio pregaps and a 225-sector pregap of empty Mode 1
// sectors ahead of the last data track, as the discs have them.
redump_set gd_rom() {
    const std::string g = "Dream (Japan)";
    // The last file begins at LBA 45650, which is 45000 + 400 + 250 sectors of tracks 3 and 4. Its
    // 225 empty sectors run up to 45874, and the 50 filled ones follow from INDEX 01 at 45875.
    // Changing the length of track 3 or 4 moves both addresses.
    bytes last = data_sectors(45650, 225, 0);
    const bytes tail = data_sectors(45875, 50, 9);
    last.insert(last.end(), tail.begin(), tail.end());
    redump_set s{g,
                 {track_file(track_name(g, 1), 1, "MODE1/2352", data_sectors(0, 300, 7)),
                  track_file(track_name(g, 2), 2, "AUDIO", audio(150, 75, 8), 150),
                  track_file(track_name(g, 3), 3, "MODE1/2352", data_sectors(45000, 400, 10)),
                  track_file(track_name(g, 4), 4, "AUDIO", audio(150, 100, 11), 150),
                  track_file(track_name(g, 5), 5, "MODE1/2352", last, 225)}};
    // The area marks stand at tracks 1 and 3; track 3 is the first of the high-density area, which
    // starts at LBA 45000.
    s.files[0].before = {"REM SINGLE-DENSITY AREA"};
    s.files[2].before = {"REM HIGH-DENSITY AREA"};
    return s;
}

// One cooked Mode 1 track, published as an .iso of 2048-byte sectors.
redump_set cooked_iso() {
    const std::string g = "Plain (USA)";
    cue_file f = cue_filled_file(g + ".iso", 1, "MODE1/2048", 60, 12, 2048);
    return {g, {f}};
}

// The DAT entry of a set, with sizes and hashes computed from the very bytes the set is written
// with. The cue sheet is roms[0] and the track files follow, so roms[n] is track n; the tests that
// edit a game count on that.
dat_game game_of(const redump_set& s) {
    dat_game g{s.game, {}};
    // table() prints the length of this same text, so both must call cue_text() with the same
    // flag.
    const std::string cue = cue_text(s.files, true);
    g.roms.push_back(dat_rom_of(s.cue(), bytes(cue.begin(), cue.end())));
    for (const cue_file& f : s.files) {
        g.roms.push_back(dat_rom_of(f.name, f.data));
    }
    return g;
}

// Writes over any DAT already at `path` and hands the path back, so a call can stand inside an
// argument list.
fs::path write_dat(const fs::path& path, const std::vector<dat_game>& games) {
    write_text(path, dat_text(games, "Test - Discs"));
    return path;
}

// Turns a cue sheet, CHD or GDI into an image with discconv and returns the image's path.
fs::path convert(const fs::path& input, const fs::path& out) {
    const run_result r = run_discconv({input.string(), out.string()});
    // EXPECT and not ASSERT, because gtest's fatal assertions can be used in void functions alone.
    // After a failure the caller goes on with a path that may hold no image.
    EXPECT_EQ(r.status, 0) << input << ": " << r.err;
    return out;
}

// The verdict table's line for one file.
std::string line(const std::string& track, std::size_t size, const std::string& result,
                 const std::string& name) {
    // The columns are fixed: five characters of track, a space, twelve of size, two spaces, 34 of
    // result, a space, then the name. table() relies on the size field starting at offset 6.
    // snprintf cuts a row that would pass the buffer.
    char text[512];
    std::snprintf(text, sizeof text, "%5s %12zu  %-34s %s\n", track.c_str(), size, result.c_str(),
                  name.c_str());
    return text;
}

// The table for `s` with `results` per track file ("" for match).
std::string table(const redump_set& s, const fs::path& dat,
                  const std::vector<std::string>& results) {
    // Sizes come from the set and not from the image, as the program prints what the DAT says of
    // each file. `results` is printed as given and needs one entry for each track file.
    const std::string cue = cue_text(s.files, true);
    // The heading is a row of its own: line() prints a size of 0, and the twelve characters from
    // offset 6 are then replaced by eight blanks and "Size", which are twelve again, so the later
    // columns stay in place.
    std::string t = "Game: " + s.game + "\nDAT:  " + dat.string() + "\n" +
                    line("Track", 0, "Result", "File").replace(6, 12, std::string(8, ' ') + "Size");
    // The cue sheet has no track number and is not compared with the image, hence the dash and the
    // fixed result.
    t += line("-", cue.size(), "not checked", s.cue());
    for (std::size_t i = 0; i < s.files.size(); ++i) {
        t += line(std::to_string(i + 1), s.files[i].data.size(), results[i], s.files[i].name);
    }
    return t;
}

TEST(Dat, RedumpSetsMatchWhatTheyWereConvertedFrom) {
    temp_dir dir;
    const redump_set cd = data_and_audio();
    const redump_set extra = cd_extra();
    const redump_set gd = gd_rom();
    const redump_set iso = cooked_iso();
    // The same GD-ROM as a GDI descriptor: every file at the address it starts at.
    const auto gdi_of = [&](const redump_set& s, const std::vector<unsigned>& lbas) {
        // `lbas` needs one address for each file. As the files keep their pregaps, these are the
        // addresses of INDEX 00 where there is one: 300 for track 2, whose INDEX 01 is at 450.
        std::vector<gdi_entry> entries;
        for (std::size_t i = 0; i < s.files.size(); ++i) {
            gdi_entry e;
            e.number = static_cast<unsigned>(i + 1);
            e.lba = lbas[i];
            // The control value tells the converter what a track holds: 4 is data, 0 is audio.
            e.ctrl = s.files[i].tracks[0].mode == "AUDIO" ? 0 : 4;
            e.name = "track0" + std::to_string(i + 1) + ".bin";
            e.data = s.files[i].data;
            entries.push_back(e);
        }
        return write_gdi(dir / "gdi", "disc.gdi", entries);
    };
    const std::string m = "match";
    const struct {
        const char* name;
        // References to the sets above, which live as long as the table does.
        const redump_set& set;
        std::string source; // cue, chd or gdi
        std::vector<std::string> results;
    } cases[] = {
        {"data and audio, cue sheet", cd, "cue", {m, m, m}},
        // chdman keeps INDEX 00 sectors; its CD CHDs have one session.
        {"data and audio, chdman", cd, "chd", {m, m, m}},
        {"CD-Extra, cue sheet", extra, "cue", {m, m, m}},
        {"CD-Extra, chdman", extra, "chd", {m, m, m}},
        {"GD-ROM, cue sheet", gd, "cue", {m, m, m, m, m}},
        {"GD-ROM, GDI", gd, "gdi", {m, m, m, m, m}},
        // chdman's GD-ROM CHDs drop the stored pregaps: see ExtractGivesBackTheTrackFiles.
        {"cooked ISO, cue sheet", iso, "cue", {m}},
    };
    for (const auto& c : cases) {
        const fs::path folder = dir / "set";
        // The sheet is written for every case, since chdman reads it and the GDI case merely
        // ignores it.
        const fs::path sheet = write_cue(folder, c.set.cue(), c.set.files, true);
        fs::path input = sheet;
        if (c.source == "chd") {
            input = dir / "disc.chd";
            const run_result r =
                run_program("/usr/bin/chdman",
                            {"createcd", "-c", "none", "-i", sheet.string(), "-o", input.string()});
            // Without the CHD there is nothing to convert, so the test ends here instead of
            // failing again at each later step.
            ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        } else if (c.source == "gdi") {
            // Running totals of the file lengths within each area: 0 and 300, then 45000, 45000 +
            // 400 and 45400 + 250.
            input = gdi_of(c.set, {0, 300, 45000, 45400, 45650});
        }
        const fs::path img = convert(input, dir / "disc.img");
        const fs::path dat = write_dat(dir / "redump.dat", {game_of(c.set)});
        const run_result r = info({"--dat", dat.string(), img.string()});
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.out << r.err;
        EXPECT_EQ(r.err, "") << c.name;
        // The whole of stdout is compared, so an extra line or a changed column fails as well as a
        // wrong verdict.
        EXPECT_EQ(r.out, table(c.set, dat, c.results) + "Match: all " +
                             std::to_string(c.set.files.size()) +
                             " track files (redump layout)\n\n")
            << c.name;
        // The next case uses the same names, and chdman does not write over an existing CHD unless
        // it is forced to. For a cue or GDI source `input` went with its folder; fs::remove then
        // returns false and does not throw.
        fs::remove_all(folder);
        fs::remove_all(dir / "gdi");
        fs::remove(input);
        fs::remove(img);
    }
}

// Printed between the table and the "No match" line when the tracks that differ are all audio. A
// damaged data track must keep it away.
const std::string audio_only =
    "data tracks match; audio differs: another dump, perhaps another drive read offset\n";

// Byte offset of the stored sector at `lba`.
std::uint64_t offset_of(const fs::path& img, long lba) {
    // The address is looked up in the image's own region table, so the tests don't depend on how
    // the converter lays out its file.
    image::contents c;
    std::string error;
    EXPECT_TRUE(image::read(img.c_str(), c, error)) << error;
    // Regions are addressed 150 higher than LBAs: LBA 199 is looked up as 349.
    const std::uint32_t fad = static_cast<std::uint32_t>(lba + 150);
    for (std::size_t r = 0; r < c.layout.header.region_count; ++r) {
        const image::region_entry& e = c.layout.header.regions[r];
        // The range is half open. With a region that starts at 150 and has 200 sectors, 349 is its
        // last sector and 350 belongs to what follows.
        if (fad >= e.fad() && fad < e.fad() + c.region_sectors[r]) {
            // A region's start is counted in 512-byte blocks and its sectors are 2352 bytes each.
            // LBA 199 in a region starting at 150 lies 199 * 2352 = 468048 bytes past that start.
            return std::uint64_t{e.block} * 512 + std::uint64_t{fad - e.fad()} * 2352;
        }
    }
    // An address in a gap between regions has no bytes to damage. The failure is recorded here,
    // and the 0 just lets the caller run on.
    ADD_FAILURE() << "LBA " << lba << " is not stored";
    return 0;
}

TEST(Dat, OneDamagedTrackDiffersAlone) {
    temp_dir dir;
    const redump_set cd = data_and_audio();
    const fs::path img = convert(write_cue(dir / "set", cd.cue(), cd.files), dir / "disc.img");
    const bytes good = read_file(img);
    const dat_game right = game_of(cd);
    const std::string all = "hash differs (CRC32, MD5, SHA-1)";
    // Each case sets either `lba` or `edit`: the disc is damaged under a correct DAT, or a correct
    // disc is checked against an altered DAT.
    const struct {
        const char* name;
        long lba;                            // a byte of this sector is flipped; -1: none
        std::function<void(dat_game&)> edit; // a change to the DAT instead
        std::vector<std::string> results;
    } cases[] = {
        // Track 1's MD5 is begun while the DAT loads, and taken over when it is placed.
        {"a byte of track 1's first sector", 0, {}, {all, "match", "match"}},
        {"a byte of track 1", 199, {}, {all, "match", "match"}},
        // Track 2's file starts with its pregap, which lies at the end of track 1 on the image.
        {"a byte of track 2's pregap", 205, {}, {"match", all, "match"}},
        {"a byte of track 3's last sector", 584, {}, {"match", "match", all}},
        {"another MD5 in the DAT",
         -1,
         [](dat_game& g) { g.roms[2].md5[0] = g.roms[2].md5[0] == '0' ? '1' : '0'; },
         {"match", "hash differs (MD5)", "match"}},
        {"another CRC32 and SHA-1 in the DAT",
         -1,
         [](dat_game& g) {
             // The last of the 8 digits of the CRC32 and of the 40 of the SHA-1 are changed, so a
             // comparison that stopped early would miss it. The new digit is still hexadecimal;
             // otherwise the DAT would be refused as malformed before any comparison.
             g.roms[3].crc[7] = g.roms[3].crc[7] == '0' ? '1' : '0';
             g.roms[3].sha1[39] = g.roms[3].sha1[39] == '0' ? '1' : '0';
         },
         {"match", "match", "hash differs (CRC32, SHA-1)"}},
    };
    for (const auto& c : cases) {
        // A fresh copy for every case, or the damage of earlier cases would add up and more than
        // one track would differ.
        bytes damaged = good;
        if (c.lba >= 0) {
            // Byte 1000 is well inside the 2352-byte sector, so a single sector changes. Flipping
            // a bit always gives another value, whatever the pattern put there.
            damaged[offset_of(img, c.lba) + 1000] ^= 0x20;
        }
        write_file(dir / "damaged.img", damaged);
        dat_game g = right;
        // The cases that damage the image leave `edit` empty, and calling an empty std::function
        // throws.
        if (c.edit) {
            c.edit(g);
        }
        const fs::path dat = write_dat(dir / "redump.dat", {g});
        const run_result r = info({"--dat", dat.string(), (dir / "damaged.img").string()});
        EXPECT_EQ(r.status, 1) << c.name;
        // Tracks 2 and 3 are audio: when only they differ, the verdict says so.
        EXPECT_EQ(r.out, table(cd, dat, c.results) + (c.results[0] == "match" ? audio_only : "") +
                             "No match: 2 of 3 track files match\n")
            << c.name;
    }

    // Hashes compare whatever their case.
    dat_game upper = right;
    // Every hash of every file is raised to capitals, the cue sheet's included, and the undamaged
    // image must still match.
    for (dat_rom& rom : upper.roms) {
        for (std::string* h : {&rom.crc, &rom.md5, &rom.sha1}) {
            for (char& ch : *h) {
                // Through unsigned char, because toupper is undefined for negative values other
                // than EOF.
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            }
        }
    }
    EXPECT_EQ(info({"--dat", write_dat(dir / "upper.dat", {upper}).string(), img.string()}).status,
              0);
}

TEST(Dat, UnrelatedGamesDoNotMatch) {
    temp_dir dir;
    const redump_set cd = data_and_audio();
    const fs::path img = convert(write_cue(dir / "set", cd.cue(), cd.files), dir / "disc.img");
    const std::string image = img.string();

    // Other discs: one track, three tracks of other sizes, or sizes that do not make
    // whole sectors.
    const redump_set other = cd_extra();
    // The sizes are those of the disc's own tracks, 200, 250 and 135 sectors, except for one byte
    // too many in the second. That byte alone makes it no whole number of sectors. The entry also
    // has no cue sheet among its files.
    dat_game odd{"Odd (USA)",
                 {dat_rom_of("Odd (Track 1).bin", pattern(2352 * 200, 1)),
                  dat_rom_of("Odd (Track 2).bin", pattern(2352 * 250 + 1, 2)),
                  dat_rom_of("Odd (Track 3).bin", pattern(2352 * 135, 33))}};
    // Written as a <machine> instead of a <game>. The "3 games" expected below shows that such an
    // entry counts too.
    odd.element = "machine";
    const fs::path unrelated =
        write_dat(dir / "unrelated.dat", {game_of(cooked_iso()), game_of(other), odd});
    const run_result none = info({"--dat", unrelated.string(), image});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "");
    // No game fits the layout, so there is no table, and the count of games and tracks is the
    // whole answer.
    EXPECT_EQ(none.out, "No match: none of 3 games fits the image's 3 tracks\n");
    // In JSON the same outcome is a false match with no candidates, and the exit status stays 1.
    const run_result json = info({"--json", "--dat", unrelated.string(), image});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.out, "{\n  \"image\": \"" + image +
                            "\",\n  \"match\": false,\n  \"candidates\": 0,\n  \"games\": []\n}\n");

    // A game of the same sizes but other sectors is the best candidate, and is no match.
    dat_game lookalike = game_of(cd);
    lookalike.name = "Lookalike (USA)";
    // Track 2 keeps its name and size and gets other contents. Size alone therefore makes the game
    // a candidate, and the hashes have to rule it out.
    lookalike.roms[2] = dat_rom_of(cd.files[1].name, pattern(cd.files[1].data.size(), 99));
    const fs::path close = write_dat(dir / "close.dat", {lookalike});
    // --dat may be given more than once; the best candidate is taken from all the files together,
    // and the table names the DAT it came from.
    const run_result best = info({"--dat", unrelated.string(), "--dat", close.string(), image});
    EXPECT_EQ(best.status, 1);
    std::string expected = table(cd, close, {"match", "hash differs (CRC32, MD5, SHA-1)", "match"});
    // table() was given the real set, so the name after the six characters of "Game: " is swapped.
    // The file names stay, as the lookalike kept them.
    expected.replace(6, cd.game.size(), lookalike.name);
    EXPECT_EQ(best.out, expected + audio_only + "No match: 2 of 3 track files match\n");

    // A folder of DATs: the right one among the others matches, and JSON says so.
    fs::create_directories(dir / "dats");
    // The folder mixes .dat and .xml names with a .txt that is no DAT. The text file must be
    // passed over: named on the command line, an unusable file ends the run with status 2.
    fs::copy_file(unrelated, dir / "dats" / "a.dat");
    fs::copy_file(close, dir / "dats" / "b.xml");
    write_dat(dir / "dats" / "c.dat", {game_of(cd)});
    write_text(dir / "dats" / "notes.txt", "not a DAT");
    const run_result folder = info({"--json", "--dat", (dir / "dats").string(), image});
    EXPECT_EQ(folder.status, 0) << folder.out << folder.err;
    // Two candidates are the lookalike and the real game. The figures of track 2 follow from
    // data_and_audio(): 250 sectors * 2352 = 588000 bytes, starting at LBA 200 after the 200
    // sectors of track 1.
    for (const std::string& part :
         {std::string("\"match\": true,\n  \"candidates\": 2,"),
          "{\"name\": \"Data & Audio (USA)\", \"dat\": \"" + (dir / "dats" / "c.dat").string() +
              "\", \"match\": true, \"layout\": \"redump\", \"tracks_matched\": 3, "
              "\"track_files\": 3, \"files\": [",
          "{\"name\": \"Data & Audio (USA).cue\", \"size\": " +
              std::to_string(cue_text(cd.files, true).size()) + ", \"result\": \"not checked\"}",
          std::string("{\"name\": \"Data & Audio (USA) (Track 2).bin\", \"size\": 588000, "
                      "\"track\": 2, \"first_lba\": 200, \"sectors\": 250, \"pregap\": 150, "
                      "\"result\": \"match\", \"differs\": [], \"holes_filled\": false}")}) {
        EXPECT_NE(folder.out.find(part), std::string::npos) << part << "\n" << folder.out;
    }
    // With a match found, candidates that failed are counted but not listed.
    EXPECT_EQ(folder.out.find("Lookalike"), std::string::npos) << folder.out;

    // Names in JSON: quotes escaped, UTF-8 kept, a byte that is no UTF-8 replaced.
    dat_game named = game_of(cd);
    // A hex escape runs on over every hexadecimal digit after it. The "m" after \xa9 ends it; a
    // letter from a to f in that place would be swallowed.
    named.name = "Pok\xc3\xa9mon \"Gold\" \xff";
    const run_result j =
        info({"--json", "--dat", write_dat(dir / "named.dat", {named}).string(), image});
    EXPECT_EQ(j.status, 0);
    EXPECT_NE(j.out.find("{\"name\": \"Pok\xc3\xa9mon \\\"Gold\\\" \\ufffd\", "), std::string::npos)
        << j.out;
}

TEST(Dat, UnusableInputIsRefusedWithOneLine) {
    temp_dir dir;
    const redump_set cd = data_and_audio();
    const fs::path img = convert(write_cue(dir / "set", cd.cue(), cd.files), dir / "disc.img");
    const std::string good = dat_text({game_of(cd)});
    // Everything from the closing root tag on is dropped. The text then ends just after a newline,
    // and the number of newlines in it is the number of its last line.
    const std::string cut = good.substr(0, good.rfind("</datafile>"));
    const std::string head = "<?xml version=\"1.0\"?>\n<datafile>\n<game name=\"G\">\n";
    const struct {
        const char* name;
        // A std::string and not a C string: the UTF-16 case has a NUL byte inside and is built
        // with an explicit length of 5, the two bytes of the mark and three more.
        std::string text;
        std::string error;
    } cases[] = {
        {"empty file", "", "the file is empty"},
        // A download cut short before the root element closes: the error is on its last line.
        {"truncated", cut,
         "line " + std::to_string(std::count(cut.begin(), cut.end(), '\n')) +
             ": malformed XML: start-end tags mismatch"},
        {"missing size", head + "<rom name=\"a.bin\" crc=\"00000000\"/>\n</game>\n</datafile>\n",
         "line 4: rom \"a.bin\" has no size"},
        {"size not a number",
         head + "<rom name=\"a.bin\" size=\"12k\" crc=\"00000000\"/>\n</game></datafile>",
         "line 4: rom \"a.bin\" has a size that is not a number: \"12k\""},
        {"negative size",
         head + "<rom name=\"a.bin\" size=\"-2352\" crc=\"00000000\"/>\n</game></datafile>",
         "line 4: rom \"a.bin\" has a size that is not a number: \"-2352\""},
        {"malformed hash",
         head + "<rom name=\"a.bin\" size=\"2352\" md5=\"0123\"/>\n</game></datafile>",
         "line 4: rom \"a.bin\" has a malformed md5"},
        {"no hash", head + "<rom name=\"a.bin\" size=\"2352\"/>\n</game></datafile>",
         "line 4: rom \"a.bin\" has no crc, md5 or sha1"},
        {"game without a name", "<datafile>\n\n<game>\n</game></datafile>",
         "line 3: a <game> without a name"},
        {"not a DAT", "<?xml version=\"1.0\"?>\n<html><body/></html>\n",
         "line 2: not a Logiqx DAT: the root element is <html>"},
        {"text only", "just text\n", "no XML element in the file"},
        {"software list",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE softwarelist SYSTEM \"softwarelist.dtd\">\n"
         "<softwarelist name=\"dc\">\n<software name=\"g\"><part name=\"cdrom\" "
         "interface=\"cdrom\"><diskarea name=\"cdrom\"><disk name=\"g\" "
         "sha1=\"0123456789abcdef0123456789abcdef01234567\"/></diskarea></part></software>\n"
         "</softwarelist>\n",
         "a MAME software list, not a DAT"},
        {"UTF-16 of an odd length", std::string("\xFF\xFE<\0d", 5),
         "UTF-16 text of an odd number of bytes"},
        {"clrmamepro, game never closed",
         "clrmamepro ( name \"T\" )\ngame (\n\tname \"G\"\n\trom ( name \"a.bin\" size 2352 crc "
         "00000000 )\n",
         "line 2: the \"(\" of a game is never closed"},
        {"clrmamepro, rom without a hash",
         "game (\n\tname \"G\"\n\trom ( name \"a.bin\" size 2352 )\n)\n",
         "line 3: rom \"a.bin\" has no crc, md5 or sha1"},
        {"clrmamepro, rom without a name",
         "game (\n\tname G\n\trom ( size 2352 crc 00000000 )\n)\n",
         "line 3: a rom of \"G\" without a name"},
        {"clrmamepro, game without a name",
         "game (\n\trom ( name a.bin size 2352 crc 00000000 )\n)\n",
         "line 1: a game without a name"},
        {"clrmamepro, quote not closed", "game (\n\tname \"G\n)\n",
         "line 2: a quoted name is not closed on its line"},
        {"clrmamepro, a stray parenthesis", "game ( name G )\n)\n",
         "line 2: a \")\" without its \"(\""},
        {"clrmamepro, disk with a malformed sha1", "game ( name G disk ( name d sha1 12 ) )",
         "line 1: disk \"d\" has a malformed sha1"},
    };
    // Each text is tried alone and then after a good DAT. The answer must be the same both times:
    // one line on stderr, nothing on stdout.
    for (const auto& c : cases) {
        const fs::path dat = dir / "bad.dat";
        write_text(dat, c.text);
        const std::string expected = "discinfo: " + dat.string() + ": " + c.error + "\n";
        // Nothing is checked, even with a good DAT beside the bad one.
        for (const bool with_good : {false, true}) {
            write_text(dir / "good.dat", good);
            std::vector<std::string> args;
            if (with_good) {
                args = {"--dat", (dir / "good.dat").string()};
            }
            // The bad DAT comes after the good one, so a program that reported matches while still
            // loading would have printed something by now.
            args.insert(args.end(), {"--dat", dat.string(), img.string()});
            const run_result r = info(args);
            // Status 2 keeps a refused input apart from the 1 of a disc that was checked and not
            // found.
            EXPECT_EQ(r.status, 2) << c.name;
            EXPECT_EQ(r.out, "") << c.name;
            EXPECT_EQ(r.err, expected) << c.name;
        }
    }

    // A missing DAT, an image that is none, a command line that makes no sense; files
    // that are no DAT whatever they hold, and an archive holding none.
    write_text(dir / "good.dat", good);
    const std::string dat = (dir / "good.dat").string();
    const fs::path fifo = dir / "fifo.dat";
    // Nothing ever writes to this FIFO, and opening one to read waits for a writer. discinfo has
    // to look at the file's type before it opens it, or this case would hang.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const fs::path big = dir / "big.dat";
    write_text(big, good);
    // One byte over the limit of 256 MiB, which the message rounds up to 257. resize_file extends
    // the file with zeros without the test writing them; the start is still a good DAT, so the
    // size alone is the reason to refuse it.
    fs::resize_file(big, (std::uintmax_t{256} << 20) + 1);
    write_text(dir / "readme.txt", "no DAT here");
    const fs::path no_dat = dir / "no-dat.zip";
    // The archive itself is sound and holds just a .txt, so the complaint has to be about what is
    // inside.
    ASSERT_EQ(
        run_program("/usr/bin/zip", {"-j", "-q", no_dat.string(), (dir / "readme.txt").string()})
            .status,
        0);
    const struct {
        std::vector<std::string> args;
        std::string err; // "" for the usage text
    } others[] = {
        {{"--dat", (dir / "missing.dat").string(), img.string()},
         "discinfo: " + (dir / "missing.dat").string() + ": No such file or directory\n"},
        {{"--dat", dat, dat}, "discinfo: " + dat + ": not an image of this kind (bad magic)\n"},
        {{"--dat", dat}, ""},
        {{"--json", "--extract", (dir / "x").string(), "--dat", dat, img.string()}, ""},
        {{"--dat", "/dev/zero", img.string()},
         "discinfo: /dev/zero: a character device, not a DAT\n"},
        {{"--dat", fifo.string(), img.string()},
         "discinfo: " + fifo.string() + ": a FIFO, not a DAT\n"},
        {{"--dat", big.string(), img.string()},
         "discinfo: " + big.string() +
             ": the file (257 MiB) is more than a DAT can be (256 MiB at most)\n"},
        {{"--dat", no_dat.string(), img.string()},
         "discinfo: " + no_dat.string() + ": no .dat or .xml file in this archive\n"},
    };
    // The cases cover paths that can't be read as a DAT, a DAT given in place of the image, a
    // command line without an image, and --json together with --extract.
    for (const auto& o : others) {
        const run_result r = info(o.args);
        EXPECT_EQ(r.status, 2) << o.args.back();
        EXPECT_EQ(r.out, "");
        // Errors of the command line are checked loosely: a message with the program's prefix,
        // then the usage text on a new line. The other errors are compared in full.
        if (o.err.empty()) {
            EXPECT_EQ(r.err.rfind("discinfo: ", 0), 0u) << r.err;
            EXPECT_NE(r.err.find("\nUsage: discinfo"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err, o.err);
        }
    }
    // The refused --json --extract command must not have created its folder.
    EXPECT_FALSE(fs::exists(dir / "x"));
}

TEST(Dat, ExtractGivesBackTheTrackFiles) {
    temp_dir dir;
    const struct {
        const char* name;
        redump_set set;
        bool chd; // GD-ROM CHDs made by chdman drop the stored pregaps: they are made again
        // The expected sheet, byte for byte with its CRLF line ends; where it is empty, the
        // comparison of the sheet is skipped and the track files are still compared.
        std::string cue;
    } cases[] = {
        {"data and audio", data_and_audio(), false,
         "FILE \"Data & Audio (USA) (Track 1).bin\" BINARY\r\n"
         "  TRACK 01 MODE1/2352\r\n"
         "    INDEX 01 00:00:00\r\n"
         "FILE \"Data & Audio (USA) (Track 2).bin\" BINARY\r\n"
         "  TRACK 02 AUDIO\r\n"
         "    INDEX 00 00:00:00\r\n"
         "    INDEX 01 00:02:00\r\n"
         "FILE \"Data & Audio (USA) (Track 3).bin\" BINARY\r\n"
         "  TRACK 03 AUDIO\r\n"
         "    INDEX 00 00:00:00\r\n"
         "    INDEX 01 00:01:00\r\n"},
        {"CD-Extra", cd_extra(), false, ""},
        {"GD-ROM with pregaps made again", gd_rom(), true,
         "REM SINGLE-DENSITY AREA\r\n"
         "FILE \"Dream (Japan) (Track 1).bin\" BINARY\r\n"
         "  TRACK 01 MODE1/2352\r\n"
         "    INDEX 01 00:00:00\r\n"
         "FILE \"Dream (Japan) (Track 2).bin\" BINARY\r\n"
         "  TRACK 02 AUDIO\r\n"
         "    INDEX 00 00:00:00\r\n"
         "    INDEX 01 00:02:00\r\n"
         "REM HIGH-DENSITY AREA\r\n"
         "FILE \"Dream (Japan) (Track 3).bin\" BINARY\r\n"
         "  TRACK 03 MODE1/2352\r\n"
         "    INDEX 01 00:00:00\r\n"
         "FILE \"Dream (Japan) (Track 4).bin\" BINARY\r\n"
         "  TRACK 04 AUDIO\r\n"
         "    INDEX 00 00:00:00\r\n"
         "    INDEX 01 00:02:00\r\n"
         "FILE \"Dream (Japan) (Track 5).bin\" BINARY\r\n"
         "  TRACK 05 MODE1/2352\r\n"
         "    INDEX 00 00:00:00\r\n"
         "    INDEX 01 00:03:00\r\n"},
        {"cooked ISO", cooked_iso(), false, ""},
    };
    for (const auto& c : cases) {
        const fs::path sheet = write_cue(dir / "set", c.set.cue(), c.set.files, true);
        fs::path input = sheet;
        if (c.chd) {
            input = dir / "disc.chd";
            // A CHD without its stored pregaps is the point of this case: tracks 2, 4 and 5 then
            // have sectors that the image lacks and discinfo must supply.
            ASSERT_EQ(run_program("/usr/bin/chdman", {"createcd", "-c", "none", "-i",
                                                      sheet.string(), "-o", input.string()})
                          .status,
                      0);
        }
        const fs::path img = convert(input, dir / "disc.img");
        const fs::path dat = write_dat(dir / "redump.dat", {game_of(c.set)});
        const fs::path out = dir / "out";
        const run_result r = info({"--extract", out.string(), "--dat", dat.string(), img.string()});
        // Fatal, because the checks below read the files this run should have written.
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.out << r.err;
        if (c.chd) {
            const std::string filled = "match, holes filled";
            // Tracks 2, 4 and 5 are the ones with pregaps, of 150, 150 and 225 sectors, so they
            // match with holes filled, while 1 and 3 match from stored sectors alone. Position 0
            // means that the output begins with the table.
            EXPECT_EQ(r.out.find(table(c.set, dat, {"match", filled, "match", filled, filled})), 0u)
                << r.out;
        }
        EXPECT_NE(r.out.find("Wrote " + (out / c.set.cue()).string() + " and " +
                             std::to_string(c.set.files.size()) + " track files\n"),
                  std::string::npos)
            << r.out;
        // Counting the folder's entries finds leftovers that a check of the expected names would
        // miss. There must be one for each track file and one for the cue sheet.
        std::size_t written = 0;
        for (const fs::directory_entry& e : fs::directory_iterator(out)) {
            (void)e;
            ++written;
        }
        EXPECT_EQ(written, c.set.files.size() + 1) << c.name;
        for (const cue_file& f : c.set.files) {
            // Compared with the bytes the set was made from. For the CHD case this includes the
            // pregaps made again: silence for audio, and empty Mode 1 sectors with the right
            // addresses for track 5.
            EXPECT_EQ(read_file(out / f.name), f.data) << c.name << ": " << f.name;
        }
        if (!c.cue.empty()) {
            const bytes cue = read_file(out / c.set.cue());
            EXPECT_EQ(std::string(cue.begin(), cue.end()), c.cue) << c.name;
        }

        // Again into the same folder: nothing is overwritten, nothing is left behind.
        const run_result again =
            info({"--extract", out.string(), "--dat", dat.string(), img.string()});
        EXPECT_EQ(again.status, 2) << c.name;
        EXPECT_NE(again.err.find("already exists; refusing to overwrite it"), std::string::npos);
        written = 0;
        for (const fs::directory_entry& e : fs::directory_iterator(out)) {
            (void)e;
            ++written;
        }
        EXPECT_EQ(written, c.set.files.size() + 1) << c.name;
        // The output folder has to go, or the next case would be refused for files that exist
        // already.
        fs::remove_all(out);
        fs::remove_all(dir / "set");
        fs::remove(input);
    }

    // No match: nothing is written.
    const redump_set cd = data_and_audio();
    const fs::path img = convert(write_cue(dir / "set", cd.cue(), cd.files), dir / "disc.img");
    dat_game wrong = game_of(cd);
    // One digit of track 1's SHA-1 becomes another valid one, so the DAT loads and the game is a
    // candidate, but the disc is no match.
    wrong.roms[1].sha1[0] = wrong.roms[1].sha1[0] == 'f' ? 'e' : 'f';
    const run_result r = info({"--extract", (dir / "out").string(), "--dat",
                               write_dat(dir / "wrong.dat", {wrong}).string(), img.string()});
    EXPECT_EQ(r.status, 1);
    // Not even the folder may be created when the match fails.
    EXPECT_FALSE(fs::exists(dir / "out"));
}

// UTF-8 text (characters of the Basic Multilingual Plane) as UTF-16 with its mark.
std::string utf16(const std::string& utf8, bool big_endian) {
    // The mark is U+FEFF in the byte order of the text: FE FF for big-endian, FF FE for
    // little-endian.
    std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
    // No step in the loop head: `i` moves on by the length of the sequence just read, one to three
    // bytes. The input must be well-formed, as the bytes after a lead byte are read without a
    // check of the length.
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        unsigned u = c;
        std::size_t n = 1;
        // The lead byte gives the length: from E0 on three bytes, from C0 on two, below that a
        // single one. The accented letter in the test, C3 A9, gives 03 << 6 | 29 = E9 in
        // hexadecimal, written as E9 00 in little-endian order.
        if (c >= 0xE0) {
            u = (c & 0x0Fu) << 12 | (utf8[i + 1] & 0x3Fu) << 6 | (utf8[i + 2] & 0x3Fu);
            n = 3;
        } else if (c >= 0xC0) {
            u = (c & 0x1Fu) << 6 | (utf8[i + 1] & 0x3Fu);
            n = 2;
        }
        const char hi = static_cast<char>(u >> 8);
        const char lo = static_cast<char>(u & 0xFF);
        // Braces make a string of these two characters. Parentheses would select the constructor
        // that takes a count and a character. For ASCII `hi` is a NUL, which a std::string keeps.
        out += big_endian ? std::string{hi, lo} : std::string{lo, hi};
        i += n;
    }
    return out;
}

// Packs one file with zip or 7z and returns the archive's path. The entry carries the bare file
// name, as the expected "a.zip/Redump.dat" needs: -j makes zip drop the folders. The other
// switches keep both tools quiet.
fs::path packed(const std::string& tool, const fs::path& archive, const fs::path& file) {
    const run_result r =
        tool == "zip" ? run_program("/usr/bin/zip", {"-j", "-q", archive.string(), file.string()})
                      : run_program("/usr/bin/7z", {"a", "-bd", "-bso0", "-bsp0", archive.string(),
                                                    file.string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return archive;
}

TEST(Dat, EveryFormOfTheDatMatches) {
    temp_dir dir;
    const redump_set cd = data_and_audio();
    const fs::path img = convert(write_cue(dir / "set", cd.cue(), cd.files), dir / "disc.img");
    dat_game g = game_of(cd);
    // Renamed to bring a character outside ASCII through every encoding. The track files keep
    // their names, and the game's name has no part in the match.
    g.name = "Caf\xc3\xa9 (Japan)";
    const std::string xml = dat_text({g});
    const std::string text = dat_clrmamepro_text({g});
    fs::create_directories(dir / "in");
    const auto file = [&](const std::string& name, const std::string& content) {
        write_text(dir / "in" / name, content);
        return dir / "in" / name;
    };
    const struct {
        const char* name;
        // A function, so that the DAT is made when its case runs. Made while the table is built,
        // the cases would write over each other's a.dat, and the cleanup of the first would delete
        // the rest.
        std::function<fs::path()> make;
        // A DAT inside an archive is shown as the archive's path with the entry's name after it,
        // as though the archive were a folder.
        std::string shown; // the DAT line's path, relative to the folder
    } cases[] = {
        {"XML with a UTF-8 mark", [&] { return file("a.dat", "\xEF\xBB\xBF" + xml); }, "in/a.dat"},
        {"XML in UTF-16LE", [&] { return file("a.dat", utf16(xml, false)); }, "in/a.dat"},
        {"XML in UTF-16BE", [&] { return file("a.dat", utf16(xml, true)); }, "in/a.dat"},
        {"clrmamepro text", [&] { return file("a.dat", text); }, "in/a.dat"},
        {"clrmamepro text in UTF-16LE", [&] { return file("a.dat", utf16(text, false)); },
         "in/a.dat"},
        {"XML in a zip",
         [&] { return packed("zip", dir / "in" / "a.zip", file("Redump.dat", xml)); },
         "in/a.zip/Redump.dat"},
        {"clrmamepro text in a 7z",
         [&] { return packed("7z", dir / "in" / "a.7z", file("Redump.dat", text)); },
         "in/a.7z/Redump.dat"},
    };
    for (const auto& c : cases) {
        const fs::path dat = c.make();
        const run_result r = info({"--dat", dat.string(), img.string()});
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.out << r.err;
        EXPECT_EQ(r.err, "") << c.name;
        // rfind with position 0 tests for a prefix. Whatever the encoding of the DAT, the name has
        // to be printed in UTF-8.
        EXPECT_EQ(
            r.out.rfind("Game: Caf\xc3\xa9 (Japan)\nDAT:  " + (dir / c.shown).string() + "\n", 0),
            0u)
            << c.name << ": " << r.out;
        EXPECT_NE(r.out.find("Match: all 3 track files (redump layout)\n"), std::string::npos)
            << c.name << ": " << r.out;
        // Emptied so that no archive is added to and no loose Redump.dat is left from the case
        // before; made again because file() writes into an existing folder.
        fs::remove_all(dir / "in");
        fs::create_directories(dir / "in");
    }

    // A folder of every kind mixed: only the zipped one holds the game.
    dat_game other = game_of(cd_extra());
    file("b.dat", dat_clrmamepro_text({other}));
    file("c.xml", utf16(dat_text({other}), false));
    packed("zip", dir / "in" / "d.zip", file("Redump.dat", xml));
    // The loose copy that was packed has to go. If it stayed, the folder would hold the game twice
    // and the match might be credited to it instead of the zip.
    fs::remove(dir / "in" / "Redump.dat");
    const run_result r = info({"--dat", (dir / "in").string(), img.string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("DAT:  " + (dir / "in" / "d.zip" / "Redump.dat").string() + "\n"),
              std::string::npos)
        << r.out;
}

// A disc of twelve tracks: Mode 1 data, then eleven short audio tracks.
redump_set twelve_tracks(const std::function<std::string(unsigned)>& name) {
    // `name` gives each track file its name from the track number, so one disc can be published
    // under several naming schemes.
    redump_set s{"Twelve (USA)", {}};
    s.files.push_back(track_file(name(1), 1, "MODE1/2352", data_sectors(0, 100, 20)));
    for (unsigned n = 2; n <= 12; ++n) {
        // Track n has 20 + n sectors of sound, so tracks 3 to 12 run from 23 to 32 sectors, and
        // track 2 has 150 more for its pregap: 172. No two tracks are of one length, so files put
        // in the wrong order can't fit the disc.
        s.files.push_back(track_file(
            name(n), n, "AUDIO", audio(0, (n == 2 ? 150 : 0) + 20 + n, 20 + n), n == 2 ? 150 : 0));
    }
    return s;
}

TEST(Dat, TrackFilesAreTakenByTheNumberInTheirNames) {
    temp_dir dir;
    const auto redump = [](unsigned n) {
        return "Twelve (USA) (Track " + std::to_string(n) + ").bin";
    };
    // Two digits with a leading zero and no brackets around the number: "Twelve track02.bin".
    const auto tosec = [](unsigned n) {
        return std::string("Twelve track") + (n < 10 ? "0" : "") + std::to_string(n) + ".bin";
    };
    // Letters instead of numbers, "part b.bin" to "part m.bin", leaving the order in the DAT as
    // the one guide.
    const auto plain = [](unsigned n) { return "part " + std::string(1, char('a' + n)) + ".bin"; };
    const auto by_name = [](dat_game& g) {
        // The cue sheet is sorted too: after the common "Twelve (USA)" a space comes before a dot,
        // so the sheet ends up last. Reversing also puts it last, so neither order has it in front
        // of the tracks.
        std::sort(g.roms.begin(), g.roms.end(),
                  [](const dat_rom& a, const dat_rom& b) { return a.name < b.name; });
    };
    const auto reversed = [](dat_game& g) { std::reverse(g.roms.begin(), g.roms.end()); };
    const struct {
        const char* name;
        std::function<std::string(unsigned)> file;
        std::function<void(dat_game&)> order;
        // Without numbers the files are taken in the DAT's order. Reversed, a file of 32 sectors
        // would stand for track 1, which has 100, so no match is expected.
        int status;
    } cases[] = {
        // Track 1, Track 10, Track 11, Track 12, Track 2, ...: as DAT tools sort them.
        {"(Track N) sorted by name", redump, by_name, 0},
        {"trackNN reversed", tosec, reversed, 0},
        {"no numbers, in track order", plain, [](dat_game&) {}, 0},
        {"no numbers, reversed", plain, reversed, 1},
    };
    for (const auto& c : cases) {
        const redump_set set = twelve_tracks(c.file);
        const fs::path img =
            convert(write_cue(dir / "set", set.cue(), set.files), dir / "disc.img");
        dat_game g = game_of(set);
        c.order(g);
        const run_result r =
            info({"--dat", write_dat(dir / "redump.dat", {g}).string(), img.string()});
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.out << r.err;
        // The game that can't be placed has no table of tracks to look at.
        if (c.status == 0) {
            EXPECT_NE(r.out.find("Match: all 12 track files (redump layout)\n"), std::string::npos)
                << c.name;
            // Whatever the DAT's order, the table lists the tracks in order.
            EXPECT_NE(r.out.find(line("2", set.files[1].data.size(), "match", set.files[1].name) +
                                 line("3", set.files[2].data.size(), "match", set.files[2].name)),
                      std::string::npos)
                << c.name << ": " << r.out;
        }
        fs::remove_all(dir / "set");
        fs::remove(img);
    }
}

// The GD-ROM of gd_rom() as a GDI set holds it: each file from its track's INDEX 01,
// the stored pregaps left out.
std::vector<gdi_entry> gdi_set(const redump_set& gd) {
    // Where INDEX 01 of each track lies: the start of its file in gd_rom() plus the pregap, as 300
    // + 150 = 450, 45400 + 150 = 45550 and 45650 + 225 = 45875. Both tables have to follow any
    // change to gd_rom().
    const unsigned lbas[] = {0, 450, 45000, 45550, 45875};
    const std::uint32_t pregaps[] = {0, 150, 0, 150, 225};
    std::vector<gdi_entry> entries;
    for (unsigned i = 0; i < 5; ++i) {
        gdi_entry e;
        e.number = i + 1;
        e.lba = lbas[i];
        // Hides the function audio() for the rest of the loop body.
        const bool audio = gd.files[i].tracks[0].mode == "AUDIO";
        e.ctrl = audio ? 0 : 4;
        e.name = "track0" + std::to_string(i + 1) + (audio ? ".raw" : ".bin");
        // The copy starts after the pregap, which leaves 75 of 225 sectors for track 2, 100 of 250
        // for track 4 and 50 of 275 for track 5.
        e.data.assign(gd.files[i].data.begin() + std::ptrdiff_t{pregaps[i]} * 2352,
                      gd.files[i].data.end());
        entries.push_back(e);
    }
    return entries;
}

TEST(Dat, GdiSetsMatchInTheirOwnSplitAndExtractBack) {
    temp_dir dir;
    const redump_set gd = gd_rom();
    const std::vector<gdi_entry> entries = gdi_set(gd);
    const std::string descriptor = gdi_text(entries, true);
    const std::string game = "Dream (1999)(Sega)(JP)";
    // The descriptor takes the place the cue sheet has in game_of(): roms[0], with track n at
    // roms[n]. It is hashed from the same text that write_gdi() is asked to write below, with the
    // same flag.
    dat_game tosec{game, {dat_rom_of(game + ".gdi", bytes(descriptor.begin(), descriptor.end()))}};
    for (const gdi_entry& e : entries) {
        tosec.roms.push_back(dat_rom_of(e.name, e.data));
    }
    const fs::path tosec_dat = write_dat(dir / "tosec.dat", {tosec});
    const fs::path redump_dat = write_dat(dir / "redump.dat", {game_of(gd)});
    const fs::path both_dat = write_dat(dir / "both.dat", {tosec, game_of(gd)});
    // Ahead of the set, another whose second file runs 10 sectors further into the gap
    // with other bytes: the set's file is hashed on the way through the longer one.
    dat_game longer = tosec;
    longer.name = game + "(Alt)";
    bytes track2 = entries[1].data;
    // Track 2 grows from 75 sectors, LBA 450 to 524, to 85. The extra ten lie in the gap before
    // LBA 45000, and as they are filled with 0x55 they equal neither silence nor anything on the
    // disc.
    track2.resize(track2.size() + 10 * 2352, 0x55);
    longer.roms[2] = dat_rom_of(entries[1].name, track2);
    const fs::path longer_dat = write_dat(dir / "longer.dat", {longer, tosec});
    const fs::path from_gdi =
        convert(write_gdi(dir / "gdi", game + ".gdi", entries, true), dir / "gdi.img");
    // The same disc twice: this image holds the pregaps as stored sectors, the one made from the
    // GDI set lacks them. Each is checked against the DAT of the other form.
    const fs::path from_cue =
        convert(write_cue(dir / "cue", gd.cue(), gd.files, true), dir / "cue.img");

    const struct {
        const char* name;
        fs::path img, dat;
        std::string layout;
    } cases[] = {
        {"GDI set, its own DAT", from_gdi, tosec_dat, "gdi"},
        {"cue set, the GDI set's DAT", from_cue, tosec_dat, "gdi"},
        // The gaps a GDI set leaves out are made again: silence, and empty Mode 1 sectors.
        {"GDI set, the cue set's DAT", from_gdi, redump_dat, "redump"},
        // The GDI split is tried only when the Redump split places no game.
        {"GDI set, a DAT of both sets", from_gdi, both_dat, "redump"},
        {"GDI set, a longer set's DAT first", from_gdi, longer_dat, "gdi"},
    };
    for (const auto& c : cases) {
        const run_result r = info({"--dat", c.dat.string(), c.img.string()});
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.out << r.err;
        EXPECT_NE(r.out.find("Match: all 5 track files (" + c.layout + " layout)\n"),
                  std::string::npos)
            << c.name << ": " << r.out;
    }
    // The image from the cue sheet again, to see the split that matched named in the JSON as well.
    const run_result json = info({"--json", "--dat", tosec_dat.string(), from_cue.string()});
    EXPECT_NE(json.out.find("\"match\": true, \"layout\": \"gdi\""), std::string::npos) << json.out;

    // Extracted in the GDI split: the set's own files and descriptor, byte for byte.
    for (const fs::path& img : {from_cue, from_gdi}) {
        const fs::path out = dir / "out";
        const run_result r =
            info({"--extract", out.string(), "--dat", tosec_dat.string(), img.string()});
        ASSERT_EQ(r.status, 0) << img << ": " << r.out << r.err;
        EXPECT_NE(r.out.find("Wrote " + (out / (game + ".gdi")).string() + " and 5 track files\n"),
                  std::string::npos)
            << r.out;
        const bytes written = read_file(out / (game + ".gdi"));
        EXPECT_EQ(std::string(written.begin(), written.end()), descriptor) << img;
        for (const gdi_entry& e : entries) {
            EXPECT_EQ(read_file(out / e.name), e.data) << img << ": " << e.name;
        }
        // And the descriptor reads back as the same disc.
        const fs::path again = convert(out / (game + ".gdi"), dir / "again.img");
        EXPECT_EQ(info({"--dat", tosec_dat.string(), again.string()}).status, 0) << img;
        fs::remove_all(out);
        fs::remove(again);
    }
}

TEST(Dat, AMissIsExplainedTrackByTrack) {
    temp_dir dir;
    const redump_set cd = data_and_audio();
    const fs::path img = convert(write_cue(dir / "set", cd.cue(), cd.files), dir / "disc.img");
    const struct {
        const char* name;
        std::size_t file; // this file has other contents of `sectors` sectors
        // A double so that half a sector can be asked for: 400.5 * 2352 = 941976 bytes, which is
        // no multiple of 2352.
        double sectors;
        std::vector<std::string> results;
        bool audio_only;
    } cases[] = {
        {"an audio track longer", 1, 410, {"match", "size differs", "match"}, true},
        {"the data track shorter", 0, 190, {"size differs", "match", "match"}, false},
        {"the last track shorter", 2, 200, {"match", "match", "size differs"}, true},
        {"an audio track of no whole number of sectors",
         1,
         400.5,
         {"match", "size differs", "match"},
         true},
    };
    for (const auto& c : cases) {
        redump_set other = cd;
        // One file's contents are swapped in the published set and the image is left alone, so the
        // DAT is what disagrees. The other two keep their hashes and must still match, even those
        // that follow a file of the wrong length: tracks are located on the disc, not by adding up
        // the DAT's sizes.
        other.files[c.file].data = pattern(static_cast<std::size_t>(c.sectors * 2352), 77);
        const fs::path dat = write_dat(dir / "redump.dat", {game_of(other)});
        const run_result r = info({"--dat", dat.string(), img.string()});
        EXPECT_EQ(r.status, 1) << c.name;
        // The table is built from the altered set because the sizes shown are the DAT's. The line
        // about audio is due when the data track is not the one that differs.
        EXPECT_EQ(r.out, table(other, dat, c.results) + (c.audio_only ? audio_only : "") +
                             "No match: 2 of 3 track files match\n")
            << c.name;
    }
}

TEST(Dat, DiskEntriesAreFoundByTheirSha1) {
    // `one` is carried by a usable disk in each game, in capitals in the second; `two` belongs to
    // a disk marked nodump.
    const std::string one = "0123456789abcdef0123456789abcdef01234567";
    const std::string two = "fedcba9876543210fedcba9876543210fedcba98";
    std::string upper = one;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"XML", "<datafile>\n<machine name=\"A\">\n<disk name=\"a\" sha1=\"" + one +
                    "\"/>\n<disk name=\"gone\" sha1=\"" + two +
                    "\" status=\"nodump\"/>\n<disk name=\"old\" md5=\"00\"/>\n</machine>\n"
                    "<game name=\"B\">\n<rom name=\"b.bin\" size=\"2352\" crc=\"00000000\"/>\n"
                    "<disk name=\"b\" sha1=\"" +
                    upper + "\"/>\n</game>\n</datafile>\n"},
        {"clrmamepro",
         "machine ( name A disk ( name a sha1 " + one + " ) disk ( name gone sha1 " + two +
             " flags nodump ) disk ( name old md5 00 ) )\ngame ( name B rom ( name b.bin size 2352 "
             "crc 00000000 ) disk ( name \"b\" sha1 " +
             upper + " ) )\n"},
    };
    for (const auto& c : cases) {
        // Calls the parser directly instead of running discinfo, as the lookup of disks is tested
        // on the data structure.
        dat::datafile d;
        std::string error;
        ASSERT_TRUE(dat::parse(c.text, d, error)) << c.name << ": " << error;
        ASSERT_EQ(d.games.size(), 2u) << c.name;
        // Of the first game's three disks one is kept. The nodump one and the one without a SHA-1
        // are dropped without an error, although a malformed SHA-1 refuses the whole DAT.
        EXPECT_EQ(d.games[0].disks.size(), 1u) << c.name;
        EXPECT_EQ(d.games[1].roms.size(), 1u) << c.name;
        dat::sha1_digest key{};
        dat::sha1_digest other{};
        for (std::size_t i = 0; i < key.size(); ++i) {
            // Two digits make one byte: "01" gives 1 and "ef" gives 239. The key is binary, so the
            // case of the digits in the DAT can't matter to the lookup.
            key[i] = static_cast<std::uint8_t>(std::stoi(one.substr(2 * i, 2), nullptr, 16));
            other[i] = static_cast<std::uint8_t>(std::stoi(two.substr(2 * i, 2), nullptr, 16));
        }
        const std::vector<const dat::disk*> found = d.disks_with(key);
        // Both games hold this SHA-1, and the disks come back in the order of the DAT. They are
        // pointers to const disks, each naming its game by its index in `games`.
        ASSERT_EQ(found.size(), 2u) << c.name;
        EXPECT_EQ(found[0]->name, "a");
        EXPECT_EQ(d.games[found[0]->game].name, "A");
        EXPECT_EQ(found[1]->name, "b");
        EXPECT_EQ(d.games[found[1]->game].name, "B");
        // The nodump disk's SHA-1 was well formed, yet it must not be found.
        EXPECT_TRUE(d.disks_with(other).empty()) << c.name;
    }
}

// The names a DAT gives the track files: one given twice is the DAT's fault and said
// so; a name as long as a file name may be is written (its temporary name fits too). A
// file that cannot be written (past a file size limit here, as on a full disk) is named.
TEST(Dat, ExtractUnderTheDatsNames) {
    temp_dir dir;
    const redump_set cd = data_and_audio();
    const fs::path img = convert(write_cue(dir / "set", cd.cue(), cd.files), dir / "disc.img");
    const fs::path out = dir / "out";
    // Linux allows 255 bytes for a file name, which leaves five for whatever the temporary name
    // adds.
    const std::string long_name = std::string(246, 'n') + ".bin"; // 250 bytes
    const struct {
        const char* label;
        std::function<void(dat_game&)> rename;
        bool size_limit; // 1 KiB per file written
        int status;
        std::string err;
    } cases[] = {
        {"one name twice", [](dat_game& g) { g.roms[3].name = g.roms[2].name; }, false, 2,
         "names the file \"" + cd.files[1].name + "\" twice\n"},
        {"a 250-byte name", [&](dat_game& g) { g.roms[1].name = long_name; }, false, 0, ""},
        // Whichever track file the limit stops first.
        {"a write that fails", [](dat_game&) {}, true, 1, ".bin: File too large\n"},
    };
    for (const auto& c : cases) {
        dat_game g = game_of(cd);
        c.rename(g);
        const fs::path dat = write_dat(dir / "redump.dat", {g});
        std::vector<std::string> args{"--extract", out.string(), "--dat", dat.string(),
                                      img.string()};
        if (c.size_limit) {
            // The shell sets the limit and then becomes discinfo through exec, which keeps the
            // limit. After -c and the script, the next argument is $0, here the program, and the
            // rest are "$@", so spaces in the paths survive. In sh, ulimit -f counts blocks of 512
            // bytes: two are 1 KiB.
            args.insert(args.begin(), {"-c", "ulimit -f 2 && exec \"$0\" \"$@\"", discinfo_path()});
        }
        const run_result r = c.size_limit ? run_program("/bin/sh", args) : info(args);
        EXPECT_EQ(r.status, c.status) << c.label << ": " << r.err;
        // A process that writes past its limit is sent SIGXFSZ, which ends it unless the signal is
        // ignored or handled. The message "File too large" can appear only if discinfo outlives
        // the signal and sees the failed write.
        EXPECT_TRUE(r.err.ends_with(c.err)) << c.label << ": " << r.err;
        if (c.size_limit) {
            // The error must name the track file by its final path, not by the temporary name it
            // was being written under.
            EXPECT_TRUE(r.err.starts_with("discinfo: " + (out / cd.game).string() + " (Track "))
                << r.err;
        }
        if (c.status == 0) {
            // roms[1] was the one renamed, so the long name holds track 1, files[0].
            EXPECT_EQ(read_file(out / long_name), cd.files[0].data) << c.label;
        } else {
            // After a failure the folder is gone too, even when the write broke off partway
            // through a track file.
            EXPECT_FALSE(fs::exists(out)) << c.label;
        }
        fs::remove_all(out);
    }
}

} // namespace
