// Tracks read through several stretches: generated gap sectors, stored pregaps in
// another track's file, and discs whose gaps keep them in one region.
#include "imgfile/layout.hpp"
#include "msg/msg.hpp"
#include "sector_checks.hpp"
#include "support.hpp"
#include "track/source.hpp"
#include "track/track.hpp"

#include "console_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace support;

class Stretch : public testing::Test {
  protected:
    track_list list_;
    image::layout layout_;
    void TearDown() override {
        track_delete_all(list_);
        msg_reset();
    }
    // Plans the track list and writes the whole image; the image's bytes.
    bytes plan_and_write() {
        capture_console();
        const bool planned = imgfile_plan_layout(list_, layout_);
        const auto path = dir / "out.img";
        bool written = false;
        if (planned) {
            file_ptr out{std::fopen(path.c_str(), "wb")};
            written = imgfile_convert(list_, out.get(), layout_);
        }
        err = captured_err();
        EXPECT_TRUE(planned && written) << err;
        return read_file(path);
    }
    std::shared_ptr<sector_source> file(const std::string& name, const bytes& data,
                                        std::uint32_t stride) {
        write_file(dir / name, data);
        return source_from_path((dir / name).string(), 0, stride);
    }
    temp_dir dir;
    std::string err;
};

// A data track whose 3-sector pregap is generated ahead of its 2 stored sectors: the
// gap sectors are complete Mode 1 sectors at their own addresses with zero user data.
TEST_F(Stretch, GeneratedDataGapSectorsAreCompleteSectorsOfTheirMode) {
    const auto user = pattern(2 * 2048, 1);
    track* t = track_create(list_);
    t->number = 1;
    t->ctrl = 4;
    t->fad = 153;
    t->format = SECTOR_MODE_1_2048;
    ASSERT_TRUE(track_add_stretch(t, SECTOR_MODE_1_2048, nullptr, 0, 3, true));
    ASSERT_TRUE(track_add_stretch(t, SECTOR_MODE_1_2048, file("d.iso", user, 2048), 0, 2));
    EXPECT_EQ(t->pregap, 3u);
    EXPECT_EQ(t->sectors, 2u);
    const bytes image = plan_and_write();
    EXPECT_EQ(layout_.header.regions[0].start & 0xFFFFFF, 150u) << "the region starts at the gap";
    EXPECT_EQ(layout_.header.sessions[1].fad, 153u) << "the session starts at INDEX 01";
    ASSERT_EQ(image.size(), 2u * 512 + (5 * 2352 + 511) / 512 * 512);
    for (std::uint32_t i = 0; i < 5; ++i) {
        const std::span<const std::uint8_t, 2352> s(image.data() + 1024 + i * 2352, 2352);
        const std::uint32_t fad = 150 + i;
        EXPECT_EQ(s[12], fad / 75 / 60) << i;
        EXPECT_EQ(s[13], ((fad / 75 % 60) / 10) << 4 | (fad / 75 % 60) % 10) << i;
        EXPECT_EQ(s[14], ((fad % 75) / 10) << 4 | (fad % 75) % 10) << i;
        EXPECT_EQ(s[15], 1) << i;
        EXPECT_EQ(sector_checks::get_le32(s, 2064), sector_checks::edc_bitwise(s.first(2064))) << i;
        EXPECT_TRUE(sector_checks::failing_vectors(s).empty()) << i;
        const auto data = s.subspan(16, 2048);
        if (i < 3) {
            EXPECT_TRUE(std::all_of(data.begin(), data.end(), [](auto b) { return b == 0; }));
        } else {
            EXPECT_TRUE(std::equal(data.begin(), data.end(), user.begin() + (i - 3) * 2048));
        }
    }
}

// Three audio tracks with 2-second gaps: track 2's gap is generated silence, track 3's
// is stored at the end of track 2's file. All of it follows on without a hole: one
// region, every sector at its address, the TOC at each INDEX 01.
TEST_F(Stretch, GappedAudioDiscIsOneRegion) {
    const bytes a = pattern(100 * 2352, 2);
    const bytes b = pattern(70 * 2352, 3); // 50 sectors of track 2, then track 3's pregap
    const bytes c = pattern(30 * 2352, 4);
    const auto source_b = file("b.bin", b, 2352);

    track* t1 = track_create(list_);
    t1->number = 1;
    t1->fad = 150;
    ASSERT_TRUE(
        track_data_from_filename(t1, SECTOR_RAW_2352, 2352, (dir / "a.bin").c_str(), 0, 100));
    write_file(dir / "a.bin", a);
    track* t2 = track_create(list_);
    t2->number = 2;
    t2->fad = 400;
    ASSERT_TRUE(track_add_stretch(t2, SECTOR_RAW_2352, nullptr, 0, 150, true));
    ASSERT_TRUE(track_add_stretch(t2, SECTOR_RAW_2352, source_b, 0, 50));
    track* t3 = track_create(list_);
    t3->number = 3;
    t3->fad = 470;
    ASSERT_TRUE(track_add_stretch(t3, SECTOR_RAW_2352, source_b, 50, 20, true));
    ASSERT_TRUE(track_add_stretch(t3, SECTOR_RAW_2352, file("c.bin", c, 2352), 0, 30));

    const bytes image = plan_and_write();
    EXPECT_EQ(layout_.header.region_count, 1);
    EXPECT_EQ(err, "");

    // The same disc as the model sees it: each gap belongs to the track before.
    model_track m1{1, 0, 0, 0, 150, a};
    m1.raw.resize(m1.raw.size() + 150 * 2352, 0);
    model_track m2{2, 0, 0, 0, 400, b};
    model_track m3{3, 0, 0, 0, 470, c};
    EXPECT_EQ(image, expected_image({m1, m2, m3}));
}

