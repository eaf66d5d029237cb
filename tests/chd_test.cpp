// CHD images end to end: discs written by the test-support writers, turned into CHDs by
// chdman (when installed) or by the CHD writer, converted by the real executable and
// compared with the disc they were made from.
#include "chd_writer.hpp"
#include "cue_writer.hpp"
#include "gdi_writer.hpp"
#include "sector_checks.hpp"
#include "support.hpp"
#include "track/sector/sector.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace support;
namespace fs = std::filesystem;

std::optional<fs::path> find_chdman() {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t at = 0; at <= dirs.size();) {
        const std::size_t colon = std::min(dirs.find(':', at), dirs.size());
        const fs::path candidate = fs::path(dirs.substr(at, colon - at)) / "chdman";
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        at = colon + 1;
    }
    return std::nullopt;
}

// Runs chdman with its console output discarded; true when it succeeded.
bool run_chdman(const fs::path& chdman, std::vector<std::string> args) {
    args.insert(args.begin(), chdman.string());
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

#define REQUIRE_CHDMAN(var)                                                                        \
    const auto var = find_chdman();                                                                \
    if (!var) {                                                                                    \
        GTEST_SKIP() << "chdman is not installed";                                                 \
    }

const std::vector<std::string> chdman_codecs{"none", "cdzl", "cdlz", "cdfl"};

// `count` complete Mode 1 sectors from `lba` on, checked independently of the program.
bytes mode1_sectors(std::uint32_t lba, std::uint32_t count, std::uint32_t seed) {
    bytes out(std::size_t{count} * 2352, 0);
    for (std::uint32_t i = 0; i < count; ++i) {
        const raw_sector s{out.data() + std::size_t{i} * 2352, 2352};
        sector_checks::fill_random(s.subspan(16, 2048), seed + i);
        convert_track_mode_1_2048(s, lba + i + 150);
        EXPECT_TRUE(sector_checks::failing_vectors(s).empty());
        EXPECT_EQ(sector_checks::edc_bitwise(s.first(2064)), sector_checks::get_le32(s, 2064));
    }
    return out;
}

bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

bytes swap16(bytes b) {
    for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
        std::swap(b[i], b[i + 1]);
    }
    return b;
}

TEST(ChdFromChdman, CdFromCueSheetConvertsToTheDisc) {
    REQUIRE_CHDMAN(chdman);
    temp_dir dir;
    // Track 1: complete Mode 1 sectors (the compressor drops their sync and parity) and
    // sectors of noise. Track 2: audio with a stored pregap. Track 3: audio with pregap
    // and postgap that are not stored. Track 4: data with a pregap that is not stored.
    const bytes t1 = cat({mode1_sectors(0, 30, 1), pattern(7 * 2352, 2)});
    const bytes t2 = pattern(53 * 2352, 3);
    const bytes t3 = pattern(21 * 2352, 4);
    const bytes t4 = mode1_sectors(146, 12, 5);
    const auto file = [](const std::string& name, unsigned number, const std::string& mode,
                         const bytes& data) {
        cue_file f;
        f.name = name;
        f.data = data;
        f.tracks.resize(1);
        f.tracks[0].number = number;
        f.tracks[0].mode = mode;
        return f;
    };
    std::vector<cue_file> files{file("t1.bin", 1, "MODE1/2352", t1), file("t2.bin", 2, "AUDIO", t2),
                                file("t3.bin", 3, "AUDIO", t3),
                                file("t4.bin", 4, "MODE1/2352", t4)};
    files[1].tracks[0].indexes = {{0, 0}, {1, 30}};
    files[2].tracks[0].pregap = 20;
    files[2].tracks[0].postgap = 10;
    files[3].tracks[0].pregap = 5;
    const auto cue = write_cue(dir.path(), "disc.cue", files);

    // LBAs: track 1 0-36; track 2 37-89 (INDEX 01 at 67); track 3 90-140 (INDEX 01 at
    // 110, postgap from 131); track 4 141-157 (INDEX 01 at 146).
    bytes gap(5 * 2352, 0);
    for (std::uint32_t i = 0; i < 5; ++i) {
        convert_track_mode_1_2048(raw_sector{gap.data() + std::size_t{i} * 2352, 2352}, 291 + i);
    }
    std::vector<model_track> model(4);
    model[0] = {1, 4, 0, 0, 150, t1};
    model[1] = {2, 0, 0, 0, 217, t2, 30};
    model[2] = {3, 0, 0, 0, 260, cat({bytes(20 * 2352, 0), t3, bytes(10 * 2352, 0)}), 20};
    model[3] = {4, 4, 0, 0, 296, cat({gap, t4}), 5};
    const bytes expected = expected_image(model);
    const auto from_cue = run_discconv({cue.string(), (dir / "cue.img").string()});
    ASSERT_EQ(from_cue.status, 0) << from_cue.err;
    ASSERT_EQ(read_file(dir / "cue.img"), expected);

    for (const auto& codec : chdman_codecs) {
        SCOPED_TRACE(codec);
        const auto chd = dir / ("disc-" + codec + ".chd");
        ASSERT_TRUE(run_chdman(
            *chdman, {"createcd", "-f", "-i", cue.string(), "-o", chd.string(), "-c", codec}));
        const auto out = dir / ("out-" + codec + ".img");
        const auto r = run_discconv({chd.string(), out.string()});
        ASSERT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, expected_stdout("CHD", {{1, 37}, {2, 53}, {3, 51}, {4, 17}}));
        EXPECT_EQ(read_file(out), expected);
    }
}

