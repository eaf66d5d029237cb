// Track conversion: batches, data sources, progress calls and failures.
#include "msg/msg.hpp"
#include "support.hpp"
#include "track/sector/sector.hpp"
#include "track/source.hpp"
#include "track/track.hpp"

#include "console_capture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <sys/stat.h>

namespace {

using namespace support;

class Convert : public testing::Test {
  protected:
    track_list list_;
    void TearDown() override {
        track_delete_all(list_);
        msg_reset();
    }
    struct Result {
        bool ok;
        bytes written;
        std::string out;
        std::string err;
    };
    // Converts `t` into a fresh file with `total` sectors registered for progress.
    Result convert(const track& t, std::uint32_t total) {
        msg_reset();
        msg_progress_register_nr(t.number, total);
        const auto path = dir / "out.bin";
        file_ptr out{std::fopen(path.c_str(), "wb")};
        support::capture_console();
        const bool ok = track_convert(t, out.get());
        std::fflush(stdout);
        Result r{ok, {}, support::captured_out(), support::captured_err()};
        out.reset();
        r.written = read_file(path);
        return r;
    }
    temp_dir dir;
};

TEST_F(Convert, BatchesDriveProgressInOrder) {
    // 2000 sectors registered; percentages of 0, 16, 17 and 33 sectors drawn as they change.
    for (std::uint32_t sectors : {0u, 16u, 17u, 33u}) {
        const auto data = pattern(std::size_t{sectors} * 2352, sectors);
        write_file(dir / "d.bin", data);
        track* t = track_create(list_);
        t->number = 1;
        t->fad = 150;
        ASSERT_TRUE(
            track_data_from_filename(t, SECTOR_RAW_2352, 2352, (dir / "d.bin").c_str(), 0, -1));
        const auto r = convert(*t, 100);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.written, data);
        EXPECT_EQ(r.err, "");
        std::string expected = progress_line(1, 1, 0);
        for (std::uint32_t done : {16u, 32u}) {
            if (done < sectors) {
                expected += progress_line(1, 1, static_cast<int>(done));
            }
        }
        if (sectors != 0) {
            expected += progress_line(1, 1, static_cast<int>(sectors));
        }
        EXPECT_EQ(r.out, expected) << sectors;
        track_delete_all(list_);
    }
}

TEST_F(Convert, LongRawSectorsAreCutAndSharedStreamsRepositioned) {
    const auto data = pattern(2448 * 5, 3);
    write_file(dir / "img.bin", data);
    file_ptr in{std::fopen((dir / "img.bin").c_str(), "rb")};
    track* second = track_create(list_);
    track* first = track_create(list_);
    ASSERT_TRUE(track_data_from_file(first, SECTOR_RAW_2352, 2448, in.get(), 0, 2));
    ASSERT_TRUE(track_data_from_file(second, SECTOR_RAW_2352, 2448, in.get(), 2448 * 2, 3));
    bytes expected;
    for (int s = 0; s < 5; ++s) {
        expected.insert(expected.end(), data.begin() + 2448 * s, data.begin() + 2448 * s + 2352);
    }
    // Converted out of order: each track seeks to its own offset first.
    const auto b = convert(*second, 5);
    const auto a = convert(*first, 5);
    ASSERT_TRUE(a.ok && b.ok);
    bytes joined = a.written;
    joined.insert(joined.end(), b.written.begin(), b.written.end());
    EXPECT_EQ(joined, expected);
}

TEST_F(Convert, NoDataSource) {
    track* t = track_create(list_);
    t->number = 2;
    t->sectors = 3;
    auto r = convert(*t, 3);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.written, bytes(3 * 2352, 0));
}

