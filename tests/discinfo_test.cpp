// The companion executable end to end: its views of an image, verification with a
// table of damages, hashes, extraction to a cue sheet and BINs and back, and hostile
// images.
#include "cdi_writer.hpp"
#include "cue_writer.hpp"
#include "gdi_writer.hpp"
#include "image/image.hpp"
#include "imgfile/layout.hpp"
#include "msg/msg.hpp"
#include "nrg_writer.hpp"
#include "support.hpp"
#include "track/sector/sector.hpp"
#include "track/track.hpp"

#include "hash/hash.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace support;
namespace fs = std::filesystem;

// Goes through support's run_program, so a test sees what a shell user would: the exit status,
// stdout and stderr of a separate process. The arguments are passed as a list, which lets file
// names with quotes, tabs or newlines through without shell quoting.
run_result info(const std::vector<std::string>& args) {
    return run_program(discinfo_path(), args);
}

// Runs the converter and hands back `out`, so that a call can be nested where an image path is
// needed. A failure is recorded with EXPECT because the ASSERT macros need a function returning
// void; the caller therefore goes on with a path that may not exist, and its own checks then fail
// too.
fs::path convert(const fs::path& input, const fs::path& out) {
    const run_result r = run_discconv({input.string(), out.string()});
    EXPECT_EQ(r.status, 0) << input << ": " << r.err;
    return out;
}

// Byte offset of the stored sector at `lba`.
std::uint64_t offset_of(const fs::path& img, long lba) {
    // The image is parsed afresh on each call, so the result follows the region table of the file
    // as it is now. Call it on the sound image rather than on a damaged copy whose tables may no
    // longer be readable.
    image::contents c;
    std::string error;
    EXPECT_TRUE(image::read(img.c_str(), c, error)) << error;
    // Regions are addressed by FAD, which runs 150 sectors ahead of the LBA: LBA 30 is FAD 180.
    const std::uint32_t fad = static_cast<std::uint32_t>(lba + 150);
    for (std::size_t r = 0; r < c.layout.header.region_count; ++r) {
        const image::region_entry& e = c.layout.header.regions[r];
        // The range is half open: a region of 3 sectors from FAD 150 holds 150, 151 and 152. An
        // address in a hole between regions matches none of them.
        if (fad >= e.fad() && fad < e.fad() + c.region_sectors[r]) {
            // Regions start on a 512-byte block while the sectors inside them are packed at 2352
            // bytes. With a region at block 17 that starts at LBA 13, LBA 14 lies at 17 * 512 + 1
            // * 2352 = 11056. The 64-bit operands keep the products from wrapping for far blocks.
            return std::uint64_t{e.block} * 512 + std::uint64_t{fad - e.fad()} * 2352;
        }
    }
    // The test is marked as failed but continues, and the 0 returned then points at the image's
    // header, so later mismatches in the same test may be only a consequence of this one.
    ADD_FAILURE() << "LBA " << lba << " is not stored";
    return 0;
}

