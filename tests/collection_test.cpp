// The collection mode end to end: a folder as input, converted by the real executable
// into a mirror folder, compared with converting each disc alone.
#include "archive/archive.hpp"
#include "ccd_writer.hpp"
#include "collection/collection.hpp"
#include "collection/scan.hpp"
#include "cue_writer.hpp"
#include "fileio/signal_cleanup.hpp"
#include "gdi_writer.hpp"
#include "mds_writer.hpp"
#include "nrg_writer.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace support;
namespace fs = std::filesystem;

// An ISO 9660 image of `sectors` 2048-byte sectors.
bytes iso_image(std::uint32_t sectors, std::uint32_t seed) {
    bytes iso = pattern(std::size_t{2048} * sectors, seed);
    std::copy_n("CD001", 5, iso.begin() + 32769);
    return iso;
}

// Large files, read without going through a stream character by character.
bytes read_whole(const fs::path& p) {
    bytes b(fs::file_size(p));
    std::ifstream in(p, std::ios::binary);
    in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return b;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Every file under `dir`, relative to it.
std::set<std::string> tree(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_directory()) {
            names.insert(fs::relative(e.path(), dir).string());
        }
    }
    return names;
}

// What converting `input` alone writes.
bytes converted_alone(const fs::path& input) {
    temp_dir scratch;
    const auto r = run_discconv({input.string(), (scratch / "alone.img").string()});
    EXPECT_EQ(r.status, 0) << input << r.err;
    return r.status == 0 ? read_whole(scratch / "alone.img") : bytes{};
}

// The error line converting `input` alone ends with.
std::string failure_alone(const fs::path& input) {
    temp_dir scratch;
    const auto r = run_discconv({input.string(), (scratch / "alone.img").string()});
    EXPECT_EQ(r.status, 1) << input;
    const auto lines = lines_of(r.err);
    return lines.empty() ? std::string() : lines.back();
}

