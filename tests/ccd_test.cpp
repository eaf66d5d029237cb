// CloneCD descriptors end to end: the real executable on .ccd/.img pairs built in temp
// folders, checked against the independent image model and against cue sheets of the
// same discs.
#include "ccd/ccd.hpp"
#include "ccd_writer.hpp"
#include "conversion_checks.hpp"
#include "cue_writer.hpp"
#include "ecm_writer.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <unistd.h>

namespace {

using namespace support;

// Builds small discs as a descriptor struct plus generated sector bytes, writes both to a fresh
// temp folder, converts them and compares the result byte for byte with a model image, a cue
// sheet's conversion or a peer's output. mixed_disc and mixed_img describe the same 245 sectors
// and have to change together, since the conversion and error tests rely on the addresses fitting
// the bytes. slice cuts one track's sectors out of such an image, and concat joins stretches of
// sectors into one. Recognition is checked by a direct call in this process, the rest by running
// programs.
constexpr std::uint32_t raw_size = 2352;

// Copies whole raw sectors, counted from the start of b: slice(img, 40, 180) takes bytes 94080 up
// to 517440. The range is not checked, so it has to lie inside b.
bytes slice(const bytes& b, std::uint32_t first_sector, std::uint32_t sectors) {
    return bytes(b.begin() + std::ptrdiff_t{first_sector} * raw_size,
                 b.begin() + std::ptrdiff_t{first_sector + sectors} * raw_size);
}

// The first argument is taken by value and extended, so a caller's own buffer stays unchanged and
// can be reused in several layouts.
bytes concat(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A mode 1 data track of 40 sectors, an audio track whose 150-sector pregap is stored
// (INDEX 0), and an audio track without one: 245 sectors in the .img.
ccd_disc mixed_disc() {
    ccd_disc d;
    // Each row holds number, control, mode, session, LBA of INDEX 1 and stored pregap. Track 2's
    // INDEX 0 is therefore at 190 - 150 = 40, which ends track 1 after 40 sectors. Track 2 fills
    // 40 to 219, pregap included, and track 3 the last 25 sectors up to the lead-out at 245.
    d.tracks = {{1, 0x04, 1, 1, 0, 0}, {2, 0x00, 0, 1, 190, 150}, {3, 0x02, 0, 1, 220, 0}};
    d.leadouts = {245};
    return d;
}

bytes mixed_img() {
    bytes img = pattern(245 * raw_size, 5);
    // Sector 0 opens with a sync pattern, as a raw data sector does.
    std::copy_n("\x00\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x00", 12, img.begin());
    return img;
}

TEST(CcdRecognition, FirstLine) {
    struct Case {
        std::string head;
        bool recognised;
    };
    // The name matches in any case, after an optional byte order mark and with or without a line
    // end. A leading space, a longer name or another section in front makes the check fail, as
    // does an empty file.
    const Case cases[] = {
        {"[CloneCD]\r\nVersion=3\r\n", true},
        {"[CloneCD]\n", true},
        {"[clonecd]\r\n", true},
        {"\xEF\xBB\xBF[CloneCD]\r\n", true},
        {"[CloneCD]", true},
        {"[CloneCDX]\r\n", false},
        {" [CloneCD]\r\n", false},
        {"[Disc]\r\n[CloneCD]\r\n", false},
        {"FILE \"a.bin\" BINARY\n", false},
        {"", false},
    };
    temp_dir dir;
    for (const auto& c : cases) {
        write_text(dir / "d.ccd", c.head);
        std::FILE* f = std::fopen((dir / "d.ccd").c_str(), "r");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(ccd_check_file(f), c.recognised) << c.head;
        std::fclose(f);
    }
}

// The mixed-mode disc as CloneCD (addresses as PLBA or as MSF, file names in either
// case) and as a cue sheet over the same sectors: one image, the model's.
TEST(CcdConversion, MixedModeDiscMatchesItsCueSheet) {
    temp_dir dir;
    const bytes img = mixed_img();
    cue_file f;
    f.name = "cue.bin";
    f.data = img;
    cue_track t1;
    t1.mode = "MODE1/2352";
    cue_track t2;
    t2.number = 2;
    // The same places as in mixed_disc, but a cue sheet states INDEX 0 outright where the struct
    // gives a pregap length.
    t2.indexes = {{0, 40}, {1, 190}};
    cue_track t3;
    t3.number = 3;
    t3.indexes = {{1, 220}};
    t3.flags = "DCP";
    f.tracks = {t1, t2, t3};
    const auto from_cue = convert_ok(write_cue(dir.path(), "d.cue", {f}), dir, "cue.out");
    // The model takes the track's start as LBA + 150, so track 2's INDEX 1 at LBA 190 becomes 340.
    // Its sectors start at INDEX 0, with the pregap's length passed separately.
    const auto expected = expected_image({model(1, 4, 150, slice(img, 0, 40)),
                                          model(2, 0, 150 + 190, slice(img, 40, 180), 150),
                                          model(3, 2, 150 + 220, slice(img, 220, 25))});
    // Pins the cue sheet's conversion to the model first, so a mismatch in the loop below points
    // at the CloneCD reader.
    EXPECT_EQ(from_cue, expected);

    ccd_disc msf = mixed_disc();
    msf.msf = true;
    const struct {
        std::string ccd;
        std::string img;
        ccd_disc disc;
    } forms[] = {
        {"plba.ccd", "plba.img", mixed_disc()},
        {"msf.ccd", "msf.img", msf},
        {"UPPER.CCD", "UPPER.IMG", mixed_disc()},
        {"other.ccd", "Other.IMG", mixed_disc()},
    };
    for (const auto& form : forms) {
        const auto ccd = write_ccd(dir.path(), form.ccd, form.disc, form.img, img);
        const auto r = run_discconv_on_terminal({ccd.string(), (dir / "ccd.out").string()});
        EXPECT_EQ(r.status, 0) << form.ccd;
        EXPECT_EQ(r.err, "") << form.ccd;
        // The sector counts include a carried pregap: track 2 reports 150 + 30 = 180.
        EXPECT_EQ(r.out, expected_stdout("CloneCD", {{1, 40}, {2, 180}, {3, 25}})) << form.ccd;
        EXPECT_EQ(read_file(dir / "ccd.out"), expected) << form.ccd;
    }

    // The .img alone is still one raw data track, as before.
    const auto r =
        run_discconv_on_terminal({(dir / "plba.img").string(), (dir / "bare.out").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected_stdout("raw sector", {{1, 245}}));
}

// An ECM-packed .img, beside the descriptor as "name.img.ecm" or under the image's own
// name, is read as the image it decodes to.
TEST(CcdConversion, EcmPackedImages) {
    temp_dir dir;
    // The first 40 sectors are generated as Mode 1 sectors, which ECM can shrink by dropping what
    // it can recompute. The other 205 are plain pattern bytes, which brings the total to the 245
    // the descriptor needs.
    const bytes img = concat(raw_sectors(raw_kind::mode1, 150, 40, 1), pattern(205 * raw_size, 5));
    const auto ccd = write_ccd(dir.path(), "game.ccd", mixed_disc(), "game.img", img);
    const bytes plain = convert_ok(ccd, dir, "p.out");
    // Without this, the comparisons below could pass on two empty results.
    ASSERT_FALSE(plain.empty());
    // With the plain image gone, only the packed file beside the descriptor can supply the
    // sectors.
    std::filesystem::remove(dir / "game.img");
    for (const std::uint32_t run : {0xFFFFFFFFu, 7u}) {
        write_file(dir / "game.img.ecm", ecm_encode(img, {run}));
        EXPECT_EQ(convert_ok(ccd, dir, "e.out"), plain) << run;
    }
    // The packed bytes now carry the plain image's name, so the extension no longer tells that
    // they are packed.
    std::filesystem::rename(dir / "game.img.ecm", dir / "game.img");
    EXPECT_EQ(convert_ok(ccd, dir, "n.out"), plain);
}

// Session 2's first track lies 11400 sectors after session 1's lead-out. The .img may
// keep that whole gap, only the track's 150-sector pregap, or none of it; the image is
// the one the matching cue sheet gives.
TEST(CcdConversion, TwoSessionsWhateverTheImgKeepsOfTheGap) {
    temp_dir dir;
    const bytes one = pattern(50 * raw_size, 1);
    const bytes pregap = pattern(150 * raw_size, 2);
    const bytes two = pattern(30 * raw_size, 3);
    ccd_disc disc;
    // Track 2 starts at LBA 50 + 11400 = 11450 and its pregap at 11300. These addresses stay the
    // same for the three layouts below; only the amount of data in the .img changes.
    disc.tracks = {{1, 0x00, 0, 1, 0, 0}, {2, 0x04, 1, 2, 50 + 11400, 150}};
    disc.leadouts = {50, 50 + 11400 + 30};

    cue_file s1 = cue_filled_file("s1.bin", 1, "AUDIO", 0, 0);
    s1.data = one;
    cue_file s2 = cue_filled_file("s2.bin", 2, "MODE1/2352", 0, 0);
    s2.before = {"REM SESSION 02"};
    s2.data = concat(pregap, two);
    // INDEX 1 sits 150 sectors into the file, so the pregap's bytes are part of this cue sheet's
    // data. The second sheet starts INDEX 1 at sector 0 and has no pregap bytes to carry.
    s2.tracks[0].indexes = {{0, 0}, {1, 150}};
    const auto stored = convert_ok(write_cue(dir.path(), "stored.cue", {s1, s2}), dir, "s.out");
    s2.name = "s2-body.bin";
    s2.data = two;
    s2.tracks[0].indexes = {{1, 0}};
    const auto unstored = convert_ok(write_cue(dir.path(), "unstored.cue", {s1, s2}), dir, "u.out");

    // The last argument is the session counted from 0, so 1 is the second session. The pregap is
    // 150 sectors in front of the start at 150 + 11450 = 11600.
    std::vector<model_track> tracks = {model(1, 0, 150, one),
                                       model(2, 4, 150 + 11450, concat(pregap, two), 150, 1)};
    EXPECT_EQ(stored, expected_image(tracks));
    ASSERT_GT(stored.size(), 8u);
    EXPECT_EQ(stored[4], 0x20) << "multi-session";

    // The part of the gap in front of the pregap: 11400 - 150 = 11250 sectors. The three .img
    // files thus hold 11480, 230 and 80 sectors, and only the first has as many as the last
    // lead-out's address.
    const bytes gap = pattern(11250 * raw_size, 4);
    const struct {
        const char* name;
        bytes img;
        // A reference to one of the two cue results, which have to outlive the table. The layout
        // without the pregap is compared with the cue sheet that lacks it too.
        const bytes& expected;
    } layouts[] = {
        {"whole", concat(concat(concat(one, gap), pregap), two), stored},
        {"pregap", concat(concat(one, pregap), two), stored},
        {"none", concat(one, two), unstored},
    };
    for (const auto& l : layouts) {
        const auto ccd = write_ccd(dir.path(), std::string(l.name) + ".ccd", disc,
                                   std::string(l.name) + ".img", l.img);
        EXPECT_EQ(convert_ok(ccd, dir, "ccd.out"), l.expected) << l.name;
    }
}

// A peer that turns the .img into an ISO image reads the same user data as the data
// track of the converted image: .img sector 0 is LBA 0.
TEST(CcdPeers, Ccd2isoReadsTheSameDataTrack) {
    const std::string peer = "/usr/bin/ccd2iso";
    if (access(peer.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "ccd2iso is not installed";
    }
    temp_dir dir;
    const bytes img = iso_raw_sectors(40, 3);
    ccd_disc disc;
    disc.tracks = {{1, 0x04, 1, 1, 0, 0}};
    disc.leadouts = {40};
    const auto ccd = write_ccd(dir.path(), "p.ccd", disc, "p.img", img);
    const auto image = convert_ok(ccd, dir);
    const auto r = run_program(peer, {(dir / "p.img").string(), (dir / "p.iso").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const bytes iso = read_file(dir / "p.iso");
    ASSERT_EQ(iso.size(), 40u * 2048);
    ASSERT_GE(image.size(), 1024 + 40u * raw_size);
    // The track's data starts at byte 1024 of the converted image. The user data follows 12 sync
    // and 4 header bytes, so sector 1 is compared from 1024 + 2352 + 16 = 3392 with byte 2048 of
    // the ISO.
    for (std::size_t k = 0; k < 40; ++k) {
        const auto sector = image.begin() + std::ptrdiff_t(1024 + k * raw_size);
        EXPECT_TRUE(
            std::equal(sector + 16, sector + 16 + 2048, iso.begin() + std::ptrdiff_t(k * 2048)))
            << "sector " << k;
    }
}

TEST(CcdErrors, MalformedDescriptors) {
    const std::string good = ccd_text(mixed_disc());
    struct Case {
        std::string find;    // a whole line of the good descriptor ("" : none)
        std::string replace; // its replacement, several lines or none
        std::string error;   // after "<ccd>": "#" stands for that line's number, "@" for the folder
    };
    // Each row changes one place in a valid descriptor. Several sit right at a limit: PLBA
    // 16777066 + 150 is 2^24, INDEX 0=191 is one past INDEX 1, and a lead-out at 246 needs one
    // sector more than the .img has. With PLBA=30 the pregap remains 150, so it would begin at
    // -120.
    const Case cases[] = {
        {"Sessions=1", "Sessions=0", ":#: Sessions=0: a disc has 1 to 5 sessions"},
        {"Sessions=1", "Sessions=9", ":#: Sessions=9: a disc has 1 to 5 sessions"},
        {"Sessions=1", "", ": [Disc] has no Sessions"},
        {"TocEntries=6", "TocEntries=7", ":#: TocEntries=7, but the file has 6 [Entry] sections"},
        {"TocEntries=6", "TocEntries=4294967295",
         ":#: TocEntries=4294967295, but the file has 6 [Entry] sections"},
        {"TocEntries=6", "TocEntries=99999999999",
         ":#: Invalid number \"99999999999\" for TocEntries"},
        {"DataTracksScrambled=0", "DataTracksScrambled=1",
         ":#: Scrambled data tracks are not supported"},
        {"[Entry 4]", "[Entry 7]", ":#: [Entry 7] where [Entry 4] belongs"},
        {"[Entry 4]", "[Entry x]", ":#: Invalid section name \"entry x\""},
        {"[TRACK 3]", "[TRACK 100]", ":#: Invalid section name \"track 100\""},
        {"[TRACK 3]", "[TRACK 2]", ":#: [TRACK 2] appears twice"},
        {"[TRACK 3]", "[TRACK 3", ":#: Missing ']' after the section name"},
        {"PreGapMode=1", "PreGapMode", ":#: Expected Key=Value"},
        {"PLBA=190", "PLBA=0x", ":#: Invalid number \"0x\" for PLBA"},
        {"PLBA=190", "PLBA=-5", ":$: [Entry 4] lies at LBA -5, outside the disc"},
        {"PLBA=190", "PLBA=16777066", ":$: [Entry 4] lies at LBA 16777066, outside the disc"},
        {"PLBA=220", "PLBA=190", ":$: Track 03 starts at LBA 190, not after track 02"},
        {"PLBA=190", "PLBA=30",
         ":!: Track 02: its pregap of 150 sectors reaches back over track 01"},
        {"PLBA=245", "PLBA=200", ":$: Session 1's lead-out lies before its track 03"},
        {"Point=0x02", "Point=0x03", ":&: Track 03 appears twice in the TOC"},
        {"Point=0x02", "Point=0x1ff", ":#: Invalid Point 511"},
        {"Point=0xa2", "Point=0xb0", ": Session 1 has no lead-out entry (Point=0xa2)"},
        {"Point=0x02", "", ":$: [Entry 4] has no Point"},
        {"Control=0x02", "Control=0x12", ":#: Invalid Control 18"},
        {"Session=1\r\nPoint=0x02", "Session=2\r\nPoint=0x02",
         ":#: Session 2 is not one of the disc's 1"},
        {"[Session 1]", "[Session 1]\r\nbogus", ":%: Expected Key=Value"},
        {"MODE=0", "MODE=5", ":#: Unknown MODE 5 (0 audio, 1 Mode 1, 2 Mode 2)"},
        {"INDEX 0=40", "INDEX 0=191", ":#: Track 02: INDEX 0 lies after INDEX 1"},
        {"INDEX 0=40", "INDEX 0=-1", ":#: INDEX lies outside the disc"},
        {"Version=3", std::string(5000, 'x'), ":#: Line longer than 4096 bytes"},
        {"Version=3", "Version=\x01", ":#: Unexpected control character 0x01"},
        {"PLBA=245", "PLBA=246", ": @d.img holds 245 sectors, fewer than the 246 its TOC needs"},
    };
    temp_dir dir;
    write_file(dir / "d.img", mixed_img());
    const auto out = dir / "out.img";
    const auto ccd = dir / "d.ccd";
    // Counts the line ends in front of a position and adds 1, so the first line is 1. The text is
    // passed in after the change, so the numbers are those the program sees.
    const auto line_of = [](const std::string& text, std::size_t at) {
        return std::to_string(std::count(text.begin(), text.begin() + std::ptrdiff_t(at), '\n') +
                              1);
    };
    for (const auto& c : cases) {
        std::string text = good;
        std::string expected = c.error;
        // Takes the first match, so "MODE=0" hits track 2, the first audio track. The line end in
        // the search keeps a value from matching the start of a longer one.
        const std::size_t at = text.find(c.find + "\r\n");
        ASSERT_NE(at, std::string::npos) << c.find;
        // The 2 covers the line's CR and LF. An empty replacement removes the whole line rather
        // than leaving a blank one.
        text.replace(at, c.find.size() + 2, c.replace.empty() ? "" : c.replace + "\r\n");
        // '#': the changed line; '%' the one after it; '$': the [Entry] header above it,
        // '&' the one below it; '!': track 2's INDEX 0.
        const auto fill = [&](char mark, std::size_t pos) {
            // The calls below compute a position for each mark, even where the search finds
            // nothing. A position is used only if its mark occurs in the message, so a failed
            // search does no harm in rows without that mark.
            if (const auto m = expected.find(mark); m != std::string::npos) {
                expected.replace(m, 1, line_of(text, pos));
            }
        };
        fill('#', at);
        fill('$', text.rfind("[Entry", at));
        fill('%', text.find('\n', at) + 1);
        fill('&', text.find("[Entry", at + 1));
        fill('!', text.find("INDEX 0="));
        // Filled in last, so a mark character in the folder's path is not taken for a line number.
        if (const auto m = expected.find('@'); m != std::string::npos) {
            expected.replace(m, 1, dir.path().string() + "/");
        }
        write_text(ccd, text);
        const auto r = run_discconv({ccd.string(), out.string()});
        EXPECT_EQ(r.status, 1) << c.replace.substr(0, 100);
        EXPECT_EQ(r.out, "Input appears to be a CloneCD file\n") << c.replace.substr(0, 100);
        EXPECT_EQ(r.err, ccd.string() + expected + "\n") << c.replace.substr(0, 100);
        // The rows share one output path, so a file left behind by one would also fail those after
        // it.
        EXPECT_FALSE(std::filesystem::exists(out)) << c.replace.substr(0, 100);
    }

    // The output may not be the .img.
    write_text(ccd, good);
    const auto img = (dir / "d.img").string();
    auto r = run_discconv({ccd.string(), img});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Output file \"" + img + "\" is the input file \"" + img +
                         "\"; refusing to overwrite it\n");
    // A refusal that came after opening the output would already have emptied the image, so its
    // bytes are compared as well.
    EXPECT_EQ(read_file(img), mixed_img());

    // The .img missing, or the descriptor's own file.
    write_text(dir / "alone.ccd", good);
    r = run_discconv({(dir / "alone.ccd").string(), out.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, (dir / "alone.ccd").string() + ": " + (dir / "alone.img").string() +
                         ": No such file or directory\n");
    // The image's name comes from the descriptor's with the extension exchanged, so a descriptor
    // called self.img leads back to itself.
    write_text(dir / "self.img", good);
    r = run_discconv({(dir / "self.img").string(), out.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, (dir / "self.img").string() + ": " + (dir / "self.img").string() +
                         ": the sector image cannot be the descriptor itself\n");
    EXPECT_FALSE(std::filesystem::exists(out));
}

} // namespace
