// discinfo on the converter's inputs end to end: a set of track files read from its cue
// sheet, from a CHD, from a zip and from the converted image gives the same listing,
// hash rows, verification and DAT verdict, with nothing written beside the input; and a
// CHD gives its track files back.
#include "cue_writer.hpp"
#include "dat_writer.hpp"
#include "support.hpp"
#include "track/sector/sector.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using namespace support;
namespace fs = std::filesystem;

run_result info(const std::vector<std::string>& args) {
    return run_program(discinfo_path(), args);
}

// Builds n raw 2352-byte sectors that count as sound Mode 1. Sector i is filled from seed + i, so
// neighbours differ, then convert_track_mode_1_2048 turns the filled buffer into a Mode 1 sector
// for its address. The tests rely on the result passing --verify until a byte is changed.
bytes mode1(std::uint32_t lba, std::uint32_t n, std::uint32_t seed) {
    bytes out;
    for (std::uint32_t i = 0; i < n; ++i) {
        std::array<std::uint8_t, 2352> s{};
        const bytes fill = pattern(2352, seed + i);
        std::copy(fill.begin(), fill.end(), s.begin());
        // Sector headers hold absolute time, which runs 150 frames (two seconds at 75 a second)
        // ahead of the LBA. LBA 7 becomes frame 157, that is 00:02:07, the address the
        // damaged-sector check expects.
        convert_track_mode_1_2048(s, lba + 150 + i);
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

// Describes one file holding one track, the split the DAT hashes are made for. The pregap is
// counted in sectors and is part of data, so a caller passing 150 must supply those 150 sectors at
// the front.
cue_file track_file(const std::string& name, unsigned number, const std::string& mode, bytes data,
                    std::uint32_t pregap = 0) {
    cue_file f;
    f.name = name;
    f.data = std::move(data);
    cue_track t;
    t.number = number;
    t.mode = mode;
    // Index positions count from the start of the file. Without a pregap there is a lone INDEX 01
    // at 0; with 150, INDEX 00 sits at 0 and INDEX 01 at 150.
    t.indexes =
        pregap == 0 ? std::vector<cue_index>{{1, 0}} : std::vector<cue_index>{{0, 0}, {1, pregap}};
    f.tracks = {t};
    return f;
}

// Mode 1 data, then two audio tracks with their pregaps stored ahead of INDEX 01, split
// as dumps publish them.
const std::string game = "Data & Audio (USA)";
// The sizes feed the figures expected later: 200 data sectors, and 400 + 210 = 610 audio sectors
// with the pregaps counted in. The seeds differ, so swapped or misread tracks would not hash
// alike.
std::vector<cue_file> set_files() {
    return {track_file(game + " (Track 1).bin", 1, "MODE1/2352", mode1(0, 200, 1)),
            track_file(game + " (Track 2).bin", 2, "AUDIO", pattern(400 * 2352, 2), 150),
            track_file(game + " (Track 3).bin", 3, "AUDIO", pattern(210 * 2352, 3), 75)};
}

// Writes a DAT with one game whose entries are the cue sheet and the track files. The sheet is
// rendered with the same flag the tests pass to write_cue, so its entry describes the sheet they
// put on disk.
fs::path write_dat(const fs::path& path, const std::vector<cue_file>& files) {
    dat_game g{game, {}};
    const std::string cue = cue_text(files, true);
    g.roms.push_back(dat_rom_of(game + ".cue", bytes(cue.begin(), cue.end())));
    for (const cue_file& f : files) {
        g.roms.push_back(dat_rom_of(f.name, f.data));
    }
    write_text(path, dat_text({g}, "Test - Discs"));
    return path;
}

// Collects paths, not contents, folders included. Comparing two such sets shows files that
// appeared or went away, not files that were rewritten.
std::set<fs::path> files_under(const fs::path& dir) {
    std::set<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        out.insert(e.path());
    }
    return out;
}

// The output without its first line (which names the file).
std::string after_first_line(const std::string& s) {
    // Text without a newline gives an empty string, so the first line has to be checked on its
    // own, as the caller does.
    const std::size_t n = s.find('\n');
    return n == std::string::npos ? "" : s.substr(n + 1);
}

// Takes the converted image as the yardstick: its listing, hash rows and DAT verdict are recorded
// first, then the cue sheet, the CHD and the zip must reproduce them. The last part damages the
// stored set, so it has to come after the comparisons.
TEST(DiscinfoInputs, EveryFormOfASetReadsAsTheConvertedImage) {
    temp_dir dir;
    const std::vector<cue_file> files = set_files();
    const fs::path set = dir / "set";
    const fs::path cue = write_cue(set, game + ".cue", files, true);
    const fs::path dat = write_dat(dir / "redump.dat", files);
    const fs::path chd = dir / "in" / "disc.chd";
    fs::create_directories(dir / "in");
    ASSERT_EQ(run_program("/usr/bin/chdman",
                          {"createcd", "-c", "cdlz,cdzl", "-i", cue.string(), "-o", chd.string()})
                  .status,
              0);
    const fs::path zip = dir / "in" / "disc.zip";
    // The archive path is full but the members are bare names, and zip is run inside the set
    // folder. The entries therefore carry no folder part, and the sheet's FILE names match them
    // directly.
    std::vector<std::string> zip_args{"-q", "-X", zip.string(), cue.filename().string()};
    for (const cue_file& f : files) {
        zip_args.push_back(f.name);
    }
    ASSERT_EQ(run_program("/usr/bin/zip", zip_args, set).status, 0);
    const fs::path img = dir / "disc.img";
    ASSERT_EQ(run_discconv({cue.string(), img.string()}).status, 0);

    // The three reference outputs come from the image, whose path appears in the first line of the
    // listing. Hash rows and the verdict are later compared whole, so they must not depend on
    // which input was read.
    const run_result listing = info({img.string()});
    const run_result hashes = info({"--hash", img.string()});
    const run_result verdict = info({"--dat", dat.string(), img.string()});
    ASSERT_EQ(hashes.status, 0) << hashes.err;
    ASSERT_EQ(verdict.status, 0) << verdict.out << verdict.err;
    // Pins the reference to a real match on three tracks. Without it, four inputs that agreed on a
    // wrong verdict would pass the loop below.
    ASSERT_NE(verdict.out.find("Match: all 3 track files"), std::string::npos);

    // Taken after the CHD, the zip and the image exist, so their creation is not mistaken for
    // something discinfo left behind in the loop.
    const std::set<fs::path> before = files_under(dir.path());
    for (const fs::path& input : {cue, chd, zip}) {
        const run_result l = info({input.string()});
        EXPECT_EQ(l.status, 0) << input << l.err;
        // rfind with start 0 can match at position 0 alone, which makes it a prefix test. It
        // covers the line that after_first_line drops in the next comparison.
        EXPECT_EQ(l.out.rfind("Image:     " + input.string() + " (", 0), 0u) << l.out;
        EXPECT_EQ(after_first_line(l.out), after_first_line(listing.out)) << input;
        const run_result h = info({"--hash", input.string()});
        EXPECT_EQ(h.status, 0) << input << h.err;
        EXPECT_EQ(h.out, hashes.out) << input;
        const run_result d = info({"--dat", dat.string(), input.string()});
        EXPECT_EQ(d.status, 0) << input << d.err;
        EXPECT_EQ(d.out, verdict.out) << input;
        EXPECT_EQ(d.err, "") << input;
        const run_result v = info({"--verify", input.string()});
        EXPECT_EQ(v.status, 0) << input << v.out << v.err;
        // 200 is the Mode 1 track and 610 the two audio tracks, 400 + 210. Audio has no checksum
        // to judge it by. The count of rebuilt sectors is 0 because the set stores its data as
        // full 2352-byte sectors.
        EXPECT_EQ(v.out, input.string() +
                             ": 200 data sectors checked, 610 audio sectors not judged\n"
                             "0 data sectors rebuilt from cooked data or made for gaps (sound "
                             "by construction)\nOK\n")
            << input;
    }
    EXPECT_EQ(files_under(dir.path()), before) << "nothing is written beside the inputs";

    // A damaged data sector in the stored data file is found through the cue sheet.
    bytes bin = files[0].data;
    // Byte 100 of sector 7 is user data, which in Mode 1 starts at byte 16 after the sync and
    // header, and which the EDC covers. XOR with a nonzero mask is certain to change it. The
    // change is made in a copy, so files keeps its original bytes.
    bin[2352 * 7 + 100] ^= 0x10;
    write_file(set / files[0].name, bin);
    const run_result bad = info({"--verify", cue.string()});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.out.find("LBA 7 (00:02:07): bad EDC"), std::string::npos) << bad.out;
}