TEST_F(Convert, ShortInputDiscardsTheFailingBatchOnly) {
    // Cooked sectors go through the converter, raw ones are moved file to file: both
    // keep the batches before the short one and drop the short batch.
    struct Case {
        sector_format format;
        std::uint32_t size;
    };
    for (const Case c : {Case{SECTOR_MODE_1_2048, 2048}, Case{SECTOR_RAW_2352, 2352}}) {
        const auto data = pattern(std::size_t{c.size} * 20, 4);
        write_file(dir / "d.bin", data);
        track* t = track_create(list_);
        t->number = 1;
        ASSERT_TRUE(track_data_from_filename(t, c.format, c.size, (dir / "d.bin").c_str(), 0, 40));
        const auto r = convert(*t, 40);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.err, "Incomplete read from input file\n" + (dir / "d.bin").string() +
                             ": file ends at sector 20 of 40\n");
        ASSERT_EQ(r.written.size(), 16u * 2352) << "the first batch stays, the second is dropped";
        if (c.format == SECTOR_RAW_2352) {
            EXPECT_TRUE(std::equal(r.written.begin(), r.written.end(), data.begin()));
        }
        EXPECT_EQ(r.out, progress_line(1, 1, 0) + progress_line(1, 1, 40) + progress_erase());
        track_delete_all(list_);
    }
}

// Long tracks are read and converted on a second thread while this one writes: a short
// input still fails at its batch, in order, with the batches before it written.
TEST_F(Convert, ThreadedTrackFailsAtTheBatchOfTheMissingSector) {
    const auto data = pattern(std::size_t{2048} * 3000, 7);
    write_file(dir / "d.iso", data);
    track* t = track_create(list_);
    t->number = 1;
    t->fad = 150;
    ASSERT_TRUE(
        track_data_from_filename(t, SECTOR_MODE_1_2048, 2048, (dir / "d.iso").c_str(), 0, 4000));
    const auto r = convert(*t, 4000);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "Incomplete read from input file\n" + (dir / "d.iso").string() +
                         ": file ends at sector 3000 of 4000\n");
    ASSERT_EQ(r.written.size(), std::size_t{2992} * 2352) << "every whole batch before 3000";
    std::string expected;
    int shown = -1;
    for (std::uint32_t done = 0; done <= 2992; done += 16) {
        const int percent = static_cast<int>(done * 100 / 4000);
        if (percent != shown) {
            expected += progress_line(1, 1, percent);
            shown = percent;
        }
    }
    EXPECT_EQ(r.out, expected + progress_erase());
    // The sectors before the failure are complete and in order.
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 2048, r.written.begin() + 16));
    EXPECT_TRUE(std::equal(data.begin() + std::size_t{2991} * 2048,
                           data.begin() + std::size_t{2992} * 2048,
                           r.written.begin() + std::size_t{2991} * 2352 + 16));
}

TEST_F(Convert, RawTrackContinuesAfterItsStart) {
    // A raw track that starts inside a larger stream: only its own sectors are moved, and
    // the stream's later reads follow on from them.
    const auto data = pattern(2352 * 50, 6);
    write_file(dir / "img.bin", data);
    file_ptr in{std::fopen((dir / "img.bin").c_str(), "rb")};
    track* t = track_create(list_);
    t->number = 1;
    ASSERT_TRUE(track_data_from_file(t, SECTOR_RAW_2352, 2352, in.get(), 2352 * 3, 37));
    const auto r = convert(*t, 37);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.written, bytes(data.begin() + 2352 * 3, data.begin() + 2352 * 40));
}