TEST(ChdFromChdman, XaForm1SectorsGetTheirParityBack) {
    // The compressor drops the parity of Mode 2 Form 1 sectors as well; theirs is
    // computed over a zero header, unlike Mode 1's. (200 sectors: chdman 0.251 writes a
    // map it cannot read back itself when a disc is a handful of hunks of one type.)
    REQUIRE_CHDMAN(chdman);
    temp_dir dir;
    bytes raw(200 * std::size_t{2352}, 0);
    for (std::uint32_t i = 0; i < 200; ++i) {
        const raw_sector s{raw.data() + std::size_t{i} * 2352, 2352};
        const bool form2 = i % 5 == 4;
        sector_checks::fill_random(s.subspan(24, form2 ? 2324 : 2048), i + 1);
        (form2 ? convert_track_xa_form_2_2324 : convert_track_xa_form_1_2048)(s, i + 150);
        if (!form2) {
            std::array<std::uint8_t, 2352> zero_header{};
            std::copy(s.begin(), s.end(), zero_header.begin());
            std::fill_n(zero_header.begin() + 12, 4, 0);
            EXPECT_TRUE(sector_checks::failing_vectors(zero_header).empty());
        }
    }
    cue_file f;
    f.name = "xa.bin";
    f.data = raw;
    f.tracks.resize(1);
    f.tracks[0].mode = "MODE2/2352";
    const auto cue = write_cue(dir.path(), "xa.cue", {f});
    const bytes expected = expected_image({{1, 4, 0, 0, 150, raw}});
    for (const auto& codec : {"cdzl", "cdlz"}) {
        SCOPED_TRACE(codec);
        const auto chd = dir / "xa.chd";
        ASSERT_TRUE(run_chdman(
            *chdman, {"createcd", "-f", "-i", cue.string(), "-o", chd.string(), "-c", codec}));
        const auto r = run_discconv({chd.string(), (dir / "xa.img").string()});
        ASSERT_EQ(r.err, "");
        EXPECT_EQ(read_file(dir / "xa.img"), expected);
    }
}

