// Writes the DAT of the --dat benchmark (bench/dat):
//   make_bench_dat FOLDER GAMES OUT
// FOLDER holds a disc of make_bench_disc's cue kind ("Disc (Track N).bin" files); OUT
// gets a DAT of GAMES games: that disc, hashed here, in the middle, and others of
// Redump's usual shapes around it, a third of them with as many track files as the
// disc but other sizes, so that filtering has work to do.
#include "dat_writer.hpp"

#include <nettle/md5.h>
#include <nettle/sha1.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string hex(const std::uint8_t* d, std::size_t n) {
    std::string out;
    char two[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", d[i]);
        out += two;
    }
    return out;
}

// The rom of a file read in pieces: the benchmark's files are large.
support::dat_rom hashed(const fs::path& p) {
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> f{std::fopen(p.c_str(), "rb"),
                                                            std::fclose};
    if (!f) {
        std::perror(p.c_str());
        std::exit(1);
    }
    uLong crc = crc32(0L, Z_NULL, 0);
    md5_ctx m;
    sha1_ctx s;
    md5_init(&m);
    sha1_init(&s);
    std::vector<std::uint8_t> buf(std::size_t{1} << 20);
    std::uint64_t size = 0;
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), f.get())) != 0) {
        crc = crc32(crc, buf.data(), static_cast<uInt>(n));
        md5_update(&m, n, buf.data());
        sha1_update(&s, n, buf.data());
        size += n;
    }
    std::uint8_t m5[MD5_DIGEST_SIZE];
    std::uint8_t s1[SHA1_DIGEST_SIZE];
    md5_digest(&m, sizeof m5, m5);
    sha1_digest(&s, sizeof s1, s1);
    char c[16];
    std::snprintf(c, sizeof c, "%08lx", static_cast<unsigned long>(crc));
    return {p.filename().string(), std::to_string(size), c, hex(m5, sizeof m5), hex(s1, sizeof s1)};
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
