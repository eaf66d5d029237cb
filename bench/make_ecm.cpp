// Packs a raw image for the packed-input benchmark (bench/lossless):
//   make_ecm RAW ECM COOKED
// writes the ECM file of RAW, and COOKED: the 2048 user-data bytes of each of its
// 2352-byte Mode 1 sectors, the same image as a cooked track.
#include "ecm_writer.hpp"
#include "support.hpp"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "Usage: %s RAW ECM COOKED\n", argv[0]);
        return 1;
    }
    try {
        const support::bytes raw = support::read_file(argv[1]);
        support::write_file(argv[2], support::ecm_encode(raw));
        support::bytes cooked;
        cooked.reserve(raw.size() / 2352 * 2048);
        for (std::size_t at = 0; at + 2352 <= raw.size(); at += 2352) {
            cooked.insert(cooked.end(), raw.begin() + static_cast<std::ptrdiff_t>(at + 16),
                          raw.begin() + static_cast<std::ptrdiff_t>(at + 2064));
        }
        support::write_file(argv[3], cooked);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
