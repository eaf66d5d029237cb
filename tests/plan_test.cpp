// Disc layout planning: checks, shortening, regions and the header it fills.
#include "imgfile/layout.hpp"
#include "msg/msg.hpp"
#include "track/track.hpp"

#include "console_capture.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Feeds hand-written track lists to the layout planner and checks the header it fills, the tracks
// it changes and the text it prints. Each row becomes a track in the fixture's list, `plan()` runs
// the planner on that list, and the tests then read `layout_`, walk the list through `tracks()` or
// compare the returned text. The list and layout are shared by successive `plan()` calls in a
// test, so results must be read before the next call.
struct T {
    unsigned number;
    unsigned ctrl;
    unsigned toc;
    unsigned session;
    std::uint32_t fad;
    std::uint32_t sectors;
};

class Plan : public testing::Test {
  protected:
    track_list list_;
    image::layout layout_;
    // The planner registers sector counts with the message module, outside this fixture, so they
    // must be reset or they would carry over into the next test.
    void TearDown() override {
        track_delete_all(list_);
        msg_reset();
    }
    // Builds the list and plans it; returns what planning printed on standard error.
    std::string plan(const std::vector<T>& list, bool expect_ok) {
        // Tests call this repeatedly, so tracks of the previous list must go first. This also
        // makes pointers obtained earlier from `tracks()` unusable.
        track_delete_all(list_);
        for (const auto& d : list) {
            track* t = track_create(list_);
            // The four small fields narrow to 8 bits: a row value above 255 would wrap before the
            // planner sees it.
            t->number = static_cast<std::uint8_t>(d.number);
            t->ctrl = static_cast<std::uint8_t>(d.ctrl);
            t->toc = static_cast<std::uint8_t>(d.toc);
            t->session = static_cast<std::uint8_t>(d.session);
            t->fad = d.fad;
            t->sectors = d.sectors;
        }
        support::capture_console();
        // A non-fatal check, so a mismatch still reaches `captured_err()` and ends the capture
        // started above.
        EXPECT_EQ(imgfile_plan_layout(list_, layout_), expect_ok);
        return support::captured_err();
    }
    std::vector<const track*> tracks() {
        std::vector<const track*> v;
        for (const track* t = track_get_first(list_); t != nullptr; t = t->next) {
            v.push_back(t);
        }
        return v;
    }
};

TEST_F(Plan, WorkedExampleThreeRegionsTwoTocs) {
    EXPECT_EQ(
        plan({{1, 4, 0, 0, 150, 1000}, {2, 0, 0, 0, 1150, 500}, {3, 4, 1, 0, 45150, 2000}}, true),
        "");
    const auto& h = layout_.header;
    EXPECT_EQ(h.magic, IMG_MAGIC);
    EXPECT_EQ(h.disc_type, DISC_TYPE_DUAL_TOC);
    EXPECT_EQ(h.toc_count, 2);
    EXPECT_EQ(h.session_count, 2);
    EXPECT_EQ(h.region_count, 3);
    EXPECT_EQ(h.sessions[0].number, 1);
    // Session slot 0 holds the lead-out, 45150 + 2000 = 47150, under the last session's number.
    // Real sessions start at slot 1, which is why one session gives a count of 2.
    EXPECT_EQ(h.sessions[0].fad, 47150u);
    EXPECT_EQ(h.sessions[1].number, 1);
    EXPECT_EQ(h.sessions[1].fad, 150u);
    // Blocks are 512 bytes and sectors 2352, rounded up per region: 1000 sectors need 4594 blocks,
    // so region 1 starts at 3 + 4594 = 4597. Another 500 sectors need 2297, giving 6894.
    EXPECT_EQ(h.regions[0].block, 3u);
    EXPECT_EQ(h.regions[1].block, 4597u);
    EXPECT_EQ(h.regions[2].block, 6894u);
    // The start word packs the FAD in the low 24 bits, ctrl from bit 24 and the TOC in bit 31.
    // Ctrl 4 in TOC 1 therefore gives 0x84000000.
    EXPECT_EQ(h.regions[0].start, 0x04000000u | 150);
    EXPECT_EQ(h.regions[1].start, 1150u);
    EXPECT_EQ(h.regions[2].start, 0x84000000u | 45150);
}

