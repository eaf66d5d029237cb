/*
 * Runs programs in child processes and works out by hand what they should produce. run_program and
 * run_on_terminal both fork, redirect the three standard descriptors, exec and collect the exit
 * status and the output; one sends standard output to a file, the other to a pseudo-terminal.
 * Their capture files live in a temp_dir local to the call, so they are read before it returns.
 * expected_image assembles a header, TOC blocks and sector regions from a list of tracks, and
 * expected_stdout replays a conversion's progress using progress_line and progress_erase.
 */
#include "support.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace support {

temp_dir::temp_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "discconv-test-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, hence the writable string; afterwards it holds the
    // real folder name.
    if (mkdtemp(tmpl.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = tmpl;
}

temp_dir::~temp_dir() {
    // A destructor must not throw, so both calls report through `ec`, which is ignored. The
    // owner's rights come back first because remove_all cannot empty a folder that a test has made
    // unreadable or read-only.
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

bytes read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + p.string());
    }
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& p, const bytes& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + p.string());
    }
}

void write_text(const std::filesystem::path& p, const std::string& text) {
    write_file(p, bytes(text.begin(), text.end()));
}

bytes pattern(std::size_t size, std::uint32_t seed) {
    bytes b(size);
    // The added constant keeps seed 0 from starting at state 0, which the xorshift steps below
    // would never leave. The size plays no part in the state, so a short pattern is the beginning
    // of a longer one with the same seed.
    std::uint32_t x = seed * 2654435761u + 12345u;
    for (auto& v : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v = static_cast<std::uint8_t>(x >> 24);
    }
    return b;
}

void put_le16(bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_le32(bytes& b, std::uint32_t v) {
    put_le16(b, static_cast<std::uint16_t>(v));
    put_le16(b, static_cast<std::uint16_t>(v >> 16));
}
void put_be16(bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
void put_be32(bytes& b, std::uint32_t v) {
    put_be16(b, static_cast<std::uint16_t>(v >> 16));
    put_be16(b, static_cast<std::uint16_t>(v));
}
void put_be64(bytes& b, std::uint64_t v) {
    put_be32(b, static_cast<std::uint32_t>(v >> 32));
    put_be32(b, static_cast<std::uint32_t>(v));
}

std::string discconv_path() {
    return DISCCONV_EXE;
}

namespace {
// Unlike read_file, this gives an empty string for a file that cannot be opened, so a child that
// failed before creating its capture files still yields a result with its status.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
} // namespace

run_result run_discconv(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
    return run_program(discconv_path(), args, cwd);
}

run_result run_discconv_on_terminal(const std::vector<std::string>& args,
                                    const std::filesystem::path& cwd, unsigned columns) {
    return run_on_terminal(discconv_path(), args, cwd, columns);
}

run_result run_on_terminal(const std::string& exe, const std::vector<std::string>& args,
                           const std::filesystem::path& cwd, unsigned columns) {
    temp_dir capture;
    const auto err_path = capture / "stderr";
    // execv wants writable strings and a null pointer at the end. The pointers refer into
    // argv_store, which must therefore be complete before they are taken and stay unchanged until
    // the exec.
    std::vector<std::string> argv_store;
    argv_store.push_back(exe);
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    // O_NOCTTY keeps this terminal from becoming the controlling terminal of the test process.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        throw std::runtime_error("no pseudo-terminal");
    }
    // ptsname returns a static buffer, so the name is copied.
    const std::string slave_name = ptsname(master);
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        // In a session of its own the child has no controlling terminal, and the slave opened next
        // can take that place.
        setsid();
        const int slave = open(slave_name.c_str(), O_RDWR);
        const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int null_fd = open("/dev/null", O_RDONLY);
        if (slave < 0 || err_fd < 0 || null_fd < 0) {
            // _exit skips the exit handlers and the buffered output that the child inherited from
            // the test process. 127 is the status a shell gives for a command it could not run.
            _exit(127);
        }
        // Raw: the bytes the program writes arrive unchanged (no "\n" to "\r\n").
        termios t{};
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        winsize ws{};
        ws.ws_col = static_cast<unsigned short>(columns);
        ws.ws_row = 24;
        ioctl(slave, TIOCSWINSZ, &ws);
        if (dup2(slave, 1) < 0 || dup2(err_fd, 2) < 0 || dup2(null_fd, 0) < 0) {
            _exit(127);
        }
        close(master);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
            _exit(127);
        }
        // An inherited COLUMNS could take precedence over the window size set above.
        unsetenv("COLUMNS");
        execv(argv[0], argv.data());
        _exit(127);
    }
    run_result r;
    std::array<char, 4096> buf{};
    // Reading has to come before waitpid: a terminal buffers only a limited amount, and a child
    // blocked on a full buffer would never exit. The parent itself holds no slave descriptor, so
    // the read fails once the child's side is gone.
    for (;;) {
        const ssize_t n = read(master, buf.data(), buf.size());
        if (n > 0) {
            r.out.append(buf.data(), static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break; // EIO once the program's side is closed
        }
    }
    close(master);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // A child ended by a signal has no exit status; SIGABRT, number 6, shows as 134.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.err = slurp(err_path);
    return r;
}

