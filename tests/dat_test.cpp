// discinfo --dat end to end: sets of track files laid out as Redump publishes them,
// written by the test-support writers with their DAT computed from the files, converted
// every way the test can make them, then matched, damaged and extracted back; and DATs
// that must be refused.
#include "cue_writer.hpp"
#include "dat_writer.hpp"
#include "gdi_writer.hpp"
#include "image/image.hpp"
#include "support.hpp"
#include "track/sector/sector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace support;
namespace fs = std::filesystem;

run_result info(const std::vector<std::string>& args) {
    return run_program(discinfo_path(), args);
}

// Data sectors at `lba` on: `n` sectors of Mode 1 (`mode` 1) or Mode 2 Form 1 (2),
// user data from `seed`, or empty when `seed` is 0.
bytes data_sectors(std::uint32_t lba, std::uint32_t n, std::uint32_t seed, int mode = 1) {
    bytes out;
    for (std::uint32_t i = 0; i < n; ++i) {
        std::array<std::uint8_t, 2352> s{};
        if (seed != 0) {
            const bytes fill = pattern(2352, seed + i);
            std::copy(fill.begin(), fill.end(), s.begin());
        }
        if (mode == 1) {
            convert_track_mode_1_2048(s, lba + 150 + i);
        } else {
            convert_track_xa_form_1_2048(s, lba + 150 + i);
        }
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

bytes audio(std::uint32_t silent, std::uint32_t sound, std::uint32_t seed) {
    bytes out(std::size_t{silent} * 2352, 0);
    const bytes p = pattern(std::size_t{sound} * 2352, seed);
    out.insert(out.end(), p.begin(), p.end());
    return out;
}

cue_file track_file(const std::string& name, unsigned number, const std::string& mode, bytes data,
                    std::uint32_t pregap = 0) {
    cue_file f;
    f.name = name;
    f.data = std::move(data);
    cue_track t;
    t.number = number;
    t.mode = mode;
    t.indexes =
        pregap == 0 ? std::vector<cue_index>{{1, 0}} : std::vector<cue_index>{{0, 0}, {1, pregap}};
    f.tracks = {t};
    return f;
}

// A disc as its dump publishes it: track files split where each track's pregap begins,
// and the cue sheet.
struct redump_set {
    std::string game;
    std::vector<cue_file> files;
    std::string cue() const { return game + ".cue"; }
};

std::string track_name(const std::string& game, unsigned n) {
    return game + " (Track " + std::to_string(n) + ").bin";
}

// Mode 1 data, then two audio tracks with their pregaps stored ahead of INDEX 01.
redump_set data_and_audio() {
    const std::string g = "Data & Audio (USA)";
    return {g,
            {track_file(track_name(g, 1), 1, "MODE1/2352", data_sectors(0, 200, 1)),
             track_file(track_name(g, 2), 2, "AUDIO", audio(0, 250, 2), 150),
             track_file(track_name(g, 3), 3, "AUDIO", audio(0, 135, 3), 75)}};
}

// Audio in the first session, Mode 2 data in the second, starting at its INDEX 01.
redump_set cd_extra() {
    const std::string g = "Extra (Europe)";
    redump_set s{g,
                 {track_file(track_name(g, 1), 1, "AUDIO", audio(0, 120, 4)),
                  track_file(track_name(g, 2), 2, "AUDIO", audio(0, 230, 5), 150),
                  track_file(track_name(g, 3), 3, "MODE2/2352", data_sectors(0, 100, 6, 2))}};
    s.files[0].before = {"REM SESSION 01"};
    s.files[2].before = {"REM SESSION 02"};
    return s;
}

// Both density areas; silent audio pregaps and a 225-sector pregap of empty Mode 1
// sectors ahead of the last data track, as the discs have them.
redump_set gd_rom() {
    const std::string g = "Dream (Japan)";
    bytes last = data_sectors(45650, 225, 0);
    const bytes tail = data_sectors(45875, 50, 9);
    last.insert(last.end(), tail.begin(), tail.end());
    redump_set s{g,
                 {track_file(track_name(g, 1), 1, "MODE1/2352", data_sectors(0, 300, 7)),
                  track_file(track_name(g, 2), 2, "AUDIO", audio(150, 75, 8), 150),
                  track_file(track_name(g, 3), 3, "MODE1/2352", data_sectors(45000, 400, 10)),
                  track_file(track_name(g, 4), 4, "AUDIO", audio(150, 100, 11), 150),
                  track_file(track_name(g, 5), 5, "MODE1/2352", last, 225)}};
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

dat_game game_of(const redump_set& s) {
    dat_game g{s.game, {}};
    const std::string cue = cue_text(s.files, true);
    g.roms.push_back(dat_rom_of(s.cue(), bytes(cue.begin(), cue.end())));
    for (const cue_file& f : s.files) {
        g.roms.push_back(dat_rom_of(f.name, f.data));
    }
    return g;
}

fs::path write_dat(const fs::path& path, const std::vector<dat_game>& games) {
    write_text(path, dat_text(games, "Test - Discs"));
    return path;
}

fs::path convert(const fs::path& input, const fs::path& out) {
    const run_result r = run_discconv({input.string(), out.string()});
    EXPECT_EQ(r.status, 0) << input << ": " << r.err;
    return out;
}

// The verdict table's line for one file.
std::string line(const std::string& track, std::size_t size, const std::string& result,
                 const std::string& name) {
    char text[512];
    std::snprintf(text, sizeof text, "%5s %12zu  %-34s %s\n", track.c_str(), size, result.c_str(),
                  name.c_str());
    return text;
}

// The table for `s` with `results` per track file ("" for match).
std::string table(const redump_set& s, const fs::path& dat,
                  const std::vector<std::string>& results) {
    const std::string cue = cue_text(s.files, true);
    std::string t = "Game: " + s.game + "\nDAT:  " + dat.string() + "\n" +
                    line("Track", 0, "Result", "File").replace(6, 12, std::string(8, ' ') + "Size");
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
        std::vector<gdi_entry> entries;
        for (std::size_t i = 0; i < s.files.size(); ++i) {
            gdi_entry e;
            e.number = static_cast<unsigned>(i + 1);
            e.lba = lbas[i];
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
        const fs::path sheet = write_cue(folder, c.set.cue(), c.set.files, true);
        fs::path input = sheet;
        if (c.source == "chd") {
            input = dir / "disc.chd";
            const run_result r =
                run_program("/usr/bin/chdman",
                            {"createcd", "-c", "none", "-i", sheet.string(), "-o", input.string()});
            ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        } else if (c.source == "gdi") {
            input = gdi_of(c.set, {0, 300, 45000, 45400, 45650});
        }
        const fs::path img = convert(input, dir / "disc.img");
        const fs::path dat = write_dat(dir / "redump.dat", {game_of(c.set)});
        const run_result r = info({"--dat", dat.string(), img.string()});
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.out << r.err;
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(r.out, table(c.set, dat, c.results) + "Match: all " +
                             std::to_string(c.set.files.size()) + " track files\n\n")
            << c.name;
        fs::remove_all(folder);
        fs::remove_all(dir / "gdi");
        fs::remove(input);
        fs::remove(img);
    }
}

// Byte offset of the stored sector at `lba`.
std::uint64_t offset_of(const fs::path& img, long lba) {
    image::contents c;
    std::string error;
    EXPECT_TRUE(image::read(img.c_str(), c, error)) << error;
    const std::uint32_t fad = static_cast<std::uint32_t>(lba + 150);
    for (std::size_t r = 0; r < c.layout.header.region_count; ++r) {
        const image::region_entry& e = c.layout.header.regions[r];
        if (fad >= e.fad() && fad < e.fad() + c.region_sectors[r]) {
            return std::uint64_t{e.block} * 512 + std::uint64_t{fad - e.fad()} * 2352;
        }
    }
    ADD_FAILURE() << "LBA " << lba << " is not stored";
    return 0;
}

TEST(Dat, OneDamagedTrackDiffersAlone) {
    temp_dir dir;
    const redump_set cd = data_and_audio();
    const fs::path img = convert(write_cue(dir / "set", cd.cue(), cd.files), dir / "disc.img");
    const bytes good = read_file(img);
    const dat_game right = game_of(cd);
    const std::string all = "differs (CRC32, MD5, SHA-1)";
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
         {"match", "differs (MD5)", "match"}},
        {"another CRC32 and SHA-1 in the DAT",
         -1,
         [](dat_game& g) {
             g.roms[3].crc[7] = g.roms[3].crc[7] == '0' ? '1' : '0';
             g.roms[3].sha1[39] = g.roms[3].sha1[39] == '0' ? '1' : '0';
         },
         {"match", "match", "differs (CRC32, SHA-1)"}},
    };
    for (const auto& c : cases) {
        bytes damaged = good;
        if (c.lba >= 0) {
            damaged[offset_of(img, c.lba) + 1000] ^= 0x20;
        }
        write_file(dir / "damaged.img", damaged);
        dat_game g = right;
        if (c.edit) {
            c.edit(g);
        }
        const fs::path dat = write_dat(dir / "redump.dat", {g});
        const run_result r = info({"--dat", dat.string(), (dir / "damaged.img").string()});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, table(cd, dat, c.results) + "No match: 2 of 3 track files match\n")
            << c.name;
    }

    // Hashes compare whatever their case.
    dat_game upper = right;
    for (dat_rom& rom : upper.roms) {
        for (std::string* h : {&rom.crc, &rom.md5, &rom.sha1}) {
            for (char& ch : *h) {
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
    dat_game odd{"Odd (USA)",
                 {dat_rom_of("Odd (Track 1).bin", pattern(2352 * 200, 1)),
                  dat_rom_of("Odd (Track 2).bin", pattern(2352 * 250 + 1, 2)),
                  dat_rom_of("Odd (Track 3).bin", pattern(2352 * 135, 3))}};
    odd.element = "machine";
    const fs::path unrelated =
        write_dat(dir / "unrelated.dat", {game_of(cooked_iso()), game_of(other), odd});
    const run_result none = info({"--dat", unrelated.string(), image});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "");
    EXPECT_EQ(none.out, "No match: none of 3 games fits the image's 3 tracks\n");
    const run_result json = info({"--json", "--dat", unrelated.string(), image});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.out, "{\n  \"image\": \"" + image +
                            "\",\n  \"match\": false,\n  \"candidates\": 0,\n  \"games\": []\n}\n");

    // A game of the same sizes but other sectors is the best candidate, and is no match.
    dat_game lookalike = game_of(cd);
    lookalike.name = "Lookalike (USA)";
    lookalike.roms[2] = dat_rom_of(cd.files[1].name, pattern(cd.files[1].data.size(), 99));
    const fs::path close = write_dat(dir / "close.dat", {lookalike});
    const run_result best = info({"--dat", unrelated.string(), "--dat", close.string(), image});
    EXPECT_EQ(best.status, 1);
    std::string expected = table(cd, close, {"match", "differs (CRC32, MD5, SHA-1)", "match"});
    expected.replace(6, cd.game.size(), lookalike.name);
    EXPECT_EQ(best.out, expected + "No match: 2 of 3 track files match\n");

    // A folder of DATs: the right one among the others matches, and JSON says so.
    fs::create_directories(dir / "dats");
    fs::copy_file(unrelated, dir / "dats" / "a.dat");
    fs::copy_file(close, dir / "dats" / "b.xml");
    write_dat(dir / "dats" / "c.dat", {game_of(cd)});
    write_text(dir / "dats" / "notes.txt", "not a DAT");
    const run_result folder = info({"--json", "--dat", (dir / "dats").string(), image});
    EXPECT_EQ(folder.status, 0) << folder.out << folder.err;
    for (const std::string& part :
         {std::string("\"match\": true,\n  \"candidates\": 2,"),
          "{\"name\": \"Data & Audio (USA)\", \"dat\": \"" + (dir / "dats" / "c.dat").string() +
              "\", \"match\": true, \"tracks_matched\": 3, \"track_files\": 3, \"files\": [",
          "{\"name\": \"Data & Audio (USA).cue\", \"size\": " +
              std::to_string(cue_text(cd.files, true).size()) + ", \"result\": \"not checked\"}",
          std::string("{\"name\": \"Data & Audio (USA) (Track 2).bin\", \"size\": 588000, "
                      "\"track\": 2, \"first_lba\": 200, \"sectors\": 250, \"pregap\": 150, "
                      "\"result\": \"match\", \"differs\": [], \"holes_filled\": false}")}) {
        EXPECT_NE(folder.out.find(part), std::string::npos) << part << "\n" << folder.out;
    }
    EXPECT_EQ(folder.out.find("Lookalike"), std::string::npos) << folder.out;

    // Names in JSON: quotes escaped, UTF-8 kept, a byte that is no UTF-8 replaced.
    dat_game named = game_of(cd);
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
    const std::string cut = good.substr(0, good.rfind("</datafile>"));
    const std::string head = "<?xml version=\"1.0\"?>\n<datafile>\n<game name=\"G\">\n";
    const struct {
        const char* name;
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
    };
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
            args.insert(args.end(), {"--dat", dat.string(), img.string()});
            const run_result r = info(args);
            EXPECT_EQ(r.status, 2) << c.name;
            EXPECT_EQ(r.out, "") << c.name;
            EXPECT_EQ(r.err, expected) << c.name;
        }
    }

    // A missing DAT, an image that is none, a command line that makes no sense.
    write_text(dir / "good.dat", good);
    const std::string dat = (dir / "good.dat").string();
    const struct {
        std::vector<std::string> args;
        std::string err; // "" for the usage text
    } others[] = {
        {{"--dat", (dir / "missing.dat").string(), img.string()},
         "discinfo: " + (dir / "missing.dat").string() + ": No such file or directory\n"},
        {{"--dat", dat, dat}, "discinfo: " + dat + ": not an image of this kind (bad magic)\n"},
        {{"--dat", dat}, ""},
        {{"--json", "--extract", (dir / "x").string(), "--dat", dat, img.string()}, ""},
    };
    for (const auto& o : others) {
        const run_result r = info(o.args);
        EXPECT_EQ(r.status, 2) << o.args.back();
        EXPECT_EQ(r.out, "");
        if (o.err.empty()) {
            EXPECT_EQ(r.err.rfind("discinfo: ", 0), 0u) << r.err;
            EXPECT_NE(r.err.find("\nUsage: discinfo"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err, o.err);
        }
    }
    EXPECT_FALSE(fs::exists(dir / "x"));
}

