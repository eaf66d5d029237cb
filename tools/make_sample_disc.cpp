// Writes a small sample disc, a GDI descriptor with an audio track and a Mode 1 data
// track, into the folder given on the command line.
#include "gdi_writer.hpp"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "Usage: %s folder\n", argv[0]);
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
