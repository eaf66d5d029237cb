// The output path holds a complete image or what it held before; the console never
// spoils the image nor ends the run; nothing waits on a pipe; an extraction ended part
// way leaves nothing. The real executables, run from scripts and with their descriptors
// set up by hand.
#include "cdi_writer.hpp"
#include "cue_writer.hpp"
#include "dat_writer.hpp"
#include "gdi_writer.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <tuple>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace support;

// A process started with the given descriptors as its standard output and error (-1:
// a file in a folder of its own, read back into `out` / `err`), and standard input from
// /dev/null.
class process {
  public:
    process(const std::vector<std::string>& args, const std::filesystem::path& cwd, int out_fd = -1,
            int err_fd = -1) {
        const auto out_path = capture_ / "stdout";
        const auto err_path = capture_ / "stderr";
        std::vector<std::string> store = args;
        std::vector<char*> argv;
        for (auto& a : store) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            const int out = out_fd >= 0 ? out_fd : open(out_path.c_str(), O_WRONLY | O_CREAT, 0600);
            const int err = err_fd >= 0 ? err_fd : open(err_path.c_str(), O_WRONLY | O_CREAT, 0600);
            const int in = open("/dev/null", O_RDONLY);
            // Signals that dump core must not leave a core file among the outputs.
            const rlimit no_core{0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            if (out < 0 || err < 0 || in < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
                dup2(in, 0) < 0 || chdir(cwd.c_str()) != 0) {
                _exit(127);
            }
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    // A shell script with "$0" standing for the discconv executable.
    static std::vector<std::string> script(const std::string& text) {
        return {"/bin/sh", "-c", text, discconv_path()};
    }
    // `args` run as the unprivileged user "nobody" when the tests run as root.
    static std::vector<std::string> unprivileged(std::vector<std::string> args) {
        if (geteuid() == 0) {
            args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                       "--clear-groups", "--"});
        }
        return args;
    }

    // Waits for the end: the exit status, 128 + the signal that ended it, or -1 when it
    // took longer than `limit` (it is then killed).
    int wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int wstatus = 0;
        while (waitpid(pid_, &wstatus, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &wstatus, 0);
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    }
    pid_t pid() const { return pid_; }
    std::string out() const { return text_of(capture_ / "stdout"); }
    std::string err() const { return text_of(capture_ / "stderr"); }

  private:
    static std::string text_of(const std::filesystem::path& p) {
        if (!std::filesystem::exists(p)) {
            return {};
        }
        const auto b = read_file(p);
        return std::string(b.begin(), b.end());
    }
    temp_dir capture_;
    pid_t pid_ = -1;
};

// read_file, without going through the stream character by character: the images here
// run to megabytes.
bytes read_whole(const std::filesystem::path& p) {
    bytes b(std::filesystem::file_size(p));
    std::ifstream in(p, std::ios::binary);
    in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return b;
}