// Raw sectors made by the sector library's converters, for a raw data track at `lba`.
bytes raw_sectors(long lba, const std::vector<sector_converter>& kinds, std::uint32_t seed) {
    // Returns kinds.size() sectors of 2352 bytes back to back. The entry at index i is built for
    // address lba + i, so `lba` has to be the address at which the track is later placed;
    // otherwise the headers disagree with the sectors' positions and verification reports wrong
    // addresses.
    bytes out;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        std::array<std::uint8_t, 2352> s{};
        // The seed moves on with the index, so neighbouring sectors get differently seeded
        // contents and a sector read from the wrong place can show up in a comparison.
        const bytes fill = pattern(2352, seed + static_cast<std::uint32_t>(i));
        std::copy(fill.begin(), fill.end(), s.begin());
        if (kinds[i] == nullptr) { // a Mode 0 sector: header, then zeros
            // The pattern has to be wiped before the header goes in: a Mode 0 sector with anything
            // but zeros in its data is reported as not empty.
            s.fill(0);
            add_header(s, static_cast<std::uint32_t>(lba + 150 + i), 0);
        } else {
            // The converter works in place: it takes the pattern already in `s` as payload and
            // writes the fields of its sector kind around it, using the FAD for the header
            // address.
            kinds[i](s, static_cast<std::uint32_t>(lba + 150 + i));
        }
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

// XA Form 2 with its EDC left at zero ("not computed").
void xa_form_2_no_edc(raw_sector s, std::uint32_t fad) {
    // The conversion comes first because it writes the EDC into the last four bytes, 2348 to 2351,
    // which are then cleared. The other way round the EDC would be back in place.
    convert_track_xa_form_2_2324(s, fad);
    std::fill(s.begin() + 2348, s.end(), std::uint8_t{0});
}

// A sound disc: audio at LBA 0-29; Mode 1 from cooked sectors at 30-49; then raw
// XA Form 1, Form 2 with and without EDC, and Mode 0 sectors at 50-62.
fs::path sound_gdi(const fs::path& dir) {
    // Declared with no sectors of its own, since the contents are supplied below. Its start, LBA
    // 50, directly follows track 2, which covers 30 to 49, so both data tracks end up in one
    // region.
    gdi_entry raw = gdi_filled_entry(3, 50, 4, 0, 3);
    // The order of the kinds fixes the addresses that the damage table relies on: Form 1 at LBA
    // 50-53, Form 2 with EDC at 54-57, Form 2 without at 58-59 and Mode 0 at 60-62. Inserting or
    // removing a kind shifts the ones after it and also changes the expected count of 20 + 13 = 33
    // data sectors.
    raw.data = raw_sectors(50,
                           {convert_track_xa_form_1_2048, convert_track_xa_form_1_2048,
                            convert_track_xa_form_1_2048, convert_track_xa_form_1_2048,
                            convert_track_xa_form_2_2324, convert_track_xa_form_2_2324,
                            convert_track_xa_form_2_2324, convert_track_xa_form_2_2324,
                            xa_form_2_no_edc, xa_form_2_no_edc, nullptr, nullptr, nullptr},
                           7);
    return write_gdi(
        dir, "sound.gdi",
        {gdi_filled_entry(1, 0, 0, 30, 1), gdi_filled_entry(2, 30, 4, 20, 2, 2048), raw});
}

// One track of a disc planned and written in process, its sectors generated: silence
// for audio, empty Mode 1 sectors for data.
struct planned_track {
    // `toc` and `session` count from 0 here, whereas the printed session numbers start at 1.
    unsigned number;
    unsigned ctrl;
    unsigned toc;
    unsigned session;
    // Address of the first sector after the pregap. With fad 170 and a pregap of 10 the stored
    // sectors begin at FAD 160, so the previous track must end at or before that address.
    std::uint32_t fad;
    std::uint32_t pregap;
    std::uint32_t sectors;
};

// Builds the track list by hand and calls the planner and the writer directly, which gives tests a
// stored pregap in a disc without any input file. The list must be in disc order, with addresses
// that do not overlap.
fs::path write_planned(const fs::path& path, const std::vector<planned_track>& list) {
    track_list list_;
    image::layout layout_;
    for (const auto& d : list) {
        track* t = track_create(list_);
        t->number = static_cast<std::uint8_t>(d.number);
        t->ctrl = static_cast<std::uint8_t>(d.ctrl);
        t->toc = static_cast<std::uint8_t>(d.toc);
        t->session = static_cast<std::uint8_t>(d.session);
        t->fad = d.fad;
        // Bit value 4 in the control nibble marks a data track. It picks the format of both the
        // pregap and the body, so a data track's pregap counts as data sectors when the image is
        // verified.
        const sector_format f = (d.ctrl & 4) != 0 ? SECTOR_MODE_1_2048 : SECTOR_RAW_2352;
        // The pregap is added ahead of the body because stretches are laid down in the order they
        // are added. Neither has a source file, hence the null file and the offset 0.
        track_add_stretch(t, f, nullptr, 0, d.pregap, true);
        track_add_stretch(t, f, nullptr, 0, d.sectors);
    }
    // These library calls run inside the test process, so their messages would otherwise mix with
    // the test output. The sink is put back and the message state reset below, before any later
    // test runs in the same process.
    msg_set_sink(&msg_null_sink());
    std::FILE* out = std::fopen(path.c_str(), "wb");
    // The order matters: the writer needs the layout that the planner fills in, and the && chain
    // skips both when the file could not be opened.
    const bool ok = out != nullptr && imgfile_plan_layout(list_, layout_) &&
                    imgfile_convert(list_, out, layout_);
    if (out != nullptr) {
        // Closing flushes the buffered tail; without it the child process that reads this path
        // next could see a short file.
        std::fclose(out);
    }
    msg_set_sink(nullptr);
    msg_reset();
    EXPECT_TRUE(ok);
    return path;
}

// The disc has a hole between LBA 3 and 13 and a third track at LBA 45000, so one image shows
// three regions and two TOCs at once.
TEST(Discinfo, TableAndJson) {
    temp_dir dir;
    const fs::path img =
        convert(write_gdi(dir.path(), "dual.gdi",
                          {gdi_filled_entry(1, 0, 4, 3, 1, 2048), gdi_filled_entry(2, 13, 2, 2, 2),
                           gdi_filled_entry(3, 45000, 4, 5, 3, 2048)}),
                dir / "dual.img");
    const std::string name = img.string();
    const run_result table = info({name});
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(table.err, "");
    // The numbers follow from the layout. Three sectors take 7056 bytes or 14 blocks, so region 1
    // starts at block 3 + 14 = 17; two take 10 blocks, giving 27 for region 2; five take 23,
    // ending the file at block 50, or 25600 bytes. Times include the 150-sector offset: LBA 45005
    // is frame 45155, which is 602 seconds and 5 frames, 10:02:05.
    EXPECT_EQ(table.out, "Image:     " + name +
                             " (25600 bytes)\n"
                             "Disc type: GD-ROM (two TOCs, 0x80)\n"
                             "TOCs: 2, sessions: 1, regions: 3\n"
                             "Lead-out:  LBA 45005 (10:02:05)\n"
                             "\n"
                             "TOC 0: tracks 1 to 2, lead-out LBA 15 (00:02:15)\n"
                             "Track Session  Type       Flags Start LBA      MSF Pregap  Sectors "
                             "Region\n"
                             "    1       1  data           -         0 00:02:00      0        3 "
                             "     0\n"
                             "    2       1 audio         DCP        13 00:02:13      0        2 "
                             "     1\n"
                             "\n"
                             "TOC 1: tracks 3 to 3, lead-out LBA 45005 (10:02:05)\n"
                             "Track Session  Type       Flags Start LBA      MSF Pregap  Sectors "
                             "Region\n"
                             "    3       1  data           -     45000 10:02:00      0        5 "
                             "     2\n"
                             "\n"
                             "Region TOC  Ctrl Start LBA  Sectors    Block\n"
                             "     0   0     4         0        3        3\n"
                             "     1   0     2        13        2       17\n"
                             "     2   1     4     45000        5       27\n");

    // Fragments are searched for instead of comparing the whole document, so fields may be added
    // elsewhere without breaking the test. Inside a fragment the key order and spacing are still
    // fixed.
    const run_result json = info({"--json", name});
    EXPECT_EQ(json.status, 0) << json.err;
    for (const char* part :
         {"\"disc_type\": \"dual-toc\",\n  \"disc_type_code\": 128,",
          "\"leadout\": {\"lba\": 45005, \"msf\": \"10:02:05\"}",
          "\"sessions\": [{\"number\": 1, \"first_lba\": 0}]",
          "{\"number\": 2, \"session\": 1, \"type\": \"audio\", \"ctrl\": 2, \"start_lba\": 13, "
          "\"start_msf\": \"00:02:13\", \"pregap\": 0, \"sectors\": 2, \"region\": 1}",
          "{\"index\": 2, \"toc\": 1, \"ctrl\": 4, \"start_lba\": 45000, \"sectors\": 5, "
          "\"block\": 27}"}) {
        EXPECT_NE(json.out.find(part), std::string::npos) << part << "\n" << json.out;
    }
}

// The summary counts are worked out from the inputs: the sector kinds disc has 20 + 13 data
// sectors, the two-session disc 5 + 7, the Mode 1 and XA disc 6 + 4. A sector the converter lost
// or stored twice would change them even if the rest verified.
TEST(Discinfo, VerifyPassesOnConvertedImages) {
    temp_dir dir;
    nrg_disc sessions;
    sessions.sessions = {
        {nrg_filled_track(1, 0, 0, 10, 1), nrg_filled_track(2, 4, 10, 5, 2, 0x0000, 2048)},
        {nrg_filled_track(3, 4, 11500, 7, 3, 0x0200, 2048)}};
    cdi_track mode1 = cdi_filled_track(1, cdi_2048, 0, 6, 1);
    cdi_track xa = cdi_filled_track(2, cdi_2048, 6, 4, 2);
    // The inputs are functions so that a disc is written only when its turn comes in the loop,
    // after the previous case has removed its image.
    const struct {
        const char* name;
        std::function<fs::path()> input;
        const char* summary;
    } cases[] = {
        {"GDI with every data sector kind", [&] { return sound_gdi(dir.path()); },
         "33 data sectors checked, 30 audio sectors not judged"},
        {"Nero sessions", [&] { return write_nrg(dir.path(), "sessions.nrg", sessions); },
         "12 data sectors checked, 10 audio sectors not judged"},
        {"DiscJuggler Mode 1 and XA",
         [&] {
             write_cdi(dir / "disc.cdi", cdi_disc(cdi_v5, {{mode1, xa}}));
             return dir / "disc.cdi";
         },
         "10 data sectors checked, 0 audio sectors not judged"},
        {"generated gaps and pregaps",
         [&] {
             // Pregap sectors are stored and therefore counted: 10 + (10 + 5) = 25 data and 5 + 3
             // = 8 audio sectors. Track 3's pregap begins at FAD 195 while track 2 ends before
             // 175; the 20 addresses between them are a hole and are not counted.
             return write_planned(
                 dir / "planned.img",
                 {{1, 4, 0, 0, 150, 0, 10}, {2, 4, 0, 0, 170, 10, 5}, {3, 0, 0, 0, 200, 5, 3}});
         },
         "25 data sectors checked, 8 audio sectors not judged"},
    };
    for (const auto& c : cases) {
        fs::path img = c.input();
        // write_planned already yields an image; the other cases yield a disc description that
        // still has to be converted.
        if (img.extension() != ".img") {
            img = convert(img, dir / "out.img");
        }
        const run_result r = info({"--verify", img.string()});
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.out << r.err;
        EXPECT_EQ(r.out, img.string() + ": " + c.summary + "\nOK\n") << c.name;
        // The converted cases share one output name, so an image left behind could be verified in
        // place of a later one that failed to convert.
        fs::remove(img);
    }
}

// One bit is flipped at a time in an image known to be good, and the complete output is compared,
// so a check that misses the damage, names a second reason or blames a neighbouring sector fails
// the test.
TEST(Discinfo, VerifyReportsEachDamageAtItsAddress) {
    temp_dir dir;
    const fs::path good = convert(sound_gdi(dir.path()), dir / "good.img");
    const bytes original = read_file(good);
    // Byte at which the second region starts. The byte just before it is the last of the zero fill
    // that pads the audio region to a whole block.
    const std::uint64_t region1 = offset_of(good, 30);
    // The LBAs match the sector kinds laid down by sound_gdi, and each row damages a different
    // sector. A row also fixes which reason wins when several checks could object: changed user
    // data in a Mode 1 sector disturbs its parity as well, yet the expected reason is the EDC.
    const struct {
        const char* name;
        long lba;          // the damaged sector; -1: a byte outside every sector
        std::int64_t byte; // in that sector, or from the file's start
        std::uint8_t x;    // XORed into it
        const char* report;
    } cases[] = {
        {"Mode 1 user data", 35, 16 + 100, 0x01, "bad EDC"},
        {"Mode 1 EDC", 36, 2065, 0x80, "bad EDC"},
        {"Mode 1 P parity", 37, 2100, 0x04, "bad parity"},
        {"Mode 1 Q parity", 38, 2340, 0x01, "bad parity"},
        {"Mode 1 reserved bytes", 39, 2070, 0x01, "non-zero reserved bytes"},
        {"sync", 40, 5, 0x01, "bad sync"},
        {"address", 41, 14, 0x01, "wrong address"},
        {"mode byte", 42, 15, 0x02, "bad mode byte"},
        {"XA Form 1 user data", 51, 24 + 5, 0x10, "bad EDC"},
        {"XA Form 1 parity", 52, 2300, 0x01, "bad parity"},
        {"XA subheader copy", 53, 20, 0x01, "subheader copies differ"},
        {"XA Form 2 user data", 54, 1000, 0x01, "bad EDC"},
        {"XA Form 2 EDC", 55, 2350, 0x01, "bad EDC"},
        {"Mode 0 data", 60, 1000, 0x01, "mode 0 sector not empty"},
    };
    for (const auto& c : cases) {
        // A fresh copy for each row keeps the damages from adding up; the expected output allows
        // exactly one bad sector.
        bytes damaged = original;
        const std::uint64_t at = offset_of(good, c.lba);
        // XOR with a non-zero mask is certain to change the byte, whatever the pattern put there.
        // In the address row the last header byte at LBA 41 is BCD 0x41 and becomes 0x40: still a
        // well-formed time, but of the sector before.
        damaged[at + static_cast<std::uint64_t>(c.byte)] ^= c.x;
        const fs::path img = dir / "damaged.img";
        write_file(img, damaged);
        const run_result r = info({"--verify", img.string()});
        EXPECT_EQ(r.status, 1) << c.name;
        char line[96];
        // The fixed 00:02 holds because the LBAs used are below 75: LBA 35 is frame 185, which is
        // 2 seconds and 35 frames.
        std::snprintf(line, sizeof line, "  LBA %ld (00:02:%02ld): %s\n", c.lba, c.lba, c.report);
        EXPECT_EQ(r.out, img.string() +
                             ": 33 data sectors checked, 30 audio sectors not judged\n"
                             "1 bad sectors (" +
                             c.report + ": 1)\n" + line + "FAILED\n")
            << c.name;
    }

    // Audio is not judged: a flipped bit there still verifies.
    {
        bytes damaged = original;
        // LBA 5 lies in the audio track, which covers 0 to 29. Audio sectors are raw samples with
        // no checksum in them, so there is nothing to compare the flipped bit with.
        damaged[offset_of(good, 5) + 100] ^= 1;
        write_file(dir / "audio.img", damaged);
        EXPECT_EQ(info({"--verify", (dir / "audio.img").string()}).status, 0);
    }
    // The zero fill after the audio region and after the last region.
    for (const std::uint64_t at : {region1 - 1, std::uint64_t{original.size() - 1}}) {
        bytes damaged = original;
        damaged[at] = 0x55;
        write_file(dir / "fill.img", damaged);
        const run_result r = info({"--verify", (dir / "fill.img").string()});
        EXPECT_EQ(r.status, 1);
        // Both data tracks share region 1, so the end of the file is the fill after region 1.
        const std::string region = at == region1 - 1 ? "0" : "1";
        EXPECT_NE(r.out.find("structure: non-zero fill after region " + region), std::string::npos)
            << r.out;
    }
    // A cut file is a structural fault, reported before any sector is read.
    {
        // A whole block is removed so that the length stays a multiple of 512 and the check for
        // partial blocks lets it through. Of those 512 bytes 208 are fill, so the last 304 bytes
        // of a sector go missing.
        bytes cut(original.begin(), original.end() - 512);
        write_file(dir / "cut.img", cut);
        const std::string name = (dir / "cut.img").string();
        const run_result r = info({"--verify", name});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, name +
                             ": structure: the file is cut short: " + std::to_string(cut.size()) +
                             " bytes of " + std::to_string(original.size()) + "\nFAILED\n");
    }
    // Many bad sectors: the first ten are listed, the count covers all.
    {
        bytes damaged = original;
        // Covers track 2 completely: 20 Mode 1 sectors, each hit at byte 200, inside the user
        // data, so all of them give the same reason.
        for (long lba = 30; lba < 50; ++lba) {
            damaged[offset_of(good, lba) + 200] ^= 1;
        }
        write_file(dir / "many.img", damaged);
        const run_result r = info({"--verify", (dir / "many.img").string()});
        EXPECT_EQ(r.status, 1);
        // The count and the first address are matched together, which pins the listing to disc
        // order from LBA 30.
        EXPECT_NE(r.out.find("20 bad sectors (bad EDC: 20)\n  LBA 30 (00:02:30): bad EDC\n"),
                  std::string::npos)
            << r.out;
        // The tenth listed sector is LBA 39, and the dots must come right after it, so a list that
        // is longer or shorter by one fails.
        EXPECT_NE(r.out.find("  LBA 39 (00:02:39): bad EDC\n  ...\nFAILED\n"), std::string::npos)
            << r.out;
    }
}

