// The image layout read back: every image the program writes parses to the layout it
// planned, and the parser refuses headers, region tables and TOCs that do not hold
// together.
#include "cdi_writer.hpp"
#include "gdi_writer.hpp"
#include "image/image.hpp"
#include "imgfile/imgfile.hpp"
#include "imgfile/layout.hpp"
#include "msg/msg.hpp"
#include "nrg_writer.hpp"
#include "support.hpp"
#include "track/track.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace support;

// Converts `input` in process; the layout planned for it and the parsed image.
struct converted {
    image::layout planned;
    image::contents parsed;
    // Result of reading the image back only; a failed write is reported inside convert_and_parse.
    bool ok = false;
    std::string error;
};

// The checks here are EXPECT, since ASSERT cannot be used in a function that returns a value.
// After a failed write the read is therefore still tried, and the caller sees its result in `ok`
// and `error`.
converted convert_and_parse(const std::filesystem::path& input, const std::filesystem::path& out) {
    converted c;
    conversion conv;
    // The conversion's console text goes to the null sink, which keeps it out of the test output.
    conv.console.sink = &msg_null_sink();
    const bool written = imgfile_create_from_source(conv, input.c_str(), out.c_str());
    EXPECT_TRUE(written) << input;
    c.planned = conv.layout;
    c.ok = image::read(out.c_str(), c.parsed, c.error);
    return c;
}

TEST(ImageParse, WrittenImagesParseBackToTheirPlan) {
    temp_dir dir;
    cdi_track audio = cdi_filled_track(0, cdi_2352, 0, 30, 1);
    cdi_track data = cdi_filled_track(1, cdi_2048, 40, 20, 2, 5); // pregap, after a hole
    data.ctrl = 4;
    nrg_disc sessions;
    sessions.sessions = {
        {nrg_filled_track(1, 0, 0, 10, 1), nrg_filled_track(2, 4, 10, 5, 2, 0x0000, 2048)},
        {nrg_filled_track(3, 4, 11500, 7, 3, 0x0200, 2048)}};
    const struct {
        const char* name;
        // A callback, so that each source disc is written only when its case runs; it returns the
        // path to convert.
        std::function<std::filesystem::path()> write;
    } cases[] = {
        {"two regions", [&] { return write_sample_gdi(dir.path()); }},
        {"two TOCs",
         [&] {
             return write_gdi(dir.path(), "dual.gdi",
                              {gdi_filled_entry(1, 0, 4, 3, 1, 2048),
                               gdi_filled_entry(2, 3, 0, 2, 2),
                               gdi_filled_entry(3, 45000, 4, 5, 3, 2048)});
         }},
        {"sessions", [&] { return write_nrg(dir.path(), "sessions.nrg", sessions); }},
        {"pregap after a hole",
         [&] {
             const auto p = dir / "pregap.cdi";
             write_cdi(p, cdi_disc(cdi_v5, {{audio, data}}));
             return p;
         }},
    };
    for (const auto& c : cases) {
        const converted r = convert_and_parse(c.write(), dir / "out.img");
        ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
        // Compares the whole layout at once, so a header, region or TOC field that changes between
        // planning and parsing fails the case.
        EXPECT_EQ(r.parsed.layout, r.planned) << c.name;
        EXPECT_EQ(r.parsed.file_size, std::filesystem::file_size(dir / "out.img")) << c.name;
        // The cases share one output name, so the image is removed before the next conversion
        // writes its own.
        std::filesystem::remove(dir / "out.img");
    }
}

// The image of one audio region (tracks 1 and 2, 10 + 5 sectors from FAD 150) and one
// data region (track 3, 4 sectors from FAD 300): the head blocks and the file size.
struct sample {
    // Only the header block and the TOC block. The regions' contents are never built, because the
    // parser is given just these bytes and the file size.
    std::vector<std::uint8_t> head;
    std::uint64_t size = 0;
};

sample sample_image() {
    image::layout l;
    image::header& h = l.header;
    h.magic = image::magic;
    h.disc_type = image::DISC_TYPE_DATA;
    h.toc_count = 1;
    h.session_count = 2;
    h.region_count = 2;
    // Entry 0 sums up the disc: one session, lead-out at FAD 304, which is 300 + 4 sectors. Entry
    // 1 is that session, starting at FAD 150, so session_count is 2 for a single session.
    h.sessions[0] = {1, 304};
    h.sessions[1] = {1, 150};
    h.regions[0] = {150, 2};
    // The control value sits above the FAD in the first word: 0x04000000 | 300 is control 4 at FAD
    // 300. Region 0 starts at block 2, after the header and one TOC, and region 1 follows the
    // blocks that 15 sectors take up.
    h.regions[1] = {0x04000000u | 300, 2 + static_cast<std::uint32_t>(image::blocks_for(15))};
    image::toc& t = l.tocs[0];
    // The first byte holds the control value in its high half and the address mode in its low
    // half: 0x01 is control 0, 0x41 control 4, both with mode 1. The control value must match that
    // of the region the track lies in.
    t.tracks[0] = {0x01, 150};
    t.tracks[1] = {0x01, 160};
    t.tracks[2] = {0x41, 300};
    t.first = {0x01, 1};
    t.last = {0x41, 3};
    t.leadout = {0x41, 304};
    sample s;
    // The new bytes are zero, and the parser insists on zeros after the header and after the TOC,
    // so only the real fields are copied in.
    s.head.resize(2 * image::block_size);
    const auto hb = image::header_bytes(h);
    const auto tb = image::toc_bytes(t);
    std::copy(hb.begin(), hb.end(), s.head.begin());
    std::copy(tb.begin(), tb.end(), s.head.begin() + image::block_size);
    // The file ends where the last region's blocks end; the parser has to find exactly this size.
    s.size = (h.regions[1].block + image::blocks_for(4)) * image::block_size;
    return s;
}

