#include "discconv/discconv.hpp"
#include "collection/collection.hpp"
#include "platform/args.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The number of `-j N`: 1 to 256 conversions at once, or 0 when it is none.
unsigned job_count(const char* text) {
    unsigned n = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || n > 256) {
            return 0;
        }
        n = n * 10 + static_cast<unsigned>(*c - '0');
    }
    return n <= 256 ? n : 0;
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

    // A folder as input converts every disc under it (the collection mode), as many at
    // once as there are cores unless `-j N` says otherwise.
    if (argc == 5 && std::strcmp(argv[1], "-j") == 0) {
        const unsigned jobs = job_count(argv[2]);
        if (jobs == 0) {
            std::fprintf(stderr, "-j takes a number of conversions from 1 to 256, not \"%s\"\n",
                         argv[2]);
            return 1;
        }
        if (!is_folder(argv[3])) {
            std::fprintf(stderr, "-j applies to a folder as input; \"%s\" is not one\n", argv[3]);
            return 1;
        }
        return collection::run(argv[3], argv[4], jobs);
    }
    if (argc != 3) {
        std::fprintf(stderr, "Usage: %s inputfile outputfile\n", argc > 0 ? argv[0] : "discconv");
        return 1;
    }
    if (is_folder(argv[1])) {
        return collection::run(argv[1], argv[2], 0);
    }
    return discconv::convert({argv[1], argv[2]}) ? 0 : 1;
}