// Sectors whose EDC and parity were never computed (all zero bytes) are counted apart
// and pass; zero parity under a stored EDC is still damage.
TEST(Discinfo, VerifyCountsAbsentEdcAndParityApart) {
    temp_dir dir;
    const fs::path good = convert(sound_gdi(dir.path()), dir / "good.img");
    bytes image = read_file(good);
    // Clears one sector of `image` from byte `from` to its end. The position is looked up in the
    // untouched file; the copy has the same layout, since only sector contents are changed.
    // Changes build up in `image` over the calls.
    const auto zero_from = [&](long lba, std::size_t from) {
        const std::uint64_t at = offset_of(good, lba);
        std::fill(image.begin() + static_cast<std::ptrdiff_t>(at + from),
                  image.begin() + static_cast<std::ptrdiff_t>(at + 2352), std::uint8_t{0});
    };
    // In a Mode 1 sector the user data ends at byte 2063, so nothing from 2064 on is payload and
    // the sector still carries its data intact.
    zero_from(35, 2064); // Mode 1: EDC, reserved bytes and parity
    // XA Form 1 has an eight-byte subheader before its 2048 data bytes, which moves the EDC to 24
    // + 2048 = 2072, eight bytes later than in Mode 1.
    zero_from(51, 2072); // XA Form 1: EDC and parity
    write_file(dir / "absent.img", image);
    const run_result absent = info({"--verify", (dir / "absent.img").string()});
    EXPECT_EQ(absent.status, 0);
    EXPECT_EQ(absent.out, (dir / "absent.img").string() +
                              ": 33 data sectors checked, 30 audio sectors not judged\n"
                              "2 data sectors with EDC/parity absent (all zero bytes)\n"
                              "OK\n");

    // Starts at 2076 and so leaves the EDC at 2064 as stored. The two sectors cleared earlier are
    // still that way, which is why the next output shows both the absent count of 2 and one bad
    // sector.
    zero_from(36, 2076); // Mode 1 parity only: the EDC is there and right
    write_file(dir / "parity.img", image);
    const run_result parity = info({"--verify", (dir / "parity.img").string()});
    EXPECT_EQ(parity.status, 1);
    EXPECT_EQ(parity.out, (dir / "parity.img").string() +
                              ": 33 data sectors checked, 30 audio sectors not judged\n"
                              "2 data sectors with EDC/parity absent (all zero bytes)\n"
                              "1 bad sectors (bad parity: 1)\n  LBA 36 (00:02:36): bad parity\n"
                              "FAILED\n");
}