// Chunks that lie whole in a stretch of raw sectors in a file go from file to file;
// the chunks around them (a generated gap, cooked sectors, a chunk across a stretch's
// end) are read and converted. The bytes and the progress line are the same either way,
// also where the system cannot copy between the two files (another file system).
TEST_F(Convert, RawStretchesGoFileToFileAmidGeneratedAndCookedOnes) {
    const auto raw = pattern(std::size_t{2352} * 1003, 8);
    const auto cooked = pattern(std::size_t{2048} * 300, 9);
    write_file(dir / "raw.bin", raw);
    write_file(dir / "cooked.iso", cooked);
    const auto raw_source = source_from_path((dir / "raw.bin").string(), 0, 2352);
    track* t = track_create(list_);
    t->number = 1;
    t->fad = 150;
    ASSERT_TRUE(track_add_stretch(t, SECTOR_RAW_2352, nullptr, 0, 150, true));
    ASSERT_TRUE(track_add_stretch(t, SECTOR_RAW_2352, raw_source, 3, 700));
    ASSERT_TRUE(track_add_stretch(
        t, SECTOR_MODE_1_2048, source_from_path((dir / "cooked.iso").string(), 0, 2048), 0, 300));
    ASSERT_TRUE(track_add_stretch(t, SECTOR_RAW_2352, raw_source, 0, 1000));
    const std::uint32_t total = 2150;

    bytes expected(std::size_t{150} * 2352, 0);
    expected.insert(expected.end(), raw.begin() + 3 * 2352, raw.begin() + 703 * 2352);
    for (std::uint32_t i = 0; i < 300; ++i) {
        std::array<std::uint8_t, 2352> sector{};
        std::copy_n(cooked.begin() + i * 2048, 2048, sector.begin() + 16);
        convert_track_mode_1_2048(raw_sector{sector.data(), sector.size()}, 150 + 700 + i);
        expected.insert(expected.end(), sector.begin(), sector.end());
    }
    expected.insert(expected.end(), raw.begin(), raw.begin() + 1000 * 2352);
    std::string progress;
    int shown = -1;
    for (std::uint32_t done = 0; done <= total; done = done + 16 < total ? done + 16 : total) {
        if (const int percent = static_cast<int>(done * 100 / total); percent != shown) {
            progress += progress_line(1, 1, percent);
            shown = percent;
        }
        if (done == total) {
            break;
        }
    }

    const auto r = convert(*t, total);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_TRUE(r.written == expected);
    EXPECT_EQ(r.out, progress);

    // Another file system, where the copy is refused and every chunk is read.
    struct stat here {
    }, there{};
    if (stat("/dev/shm", &there) != 0 || stat(dir.path().c_str(), &here) != 0 ||
        here.st_dev == there.st_dev) {
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    std::string name = "/dev/shm/discconv-test-XXXXXX";
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    const struct remover {
        std::filesystem::path p;
        ~remover() { std::filesystem::remove_all(p); }
    } shm{name};
    const auto path = shm.p / "out.bin";
    msg_reset();
    msg_progress_register_nr(1, total);
    file_ptr out{std::fopen(path.c_str(), "wb")};
    ASSERT_TRUE(out);
    capture_console();
    EXPECT_TRUE(track_convert(*t, out.get()));
    const std::string shown_there = captured_out();
    out.reset();
    EXPECT_TRUE(read_file(path) == expected);
    EXPECT_EQ(shown_there, progress);
}

TEST_F(Convert, MissingDataFileAndFailedWrite) {
    track* t = track_create(list_);
    t->number = 1;
    const auto missing = (dir / "gone.bin").string();
    ASSERT_TRUE(track_data_from_filename(t, SECTOR_RAW_2352, 2352, missing.c_str(), 0, 0));
    auto r = convert(*t, 0);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, missing + ": No such file or directory\n");
    EXPECT_EQ(r.out, "") << "no progress before the source is open";

    track* u = track_create(list_);
    u->number = 1;
    u->sectors = 16;
    file_ptr full{std::fopen("/dev/full", "wb")};
    std::setvbuf(full.get(), nullptr, _IONBF, 0);
    support::capture_console();
    EXPECT_FALSE(track_convert(*u, full.get()));
    EXPECT_EQ(support::captured_err(), "Failed to write to output file\n");

    // A track long enough to be converted on two threads fails at its first batch too,
    // once, and the thread that was converting ahead stops.
    track* v = track_create(list_);
    v->number = 1;
    v->sectors = 5000;
    msg_reset();
    msg_progress_register_nr(1, 5000);
    support::capture_console();
    EXPECT_FALSE(track_convert(*v, full.get()));
    EXPECT_EQ(support::captured_err(), "Failed to write to output file\n");
    EXPECT_EQ(support::captured_out(), progress_line(1, 1, 0) + progress_erase());
}

} // namespace
