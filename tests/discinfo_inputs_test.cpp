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

bytes mode1(std::uint32_t lba, std::uint32_t n, std::uint32_t seed) {
    bytes out;
    for (std::uint32_t i = 0; i < n; ++i) {
        std::array<std::uint8_t, 2352> s{};
        const bytes fill = pattern(2352, seed + i);
        std::copy(fill.begin(), fill.end(), s.begin());
        convert_track_mode_1_2048(s, lba + 150 + i);
        out.insert(out.end(), s.begin(), s.end());
    }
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

// Mode 1 data, then two audio tracks with their pregaps stored ahead of INDEX 01, split
// as dumps publish them.
const std::string game = "Data & Audio (USA)";
std::vector<cue_file> set_files() {
    return {track_file(game + " (Track 1).bin", 1, "MODE1/2352", mode1(0, 200, 1)),
            track_file(game + " (Track 2).bin", 2, "AUDIO", pattern(400 * 2352, 2), 150),
            track_file(game + " (Track 3).bin", 3, "AUDIO", pattern(210 * 2352, 3), 75)};
}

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

std::set<fs::path> files_under(const fs::path& dir) {
    std::set<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        out.insert(e.path());
    }
    return out;
}

// The output without its first line (which names the file).
std::string after_first_line(const std::string& s) {
    const std::size_t n = s.find('\n');
    return n == std::string::npos ? "" : s.substr(n + 1);
}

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
    std::vector<std::string> zip_args{"-q", "-X", zip.string(), cue.filename().string()};
    for (const cue_file& f : files) {
        zip_args.push_back(f.name);
    }
    ASSERT_EQ(run_program("/usr/bin/zip", zip_args, set).status, 0);
    const fs::path img = dir / "disc.img";
    ASSERT_EQ(run_discconv({cue.string(), img.string()}).status, 0);

    const run_result listing = info({img.string()});
    const run_result hashes = info({"--hash", img.string()});
    const run_result verdict = info({"--dat", dat.string(), img.string()});
    ASSERT_EQ(hashes.status, 0) << hashes.err;
    ASSERT_EQ(verdict.status, 0) << verdict.out << verdict.err;
    ASSERT_NE(verdict.out.find("Match: all 3 track files"), std::string::npos);

    const std::set<fs::path> before = files_under(dir.path());
    for (const fs::path& input : {cue, chd, zip}) {
        const run_result l = info({input.string()});
        EXPECT_EQ(l.status, 0) << input << l.err;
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
        EXPECT_EQ(v.out, input.string() +
                             ": 200 data sectors checked, 610 audio sectors not judged\n"
                             "0 data sectors rebuilt from cooked data or made for gaps (sound "
                             "by construction)\nOK\n")
            << input;
    }
    EXPECT_EQ(files_under(dir.path()), before) << "nothing is written beside the inputs";

    // A damaged data sector in the stored data file is found through the cue sheet.
    bytes bin = files[0].data;
    bin[2352 * 7 + 100] ^= 0x10;
    write_file(set / files[0].name, bin);
    const run_result bad = info({"--verify", cue.string()});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.out.find("LBA 7 (00:02:07): bad EDC"), std::string::npos) << bad.out;
}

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
    const run_result r = info({"--hash", (dir / "broken.cue").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind("discinfo: " + (dir / "broken.cue").string() + ": ", 0), 0u) << r.err;
}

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
    const run_result r = info({"--extract", out.string(), "--dat", dat.string(), chd.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const cue_file& f : files) {
        EXPECT_EQ(read_file(out / f.name), f.data) << f.name;
    }
    const bytes sheet = read_file(out / (game + ".cue"));
    EXPECT_EQ(std::string(sheet.begin(), sheet.end()), cue_text(files, true));
}

} // namespace