TEST(ChdFromChdman, GdRomFromGdiConvertsLikeTheGdi) {
    REQUIRE_CHDMAN(chdman);
    temp_dir dir;
    // Two tracks in the low-density area, three from LBA 45000 with holes between them:
    // the CHD fills each hole with filler frames that must not become disc data.
    const std::vector<gdi_entry> entries{
        gdi_filled_entry(1, 0, 4, 37, 1), gdi_filled_entry(2, 187, 0, 45, 2),
        gdi_filled_entry(3, 45000, 4, 61, 3), gdi_filled_entry(4, 45211, 0, 33, 4),
        gdi_filled_entry(5, 45394, 4, 20, 5, 2048)};
    const auto gdi = write_gdi(dir.path(), "disc.gdi", entries);
    const auto reference = dir / "gdi.img";
    const auto r = run_discconv({gdi.string(), reference.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const bytes expected = read_file(reference);
    ASSERT_EQ(expected[4], 0x80) << "two TOCs";

    for (const auto& codec : chdman_codecs) {
        SCOPED_TRACE(codec);
        const auto chd = dir / ("disc-" + codec + ".chd");
        ASSERT_TRUE(run_chdman(
            *chdman, {"createcd", "-f", "-i", gdi.string(), "-o", chd.string(), "-c", codec}));
        const auto out = dir / ("out-" + codec + ".img");
        const auto c = run_discconv({chd.string(), out.string()});
        ASSERT_EQ(c.err, "");
        EXPECT_EQ(c.status, 0);
        EXPECT_EQ(c.out, expected_stdout("CHD", {{1, 37}, {2, 45}, {3, 61}, {4, 33}, {5, 20}}));
        EXPECT_EQ(read_file(out), expected);
    }
}

// Sectors that compress: a short pattern repeated, different in every sector.
bytes compressible(std::uint32_t sectors, std::uint32_t seed) {
    const bytes motif = pattern(64, seed);
    bytes out(std::size_t{sectors} * 2352);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::uint8_t>(motif[i % 64] + i / 2352);
    }
    return out;
}

// A small two-track disc for the writer's CHDs: 10 data frames and 13 audio frames.
std::vector<chd_track> small_disc() {
    chd_track data;
    data.sectors = compressible(10, 11);
    chd_track audio;
    audio.number = 2;
    audio.type = "AUDIO";
    audio.sectors = compressible(13, 12);
    return {data, audio};
}

bytes small_disc_image() {
    const auto disc = small_disc();
    return expected_image(
        {{1, 4, 0, 0, 150, disc[0].sectors}, {2, 0, 0, 0, 160, swap16(disc[1].sectors)}});
}

TEST(ChdFromWriter, CodecsAndMapForms) {
    temp_dir dir;
    const bytes expected = small_disc_image();
    struct Case {
        const char* name;
        chd_codec codec;
        std::uint32_t hunk_frames;
    };
    // cdzs cannot be made by chdman; large hunks have a 3-byte length field.
    const Case cases[] = {{"cdzs", chd_codec::cdzs, 8},
                          {"mixed", chd_codec::mixed, 4},
                          {"uncompressed map", chd_codec::stored, 8},
                          {"large hunks", chd_codec::cdzs, 28}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "d.chd", chd_file(chd_build(small_disc(), c.codec, c.hunk_frames)));
        const auto r = run_discconv({(dir / "d.chd").string(), (dir / "o.img").string()});
        ASSERT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(read_file(dir / "o.img"), expected);
    }
}

TEST(ChdFromWriter, RepeatedHunksAreCopies) {
    // Silence repeats: the map records copies of the first silent hunk, in runs.
    temp_dir dir;
    auto disc = small_disc();
    disc[1].sectors = bytes(400 * 2352, 0);
    const auto parts = chd_build(disc, chd_codec::cdzs);
    ASSERT_EQ(std::count_if(parts.hunks.begin(), parts.hunks.end(),
                            [](const chd_hunk& h) { return h.type == 5; }),
              49);
    write_file(dir / "d.chd", chd_file(parts));
    const auto r = run_discconv({(dir / "d.chd").string(), (dir / "o.img").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "o.img"), expected_image({{1, 4, 0, 0, 150, disc[0].sectors},
                                                        {2, 0, 0, 0, 160, disc[1].sectors}}));
}

