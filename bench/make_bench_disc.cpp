// Generates a large disc of one kind for the end-to-end benchmark:
//   make_bench_disc KIND MIB FOLDER
// KIND: gdi-raw (raw 2352-byte sectors), gdi-cooked (Mode 1 2048-byte sectors),
// nrg (a Nero image: a Mode 1 track and an audio track), cdi (a DiscJuggler image of
// Mode 2 XA Form 1 2048-byte tracks), cdi-2336 (the same with Mode 2 2336-byte
// sectors), cue (a cue sheet in Redump's form: one raw file per track, a data track
// then audio tracks whose pregaps are stored in their files), cd-mixed (a cue sheet: a
// raw Mode 1 track and four audio tracks with stored pregaps) and gd-mixed (a GD-ROM GDI:
// two tracks below LBA 45000, three from there), the last two with content that
// compresses like a real disc's, as sources of CHDs. MIB is the approximate size of the
// output image. Prints the path of the input to convert.
#include "cdi_writer.hpp"
#include "cue_writer.hpp"
#include "gdi_writer.hpp"
#include "nrg_writer.hpp"
#include "support.hpp"
#include "track/sector/sector.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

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

// A Mode 1 user-data area that compresses like a real disc's: runs of sectors of
// incompressible bytes, of text, of zeros and of small records take turns.
void mixed_user_data(std::span<std::uint8_t> out, std::uint32_t lba) {
    static constexpr std::array<std::string_view, 8> words{"track ", "sector ", "the ",  "disc ",
                                                           "image ", "frame ",  "data ", "audio "};
    std::uint32_t x = lba * 2654435761u + 1;
    const auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    switch (lba / 32 % 4) {
    case 0:
        for (auto& b : out) {
            b = static_cast<std::uint8_t>(next() >> 24);
        }
        break;
    case 1:
        for (std::size_t i = 0; i < out.size();) {
            for (const char c : words[next() % words.size()]) {
                if (i < out.size()) {
                    out[i++] = static_cast<std::uint8_t>(c);
                }
            }
        }
        break;
    case 2:
        std::fill(out.begin(), out.end(), std::uint8_t{0});
        break;
    default:
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i] =
                static_cast<std::uint8_t>(i % 16 < 4 ? (lba + i / 16) >> (8 * (i % 4)) : i % 16);
        }
        break;
    }
}

// Writes `sectors` raw sectors from LBA `lba` on: Mode 1 data sectors with their sync,
// header, EDC and parity, or audio (a tone that changes every second, with some noise).
void write_mixed(std::ofstream& out, std::uint32_t lba, std::uint32_t sectors, bool audio) {
    std::vector<std::uint8_t> sector(2352);
    std::uint32_t noise = lba + 7;
    for (std::uint32_t i = 0; i < sectors; ++i, ++lba) {
        if (audio) {
            const double freq = 220.0 + 110.0 * (lba / 75 % 8);
            for (std::uint32_t k = 0; k < 588; ++k) {
                noise = noise * 1103515245u + 12345u;
                const double t = (lba * 588.0 + k) / 44100.0;
                const auto v = static_cast<std::int16_t>(8000.0 * std::sin(2 * M_PI * freq * t) +
                                                         static_cast<int>(noise >> 26) - 32);
                for (std::uint32_t c = 0; c < 2; ++c) {
                    sector[4 * k + 2 * c] = static_cast<std::uint8_t>(v);
                    sector[4 * k + 2 * c + 1] = static_cast<std::uint8_t>(v >> 8);
                }
            }
        } else {
            mixed_user_data(std::span(sector).subspan(16, 2048), lba);
            convert_track_mode_1_2048(raw_sector{sector.data(), 2352}, lba + 150);
        }
        out.write(reinterpret_cast<const char*>(sector.data()), 2352);
    }
    if (!out) {
        throw std::runtime_error("cannot write a mixed disc");
    }
}

fs::path cd_mixed(const fs::path& dir, std::uint32_t sectors) {
    // One file per track, as dumps are published; each audio file starts with its
    // track's two-second pregap.
    const std::uint32_t data = sectors * 6 / 10;
    const std::uint32_t audio = (sectors - data) / 4;
    std::ofstream d(dir / "track01.bin", std::ios::binary | std::ios::trunc);
    write_mixed(d, 0, data, false);
    std::string cue = "FILE \"track01.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n";
    for (std::uint32_t t = 0; t < 4; ++t) {
        const std::string name = "track0" + std::to_string(t + 2) + ".bin";
        std::ofstream a(dir / name, std::ios::binary | std::ios::trunc);
        write_mixed(a, data + t * audio, audio, true);
        cue += "FILE \"" + name + "\" BINARY\n  TRACK 0" + std::to_string(t + 2) +
               " AUDIO\n    INDEX 00 00:00:00\n    INDEX 01 00:02:00\n";
    }
    support::write_text(dir / "disc.cue", cue);
    return dir / "disc.cue";
}

fs::path gd_mixed(const fs::path& dir, std::uint32_t sectors) {
    // Two fixed 300-sector tracks and two 150-sector gaps come off the last track.
    if (sectors < 6100) {
        throw std::runtime_error("gd-mixed needs at least 14 MiB");
    }
    struct part {
        std::uint32_t number, lba, sectors;
        bool audio;
    };
    const std::uint32_t t3 = sectors * 8 / 10;
    const std::uint32_t t4 = sectors / 10;
    const std::vector<part> parts{{1, 0, 300, false},
                                  {2, 450, 300, true},
                                  {3, 45000, t3, false},
                                  {4, 45000 + t3 + 150, t4, true},
                                  {5, 45000 + t3 + 150 + t4 + 150, sectors - t3 - t4 - 600, false}};
    std::string gdi = std::to_string(parts.size()) + "\n";
    for (const auto& p : parts) {
        const std::string name = "track0" + std::to_string(p.number) + (p.audio ? ".raw" : ".bin");
        std::ofstream f(dir / name, std::ios::binary | std::ios::trunc);
        write_mixed(f, p.lba, p.sectors, p.audio);
        gdi += std::to_string(p.number) + " " + std::to_string(p.lba) + (p.audio ? " 0" : " 4") +
               " 2352 " + name + " 0\n";
    }
    support::write_text(dir / "disc.gdi", gdi);
    return dir / "disc.gdi";
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr,
                     "Usage: %s gdi-raw|gdi-cooked|nrg|cdi|cdi-2336|cue|cd-mixed|gd-mixed MIB "
                     "folder\n",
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
        } else if (kind == "cd-mixed") {
            input = cd_mixed(dir, sectors);
        } else if (kind == "gd-mixed") {
            input = gd_mixed(dir, sectors);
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