// Sectors of 2048 bytes arrive without a stored EDC, so there is nothing to check them against.
// All 60 must land in the second count and leave the first at 0, with the run still reported as
// OK.
TEST(DiscinfoInputs, CookedSectorsAreCountedApart) {
    temp_dir dir;
    const fs::path cue = write_cue(dir.path(), "plain.cue",
                                   {cue_filled_file("plain.iso", 1, "MODE1/2048", 60, 12, 2048)});
    const run_result v = info({"--verify", cue.string()});
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(v.out, cue.string() +
                         ": 0 data sectors checked, 0 audio sectors not judged\n"
                         "60 data sectors rebuilt from cooked data or made for gaps (sound by "
                         "construction)\nOK\n");
    // An input the converter refuses is told in its words, in one line.
    write_text(dir / "broken.cue", "FILE \"missing.bin\" BINARY\n  TRACK 01 MODE1/2352\n"
                                   "    INDEX 01 00:00:00\n");
    // The sheet names a file that was not written, so opening the input fails. Exactly one newline
    // in the error text means one line, and no usage text after it.
    const run_result r = info({"--hash", (dir / "broken.cue").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind("discinfo: " + (dir / "broken.cue").string() + ": ", 0), 0u) << r.err;
}

// Goes the full circle: track files to CHD, then back to files that must equal the originals byte
// for byte, sheet included.
TEST(DiscinfoInputs, ExtractFromAChdGivesBackTheTrackFiles) {
    temp_dir dir;
    const std::vector<cue_file> files = set_files();
    const fs::path cue = write_cue(dir / "set", game + ".cue", files, true);
    const fs::path dat = write_dat(dir / "redump.dat", files);
    const fs::path chd = dir / "disc.chd";
    ASSERT_EQ(
        run_program("/usr/bin/chdman", {"createcd", "-i", cue.string(), "-o", chd.string()}).status,
        0);
    const fs::path out = dir / "out";
    // The CHD is called disc.chd and holds no track file names, so the names looked up below have
    // to come from the game matched in the DAT.
    const run_result r = info({"--extract", out.string(), "--dat", dat.string(), chd.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const cue_file& f : files) {
        EXPECT_EQ(read_file(out / f.name), f.data) << f.name;
    }
    const bytes sheet = read_file(out / (game + ".cue"));
    EXPECT_EQ(std::string(sheet.begin(), sheet.end()), cue_text(files, true));

    // Once every sector was read, the data SHA-1 the CHD's header records has been
    // checked, and is given for matching disk entries: the value chdman reports.
    const run_result about = run_program("/usr/bin/chdman", {"info", "-i", chd.string()});
    const std::size_t at = about.out.find("Data SHA1:");
    ASSERT_NE(at, std::string::npos) << about.out;
    // The label "Data SHA1:" is 10 characters long, so the search for the first non-blank starts
    // right behind it and skips the padding. 40 hex digits make one SHA-1.
    const std::string sha1 = about.out.substr(about.out.find_first_not_of(' ', at + 10), 40);
    const run_result j = info({"--json", "--hash", "--verify", chd.string()});
    EXPECT_EQ(j.status, 0) << j.err;
    EXPECT_NE(j.out.find("\"data_sha1\": \"" + sha1 + "\""), std::string::npos) << j.out;
}

// A DAT of CHDs lists each by the SHA-1 of its data: a CHD input matches such an entry
// once its reader has checked that SHA-1, which --dat alone (no game has track files to
// hash) must still bring about, in both modes.
TEST(DiscinfoInputs, AChdMatchesADiskEntryByItsDataSha1) {
    temp_dir dir;
    const fs::path cue = write_cue(dir / "set", game + ".cue", set_files(), true);
    const fs::path chd = dir / "disc.chd";
    ASSERT_EQ(
        run_program("/usr/bin/chdman", {"createcd", "-i", cue.string(), "-o", chd.string()}).status,
        0);
    const run_result about = run_program("/usr/bin/chdman", {"info", "-i", chd.string()});
    const std::size_t at = about.out.find("Data SHA1:");
    ASSERT_NE(at, std::string::npos) << about.out;
    const std::string sha1 = about.out.substr(about.out.find_first_not_of(' ', at + 10), 40);
    std::string other = sha1;
    // Changes one digit into another valid hex digit: a leading '0' becomes '1', anything else
    // becomes '0'. The DAT stays well formed and the entry fails to match on value, not on syntax.
    other[0] = other[0] == '0' ? '1' : '0';

    const struct {
        std::string sha1;
        bool match;
    } cases[] = {{sha1, true}, {other, false}};
    // Both cases write to the same DAT path, so the second replaces the first. A match must exit
    // with 0 and a miss with 1 in the text form, the JSON form and the many-disc form.
    for (const auto& c : cases) {
        const fs::path dat = dir / "chds.dat";
        write_text(dat, "<?xml version=\"1.0\"?>\n<datafile>\n<header><name>CHDs</name></header>\n"
                        "<game name=\"Disc Game (Europe)\">\n"
                        "  <disk name=\"disc game (europe)\" sha1=\"" +
                            c.sha1 + "\"/>\n</game>\n</datafile>\n");
        const run_result one = info({"--dat", dat.string(), chd.string()});
        EXPECT_EQ(one.status, c.match ? 0 : 1) << one.out << one.err;
        EXPECT_EQ(one.err, "");
        if (c.match) {
            EXPECT_EQ(one.out, "Game: Disc Game (Europe)\nDAT:  " + dat.string() +
                                   "\nDisk: disc game (europe), data SHA-1 " + sha1 +
                                   "\nMatch: the CHD's checked data SHA-1 (chd layout)\n\n");
        } else {
            EXPECT_EQ(one.out, "No match: none of 1 games fits the image's 3 tracks\n");
        }

        const run_result json = info({"--json", "--dat", dat.string(), chd.string()});
        EXPECT_EQ(json.status, c.match ? 0 : 1) << json.err;
        // Compares positions instead of mere presence. On a match the chd layout must sit where
        // the first "layout" key is; on a miss the search must come back as npos, since no chd
        // layout may be claimed.
        EXPECT_EQ(json.out.find("\"layout\": \"chd\""),
                  c.match ? json.out.find("\"layout\"") : std::string::npos)
            << json.out;

        // Giving -j, even with 1, selects the many-disc report for a single image: one JSON object
        // on a line per disc. The first line is the disc's own record, and the rest is left out of
        // the comparison.
        const run_result many = info({"--json", "-j", "1", "--dat", dat.string(), chd.string()});
        EXPECT_EQ(many.status, c.match ? 0 : 1) << many.err;
        const std::string line = many.out.substr(0, many.out.find('\n'));
        std::string want = "{\"path\": \"";
        want += chd.string();
        want += c.match ? "\", \"result\": \"match\", \"game\": \"Disc Game (Europe)\", "
                          "\"layout\": \"chd\""
                        : "\", \"result\": \"no-match\", \"detail\": \"no game fits its 3 tracks\"";
        // The record carries the disc's own SHA-1 in both cases, hence sha1 here and not c.sha1,
        // which in the second case is the altered value from the DAT.
        want += ", \"data_sha1\": \"";
        want += sha1;
        want += "\"}";
        EXPECT_EQ(line, want);
    }
}

} // namespace

namespace {

// Five small discs of their own, each a game of one DAT, in five forms: a cue set, a CHD,
// a zip of a cue set, a converted image and a cue set in a subfolder.
struct shelf {
    std::vector<std::string> shown; // the paths the walk reports, sorted
    fs::path dat;
    fs::path damaged; // a track file whose byte the test flips
};

// Fills a shelf folder for the walk and writes the DAT beside it. The cue sets behind the CHD, the
// zip and the image live in work folders outside the shelf, so those discs show up there in one
// form each. EXPECT is used because the ASSERT macros need a function returning void.
shelf five_discs(const temp_dir& dir) {
    shelf s;
    const fs::path root = dir / "shelf";
    std::vector<dat_game> games;
    // Besides returning the files, this appends the disc's game to games, so the five calls must
    // come before the DAT is written. The seed sets both length and content: disc A has 41 data
    // sectors and audio seed 8, disc E has 45 and 12, so no disc fits another's game.
    const auto set_of = [&](const std::string& name, std::uint32_t seed) {
        std::vector<cue_file> files{
            track_file(name + " (Track 1).bin", 1, "MODE1/2352", mode1(0, 40 + seed, seed)),
            track_file(name + " (Track 2).bin", 2, "AUDIO", pattern(240 * 2352, seed + 7), 150)};
        dat_game g{name, {}};
        const std::string cue = cue_text(files, true);
        g.roms.push_back(dat_rom_of(name + ".cue", bytes(cue.begin(), cue.end())));
        for (const cue_file& f : files) {
            g.roms.push_back(dat_rom_of(f.name, f.data));
        }
        games.push_back(g);
        return files;
    };
    write_cue(root, "A.cue", set_of("A", 1), true);
    const fs::path b = write_cue(dir / "work-b", "B.cue", set_of("B", 2), true);
    EXPECT_EQ(run_program("/usr/bin/chdman",
                          {"createcd", "-i", b.string(), "-o", (root / "B.chd").string()})
                  .status,
              0);
    const std::vector<cue_file> c = set_of("C", 3);
    write_cue(dir / "work-c", "C.cue", c, true);
    EXPECT_EQ(run_program("/usr/bin/zip",
                          {"-q", "-X", (root / "C.zip").string(), "C.cue", c[0].name, c[1].name},
                          dir / "work-c")
                  .status,
              0);
    const fs::path d = write_cue(dir / "work-d", "D.cue", set_of("D", 4), true);
    EXPECT_EQ(run_discconv({d.string(), (root / "D.img").string()}).status, 0);
    write_cue(root / "sub", "E.cue", set_of("E", 5), true);
    // Something the walk must pass over: the tests expect exactly five discs, with no line for
    // this file or for the loose track files.
    write_text(root / "notes.txt", "not a disc\n");
    s.shown = {"A.cue", "B.chd", "C.zip", "D.img", "sub/E.cue"};
    s.dat = dir / "games.dat";
    write_text(s.dat, dat_text(games, "Test - Discs"));
    // An audio track is chosen because it has no EDC; damage there shows up through the hashes
    // compared with the DAT.
    s.damaged = root / "sub" / "E (Track 2).bin";
    return s;
}

// Splits at newlines. A final newline adds no empty entry, while blank lines in between are kept:
// "a\n\nb\n" gives "a", "" and "b". For a last line without a newline, end - at is still a huge
// count, which substr cuts to the text's end.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        out.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

// Runs the walk twice over the same shelf: first intact, in text form with three checks at once,
// then as JSON with one track damaged. The second half changes the files, so the order matters.
TEST(DiscinfoMany, AFolderOfDiscsIsCheckedAgainstADat) {
    temp_dir dir;
    const shelf s = five_discs(dir);
    const fs::path root = dir / "shelf";
    const run_result all =
        info({"--verify", "--hash", "--dat", s.dat.string(), "-j", "2", root.string()});
    EXPECT_EQ(all.status, 0) << all.out << all.err;
    EXPECT_EQ(all.err, "");
    std::set<std::string> seen;
    for (const std::string& l : lines(all.out)) {
        // Lines indented by two spaces are details of a disc, and the Summary closes the report.
        // What is left is one verdict line per disc, gathered in a set so that the order in which
        // two parallel jobs report has no bearing.
        if (l.rfind("  ", 0) != 0 && l.rfind("Summary", 0) != 0) {
            seen.insert(l);
        }
    }
    const std::set<std::string> expected{"A.cue: match: A (redump)", "B.chd: match: B (redump)",
                                         "C.zip: match: C (redump)", "D.img: match: D (redump)",
                                         "sub/E.cue: match: E (redump)"};
    EXPECT_EQ(seen, expected) << all.out;
    EXPECT_NE(all.out.find("\nSummary: 5 ok, 0 no match, 0 damaged, 0 failed\n"),
              std::string::npos);
    // The hash rows are those of the single-disc form.
    const run_result one = info({"--hash", (root / "B.chd").string()});
    for (const std::string& l : lines(one.out)) {
        // Leaves out blank lines, the column heading and lines that mention SHA-1. The remaining
        // rows must appear in the many-disc output word for word, behind its two-space indent.
        if (!l.empty() && l.rfind("Track", 0) != 0 && l.find("SHA-1") == std::string::npos) {
            EXPECT_NE(all.out.find("  " + l + "\n"), std::string::npos) << l;
        }
    }

    // One flipped byte in an audio track: that disc alone no longer matches.
    bytes track = read_file(s.damaged);
    // Offset 1000 falls in the first 2352-byte sector of the file, inside the 150-sector pregap
    // stored there. The DAT's hash covers the whole file, so the pregap counts as much as the
    // audible part.
    track[1000] ^= 0x01;
    write_file(s.damaged, track);
    // Uses the joined spellings --dat=FILE and -j2, where the first run gave the values apart. One
    // disc without a match is enough to make the exit status 1.
    const run_result r = info({"--json", "--dat=" + s.dat.string(), "-j2", root.string()});
    EXPECT_EQ(r.status, 1) << r.err;
    write_text(dir / "out.jsonl", r.out);
    // jq fails on malformed input, so its status also vouches for the JSON. It reduces each record
    // to one line. Absent fields print as null, and no-match needs brackets because of its hyphen.
    const run_result parsed =
        run_program("/usr/bin/jq", {"-r",
                                    "if .summary then \"summary \\(.summary.ok) "
                                    "\\(.summary[\"no-match\"])\" else \"\\(.path) "
                                    "\\(.result) \\(.game) \\(.layout)\" end",
                                    (dir / "out.jsonl").string()});
    ASSERT_EQ(parsed.status, 0) << parsed.err << r.out;
    std::vector<std::string> got = lines(parsed.out);
    // Stops here on empty output, as back() and pop_back() on an empty vector are undefined.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "summary 4 1");
    got.pop_back();
    // The summary has been taken off as the last line; sorting the rest removes any dependence on
    // the order in which two jobs finish.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"A.cue match A redump", "B.chd match B redump",
                                             "C.zip match C redump", "D.img match D redump",
                                             "sub/E.cue no-match null null"}));
}