TEST(ChdFromWriter, TrackTypesPlaceTheirBytes) {
    // Each type's stored bytes land where its sector layout puts them; data tracks are
    // control 4 with the right mode byte, audio 0.
    struct Case {
        const char* type;
        std::uint32_t size;
        std::uint32_t offset;
        std::uint8_t ctrl;
        int mode; // byte 15 of the raw sector; -1 for audio
    };
    const Case cases[] = {{"MODE1", 2048, 16, 4, 1},          {"MODE2", 2336, 16, 4, 2},
                          {"MODE2_FORM_MIX", 2336, 16, 4, 2}, {"MODE2_FORM1", 2048, 24, 4, 2},
                          {"MODE2_FORM2", 2324, 24, 4, 2},    {"MODE2_RAW", 2352, 0, 4, -1},
                          {"AUDIO", 2352, 0, 0, -1}};
    temp_dir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        chd_track t;
        t.type = c.type;
        const bytes user = pattern(3 * std::size_t{c.size}, 7);
        t.sectors.assign(3 * 2352, 0);
        for (std::size_t i = 0; i < 3; ++i) {
            std::copy_n(user.begin() + static_cast<std::ptrdiff_t>(i * c.size), c.size,
                        t.sectors.begin() + static_cast<std::ptrdiff_t>(i * 2352));
        }
        write_file(dir / "d.chd", chd_file(chd_build({t}, chd_codec::cdzl)));
        const auto r = run_discconv({(dir / "d.chd").string(), (dir / "o.img").string()});
        ASSERT_EQ(r.status, 0) << r.err;
        const bytes image = read_file(dir / "o.img");
        EXPECT_EQ(image[512], c.ctrl * 16 + 1);
        const bytes stored = c.ctrl == 0 ? swap16(t.sectors) : t.sectors;
        for (std::size_t i = 0; i < 3; ++i) {
            const std::size_t sector = 1024 + i * 2352;
            const std::size_t from = i * (c.offset == 0 ? 2352 : c.size);
            EXPECT_TRUE(std::equal(
                image.begin() + static_cast<std::ptrdiff_t>(sector + c.offset),
                image.begin() + static_cast<std::ptrdiff_t>(sector + c.offset + c.size),
                (c.offset == 0 ? stored : user).begin() + static_cast<std::ptrdiff_t>(from)));
            if (c.mode >= 0) {
                EXPECT_EQ(image[sector + 15], c.mode);
            }
        }
    }
}

TEST(ChdFromWriter, OlderTrackEntries) {
    // CHTR has no gap fields; CHGT is read like CHGD, filler included.
    temp_dir dir;
    auto disc = small_disc();
    disc[0].tag = disc[1].tag = "CHTR";
    write_file(dir / "d.chd", chd_file(chd_build(disc, chd_codec::cdzs)));
    auto r = run_discconv({(dir / "d.chd").string(), (dir / "o.img").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "o.img"), small_disc_image());

    disc[0].tag = disc[1].tag = "CHGT";
    disc[0].pad = 5; // track 2 then starts at LBA 15
    write_file(dir / "d.chd", chd_file(chd_build(disc, chd_codec::cdzs)));
    r = run_discconv({(dir / "d.chd").string(), (dir / "o.img").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "o.img"),
              expected_image({{1, 4, 0, 0, 150, disc[0].sectors},
                              {2, 0, 0, 0, 165, swap16(disc[1].sectors)}}));
}

