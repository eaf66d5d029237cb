// discinfo: shows, verifies, hashes and extracts output images of discconv.
#include "discinfo/discinfo.hpp"
#include "platform/args.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#ifndef DISCCONV_VERSION
#define DISCCONV_VERSION "unknown"
#endif

namespace discinfo {

void error(const std::string& path, const std::string& what) {
    std::fprintf(stderr, "discinfo: %s: %s\n", path.c_str(), what.c_str());
}

} // namespace discinfo

namespace {

constexpr const char* usage = "Usage: discinfo [--json] IMAGE\n"
                              "       discinfo --verify IMAGE\n"
                              "       discinfo --hash IMAGE\n"
                              "       discinfo --extract DIR IMAGE\n"
                              "       discinfo [--json] --dat DATFILE [--dat DATFILE...] IMAGE\n"
                              "       discinfo --extract DIR --dat DATFILE IMAGE\n"
                              "       discinfo --help | --version\n";

constexpr const char* help =
    "Shows, verifies, hashes and extracts disc images written by discconv.\n"
    "\n"
    "  discinfo IMAGE            disc type, tables of contents, sessions and regions\n"
    "  discinfo --json IMAGE     the same as JSON\n"
    "  discinfo --verify IMAGE   check the file's structure and every data sector\n"
    "                            (sync, address, mode, EDC, P/Q parity); audio sectors\n"
    "                            are not judged. Exit status 0 only when all is sound.\n"
    "  discinfo --hash IMAGE     CRC32, MD5 and SHA-1 of each track's stored sectors.\n"
    "                            A track's pregap counts with the track that follows it\n"
    "                            in the image, as the first sectors of its region;\n"
    "                            split-BIN dumps place pregaps differently, so a track's\n"
    "                            hash matches theirs only when the layouts agree.\n"
    "  discinfo --extract DIR IMAGE\n"
    "                            write IMAGE's stem .cue and one BIN of raw 2352-byte\n"
    "                            sectors per track into DIR; existing files are never\n"
    "                            overwritten.\n"
    "  discinfo --dat DATFILE IMAGE\n"
    "                            which game of a DAT (Logiqx XML or clrmamepro text,\n"
    "                            as Redump and TOSEC publish them; one or more --dat,\n"
    "                            a zip or 7z of them, or a folder of them) the image\n"
    "                            is: each track file of a game that fits the image's\n"
    "                            tracks, split as a cue sheet's set or as a GDI set,\n"
    "                            is placed by its size and its CRC32, MD5 and SHA-1\n"
    "                            compared. With --json for scripts. Exit status 0 when\n"
    "                            a game matches on every track file, 1 when none does,\n"
    "                            2 for unusable input.\n"
    "  discinfo --extract DIR --dat DATFILE IMAGE\n"
    "                            the matching game's track files under their DAT names\n"
    "                            and a cue sheet or .gdi into DIR, each file checked\n"
    "                            against the DAT before success is reported.\n"
    "  discinfo --help           this text\n"
    "  discinfo --version        the version\n";

int run(const char* mode, const char* path, const std::string& dir) {
    discinfo::disc d;
    std::string why;
    if (!discinfo::open_disc(path, d, why)) {
        discinfo::error(path, why);
        if (std::strcmp(mode, "--verify") == 0) {
            std::printf("%s: structure: %s\nFAILED\n", path, why.c_str());
        }
        return 1;
    }
    if (std::strcmp(mode, "--verify") == 0) {
        return discinfo::verify(d);
    }
    if (std::strcmp(mode, "--hash") == 0) {
        return discinfo::hash(d);
    }
    if (std::strcmp(mode, "--extract") == 0) {
        return discinfo::extract(d, dir);
    }
    return discinfo::show(d, std::strcmp(mode, "--json") == 0);
}

} // namespace

int main(int argc, char** argv) {
    argv = platform::utf8_arguments(argc, argv);
    // A file past the size limit (`ulimit -f`) is a failed write, reported and cleaned
    // up, rather than a signal that ends the run.
    std::signal(SIGXFSZ, SIG_IGN);
    const auto arg = [&](int i) { return std::string(argv[i]); };
    for (int i = 1; i < argc; ++i) {
        if (arg(i) == "--dat") {
            return discinfo::dat_main(argc, argv);
        }
    }
    if (argc == 2 && (arg(1) == "--help" || arg(1) == "-h")) {
        std::fputs(usage, stdout);
        std::fputs("\n", stdout);
        std::fputs(help, stdout);
        return 0;
    }
    if (argc == 2 && arg(1) == "--version") {
        std::printf("discinfo %s\n", DISCCONV_VERSION);
        return 0;
    }
    if (argc == 2 && argv[1][0] != '-') {
        return run("", argv[1], {});
    }
    if (argc == 3 && (arg(1) == "--json" || arg(1) == "--verify" || arg(1) == "--hash")) {
        return run(argv[1], argv[2], {});
    }
    if (argc == 4 && arg(1) == "--extract") {
        return run(argv[1], argv[3], argv[2]);
    }
    std::fputs(usage, stderr);
    return 1;
}