std::set<std::string> names_in(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// A disc of raw tracks (audio, or data after `data_from`) written as `name` in `dir`, and
// the image it must produce.
struct raw_disc {
    std::filesystem::path gdi;
    bytes image;
};
raw_disc make_raw_disc(const std::filesystem::path& dir, const std::string& name,
                       const std::vector<std::uint32_t>& sectors, std::uint32_t seed) {
    std::vector<gdi_entry> entries;
    std::vector<model_track> model;
    std::uint32_t lba = 0;
    for (std::size_t i = 0; i < sectors.size(); ++i) {
        const auto number = static_cast<unsigned>(i + 1);
        gdi_entry e = gdi_filled_entry(number, lba, 0, sectors[i], seed + number);
        e.name = name + "-" + std::to_string(number) + ".bin";
        model_track m;
        m.number = static_cast<std::uint8_t>(number);
        m.fad = lba + 150;
        m.raw = e.data;
        entries.push_back(std::move(e));
        model.push_back(std::move(m));
        lba += sectors[i];
    }
    return {write_gdi(dir, name + ".gdi", entries), expected_image(model)};
}

TEST(Console, ClosedDescriptorsNeverReceiveTheImage) {
    temp_dir dir;
    const auto disc = make_raw_disc(dir.path(), "d", {40}, 1);
    for (const std::string redirections : {"<&- >&-", "<&- >&- 2>&-", "2>&-", "<&-"}) {
        std::filesystem::remove(dir / "out.img");
        process p(process::script("\"$0\" d.gdi out.img " + redirections), dir.path());
        EXPECT_EQ(p.wait(), 0) << redirections;
        EXPECT_EQ(read_file(dir / "out.img"), disc.image) << redirections;
    }
}

TEST(Console, OutputThatIsTheConsoleIsRefusedBeforeAnythingIsWritten) {
    temp_dir dir;
    make_raw_disc(dir.path(), "d", {40}, 1);
    const std::string keep = "an earlier file";
    const auto refusal = [](const std::string& path, const std::string& console) {
        return "Output file \"" + path + "\" is the " + console +
               "; refusing to write the image into it\n";
    };
    struct Case {
        std::string script;
        std::string error;        // on standard error, when it is not the output
        std::string left_in_file; // out.img afterwards
    };
    const Case cases[] = {
        {"\"$0\" d.gdi out.img >> out.img", refusal("out.img", "standard output"), keep},
        {"\"$0\" d.gdi /dev/stdout >> out.img", refusal("/dev/stdout", "standard output"), keep},
        {"\"$0\" d.gdi out.img > out.img", refusal("out.img", "standard output"), ""},
        // Standard error is the output: the refusal is all the file holds.
        {"\"$0\" d.gdi /dev/stderr 2>> out.img", "",
         keep + refusal("/dev/stderr", "standard error")},
        {"\"$0\" d.gdi out.img 2>> out.img", "", keep + refusal("out.img", "standard error")},
    };
    for (const auto& c : cases) {
        write_text(dir / "out.img", keep);
        process p(process::script(c.script), dir.path());
        EXPECT_EQ(p.wait(), 1) << c.script;
        EXPECT_EQ(p.err(), c.error) << c.script;
        const auto left = read_file(dir / "out.img");
        EXPECT_EQ(std::string(left.begin(), left.end()), c.left_in_file) << c.script;
    }

    // A character device holds no image to spoil.
    process p(process::script("\"$0\" d.gdi /dev/stdout > /dev/null"), dir.path());
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(p.err(), "");
}

TEST(Console, AReaderThatWentAwayDoesNotEndTheRun) {
    temp_dir dir;
    const auto disc = make_raw_disc(dir.path(), "d", {300}, 1);
    write_text(dir / "bad.gdi", "1\n1 0 0 2352 missing.bin 0\n");
    struct Case {
        const char* input;
        bool closed_stderr; // standard error into the closed pipe as well
        int status;
    };
    for (const Case c :
         {Case{"d.gdi", false, 0}, Case{"d.gdi", true, 0}, Case{"bad.gdi", true, 1}}) {
        std::filesystem::remove(dir / "out.img");
        int pipe_fds[2];
        ASSERT_EQ(pipe(pipe_fds), 0);
        close(pipe_fds[0]); // every write to the pipe now fails
        process p({discconv_path(), c.input, "out.img"}, dir.path(), pipe_fds[1],
                  c.closed_stderr ? pipe_fds[1] : -1);
        close(pipe_fds[1]);
        EXPECT_EQ(p.wait(), c.status) << c.input;
        if (c.status == 0) {
            EXPECT_EQ(read_file(dir / "out.img"), disc.image);
        }
    }

    // The usual way to meet it.
    std::filesystem::remove(dir / "out.img");
    process p(process::script("{ \"$0\" d.gdi out.img; echo $? > status; } | head -c1 >/dev/null"),
              dir.path());
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(read_file(dir / "status"), (bytes{'0', '\n'}));
    EXPECT_EQ(read_file(dir / "out.img"), disc.image);
}

TEST(Output, FailedRunLeavesTheEarlierOutputAsItWas) {
    temp_dir dir;
    const auto earlier = make_raw_disc(dir.path(), "d", {40}, 1);
    write_file(dir / "out.img", earlier.image);
    // Track data cut short behind a whole descriptor: the run fails part way through
    // writing the image.
    const cdi_track audio = cdi_filled_track(0, cdi_2352, 0, 20, 1);
    const auto whole = cdi_disc(cdi_v6, {{audio}});
    write_cdi(dir / "full.cdi", whole);
    const bytes full = read_file(dir / "full.cdi");
    bytes cut = full;
    cut.erase(cut.begin() + 18 * 2352, cut.begin() + 20 * 2352); // the last two sectors
    write_file(dir / "cut.cdi", cut);
    std::filesystem::remove(dir / "full.cdi");
    const auto before = names_in(dir.path());

    process p({discconv_path(), "cut.cdi", "out.img"}, dir.path());
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(p.err(), "Incomplete read from input file\n" + (dir / "cut.cdi").string() +
                           ": file ends at sector 18 of 20\n");
    EXPECT_EQ(p.out().find("Conversion complete"), std::string::npos);
    EXPECT_EQ(read_file(dir / "out.img"), earlier.image);
    EXPECT_EQ(names_in(dir.path()), before) << "no temporary file is left behind";
}

TEST(Output, ReplacedOutputKeepsItsPermissionsAndLinks) {
    temp_dir dir;
    const auto disc = make_raw_disc(dir.path(), "d", {20}, 1);
    std::filesystem::create_directory(dir / "sub");
    struct Case {
        std::string script;
        const char* output;  // the file that must hold the image
        mode_t mode;         // its permissions afterwards
        mode_t earlier_mode; // 0: no earlier file
    };
    const Case cases[] = {
        {"umask 027; exec \"$0\" d.gdi new.img", "new.img", 0640, 0},
        {"umask 0; exec \"$0\" d.gdi sub/new.img", "sub/new.img", 0666, 0},
        {"umask 077; exec \"$0\" d.gdi old.img", "old.img", 0604, 0604},
        // Through a link in another folder: the link stays, its target is replaced.
        {"umask 077; exec \"$0\" d.gdi link.img", "sub/target.img", 0664, 0664},
    };
    std::filesystem::create_symlink("sub/target.img", dir / "link.img");
    for (const auto& c : cases) {
        if (c.earlier_mode != 0) {
            write_text(dir / c.output, "earlier");
            ASSERT_EQ(chmod((dir / c.output).c_str(), c.earlier_mode), 0);
        }
        process p(process::script(c.script), dir.path());
        EXPECT_EQ(p.wait(), 0) << c.script << p.err();
        EXPECT_EQ(read_file(dir / c.output), disc.image) << c.script;
        struct stat st {};
        ASSERT_EQ(stat((dir / c.output).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.mode) << c.script;
    }
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.img"));
    EXPECT_EQ(names_in(dir / "sub"), (std::set<std::string>{"new.img", "target.img"}));
}

TEST(Output, InterruptedRunLeavesTheEarlierOutputAsItWas) {
    temp_dir dir;
    make_raw_disc(dir.path(), "d", {2000}, 1);
    const bytes earlier = pattern(5000, 9);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                          SIGPROF, SIGXCPU, SIGPWR, SIGRTMIN + 3}) {
        write_file(dir / "out.img", earlier);
        const auto before = names_in(dir.path());
        // Standard output is a pipe of one page that nobody reads: the progress line
        // fills it and the run stops in the middle of writing the image, for as long as
        // it takes to deliver the signal.
        int pipe_fds[2];
        ASSERT_EQ(pipe(pipe_fds), 0);
        const int pipe_size = fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096);
        if (pipe_size < 0 || pipe_size > 4096) {
            GTEST_SKIP() << "pipes here hold more than the progress line writes";
        }
        process p({discconv_path(), "d.gdi", "out.img"}, dir.path(), pipe_fds[1]);
        close(pipe_fds[1]);
        // Wait for the temporary file, then end the run.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (names_in(dir.path()).size() == before.size() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(names_in(dir.path()).size(), before.size() + 1) << "a temporary file appeared";
        kill(p.pid(), sig);
        EXPECT_EQ(p.wait(), 128 + sig);
        close(pipe_fds[0]);
        EXPECT_EQ(read_file(dir / "out.img"), earlier) << sig;
        EXPECT_EQ(names_in(dir.path()), before) << sig;
    }
}