TEST(ChdDamage, FailsWithOneLineNamingTheFile) {
    struct Case {
        const char* name;
        std::function<void(chd_parts&)> change;
        std::string message; // after "<path>: "
    };
    const std::vector<Case> cases{
        {"version 4", [](chd_parts& p) { p.version = 4; }, "CHD version 4 is not supported"},
        {"parent", [](chd_parts& p) { p.parent = true; },
         "CHD needs a parent CHD, which is not supported"},
        {"hard disk", [](chd_parts& p) { p.unit_bytes = 512; }, "Not a CD or GD-ROM CHD"},
        {"no tracks", [](chd_parts& p) { p.meta.clear(); },
         "Not a CD or GD-ROM CHD (no track metadata)"},
        {"other metadata only",
         [](chd_parts& p) {
             p.meta = {{"GDDD", bytes{'C', 'Y', 'L', 0}, {}}};
         },
         "Not a CD or GD-ROM CHD (no track metadata)"},
        {"huge logical size", [](chd_parts& p) { p.logical_bytes = ~std::uint64_t{0}; },
         "Damaged CHD header"},
        {"map CRC", [](chd_parts& p) { p.map_crc_delta = 1; }, "Damaged CHD map (CRC mismatch)"},
        {"hunk CRC", [](chd_parts& p) { p.hunks[2].crc ^= 0x8000; },
         "Hunk 2 is damaged (CRC mismatch)"},
        {"hunk data", [](chd_parts& p) { p.hunks[1].data = pattern(p.hunks[1].data.size(), 9); },
         "Hunk 1 is damaged (bad compressed data)"},
        {"length beyond the hunk size", [](chd_parts& p) { p.hunks[0].length = p.hunk_bytes + 1; },
         "Damaged CHD map"},
        {"length beyond the file",
         [](chd_parts& p) {
             p.hunks[3].length = static_cast<std::uint32_t>(p.hunks[3].data.size()) + 5000;
         },
         "Hunk 3 lies beyond the end of the file"},
        {"copy of a later hunk",
         [](chd_parts& p) {
             p.hunks[1].type = 5;
             p.hunks[1].ref = 2;
         },
         "Damaged CHD map"},
        {"copy of itself",
         [](chd_parts& p) {
             p.hunks[1].type = 5;
             p.hunks[1].ref = 1;
         },
         "Damaged CHD map"},
        {"parent hunk without a parent",
         [](chd_parts& p) {
             p.hunks[1].type = 6;
             p.hunks[1].ref = 8;
         },
         "Damaged CHD map"},
        {"unused codec slot", [](chd_parts& p) { p.hunks[0].type = 3; }, "Damaged CHD map"},
        {"unsupported codec", [](chd_parts& p) { p.compressors[0] = "avhu"; },
         "Unsupported CHD codec \"avhu\""},
        {"metadata loop", [](chd_parts& p) { p.meta_loop = true; }, "Damaged CHD metadata"},
        {"metadata length", [](chd_parts& p) { p.meta[1].length = 0xFFFFFF; },
         "Damaged CHD metadata"},
        {"frames beyond the data",
         [](chd_parts& p) {
             const std::string t = "TRACK:2 TYPE:AUDIO SUBTYPE:NONE FRAMES:999999";
             p.meta[1].data.assign(t.begin(), t.end());
         },
         "CHD track metadata runs past the end of the data"},
        {"disc beyond the largest address",
         [](chd_parts& p) {
             const std::string t = "TRACK:2 TYPE:AUDIO SUBTYPE:NONE FRAMES:16777210";
             p.meta[1].data.assign(t.begin(), t.end());
         },
         "CHD tracks run past the largest disc address"},
        {"unknown type",
         [](chd_parts& p) {
             const std::string t = "TRACK:1 TYPE:MODE3 SUBTYPE:NONE FRAMES:10";
             p.meta[0].data.assign(t.begin(), t.end());
         },
         "Invalid CHD track metadata \"TRACK:1 TYPE:MODE3 SUBTYPE:NONE FRAMES:10\""},
        {"missing track",
         [](chd_parts& p) {
             const std::string t = "TRACK:3 TYPE:AUDIO SUBTYPE:NONE FRAMES:13";
             p.meta[1].data.assign(t.begin(), t.end());
         },
         "Invalid CHD track metadata (track 3)"},
        {"pad beyond the frames",
         [](chd_parts& p) {
             const std::string t = "TRACK:2 TYPE:AUDIO SUBTYPE:NONE FRAMES:13 PAD:14";
             p.meta[1].data.assign(t.begin(), t.end());
         },
         "Invalid CHD track metadata (track 2)"},
    };
    temp_dir dir;
    const auto path = (dir / "bad.chd").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        chd_parts parts = chd_build(small_disc(), chd_codec::cdzs);
        c.change(parts);
        write_file(path, chd_file(parts));
        const auto out = dir / "out.img";
        fs::remove(out);
        const auto r = run_discconv({path, out.string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, path + ": " + c.message + "\n");
        EXPECT_TRUE(r.out.starts_with("Input appears to be a CHD file\n"));
        EXPECT_EQ(r.out.find("Conversion complete"), std::string::npos);
    }
}

