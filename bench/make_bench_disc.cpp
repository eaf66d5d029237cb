// Generates a large disc of one kind for the end-to-end benchmark:
//   make_bench_disc KIND MIB FOLDER
// KIND: gdi-raw (raw 2352-byte sectors), gdi-cooked (Mode 1 2048-byte sectors),
// nrg (a Nero image: a Mode 1 track and an audio track), cdi (a DiscJuggler image of
// Mode 2 XA Form 1 2048-byte tracks), cdi-2336 (the same with Mode 2 2336-byte
// sectors). MIB is the approximate size of the output image. Prints the
// path of the input to convert.
#include "cdi_writer.hpp"
#include "gdi_writer.hpp"
#include "nrg_writer.hpp"
#include "support.hpp"

#include <cstdio>
#include <exception>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using support::bytes;

// Writes `sectors` sectors of `size` bytes of varied content, a chunk at a time.
void write_sectors(const fs::path& path, std::uint32_t sectors, std::uint32_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::uint32_t per_chunk = 4096;
    for (std::uint32_t done = 0; done < sectors; done += per_chunk) {
        const std::uint32_t n = std::min(per_chunk, sectors - done);
        const bytes chunk = support::pattern(std::size_t{n} * size, done + 1);
        out.write(reinterpret_cast<const char*>(chunk.data()),
                  static_cast<std::streamsize>(chunk.size()));
    }
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

fs::path gdi(const fs::path& dir, std::uint32_t sectors, bool cooked) {
    const std::uint32_t size = cooked ? 2048 : 2352;
    const std::string name = cooked ? "track01.iso" : "track01.raw";
    write_sectors(dir / name, sectors, size);
    const fs::path descriptor = dir / (cooked ? "cooked.gdi" : "raw.gdi");
    support::write_text(descriptor, "1\n1 0 4 " + std::to_string(size) + " " + name + " 0\n");
    return descriptor;
}

fs::path nrg(const fs::path& dir, std::uint32_t sectors) {
    const std::uint32_t half = sectors / 2;
    const auto data = support::nrg_filled_track(1, 4, 0, half, 1, 0x0000, 2048);
    const auto audio =
        support::nrg_filled_track(2, 0, static_cast<std::int32_t>(half), sectors - half, 2);
    support::nrg_disc disc;
    disc.sessions = {{data, audio}};
    return support::write_nrg(dir, "disc.nrg", disc);
}

fs::path cdi(const fs::path& dir, std::uint32_t sectors, std::uint8_t size_code) {
    const std::uint32_t per_track = sectors / 4;
    std::vector<support::cdi_track> tracks;
    for (std::uint32_t i = 0; i < 4; ++i) {
        tracks.push_back(
            support::cdi_filled_track(2, size_code, i * per_track, per_track, i + 1));
    }
    const fs::path path = dir / "disc.cdi";
    support::write_cdi(path, support::cdi_disc(support::cdi_v5, {tracks}));
    return path;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "Usage: %s gdi-raw|gdi-cooked|nrg|cdi|cdi-2336 MIB folder\n", argv[0]);
        return 1;
    }
    try {
        const std::string kind = argv[1];
        const auto sectors = static_cast<std::uint32_t>(std::stoul(argv[2]) * 1024 * 1024 / 2352);
        const fs::path dir = argv[3];
        fs::create_directories(dir);
        fs::path input;
        if (kind == "gdi-raw" || kind == "gdi-cooked") {
            input = gdi(dir, sectors, kind == "gdi-cooked");
        } else if (kind == "nrg") {
            input = nrg(dir, sectors);
        } else if (kind == "cdi" || kind == "cdi-2336") {
            input = cdi(dir, sectors, kind == "cdi" ? support::cdi_2048 : support::cdi_2336);
        } else {
            std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
            return 1;
        }
        std::printf("%s\n", input.c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
