#include "collection/collection.hpp"
#include "discconv/discconv.hpp"
#include "main/hints.hpp"
#include "platform/args.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef DISCCONV_VERSION
#define DISCCONV_VERSION "unknown"
#endif

namespace {

// A process started with descriptor 0, 1 or 2 closed would hand that number to the
// first file it opens, and the console text would then land in that file (the output
// image, say). Each closed one gets /dev/null instead, lowest first, so that open()
// returns exactly the missing number.
bool console_descriptors_open() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        const int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null != fd) {
            return false;
        }
    }
    return true;
}

bool is_folder(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// A decimal number from 1 to `max`, or 0 when `text` is not one.
unsigned number_up_to(std::string_view text, unsigned max) {
    unsigned n = 0;
    if (text.empty()) {
        return 0;
    }
    for (const char c : text) {
        if (c < '0' || c > '9' || n > max) {
            return 0;
        }
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    return n <= max ? n : 0;
}

constexpr const char* help_text =
    "Converts an optical-disc image (CD or GD-ROM) into one image of raw 2352-byte\n"
    "sectors, or every disc under a folder into a mirror of that folder.\n"
    "\n"
    "Usage: discconv [OPTION]... INPUT OUTPUT\n"
    "       discconv [OPTION]... SRCDIR DESTDIR\n"
    "\n"
    "INPUT is a GDI descriptor, a Nero or DiscJuggler image, a cue sheet, a TOC file,\n"
    "a CloneCD or media descriptor, an ISO 9660, UDF or raw sector image, a CHD, or a\n"
    "zip or 7z archive holding one of these; the kind is recognised from its content.\n"
    "A folder as input converts every disc under it (existing outputs are skipped).\n"
    "\n"
    "Options:\n"
    "  -j, --jobs=N      with a folder: N conversions at once (1 to 256; default: one\n"
    "                    per core)\n"
    "      --shard=I/N   with a folder: convert only share I of N (the discs sorted by\n"
    "                    path, every Nth from the Ith), to split a collection between\n"
    "                    machines\n"
    "      --disc=NAME   the disc NAME (its cue sheet, GDI file or image, as named in\n"
    "                    the archive) of an archive that holds several\n"
    "  -q, --quiet       nothing on standard output; errors and warnings still show\n"
    "  -v, --verbose     with a folder: also name every file that is not a disc\n"
    "  -h, --help        this text\n"
    "  -V, --version     the version\n"
    "  --                what follows is INPUT and OUTPUT, even when it starts with '-'\n"
    "\n"
    "Exit status: 0 when every output was written completely, 1 otherwise. An output\n"
    "is written to a temporary file and renamed into place when complete.\n"
    "The companion discinfo shows, verifies, hashes and extracts the images.\n"
    "See man discconv for the messages and every input kind.\n";

struct options {
    unsigned jobs = 0; // 0: one per core
    bool jobs_given = false;
    bool quiet = false;
    bool verbose = false;
    std::optional<std::string> disc;
    std::optional<std::pair<unsigned, unsigned>> shard;
    bool help = false;
    bool version = false;
    std::vector<std::string> operands;
};

class usage_error {
  public:
    explicit usage_error(std::string what) : what_(std::move(what)) {}
    const std::string& what() const { return what_; }

  private:
    std::string what_;
};

// The shard "I/N", 1 <= I <= N <= 65536.
std::pair<unsigned, unsigned> shard_of(const std::string& text) {
    const std::size_t slash = text.find('/');
    if (slash != std::string::npos) {
        const unsigned n = number_up_to(std::string_view(text).substr(slash + 1), 65536);
        const unsigned i = number_up_to(std::string_view(text).substr(0, slash), n);
        if (n != 0 && i != 0) {
            return {i, n};
        }
    }
    throw usage_error("--shard takes I/N with 1 <= I <= N, not \"" + text + "\"");
}

void take_jobs(options& o, const std::string& text) {
    o.jobs = number_up_to(text, 256);
    if (o.jobs == 0) {
        throw usage_error("-j takes a number of conversions from 1 to 256, not \"" + text + "\"");
    }
    o.jobs_given = true;
}

// Options may come anywhere before `--`; short ones may be joined (`-qj2`), and a value
// follows its option as `-j 2`, `-j2`, `--jobs 2` or `--jobs=2`.
options parse(int argc, char** argv) {
    options o;
    int i = 1;
    const auto value_of = [&](const std::string& option) -> std::string {
        if (i + 1 >= argc) {
            throw usage_error("option '" + option + "' needs a value");
        }
        return argv[++i];
    };
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            for (++i; i < argc; ++i) {
                o.operands.emplace_back(argv[i]);
            }
            break;
        }
        if (arg.size() < 2 || arg[0] != '-') {
            o.operands.push_back(arg);
            continue;
        }
        if (arg[1] == '-') {
            const std::size_t eq = arg.find('=');
            const std::string name = arg.substr(0, eq);
            const std::optional<std::string> inline_value =
                eq == std::string::npos ? std::nullopt : std::optional(arg.substr(eq + 1));
            const auto flag = [&](bool& b) {
                if (inline_value) {
                    throw usage_error("option '" + name + "' takes no value");
                }
                b = true;
            };
            const auto value = [&] { return inline_value ? *inline_value : value_of(name); };
            if (name == "--help") {
                flag(o.help);
            } else if (name == "--version") {
                flag(o.version);
            } else if (name == "--quiet") {
                flag(o.quiet);
            } else if (name == "--verbose") {
                flag(o.verbose);
            } else if (name == "--jobs") {
                take_jobs(o, value());
            } else if (name == "--disc") {
                o.disc = value();
                if (o.disc->empty()) {
                    throw usage_error("--disc takes the name of a disc in the archive");
                }
            } else if (name == "--shard") {
                o.shard = shard_of(value());
            } else {
                throw usage_error("unknown option '" + name + "'");
            }
            continue;
        }
        for (std::size_t k = 1; k < arg.size(); ++k) {
            switch (arg[k]) {
            case 'h':
                o.help = true;
                break;
            case 'V':
                o.version = true;
                break;
            case 'q':
                o.quiet = true;
                break;
            case 'v':
                o.verbose = true;
                break;
            case 'j':
                take_jobs(o, k + 1 < arg.size() ? arg.substr(k + 1) : value_of("-j"));
                k = arg.size();
                break;
            default:
                throw usage_error("unknown option '-" + std::string(1, arg[k]) + "'");
            }
        }
    }
    return o;
}