TEST(Output, FileSizeLimitFailsTheWriteAndLeavesNothing) {
    temp_dir dir;
    make_raw_disc(dir.path(), "d", {2000}, 1);
    const bytes earlier = pattern(5000, 9);
    write_file(dir / "out.img", earlier);
    const auto before = names_in(dir.path());
    process p(process::script("ulimit -f 1000 && exec \"$0\" d.gdi out.img"), dir.path());
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(p.err().rfind("Failed to write to output file\n", 0), 0u) << p.err();
    EXPECT_EQ(read_file(dir / "out.img"), earlier);
    EXPECT_EQ(names_in(dir.path()), before);
}

// A cut-short image: the run fails part way through writing the image.
std::filesystem::path make_failing_input(const std::filesystem::path& dir) {
    const cdi_track audio = cdi_filled_track(0, cdi_2352, 0, 20, 1);
    write_cdi(dir / "full.cdi", cdi_disc(cdi_v6, {{audio}}));
    bytes cut = read_file(dir / "full.cdi");
    cut.erase(cut.begin() + 18 * 2352, cut.begin() + 20 * 2352); // the last two sectors
    std::filesystem::remove(dir / "full.cdi");
    write_file(dir / "cut.cdi", cut);
    return dir / "cut.cdi";
}

TEST(Output, LinkToANewFileGetsTheImageOnlyOnSuccess) {
    temp_dir dir;
    const auto disc = make_raw_disc(dir.path(), "d", {30}, 1);
    make_failing_input(dir.path());
    std::filesystem::create_directory(dir / "sub");
    std::filesystem::create_directory(dir / "other");
    struct Case {
        std::vector<std::pair<std::string, std::string>> links; // link, where it points
        std::string output;
        std::string target; // the file the image lands in
    };
    const Case cases[] = {
        {{{"link.img", "sub/target.img"}}, "link.img", "sub/target.img"},
        // A chain of relative links, each read from its own folder.
        {{{"other/first.img", "../second.img"}, {"second.img", "sub/chained.img"}},
         "other/first.img",
         "sub/chained.img"},
    };
    for (const auto& c : cases) {
        for (const auto& [link, to] : c.links) {
            std::filesystem::create_symlink(to, dir / link);
        }
        const auto before = names_in(dir / "sub");
        process failing({discconv_path(), "cut.cdi", c.output}, dir.path());
        EXPECT_EQ(failing.wait(), 1) << c.output;
        EXPECT_EQ(names_in(dir / "sub"), before) << c.output << ": nothing written";

        process p({discconv_path(), "d.gdi", c.output}, dir.path());
        EXPECT_EQ(p.wait(), 0) << c.output << p.err();
        EXPECT_EQ(read_file(dir / c.target), disc.image) << c.output;
        for (const auto& [link, to] : c.links) {
            EXPECT_TRUE(std::filesystem::is_symlink(dir / link)) << link;
        }
        auto after = names_in(dir / "sub");
        after.erase(std::filesystem::path(c.target).filename().string());
        EXPECT_EQ(after, before) << c.output << ": no temporary file is left behind";
    }
}

