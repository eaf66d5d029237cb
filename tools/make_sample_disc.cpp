// Writes a small sample disc, a GDI descriptor with an audio track and a Mode 1 data
// track, into the folder given on the command line.
#include "gdi_writer.hpp"

#include <cstdio>
#include <cstring>
#include <exception>

int main(int argc, char** argv) {
    const char* const self = argc > 0 ? argv[0] : "make_sample_disc";
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("Usage: %s FOLDER\n"
                    "Writes a small sample disc into FOLDER (made if needed): disc.gdi, a GDI\n"
                    "descriptor, with an audio track (track01.raw) and a Mode 1 data track\n"
                    "(track02.iso). Prints the descriptor's path; convert it with\n"
                    "  discconv FOLDER/disc.gdi FOLDER/disc.img\n",
                    self);
        return 0;
    }
    if (argc != 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "Usage: %s FOLDER\nTry '%s --help'\n", self, self);
        return 1;
    }
    try {
        const auto descriptor = support::write_sample_gdi(argv[1]);
        std::printf("%s\n", descriptor.c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