// A byte flipped inside the compressed hunks of a CHD of each codec chdman makes fails
// in one line naming the file, before anything is written.
TEST(ChdDamage, DamagedHunkOfEachCodec) {
    REQUIRE_CHDMAN(chdman);
    temp_dir dir;
    auto data = cue_filled_file("t1.bin", 1, "MODE1/2352", 600, 31);
    auto audio = cue_filled_file("t2.bin", 2, "AUDIO", 600, 32);
    const auto cue = write_cue(dir.path(), "disc.cue", {data, audio});
    for (const char* codec : {"cdzl", "cdlz", "cdfl"}) {
        SCOPED_TRACE(codec);
        const auto made = dir / (std::string(codec) + ".chd");
        ASSERT_TRUE(run_chdman(
            *chdman, {"createcd", "-f", "-i", cue.string(), "-o", made.string(), "-c", codec}));
        bytes b = read_file(made);
        // The hunks lie between the header and the map and metadata at the end.
        for (std::size_t i = b.size() / 3; i < b.size() / 3 + 16; ++i) {
            b[i] ^= 0xA5;
        }
        const auto path = (dir / "damaged.chd").string();
        write_file(path, b);
        const auto out = dir / "out.img";
        fs::remove(out);
        const auto r = run_discconv({path, out.string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.starts_with(path + ": Hunk ")) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(fs::exists(out));
    }
}

std::uint64_t be_at(const bytes& b, std::size_t at, std::size_t size) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < size; ++i) {
        v = v << 8 | b[at + i];
    }
    return v;
}

