// The command line end to end: options, usage errors, what standard output carries in a
// pipe and on a terminal, the lines that point the way after common mistakes, --disc,
// and the collection mode's report.
#include "cue_writer.hpp"
#include "gdi_writer.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace {

using namespace support;
namespace fs = std::filesystem;

bytes iso_image(std::uint32_t sectors, std::uint32_t seed) {
    bytes iso = pattern(std::size_t{2048} * sectors, seed);
    std::copy_n("CD001", 5, iso.begin() + 32769);
    return iso;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A zip of `files` (paths relative to `from`, folders kept) at `archive`.
void zip(const fs::path& archive, const fs::path& from, const std::vector<std::string>& files) {
    std::string command = "cd '" + from.string() + "' && zip -q -X '" + archive.string() + "'";
    for (const std::string& f : files) {
        command += " '" + f + "'";
    }
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

const std::string usage_tail() {
    return "Usage: " + discconv_path() + " inputfile outputfile\nTry 'discconv --help'\n";
}

TEST(CommandLine, HelpVersionAndUsageErrors) {
    for (const char* help : {"--help", "-h"}) {
        const auto r = run_discconv({help});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        for (const char* part : {"INPUT OUTPUT", "SRCDIR DESTDIR", "--jobs", "--quiet", "--verbose",
                                 "--disc", "--shard", "--version"}) {
            EXPECT_NE(r.out.find(part), std::string::npos) << part;
        }
    }
    for (const char* version : {"--version", "-V"}) {
        const auto r = run_discconv({version});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.out.starts_with("discconv 2.")) << r.out;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
    }
    const struct {
        std::vector<std::string> args;
        std::string what;
    } errors[] = {
        {{"--foo", "a", "b"}, "unknown option '--foo'"},
        {{"a", "b", "-x"}, "unknown option '-x'"},
        {{"a", "b", "-j"}, "option '-j' needs a value"},
        {{"--quiet=yes", "a", "b"}, "option '--quiet' takes no value"},
        {{"--shard", "3/2", "a", "b"}, "--shard takes I/N with 1 <= I <= N, not \"3/2\""},
        {{"--jobs=300", "a", "b"}, "-j takes a number of conversions from 1 to 256, not \"300\""},
    };
    for (const auto& e : errors) {
        const auto r = run_discconv(e.args);
        EXPECT_EQ(r.status, 1) << e.what;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "discconv: " + e.what + "\n" + usage_tail());
    }
}

// Options anywhere before `--`, in each spelling, give the same run; after `--` a name
// that starts with '-' is a file.
TEST(CommandLine, OptionsAnywhereBeforeTheEnd) {
    temp_dir dir;
    fs::create_directories(dir / "src");
    write_file(dir / "src/A.iso", iso_image(20, 1));
    const std::vector<std::vector<std::string>> forms{{"-j", "2", "src", "o1"},
                                                      {"src", "o2", "-j2"},
                                                      {"src", "--jobs=2", "o3"},
                                                      {"-qj", "1", "src", "o4"},
                                                      {"src", "o5", "--jobs", "2", "-q"}};
    for (const auto& args : forms) {
        const auto r = run_discconv(args, dir.path());
        EXPECT_EQ(r.status, 0) << args.back() << r.err;
        const bool quiet =
            std::find(args.begin(), args.end(), "-q") != args.end() || args.front() == "-qj";
        EXPECT_EQ(r.out.empty(), quiet) << r.out;
    }
    for (const char* out : {"o1", "o2", "o3", "o4", "o5"}) {
        EXPECT_EQ(read_file(dir / out / "A.img"), read_file(dir / "o1/A.img")) << out;
    }
    write_file(dir / "-odd.iso", iso_image(20, 2));
    const auto r = run_discconv({"--", "-odd.iso", "-odd.img"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir / "-odd.img"));
}