TEST(Collection, OutputNames) {
    const struct {
        const char* input;
        const char* output;
    } cases[] = {
        {"Game.cue", "Game.img"},       {"sub/dir/Game (USA).gdi", "sub/dir/Game (USA).img"},
        {"Game.bin.ecm", "Game.img"},   {"Game.CDI.ECM", "Game.img"},
        {"noext", "noext.img"},         {".hidden", ".hidden.img"},
        {"v1.2/Game", "v1.2/Game.img"}, {"Game.img", "Game.img"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(collection::output_name(c.input), c.output) << c.input;
    }
}

// A tree of every kind of entry the mode meets, converted in one run.
TEST(Collection, MixedTree) {
    temp_dir dir;
    const fs::path src = dir / "src";
    const fs::path dst = dir / "dst";

    // A cue sheet whose BINs lie in a folder below it.
    fs::create_directories(src / "cue/bins");
    write_cue(src / "cue", "Game.cue",
              {cue_filled_file("bins/Game (Track 1).bin", 1, "MODE1/2352", 40, 1),
               cue_filled_file("bins/Game (Track 2).bin", 2, "AUDIO", 30, 2)});
    // A GDI set.
    fs::create_directories(src / "gd");
    write_sample_gdi(src / "gd");
    // A Nero image and an ISO.
    fs::create_directories(src / "nero");
    nrg_disc nero;
    nero.sessions = {{nrg_filled_track(1, 4, 0, 60, 3)}};
    write_nrg(src / "nero", "Disc.nrg", nero);
    write_file(src / "Data.iso", iso_image(40, 4));
    // A CloneCD set with a cue sheet beside it naming the same .img: one disc.
    fs::create_directories(src / "ccd");
    ccd_disc ccd;
    ccd.tracks = {{1, 4, 1, 1, 0, 0}};
    ccd.leadouts = {40};
    write_ccd(src / "ccd", "Game.ccd", ccd, "Game.img", iso_raw_sectors(40, 5));
    write_file(src / "ccd/Game.sub", pattern(96 * 40, 6));
    cue_file beside;
    beside.name = "Game.img";
    beside.write_data = false;
    beside.tracks.emplace_back().mode = "MODE1/2352";
    write_cue(src / "ccd", "Game.cue", {beside});
    // Not discs.
    write_file(src / "cover.jpg", pattern(5000, 7));
    write_text(src / "cue/Game.sbi", "SBI\n");
    write_text(src / "list.m3u", "cue/Game.cue\n");
    ASSERT_EQ(mkfifo((src / "pipe").c_str(), 0600), 0); // never opened: it would wait
    // A descriptor naming a missing data file, and one reaching out of the source folder.
    fs::create_directories(src / "bad");
    write_text(src / "bad/Broken.gdi", "1\n1 0 4 2048 missing.iso 0\n");
    write_file(dir / "secret.bin", pattern(2352 * 4, 8));
    write_text(src / "bad/Evil.cue", "FILE \"../../secret.bin\" BINARY\n"
                                     "  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n");
    // An output that exists already.
    fs::create_directories(src / "done");
    write_file(src / "done/Old.iso", iso_image(20, 9));
    fs::create_directories(dst / "done");
    write_text(dst / "done/Old.img", "earlier");
    // Two inputs for one output.
    fs::create_directories(src / "twin");
    write_file(src / "twin/Twin.iso", iso_image(20, 10));
    write_cue(src / "twin", "Twin.cue", {cue_filled_file("Twin.bin", 1, "AUDIO", 20, 11)});
    bytes ecm = pattern(100, 12); // recognised by its magic, not read
    std::copy_n("ECM", 4, ecm.begin());
    write_file(src / "twin/Twin.cdi.ecm", ecm);
    // A folder reached through a link is not walked.
    fs::create_directories(dir / "elsewhere");
    write_file(dir / "elsewhere/Far.iso", iso_image(20, 13));
    fs::create_directory_symlink(dir / "elsewhere", src / "linked");
    write_text(src / "bad/Through.cue", "FILE \"../linked/Far.iso\" BINARY\n"
                                        "  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n");
    // A data file named by its absolute path inside the source folder is claimed.
    fs::create_directories(src / "abs");
    write_file(src / "abs/Abs.bin", pattern(2352 * 30, 14));
    write_text(src / "abs/Abs.cue", "FILE \"" + (src / "abs/Abs.bin").string() +
                                        "\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n");
    // A link to a file is read as the file.
    fs::create_symlink(dir / "elsewhere/Far.iso", src / "Link.iso");

    const auto r = run_discconv({src.string(), dst.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    auto lines = lines_of(r.out);
    ASSERT_FALSE(lines.empty()) << r.out;
    EXPECT_EQ(lines.back(), "Summary: 7 converted, 1 skipped, 6 failed, 4 ignored");
    lines.pop_back();
    const std::set<std::string> reported(lines.begin(), lines.end());
    EXPECT_EQ(reported.size(), lines.size()) << r.out;
    const std::set<std::string> expected{
        "converted  Data.iso -> Data.img",
        "converted  Link.iso -> Link.img",
        "converted  abs/Abs.cue -> abs/Abs.img",
        "converted  ccd/Game.cue -> ccd/Game.img",
        "converted  cue/Game.cue -> cue/Game.img",
        "converted  gd/disc.gdi -> gd/disc.img",
        "converted  nero/Disc.nrg -> nero/Disc.img",
        "skipped    done/Old.iso -> done/Old.img (output exists)",
        "failed     bad/Broken.gdi: " + failure_alone(src / "bad/Broken.gdi"),
        "failed     bad/Evil.cue: data file \"../../secret.bin\" lies outside the source folder",
        "failed     bad/Through.cue: data file \"../linked/Far.iso\" lies outside the source "
        "folder",
        "failed     twin/Twin.cdi.ecm: output twin/Twin.img would also be written from "
        "twin/Twin.cue",
        "failed     twin/Twin.cue: output twin/Twin.img would also be written from "
        "twin/Twin.cdi.ecm",
        "failed     twin/Twin.iso: output twin/Twin.img would also be written from "
        "twin/Twin.cdi.ecm",
    };
    EXPECT_EQ(reported, expected) << r.out;

    EXPECT_EQ(tree(dst), (std::set<std::string>{"Data.img", "Link.img", "abs/Abs.img",
                                                "ccd/Game.img", "cue/Game.img", "gd/disc.img",
                                                "nero/Disc.img", "done/Old.img"}));
    for (const auto& [in, out] :
         std::vector<std::pair<std::string, std::string>>{{"Data.iso", "Data.img"},
                                                          {"Link.iso", "Link.img"},
                                                          {"abs/Abs.cue", "abs/Abs.img"},
                                                          {"ccd/Game.cue", "ccd/Game.img"},
                                                          {"cue/Game.cue", "cue/Game.img"},
                                                          {"gd/disc.gdi", "gd/disc.img"},
                                                          {"nero/Disc.nrg", "nero/Disc.img"}}) {
        EXPECT_EQ(read_whole(dst / out), converted_alone(src / in)) << in;
    }
    EXPECT_EQ(read_file(dst / "done/Old.img"), bytes({'e', 'a', 'r', 'l', 'i', 'e', 'r'}));

    // Run again: everything converted is skipped now, the failures stay failures.
    const auto again = run_discconv({src.string(), dst.string()});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(lines_of(again.out).back(), "Summary: 0 converted, 8 skipped, 6 failed, 4 ignored");
}

// However a reader spells a name the folder scan reads otherwise (a quoted command word,
// a size glued to the name, octal escapes, a media descriptor's own name block, an
// absolute path), a conversion opens nothing outside the source folder.
TEST(Collection, DataFilesOutsideTheSourceAreNeverRead) {
    temp_dir dir;
    const fs::path src = dir / "src";
    const fs::path dst = dir / "dst";
    const bytes secret = pattern(2352 * 4, 21);
    fs::create_directories(dir / "secret");
    write_file(dir / "secret/secret.bin", secret);
    const std::string up = "../../../secret/secret.bin";
    const std::string absolute = (dir / "secret/secret.bin").string();
    const auto text_bytes = [](const std::string& t) { return bytes(t.begin(), t.end()); };
    mds_disc mds;
    mds.tracks.push_back({});
    mds.tracks.back().data = secret;
    mds.name = up;
    mds_disc mds_absolute = mds;
    mds_absolute.name = absolute;
    const struct {
        std::string input;
        bytes content;
    } cases[] = {
        {"a/abs/Absolute.cue",
         text_bytes("FILE \"" + absolute + "\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n")},
        {"a/abs/Named.mds", mds_image(mds_absolute)},
        {"a/cue/Quoted.cue", text_bytes("\"FILE\" \"" + up + "\" BINARY\n  TRACK 01 AUDIO\n" +
                                        "    INDEX 01 00:00:00\n")},
        {"a/gdi/Glued.gdi", text_bytes("1\n1 0 0 2352\"" + up + "\" 0\n")},
        {"a/mds/Named.mds", mds_image(mds)},
        {"a/toc/Escaped.toc",
         text_bytes(
             "CD_DA\nTRACK AUDIO\nFILE \"..\\057..\\057..\\057secret\\057secret.bin\" SWAP 0\n")},
    };
    for (const auto& c : cases) {
        fs::create_directories((src / c.input).parent_path());
        write_file(src / c.input, c.content);
        // Alone, each of them reads the secret: the names do reach it.
        const bytes alone = converted_alone(src / c.input);
        EXPECT_NE(std::search(alone.begin(), alone.end(), secret.begin(), secret.end()),
                  alone.end())
            << c.input;
    }

    const auto r = run_discconv({src.string(), dst.string()});
    EXPECT_EQ(r.status, 1) << r.out;
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), std::size(cases) + 1) << r.out;
    EXPECT_EQ(lines.back(), "Summary: 0 converted, 0 skipped, 6 failed, 0 ignored");
    lines.pop_back();
    std::sort(lines.begin(), lines.end()); // finished in any order; the table is sorted
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_TRUE(lines[i].starts_with("failed     " + cases[i].input + ": ")) << lines[i];
        EXPECT_NE(lines[i].find("outside the source folder"), std::string::npos) << lines[i];
    }
    EXPECT_TRUE(!fs::exists(dst) || tree(dst).empty()) << r.out;
}

