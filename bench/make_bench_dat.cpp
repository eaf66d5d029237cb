// Writes the DAT of the --dat benchmark (bench/dat):
//   make_bench_dat FOLDER GAMES OUT
// FOLDER holds a disc of make_bench_disc's cue kind ("Disc (Track N).bin" files); OUT
// gets a DAT of GAMES games: that disc, hashed here, in the middle, and others of
// Redump's usual shapes around it, a third of them with as many track files as the
// disc but other sizes, so that filtering has work to do.
#include "dat_writer.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The rom of a file read in pieces: the benchmark's files are large.
support::dat_rom hashed(const fs::path& p) {
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> f{std::fopen(p.c_str(), "rb"),
                                                            std::fclose};
    if (!f) {
        std::perror(p.c_str());
        std::exit(1);
    }
    support::dat_hasher h;
    std::vector<std::uint8_t> buf(std::size_t{1} << 20);
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), f.get())) != 0) {
        h.update(buf.data(), n);
    }
    return h.finish(p.filename().string());
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "Usage: %s FOLDER GAMES OUT\n", argv[0]);
        return 1;
    }
    const fs::path folder = argv[1];
    const unsigned games = static_cast<unsigned>(std::stoul(argv[2]));
    support::dat_game disc{"Disc", {}};
    for (unsigned k = 1; fs::exists(folder / ("Disc (Track " + std::to_string(k) + ").bin")); ++k) {
        disc.roms.push_back(hashed(folder / ("Disc (Track " + std::to_string(k) + ").bin")));
    }
    const std::size_t tracks = disc.roms.size();
    disc.roms.insert(disc.roms.begin(), {"Disc.cue", "1234", "89abcdef", "", ""});
    std::vector<support::dat_game> list;
    for (unsigned i = 0; i < games; ++i) {
        if (i == games / 2) {
            list.push_back(disc);
            continue;
        }
        const std::string name = "Game " + std::to_string(i) + " (Europe) (En,Fr,De)";
        support::dat_game g{name,
                            {{name + ".cue", std::to_string(300 + i % 500), "0badc0de", "", ""}}};
        // One track, as most data discs; or the disc's count of tracks, other sizes; or a few.
        const std::size_t count = i % 3 == 0 ? 1 : i % 3 == 1 ? tracks : 2 + i % 5;
        for (std::size_t t = 1; t <= count; ++t) {
            char md5[40];
            char sha1[48];
            std::snprintf(md5, sizeof md5, "%032x", i * 100 + static_cast<unsigned>(t));
            std::snprintf(sha1, sizeof sha1, "%040x", i * 100 + static_cast<unsigned>(t));
            g.roms.push_back({name + " (Track " + std::to_string(t) + ").bin",
                              std::to_string(2352ull * (1000 + i * 7 + t * 13)), "12345678", md5,
                              sha1});
        }
        list.push_back(g);
    }
    support::write_text(argv[3], support::dat_text(list, "Bench - Discs"));
    return 0;
}