// In a pipe no progress frame is drawn; quiet, nothing at all on standard output; on a
// terminal of 40 columns, no frame is wider than it.
TEST(CommandLine, ProgressOnlyOnATerminalAndWithinItsWidth) {
    temp_dir dir;
    const fs::path gdi = write_sample_gdi(dir.path());
    const auto piped = run_discconv({gdi.string(), (dir / "a.img").string()});
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out, "Input appears to be a GDI file\nConversion complete\n");
    const auto quiet = run_discconv({"-q", gdi.string(), (dir / "b.img").string()});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(read_file(dir / "b.img"), read_file(dir / "a.img"));

    for (const unsigned columns : {40u, 20u, 80u}) {
        const auto shown =
            run_discconv_on_terminal({gdi.string(), (dir / "c.img").string()}, {}, columns);
        EXPECT_EQ(shown.status, 0);
        EXPECT_NE(shown.out.find("\r[01/"), std::string::npos) << columns;
        // Every frame: what follows a carriage return up to the next one or a line end.
        std::size_t widest = 0;
        for (std::size_t at = shown.out.find('\r'); at != std::string::npos;
             at = shown.out.find('\r', at + 1)) {
            const std::size_t end = shown.out.find_first_of("\r\n", at + 1);
            widest = std::max(widest, (end == std::string::npos ? shown.out.size() : end) - at - 1);
        }
        EXPECT_LT(widest, columns) << shown.out;
        EXPECT_TRUE(shown.out.ends_with("Conversion complete\n"));
    }
}