// A table that no longer matches the data (one entry of the session table, a TOC or
// the region table changed) describes another disc, though every sector is sound.
TEST(Discinfo, VerifyCrossChecksTheTablesAgainstTheData) {
    // Four sound images serve as a base, and each case overwrites one 24-bit address in a table.
    // No sector byte is touched, so the fault can be found only by comparing the tables with each
    // other and with the sector headers.
    temp_dir dir;
    // Three regions: data at LBA 0-19, audio at 20-24 and, after a hole, data at 30-37. The hole
    // lets a track address be moved so that the last region is left without any track.
    const fs::path holes =
        convert(write_gdi(dir.path(), "holes.gdi",
                          {gdi_filled_entry(1, 0, 4, 20, 1, 2048), gdi_filled_entry(2, 20, 0, 5, 2),
                           gdi_filled_entry(3, 30, 4, 8, 3, 2048)}),
                dir / "holes.img");
    // The second session starts at LBA 50, FAD 200, so the 201 written by its case is one sector
    // past the start of track 2.
    nrg_disc two;
    two.sessions = {{nrg_filled_track(1, 0, 0, 10, 1)},
                    {nrg_filled_track(2, 4, 50, 5, 2, 0x0000, 2048)}};
    const fs::path sessions = convert(write_nrg(dir.path(), "two.nrg", two), dir / "two.img");
    const fs::path sound = convert(sound_gdi(dir.path()), dir / "sound.img");
    const fs::path dual =
        convert(write_gdi(dir.path(), "dual.gdi",
                          {gdi_filled_entry(1, 0, 4, 3, 1, 2048), gdi_filled_entry(2, 13, 2, 2, 2),
                           gdi_filled_entry(3, 45000, 4, 5, 3, 2048)}),
                dir / "dual.img");
    for (const fs::path& img : {holes, sessions, sound, dual}) {
        // Makes sure that the images verify before they are changed; otherwise an unrelated fault
        // could pass for the one a case expects.
        ASSERT_EQ(info({"--verify", img.string()}).status, 0) << img;
    }

    // The first TOC fills the block after the header block, so its offsets count from 512.
    constexpr std::size_t toc0 = 512;
    // Session entries are four bytes each, and the address takes the last three of them, hence the
    // + 1. Session 1's address is at bytes 13 to 15 and session 2's at 17 to 19.
    const auto session = [](std::size_t k) { return 8 + 4 * k + 1; };
    // Track numbers start at 1 and entries are four bytes long: track 3's address is at 512 + 8 +
    // 1 = 521. The lead-out entry sits in the same TOC at offset 404 and has the same form.
    const auto track = [](unsigned n) { return toc0 + (n - 1) * 4 + 1; };
    // The XORed values are a FAD with one bit changed. 180 ^ 0x10 is 164, LBA 14, inside region 0,
    // which empties region 2; 165 ^ 1 is also 164, one short of the true lead-out; 150 ^ 4 is 146,
    // so the region claims to start four sectors early and the sector found for LBA 0 is really
    // the one for LBA 4.
    const struct {
        const char* name;
        fs::path image;
        std::size_t at;        // of a FAD: 24 bits big-endian, or little-endian in a region entry
        bool region;           // a region entry's start
        std::uint32_t fad;     // written there
        const char* structure; // the line it gives
    } cases[] = {
        {"session start", holes, session(1), false, 151,
         "session 1 starts at LBA 1, where no track starts"},
        {"second session's start", sessions, session(2), false, 201,
         "session 2 starts at LBA 51, where no track starts"},
        {"first track's address", holes, track(1), false, 151,
         "session 1 starts at LBA 0, where no track starts"},
        {"track moved into another region", holes, track(3), false, 180 ^ 0x10,
         "region 2 (8 sectors from LBA 30) holds no track"},
        {"data track moved onto a Mode 0 sector", sound, track(3), false, 210,
         "TOC 0 track 3 is a data track, but its first sector (LBA 60) is of mode 0"},
        {"first TOC's lead-out", dual, toc0 + 404 + 1, false, 165 ^ 1,
         "TOC 0 lead-out LBA 14 is not the end of its last region (LBA 15)"},
        {"region start", holes, 32, true, 150 ^ 4,
         "TOC 0 track 1 starts at LBA 0, but the sector there does not carry that address"},
    };
    for (const auto& c : cases) {
        bytes b = read_file(c.image);
        for (std::size_t i = 0; i < 3; ++i) {
            // The two tables differ in byte order. FAD 201 is written to a session entry as 00 00
            // C9, with shifts 16, 8, 0; FAD 146 is written to a region entry as 92 00 00, with
            // shifts 0, 8, 16.
            const std::size_t shift = c.region ? 8 * i : 16 - 8 * i;
            b[c.at + i] = static_cast<std::uint8_t>(c.fad >> shift);
        }
        const fs::path img = dir / "changed.img";
        write_file(img, b);
        const run_result r = info({"--verify", img.string()});
        EXPECT_EQ(r.status, 1) << c.name;
        // Gathers the text of the structure lines, one per line; 11 is the length of "structure:
        // ". Bad sector reports are left out because a moved region start also puts its sectors at
        // addresses their headers do not carry.
        std::string found;
        for (std::size_t at = r.out.find("structure: "); at != std::string::npos;
             at = r.out.find("structure: ", at + 1)) {
            found += r.out.substr(at + 11, r.out.find('\n', at) - at - 11) + "\n";
        }
        // Comparing the whole collected text requires exactly one structural complaint, so a
        // single changed entry must not set off a chain of further ones.
        EXPECT_EQ(found, std::string(c.structure) + "\n") << c.name << "\n" << r.out;
        EXPECT_TRUE(r.out.ends_with("FAILED\n")) << c.name;
    }
}

// Held as lowercase hex with leading zeros, 8, 32 and 40 digits long, ready to be set into the
// expected table.
struct digests {
    std::string crc, md5, sha1;
};

// Takes its digests from the hash library, so the hash test shows that the program picks the right
// bytes and prints them correctly; it does not test the algorithms themselves.
digests digest(const std::uint8_t* data, std::size_t size) {
    char crc[16];
    // The width of 8 keeps leading zeros, which the table columns depend on. The cast matches %lx
    // whatever integer type the CRC has.
    std::snprintf(crc, sizeof crc, "%08lx",
                  static_cast<unsigned long>(hashing::crc32(0, {data, size})));
    const auto m5 = hashing::md5_of({data, size});
    const auto s1 = hashing::sha1_of({data, size});
    const auto hex = [](const std::uint8_t* d, std::size_t n) {
        std::string out;
        char two[3];
        for (std::size_t i = 0; i < n; ++i) {
            // Two digits a byte, plus the terminator that makes the buffer three long: 0x0a
            // becomes "0a", not "a".
            std::snprintf(two, sizeof two, "%02x", d[i]);
            out += two;
        }
        return out;
    };
    return {crc, hex(m5.data(), m5.size()), hex(s1.data(), s1.size())};
}