// A folder that can be listed but not entered fails with the reason instead of hiding
// its discs. Run as an ordinary user: as root every folder can be entered.
TEST(Collection, FolderThatCannotBeEnteredFails) {
    constexpr uid_t nobody = 65534;
    if (geteuid() == 0 && getpwuid(nobody) == nullptr) {
        GTEST_SKIP() << "no unprivileged user (uid 65534) to run as";
    }
    temp_dir dir;
    const fs::path src = dir / "src";
    fs::create_directories(src / "locked");
    write_file(src / "A.iso", iso_image(20, 1));
    write_file(src / "locked/B.iso", iso_image(20, 2));
    fs::create_directories(dir / "dst");
    fs::permissions(dir.path(), fs::perms::all);
    fs::permissions(dir / "dst", fs::perms::all);
    fs::permissions(src / "locked", fs::perms::owner_read | fs::perms::group_read |
                                        fs::perms::others_read | fs::perms::owner_write);
    const fs::path log = dir / "log";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0 ||
            (geteuid() == 0 && (setgid(nobody) != 0 || setuid(nobody) != 0))) {
            _exit(127);
        }
        const std::string exe = discconv_path();
        if (::access(exe.c_str(), X_OK) != 0) {
            _exit(77); // the build folder lies where the unprivileged user cannot reach
        }
        execl(exe.c_str(), exe.c_str(), src.c_str(), (dir / "dst").c_str(), nullptr);
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    fs::permissions(src / "locked", fs::perms::owner_all);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "uid 65534 cannot run " << discconv_path();
    }
    const std::string out(reinterpret_cast<const char*>(read_file(log).data()),
                          read_file(log).size());
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 1) << out;
    // Reported before any conversion, as every failure the scan finds.
    EXPECT_EQ(lines_of(out), (std::vector<std::string>{
                                 "failed     locked: Permission denied",
                                 "converted  A.iso -> A.img",
                                 "Summary: 1 converted, 0 skipped, 1 failed, 0 ignored",
                             }));
}