TEST(Output, OutputThatCannotBeReplacedIsRefusedBeforeAnythingIsRead) {
    temp_dir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const auto disc = make_raw_disc(dir.path(), "d", {30}, 1);
    const bool root = geteuid() == 0;
    const uid_t user = root ? 65534 : geteuid();
    const gid_t group = root ? 65534 : getegid();
    for (const char* folder : {"ro", "sticky", "mine"}) {
        std::filesystem::create_directory(dir / folder);
        write_text(dir / folder / "out.img", "earlier");
    }
    // Read-only for the user, who may still write the file itself.
    ASSERT_EQ(chown((dir / "ro").c_str(), user, group), 0);
    ASSERT_EQ(chown((dir / "ro/out.img").c_str(), user, group), 0);
    ASSERT_EQ(chmod((dir / "ro").c_str(), 0555), 0);
    // Sticky, as the system's temporary folder is: only the file's owner (or the
    // folder's) may replace it, whoever may write it.
    ASSERT_EQ(chmod((dir / "sticky").c_str(), 01777), 0);
    ASSERT_EQ(chmod((dir / "sticky/out.img").c_str(), 0666), 0);
    ASSERT_EQ(chmod((dir / "mine").c_str(), 01777), 0);
    ASSERT_EQ(chown((dir / "mine/out.img").c_str(), user, group), 0);
    struct Case {
        std::string output;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"ro/out.img", 1,
         "Output file \"ro/out.img\" cannot be replaced safely: folder \"ro\": Permission "
         "denied\n"},
        {"sticky/out.img", 1,
         "Output file \"sticky/out.img\" cannot be replaced safely: folder \"sticky\" is "
         "sticky and the file belongs to another user\n"},
        {"mine/out.img", 0, ""},
    };
    for (const auto& c : cases) {
        if (!root && c.output == "sticky/out.img") {
            continue; // the folder is ours: nothing stops the rename
        }
        const auto before = names_in(dir / std::filesystem::path(c.output).parent_path());
        process p(process::unprivileged({discconv_path(), "d.gdi", c.output}), dir.path());
        EXPECT_EQ(p.wait(), c.status) << c.output;
        EXPECT_EQ(p.err(), c.err) << c.output;
        EXPECT_EQ(names_in(dir / std::filesystem::path(c.output).parent_path()), before)
            << c.output;
        if (c.status == 0) {
            EXPECT_EQ(read_file(dir / c.output), disc.image);
        } else {
            EXPECT_EQ(p.out(), "") << c.output << ": refused before the input was read";
            const auto left = read_file(dir / c.output);
            EXPECT_EQ(std::string(left.begin(), left.end()), "earlier") << c.output;
        }
    }
}