// A track truncated by the planner stops inside its stretches, and the source's short
// read is reported at the batch where it falls.
TEST_F(Stretch, ShortStretchSourceFailsAtItsBatch) {
    track* t = track_create(list_);
    t->number = 1;
    t->fad = 150;
    ASSERT_TRUE(track_add_stretch(t, SECTOR_RAW_2352, nullptr, 0, 20, true));
    ASSERT_TRUE(track_add_stretch(t, SECTOR_MODE_1_2048,
                                  file("short.iso", pattern(10 * 2048, 5), 2048), 0, 30));
    capture_console();
    ASSERT_TRUE(imgfile_plan_layout(list_, layout_));
    file_ptr out{std::fopen((dir / "o.img").c_str(), "wb")};
    EXPECT_FALSE(imgfile_convert(list_, out.get(), layout_));
    EXPECT_EQ(captured_err(), "Incomplete read from input file\n" + (dir / "short.iso").string() +
                                  ": file ends at sector 10 of 30\n");
    out.reset();
    // Header and TOC blocks, then the batch before the one that holds sector 30.
    EXPECT_EQ(read_file(dir / "o.img").size(), 1024u + 16 * 2352);
}

// Stored sectors made up as they are read, on any thread: a pattern of the sector's
// number, failing at `fail_at`. Reads of a slow source wait a little each, so that the
// tracks after it finish first when converted side by side.
class made_source final : public sector_source {
  public:
    made_source(std::uint32_t fail_at, bool slow, bool decodes)
        : fail_at_(fail_at), slow_(slow), decodes_(decodes) {}
    std::uint32_t read(std::uint64_t first, std::span<std::uint8_t> slots,
                       const sector_placement& p, std::string& error) override {
        if (slow_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const auto count = static_cast<std::uint32_t>(slots.size() / 2352);
        for (std::uint32_t i = 0; i < count; ++i) {
            if (first + i == fail_at_) {
                error = "made_source: no sector " + std::to_string(first + i);
                return i;
            }
            const auto bytes = slots.subspan(std::size_t{i} * 2352 + p.offset, p.size);
            std::fill(bytes.begin(), bytes.end(), static_cast<std::uint8_t>(first + i));
        }
        return count;
    }
    side_by_side sharing() const override { return {decodes_, decodes_, this}; }

  private:
    std::uint32_t fail_at_;
    bool slow_;
    bool decodes_;
};

// Everything a conversion shows, both channels in one transcript.
class transcript final : public msg_sink {
  public:
    void write(msg_channel channel, std::string_view text, bool) override {
        all += channel == msg_channel::out ? "[out]" : "[err]";
        all.append(text);
    }
    std::string all;
};

// Tracks whose sources decode are converted side by side, each on a thread of its own,
// the first one slowest: the image and everything shown (progress, the failure and the
// line before it) are what the one-at-a-time conversion gives, whose sources say they
// may not go side by side.
TEST_F(Stretch, TracksConvertedSideBySideShowWhatOneAtATimeShows) {
    struct Result {
        bool ok;
        bytes image;
        std::string shown;
    };
    const auto convert = [&](bool side_by_side, std::uint32_t fail_at) {
        track_list list;
        const std::vector<std::pair<std::uint32_t, sector_format>> tracks{
            {3000, SECTOR_MODE_1_2048},
            {2000, SECTOR_RAW_2352},
            {2500, SECTOR_RAW_2352},
            {1000, SECTOR_RAW_2352}};
        std::uint32_t fad = 150;
        for (std::size_t k = 0; k < tracks.size(); ++k) {
            track* t = track_create(list);
            t->number = static_cast<std::uint8_t>(k + 1);
            t->ctrl = k == 0 ? 4 : 0;
            t->fad = fad;
            t->format = tracks[k].second;
            const auto source =
                std::make_shared<made_source>(k == 1 ? fail_at : ~0U, k == 0, side_by_side);
            EXPECT_TRUE(track_add_stretch(t, tracks[k].second, source, 0, tracks[k].first));
            fad += tracks[k].first;
        }
        image::layout layout;
        transcript shown;
        msg_reset();
        msg_set_sink(&shown);
        bool ok = imgfile_plan_layout(list, layout);
        const auto path = dir / "out.img";
        {
            file_ptr out{std::fopen(path.c_str(), "wb")};
            ok = ok && imgfile_convert(list, out.get(), layout);
        }
        msg_set_sink(nullptr);
        track_delete_all(list);
        return Result{ok, read_file(path), shown.all};
    };
    for (const std::uint32_t fail_at : {~0U, 1203U}) {
        const Result alone = convert(false, fail_at);
        const Result together = convert(true, fail_at);
        EXPECT_EQ(alone.ok, fail_at == ~0U);
        EXPECT_EQ(together.ok, alone.ok);
        EXPECT_EQ(together.shown, alone.shown) << fail_at;
        if (alone.ok) {
            EXPECT_TRUE(together.image == alone.image);
        } else {
            EXPECT_NE(alone.shown.find("[err]made_source: no sector 1203\n"), std::string::npos)
                << alone.shown;
        }
    }
}

} // namespace