TEST(Collection, SettingUpErrors) {
    temp_dir dir;
    fs::create_directories(dir / "src");
    write_file(dir / "src/A.iso", iso_image(20, 1));
    write_text(dir / "file", "x");
    const std::string usage =
        "Usage: " + discconv_path() + " inputfile outputfile\nTry 'discconv --help'\n";
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"src", "src"}, "Output folder \"src\" is the input folder\n"},
        {{"src", "file"}, "Output folder \"file\": Not a directory\n"},
        {{"-j", "0", "src", "out"},
         "discconv: -j takes a number of conversions from 1 to 256, not \"0\"\n" + usage},
        {{"-j", "2", "file", "out"},
         "discconv: -j applies to a folder as input; \"file\" is not one\n" + usage},
    };
    for (const auto& c : cases) {
        const auto r = run_discconv(c.args, dir.path());
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.out, "") << c.err;
        EXPECT_EQ(r.err, c.err);
    }
    // Nothing to convert is no failure; the destination is made, with its parents.
    fs::create_directories(dir / "empty/sub");
    const auto r = run_discconv({"-j", "3", "empty", "made/deep"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Summary: 0 converted, 0 skipped, 0 failed, 0 ignored\n");
    EXPECT_TRUE(fs::is_directory(dir / "made/deep"));
}

// A run ended by SIGINT while it converts leaves no temporary file and only complete
// outputs; a second run converts the rest.
TEST(Collection, InterruptedRunResumes) {
    temp_dir dir;
    const fs::path src = dir / "src";
    const fs::path dst = dir / "dst";
    fs::create_directories(src / "s");
    write_file(src / "a1.iso", iso_image(200, 1));
    write_file(src / "a2.iso", iso_image(200, 2));
    write_sample_gdi(src / "s");
    // Big enough that the run is seen in the middle of writing them.
    write_file(src / "z1.iso", iso_image(24000, 3));
    write_file(src / "z2.iso", iso_image(24000, 4));
    const std::vector<std::pair<std::string, std::string>> discs{{"a1.iso", "a1.img"},
                                                                 {"a2.iso", "a2.img"},
                                                                 {"s/disc.gdi", "s/disc.img"},
                                                                 {"z1.iso", "z1.img"},
                                                                 {"z2.iso", "z2.img"}};
    std::map<std::string, bytes> expected;
    for (const auto& [in, out] : discs) {
        expected[out] = converted_alone(src / in);
    }

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        execl(discconv_path().c_str(), discconv_path().c_str(), "-j", "2", src.c_str(), dst.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    const auto temporary = [&] {
        if (!fs::exists(dst)) {
            return false;
        }
        const auto names = tree(dst);
        return std::any_of(names.begin(), names.end(), [](const std::string& n) {
            return fs::path(n).filename().string()[0] == '.';
        });
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The signal goes out the moment a temporary is seen: asking again could miss one that
    // was just renamed into place.
    bool seen = false;
    while (!(seen = temporary()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    kill(pid, SIGINT);
    EXPECT_TRUE(seen) << "a temporary output appeared";
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(wstatus));
    EXPECT_EQ(WTERMSIG(wstatus), SIGINT);

    const auto left = tree(dst);
    for (const std::string& name : left) {
        ASSERT_TRUE(expected.contains(name)) << name << " left behind";
        EXPECT_EQ(read_whole(dst / name), expected[name]) << name;
    }
    EXPECT_LT(left.size(), discs.size());

    const auto r = run_discconv({src.string(), dst.string()});
    EXPECT_EQ(r.status, 0) << r.out;
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), discs.size() + 1) << r.out;
    EXPECT_EQ(lines.back(), "Summary: " + std::to_string(discs.size() - left.size()) +
                                " converted, " + std::to_string(left.size()) +
                                " skipped, 0 failed, 0 ignored");
    for (const auto& [in, out] : discs) {
        const std::string how = left.contains(out)
                                    ? "skipped    " + in + " -> " + out + " (output exists)"
                                    : "converted  " + in + " -> " + out;
        EXPECT_NE(std::find(lines.begin(), lines.end(), how), lines.end()) << how << "\n" << r.out;
        EXPECT_EQ(read_whole(dst / out), expected[out]) << out;
    }
}

// Conversions running at once each record their temporary output; a signal removes all.
TEST(Collection, SignalRemovesEveryRecordedTemporaryFile) {
    temp_dir dir;
    const std::vector<fs::path> temps{dir / ".a.img.1", dir / ".b.img.2", dir / "sub/.c.img.3"};
    fs::create_directories(dir / "sub");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        fileio::signal_cleanup cleanup;
        for (const auto& t : temps) {
            const fileio::signals_held held;
            if (!cleanup.add_file(t.string())) {
                _exit(2);
            }
            std::ofstream(t) << "partial";
        }
        std::raise(SIGTERM);
        _exit(3);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(wstatus)) << WEXITSTATUS(wstatus);
    EXPECT_EQ(WTERMSIG(wstatus), SIGTERM);
    for (const auto& t : temps) {
        EXPECT_FALSE(fs::exists(t)) << t;
    }
}

// A signal taken on one thread while another is between creating its temporary file
// and recording it: the handler waits for that change to finish, then removes the file.
TEST(Collection, SignalWaitsForAFileBeingRecordedOnAnotherThread) {
    temp_dir dir;
    const fs::path temp = dir / ".a.img.1";
    const fs::path other = dir / ".b.img.2"; // recorded first: the handler is in place
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        fileio::signal_cleanup main_cleanup;
        if (!main_cleanup.add_file(other.string())) {
            _exit(2);
        }
        std::ofstream(other) << "partial";
        std::atomic<bool> created{false};
        std::thread worker([&] {
            fileio::leave_ending_signals_to_other_threads();
            fileio::signal_cleanup cleanup;
            const fileio::signals_held held;
            std::ofstream(temp) << "partial";
            created = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (!cleanup.add_file(temp.string())) {
                _exit(2);
            }
        });
        while (!created) {
            std::this_thread::yield();
        }
        kill(getpid(), SIGTERM); // taken here: the worker blocks it
        worker.join();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        _exit(3);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(wstatus)) << WEXITSTATUS(wstatus);
    EXPECT_EQ(WTERMSIG(wstatus), SIGTERM);
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_FALSE(fs::exists(other));
}

