// discinfo: shows, verifies, hashes and extracts output images of discconv.
#include "discinfo/audit.hpp"
#include "discinfo/discinfo.hpp"
#include "platform/args.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#ifndef DISCCONV_VERSION
// Stands in only when the build passes no version of its own, so that --version still has a string
// to print.
#define DISCCONV_VERSION "unknown"
#endif

namespace discinfo {

// Goes to standard error so that a report or JSON on standard output is not mixed with it.
void error(const std::string& path, const std::string& what) {
    std::fprintf(stderr, "discinfo: %s: %s\n", path.c_str(), what.c_str());
}

} // namespace discinfo

namespace {

// Printed to standard error after a refused command line, and to standard output ahead of `help`
// for --help.
constexpr const char* usage =
    "Usage: discinfo [--json] IMAGE\n"
    "       discinfo --verify IMAGE\n"
    "       discinfo --hash IMAGE\n"
    "       discinfo --extract DIR IMAGE\n"
    "       discinfo [--json] --dat DATFILE [--dat DATFILE...] IMAGE\n"
    "       discinfo --extract DIR --dat DATFILE IMAGE\n"
    "       discinfo [--verify] [--hash] [--dat DATFILE]... [--json] [-j N] [--shard I/N]\n"
    "                PATH...\n"
    "       discinfo --help | --version\n";

// The second half of --help. It carries no synopsis because main prints `usage` and a blank line
// first.
constexpr const char* help =
    "Shows, verifies, hashes and extracts disc images written by discconv, and any\n"
    "input discconv reads, as the image it would write (nothing is written).\n"
    "\n"
    "  discinfo IMAGE            disc type, tables of contents, sessions and regions\n"
    "  discinfo --json IMAGE     the same as JSON\n"
    "  discinfo --verify IMAGE   check the file's structure and every data sector\n"
    "                            (sync, address, mode, EDC, P/Q parity); audio sectors\n"
    "                            are not judged. Exit status 0 only when all is sound.\n"
    "  discinfo --hash IMAGE     CRC32, MD5 and SHA-1 of each track's stored sectors,\n"
    "                            split at INDEX 01: a track's pregap counts with the\n"
    "                            track before it, except where the track starts a\n"
    "                            region of the image (after a change between audio and\n"
    "                            data, or a hole), whose stored pregap counts with it.\n"
    "                            Redump's hash lists split tracks otherwise: compare\n"
    "                            with them through --dat.\n"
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
    "  discinfo [--verify] [--hash] [--dat DATFILE]... [--json] [-j N] [--shard I/N] PATH...\n"
    "                            many discs: each PATH an image, an input discconv\n"
    "                            reads, or a folder walked as discconv's collection mode\n"
    "                            walks one. Every disc is read once for all the checks\n"
    "                            asked (--verify when none is). A line per disc as it\n"
    "                            finishes (JSON Lines with --json), then a summary; exit\n"
    "                            status 0 only when every disc is sound and, with --dat,\n"
    "                            matches a game. -j N checks N discs at once; --shard I/N\n"
    "                            keeps disc k (0-based, sorted by path) when k mod N is\n"
    "                            I - 1.\n"
    "  discinfo --help           this text\n"
    "  discinfo --version        the version\n";

// Opens one image and hands it to the single command that `mode` names, compared as option text.
// `dir` is read only for --extract, so the other callers pass it empty. The command's return value
// becomes the exit status.
int run(const char* mode, const char* path, const std::string& dir) {
    discinfo::disc d;
    std::string why;
    if (!discinfo::open_any(path, {}, d, why)) {
        discinfo::error(path, why);
        // For --verify an image that does not open is itself a result, so the verdict also goes to
        // standard output, where a script looks for the report. The reason on standard error is
        // printed either way.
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
    // Whatever was not matched above lands here: "--json" gives JSON, and the empty string main
    // passes for a plain call gives the table.
    return discinfo::show(d, std::strcmp(mode, "--json") == 0);
}

// The command line as given: options in any order, "--opt=value" or "--opt value", and
// "--" before paths that start with a dash.
struct command {
    bool help = false, version = false;
    bool json = false, verify = false, hash = false;
    // Optional, so that an absent option differs from an empty value: "--extract=" leaves it set,
    // holding an empty string.
    std::optional<std::string> extract;
    std::vector<std::string> dats;
    std::optional<unsigned> jobs;
    std::optional<std::pair<unsigned, unsigned>> shard;
    std::vector<std::string> paths;
};

// Digits only, which turns away signs, spaces and trailing text. The limit of six characters keeps
// the value at 999999 or less, so std::stoul below cannot throw and the cast loses nothing. "007"
// gives 7, "1000000" gives null.
std::optional<unsigned> number(const std::string& s) {
    if (s.empty() || s.size() > 6 ||
        !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return static_cast<unsigned>(std::stoul(s));
}

// Fills `c`; false with what is wrong in `why`.
bool parse(int argc, char** argv, command& c, std::string& why) {
    // Set by "--" and not cleared again: each later argument is a path, even one that reads like
    // an option.
    bool only_paths = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // A lone "-" and an empty argument count as paths too, not as options.
        if (only_paths || a.empty() || a[0] != '-' || a == "-") {
            c.paths.push_back(a);
            continue;
        }
        if (a == "--") {
            only_paths = true;
            continue;
        }
        // Splits an attached value from the option. "--shard=2/4" becomes "--shard" and "2/4", and
        // "-j8" becomes "-j" and "8". The cut is at the first '=', so "--dat=a=b.dat" keeps
        // "a=b.dat" whole.
        std::string name = a;
        std::optional<std::string> value;
        if (const std::size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
        } else if (a.rfind("-j", 0) == 0 && a.size() > 2) {
            name = "-j";
            value = a.substr(2);
        }
        const bool takes = name == "--dat" || name == "--extract" || name == "-j" ||
                           name == "--jobs" || name == "--shard";
        if (!takes && value) {
            why = "option " + name + " takes no value";
            return false;
        }
        // With no attached value the next argument is taken as it stands, even when it starts with
        // a dash. Stepping `i` over it keeps the loop from reading it again as a path or an
        // option. Past this point an option that takes a value has one, so the branches below can
        // dereference `value`.
        if (takes && !value) {
            if (i + 1 >= argc) {
                why = "option " + name + " needs a value";
                return false;
            }
            value = argv[++i];
        }
        // True when the option was not seen before; otherwise fills `why` for the caller to return
        // false. --dat does not use it because its values add up, and for -j and --shard a later
        // value replaces the earlier one.
        const auto once = [&](bool seen) {
            if (seen) {
                why = "option " + name + " given twice";
            }
            return !seen;
        };
        if (name == "--help" || name == "-h") {
            c.help = true;
        } else if (name == "--version") {
            c.version = true;
        } else if (name == "--json") {
            if (!once(c.json)) {
                return false;
            }
            c.json = true;
        } else if (name == "--verify") {
            if (!once(c.verify)) {
                return false;
            }
            c.verify = true;
        } else if (name == "--hash") {
            if (!once(c.hash)) {
                return false;
            }
            c.hash = true;
        } else if (name == "--dat") {
            c.dats.push_back(*value);
        } else if (name == "--extract") {
            if (!once(c.extract.has_value())) {
                return false;
            }
            c.extract = *value;
        } else if (name == "-j" || name == "--jobs") {
            const std::optional<unsigned> n = number(*value);
            if (!n || *n == 0 || *n > 256) {
                why = "-j wants a number of discs at once from 1 to 256, not \"" + *value + "\"";
                return false;
            }
            c.jobs = *n;
        } else if (name == "--shard") {
            // Without a slash both halves stay null and the check below refuses the value. The
            // split is at the first slash, so "1/2/3" leaves "2/3" for N, which number() rejects.
            const std::size_t slash = value->find('/');
            const std::optional<unsigned> k =
                slash == std::string::npos ? std::nullopt : number(value->substr(0, slash));
            const std::optional<unsigned> n =
                slash == std::string::npos ? std::nullopt : number(value->substr(slash + 1));
            // 1 <= I <= N also rules out N = 0, so a stored shard count can be divided by. "4/4"
            // passes; "0/4" and "5/4" do not.
            if (!k || !n || *k < 1 || *k > *n) {
                why = "--shard wants I/N with 1 <= I <= N, not \"" + *value + "\"";
                return false;
            }
            c.shard = std::pair{*k, *n};
        } else {
            why = "unknown option " + name;
            return false;
        }
    }
    return true;
}

// Returns `status` unchanged so that main can report and leave in one statement.
int usage_error(const std::string& why, int status) {
    std::fprintf(stderr, "discinfo: %s\n", why.c_str());
    std::fputs(usage, stderr);
    return status;
}

} // namespace

int main(int argc, char** argv) {
    // Comes before anything reads the arguments, so that the scan for --dat and parse both work on
    // the returned array.
    argv = platform::utf8_arguments(argc, argv);
    // A file past the size limit (`ulimit -f`) is a failed write, reported and cleaned
    // up, rather than a signal that ends the run.
    std::signal(SIGXFSZ, SIG_IGN);
    command c;
    std::string why;
    // A DAT check refuses unusable input with status 2, as it always has.
    const int bad = std::any_of(argv + 1, argv + argc,
                                [](const char* a) { return std::strncmp(a, "--dat", 5) == 0; })
                        ? 2
                        : 1;
    // `bad` comes from the raw arguments because parse stops at the first error: in "--bogus --dat
    // x" it fails before `c.dats` is filled, yet the status is 2.
    if (!parse(argc, argv, c, why)) {
        return usage_error(why, bad);
    }
    // Answered ahead of the check for paths, so --help and --version succeed with no image named.
    // A command line that parse refuses does not get this far.
    if (c.help) {
        std::fputs(usage, stdout);
        std::fputs("\n", stdout);
        std::fputs(help, stdout);
        return 0;
    }
    if (c.version) {
        std::printf("discinfo %s\n", DISCCONV_VERSION);
        return 0;
    }
    if (c.paths.empty()) {
        return usage_error("no image given", bad);
    }
    // Tests whether the options were given, not their values: even "-j 1" selects the many-disc
    // form for a single image.
    const bool many = c.jobs || c.shard;
    if (c.extract) {
        if (c.paths.size() != 1 || many || c.verify || c.hash) {
            return usage_error("--extract takes one image and no other check", bad);
        }
        if (c.json) {
            return usage_error("--extract writes files, not JSON", bad);
        }
        // The directory goes as a pointer because its presence is what tells dat_check to extract.
        // JSON was refused just above, hence the plain false.
        if (!c.dats.empty()) {
            return discinfo::dat_check(c.paths[0], c.dats, false, &*c.extract);
        }
        return run("--extract", c.paths[0].c_str(), *c.extract);
    }
    // One file and one question: the single-image forms, whose output scripts rely on.
    std::error_code ec;
    // Counts kinds of check, not options: three --dat count as one, while --verify with --hash
    // makes two and goes to the audit, which reads the disc once for both.
    const int asked = (c.verify ? 1 : 0) + (c.hash ? 1 : 0) + (c.dats.empty() ? 0 : 1);
    // --json with --verify or --hash goes to the audit, since verify() and hash() have no JSON
    // form. The error-code overload of is_directory returns false for a missing path instead of
    // throwing, so such a path reaches the single-image commands and is reported there.
    if (!many && c.paths.size() == 1 && asked <= 1 &&
        !std::filesystem::is_directory(c.paths[0], ec) && !(c.json && (c.verify || c.hash))) {
        if (!c.dats.empty()) {
            return discinfo::dat_check(c.paths[0], c.dats, c.json, nullptr);
        }
        // At most one of the two checks is set here and neither together with --json, so the order
        // of the tests drops no request.
        return run(c.verify ? "--verify"
                   : c.hash ? "--hash"
                   : c.json ? "--json"
                            : "",
                   c.paths[0].c_str(), {});
    }
    discinfo::audit_options o;
    // With no check named, as for a folder given alone or with only --json, the discs are
    // verified.
    o.verify = c.verify || asked == 0;
    o.hash = c.hash;
    o.json = c.json;
    o.dats = c.dats;
    o.jobs = c.jobs.value_or(1);
    if (c.shard) {
        o.shard = c.shard->first;
        o.shards = c.shard->second;
    }
    o.paths = c.paths;
    return discinfo::audit(o);
}