std::string discinfo_path() {
    return DISCINFO_EXE;
}

run_result run_program(const std::string& exe, const std::vector<std::string>& args,
                       const std::filesystem::path& cwd) {
    temp_dir capture;
    // With files instead of pipes the child cannot block on a full pipe, so the parent can simply
    // wait and read both afterwards.
    const auto out_path = capture / "stdout";
    const auto err_path = capture / "stderr";
    std::vector<std::string> argv_store;
    argv_store.push_back(exe);
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        const int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int null_fd = open("/dev/null", O_RDONLY);
        if (out_fd < 0 || err_fd < 0 || null_fd < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0 ||
            dup2(null_fd, 0) < 0) {
            _exit(127);
        }
        // The captures are already open, so changing the folder does not affect them. A relative
        // `exe`, however, is resolved against `cwd`, and execv does not search PATH.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
            _exit(127);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    run_result r;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    return r;
}

std::string progress_line(int nr, int max_nr, int percent) {
    std::string bar(50, '-');
    // Two percent make one '=': 37 gives 18 of them. `percent` must be 0 to 100, as fill_n does
    // not check the bar's end.
    std::fill_n(bar.begin(), percent / 2, '=');
    std::array<char, 128> buf{};
    std::snprintf(buf.data(), buf.size(), "\r[%02d/%02d] [%s] %d%%", nr, max_nr, bar.c_str(),
                  percent);
    return buf.data();
}

std::string progress_erase() {
    // 65 is the width of the line at 100% with two-digit track numbers: 7 for the numbers, 52 for
    // the bar in brackets, 4 for "100%" and 2 spaces.
    return "\r" + std::string(65, ' ') + "\r";
}

namespace {
void put_fad24(bytes& b, std::size_t at, std::uint32_t fad) {
    // High byte first, unlike set_le32: 150 is stored as 00 00 96. Both helpers overwrite bytes
    // that must already exist.
    b[at] = static_cast<std::uint8_t>(fad >> 16);
    b[at + 1] = static_cast<std::uint8_t>(fad >> 8);
    b[at + 2] = static_cast<std::uint8_t>(fad);
}
void set_le32(bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}
// Sectors from the track's fad on.
std::uint32_t sectors_of(const model_track& t) {
    // Ten raw sectors with a pregap of 3 leave 7. A pregap larger than the raw data would wrap
    // around.
    return static_cast<std::uint32_t>(t.raw.size() / 2352) - t.pregap;
}
} // namespace