// In a collection, the scan and the conversions together decompress no entry of an
// archive more than twice: the scan's listing serves the conversions. (Entries over
// 1 MiB: a smaller one is read whole while listing, in case it is a descriptor.)
TEST(Collection, ArchivedDiscsAreDecompressedAtMostTwice) {
    temp_dir dir;
    const fs::path src = dir / "src";
    fs::create_directories(src);
    // Entry names differ between archives: passes are counted by entry name.
    const auto pack = [&](const std::string& tool, const std::string& archive,
                          const fs::path& from) {
        const std::string command =
            "cd '" + from.string() + "' && " +
            (tool == "zip" ? "/usr/bin/zip -q -X '" + (src / archive).string() + "' *"
                           : "/usr/bin/7z a -bd -bso0 -mx=1 '" + (src / archive).string() + "' .");
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    };
    for (const std::string tool : {"zip", "7z"}) {
        const fs::path sheets = dir / ("sheets-" + tool);
        fs::create_directories(sheets);
        for (const int n : {1, 2}) {
            const std::string stem = tool + " sheet " + std::to_string(n);
            write_cue(sheets, stem + ".cue",
                      {cue_filled_file(stem + ".bin", 1, "MODE1/2352", 500 + n, 50 + n)});
        }
        pack(tool, "Sheets." + tool, sheets);
        const fs::path images = dir / ("images-" + tool);
        fs::create_directories(images);
        for (const int n : {1, 2}) {
            write_file(images / (tool + " image " + std::to_string(n) + ".iso"),
                       iso_image(600 + n, 60 + n));
            nrg_disc nero;
            nero.sessions = {{nrg_filled_track(1, 4, 0, 500 + n, 70 + n)}};
            write_nrg(images, tool + " nero " + std::to_string(n) + ".nrg", nero);
        }
        pack(tool, "Images." + tool, images);
    }
    const fs::path one = dir / "one";
    fs::create_directories(one);
    write_file(one / "alone.iso", iso_image(600, 80));
    pack("zip", "One.zip", one);

    const archive::pass_count counted;
    const int saved = dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    ASSERT_TRUE(saved >= 0 && null >= 0 && dup2(null, 1) == 1);
    collection::settings two_jobs;
    two_jobs.jobs = 2;
    const int status = collection::run(src.string(), (dir / "dst").string(), two_jobs);
    std::fflush(stdout);
    dup2(saved, 1);
    ::close(saved);
    ::close(null);
    EXPECT_EQ(status, 0);
    const auto passes = counted.by_name();
    EXPECT_EQ(passes.size(), 17u); // every entry read
    for (const auto& [name, n] : passes) {
        EXPECT_LE(n, 2u) << name;
    }
}

} // namespace