// Writes v at offset `at`, lowest byte first: 1000 (0x3E8) becomes E8 03 00 00. The caller must
// leave four bytes of room.
void put_le32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

// Shows that the undamaged sample parses, so that each refusal in the next test comes from its
// damage alone.
TEST(ImageParse, SampleIsSound) {
    const sample s = sample_image();
    image::contents c;
    std::string error;
    ASSERT_TRUE(image::parse(s.head, s.size, c, error)) << error;
    // Region entries store a start and a block but no length. The 15 sectors are worked out from
    // the gap up to region 1's block, and the 4 of the last region from the end of the file.
    EXPECT_EQ(c.region_sectors[0], 15u);
    EXPECT_EQ(c.region_sectors[1], 4u);
    EXPECT_EQ(c.layout.tocs[0].tracks[2].fad, 300u);
}

TEST(ImageParse, RefusesInconsistentImages) {
    // Offset of the TOC block. Its entries take four bytes each, so toc + 4 begins track 2 and toc
    // + 8 track 3; the first, last and lead-out entries begin at 396, 400 and 404.
    constexpr std::size_t toc = image::block_size;
    // In the header, bytes 4 to 7 hold the disc type and the three counts, session entries of four
    // bytes start at 8, and region entries of eight bytes at 32. So 36 and 44 are the blocks of
    // regions 0 and 1, and 40 is region 1's control and FAD. Moving that FAD to 160 overlaps
    // region 0, which covers 150 to 164.
    const struct {
        const char* name;
        std::function<void(sample&)> damage;
        // Part of the expected message, not all of it.
        const char* error;
    } cases[] = {
        {"empty file", [](sample& s) { s.head.clear(), s.size = 0; }, "the file is empty"},
        {"shorter than a block", [](sample& s) { s.head.resize(100), s.size = 100; },
         "too short for a header"},
        {"bad magic", [](sample& s) { s.head[0] ^= 1; }, "bad magic"},
        {"three TOCs", [](sample& s) { s.head[5] = 3; }, "TOC count 3"},
        {"no TOC", [](sample& s) { s.head[5] = 0; }, "TOC count 0"},
        {"seven session entries", [](sample& s) { s.head[6] = 7; }, "session count 7"},
        {"nine regions", [](sample& s) { s.head[7] = 9; }, "region count 9"},
        {"no region", [](sample& s) { s.head[7] = 0; }, "region count 0"},
        {"disc type against the counts", [](sample& s) { s.head[4] = 0x20; },
         "disc type 0x20 does not match"},
        {"session table count", [](sample& s) { s.head[8] = 2; }, "counts 2 sessions"},
        {"unused session entry filled", [](sample& s) { s.head[12 + 4] = 2; },
         "session entry 2 is filled but unused"},
        {"unused region entry filled", [](sample& s) { s.head[32 + 16 + 4] = 1; },
         "region entry 2 is filled but unused"},
        {"header padding", [](sample& s) { s.head[511] = 1; }, "non-zero bytes after the header"},
        {"first region not after the TOCs", [](sample& s) { put_le32(s.head, 36, 3); },
         "region 0 does not start right after"},
        {"regions out of order", [](sample& s) { put_le32(s.head, 44, 1); },
         "region 1 is stored before region 0"},
        {"region beyond the file", [](sample& s) { put_le32(s.head, 44, 1000); },
         "region 1 starts beyond the end of the file"},
        {"no number of sectors fills the blocks", [](sample& s) { put_le32(s.head, 44, 2 + 70); },
         "fills 70 blocks"},
        {"overlapping regions", [](sample& s) { put_le32(s.head, 40, 0x04000000u | 160); },
         "region 0 overlaps region 1"},
        {"reserved region bits", [](sample& s) { s.head[43] |= 0x10; }, "reserved bits"},
        {"file cut short", [](sample& s) { s.size -= image::block_size; }, "cut short"},
        {"file too long", [](sample& s) { s.size += image::block_size; }, "expected"},
        {"partial block", [](sample& s) { s.size -= 1; }, "not a whole number of blocks"},
        {"no room for the TOC", [](sample& s) { s.head.resize(512), s.size = 512; },
         "too short for its TOCs"},
        {"TOC padding", [](sample& s) { s.head[toc + 500] = 1; }, "non-zero bytes after TOC 0"},
        {"track entry address mode", [](sample& s) { s.head[toc + 4] = 0x02; },
         "track 2 has address mode 2"},
        {"track outside every region", [](sample& s) { s.head[toc + 11] = 0xFF; },
         "track 3 lies in no region"},
        {"track in a region of another control value", [](sample& s) { s.head[toc + 8] = 0x01; },
         "track 3 lies in no region"},
        {"first names a missing track", [](sample& s) { s.head[toc + 397] = 7; },
         "no valid first track"},
        {"last with another control value", [](sample& s) { s.head[toc + 400] = 0x01; },
         "no valid last track"},
        {"lead-out against the header", [](sample& s) { s.head[toc + 407] = 0x20; }, "lead-out"},
    };
    for (const auto& c : cases) {
        // A new sample for each case, so that damage does not add up.
        sample s = sample_image();
        c.damage(s);
        image::contents out;
        std::string error;
        EXPECT_FALSE(image::parse(s.head, s.size, out, error)) << c.name;
        // Matching the message too makes sure the intended check refused the image, not another
        // one that the same damage happens to trip.
        EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    }
}

} // namespace