// Console text of a quiet conversion: errors and warnings only.
class errors_only final : public discconv::sink {
  public:
    void write(discconv::channel c, std::string_view text, bool flush) override {
        if (c == discconv::channel::err) {
            std::fwrite(text.data(), 1, text.size(), stderr);
            if (flush) {
                std::fflush(stderr);
            }
        }
    }
};

int convert_one(const options& o) {
    const std::string& input = o.operands[0];
    if (const auto ours = hints::already_converted(input)) {
        std::fprintf(stderr, "%s\n", ours->c_str());
        return 1;
    }
    errors_only quiet;
    discconv::request request{input, o.operands[1]};
    request.messages = o.quiet ? &quiet : nullptr;
    request.disc = o.disc.value_or("");
    const bool ok = discconv::convert(request);
    if (const auto part = hints::part_of_a_disc(input)) {
        std::fprintf(stderr, "warning: %s\n", part->c_str());
    }
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    argv = platform::utf8_arguments(argc, argv);
    if (!console_descriptors_open()) {
        return 1;
    }
    // Console text sent to a reader that went away (`discconv a b | head -c1`) must not
    // end the conversion: the write fails quietly instead.
    std::signal(SIGPIPE, SIG_IGN);
    // An output past the file size limit (`ulimit -f`) is a failed write like a full
    // disk, reported and cleaned up, rather than a signal that ends the run.
    std::signal(SIGXFSZ, SIG_IGN);

    const char* const self = argc > 0 ? argv[0] : "discconv";
    // Scripts match this exact line.
    if (argc <= 1) {
        std::fprintf(stderr, "Usage: %s inputfile outputfile\n", self);
        return 1;
    }
    options o;
    try {
        o = parse(argc, argv);
        if (o.help || o.version) {
            if (o.help) {
                std::fputs(help_text, stdout);
            } else {
                std::puts("discconv " DISCCONV_VERSION);
            }
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        if (o.operands.size() != 2) {
            throw usage_error(o.operands.empty() ? "no INPUT and OUTPUT given"
                              : o.operands.size() == 1
                                  ? "no OUTPUT given after \"" + o.operands[0] + "\""
                                  : "one INPUT and one OUTPUT expected, not " +
                                        std::to_string(o.operands.size()) + " names");
        }
        const bool folder = is_folder(o.operands[0].c_str());
        if (!folder && o.jobs_given) {
            throw usage_error("-j applies to a folder as input; \"" + o.operands[0] +
                              "\" is not one");
        }
        if (!folder && o.shard) {
            throw usage_error("--shard applies to a folder as input; \"" + o.operands[0] +
                              "\" is not one");
        }
        if (folder && o.disc) {
            throw usage_error("--disc applies to an archive as input; \"" + o.operands[0] +
                              "\" is a folder");
        }
    } catch (const usage_error& e) {
        std::fprintf(stderr,
                     "discconv: %s\nUsage: %s inputfile outputfile\nTry 'discconv --help'\n",
                     e.what().c_str(), self);
        return 1;
    }

    // A folder as input converts every disc under it (the collection mode), as many at
    // once as there are cores unless `-j N` says otherwise.
    if (is_folder(o.operands[0].c_str())) {
        const std::string& destination = o.operands[1];
        if (hints::looks_like_an_image_name(destination)) {
            std::fprintf(stderr,
                         "discconv: \"%s\" is a folder, which converts every disc under it "
                         "into the folder \"%s\"; name the disc's cue sheet, GDI file or image "
                         "to convert one disc, or give a folder name as the output\n",
                         o.operands[0].c_str(), destination.c_str());
            return 1;
        }
        collection::settings s;
        s.jobs = o.jobs;
        s.quiet = o.quiet;
        s.verbose = o.verbose;
        if (o.shard) {
            s.shard = o.shard->first;
            s.shards = o.shard->second;
        }
        return collection::run(o.operands[0], destination, s);
    }
    return convert_one(o);
}