// A multi-disc game in one archive: each disc converts into a folder named after the
// archive, to the bytes its unpacked cue set gives alone; as a single input the same
// archive is refused.
TEST(Collection, ArchiveOfSeveralDiscs) {
    temp_dir dir;
    const fs::path unpacked = dir / "unpacked";
    const fs::path src = dir / "src";
    fs::create_directories(unpacked);
    fs::create_directories(src / "sub");
    for (const int n : {1, 2}) {
        const std::string stem = "Game (Disc " + std::to_string(n) + ")";
        write_cue(unpacked, stem + ".cue",
                  {cue_filled_file(stem + ".bin", 1, "MODE1/2352", 20 + n, 40 + n)});
    }
    const std::string zip = "cd '" + unpacked.string() + "' && /usr/bin/zip -q -X '" +
                            (src / "sub" / "Game.zip").string() + "' *.cue *.bin";
    ASSERT_EQ(std::system(zip.c_str()), 0);

    const fs::path dst = dir / "dst";
    const auto r = run_discconv({src.string(), dst.string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const auto lines = lines_of(r.out);
    for (const int n : {1, 2}) {
        const std::string stem = "Game (Disc " + std::to_string(n) + ")";
        const std::string line =
            "converted  sub/Game.zip [" + stem + ".cue] -> sub/Game/" + stem + ".img";
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n"
                                                                            << r.out;
        EXPECT_EQ(read_whole(dst / "sub/Game" / (stem + ".img")),
                  converted_alone(unpacked / (stem + ".cue")))
            << stem;
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Summary: 2 converted, 0 skipped, 0 failed, 0 ignored");
    EXPECT_NE(failure_alone(src / "sub/Game.zip").find("several discs"), std::string::npos);
}