bytes expected_image(const std::vector<model_track>& tracks) {
    // TOC and session numbers count from 0, so the highest one plus 1 is the count. The list must
    // not be empty, since its last track supplies the end of the disc.
    int tocs = 0;
    int sessions = 0;
    bool data = false;
    for (const auto& t : tracks) {
        tocs = std::max(tocs, t.toc + 1);
        sessions = std::max(sessions, t.session + 1);
        data = data || (t.ctrl & 4) != 0;
    }
    bytes header(512, 0);
    set_le32(header, 0, 0xDC0001DC);
    // The first condition that holds decides: several TOCs outrank several sessions, which outrank
    // a data track.
    header[4] = tocs > 1 ? 0x80 : sessions > 1 ? 0x20 : data ? 0x10 : 0x00;
    header[5] = static_cast<std::uint8_t>(tocs);
    // One entry more than there are sessions: the entry at offset 8 holds the session count and
    // the end of the disc, and the sessions follow at 12, 16 and so on.
    header[6] = static_cast<std::uint8_t>(sessions + 1);
    const auto& last = tracks.back();
    header[8] = static_cast<std::uint8_t>(sessions);
    put_fad24(header, 9, last.fad + sectors_of(last));
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        if (i == 0 || tracks[i].session != tracks[i - 1].session) {
            const std::size_t at = 8 + 4 * (tracks[i].session + 1);
            header[at] = static_cast<std::uint8_t>(tracks[i].session + 1);
            put_fad24(header, at + 1, tracks[i].fad);
        }
    }

    bytes image = header;
    for (int toc = 0; toc < tocs; ++toc) {
        bytes block(512, 0);
        // 102 entries of 4 bytes: 99 tracks, then the first track at 396, the last at 400 and the
        // lead-out at 404. Track numbers without a track keep 0xFF.
        std::fill_n(block.begin(), 408, 0xFF);
        bool any = false;
        for (const auto& t : tracks) {
            if (t.toc != toc) {
                continue;
            }
            const std::uint8_t adr = static_cast<std::uint8_t>(t.ctrl * 16 + 1);
            const std::size_t e = 4 * (t.number - 1u);
            block[e] = adr;
            put_fad24(block, e + 1, t.fad);
            if (!any) {
                block[396] = adr;
                block[397] = t.number;
                block[398] = block[399] = 0;
                any = true;
            }
            // Written again for each track of this TOC, so the last one listed stays. The tracks
            // must be in ascending order.
            block[400] = adr;
            block[401] = t.number;
            block[402] = block[403] = 0;
            block[404] = adr;
            put_fad24(block, 405, t.fad + sectors_of(t));
        }
        image.insert(image.end(), block.begin(), block.end());
    }

    int region = -1;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        const auto& t = tracks[i];
        // A region goes on only while the control value is the same and the sectors follow
        // directly. After 12 sectors from FAD 150, a track at 165 with a pregap of 3 starts at 162
        // and joins.
        const std::uint32_t first = t.fad - t.pregap;
        const bool starts = i == 0 || t.ctrl != tracks[i - 1].ctrl ||
                            first != tracks[i - 1].fad + sectors_of(tracks[i - 1]);
        if (starts) {
            // Regions begin on 512-byte boundaries, because their entry stores the position as a
            // count of 512-byte units. With one TOC block the first region lies at byte 1024 and
            // stores 2.
            image.resize((image.size() + 511) / 512 * 512, 0);
            ++region;
            const std::size_t at = 32 + 8 * static_cast<std::size_t>(region);
            set_le32(image, at,
                     (first & 0xFFFFFF) | (std::uint32_t{t.ctrl} << 24) |
                         (t.toc ? 0x80000000u : 0));
            set_le32(image, at + 4, static_cast<std::uint32_t>(image.size() / 512));
        }
        image.insert(image.end(), t.raw.begin(), t.raw.end());
    }
    image.resize((image.size() + 511) / 512 * 512, 0);
    // The region count is known only now, so it is patched into the header copied earlier.
    image[7] = static_cast<std::uint8_t>(region + 1);
    return image;
}

std::string expected_stdout(const std::string& layout,
                            const std::vector<std::pair<unsigned, std::uint32_t>>& tracks,
                            const std::string& before_progress) {
    std::string out = "Input appears to be a " + layout + " file\n" + before_progress;
    std::uint64_t total = 0;
    unsigned max_nr = 0;
    for (const auto& [nr, sectors] : tracks) {
        total += sectors;
        max_nr = std::max(max_nr, nr);
    }
    std::uint64_t complete = 0;
    int shown = -1;
    const auto percent = [&] {
        // Nothing to convert counts as complete, which also avoids dividing by zero.
        return total == 0 ? 100 : static_cast<int>(complete * 100 / total);
    };
    for (const auto& [nr, sectors] : tracks) {
        const std::uint64_t base = complete;
        // Each track begins with a line even when the percentage has not moved, since the track
        // number has.
        out += progress_line(static_cast<int>(nr), static_cast<int>(max_nr), shown = percent());
        // Progress advances 16 sectors at a time and draws only when the percentage changes. For
        // tracks of 12, 10 and 8 sectors the first shows 0%, then 12 * 100 / 30 = 40%. The min
        // keeps the last step from counting past the track's end.
        for (std::uint32_t done = 0;; done += 16) {
            complete = base + std::min<std::uint64_t>(done, sectors);
            if (percent() != shown) {
                out += progress_line(static_cast<int>(nr), static_cast<int>(max_nr),
                                     shown = percent());
            }
            if (done >= sectors) {
                break;
            }
        }
    }
    return out + progress_erase() + "Conversion complete\n";
}

} // namespace support
