// Writes one small disc in every input format the converter reads into the folder given,
// one file name per line on standard output, for the end-to-end run of the Windows build
// (tools/test-windows), which converts each with both builds and compares the images.
//   make_test_discs FOLDER [BIG_SECTORS]
// With BIG_SECTORS, also big.bin: a raw Mode 1 image that long, for interrupting a run.
#include "ccd_writer.hpp"
#include "cdi_writer.hpp"
#include "cue_writer.hpp"
#include "ecm_writer.hpp"
#include "gdi_writer.hpp"
#include "mds_writer.hpp"
#include "nrg_writer.hpp"
#include "support.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;
using namespace support;

namespace {

// Bytes in one raw sector. Sector counts and positions are multiplied by it to get byte offsets.
constexpr std::uint32_t raw = 2352;

// Copies count sectors starting at sector first. Nothing is checked here, so first + count must
// not exceed the sectors held in b. Widening to ptrdiff_t comes before the multiplication, so the
// byte offset is not computed in 32 bits.
bytes slice(const bytes& b, std::uint32_t first, std::uint32_t count) {
    return bytes(b.begin() + std::ptrdiff_t{first} * raw,
                 b.begin() + std::ptrdiff_t{first + count} * raw);
}

// Names are printed relative to the output folder, so the list does not depend on where that
// folder lies.
void print(const fs::path& dir, const fs::path& p) {
    std::printf("%s\n", fs::relative(p, dir).string().c_str());
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "Usage: %s folder [big_sectors]\n", argv[0]);
        return 1;
    }
    try {
        const fs::path dir = argv[1];
        fs::create_directories(dir);
        // Gives each format its own subfolder, created before a writer uses it, so that both cue
        // sheets can be called disc.cue.
        const auto in = [&](const std::string& name) {
            fs::create_directories(dir / name);
            return dir / name;
        };

        print(dir, write_sample_gdi(in("gdi")));

        // A Mode 1 track, then two audio tracks, the second with a stored pregap.
        const bytes sectors = [] {
            // 40 data sectors, numbered from 150 because disc addresses count the two seconds (2 x
            // 75 sectors) before sector 0.
            bytes b = raw_sectors(raw_kind::mode1, 150, 40, 1);
            // 205 audio sectors: 150 of pregap, 30 of track 2 and 25 of track 3. With the data
            // track the image has 245, the total that the layouts below must match.
            const bytes audio = pattern(205 * raw, 5);
            b.insert(b.end(), audio.begin(), audio.end());
            return b;
        }();

        cue_file bin;
        bin.name = "disc.bin";
        bin.data = sectors;
        cue_track t1;
        t1.mode = "MODE1/2352";
        cue_track t2;
        t2.number = 2;
        // The pregap is stored in the file: it starts right after the 40 data sectors and runs 150
        // sectors, to 190.
        t2.indexes = {{0, 40}, {1, 190}};
        cue_track t3;
        t3.number = 3;
        t3.indexes = {{1, 220}};
        bin.tracks = {t1, t2, t3};
        print(dir, write_cue(in("cue"), "disc.cue", {bin}));

        // The same sectors with the data track ECM-packed and the audio as a WAVE file.
        cue_file data;
        data.name = "data.bin";
        // The sheet names data.bin, but the sectors are written separately below, as data.bin.ecm.
        data.write_data = false;
        data.tracks = {t1};
        cue_file wave;
        wave.name = "audio.wav";
        wave.type = "WAVE";
        wave.write_data = false;
        cue_track w2 = t2;
        // Positions now count from the start of the WAVE file, so each is 40 less than in
        // disc.bin: 40 becomes 0, 190 becomes 150 and 220 becomes 180.
        w2.indexes = {{0, 0}, {1, 150}};
        cue_track w3 = t3;
        w3.indexes = {{1, 180}};
        wave.tracks = {w2, w3};
        const fs::path packed = in("ecm-wave");
        write_file(packed / "data.bin.ecm", ecm_encode(slice(sectors, 0, 40)));
        write_file(packed / "audio.wav", wave_file(slice(sectors, 40, 205)));
        print(dir, write_cue(packed, "disc.cue", {data, wave}));

        ccd_disc ccd;
        // Same layout as the first cue sheet: track 2 at 190 after a pregap of 150, track 3 at
        // 220, lead-out at 245.
        ccd.tracks = {{1, 0x04, 1, 1, 0, 0}, {2, 0x00, 0, 1, 190, 150}, {3, 0x00, 0, 1, 220, 0}};
        ccd.leadouts = {245};
        print(dir, write_ccd(in("ccd"), "disc.ccd", ccd, "disc.img", sectors));

        mds_disc mds;
        const auto track = [](unsigned n, std::uint8_t mode, std::uint8_t control,
                              std::uint32_t lba, bytes d) {
            mds_track t;
            t.number = n;
            t.mode = mode;
            t.control = control;
            t.lba = lba;
            t.data = std::move(d);
            return t;
        };
        // All 205 audio sectors go into a single track here, pregap included, so this disc has two
        // tracks instead of three.
        mds.tracks = {track(1, 0xAA, 4, 0, slice(sectors, 0, 40)),
                      track(2, 0xA9, 0, 40, slice(sectors, 40, 205))};
        print(dir, write_mds(in("mds"), "disc.mds", mds, "disc.mdf"));

        nrg_disc nrg;
        nrg.sessions = {{nrg_filled_track(1, 4, 0, 300, 7), nrg_filled_track(2, 0, 300, 200, 8)}};
        print(dir, write_nrg(in("nrg"), "disc.nrg", nrg));

        const fs::path cdi = in("cdi") / "disc.cdi";
        // The second track starts at 450: 300 sectors of the first plus a pregap of 150.
        write_cdi(cdi, cdi_disc(cdi_v5, {{cdi_filled_track(0, cdi_2352, 0, 300, 9, 150),
                                          cdi_filled_track(1, cdi_2048, 450, 200, 10, 150)}}));
        print(dir, cdi);

        if (argc == 3) {
            const auto count = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
            const fs::path big = in("big") / "big.bin";
            std::FILE* f = std::fopen(big.string().c_str(), "wb");
            if (f == nullptr) {
                throw std::runtime_error("cannot write " + big.string());
            }
            // Written in parts of at most 1000 sectors, so memory use stays near 2.4 MB however
            // long the image is. A count of 2500 gives parts of 1000, 1000 and 500.
            for (std::uint32_t at = 0; at < count; at += 1000) {
                const bytes part =
                    raw_sectors(raw_kind::mode1, 150 + at, std::min(1000u, count - at), at);
                std::fwrite(part.data(), 1, part.size(), f);
            }
            if (std::fclose(f) != 0) {
                throw std::runtime_error("cannot write " + big.string());
            }
        }
        return 0;
    } catch (const std::exception& e) {
        // Errors go to standard error, leaving only file names on standard output.
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
