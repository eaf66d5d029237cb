#include "discconv/discconv.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <fcntl.h>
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

} // namespace

int main(int argc, char** argv) {
    if (!console_descriptors_open()) {
        return 1;
    }
    // Console text sent to a reader that went away (`discconv a b | head -c1`) must not
    // end the conversion: the write fails quietly instead.
    std::signal(SIGPIPE, SIG_IGN);
    // An output past the file size limit (`ulimit -f`) is a failed write like a full
    // disk, reported and cleaned up, rather than a signal that ends the run.
    std::signal(SIGXFSZ, SIG_IGN);

    if (argc != 3) {
        std::fprintf(stderr, "Usage: %s inputfile outputfile\n", argc > 0 ? argv[0] : "discconv");
        return 1;
    }
    return discconv::convert({argv[1], argv[2]}) ? 0 : 1;
}