TEST_F(Plan, OneTrackHeaderBytes) {
    plan({{1, 0, 0, 0, 150, 100}}, true);
    const auto b = imgfile_header_bytes(layout_.header);
    const std::vector<std::uint8_t> head(b.begin(), b.begin() + 16);
    // Byte order differs within the header: the session FADs are big-endian (00 00 FA is the
    // lead-out, 150 + 100 = 250), while the region words checked below are little-endian.
    EXPECT_EQ(head, (std::vector<std::uint8_t>{0xDC, 0x01, 0x00, 0xDC, 0x00, 0x01, 0x02, 0x01, 0x01,
                                               0x00, 0x00, 0xFA, 0x01, 0x00, 0x00, 0x96}));
    const std::vector<std::uint8_t> region(b.begin() + 32, b.begin() + 40);
    EXPECT_EQ(region, (std::vector<std::uint8_t>{0x96, 0, 0, 0, 2, 0, 0, 0}));
    for (std::size_t i = 16; i < 96; ++i) {
        if (i < 32 || i >= 40) {
            EXPECT_EQ(b[i], 0) << "byte " << i;
        }
    }
    plan({{1, 4, 0, 0, 150, 100}}, true);
    EXPECT_EQ(layout_.header.disc_type, DISC_TYPE_DATA);
    EXPECT_EQ(layout_.header.regions[0].start, 0x04000096u);
}

TEST_F(Plan, ShorteningAndRegions) {
    struct Case {
        std::vector<T> list;
        std::string warnings;
        std::vector<std::uint32_t> sectors;
        std::vector<unsigned> regions;
    };
    const Case cases[] = {
        // Overlap: shortened with a warning, then one region as ctrl agrees.
        {{{1, 4, 0, 0, 150, 1000}, {2, 4, 0, 0, 1000, 10}},
         "Truncating track 1 to 850 sectors\n",
         {850, 10},
         {0, 0}},
        // Same start: shortened to 0.
        {{{1, 0, 0, 0, 150, 5}, {2, 0, 0, 0, 150, 10}},
         "Truncating track 1 to 0 sectors\n",
         {0, 10},
         {0, 0}},
        // Already empty: no warning.
        {{{1, 0, 0, 0, 150, 0}, {2, 0, 0, 0, 150, 10}}, "", {0, 10}, {0, 0}},
        // Back to back with a ctrl change: new region, no warning.
        {{{1, 0, 0, 0, 150, 10}, {2, 4, 0, 0, 160, 10}}, "", {10, 10}, {0, 1}},
        // A one-sector gap starts a new region.
        {{{1, 0, 0, 0, 150, 10}, {2, 0, 0, 0, 161, 10}}, "", {10, 10}, {0, 1}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plan(c.list, true), c.warnings);
        std::vector<std::uint32_t> sectors;
        std::vector<unsigned> regions;
        // Planning writes the shortened sector count and the region index back into the tracks
        // themselves. In the first case track 1 would end at 1150 but track 2 starts at 1000,
        // leaving 1000 - 150 = 850.
        for (const track* t : tracks()) {
            sectors.push_back(t->sectors);
            regions.push_back(t->region);
        }
        EXPECT_EQ(sectors, c.sectors);
        EXPECT_EQ(regions, c.regions);
    }
}

TEST_F(Plan, RegionBlocks) {
    // 32 sectors fill exactly 147 blocks, 1 sector 5, 0 sectors none.
    plan({{1, 0, 0, 0, 150, 32}, {2, 4, 0, 0, 182, 1}, {3, 0, 0, 0, 183, 0}, {4, 4, 0, 0, 183, 7}},
         true);
    // The tracks touch, but ctrl alternates between 0 and 4, so each one opens its own region.
    EXPECT_EQ(layout_.header.region_count, 4);
    EXPECT_EQ(layout_.header.regions[0].block, 2u);
    EXPECT_EQ(layout_.header.regions[1].block, 149u);
    EXPECT_EQ(layout_.header.regions[2].block, 154u);
    // The empty region before it takes no blocks, so both share block 2 + 147 + 5 = 154.
    EXPECT_EQ(layout_.header.regions[3].block, 154u);
    EXPECT_EQ(layout_.header.regions[4].block, 0u);
}

TEST_F(Plan, SessionsAndDiscType) {
    plan({{1, 0, 0, 0, 150, 10},
          {2, 4, 0, 1, 160, 10},
          {3, 4, 0, 2, 170, 10},
          {4, 4, 0, 3, 180, 10},
          {5, 4, 0, 4, 190, 10}},
         true);
    // Five sessions plus the lead-out slot. Track sessions count from 0, header sessions from 1.
    EXPECT_EQ(layout_.header.session_count, 6);
    EXPECT_EQ(layout_.header.disc_type, DISC_TYPE_MULTISESSION);
    EXPECT_EQ(layout_.header.sessions[0].number, 5);
    EXPECT_EQ(layout_.header.sessions[0].fad, 200u);
    for (unsigned k = 1; k <= 5; ++k) {
        EXPECT_EQ(layout_.header.sessions[k].number, k);
        EXPECT_EQ(layout_.header.sessions[k].fad, 150 + 10 * (k - 1));
    }
    plan({{1, 0, 0, 0, 150, 10}, {2, 0, 1, 0, 45150, 10}}, true);
    EXPECT_EQ(layout_.header.disc_type, DISC_TYPE_DUAL_TOC);
    // The second plan reuses `layout_`, so the count must drop from 6 to 2 rather than keep the
    // earlier sessions.
    EXPECT_EQ(layout_.header.session_count, 2);
    EXPECT_EQ(layout_.header.regions[0].block, 3u);
}