TEST(Output, RootReplacingAnotherUsersFileKeepsItsOwner) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root may give a file to another user";
    }
    temp_dir dir;
    const auto disc = make_raw_disc(dir.path(), "d", {30}, 1);
    write_text(dir / "out.img", "earlier");
    ASSERT_EQ(chown((dir / "out.img").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod((dir / "out.img").c_str(), 0640), 0);
    process p({discconv_path(), "d.gdi", "out.img"}, dir.path());
    EXPECT_EQ(p.wait(), 0) << p.err();
    EXPECT_EQ(read_file(dir / "out.img"), disc.image);
    struct stat st {};
    ASSERT_EQ(stat((dir / "out.img").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(Output, ConcurrentRunsLeaveOneCompleteImage) {
    temp_dir dir;
    const auto a = make_raw_disc(dir.path(), "a", {2000}, 1);
    const auto b = make_raw_disc(dir.path(), "b", {900, 1000}, 2);
    const auto before = names_in(dir.path());
    // Runs long enough to overlap, a few times over.
    for (int round = 0; round < 4; ++round) {
        process first({discconv_path(), "a.gdi", "out.img"}, dir.path());
        process second({discconv_path(), "b.gdi", "out.img"}, dir.path());
        EXPECT_EQ(first.wait(), 0) << first.err();
        EXPECT_EQ(second.wait(), 0) << second.err();
        const auto image = read_whole(dir / "out.img");
        EXPECT_TRUE(image == a.image || image == b.image) << "round " << round;
        auto names = names_in(dir.path());
        names.erase("out.img");
        EXPECT_EQ(names, before);
    }
}

// Binds a listening socket at `path`, so that it exists in the file system.
int make_socket(const std::filesystem::path& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        return -1;
    }
    return fd;
}

TEST(Output, PipesSocketsAndFoldersAreRefusedWithoutWaiting) {
    temp_dir dir;
    make_raw_disc(dir.path(), "d", {5}, 1);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    const int sock = make_socket(dir / "sock");
    ASSERT_GE(sock, 0);
    std::filesystem::create_directory(dir / "folder");
    const std::string folder = dir.path().string() + "/";
    struct Case {
        std::string data_file; // the GDI entry's data file, or the output when empty
        std::string output;
        std::string out;
        std::string err;
    };
    const std::string recognised = "Input appears to be a GDI file\n";
    const Case cases[] = {
        {"", "fifo", "", "fifo: Not a seekable file\n"},
        {"", "sock", "", "sock: Not a seekable file\n"},
        {"fifo", "out.img", recognised, folder + "fifo: Not a seekable file\n"},
        {"sock", "out.img", recognised, folder + "sock: Not a seekable file\n"},
        {"folder", "out.img", recognised, folder + "folder: Is a directory\n"},
    };
    for (const auto& c : cases) {
        const std::string input = c.data_file.empty() ? "d.gdi" : "e.gdi";
        if (!c.data_file.empty()) {
            write_text(dir / "e.gdi", "1\n1 0 0 2352 " + c.data_file + " 0\n");
        }
        process p({discconv_path(), (dir / input).string(), c.output}, dir.path());
        EXPECT_EQ(p.wait(std::chrono::seconds(20)), 1) << c.data_file << c.output;
        EXPECT_EQ(p.out(), c.out) << c.data_file << c.output;
        EXPECT_EQ(p.err(), c.err) << c.data_file << c.output;
        EXPECT_FALSE(std::filesystem::exists(dir / "out.img"));
    }
    close(sock);
}

// CRC32 in hex of `size` zero bytes.
std::string zeros_crc(std::uint64_t size) {
    const bytes zeros(std::size_t{1} << 20);
    uLong crc = crc32(0, nullptr, 0);
    for (std::uint64_t left = size; left != 0;) {
        const auto n = static_cast<uInt>(std::min<std::uint64_t>(left, zeros.size()));
        crc = crc32(crc, zeros.data(), n);
        left -= n;
    }
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08lx", crc);
    return hex;
}

// Whatever reader made the tracks, a disc whose tracks hold no sector is refused after
// planning, with no image written.
TEST(Output, ADiscWithoutSectorsIsRefused) {
    temp_dir dir;
    gdi_entry at_end = gdi_filled_entry(1, 0, 0, 2, 1);
    at_end.offset = 2 * 2352;
    gdi_entry empty = gdi_filled_entry(1, 0, 0, 0, 2);
    const struct {
        const char* name;
        std::function<std::filesystem::path()> write;
        const char* layout;
    } cases[] = {
        {"GDI offset at the end of its file",
         [&] { return write_gdi(dir.path(), "end.gdi", {at_end}); }, "GDI"},
        {"GDI data file empty", [&] { return write_gdi(dir.path(), "empty.gdi", {empty}); }, "GDI"},
        {"DiscJuggler track of no sectors",
         [&] {
             const auto path = dir / "zero.cdi";
             write_cdi(path, cdi_disc(cdi_v5, {{cdi_filled_track(0, cdi_2352, 0, 0, 3, 2)}}));
             return path;
         },
         "DiscJuggler"},
    };
    for (const auto& c : cases) {
        const auto in = c.write();
        const auto out = dir / "out.img";
        const auto r = run_discconv({in.string(), out.string()});
        EXPECT_EQ(r.status, 1) << c.name << r.out;
        EXPECT_TRUE(r.out.starts_with(std::string("Input appears to be a ") + c.layout)) << c.name;
        EXPECT_EQ(r.err, "The disc holds no sectors\n") << c.name;
        EXPECT_FALSE(std::filesystem::exists(out)) << c.name;
    }
}

// An extraction ended by a signal part way leaves nothing of its run: neither the hidden
// files it was writing nor the folders it made, whether it writes the tracks as they are
// or as a DAT names them. The run is stopped while it writes its second file, sent the
// signal and let go.
TEST(Extract, InterruptedExtractionLeavesNothing) {
    namespace fs = std::filesystem;
    temp_dir dir;
    // Two silent tracks from sparse data files, the second long enough that writing it
    // takes a while.
    constexpr std::uint32_t short_track = 300;
    constexpr std::uint32_t long_track = 40000;
    fs::create_directories(dir / "set");
    std::vector<cue_file> files;
    dat_game game{"long", {}};
    for (const auto& [number, sectors] : {std::tuple{1u, short_track}, {2u, long_track}}) {
        const std::string name = "long (Track " + std::to_string(number) + ").bin";
        const std::uint64_t size = std::uint64_t{sectors} * 2352;
        write_file(dir / "set" / name, {});
        fs::resize_file(dir / "set" / name, size);
        cue_file f;
        f.name = name;
        f.write_data = false;
        cue_track t;
        t.number = number;
        f.tracks = {t};
        files.push_back(f);
        game.roms.push_back({name, std::to_string(size), zeros_crc(size), "", ""});
    }
    const run_result made =
        run_discconv({write_cue(dir / "set", "long.cue", files).string(), "long.img"}, dir.path());
    ASSERT_EQ(made.status, 0) << made.err;
    fs::remove_all(dir / "set");
    write_text(dir / "long.dat", dat_text({game}));
    fs::create_directory(dir / "there");
    const auto before = names_in(dir.path());

    const struct {
        int sig;
        std::string out; // the folder extracted to: one that exists, or two new ones
        bool dat;
    } cases[] = {
        {SIGINT, "there", false}, {SIGTERM, "new/deeper", false}, {SIGUSR1, "there", false},
        {SIGHUP, "there", true},  {SIGQUIT, "new/deeper", true},  {SIGRTMIN + 2, "there", true},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{discinfo_path(), "--extract", c.out};
        if (c.dat) {
            args.insert(args.end(), {"--dat", "long.dat"});
        }
        args.push_back("long.img");
        process p(args, dir.path());
        // Stopped once more than the first track's bytes are written.
        const fs::path out = dir / c.out;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::uint64_t written = 0;
        while (written <= std::uint64_t{short_track} * 2352 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            written = 0;
            std::error_code ec;
            for (fs::directory_iterator it(out, ec), end; !ec && it != end; it.increment(ec)) {
                std::error_code gone;
                const std::uintmax_t size = it->file_size(gone);
                written += gone ? 0 : size;
            }
        }
        kill(p.pid(), SIGSTOP);
        int status = 0;
        ASSERT_EQ(waitpid(p.pid(), &status, WUNTRACED), p.pid());
        ASSERT_TRUE(WIFSTOPPED(status)) << "the extraction ended before it could be stopped";
        std::set<std::string> hidden;
        for (const std::string& name : names_in(out)) {
            EXPECT_EQ(name.front(), '.') << c.sig << ": only hidden files before the end";
            hidden.insert(name);
        }
        EXPECT_FALSE(hidden.empty()) << c.sig;

        kill(p.pid(), c.sig);
        kill(p.pid(), SIGCONT);
        EXPECT_EQ(p.wait(), 128 + c.sig);
        EXPECT_EQ(p.out().find("Wrote"), std::string::npos) << c.sig << ": " << p.out();
        EXPECT_EQ(p.err(), "") << c.sig;
        EXPECT_EQ(names_in(dir.path()), before) << c.sig << " " << c.out;
        EXPECT_EQ(names_in(dir / "there"), std::set<std::string>{}) << c.sig << " " << c.out;
        fs::remove_all(dir / "new");
        fs::remove_all(dir / "there");
        fs::create_directory(dir / "there");
    }
}

} // namespace
