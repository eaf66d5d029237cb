// Generates a large disc of one kind for the end-to-end benchmark:
//   make_bench_disc KIND MIB FOLDER
// KIND: gdi-raw (raw 2352-byte sectors), gdi-cooked (Mode 1 2048-byte sectors),
// nrg (a Nero image: a Mode 1 track and an audio track), cdi (a DiscJuggler image of
// Mode 2 XA Form 1 2048-byte tracks), cdi-2336 (the same with Mode 2 2336-byte
// sectors), cue (a cue sheet in Redump's form: one raw file per track, a data track
// then audio tracks whose pregaps are stored in their files). MIB is the approximate
// size of the output image. Prints the path of the input to convert.
#include "cdi_writer.hpp"
#include "cue_writer.hpp"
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
        tracks.push_back(support::cdi_filled_track(2, size_code, i * per_track, per_track, i + 1));
    }
    const fs::path path = dir / "disc.cdi";
    support::write_cdi(path, support::cdi_disc(support::cdi_v5, {tracks}));
    return path;
}

fs::path cue(const fs::path& dir, std::uint32_t sectors) {
    constexpr unsigned audio_tracks = 10;
    constexpr std::uint32_t pregap = 150;
    const std::uint32_t data = sectors / 2;
    const std::uint32_t per_audio = (sectors - data) / audio_tracks;
    std::vector<support::cue_file> files;
    for (unsigned k = 1; k <= audio_tracks + 1; ++k) {
        support::cue_file f;
        f.name = "Disc (Track " + std::to_string(k) + ").bin";
        f.write_data = false;
        support::cue_track t;
        t.number = k;
        t.mode = k == 1 ? "MODE1/2352" : "AUDIO";
        if (k > 1) {
            t.indexes = {{0, 0}, {1, pregap}};
        }
        f.tracks = {t};
        write_sectors(dir / f.name, k == 1 ? data : per_audio, 2352);
        files.push_back(f);
    }
    return support::write_cue(dir, "disc.cue", files);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "Usage: %s gdi-raw|gdi-cooked|nrg|cdi|cdi-2336|cue MIB folder\n",
                     argv[0]);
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
        } else if (kind == "cue") {
            input = cue(dir, sectors);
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