TEST(ChdDamage, OneFlippedBitFailsThroughTheHeadersSha1) {
    // Each flip leaves a file whose every hunk and map CRC still holds; before the SHA-1
    // values were checked, a flipped tag or flags byte dropped a track silently.
    REQUIRE_CHDMAN(chdman);
    temp_dir dir;
    const auto file = [](const std::string& name, unsigned number, const bytes& data) {
        cue_file f;
        f.name = name;
        f.data = data;
        f.tracks.resize(1);
        f.tracks[0].number = number;
        f.tracks[0].mode = "AUDIO";
        return f;
    };
    const auto cue = write_cue(
        dir.path(), "disc.cue",
        {file("t1.bin", 1, pattern(40 * 2352, 1)), file("t2.bin", 2, pattern(30 * 2352, 2))});
    const auto made = dir / "made.chd";
    ASSERT_TRUE(run_chdman(
        *chdman, {"createcd", "-f", "-i", cue.string(), "-o", made.string(), "-c", "cdlz"}));
    const bytes good = read_file(made);
    // The second track's entry: the list is in track order.
    const std::size_t first = be_at(good, 48, 8);
    const std::size_t second = be_at(good, first + 8, 8);
    ASSERT_EQ(std::string(good.begin() + std::ptrdiff_t(second),
                          good.begin() + std::ptrdiff_t(second) + 4),
              "CHT2");
    const std::string text(good.begin() + std::ptrdiff_t(second) + 16,
                           good.begin() + std::ptrdiff_t(second + 16 + be_at(good, second + 5, 3)));
    const std::size_t subtype = second + 16 + text.find("SUBTYPE:NONE") + 11;

    struct Case {
        const char* name;
        std::size_t byte;
        std::uint8_t mask;
        const char* message; // after "<path>: "
    };
    const Case cases[] = {
        // The second track is lost: the hunks after the first are more than padding can
        // explain, refused before any of them is hashed.
        {"track entry's tag", second + 3, 0x01, "CHD data runs far past the end of its tracks"},
        {"track entry's checksum flag", second + 4, 0x01, "Damaged CHD metadata (SHA-1 mismatch)"},
        {"track entry's length", second + 7, 0x01, "Damaged CHD metadata (SHA-1 mismatch)"},
        {"a word the reader ignores", subtype, 0x02, "Damaged CHD metadata (SHA-1 mismatch)"},
        {"overall SHA-1", 84 + 7, 0x10, "Damaged CHD metadata (SHA-1 mismatch)"},
        {"data SHA-1", 64 + 19, 0x80, "Damaged CHD data (SHA-1 mismatch)"},
    };
    const auto out = dir / "out.img";
    ASSERT_EQ(run_discconv({made.string(), out.string()}).status, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bytes damaged = good;
        damaged[c.byte] ^= c.mask;
        const auto path = (dir / "flipped.chd").string();
        write_file(path, damaged);
        fs::remove(out);
        const auto r = run_discconv({path, out.string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, path + ": " + c.message + "\n");
        EXPECT_EQ(r.out.find("Conversion complete"), std::string::npos);
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST(ChdDamage, UncheckedHunksFailThroughTheSha1) {
    // Hunks behind an uncompressed map carry no CRC; nor does the padding after the last
    // track, which no track reads. Both are in the data SHA-1.
    temp_dir dir;
    const auto path = (dir / "d.chd").string();
    // One-frame hunks: frames 25 to 27 pad the last track, which ends at frame 24.
    for (const auto& [hunk_frames, hunk] : {std::pair{8u, 1u}, std::pair{1u, 26u}}) {
        SCOPED_TRACE(hunk);
        chd_parts parts = chd_build(small_disc(), chd_codec::stored, hunk_frames);
        ASSERT_EQ(parts.hunks.size(), hunk_frames == 1 ? 28u : 4u);
        parts.hunks[hunk].data[100] ^= 1;
        write_file(path, chd_file(parts));
        const auto r = run_discconv({path, (dir / "o.img").string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, path + ": Damaged CHD data (SHA-1 mismatch)\n");
        EXPECT_FALSE(fs::exists(dir / "o.img"));
    }
}

TEST(ChdDamage, TruncatedFiles) {
    // Cut anywhere, these CHDs lose bytes the conversion needs (the map is at the end of
    // one, the last hunk at the end of the other): one line, exit 1.
    temp_dir dir;
    for (const auto codec : {chd_codec::stored, chd_codec::mixed}) {
        const bytes whole = chd_file(chd_build(small_disc(), codec));
        std::set<std::size_t> cuts;
        for (std::size_t i = 0; i < whole.size(); i += i < 512 ? 13 : 1499) {
            cuts.insert(i);
        }
        cuts.insert(whole.size() - 1);
        for (const std::size_t cut : cuts) {
            SCOPED_TRACE(cut);
            write_file(dir / "cut.chd",
                       bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
            const auto r = run_discconv({(dir / "cut.chd").string(), (dir / "o.img").string()});
            ASSERT_EQ(r.status, 1) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_EQ(r.out.find("Conversion complete"), std::string::npos);
        }
    }
}

TEST(ChdDamage, StoredHunkCutShort) {
    // With the map in front, a file cut inside its hunks names the first hunk lost.
    temp_dir dir;
    const bytes whole = chd_file(chd_build(small_disc(), chd_codec::stored));
    write_file(dir / "cut.chd", bytes(whole.begin(), whole.end() - 100));
    const auto path = (dir / "cut.chd").string();
    const auto r = run_discconv({path, (dir / "o.img").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, path + ": Hunk 3 lies beyond the end of the file\n");
}

TEST(ChdDamage, OutputFailsWhileHunksAreDecodedAhead) {
    // The decoding thread is stopped cleanly when the conversion ends early.
    temp_dir dir;
    auto disc = small_disc();
    disc[0].sectors = pattern(400 * 2352, 1);
    write_file(dir / "d.chd", chd_file(chd_build(disc, chd_codec::cdzs)));
    const auto r = run_discconv({(dir / "d.chd").string(), "/dev/full"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Failed to write to output file\n/dev/full: No space left on device\n");
}

} // namespace
