// The track list and both ways of attaching a data source.
#include "msg/msg.hpp"
#include "support.hpp"
#include "track/track.hpp"

#include "console_capture.hpp"

#include <gtest/gtest.h>

namespace {

// Fixture for tests that build tracks on one list and try to attach data to them, either from an
// open stream or from a file name. Each test gets a fresh `list_` and `dir`, and tracks are
// reached through raw pointers that stay usable until the list is emptied. Refusals are checked
// twice over, by the boolean result and by the exact text that `errors_of` collects.
class TrackList : public testing::Test {
  protected:
    track_list list_;
    // Runs even when an ASSERT has ended the test early, and before the members are destroyed, so
    // the tests need not delete their own tracks.
    void TearDown() override {
        track_delete_all(list_);
        msg_reset();
    }
    // Runs `body` and returns what it printed on standard error.
    template <typename F> std::string errors_of(F body) {
        // Capturing has to begin before `body` runs. Only the text is returned, so a lambda hands
        // out its other results through variables captured by reference.
        support::capture_console();
        body();
        return support::captured_err();
    }
    support::temp_dir dir;
};

TEST_F(TrackList, KeepsCreationOrderAndEmptiesCompletely) {
    EXPECT_EQ(track_get_first(list_), nullptr);
    track* a = track_create(list_);
    track* b = track_create(list_);
    track* c = track_create(list_);
    // Ends the test here if a creation failed, because the checks below dereference these
    // pointers.
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(track_get_first(list_), a);
    EXPECT_EQ(a->next, b);
    EXPECT_EQ(b->next, c);
    EXPECT_EQ(c->next, nullptr);
    EXPECT_EQ(a->format, SECTOR_RAW_2352);
    EXPECT_EQ(a->sectors, 0u);
    EXPECT_FALSE(a->filename.has_value());
    track_delete_all(list_);
    // The second call meets an already empty list and must be harmless. `a`, `b` and `c` must not
    // be used from here on.
    track_delete_all(list_);
    EXPECT_EQ(track_get_first(list_), nullptr);
    // A track created after emptying must become the head again, with no link left over from the
    // deleted ones.
    track* d = track_create(list_);
    EXPECT_EQ(track_get_first(list_), d);
    EXPECT_EQ(d->next, nullptr);
}

TEST_F(TrackList, SectorSizeRule) {
    struct Case {
        sector_format format;
        std::uint32_t size;
        const char* error; // empty when accepted
    };
    // The raw format accepts three sizes, but the swapped one refuses 2368, so the larger sizes
    // are not a general allowance. The number after `!=` in the message is the format's own size.
    const Case cases[] = {
        {SECTOR_RAW_2352, 2352, ""},
        {SECTOR_RAW_2352, 2368, ""},
        {SECTOR_RAW_2352, 2448, ""},
        {SECTOR_RAW_2352, 2048, "Invalid sector size (2048 != 2352) in input\n"},
        {SECTOR_SWAP_2352, 2368, "Invalid sector size (2368 != 2352) in input\n"},
        {SECTOR_SWAP_2352, 2352, ""},
        {SECTOR_MODE_1_2048, 2048, ""},
        {SECTOR_MODE_2_2336, 2352, "Invalid sector size (2352 != 2336) in input\n"},
        {SECTOR_XA_FORM_1_2048, 2048, ""},
        {SECTOR_XA_FORM_1_2056, 2056, ""},
        {SECTOR_XA_FORM_2_2324, 2324, ""},
        {SECTOR_XA_FORM_2_2332, 2332, ""},
        {SECTOR_XA_FORM_2_2332, 2324, "Invalid sector size (2324 != 2332) in input\n"},
    };
    for (const auto& c : cases) {
        track* t = track_create(list_);
        bool ok = false;
        // The explicit count of 5 means nothing has to be measured, so `stdin` serves merely as a
        // non-null stream.
        const auto err =
            errors_of([&] { ok = track_data_from_file(t, c.format, c.size, stdin, 0, 5); });
        EXPECT_EQ(err, c.error) << c.format << "/" << c.size;
        EXPECT_EQ(ok, std::string(c.error).empty());
        EXPECT_EQ(t->file, ok ? stdin : nullptr) << "a refused size leaves the track untouched";
        // A second track is needed because `t` already holds a source when the size was accepted.
        // "missing" need not exist, since with a given count the call succeeds without complaining
        // about the file.
        track* u = track_create(list_);
        const auto err2 = errors_of(
            [&] { EXPECT_EQ(track_data_from_filename(u, c.format, c.size, "missing", 0, 5), ok); });
        EXPECT_EQ(err2, c.error);
    }
}

TEST_F(TrackList, MeasuresDataFile) {
    // 23620 bytes: ten whole sectors of 2352 and 100 bytes over, so that rounding shows.
    support::write_file(dir / "d.bin", support::bytes(2352 * 10 + 100));
    const std::string path = (dir / "d.bin").string();
    struct Case {
        std::uint64_t offset;
        std::uint32_t size;
        bool ok;
        std::uint32_t sectors;
        const char* error;
    };
    // Sectors are the bytes after the offset divided by the size, rounded down: 23620 / 2448 gives
    // 9, and (23620 - 100) / 2352 gives exactly 10. An offset equal to the file length is valid
    // and yields 0; one byte more is an error.
    const Case cases[] = {
        {0, 2352, true, 10, ""},
        {2352 * 10 + 100, 2352, true, 0, ""},
        {2352 * 10 + 101, 2352, false, 0, "File offset is beyond EOF\n"},
        {100, 2352, true, 10, ""},
        {0, 2448, true, 9, ""},
    };
    for (const auto& c : cases) {
        track* t = track_create(list_);
        bool ok = false;
        const auto err = errors_of([&] {
            // A count of -1 asks for the length to be measured from the file.
            ok = track_data_from_filename(t, SECTOR_RAW_2352, c.size, path.c_str(), c.offset, -1);
        });
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(err, c.error);
        EXPECT_EQ(t->sectors, c.sectors);
        EXPECT_EQ(t->filename, path) << "the path is kept even when measuring fails";
        EXPECT_EQ(t->offset, c.offset);
    }
    track* t = track_create(list_);
    const auto missing = (dir / "none").string();
    // Measuring has to open the file, so a missing one is reported here, unlike with an explicit
    // count. The text after the path is the system's own.
    EXPECT_EQ(errors_of([&] {
                  EXPECT_FALSE(
                      track_data_from_filename(t, SECTOR_RAW_2352, 2352, missing.c_str(), 0, -1));
              }),
              missing + ": No such file or directory\n");
}

TEST_F(TrackList, OneDataSourcePerTrack) {
    track* t = track_create(list_);
    // A stream cannot be measured, so -1 is refused. The track is nevertheless taken afterwards:
    // the next call, valid in itself, is rejected for its track.
    EXPECT_EQ(errors_of([&] {
                  EXPECT_FALSE(track_data_from_file(t, SECTOR_RAW_2352, 2352, stdin, 0, -1));
              }),
              "Invalid sector count passed to track_data_from_file\n");
    EXPECT_EQ(errors_of([&] {
                  EXPECT_FALSE(track_data_from_filename(t, SECTOR_RAW_2352, 2352, "x", 0, 1));
              }),
              "Invalid track passed to track_data_from_filename\n");

    track* u = track_create(list_);
    // The name alone occupies the track, even though the file has not been opened, so the stream
    // below is refused.
    ASSERT_TRUE(track_data_from_filename(u, SECTOR_RAW_2352, 2352, "not-opened-yet", 0, 7));
    EXPECT_EQ(u->sectors, 7u);
    EXPECT_EQ(errors_of([&] {
                  EXPECT_FALSE(track_data_from_file(u, SECTOR_RAW_2352, 2352, stdin, 0, 1));
              }),
              "Invalid track passed to track_data_from_file\n");

    // A null stream is no data source: the track may still receive one.
    track* v = track_create(list_);
    ASSERT_TRUE(track_data_from_file(v, SECTOR_RAW_2352, 2352, nullptr, 0, 3));
    EXPECT_TRUE(track_data_from_file(v, SECTOR_MODE_1_2048, 2048, stdin, 16, 4));
    // A null track gets the same message as an occupied one.
    EXPECT_EQ(errors_of([&] {
                  EXPECT_FALSE(track_data_from_file(nullptr, SECTOR_RAW_2352, 2352, stdin, 0, 1));
              }),
              "Invalid track passed to track_data_from_file\n");
}

} // namespace