TEST(Dat, ExtractGivesBackTheTrackFiles) {
    temp_dir dir;
    const struct {
        const char* name;
        redump_set set;
        bool chd; // GD-ROM CHDs made by chdman drop the stored pregaps: they are made again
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
            ASSERT_EQ(run_program("/usr/bin/chdman", {"createcd", "-c", "none", "-i",
                                                      sheet.string(), "-o", input.string()})
                          .status,
                      0);
        }
        const fs::path img = convert(input, dir / "disc.img");
        const fs::path dat = write_dat(dir / "redump.dat", {game_of(c.set)});
        const fs::path out = dir / "out";
        const run_result r = info({"--extract", out.string(), "--dat", dat.string(), img.string()});
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.out << r.err;
        if (c.chd) {
            const std::string filled = "match, holes filled";
            EXPECT_EQ(r.out.find(table(c.set, dat, {"match", filled, "match", filled, filled})), 0u)
                << r.out;
        }
        EXPECT_NE(r.out.find("Wrote " + (out / c.set.cue()).string() + " and " +
                             std::to_string(c.set.files.size()) + " track files\n"),
                  std::string::npos)
            << r.out;
        std::size_t written = 0;
        for (const fs::directory_entry& e : fs::directory_iterator(out)) {
            (void)e;
            ++written;
        }
        EXPECT_EQ(written, c.set.files.size() + 1) << c.name;
        for (const cue_file& f : c.set.files) {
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
        fs::remove_all(out);
        fs::remove_all(dir / "set");
        fs::remove(input);
    }

    // No match: nothing is written.
    const redump_set cd = data_and_audio();
    const fs::path img = convert(write_cue(dir / "set", cd.cue(), cd.files), dir / "disc.img");
    dat_game wrong = game_of(cd);
    wrong.roms[1].sha1[0] = wrong.roms[1].sha1[0] == 'f' ? 'e' : 'f';
    const run_result r = info({"--extract", (dir / "out").string(), "--dat",
                               write_dat(dir / "wrong.dat", {wrong}).string(), img.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(dir / "out"));
}

} // namespace
