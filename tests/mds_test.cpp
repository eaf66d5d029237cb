// Media descriptors end to end: the real executable on .mds/.mdf pairs built in temp
// folders, checked against the independent image model and against cue sheets of the
// same discs.
#include "ccd_writer.hpp"
#include "conversion_checks.hpp"
#include "cue_writer.hpp"
#include "ecm_writer.hpp"
#include "mds/mds.hpp"
#include "mds_writer.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <unistd.h>

namespace {

using namespace support;

// Bytes in one raw sector; with 96 bytes of subchannel behind it a stored sector grows to 2448.
constexpr std::uint32_t raw_size = 2352;

bytes slice(const bytes& b, std::uint32_t first_sector, std::uint32_t sectors,
            std::uint32_t size = raw_size) {
    // Copies whole sectors, so slice(b, 40, 180) takes bytes 94080 up to 517440. The range has to
    // lie within `b`, as nothing here checks it. Widening to ptrdiff_t before the multiplication
    // keeps the byte offset out of 32-bit arithmetic.
    return bytes(b.begin() + std::ptrdiff_t{first_sector} * size,
                 b.begin() + std::ptrdiff_t{first_sector + sectors} * size);
}

// `a` is a copy, so joining a pregap to a track body leaves both originals usable for the variant
// without the pregap.
bytes concat(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each sector followed by 96 bytes of subchannel.
bytes with_subchannel(const bytes& sectors) {
    bytes out;
    // Expects a whole number of raw sectors; a partial one at the end would make the copy run past
    // the input.
    for (std::size_t at = 0; at < sectors.size(); at += raw_size) {
        out.insert(out.end(), sectors.begin() + std::ptrdiff_t(at),
                   sectors.begin() + std::ptrdiff_t(at + raw_size));
        // The byte position is passed to pattern, so the subchannel data varies from sector to
        // sector. If any of it slipped into the converted image, the comparison with the cue sheet
        // would fail.
        const bytes sub = pattern(96, static_cast<std::uint32_t>(at));
        out.insert(out.end(), sub.begin(), sub.end());
    }
    return out;
}

// `lba` is where INDEX 01 lies, even when `stored` says that `data` begins with the pregap. Track
// 2 of the mixed disc has data from sector 40 on, 150 sectors of pregap, and so an `lba` of 190.
mds_track make_track(unsigned number, std::uint8_t mode, std::uint8_t control, std::uint32_t lba,
                     bytes data, std::uint32_t pregap = 0, bool stored = false) {
    mds_track t;
    t.number = number;
    t.mode = mode;
    t.control = control;
    t.lba = lba;
    t.data = std::move(data);
    t.pregap = pregap;
    t.pregap_stored = stored;
    return t;
}

// The disc of the CloneCD tests: a Mode 1 track of 40 sectors, an audio track whose
// 150-sector pregap is stored, an audio track without one.
const bytes mixed_sectors = pattern(245 * raw_size, 5);

mds_disc mixed_disc() {
    // The slices of 40, 180 and 25 sectors use up all 245. Track 1 has a pregap too, but one that
    // the data does not contain. Track 2 counts its stored pregap, leaving 30 sectors from 190 to
    // 219.
    mds_disc d;
    d.tracks = {make_track(1, 0xAA, 4, 0, slice(mixed_sectors, 0, 40), 150),
                make_track(2, 0xA9, 0, 190, slice(mixed_sectors, 40, 180), 150, true),
                make_track(3, 0xA9, 2, 220, slice(mixed_sectors, 220, 25))};
    return d;
}

// The same layout as mixed_disc in cue terms, and the two must be changed together. All tracks
// share one file here, so the indexes are sector positions within it.
cue_file mixed_cue() {
    cue_file f;
    f.name = "cue.bin";
    f.data = mixed_sectors;
    cue_track t1;
    t1.mode = "MODE1/2352";
    cue_track t2;
    t2.number = 2;
    // INDEX 00 at 40 and INDEX 01 at 190 express the 150 stored sectors that the descriptor gives
    // as a pregap.
    t2.indexes = {{0, 40}, {1, 190}};
    cue_track t3;
    t3.number = 3;
    t3.indexes = {{1, 220}};
    // Digital copy permitted is the control bit with value 2, the value mixed_disc gives its third
    // track.
    t3.flags = "DCP";
    f.tracks = {t1, t2, t3};
    return f;
}

TEST(MdsRecognition, Signature) {
    // The signature is 16 characters long and is compared with its case. A file that ends right
    // behind it still counts, and one of 15 characters must be turned down without trouble from
    // the short read.
    const std::pair<std::string, bool> cases[] = {
        {"MEDIA DESCRIPTOR\x01\x05", true},
        {"MEDIA DESCRIPTOR\x02\x01", true}, // recognised, then refused with a reason
        {"MEDIA DESCRIPTOR", true},
        {"MEDIA DESCRIPTO", false},
        {"media descriptor\x01", false},
        {"[CloneCD]\r\n", false},
    };
    temp_dir dir;
    for (const auto& [head, recognised] : cases) {
        write_text(dir / "d.mds", head);
        std::FILE* f = std::fopen((dir / "d.mds").c_str(), "rb");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(mds_check_file(f), recognised) << head;
        std::fclose(f);
    }
}

// The mixed-mode disc as a descriptor, whichever way it names its data file and
// whether the sectors carry subchannel data, gives the cue sheet's image.
TEST(MdsConversion, MixedModeDiscMatchesItsCueSheet) {
    temp_dir dir;
    const auto from_cue = convert_ok(write_cue(dir.path(), "d.cue", {mixed_cue()}), dir, "c.out");
    ASSERT_FALSE(from_cue.empty());

    // The descriptor holds this name in wide characters and in mixed case, while the file on disk
    // is written as "literal name.mdf". The data file must therefore be found without regard to
    // case.
    mds_disc wide = mixed_disc();
    wide.name = "Literal Name.MDF";
    wide.wide_name = true;
    mds_disc sub = mixed_disc();
    for (auto& t : sub.tracks) {
        // Data, subchannel type and sector size change together: 2352 + 96 = 2448. The sectors
        // would be read at wrong places if one of them were left behind.
        t.data = with_subchannel(t.data);
        t.subchannel = 8;
        t.sector_size = 2448;
    }
    const struct {
        const char* mds;
        const char* data;
        mds_disc disc;
    } forms[] = {
        {"star.mds", "star.mdf", mixed_disc()},
        {"wide.mds", "literal name.mdf", wide},
        {"sub.mds", "sub.mdf", sub},
    };
    for (const auto& form : forms) {
        const auto mds = write_mds(dir.path(), form.mds, form.disc, form.data);
        // Runs as if on a terminal, and compares all of stdout. The expected count for track 2 is
        // 180, its stored pregap included, while the 150 sectors that track 1 does not store are
        // left out of its 40.
        const auto r = run_discconv_on_terminal({mds.string(), (dir / "m.out").string()});
        EXPECT_EQ(r.status, 0) << form.mds;
        EXPECT_EQ(r.err, "") << form.mds;
        EXPECT_EQ(r.out, expected_stdout("Media Descriptor", {{1, 40}, {2, 180}, {3, 25}}))
            << form.mds;
        EXPECT_EQ(read_file(dir / "m.out"), from_cue) << form.mds;
    }
}

// An ECM-packed .mdf, beside the descriptor as "name.mdf.ecm" or under the data file's
// own name, is read as the file it decodes to.
TEST(MdsConversion, EcmPackedDataFiles) {
    temp_dir dir;
    mds_disc d = mixed_disc();
    // Real Mode 1 sectors replace the pattern, because ECM can strip only sectors whose checksums
    // and parity are right. The other two tracks stay as they were and are stored in full.
    d.tracks[0].data = raw_sectors(raw_kind::mode1, 150, 40, 1);
    const auto mds = write_mds(dir.path(), "game.mds", d, "game.mdf");
    const bytes plain = convert_ok(mds, dir, "p.out");
    ASSERT_FALSE(plain.empty());
    const bytes mdf = read_file(dir / "game.mdf");
    // The plain file has to go, or the descriptor would find it and the packed one would not be
    // tried.
    std::filesystem::remove(dir / "game.mdf");
    for (const std::uint32_t run : {0xFFFFFFFFu, 7u}) {
        write_file(dir / "game.mdf.ecm", ecm_encode(mdf, {run}));
        EXPECT_EQ(convert_ok(mds, dir, "e.out"), plain) << run;
    }
    // Now the name promises a plain data file and the content is ECM, so the content must be what
    // decides.
    std::filesystem::rename(dir / "game.mdf.ecm", dir / "game.mdf");
    EXPECT_EQ(convert_ok(mds, dir, "n.out"), plain);
}

// Cooked sectors of every data mode, and pregaps the data file does not hold
// (generated as silence or empty sectors of the mode): the cue sheet's image again.
TEST(MdsConversion, CookedSectorsAndUnstoredPregaps) {
    // Pairs a cue mode with the descriptor's mode byte for the same kind of sector; `size` is the
    // number of bytes stored per sector in both.
    struct Case {
        const char* cue_mode;
        std::uint8_t mds_mode;
        std::uint16_t size;
    };
    const Case cases[] = {{"MODE1/2048", 0xAA, 2048},
                          {"MODE2/2336", 0xAB, 2336},
                          {"MODE2/2048", 0xEC, 2048},
                          {"MODE2/2324", 0xED, 2324}};
    for (const auto& c : cases) {
        temp_dir dir;
        const bytes data = pattern(std::size_t{30} * c.size, 1);
        const bytes more = pattern(std::size_t{20} * c.size, 2);
        const bytes audio = pattern(std::size_t{25} * raw_size, 3);

        // Tracks 1 and 2 lie back to back in a.bin, 30 and 20 sectors. Track 2's INDEX 01 is at
        // file sector 30, and its 75 sectors of pregap are declared without being in the file.
        cue_file a = cue_filled_file("a.bin", 1, c.cue_mode, 0, 0);
        a.data = concat(data, more);
        cue_track t2;
        t2.number = 2;
        t2.mode = c.cue_mode;
        t2.pregap = 75;
        t2.indexes = {{1, 30}};
        a.tracks.push_back(t2);
        cue_file b = cue_filled_file("b.bin", 3, "AUDIO", 0, 0);
        b.data = audio;
        b.tracks[0].pregap = 150;
        const auto from_cue = convert_ok(write_cue(dir.path(), "d.cue", {a, b}), dir, "c.out");

        // A descriptor gives disc positions, so unstored pregaps count: track 2 starts at 30 + 75
        // = 105 and track 3 at 105 + 20 + 150 = 275. The sheet's indexes are positions in its
        // files and leave them out.
        mds_disc d;
        d.tracks = {make_track(1, c.mds_mode, 4, 0, data, 150),
                    make_track(2, c.mds_mode, 4, 30 + 75, more, 75),
                    make_track(3, 0xA9, 0, 30 + 75 + 20 + 150, audio, 150)};
        // Set for the two data tracks alone; the audio track keeps raw sectors of 2352 bytes, so
        // the data file mixes two sector sizes.
        d.tracks[0].sector_size = d.tracks[1].sector_size = c.size;
        const auto mds = write_mds(dir.path(), "d.mds", d, "d.mdf");
        EXPECT_EQ(convert_ok(mds, dir, "m.out"), from_cue) << c.cue_mode;
    }
}

// Session 2's first track, 11400 sectors after session 1's end, with its pregap stored
// before its INDEX 01 or not at all.
TEST(MdsConversion, TwoSessions) {
    temp_dir dir;
    const bytes one = pattern(50 * raw_size, 1);
    const bytes pregap = pattern(150 * raw_size, 2);
    const bytes two = pattern(30 * raw_size, 3);
    cue_file s1 = cue_filled_file("s1.bin", 1, "AUDIO", 0, 0);
    s1.data = one;
    cue_file s2 = cue_filled_file("s2.bin", 2, "MODE1/2352", 0, 0);
    // Cue sheets have no command for sessions; this remark before the FILE line is what starts the
    // second one.
    s2.before = {"REM SESSION 02"};
    s2.data = concat(pregap, two);
    s2.tracks[0].indexes = {{0, 0}, {1, 150}};
    const auto stored = convert_ok(write_cue(dir.path(), "stored.cue", {s1, s2}), dir, "s.out");
    // The second sheet gets a data file of its own, without the 150 sectors, and its INDEX 01
    // moves to the file's start.
    s2.name = "s2-body.bin";
    s2.data = two;
    s2.tracks[0].indexes = {{1, 0}};
    const auto unstored = convert_ok(write_cue(dir.path(), "unstored.cue", {s1, s2}), dir, "u.out");
    // Has to come before the next line, which indexes into the image.
    ASSERT_GT(stored.size(), 8u);
    EXPECT_EQ(stored[4], 0x20) << "multi-session";

    for (const bool kept : {true, false}) {
        mds_disc d;
        d.sessions = 2;
        // The gap of 11400 sectors is 6750 of lead-out, 4500 of lead-in and 150 of pregap, so
        // INDEX 01 of track 2 is at 11450. That position is the same whether the pregap is stored
        // or not; only the data and the flag change.
        d.tracks = {
            make_track(1, 0xA9, 0, 0, one, 150),
            make_track(2, 0xAA, 4, 50 + 11400, kept ? concat(pregap, two) : two, 150, kept)};
        d.tracks[1].session = 2;
        const auto mds = write_mds(dir.path(), "two.mds", d, "two.mdf");
        EXPECT_EQ(convert_ok(mds, dir, "m.out"), kept ? stored : unstored) << kept;
    }
}

// A peer that turns the .mdf into an ISO image reads the same user data as the data
// track of the converted image: the first track starts at the data file's first byte.
TEST(MdsPeers, Mdf2isoReadsTheSameDataTrack) {
    const std::string peer = "/usr/bin/mdf2iso";
    // The comparison needs an external program, so without it the test is skipped.
    if (access(peer.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "mdf2iso is not installed";
    }
    temp_dir dir;
    mds_disc d;
    d.tracks = {make_track(1, 0xAA, 4, 0, iso_raw_sectors(40, 3), 150)};
    const auto mds = write_mds(dir.path(), "p.mds", d, "p.mdf");
    const auto image = convert_ok(mds, dir);
    const auto r = run_program(peer, {(dir / "p.mdf").string(), (dir / "p.iso").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const bytes iso = read_file(dir / "p.iso");
    // These sizes are asserted, not just expected, because the loop below reads up to the end of
    // both buffers.
    ASSERT_EQ(iso.size(), 40u * 2048);
    ASSERT_GE(image.size(), 1024 + 40u * raw_size);
    for (std::size_t k = 0; k < 40; ++k) {
        // The track's sectors begin at byte 1024 of the converted image. Each has 12 bytes of sync
        // and 4 of header before its 2048 bytes of user data, so those of sector 1 start at 1024 +
        // 2352 + 16 = 3392.
        const auto sector = image.begin() + std::ptrdiff_t(1024 + k * raw_size);
        EXPECT_TRUE(
            std::equal(sector + 16, sector + 16 + 2048, iso.begin() + std::ptrdiff_t(k * 2048)))
            << "sector " << k;
    }
}

TEST(MdsErrors, MalformedDescriptors) {
    // Where the mixed disc's descriptor keeps its fields: three blocks for points
    // 0xA0-0xA2 come before the tracks' blocks, and index blocks follow in that order.
    constexpr std::size_t blocks = 0x58 + 24;
    // Track blocks take 80 bytes each and start at 112. Track numbers count from 1, so adding 2
    // skips the three point blocks: track 1 is at 112 + 240 = 352.
    const auto block = [](unsigned track) { return blocks + 80 * (2 + track); };
    constexpr std::size_t index = blocks + 80 * 6;
    // Index blocks take 8 bytes each and start at 592, after the six blocks above. Track 1's is at
    // 616, and the name block follows at 640 with the name itself 16 bytes further on.
    const auto index_of = [](unsigned track) { return index + 8 * (2 + track); };
    constexpr std::size_t name_block = index + 8 * 6;
    // One fault: the low `width` bytes of `value` are written over the descriptor at `at`, and
    // `error` is the single line that must come out.
    struct Case {
        std::size_t at;
        unsigned width;
        std::uint64_t value;
        std::string error; // after "<mds>: "; "@" stands for the folder and its '/'
    };
    // Offsets near the 32-bit limit test that range checks do not wrap: 0xFFFFFFF0 plus the 24
    // bytes of a session block would come out as 8. With 255 blocks claimed, the seventh starts at
    // 592 and runs past the end. Track 3 stores 25 sectors, so 26 is one too many. The name is
    // "*.mdf", with the star standing for the descriptor's own name, so changing its last letter
    // to s makes the descriptor name itself.
    const Case cases[] = {
        {0x10, 1, 2, "Version 2 descriptors are not supported, only version 1"},
        {0x10, 1, 0, "Version 0 descriptors are not supported, only version 1"},
        {0x12, 2, 0x10, "DVD images are not supported"},
        {0x12, 2, 7, "Unknown medium type 0x07"},
        {0x14, 2, 0, "0 sessions: a disc has 1 to 5"},
        {0x14, 2, 0xFFFF, "65535 sessions: a disc has 1 to 5"},
        {0x14, 2, 2, "Session 2 has no tracks"},
        {0x50, 4, 0xFFFFFFF0,
         "The session block at offset 4294967280 lies beyond the end of the descriptor"},
        {0x58 + 0x14, 4, 0x7FFFFFFF,
         "The track block at offset 2147483647 lies beyond the end of the descriptor"},
        {0x58 + 0x0A, 1, 255,
         "The track block at offset 592 lies beyond the end of the descriptor"},
        {0x58 + 0x0A, 1, 3, "Session 1 has no tracks"},
        {block(2), 1, 0xA4, "Track 02: unknown mode 0xa4"},
        {block(2) + 1, 1, 3, "Track 02: unknown subchannel type 3"},
        {block(2) + 0x10, 2, 2048, "Track 02: sectors of 2048 bytes do not fit its mode"},
        {block(1) + 0x10, 2, 0, "Track 01: sectors of 0 bytes do not fit its mode"},
        {block(2) + 0x24, 4, 0xFFFFFFFF, "Track 02 lies outside the disc"},
        {block(2) + 0x24, 4, 16777050, "Track 02 lies outside the disc"},
        {block(2) + 0x24, 4, 30, "Track 02 starts at LBA 30, inside track 01"},
        {block(3) + 4, 1, 2, "Track 02 appears twice"},
        {block(2) + 0x0C, 4, 0, "Track 02 has no index block"},
        {block(2) + 0x0C, 4, 0xFFFFFFFF,
         "The index block at offset 4294967295 lies beyond the end of the descriptor"},
        {index_of(2) + 4, 4, 0, "Track 02 has no sectors"},
        {index_of(2) + 4, 4, 0xFFFFFFFF, "Track 02 lies outside the disc"},
        {index_of(3) + 4, 4, 26, "Track 03: its sectors lie beyond the end of @d.mdf"},
        {block(3) + 0x28, 8, 0xFFFFFFFFFFFFFFFF,
         "Track 03: its sectors lie beyond the end of @d.mdf"},
        {block(2) + 0x30, 4, 0, "Track 02 names no data file"},
        {block(2) + 0x30, 4, 2, "Track 02: data files split into parts are not supported"},
        {block(1) + 0x34, 4, 0x10000,
         "The name block at offset 65536 lies beyond the end of the descriptor"},
        {name_block, 4, 0x7FFFFFFF,
         "The data file name at offset 2147483647 lies beyond the end of the descriptor"},
        {name_block + 16, 1, 0, "Track 01 names no data file"},
        {name_block + 16, 1, 'x', "@x.mdf: No such file or directory"},
        {name_block + 16 + 4, 1, 's', "@d.mds: the data file cannot be the descriptor itself"},
    };
    temp_dir dir;
    write_file(dir / "d.mdf", mds_data(mixed_disc()));
    const bytes good = mds_image(mixed_disc());
    const auto out = dir / "out.img";
    const auto mds = dir / "d.mds";
    for (const auto& c : cases) {
        // A fresh copy for each case, so that one fault does not carry over into the next.
        bytes b = good;
        for (unsigned i = 0; i < c.width; ++i) {
            // Lowest byte first, as the descriptor stores its numbers: 0x10000 in four bytes
            // becomes 00 00 01 00.
            b[c.at + i] = static_cast<std::uint8_t>(c.value >> (8 * i));
        }
        write_file(mds, b);
        std::string expected = c.error;
        if (const auto at = expected.find('@'); at != std::string::npos) {
            expected.replace(at, 1, dir.path().string() + "/");
        }
        const auto r = run_discconv({mds.string(), out.string()});
        EXPECT_EQ(r.status, 1) << c.error;
        // No case touches the 16 bytes of the signature, so the file is recognised before it is
        // refused.
        EXPECT_EQ(r.out, "Input appears to be a Media Descriptor file\n") << c.error;
        EXPECT_EQ(r.err, mds.string() + ": " + expected + "\n");
        EXPECT_FALSE(std::filesystem::exists(out)) << c.error;
    }

    // A name that does not end, and one longer than any path.
    bytes endless = good;
    // Cuts the file where the name begins, at byte 656, and appends 5000 letters without a
    // terminator. The limit of 4096 characters is met before the end of the file, so the length is
    // what gets reported.
    endless.resize(name_block + 16);
    endless.resize(name_block + 16 + 5000, 'a');
    write_file(mds, endless);
    auto r = run_discconv({mds.string(), out.string()});
    EXPECT_EQ(r.err, mds.string() + ": The data file name is longer than 4096 characters\n");
    // With 100 letters left the file ends first. The offset in the message is that end, 756, and
    // not the start of the name.
    endless.resize(name_block + 16 + 100);
    write_file(mds, endless);
    r = run_discconv({mds.string(), out.string()});
    EXPECT_EQ(r.err, mds.string() + ": The data file name at offset " +
                         std::to_string(name_block + 16 + 100) +
                         " lies beyond the end of the descriptor\n");
    EXPECT_FALSE(std::filesystem::exists(out));

    // A UTF-16 name opening with the second half of a surrogate pair.
    bytes broken = good;
    // Marks the name as wide. The bytes 00 DC then read as the unit 0xDC00, a low surrogate, which
    // is valid only right after a high one.
    broken[name_block + 4] = 1;
    broken[name_block + 16] = 0x00;
    broken[name_block + 17] = 0xDC;
    write_file(mds, broken);
    r = run_discconv({mds.string(), out.string()});
    EXPECT_EQ(r.err, mds.string() + ": Invalid UTF-16 in the data file name\n");
    EXPECT_FALSE(std::filesystem::exists(out));
}

} // namespace