// Track 1 covers LBA 0-5, track 2's pregap 6-9 and its body 10-12, track 3 13-14. A pregap left
// out or given to the wrong track would change the sector count as well as the digests.
TEST(Discinfo, HashesEachTracksStoredSectors) {
    temp_dir dir;
    // Track 2's region starts with its 4-sector pregap: it is hashed with the track.
    const fs::path img =
        write_planned(dir / "disc.img",
                      {{1, 0, 0, 0, 150, 0, 6}, {2, 4, 0, 0, 160, 4, 3}, {3, 4, 0, 0, 163, 0, 2}});
    const bytes image = read_file(img);
    const run_result r = info({"--hash", img.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // Two rows a track, within 80 columns.
    std::string expected = "Track TOC  Sectors    CRC32  MD5\n" + std::string(31, ' ') + "SHA-1\n";
    // Track 2 starts at LBA 6, four sectors before its own address of LBA 10, and counts 4 + 3 = 7
    // sectors.
    const struct {
        unsigned number;
        long first_lba;
        std::size_t sectors;
    } tracks[] = {{1, 0, 6}, {2, 6, 7}, {3, 13, 2}};
    for (const auto& t : tracks) {
        // One contiguous range is enough because a track's sectors lie next to each other within
        // its region; offset_of gives the first and the length follows from the count.
        const digests d =
            digest(image.data() + offset_of(img, t.first_lba), t.sectors * std::size_t{2352});
        char line[160];
        // The empty string printed with %31s produces the indent of the second row. The two rows
        // take 61 and 71 characters plus their newlines, 134 in total, which fits the buffer of
        // 160.
        std::snprintf(line, sizeof line, "%5u %3u %8zu %s  %s\n%31s%s\n", t.number, 0u, t.sectors,
                      d.crc.c_str(), d.md5.c_str(), "", d.sha1.c_str());
        expected += line;
    }
    EXPECT_EQ(r.out, expected);
    // Walks over the output line by line. The SHA-1 row is the widest, 31 + 40 = 71 columns, so a
    // wider indent or a further column could soon pass the limit.
    for (std::size_t at = 0, end = 0; at < r.out.size(); at = end + 1) {
        end = r.out.find('\n', at);
        EXPECT_LE(end - at, 80u) << r.out.substr(at, end - at);
    }
}

// Compares the sheet as text and the BINs as bytes. The sheet must describe addresses that the
// BINs do not store: ten missing sectors before track 2 of the first disc become PREGAP 00:00:10,
// and the 40 between the two sessions become a lead-out of 00:00:40.
TEST(Discinfo, ExtractWritesCueSheetAndBins) {
    temp_dir dir;
    nrg_disc sessions;
    sessions.sessions = {{nrg_filled_track(1, 0, 0, 10, 1)},
                         {nrg_filled_track(2, 4, 50, 5, 2, 0x0000, 2048)}};
    const struct {
        const char* name;
        std::function<fs::path()> image;
        const char* cue;
        // For a track with a stored pregap this is the address of the pregap, not of INDEX 01,
        // since the BIN starts there.
        std::vector<long> first_lba; // where each track's BIN starts in the image
    } cases[] = {
        {"two TOCs and a hole",
         [&] {
             return convert(
                 write_gdi(dir.path(), "dual.gdi",
                           {gdi_filled_entry(1, 0, 4, 3, 1, 2048), gdi_filled_entry(2, 13, 2, 2, 2),
                            gdi_filled_entry(3, 45000, 4, 5, 3, 2048)}),
                 dir / "disc.img");
         },
         "REM SINGLE-DENSITY AREA\n"
         "FILE \"disc (Track 01).bin\" BINARY\n"
         "  TRACK 01 MODE1/2352\n"
         "    INDEX 01 00:00:00\n"
         "FILE \"disc (Track 02).bin\" BINARY\n"
         "  TRACK 02 AUDIO\n"
         "    FLAGS DCP\n"
         "    PREGAP 00:00:10\n"
         "    INDEX 01 00:00:00\n"
         "REM HIGH-DENSITY AREA\n"
         "FILE \"disc (Track 03).bin\" BINARY\n"
         "  TRACK 03 MODE1/2352\n"
         "    INDEX 01 00:00:00\n",
         {0, 13, 45000}},
        {"sessions",
         [&] { return convert(write_nrg(dir.path(), "s.nrg", sessions), dir / "disc.img"); },
         "REM SESSION 01\n"
         "FILE \"disc (Track 01).bin\" BINARY\n"
         "  TRACK 01 AUDIO\n"
         "    INDEX 01 00:00:00\n"
         "REM LEAD-OUT 00:00:40\n"
         "REM SESSION 02\n"
         "REM LEAD-IN 00:00:00\n"
         "REM PREGAP 00:00:00\n"
         "FILE \"disc (Track 02).bin\" BINARY\n"
         "  TRACK 02 MODE1/2352\n"
         "    INDEX 01 00:00:00\n",
         {0, 50}},
        {"stored pregap",
         [&] {
             // Track 1 ends at FAD 156. Track 2's stored pregap starts at 166 - 4 = 162, so six
             // addresses are a hole and four are stored: PREGAP 00:00:06 covers the first part,
             // while INDEX 00 at 0 and INDEX 01 at 4 cover the second. Its BIN therefore begins at
             // LBA 162 - 150 = 12.
             return write_planned(dir / "disc.img",
                                  {{1, 0, 0, 0, 150, 0, 6}, {2, 4, 0, 0, 166, 4, 3}});
         },
         "FILE \"disc (Track 01).bin\" BINARY\n"
         "  TRACK 01 AUDIO\n"
         "    INDEX 01 00:00:00\n"
         "FILE \"disc (Track 02).bin\" BINARY\n"
         "  TRACK 02 MODE1/2352\n"
         "    PREGAP 00:00:06\n"
         "    INDEX 00 00:00:00\n"
         "    INDEX 01 00:00:04\n",
         {0, 12}},
    };
    for (const auto& c : cases) {
        const fs::path img = c.image();
        const fs::path out = dir / "out";
        const run_result r = info({"--extract", out.string(), img.string()});
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        const bytes cue = read_file(out / "disc.cue");
        // The names in the sheet come from the image's file name, so the cases name their image
        // disc.img to get disc.cue and "disc (Track 01).bin".
        EXPECT_EQ(std::string(cue.begin(), cue.end()), c.cue) << c.name;
        // Each BIN holds the track's stored sectors as the image has them.
        image::contents parsed;
        std::string error;
        ASSERT_TRUE(image::read(img.c_str(), parsed, error));
        const bytes whole = read_file(img);
        for (std::size_t i = 0; i < c.first_lba.size(); ++i) {
            char name[48];
            // The tracks of these discs are numbered from 1 without gaps, so the index gives the
            // number, padded to two digits as in the sheet.
            std::snprintf(name, sizeof name, "disc (Track %02zu).bin", i + 1);
            const bytes bin = read_file(out / name);
            // A BIN is expected in whole raw sectors even where the source was cooked 2048-byte
            // data, since the image stores 2352 bytes for each sector.
            ASSERT_EQ(bin.size() % 2352, 0u) << c.name << " " << name;
            const auto at = static_cast<std::ptrdiff_t>(offset_of(img, c.first_lba[i]));
            EXPECT_TRUE(std::equal(bin.begin(), bin.end(), whole.begin() + at))
                << c.name << " " << name;
        }
        // The cases write the same file names, and extraction refuses to overwrite, so the folder
        // must be gone before the next one starts.
        fs::remove_all(out);
        fs::remove(img);
    }
}

// The original's TOCs and session table, and every sector it stores at the same
// address in the copy.
void expect_same_disc(const fs::path& original, const fs::path& copy, const std::string& name) {
    image::contents a;
    image::contents b;
    std::string error;
    ASSERT_TRUE(image::read(original.c_str(), a, error)) << name << ": " << error;
    ASSERT_TRUE(image::read(copy.c_str(), b, error)) << name << ": " << error;
    // Comparing the tables in parsed form leaves out where the regions lie in the file, which may
    // rightly differ between the two images.
    EXPECT_EQ(a.layout.tocs, b.layout.tocs) << name;
    EXPECT_EQ(a.layout.header.sessions, b.layout.header.sessions) << name;
    EXPECT_EQ(a.layout.header.disc_type, b.layout.header.disc_type) << name;
    const bytes x = read_file(original);
    const bytes y = read_file(copy);
    for (std::size_t r = 0; r < a.layout.header.region_count; ++r) {
        const image::region_entry& e = a.layout.header.regions[r];
        for (std::uint32_t i = 0; i < a.region_sectors[r]; ++i) {
            const long lba = static_cast<long>(e.fad() + i) - 150;
            // The position in the original comes straight from the region at hand, and that in the
            // copy from a lookup by address. If the copy does not store the address, the lookup
            // itself records a failure.
            const auto at = static_cast<std::ptrdiff_t>(std::uint64_t{e.block} * 512 + i * 2352u);
            const auto bt = static_cast<std::ptrdiff_t>(offset_of(copy, lba));
            ASSERT_TRUE(std::equal(x.begin() + at, x.begin() + at + 2352, y.begin() + bt))
                << name << ": LBA " << lba;
        }
    }
}

// Every disc the test-support writers make converts, extracts and converts back: to the
// identical image when its tracks follow one another, else to the same TOCs and the
// same sectors at every address the original holds.
TEST(Discinfo, ExtractedCueSheetConvertsBack) {
    // Follows a disc through three steps, to image, to cue sheet with BINs, and back to an image,
    // then compares the two images. What the sheet cannot express, or what either program reads
    // differently, shows up as a difference.
    temp_dir dir;
    nrg_disc nero;
    nero.sessions = {{nrg_filled_track(1, 0, 0, 10, 1),
                      nrg_filled_track(2, 4, 10, 5, 2, 0x0000, 2048),
                      nrg_filled_track(3, 4, 15, 3, 3, 0x0200, 2048)},
                     {nrg_filled_track(4, 4, 11433, 7, 4, 0x0000, 2048)}};
    nrg_disc holes;
    // Track 1 covers LBA 0-3 and track 2 starts at 20, which leaves 16 addresses inside the
    // session that the image does not store.
    holes.sessions = {
        {nrg_filled_track(1, 4, 0, 4, 1, 0x0000, 2048), nrg_filled_track(2, 0, 20, 3, 2)}};
    nrg_disc late;
    // The only track starts at LBA 40, so the hole lies before anything that is stored.
    late.sessions = {{nrg_filled_track(1, 4, 40, 4, 1, 0x0000, 2048)}};
    cdi_track audio = cdi_filled_track(0, cdi_2352, 0, 8, 1);
    cdi_track mode1 = cdi_filled_track(1, cdi_2048, 8, 6, 2);
    cdi_track xa = cdi_filled_track(2, cdi_2048, 11420, 4, 3);
    const struct {
        const char* name;
        std::function<fs::path()> input;
        // Set where the round trip must reproduce the file byte for byte. A gap between sessions
        // does not rule that out, because the sheet records it in its lead-out lines; a hole
        // within a session or before the first track does.
        bool identical;
        bool sound = false; // every data sector complete: the copy verifies too
    } cases[] = {
        {"GDI", [&] { return write_sample_gdi(dir.path()); }, true},
        {"GDI with two TOCs",
         [&] {
             return write_gdi(dir.path(), "dual.gdi",
                              {gdi_filled_entry(1, 0, 4, 3, 1, 2048),
                               gdi_filled_entry(2, 3, 0, 2, 2),
                               gdi_filled_entry(3, 45000, 4, 5, 3, 2048)});
         },
         true},
        {"GDI with holes",
         [&] {
             return write_gdi(dir.path(), "holes.gdi",
                              {gdi_filled_entry(1, 0, 4, 3, 1, 2048),
                               gdi_filled_entry(2, 13, 2, 2, 2),
                               gdi_filled_entry(3, 45010, 4, 5, 3, 2048)});
         },
         false, true},
        {"Nero with sessions", [&] { return write_nrg(dir.path(), "nero.nrg", nero); }, true},
        {"Nero with a hole", [&] { return write_nrg(dir.path(), "holes.nrg", holes); }, false},
        {"Nero with a hole before its first track",
         [&] { return write_nrg(dir.path(), "late.nrg", late); }, false},
        {"DiscJuggler",
         [&] {
             write_cdi(dir / "disc.cdi", cdi_disc(cdi_v6, {{audio, mode1}, {xa}}));
             return dir / "disc.cdi";
         },
         true},
    };
    // Cue sheets: stored pregaps in the next track's file (one region), generated gaps,
    // the two areas of a GD-ROM, sessions.
    std::vector<cue_file> redump;
    for (unsigned n = 1; n <= 3; ++n) {
        cue_file f = cue_filled_file("Disc (Track " + std::to_string(n) + ").bin", n, "AUDIO",
                                     n == 1 ? 20 : 30, n);
        // Tracks 2 and 3 have 30 sectors in their file: INDEX 00 at 0 and INDEX 01 at 10 make the
        // first ten a stored pregap and leave 20 for the body. Track 1 has no pregap and is 20
        // long.
        if (n > 1) {
            f.tracks[0].indexes = {{0, 0}, {1, 10}};
        }
        redump.push_back(f);
    }
    std::vector<cue_file> gdrom{cue_filled_file("low.bin", 1, "MODE1/2048", 5, 1, 2048),
                                cue_filled_file("audio.bin", 2, "AUDIO", 4, 2),
                                cue_filled_file("high.bin", 3, "MODE1/2048", 6, 3, 2048)};
    gdrom[0].before = {"REM SINGLE-DENSITY AREA"};
    // A pregap with no data in the file: the converter has to make up 150 sectors, unlike the
    // stored pregaps of the previous sheet.
    gdrom[1].tracks[0].pregap = 150;
    gdrom[2].before = {"REM HIGH-DENSITY AREA"};
    std::vector<cue_file> sessions{cue_filled_file("one.bin", 1, "AUDIO", 8, 1),
                                   cue_filled_file("two.bin", 2, "MODE2/2048", 5, 2, 2048)};
    // Comment lines placed ahead of the FILE line; the session change is expressed in them and in
    // nothing else in the sheet.
    sessions[0].before = {"REM SESSION 01"};
    sessions[1].before = {"REM SESSION 02"};
    const struct {
        const char* name;
        std::vector<cue_file> files;
    } sheets[] = {{"cue sheet, Redump style", redump},
                  {"cue sheet, GD-ROM with a generated gap", gdrom},
                  {"cue sheet with sessions", sessions}};
    for (const auto& sheet : sheets) {
        const fs::path folder = dir / "sheet";
        const fs::path input = write_cue(folder, "disc.cue", sheet.files);
        const fs::path original = convert(input, dir / "original.img");
        const fs::path out = dir / "extracted";
        const run_result x = info({"--extract", out.string(), original.string()});
        ASSERT_EQ(x.status, 0) << sheet.name << ": " << x.err;
        // The extracted sheet is called original.cue after the image original.img, not after the
        // disc.cue from which that image was made.
        const run_result back =
            run_discconv({(out / "original.cue").string(), (dir / "back.img").string()});
        ASSERT_EQ(back.status, 0) << sheet.name << ": " << back.err;
        EXPECT_EQ(read_file(dir / "back.img"), read_file(original)) << sheet.name;
        const run_result v = info({"--verify", (dir / "back.img").string()});
        EXPECT_EQ(v.status, 0) << sheet.name << ": " << v.out;
        // Everything is removed between sheets, since the names are reused and extraction would
        // refuse to write over the previous files.
        fs::remove_all(out);
        fs::remove_all(folder);
        fs::remove(original);
        fs::remove(dir / "back.img");
    }

    for (const auto& c : cases) {
        const fs::path original = convert(c.input(), dir / "original.img");
        const fs::path out = dir / "extracted";
        const run_result x = info({"--extract", out.string(), original.string()});
        ASSERT_EQ(x.status, 0) << c.name << ": " << x.err;
        const run_result back =
            run_discconv({(out / "original.cue").string(), (dir / "back.img").string()});
        ASSERT_EQ(back.status, 0) << c.name << ": " << back.err;
        if (c.identical) {
            EXPECT_EQ(read_file(dir / "back.img"), read_file(original)) << c.name;
        }
        // Also run on the identical cases, where it adds a check by address that names the LBA if
        // the byte comparison above has failed.
        expect_same_disc(original, dir / "back.img", c.name);
        // Verification is asked for only where the case promises complete data sectors; for the
        // others the flag stays false and makes no statement about their copy.
        if (c.sound) {
            const run_result v = info({"--verify", (dir / "back.img").string()});
            EXPECT_EQ(v.status, 0) << c.name << ": " << v.out;
        }
        fs::remove_all(out);
        fs::remove(original);
        fs::remove(dir / "back.img");
    }
}

// Only the sheet exists beforehand, no BIN. The run must fail without leaving a BIN either, so the
// clash has to be noticed for the whole set of files and not just for the one being written.
TEST(Discinfo, ExtractRefusesToOverwrite) {
    temp_dir dir;
    const fs::path img = convert(write_sample_gdi(dir.path()), dir / "disc.img");
    fs::create_directories(dir / "out");
    write_text(dir / "out" / "disc.cue", "keep");
    const run_result r = info({"--extract", (dir / "out").string(), img.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "discinfo: " + (dir / "out" / "disc.cue").string() +
                         ": already exists; refusing to overwrite it\n");
    const bytes kept = read_file(dir / "out" / "disc.cue");
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "keep");
    EXPECT_FALSE(fs::exists(dir / "out" / "disc (Track 01).bin"));
}

// A folder that fills up part way (a file size limit stands in for it): nothing of the
// run is left, and the retry writes everything.
TEST(Discinfo, FailedExtractionLeavesNothingBehind) {
    temp_dir dir;
    const fs::path img = convert(
        write_gdi(dir.path(), "d.gdi",
                  {gdi_filled_entry(1, 0, 4, 3, 1, 2048), gdi_filled_entry(2, 3, 0, 30, 2)}),
        dir / "disc.img");
    fs::create_directories(dir / "there");
    // The first folder exists already and must survive, empty. The second needs two new levels,
    // and both must be taken away again, `new` as well as `deeper`.
    for (const fs::path& out : {dir / "there", dir / "new" / "deeper"}) {
        // With sh -c the argument after the script becomes $0, here the program, followed by the
        // folder and the image; quoting keeps them whole. exec replaces the shell, so the status
        // is the program's own. Shells count the limit in units of 512 or 1024 bytes, that is
        // 20480 or 40960 bytes: track 1's 7056 bytes fit and track 2's 70560 do not.
        const std::string limited = "ulimit -f 40 && exec \"$0\" --extract \"$1\" \"$2\"";
        const run_result r =
            run_program("/bin/sh", {"-c", limited, discinfo_path(), out.string(), img.string()});
        EXPECT_EQ(r.status, 1) << out;
        EXPECT_EQ(r.out, "") << out;
        // Passing the limit also raises SIGXFSZ, which by default ends the process. This message
        // can appear only if the write returns its error instead, which gives the program the
        // chance to clean up.
        EXPECT_EQ(r.err, "discinfo: " + img.string() + ": " +
                             (out / "disc (Track 02).bin").string() + ": File too large\n")
            << out;
        EXPECT_TRUE(fs::exists(dir / "there"));
        EXPECT_TRUE(fs::is_empty(dir / "there")) << out;
        EXPECT_FALSE(fs::exists(dir / "new")) << "the folders this run made go too";

        // Runs without the limit. Any leftover of the failed run would make it stop with the
        // refusal to overwrite.
        const run_result retry = info({"--extract", out.string(), img.string()});
        EXPECT_EQ(retry.status, 0) << retry.err;
        EXPECT_EQ(read_file(out / "disc (Track 02).bin").size(), 30u * 2352) << out;
        const run_result back =
            run_discconv({(out / "disc.cue").string(), (dir / "back.img").string()});
        EXPECT_EQ(back.status, 0) << back.err;
        EXPECT_EQ(read_file(dir / "back.img"), read_file(img)) << out;
        fs::remove_all(out);
        // On the first pass `out` is the existing folder itself and has just been removed; it is
        // made again because the second pass checks that it is still there and empty.
        fs::create_directories(dir / "there");
    }
}

// Whatever the image is called, the sheet names its files so that it converts back.
TEST(Discinfo, ExtractedNamesAreOnesACueSheetCanCarry) {
    // Quotes, backslashes and control characters would break the quoted FILE line of a sheet and
    // are replaced by an underscore, one for one. Other bytes stay as they are, even 0xff, which
    // is not valid UTF-8.
    temp_dir dir;
    const fs::path img = convert(write_sample_gdi(dir.path()), dir / "plain.img");
    // The literal with \x7f is split in two because a hex escape takes in all hex digits after it,
    // and the "de" of "del" would become part of it. In the long name the two-byte character sits
    // at bytes 199 and 200, so a cut after 200 bytes would keep half of it; the expected stem
    // drops it whole.
    const struct {
        std::string image; // file name of the image
        std::string stem;  // of the cue sheet and the BINs
    } cases[] = {
        {"a \"quoted\" name.img", "a _quoted_ name"},
        {"back\\slash.img", "back_slash"},
        {"new\nline\tand\x7f"
         "del.img",
         "new_line_and_del"},
        {"caf\xc3\xa9 \xff.img", "caf\xc3\xa9 \xff"},
        // Cut to a length that leaves room for the track suffix, not inside a character.
        {std::string(199, 'x') + "\xc3\xa9" + std::string(60, 'y') + ".img", std::string(199, 'x')},
    };
    for (const auto& c : cases) {
        // Affects only the long name: 199 + 2 bytes are followed by 49 of the 60 y, and the
        // extension is lost, so that image has no .img to strip. The shorter names pass unchanged.
        const std::string image = c.image.substr(0, 250); // a file name holds 255 bytes
        // Copying one converted image is enough, since only the name differs between the cases; it
        // also lets each result be compared with the same original.
        fs::copy_file(img, dir / image);
        const fs::path out = dir / "out";
        const run_result x = info({"--extract", out.string(), (dir / image).string()});
        ASSERT_EQ(x.status, 0) << c.stem << ": " << x.err;
        ASSERT_TRUE(fs::exists(out / (c.stem + ".cue"))) << c.stem;
        // The suffix adds 15 bytes to the stem, 199 + 15 = 214 for the longest, which stays within
        // the 255 a file name may have.
        EXPECT_TRUE(fs::exists(out / (c.stem + " (Track 01).bin"))) << c.stem;
        const run_result back =
            run_discconv({(out / (c.stem + ".cue")).string(), (dir / "back.img").string()});
        EXPECT_EQ(back.status, 0) << c.stem << ": " << back.err;
        EXPECT_EQ(read_file(dir / "back.img"), read_file(img)) << c.stem;
        fs::remove_all(out);
        fs::remove(dir / image);
    }
}

// A track-at-once image whose only track starts near the last address: the gap before
// it is a PREGAP in the sheet, not gigabytes of made-up sectors.
TEST(Discinfo, ExtractedGapBeforeTheFirstTrackIsGenerated) {
    temp_dir dir;
    nrg_disc far;
    // The highest start at which ten sectors still fit: 16777055 + 150 + 10 = 16777215, the
    // largest value a 24-bit lead-out address can hold.
    far.sessions = {{nrg_filled_track(1, 4, 16777055, 10, 1, 0x0000, 2048)}};
    const fs::path img = convert(write_nrg(dir.path(), "far.nrg", far), dir / "far.img");
    const fs::path out = dir / "out";
    // Under a file size limit, so that storing the gap fails quickly instead of filling
    // the disk.
    const run_result r =
        run_program("/bin/sh", {"-c", "ulimit -f 2000 && exec \"$0\" --extract \"$1\" \"$2\"",
                                discinfo_path(), out.string(), img.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const bytes cue = read_file(out / "far.cue");
    // PREGAP is a length and not an address, so the 150 sectors are not added: 16777055 frames are
    // 223694 seconds and 5 frames, which is 3728 minutes, 14 seconds and 5 frames. The minutes run
    // past two digits and must not be cut or wrapped.
    EXPECT_EQ(std::string(cue.begin(), cue.end()), "FILE \"far (Track 01).bin\" BINARY\n"
                                                   "  TRACK 01 MODE1/2352\n"
                                                   "    PREGAP 3728:14:05\n"
                                                   "    INDEX 01 00:00:00\n");
    const bytes bin = read_file(out / "far (Track 01).bin");
    const bytes whole = read_file(img);
    // Checked before the comparison below, which takes its length from the BIN and would pass on
    // an empty one.
    ASSERT_EQ(bin.size(), 10u * 2352);
    const auto at = static_cast<std::ptrdiff_t>(offset_of(img, 16777055));
    EXPECT_TRUE(std::equal(bin.begin(), bin.end(), whole.begin() + at));
}

TEST(Discinfo, JsonIsValidUtf8WhateverTheFileName) {
    temp_dir dir;
    const fs::path img = convert(write_sample_gdi(dir.path()), dir / "plain.img");
    const struct {
        std::string name;
        std::string json;
    } cases[] = {
        {"caf\xc3\xa9 \xf0\x9f\x92\xbf.img", "caf\xc3\xa9 \xf0\x9f\x92\xbf.img"},
        {"stray \xff\xfe.img", "stray \\ufffd\\ufffd.img"},
        {"cut \xc3.img", "cut \\ufffd.img"},
        {"overlong \xc0\xaf.img", "overlong \\ufffd\\ufffd.img"},
        {"surrogate \xed\xa0\x80.img", "surrogate \\ufffd\\ufffd\\ufffd.img"},
        {"past U+10FFFF \xf4\x90\x80\x80.img", "past U+10FFFF \\ufffd\\ufffd\\ufffd\\ufffd.img"},
        {"quote \" back\\ tab\t.img", "quote \\\" back\\\\ tab\\u0009.img"},
    };
    for (const auto& c : cases) {
        fs::copy_file(img, dir / c.name);
        const run_result r = info({"--json", (dir / c.name).string()});
        EXPECT_EQ(r.status, 0) << c.json;
        // The line break before the key and the comma after the value pin the complete field, so
        // extra or missing characters at either end of the name are noticed.
        EXPECT_NE(r.out.find("\n  \"image\": \"" + dir.path().string() + "/" + c.json + "\",\n"),
                  std::string::npos)
            << c.json << "\n"
            << r.out;
        fs::remove(dir / c.name);
    }
}

// Each image runs through four modes, and in all of them the same single line must come out on
// stderr with status 1, which requires the image to be checked before a mode starts its own work.
TEST(Discinfo, HostileImagesFailWithOneLine) {
    temp_dir dir;
    const bytes good = read_file(convert(write_sample_gdi(dir.path()), dir / "good.img"));
    // Changes one byte of a copy, so the remaining header stays valid and the message can be
    // traced to that byte. Byte 7 is the region count, byte 40 the low byte of region 1's start
    // and byte 47 part of region 1's entry, where it sends the region's block far beyond the end
    // of the file.
    const auto patched = [&](std::size_t at, std::uint8_t v) {
        bytes b = good;
        b[at] = v;
        return b;
    };
    const struct {
        const char* name;
        std::function<fs::path()> make;
        const char* error;
    } cases[] = {
        {"missing", [&] { return dir / "missing.img"; }, "No such file or directory"},
        {"empty",
         [&] {
             write_file(dir / "empty.img", {});
             return dir / "empty.img";
         },
         "the file is empty"},
        {"truncated",
         [&] {
             // 700 bytes are one full block and 188 bytes of a second, so the length check rejects
             // the file.
             write_file(dir / "cut.img", bytes(good.begin(), good.begin() + 700));
             return dir / "cut.img";
         },
         "the file's length 700 is not a whole number of blocks"},
        {"region table beyond the file",
         [&] {
             write_file(dir / "lie.img", patched(47, 0x40));
             return dir / "lie.img";
         },
         "region 1 starts beyond the end of the file"},
        {"overlapping regions",
         [&] {
             write_file(dir / "overlap.img", patched(40, 0x97));
             return dir / "overlap.img";
         },
         "region 0 overlaps region 1"},
        {"counts beyond their maxima",
         [&] {
             write_file(dir / "counts.img", patched(7, 200));
             return dir / "counts.img";
         },
         "region count 200 is outside 1 to 8"},
    };
    for (const auto& c : cases) {
        const std::string path = c.make().string();
        // The empty string stands for the plain table view. It is left out of the arguments below,
        // because an empty argument would be taken as one more word on the command line.
        for (const char* mode : {"", "--json", "--hash", "--verify"}) {
            std::vector<std::string> args;
            if (*mode != 0) {
                args.push_back(mode);
            }
            args.push_back(path);
            const run_result r = info(args);
            EXPECT_EQ(r.status, 1) << c.name << " " << mode;
            EXPECT_EQ(r.err, "discinfo: " + path + ": " + c.error + "\n") << c.name << " " << mode;
        }
    }
}

// Pins two phrases of the help and the exact version line; a new version number or a reworded help
// text has to be changed here as well.
TEST(Discinfo, CommandLine) {
    const run_result help = info({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("split at INDEX 01: a track's pregap counts with the"),
              std::string::npos);
    EXPECT_NE(help.out.find("through --dat"), std::string::npos);
    const run_result version = info({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "discinfo 2.0.0\n");
    // In turn: no arguments, --extract with a folder but no image, and an unknown option. The
    // error and the usage go to stderr, so a script that reads stdout gets nothing from a wrong
    // call.
    for (const std::vector<std::string>& bad :
         std::vector<std::vector<std::string>>{{}, {"--extract", "x"}, {"--bogus", "x"}}) {
        const run_result r = info(bad);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // What is wrong first, then the usage.
        EXPECT_EQ(r.err.rfind("discinfo: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("\nUsage: discinfo"), std::string::npos) << r.err;
    }
}

} // namespace