TEST(CommandLine, CommonMistakesPointTheWay) {
    temp_dir dir;
    const fs::path src = dir / "Game";
    fs::create_directories(src);
    write_cue(src, "Game.cue",
              {cue_filled_file("Game (Track 1).bin", 1, "MODE1/2352", 30, 1),
               cue_filled_file("Game (Track 2).bin", 2, "AUDIO", 20, 2),
               cue_filled_file("Game (Track 3).bin", 3, "AUDIO", 20, 3)});
    // The first track alone converts as a raw sector image, with the hint after it.
    {
        bytes first = read_file(src / "Game (Track 1).bin");
        const std::uint8_t sync[12] = {0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
        std::copy_n(sync, 12, first.begin());
        write_file(src / "Game (Track 1).bin", first);
    }
    auto r = run_discconv({"Game/Game (Track 1).bin", "t1.img"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "warning: Game (Track 1).bin is track 1 of 3 in Game.cue: convert "
                     "Game/Game.cue for the whole disc\n");
    // A later (audio) track is refused, with the same hint.
    r = run_discconv({"Game/Game (Track 2).bin", "t2.img"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines_of(r.err).back(), "warning: Game (Track 2).bin is track 2 of 3 in Game.cue: "
                                      "convert Game/Game.cue for the whole disc");
    // An image of our own.
    r = run_discconv({"t1.img", "again.img"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "t1.img is already a discconv image (discinfo t1.img shows it)\n");
    EXPECT_FALSE(fs::exists(dir / "again.img"));
    // A folder whose output is named like one image: refused, nothing made.
    r = run_discconv({"Game", "Game.img"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("\"Game\" is a folder"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    EXPECT_FALSE(fs::exists(dir / "Game.img"));
    // An existing folder of that name is an output folder like any other.
    fs::create_directories(dir / "Out.img");
    r = run_discconv({"Game", "Out.img"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir / "Out.img/Game.img"));
}

// An archive of two discs in folders of their own: --disc picks one, equal to converting
// it unpacked; the collection mode converts both, keeping the folders.
TEST(CommandLine, DiscInArchiveFolders) {
    temp_dir dir;
    const fs::path src = dir / "src";
    for (const char* cd : {"CD1", "CD2"}) {
        fs::create_directories(src / cd);
        write_cue(src / cd, "game.cue",
                  {cue_filled_file("game.bin", 1, "MODE1/2352", 40, cd[2] == '1' ? 5u : 6u)});
    }
    fs::create_directories(dir / "coll");
    zip(dir / "coll/Game.zip", src,
        {"CD1/game.cue", "CD1/game.bin", "CD2/game.cue", "CD2/game.bin"});

    auto r = run_discconv({(dir / "coll/Game.zip").string(), (dir / "x.img").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("convert one with --disc \"CD1/game.cue\", or convert the folder"),
              std::string::npos)
        << r.err;
    for (const char* cd : {"CD1", "CD2"}) {
        const std::string name = std::string(cd) + "/game.cue";
        r = run_discconv({"--disc", name, (dir / "coll/Game.zip").string(),
                          (dir / (std::string(cd) + ".img")).string()});
        EXPECT_EQ(r.status, 0) << r.err;
        r = run_discconv(
            {(src / name).string(), (dir / (std::string(cd) + "-plain.img")).string()});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(dir / (std::string(cd) + ".img")),
                  read_file(dir / (std::string(cd) + "-plain.img")))
            << cd;
    }
    EXPECT_NE(read_file(dir / "CD1.img"), read_file(dir / "CD2.img"));

    r = run_discconv({(dir / "coll").string(), (dir / "out").string()});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(dir / "out/Game/CD1/game.img"), read_file(dir / "CD1.img"));
    EXPECT_EQ(read_file(dir / "out/Game/CD2/game.img"), read_file(dir / "CD2.img"));
}

// The collection report: warnings under their disc, ignored files named with -v, control
// characters escaped, and --shard splitting the discs in path order.
TEST(CommandLine, CollectionReport) {
    temp_dir dir;
    const fs::path src = dir / "src";
    fs::create_directories(src);
    bytes ragged = iso_image(20, 1);
    ragged.resize(ragged.size() + 100);
    write_file(src / "A.iso", ragged);
    write_file(src / "B\x1b[2J.iso", iso_image(20, 2));
    write_file(src / "C.iso", iso_image(20, 3));
    write_text(src / "notes.txt", "hello\n");

    auto r = run_discconv({"-v", "-j1", src.string(), (dir / "out").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 6u) << r.out;
    EXPECT_EQ(lines[0], "ignored    notes.txt");
    EXPECT_EQ(lines[1], "converted  A.iso -> A.img");
    EXPECT_EQ(lines[2], "           " + (src / "A.iso").string() +
                            ": ignoring 100 bytes after the last whole sector");
    EXPECT_EQ(lines[3], "converted  B\\u001b[2J.iso -> B\\u001b[2J.img");
    EXPECT_EQ(lines[4], "converted  C.iso -> C.img");
    EXPECT_EQ(lines[5], "Summary: 3 converted, 0 skipped, 0 failed, 1 ignored");

    // Two shards: discs 0 and 2 in the first, disc 1 in the second.
    for (const char* shard : {"1/2", "2/2"}) {
        r = run_discconv({"--shard", shard, src.string(), (dir / shard).string()});
        EXPECT_EQ(r.status, 0) << r.out;
    }
    EXPECT_TRUE(fs::exists(dir / "1/2/A.img"));
    EXPECT_FALSE(fs::exists(dir / "1/2/B\x1b[2J.img"));
    EXPECT_TRUE(fs::exists(dir / "1/2/C.img"));
    EXPECT_TRUE(fs::exists(dir / "2/2/B\x1b[2J.img"));
    EXPECT_FALSE(fs::exists(dir / "2/2/A.img"));
}

// Terse GDI errors keep their first line; a second one names the file, line and reason.
TEST(CommandLine, GdiErrorsNameTheLine) {
    temp_dir dir;
    write_file(dir / "t.bin", bytes(2352 * 4));
    const struct {
        std::string text;
        std::string first;
        std::string second;
    } cases[] = {
        {"2\n1 0 4 2352 t.bin 0\n2 600 0 2352\n", "Failed to parse GDI file (track 2)",
         "d.gdi:3: expected 6 fields, found 4"},
        {"1\n1 0 4 2000 t.bin 0\n", "Unsupported sector size 2000 in GDI file (track 1)",
         "d.gdi:2: sector size 2000 is not 2048, 2336, 2352, 2368 or 2448"},
        {"1\n\n1 x 4 2352 t.bin 0\n", "Failed to parse GDI file (track 1)",
         "d.gdi:3: field 2 (start LBA) is not a number: \"x\""},
        {"2\n1 0 4 2352 t.bin 0\n", "Failed to parse GDI file (track 2)",
         "d.gdi:3: track 2 is missing (the file ends)"},
    };
    for (const auto& c : cases) {
        write_text(dir / "d.gdi", c.text);
        const auto r = run_discconv({"d.gdi", "o.img"}, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.first + "\n" + c.second + "\n") << c.text;
    }
}

} // namespace