TEST(DiscinfoMany, ShardsCoverEachDiscOnce) {
    temp_dir dir;
    const shelf s = five_discs(dir);
    // Both shards' paths go into one list in the order printed. Shard 1 takes positions 0, 2 and 4
    // (A, C, E) and shard 2 takes 1 and 3 (B, D), so a disc missed, repeated or out of order
    // breaks the comparison.
    std::vector<std::string> both;
    for (const char* shard : {"1/2", "2/2"}) {
        const run_result r = info({"--shard", shard, (dir / "shelf").string()});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        for (const std::string& l : lines(r.out)) {
            if (l.rfind("Summary", 0) != 0) {
                // Keeps the part before the first colon, which is the path relative to the folder
                // given.
                both.push_back(l.substr(0, l.find(':')));
            }
        }
    }
    // Sorted by path, disc k goes to shard (k mod 2) + 1.
    EXPECT_EQ(both, (std::vector<std::string>{s.shown[0], s.shown[2], s.shown[4], s.shown[1],
                                              s.shown[3]}));
}

TEST(DiscinfoMany, CommandLine) {
    temp_dir dir;
    const std::vector<cue_file> files = set_files();
    const fs::path cue = write_cue(dir / "set", game + ".cue", files, true);
    // Options in any order, values joined or apart, "--" ahead of paths.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {cue.string(), "--hash", "--verify"},
             {"--verify", "--hash", "--", cue.string()},
             {"-j", "3", "--hash", cue.string()},
             {"--jobs=1", "--shard=1/1", "--hash", cue.string()}}) {
        const run_result r = info(args);
        EXPECT_EQ(r.status, 0) << args[0] << r.err;
        // Two checks together, -j or --shard bring the per-disc report even for one image, so the
        // four spellings share this first line. A file named directly is shown by the path as
        // given, not shortened as in a folder walk.
        EXPECT_EQ(r.out.rfind(cue.string() + ": ok\n", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("Summary: 1 ok, 0 no match, 0 damaged, 0 failed\n"),
                  std::string::npos);
    }
    const struct {
        std::vector<std::string> args;
        // The message expected between "discinfo: " and the usage text. The paths in these rows do
        // not exist, so the command line has to be refused before an image is opened.
        std::string what;
    } bad[] = {
        {{"--shard", "3/2", "x"}, "--shard wants I/N with 1 <= I <= N, not \"3/2\""},
        {{"--shard=0/2", "x"}, "--shard wants I/N with 1 <= I <= N, not \"0/2\""},
        {{"-j", "0", "x"}, "-j wants a number of discs at once from 1 to 256, not \"0\""},
        {{"--bogus", "x"}, "unknown option --bogus"},
        {{"--verify=yes", "x"}, "option --verify takes no value"},
        {{"x", "--shard"}, "option --shard needs a value"},
        {{"--hash"}, "no image given"},
        {{"--extract", "d", "a", "b"}, "--extract takes one image and no other check"},
    };
    for (const auto& b : bad) {
        const run_result r = info(b.args);
        EXPECT_EQ(r.status, 1) << b.what;
        EXPECT_EQ(r.out, "");
        // The prefix ends at the program name in the usage line, which leaves the remaining usage
        // text free to change.
        EXPECT_EQ(r.err.rfind("discinfo: " + b.what + "\nUsage: discinfo", 0), 0u) << r.err;
    }
    // A folder is walked, whatever is asked; a walk that finds nothing is an error.
    fs::create_directories(dir / "empty.img");
    for (const char* mode : {"", "--json", "--hash", "--verify"}) {
        std::vector<std::string> args{(dir / "empty.img").string()};
        // The empty mode stands for a run without options. Passing it on would add an empty
        // argument, which is not the same as none.
        if (*mode != 0) {
            args.insert(args.begin(), mode);
        }
        const run_result none = info(args);
        EXPECT_EQ(none.status, 1) << mode;
        // Even with --json nothing goes to standard output; the error is the same plain line in
        // the four modes.
        EXPECT_EQ(none.out, "") << mode;
        EXPECT_EQ(none.err, "discinfo: no discs found\n") << mode;
    }
}

} // namespace