TEST_F(Plan, Failures) {
    struct Case {
        std::vector<T> list;
        const char* error;
    };
    std::vector<T> nine;
    for (unsigned i = 0; i < 9; ++i) {
        // Ten sectors every twenty leave a gap after each track, so every track needs a region of
        // its own: nine are one too many, eight just fit.
        nine.push_back({i + 1, 0, 0, 0, 150 + 20 * i, 10});
    }
    std::vector<T> eight(nine.begin(), nine.end() - 1);
    // Each list must yield exactly one message, which also fixes the order of checks: track number
    // 0 in TOC 2 reports the number, not the TOC. The last case needs a sum wider than 32 bits,
    // since 150 + 0xFFFFFFFF would wrap to 149 and look valid.
    const Case cases[] = {
        {{}, "No tracks in image\n"},
        {{{1, 0, 1, 0, 150, 1}}, "First track not in TOC 0\n"},
        {{{1, 0, 0, 1, 150, 1}}, "First track not in session 0\n"},
        {{{0, 0, 0, 0, 150, 1}}, "Invalid track number\n"},
        {{{100, 0, 0, 0, 150, 1}}, "Invalid track number\n"},
        {{{1, 0, 0, 0, 150, 1}, {0, 0, 2, 0, 151, 1}}, "Invalid track number\n"},
        {{{1, 0, 0, 0, 150, 1}, {2, 0, 2, 0, 151, 1}}, "Too many TOCs\n"},
        {{{1, 0, 0, 0, 150, 1}, {2, 0, 0, 5, 151, 1}}, "Too many sessions\n"},
        {{{1, 0, 0, 0, 150, 1}, {2, 0, 1, 0, 151, 1}, {3, 0, 0, 0, 152, 1}},
         "Invalid TOC sequence\n"},
        {{{1, 0, 0, 0, 150, 1}, {2, 0, 0, 2, 151, 1}}, "Invalid session sequence\n"},
        {{{1, 0, 0, 0, 150, 1}, {2, 0, 0, 0, 149, 1}}, "FAD goes backwards!\n"},
        {nine, "Too many regions\n"},
        // Values the image cannot hold.
        {{{1, 16, 0, 0, 150, 1}}, "Track 1: control value 16 does not fit in the output image\n"},
        {{{1, 0, 0, 0, 150, 1}, {2, 0, 0, 0, 0x1000000, 1}},
         "Track 2: start FAD 16777216 does not fit in the output image\n"},
        {{{7, 0, 0, 0, 0xFFFFFF, 1}},
         "Track 7: end FAD 16777216 does not fit in the output image\n"},
        {{{1, 0, 0, 0, 150, 0xFFFFFFFF}},
         "Track 1: end FAD 4294967445 does not fit in the output image\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plan(c.list, false), c.error);
    }
    EXPECT_EQ(plan(eight, true), "");
    EXPECT_EQ(layout_.header.region_count, 8);
    // The largest storable lead-out plans.
    EXPECT_EQ(plan({{1, 15, 0, 0, 150, 0xFFFFFF - 150}}, true), "");
}

TEST_F(Plan, WarningStaysWhenALaterCheckFails) {
    // Track 1 is cut to 160 - 150 = 10 before track 3, starting at 100, is found to go backwards.
    EXPECT_EQ(plan({{1, 0, 0, 0, 150, 100}, {2, 0, 0, 0, 160, 1}, {3, 0, 0, 0, 100, 1}}, false),
              "Truncating track 1 to 10 sectors\nFAD goes backwards!\n");
}

TEST_F(Plan, RegistersShortenedCountsForProgress) {
    // Track 1 shrinks from 100 to 50 sectors. Had the original count been registered, the total
    // would be 150 and 100 sectors would not fill the bar.
    plan({{1, 0, 0, 0, 150, 100}, {5, 0, 0, 0, 200, 50}}, true);
    // `plan()` has already ended its own capture, so the progress output needs a new one.
    support::capture_console();
    msg_progress_start_nr(5);
    msg_progress_update(100);
    const auto out = support::captured_out();
    // 100 of the 100 planned sectors (50 + 50): the bar is full, the highest number 5.
    EXPECT_NE(out.find("[05/05] [" + std::string(50, '=') + "] 100%"), std::string::npos) << out;
}

} // namespace
