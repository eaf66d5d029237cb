// Nero images: footer recognition, the reader's track list in-process, and whole
// conversions through the real executable, well-formed and broken.
#include "gdi_writer.hpp"
#include "msg/msg.hpp"
#include "nrg/nrg.hpp"
#include "nrg_writer.hpp"
#include "sector_checks.hpp"
#include "support.hpp"
#include "track/track.hpp"

#include "console_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <optional>

namespace {

using namespace support;

// What a raw track must become in the output: the first 2352 bytes of each sector.
// A track carrying the last `carried` sectors of its stored pregap.
model_track model_of(const nrg_track& t, std::uint8_t session = 0, std::uint32_t carried = 0) {
    model_track m;
    m.number = t.number;
    m.ctrl = t.ctrl;
    m.session = session;
    // The FAD is that of the track's own first sector. Carried pregap sectors come before it and
    // do not move it.
    m.fad = static_cast<std::uint32_t>(t.lba + 150);
    m.pregap = carried;
    // The sectors in front that do not fit on the disc are skipped. With a pregap of 20 and 5
    // carried, copying starts at sector 15, byte 35280 for 2352-byte sectors. `carried` must not
    // exceed `t.pregap`, as the subtraction is unsigned. A trailing part of a sector is left out.
    for (std::size_t at = std::size_t{t.pregap - carried} * t.sector_size;
         at + t.sector_size <= t.data.size(); at += t.sector_size) {
        const auto from = t.data.begin() + static_cast<std::ptrdiff_t>(at);
        // Sectors of 2448 bytes lose their last 96 bytes here. The stored sector size must be at
        // least 2352, or the copy would run into the next sector.
        m.raw.insert(m.raw.end(), from, from + 2352);
    }
    return m;
}

// A cue sheet for tracks with the given numbers, ten sectors apart from LBA 0.
nrg_chunk cue_for(bool extended, const std::vector<std::uint8_t>& numbers) {
    const auto time = [&](std::int32_t lba) { return extended ? cuex_time(lba) : cues_time(lba); };
    // The reader insists on this first entry, track 0 index 0, and on a last entry for 0xAA index
    // 1. Without either one the sheet is refused before a track is listed.
    std::vector<nrg_cue_entry> e{{0x41, 0x00, 0x00, time(-150)}};
    std::int32_t lba = 0;
    for (const auto n : numbers) {
        e.push_back({0x41, to_bcd(n), 0x00, time(lba)});
        // Index 1 is the entry that creates the track in the reader's list. The index 0 entry
        // before it keeps the number of entries even, which the length check of the cue chunk
        // needs.
        e.push_back({0x41, to_bcd(n), 0x01, time(lba)});
        lba += 10;
    }
    e.push_back({0x41, 0xAA, 0x01, time(lba)});
    return cue_chunk(extended, e);
}

// The index-0 position is not used: it differs from the start so that a mix-up shows.
// An entry without a stored pregap: index 0 at the start.
nrg_dao_entry dao(std::uint16_t size, std::uint16_t mode, std::uint64_t start, std::uint64_t end) {
    return {size, mode, start, start, end};
}

// `length` replaces the length declared in the chunk header while the body is written as given.
// That lets a test declare 100 bytes and store none, or make a chunk reach past the end of the
// file.
nrg_chunk unknown(const std::string& id, bytes body, std::optional<std::uint32_t> length = {}) {
    return {id, std::move(body), length};
}

// Track data stand-in of 64 bytes, the chunks, and a "NER5" footer.
constexpr std::uint32_t data_size = 64;
bytes image_of(const std::vector<nrg_chunk>& chunks) {
    // The chunk list starts right behind the data, at byte 64. Tests that work out chunk positions
    // by hand rely on this.
    return nrg_image(pattern(data_size, 3), chunks);
}

TEST(NrgFooter, Recognition) {
    struct Case {
        const char* name;
        bytes tail; // appended to 100 filler bytes, unless `alone`
        bool alone;
        bool recognised;
    };
    // The long footer is 12 bytes: the id and a 64-bit big-endian position, built here from two
    // halves so that the upper one can be set on its own. The short "NERO" form has one 32-bit
    // position and is 8 bytes.
    const auto ner5 = [](std::uint32_t upper, std::uint32_t low) {
        bytes b{'N', 'E', 'R', '5'};
        put_be32(b, upper);
        put_be32(b, low);
        return b;
    };
    const auto nero = [](std::uint32_t position) {
        bytes b{'N', 'E', 'R', 'O'};
        put_be32(b, position);
        return b;
    };
    const auto cat = [](bytes a, const bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Case cases[] = {
        {"NER5", ner5(0, 100), false, true},
        {"NERO", nero(100), false, true},
        {"position not compared with the file size", ner5(0, 0xFFFFFFFF), false, true},
        {"NER5 position 0", ner5(0, 0), false, false},
        {"NERO position 0", nero(0), false, false},
        {"NER5 upper half set", ner5(1, 100), false, false},
        // The upper half reads "NERO", but once "NER5" matched the short form is not tried.
        {"NER5 then NERO", cat({'N', 'E', 'R', '5'}, nero(100)), false, false},
        {"lower case", cat({'x', 'x', 'x', 'x'}, {'n', 'e', 'r', 'o', 0, 0, 0, 100}), false, false},
        {"no footer", pattern(12, 1), false, false},
        {"NERO alone, 8 bytes", nero(100), true, false},
        {"NERO in an 11-byte file", cat({1, 2, 3}, nero(100)), true, false},
        {"NERO in a 12-byte file", cat({1, 2, 3, 4}, nero(100)), true, true},
        {"empty file", {}, true, false},
    };
    temp_dir dir;
    for (const auto& c : cases) {
        // The `alone` cases control the exact file size. A short footer takes 8 bytes, yet it is
        // recognised only from a file size of 12 on: the same tail fails behind three bytes and
        // passes behind four.
        write_file(dir / "f", c.alone ? c.tail : cat(pattern(100, 2), c.tail));
        const file_ptr f{std::fopen((dir / "f").c_str(), "rb")};
        ASSERT_TRUE(f);
        EXPECT_EQ(nrg_check_file(f.get()), c.recognised) << c.name;
    }
}

TEST(NrgFooter, UnrecognisedFooterFallsThrough) {
    temp_dir dir;
    bytes image = image_of({end_chunk()});
    // The last 12 bytes are the id, the upper half and the lower half, so `size() - 5` is the
    // lowest byte of the upper half. With it set, the position no longer fits in 32 bits and the
    // input is not taken for a Nero image at all.
    image[image.size() - 5] = 1; // upper half of the "NER5" position
    write_file(dir / "in.nrg", image);
    const auto r = run_discconv({(dir / "in.nrg").string(), (dir / "out.img").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Unrecognized input file \"" + (dir / "in.nrg").string() + "\"\n");
}

// Runs the reader in-process on an image and keeps the stream open for the tracks.
class NrgRead : public testing::Test {
  protected:
    // The list outlives a single read. Its tracks refer to the stream in `in` without owning it,
    // so the list has to be emptied before that stream is replaced or closed.
    track_list list_;
    void TearDown() override {
        // Runs before the fixture's members are destroyed, so the tracks are gone by the time the
        // stream they point to is closed.
        track_delete_all(list_);
        msg_reset();
    }
    struct result {
        bool ok;
        std::string err;
    };
    result read(const bytes& image) {
        // A test may read several images in a loop. Without this, the tracks of the previous image
        // would stay in the list, pointing to a stream that is closed two lines below.
        track_delete_all(list_);
        write_file(dir / "in.nrg", image);
        in.reset(std::fopen((dir / "in.nrg").c_str(), "rb"));
        EXPECT_TRUE(in);
        support::capture_console();
        const bool ok = nrg_parse_and_add_tracks(list_, in.get(), "in.nrg");
        return {ok, support::captured_err()};
    }
    // Collects the list in its linked order so that tests can index it. The pointers belong to
    // `list_` and go stale with the next `read` or at tear-down.
    std::vector<const track*> tracks() {
        std::vector<const track*> v;
        for (const track* t = track_get_first(list_); t != nullptr; t = t->next) {
            v.push_back(t);
        }
        return v;
    }
    temp_dir dir;
    // Declared after `dir`, so it is destroyed first: the stream is closed before the directory
    // object goes away.
    file_ptr in;
};

TEST_F(NrgRead, NoFooter) {
    const auto r = read(pattern(200, 5));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "Failed to parse NRG5 footer\n");
    // A failed footer must leave the list empty, not half filled.
    EXPECT_EQ(track_get_first(list_), nullptr);
}

TEST_F(NrgRead, CueSheets) {
    // `ctrl` is the upper half of an entry's first byte: 0x41 gives 4, 0x61 gives 6 and 0xF1 gives
    // 15.
    struct Want {
        unsigned number;
        unsigned ctrl;
        std::uint32_t fad;
    };
    struct Case {
        const char* name;
        bool extended;
        std::vector<nrg_cue_entry> entries;
        std::vector<Want> tracks;
    };
    // The two forms store positions differently. A CUES time holds minute, second and frame as BCD
    // and already counts from FAD 0, so 00:02:00 becomes 150. A CUEX time is an LBA, and 150 is
    // added: -150 becomes 0 and 300000 becomes 300150. BCD digits are not range-checked: 0x1A is 1
    // * 10 + 10 = 20.
    const Case cases[] = {
        {"CUES times",
         false,
         {{0x01, 0x00, 0x00, 0x000000},
          {0x41, 0x01, 0x00, 0x000000},
          {0x41, 0x01, 0x01, 0x000200},   // 00:02:00
          {0x02, 0x12, 0x01, 0x00011A05}, // 0x1A seconds count as 20
          {0x02, 0x12, 0x02, 0x00020000}, // index 2: nothing
          {0x01, 0xAA, 0x01, 0x00030000}, // a lead-out in the middle: nothing
          {0x61, 0x00, 0x01, 0x00595974}, // track 0 is created as such
          {0x01, 0xAA, 0x01, 0x00600000}},
         {{1, 4, 150}, {12, 0, (60 + 20) * 75 + 5}, {0, 6, (59 * 60 + 59) * 75 + 74}}},
        {"CUEX times",
         true,
         {{0x01, 0x00, 0x00, cuex_time(-150)},
          {0x41, 0x01, 0x01, cuex_time(0)},
          {0x01, 0x1A, 0x01, cuex_time(-150)}, // BCD 0x1A: number 20
          {0xF1, 0x99, 0x01, cuex_time(300000)},
          {0x01, 0x99, 0x00, cuex_time(300000)},
          {0x01, 0xAA, 0x01, cuex_time(300100)}},
         {{1, 4, 150}, {20, 0, 0}, {99, 15, 300150}}},
        {"no index-1 entries", true, {{1, 0, 0, 0}, {1, 0xAA, 1, 0}}, {}},
    };
    for (const auto& c : cases) {
        const auto r = read(image_of({cue_chunk(c.extended, c.entries), end_chunk()}));
        EXPECT_TRUE(r.ok) << c.name << ": " << r.err;
        const auto list = tracks();
        ASSERT_EQ(list.size(), c.tracks.size()) << c.name;
        for (std::size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i]->number, c.tracks[i].number) << c.name << " #" << i;
            EXPECT_EQ(list[i]->ctrl, c.tracks[i].ctrl) << c.name << " #" << i;
            EXPECT_EQ(list[i]->fad, c.tracks[i].fad) << c.name << " #" << i;
            EXPECT_EQ(list[i]->toc, 0) << c.name;
            EXPECT_EQ(list[i]->session, 0) << c.name;
            // The cue sheet alone gives number, ctrl and FAD. The stream is attached only when a
            // layout entry supplies the track's sectors.
            EXPECT_EQ(list[i]->file, nullptr) << c.name;
        }
    }
}

TEST_F(NrgRead, TrackLayoutsForEveryModeWord) {
    struct Case {
        nrg_dao_entry entry;
        sector_format format;
        std::uint32_t sectors;
    };
    // The sector count is (end - start) / sector size, rounded down: 5120 bytes of 2048 give 2,
    // and 0xFFFFFFFF - 0xFFFF0000 = 65535 bytes of 2352 give 27. An entry whose end equals its
    // start is accepted with 0 sectors. The words stored with 2448 or 2368 bytes still count as
    // raw 2352 format; just the step from sector to sector is larger.
    const Case cases[] = {
        {dao(2048, 0x0000, 1000, 1000 + 2048 * 3), SECTOR_MODE_1_2048, 3},
        {dao(2048, 0x0200, 70000, 70000 + 2048 * 5 / 2), SECTOR_XA_FORM_1_2048, 2},
        {dao(2336, 0x0300, 5, 5), SECTOR_MODE_2_2336, 0},
        {dao(2352, 0x0500, 0, 2352), SECTOR_RAW_2352, 1},
        {dao(2352, 0x0600, 0xFFFF0000u, 0xFFFFFFFFu), SECTOR_RAW_2352, 27},
        {dao(2352, 0x0700, 9, 9 + 2352 * 7 + 2351), SECTOR_RAW_2352, 7},
        {dao(2352, 0x0F00, 0, 2352 * 4), SECTOR_RAW_2352, 4},
        {dao(2448, 0x1000, 100, 100 + 2448 * 6), SECTOR_RAW_2352, 6},
        {dao(2368, 0x1100, 12, 12 + 2368 * 2), SECTOR_RAW_2352, 2},
    };
    std::vector<std::uint8_t> numbers;
    std::vector<nrg_dao_entry> entries;
    for (const auto& c : cases) {
        numbers.push_back(static_cast<std::uint8_t>(numbers.size() + 1));
        entries.push_back(c.entry);
    }
    numbers.push_back(static_cast<std::uint8_t>(numbers.size() + 1)); // listed, not laid out
    // The cue chunk takes the opposite form of the layout chunk, so a CUEX sheet meets DAOI and a
    // CUES sheet meets DAOX. The reader must not assume that the two forms go together.
    for (const bool extended : {false, true}) {
        const auto last = static_cast<std::uint8_t>(entries.size());
        const auto r = read(image_of(
            {cue_for(!extended, numbers), dao_chunk(extended, 1, last, entries), end_chunk()}));
        ASSERT_TRUE(r.ok) << r.err;
        const auto list = tracks();
        ASSERT_EQ(list.size(), numbers.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const auto& c = cases[i];
            EXPECT_EQ(list[i]->format, c.format) << "track " << i + 1;
            // The stored size is kept even where the format is the plain raw one, because reading
            // has to step over the extra bytes of each sector.
            EXPECT_EQ(list[i]->sector_size, c.entry.sector_size) << "track " << i + 1;
            EXPECT_EQ(list[i]->offset, c.entry.start) << "track " << i + 1;
            EXPECT_EQ(list[i]->sectors, c.sectors) << "track " << i + 1;
            EXPECT_EQ(list[i]->file, in.get()) << "track " << i + 1;
            EXPECT_FALSE(list[i]->filename);
        }
        EXPECT_EQ(list.back()->file, nullptr);
        EXPECT_EQ(list.back()->sectors, 0u);
    }
}

TEST_F(NrgRead, LayoutSearchContinuesFromTheTrackFoundBefore) {
    // Tracks 2, 1, 2: the entry for track 2 follows the one for track 1, so it lands on
    // the third track, not the first.
    const auto r = read(image_of(
        {cue_for(true, {2, 1, 2}),
         dao_chunk(false, 1, 2, {dao(2352, 0x0700, 0, 2352), dao(2352, 0x0700, 2352, 4704)}),
         end_chunk()}));
    ASSERT_TRUE(r.ok) << r.err;
    const auto list = tracks();
    ASSERT_EQ(list.size(), 3u);
    // The first track stays without sectors: the search for track 2 starts behind the track 1 just
    // found and does not return to the head of the list.
    EXPECT_EQ(list[0]->file, nullptr);
    EXPECT_EQ(list[1]->offset, 0u);
    EXPECT_EQ(list[2]->offset, 2352u);
}

TEST_F(NrgRead, Sessions) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> before_cue; // SINF counts ahead of the cue sheet
        std::vector<std::uint32_t> after_cue;
        // Each SINF chunk takes the next `count` tracks that have no session yet. Its session
        // number is the number of SINF chunks before it, including those that count 0. With counts
        // 1, 0, 2 the chunks are sessions 0, 1 and 2, so the tracks get 0, 2, 2.
        std::vector<unsigned> sessions; // of the three tracks; empty: the read fails
    };
    // The counts are 1, then 255 zeros, then 2, so the last chunk has 256 others ahead of it, one
    // more than an 8-bit session number can express.
    std::vector<std::uint32_t> many_sinf(256, 0);
    many_sinf.front() = 1;
    many_sinf.push_back(2);
    const Case cases[] = {
        {"none", {}, {}, {0, 0, 0}},
        {"2 then 1", {}, {2, 1}, {0, 0, 1}},
        {"2 alone", {}, {2}, {0, 0, 0}},
        {"one each", {}, {1, 1, 1}, {0, 1, 2}},
        {"leading 0 uses up session 0", {0}, {3}, {1, 1, 1}},
        {"0 after counted tracks uses up a session", {}, {1, 0, 2}, {0, 2, 2}},
        {"trailing 0", {}, {3, 0}, {0, 0, 0}},
        {"count past the list", {}, {4}, {}},
        // 256 SINF chunks before the last: its session stops at 255 rather than wrapping to 0.
        {"session numbers stop at 255", {}, many_sinf, {0, 255, 255}},
        {"count past the list later", {}, {2, 2}, {}},
        {"count before the cue sheet", {1}, {}, {}},
    };
    for (const auto& c : cases) {
        std::vector<nrg_chunk> chunks;
        for (const auto n : c.before_cue) {
            chunks.push_back(sinf_chunk(n));
        }
        chunks.push_back(cue_for(false, {1, 2, 3}));
        for (const auto n : c.after_cue) {
            chunks.push_back(sinf_chunk(n));
        }
        chunks.push_back(end_chunk());
        const auto r = read(image_of(chunks));
        // An empty list marks a case in which a count asks for more tracks than are listed at that
        // point. A SINF ahead of the cue sheet fails for the same reason, since the list is still
        // empty.
        if (c.sessions.empty()) {
            EXPECT_FALSE(r.ok) << c.name;
            EXPECT_EQ(r.err, "SINF specifies unexisting track(s)\n") << c.name;
            continue;
        }
        ASSERT_TRUE(r.ok) << c.name << ": " << r.err;
        const auto list = tracks();
        ASSERT_EQ(list.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(list[i]->session, c.sessions[i]) << c.name << " track " << i + 1;
        }
    }
}

TEST_F(NrgRead, OtherChunksAreSkippedByLengthAndNothingAfterEndIsRead) {
    // The skipped body holds an END! header and a cue sheet: read as chunks, they would
    // end the walk early or add a track.
    bytes decoy = chunk_bytes(end_chunk());
    // Track 7 appears nowhere else in the image, so it would turn up in the list if the walk ever
    // entered the skipped body.
    const bytes cue = chunk_bytes(cue_for(true, {7}));
    decoy.insert(decoy.end(), cue.begin(), cue.end());
    const auto r =
        read(image_of({unknown("CDTX", decoy), unknown("MTYP", {}), cue_for(true, {1, 2}),
                       unknown("DINF", pattern(33, 4)), end_chunk(),
                       unknown("CUES", pattern(24, 5)), unknown("SINF", {0, 0, 0, 9})}));
    // Behind END! stand a cue chunk with a pattern for its body and a SINF counting 9 tracks where
    // 2 exist. Reading on would turn this success into an error.
    ASSERT_TRUE(r.ok) << r.err;
    const auto list = tracks();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->number, 1);
    EXPECT_EQ(list[1]->number, 2);
}

TEST_F(NrgRead, ChunkListCrossing4GiB) {
    // A sparse file a little over 4 GiB. The first chunk starts below 4 GiB and ends
    // above it; the END! there ends the walk. Cut to 32 bits, the next position would
    // fall on a cue sheet and an END! near the start of the file.
    const std::uint64_t list = (std::uint64_t{1} << 32) - 16;
    const std::uint32_t skip = 100;
    // The chunk has an 8-byte header and 100 declared bytes, so it ends at 2^32 + 92. Cut to 32
    // bits that is 92, which is where the decoy goes.
    const std::uint64_t end = list + 8 + skip;
    const auto path = dir / "big.nrg";
    {
        std::ofstream f(path, std::ios::binary);
        bytes cue = chunk_bytes(cue_for(true, {1}));
        const bytes stop = chunk_bytes(end_chunk());
        cue.insert(cue.end(), stop.begin(), stop.end());
        f.seekp(static_cast<std::streamoff>(end & 0xFFFFFFFF));
        f.write(reinterpret_cast<const char*>(cue.data()),
                static_cast<std::streamsize>(cue.size()));
        // Only the header is written. Seeking past the declared body leaves it as a gap, so the
        // test needs no data for it.
        bytes tail = chunk_bytes(unknown("SKIP", {}, skip));
        f.seekp(static_cast<std::streamoff>(list));
        f.write(reinterpret_cast<const char*>(tail.data()),
                static_cast<std::streamsize>(tail.size()));
        tail = chunk_bytes(end_chunk());
        const bytes footer = footer_bytes({}, list);
        tail.insert(tail.end(), footer.begin(), footer.end());
        f.seekp(static_cast<std::streamoff>(end));
        f.write(reinterpret_cast<const char*>(tail.data()),
                static_cast<std::streamsize>(tail.size()));
        ASSERT_TRUE(f);
    }
    // The scope above has closed the output stream, so its data is in the file by now. Behind the
    // skipped chunk come 8 bytes of END! and the 12-byte footer.
    ASSERT_EQ(std::filesystem::file_size(path), end + 8 + 12);
    in.reset(std::fopen(path.c_str(), "rb"));
    ASSERT_TRUE(in);
    ASSERT_TRUE(nrg_check_file(in.get()));
    std::rewind(in.get());
    support::capture_console();
    EXPECT_TRUE(nrg_parse_and_add_tracks(list_, in.get(), "big.nrg"));
    EXPECT_EQ(support::captured_err(), "");
    // The real list holds no cue sheet, so a track found here could only come from the decoy near
    // the start of the file.
    EXPECT_EQ(track_get_first(list_), nullptr);
    in.reset();
    std::filesystem::remove(path);
}

TEST_F(NrgRead, CookedMode1TrackInTheList) {
    nrg_disc disc;
    disc.lead_in = 300;
    disc.sessions = {{nrg_filled_track(1, 4, 0, 5, 8, 0x0000, 2048)}};
    const auto r = read(nrg_image(disc));
    ASSERT_TRUE(r.ok) << r.err;
    const track* t = track_get_first(list_);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->format, SECTOR_MODE_1_2048);
    EXPECT_EQ(t->sector_size, 2048u);
    // The track data follows 300 lead-in bytes, so the offset is a byte position in the file, not
    // a multiple of the sector size.
    EXPECT_EQ(t->offset, 300u);
    EXPECT_EQ(t->sectors, 5u);
    EXPECT_EQ(t->fad, 150u);
    EXPECT_EQ(t->ctrl, 4);
    EXPECT_EQ(t->next, nullptr);
}

// ---- Whole conversions ----------------------------------------------------------------

struct converted {
    run_result run;
    // Stays empty when the run left no output file.
    bytes image;
};

converted convert(const temp_dir& dir, const nrg_disc& disc) {
    const auto in = write_nrg(dir.path(), "in.nrg", disc);
    const auto out = dir / "out.img";
    // Tests call this repeatedly with one directory. Without the removal, the output of an earlier
    // run could pass for the result of one that wrote nothing.
    std::filesystem::remove(out);
    // The program runs on a terminal here because the tests compare its output with
    // `expected_stdout`, which includes per-track progress.
    converted c{run_discconv_on_terminal({in.string(), out.string()}), {}};
    if (std::filesystem::exists(out)) {
        c.image = read_file(out);
    }
    return c;
}

TEST(NrgConversion, RawTracksWithEitherFooterAndChunkForm) {
    nrg_disc disc;
    disc.lead_in = 3001; // track data does not start on a sector boundary
    disc.sessions = {{nrg_filled_track(1, 4, 0, 20, 1, 0x0700),
                      nrg_filled_track(2, 0, 20, 17, 2, 0x1000),
                      nrg_filled_track(3, 0, 37, 5, 3, 0x0F00)}};
    disc.extra = {unknown("CDTX", pattern(40, 9)), unknown("MTYP", {0, 0, 0, 1})};
    std::vector<model_track> model;
    for (const auto& t : disc.sessions[0]) {
        model.push_back(model_of(t));
    }
    const bytes expected = expected_image(model);
    struct Case {
        nrg_version version;
        bool extended;
    };
    temp_dir dir;
    // Footer version and chunk form are varied independently, and the four combinations must give
    // the same bytes, since both change how the layout is stored and not what is on the disc.
    for (const auto c : {Case{nrg_version::v2, true}, Case{nrg_version::v1, false},
                         Case{nrg_version::v2, false}, Case{nrg_version::v1, true}}) {
        disc.version = c.version;
        disc.extended = c.extended;
        const auto got = convert(dir, disc);
        const std::string form = c.extended ? "CUEX/DAOX" : "CUES/DAOI";
        EXPECT_EQ(got.run.status, 0) << form;
        EXPECT_EQ(got.run.err, "") << form;
        EXPECT_EQ(got.run.out, expected_stdout("Nero", {{1, 20}, {2, 17}, {3, 5}})) << form;
        EXPECT_EQ(got.image, expected) << form;
        ASSERT_GE(got.image.size(), 8u);
        EXPECT_EQ(got.image[4], 0x10) << "one session with data";
        // The three tracks follow one another without a hole, but the change from ctrl 4 to ctrl 0
        // still starts a new region. The two audio tracks share one.
        EXPECT_EQ(got.image[7], 2) << "regions: data, then audio";
    }
}

TEST(NrgConversion, TwoSessions) {
    nrg_disc disc;
    disc.sessions = {
        {nrg_filled_track(1, 0, 0, 12, 1, 0x1000), nrg_filled_track(2, 0, 12, 3, 2, 0x1000)},
        {nrg_filled_track(3, 4, 11400, 18, 3, 0x0700)}};
    temp_dir dir;
    const auto got = convert(dir, disc);
    ASSERT_EQ(got.run.status, 0) << got.run.err;
    EXPECT_EQ(got.run.out, expected_stdout("Nero", {{1, 12}, {2, 3}, {3, 18}}));
    EXPECT_EQ(got.image,
              expected_image({model_of(disc.sessions[0][0]), model_of(disc.sessions[0][1]),
                              model_of(disc.sessions[1][0], 1)}));
    ASSERT_GE(got.image.size(), 20u);
    EXPECT_EQ(got.image[4], 0x20) << "multisession";
    // Entries are 4 bytes from byte 8 on. The lead-out takes the first, so the two sessions are at
    // bytes 12 to 19.
    EXPECT_EQ(got.image[6], 3) << "lead-out entry and two sessions";
    const bytes sessions(got.image.begin() + 12, got.image.begin() + 20);
    // The FAD is stored in three bytes, high byte first: LBA 11400 + 150 = 11550 = 0x2D1E.
    EXPECT_EQ(sessions, (bytes{1, 0x00, 0x00, 0x96, 2, 0x00, 0x2D, 0x1E})) << "FADs 150, 11550";
}

// Stored pregaps: the sectors between a layout entry's index-0 position and its start
// come ahead of the track, as many as fit in the hole in front of it.
TEST(NrgConversion, StoredPregapsFillTheHoleInFrontOfTheirTrack) {
    // `pregap` is what the image stores, `carried` is what must reach the output. They differ when
    // the hole in front of the track is shorter: after a track ending at LBA 10, one at LBA 15
    // keeps 5 of its 8 stored sectors.
    struct Track {
        std::int32_t lba;
        std::uint32_t sectors;                    // of the track itself
        std::uint32_t pregap;                     // stored ahead of it
        // Measured from the start of the track itself, so a negative value moves index 0 back into
        // earlier data and a positive one moves it past the start. When unset, index 0 is left as
        // the image writer places it.
        std::optional<std::int64_t> index0_shift; // index 0 moved by this many bytes
        std::uint32_t carried;
        std::uint8_t session = 0;
    };
    struct Case {
        const char* name;
        std::vector<Track> tracks;
        // A track that joins the one before it, through its pregap or directly, shares its region
        // as both are audio. A hole left over, or the gap between sessions, starts another region.
        std::uint8_t regions;
    };
    const Case cases[] = {
        {"index 0 at the start", {{0, 10, 0, {}, 0}, {20, 5, 0, {}, 0}}, 2},
        {"the pregap fills the hole", {{0, 10, 0, {}, 0}, {20, 5, 10, {}, 10}}, 1},
        {"a pregap longer than the hole", {{0, 10, 0, {}, 0}, {15, 5, 8, {}, 5}}, 1},
        {"a shorter pregap leaves a hole", {{0, 10, 0, {}, 0}, {20, 5, 4, {}, 4}}, 2},
        // Index 0 inside the track before, or past the start: stale, so ignored.
        {"index 0 below the previous end", {{0, 10, 0, {}, 0}, {20, 5, 0, -2352 * 3, 0}}, 2},
        {"index 0 past the start", {{0, 10, 0, {}, 0}, {20, 5, 2, 2352 * 3, 0}}, 2},
        // Nothing before LBA 0: the first track keeps the last 5 of its 20.
        {"the first track's pregap reaches below LBA 0", {{5, 10, 20, {}, 5}}, 1},
        {"a pregap of part of a sector", {{0, 10, 0, {}, 0}, {20, 5, 0, -1000, 0}}, 2},
        // The first entry of the second layout chunk respects the first session's end...
        {"second session",
         {{0, 10, 0, {}, 0}, {11400, 5, 150, {}, 150, 1}, {11407, 3, 2, {}, 2, 1}},
         2},
        // ... but the end of the first session's data: index 0 left at 0 borrows nothing.
        {"second session, index 0 left at 0",
         {{0, 10, 0, {}, 0}, {11400, 5, 0, -2352 * 10, 0, 1}},
         2},
    };
    temp_dir dir;
    for (const auto& c : cases) {
        for (const bool extended : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (extended ? " (DAOX)" : " (DAOI)"));
            nrg_disc disc;
            disc.extended = extended;
            std::vector<model_track> model;
            std::vector<std::pair<unsigned, std::uint32_t>> progress;
            std::uint8_t number = 1;
            for (const auto& t : c.tracks) {
                // Opens a session when its first track comes up. This adds one session at a time,
                // so a case has to list its tracks in session order, without skipping a number.
                if (disc.sessions.size() <= t.session) {
                    disc.sessions.emplace_back();
                }
                // The data covers the pregap and the track together, while `t.lba` is the position
                // of the track behind the pregap.
                nrg_track n = nrg_filled_track(number, 0, t.lba, t.pregap + t.sectors, number);
                n.pregap = t.pregap;
                if (t.index0_shift) {
                    // Index 0 relative to where the track's sectors start in the data.
                    std::uint64_t at = disc.lead_in;
                    for (const auto& s : disc.sessions) {
                        for (const auto& earlier : s) {
                            at += earlier.data.size();
                        }
                    }
                    // `at` is the file position of the pregap, and adding the pregap's bytes gives
                    // the track's start. A negative shift is converted to unsigned and the sum
                    // wraps round to the intended lower position: a shift of -7056 lands three
                    // sectors before the start.
                    n.index0 = at + std::uint64_t{t.pregap} * 2352 + *t.index0_shift;
                }
                // The model has to be built here, since `n` is moved into the disc below.
                model.push_back(model_of(n, t.session, t.carried));
                // The program counts the sectors it writes, so carried pregap sectors are included
                // and dropped ones are not.
                progress.emplace_back(number, t.carried + t.sectors);
                disc.sessions[t.session].push_back(std::move(n));
                ++number;
            }
            const auto got = convert(dir, disc);
            EXPECT_EQ(got.run.status, 0);
            EXPECT_EQ(got.run.err, "");
            EXPECT_EQ(got.run.out, expected_stdout("Nero", progress));
            EXPECT_EQ(got.image, expected_image(model));
            ASSERT_GE(got.image.size(), 8u);
            EXPECT_EQ(got.image[7], c.regions);
        }
    }
}

// An audio disc stored from LBA -150 on, as disc-at-once writers store it: track 1 at
// LBA 150 behind 300 stored sectors, track 2 at LBA 300 behind the 75 after track 1.
// Everything from LBA 0 on lands in the image, as one region.
TEST(NrgConversion, DiscStoredFromTheLeadInIsOneRegion) {
    nrg_disc disc;
    // The 300 pregap sectors cover LBA -150 to 149. Those below LBA 0 have no place in the image,
    // which leaves 150 carried sectors. With its own 75 sectors the track ends at LBA 225, exactly
    // where the 75 pregap sectors of track 2 begin.
    nrg_track one = nrg_filled_track(1, 0, 150, 300 + 75, 1);
    one.pregap = 300;
    nrg_track two = nrg_filled_track(2, 0, 300, 75 + 2, 2);
    two.pregap = 75;
    disc.sessions = {{one, two}};
    temp_dir dir;
    const auto got = convert(dir, disc);
    ASSERT_EQ(got.run.status, 0) << got.run.err;
    EXPECT_EQ(got.run.out, expected_stdout("Nero", {{1, 150 + 75}, {2, 75 + 2}}));
    EXPECT_EQ(got.image, expected_image({model_of(one, 0, 150), model_of(two, 0, 75)}));
    ASSERT_GE(got.image.size(), 40u);
    EXPECT_EQ(got.image[7], 1) << "one region";
    // The region starts at FAD 150 (LBA 0), holding the last 150 stored lead-in sectors.
    EXPECT_EQ(got.image[32], 150);
    EXPECT_EQ(got.image[33], 0);
}

TEST(NrgConversion, RawSectorsOf2448BytesKeepTheirFirst2352) {
    nrg_disc disc;
    disc.lead_in = 17;
    // Each sector has 96 bytes behind its raw part. If they were copied or not stepped over, every
    // sector after the first would be shifted in the output.
    disc.sessions = {{nrg_filled_track(1, 0, 0, 21, 6, 0x1000, 2448)}};
    temp_dir dir;
    const auto got = convert(dir, disc);
    ASSERT_EQ(got.run.status, 0) << got.run.err;
    EXPECT_EQ(got.run.out, expected_stdout("Nero", {{1, 21}}));
    EXPECT_EQ(got.image, expected_image({model_of(disc.sessions[0][0])}));
}

// Cooked tracks come out as complete raw sectors, checked with the independent sector
// checks: Mode 1 in full, and the stored bytes of XA Form 1 and Mode 2 in their places.
TEST(NrgConversion, CookedTracksBecomeRawSectors) {
    nrg_disc disc;
    disc.lead_in = 300;
    disc.sessions = {{nrg_filled_track(1, 4, 0, 5, 8, 0x0000, 2048),
                      nrg_filled_track(2, 4, 5, 3, 9, 0x0200, 2048),
                      nrg_filled_track(3, 4, 8, 2, 10, 0x0300, 2336)}};
    temp_dir dir;
    const auto got = convert(dir, disc);
    ASSERT_EQ(got.run.status, 0) << got.run.err;
    EXPECT_EQ(got.run.out, expected_stdout("Nero", {{1, 5}, {2, 3}, {3, 2}}));
    // A 1024-byte header is followed by the sectors, padded to a multiple of 512: ten sectors are
    // 23520 bytes, rounded up to 23552. The size has to be confirmed first because the sector
    // views below index into the image directly.
    ASSERT_EQ(got.image.size(), 1024 + (10 * 2352 + 511) / 512 * 512);

    const std::array<std::uint8_t, 12> sync{0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    struct Stretch {
        std::uint8_t mode;
        std::size_t at;   // where the stored bytes go in the raw sector
        std::size_t size; // stored bytes per sector
    };
    // The first 16 bytes of a raw sector are 12 of sync and 4 of header. Mode 1 data follows at
    // once, XA Form 1 data comes after 8 more subheader bytes, and the 2336 stored bytes of Mode 2
    // run to the end of the sector.
    const Stretch stretches[] = {{1, 16, 2048}, {2, 24, 2048}, {2, 16, 2336}};
    std::uint32_t fad = 150;
    for (std::size_t k = 0; k < 3; ++k) {
        const auto& t = disc.sessions[0][k];
        const auto& st = stretches[k];
        // `fad` is not reset per track: the three tracks adjoin, so it runs from 150 to 159 and
        // also gives the position in the image.
        for (std::size_t i = 0; i < t.data.size() / st.size; ++i, ++fad) {
            const std::span<const std::uint8_t, 2352> sector(
                got.image.data() + 1024 + (fad - 150) * 2352, 2352);
            const auto stored = t.data.begin() + static_cast<std::ptrdiff_t>(i * st.size);
            EXPECT_TRUE(std::equal(sync.begin(), sync.end(), sector.begin())) << fad;
            // The header holds the sector's own address as BCD minute, second and frame. A minute
            // has 60 * 75 = 4500 frames, so FAD 150 reads 00:02:00.
            EXPECT_EQ(sector[12], to_bcd(fad / 4500)) << fad;
            EXPECT_EQ(sector[13], to_bcd(fad / 75 % 60)) << fad;
            EXPECT_EQ(sector[14], to_bcd(fad % 75)) << fad;
            EXPECT_EQ(sector[15], st.mode) << fad;
            EXPECT_TRUE(std::equal(stored, stored + static_cast<std::ptrdiff_t>(st.size),
                                   sector.begin() + static_cast<std::ptrdiff_t>(st.at)))
                << fad;
            // Only the Mode 1 track is checked for the generated tail: the checksum over the first
            // 2064 bytes, stored low byte first, then 8 zero bytes, then the parity.
            if (k == 0) {
                EXPECT_EQ(sector_checks::get_le32(sector, 2064),
                          sector_checks::edc_bitwise(sector.first(2064)))
                    << fad;
                EXPECT_TRUE(std::all_of(sector.begin() + 2068, sector.begin() + 2076,
                                        [](std::uint8_t b) { return b == 0; }))
                    << fad;
                EXPECT_TRUE(sector_checks::failing_vectors(sector).empty()) << fad;
            }
        }
    }
}

TEST(NrgConversion, MalformedImages) {
    const auto cue3 = cue_for(false, {1, 2, 3});
    const auto raw = [](std::uint64_t start) { return dao(2352, 0x0700, start, start + 2352); };
    const auto ok_dao = [&](bool extended) { return dao_chunk(extended, 1, 1, {raw(0)}); };
    // Changes one body byte after the chunk is built, leaving the length as it was. `at` throws if
    // the position is outside the body, so an offset that no longer fits shows up at once.
    const auto with_body = [](nrg_chunk c, std::size_t at, std::uint8_t value) {
        c.body.at(at) = value;
        return c;
    };
    // A CUES body of `entries`, plain tracks and times.
    const auto cues = [](bool extended, std::vector<std::pair<std::uint8_t, std::uint8_t>> e) {
        // The time is 0 throughout, because these cases are about the numbers and indexes in the
        // sheet.
        std::vector<nrg_cue_entry> entries;
        for (const auto& [number, index] : e) {
            entries.push_back({0x01, number, index, 0});
        }
        return cue_chunk(extended, entries);
    };
    struct Case {
        const char* name;
        // A function rather than the bytes, so the image is built when its case runs. Most cases
        // hold a single fault; those with several fix the order in which the reader tests for
        // them.
        std::function<bytes()> image;
        std::string error; // "@" stands for the input path and ": "
    };
    const Case cases[] = {
        // Reading the chunk headers.
        {"list beyond the end of the file",
         [] {
             return nrg_image({}, {end_chunk()}, {nrg_version::v2, 5000});
         },
         "@Unexpected end of file\n"},
        {"header cut by the end of the file",
         [] {
             // 100 data bytes and the 12-byte footer make 112, so a list at 106 has 6 bytes left,
             // too few for an 8-byte chunk header.
             return nrg_image(pattern(100, 1), {}, {nrg_version::v2, 106});
         },
         "@Unexpected end of file\n"},
        {"no END!, NER5 footer", [&] { return image_of({cue3}); }, "@Unexpected end of file\n"},
        {"no END!, NERO footer",
         [&] {
             // Without END! the walk runs into the footer. "NERO" and its position form a complete
             // chunk header with a length of 100, which reaches past the end, hence the
             // corrupt-footer message. With the longer footer, "NER5" and the zero upper half read
             // as an empty chunk, and the 4 bytes left over are too few for another header.
             return nrg_image(pattern(100, 1), {cue3}, {nrg_version::v1, {}});
         },
         "Corrupt NRG5 footer\n"},
        {"chunk ends one byte before the end",
         [] {
             // The declared length covers the 4 body bytes, the 8 bytes of END! and 11 of the 12
             // footer bytes. The chunk itself fits in the file, so the error comes from reading
             // the next header.
             return image_of({unknown("ABCD", {1, 2, 3, 4}, 4 + 8 + 11), end_chunk()});
         },
         "@Unexpected end of file\n"},
        // The end-of-file test, before any test of the body.
        {"chunk ends at the end",
         [] {
             return image_of({unknown("ABCD", {1, 2, 3, 4}, 4 + 8 + 12), end_chunk()});
         },
         "Corrupt NRG5 footer\n"},
        // Cut to 32 bits, this chunk's end would fall back on an END! inside the data.
        {"length wraps in 32 bits",
         [] {
             bytes data = pattern(data_size, 3);
             const bytes end = chunk_bytes(end_chunk());
             std::copy(end.begin(), end.end(), data.begin() + 16);
             // The list starts at 64 and the header ends at 72. A length of 2^32 - 72 + 16 =
             // 4294967240 makes the 32-bit sum 16, where the END! was planted, so the chunk's end
             // must be worked out in 64 bits to be refused.
             const std::uint32_t back_to_16 = 0xFFFFFFFFu - data_size - 8 + 16 + 1;
             return nrg_image(data, {unknown("ABCD", {}, back_to_16), end_chunk()});
         },
         "Corrupt NRG5 footer\n"},
        {"bad CUES length beyond the end",
         [] {
             // 1000 is also a bad length for a cue sheet. The message shows that the reach of the
             // chunk is tested before its contents.
             return image_of({unknown("CUES", pattern(24, 1), 1000), end_chunk()});
         },
         "Corrupt NRG5 footer\n"},
        {"END! with a length past the end", [] { return image_of({unknown("END!", {}, 1000)}); },
         "Corrupt NRG5 footer\n"},
        {"END! with a length",
         [] {
             return image_of({unknown("END!", {0, 0, 0, 0}), end_chunk()});
         },
         "Broken END! chunk found\n"},
        // Cue sheets.
        {"CUES of three entries",
         [&] {
             // Three entries of 8 bytes are 24. The length has to be a non-zero multiple of 16, so
             // an even number of entries is needed; the header and footer cases below use two or
             // four to get past this test.
             return image_of({cues(false, {{0, 0}, {1, 1}, {0xAA, 1}}), end_chunk()});
         },
         "Invalid CUES length\n"},
        {"CUEX of one entry",
         [&] {
             return image_of({cues(true, {{0, 0}}), end_chunk()});
         },
         "Invalid CUEX length\n"},
        {"empty CUES",
         [&] {
             return image_of({cues(false, {}), end_chunk()});
         },
         "Invalid CUES length\n"},
        {"CUES header not track 0",
         [&] {
             return image_of({cues(false, {{1, 0}, {0xAA, 1}}), end_chunk()});
         },
         "Incorrect header of CUES chunk\n"},
        {"CUEX header not index 0",
         [&] {
             return image_of({cues(true, {{0, 1}, {0xAA, 1}}), end_chunk()});
         },
         "Incorrect header of CUEX chunk\n"},
        {"CUES footer not index 1",
         [&] {
             return image_of({cues(false, {{0, 0}, {0xAA, 0}}), end_chunk()});
         },
         "Incorrect footer of CUES chunk\n"},
        {"CUEX footer not the lead-out",
         [&] {
             return image_of({cues(true, {{0, 0}, {1, 1}, {2, 1}, {0x99, 1}}), end_chunk()});
         },
         "Incorrect footer of CUEX chunk\n"},
        // Track layouts.
        {"DAOI one byte over",
         [&] {
             // A layout chunk is a 22-byte header followed by 30 bytes per DAOI entry, so one
             // extra byte makes the length impossible.
             return image_of({cue3, unknown("DAOI", pattern(22 + 30 + 1, 1)), end_chunk()});
         },
         "Invalid DAOI length\n"},
        {"DAOX shorter than its header",
         [&] {
             return image_of({cue3, unknown("DAOX", pattern(21, 1)), end_chunk()});
         },
         "Invalid DAOX length\n"},
        {"DAOI 1-2 with three entries",
         [&] {
             // The header says tracks 1 to 2, which calls for two entries. The entry count must
             // match last - first + 1, and the two cases after this one break the same rule with
             // an inverted range and with no entry at all.
             return image_of({cue3, dao_chunk(false, 1, 2, {raw(0), raw(0), raw(0)}), end_chunk()});
         },
         "Invalid length of DAOI chunk\n"},
        {"DAOX last below first",
         [&] {
             return image_of({cue3, dao_chunk(true, 2, 1, {}), end_chunk()});
         },
         "Invalid length of DAOX chunk\n"},
        {"DAOX without entries",
         [&] {
             return image_of({cue3, dao_chunk(true, 1, 1, {}), end_chunk()});
         },
         "Invalid length of DAOX chunk\n"},
        {"DAOI before the cue sheet",
         [&] {
             return image_of({ok_dao(false), cue3, end_chunk()});
         },
         "Found DAOI entry for non-existring track 1\n"},
        {"DAOX past the listed tracks",
         [&] {
             // Track 3 exists and takes its entry. The error names track 4, the first one the
             // search cannot find.
             return image_of({cue3, dao_chunk(true, 3, 4, {raw(0), raw(0)}), end_chunk()});
         },
         "Found DAOX entry for non-existring track 4\n"},
        {"DAOX wide and missing: lookup first",
         [&] {
             // The header is 22 bytes, and byte 20 of the entry lies in the upper half of its
             // index-0 position. The entry has two faults, and the message shows that the track is
             // looked up before the 64-bit values are tested.
             return image_of(
                 {cue3, with_body(dao_chunk(true, 5, 5, {raw(0)}), 22 + 20, 1), end_chunk()});
         },
         "Found DAOX entry for non-existring track 5\n"},
        {"DAOX index 0 upper half",
         [&] {
             return image_of({cue3, with_body(ok_dao(true), 22 + 20, 1), end_chunk()});
         },
         "Unexpected 64-bit value in DAOX\n"},
        {"DAOX start upper half",
         [&] {
             return image_of(
                 {cue3, dao_chunk(true, 1, 1, {dao(2352, 0x0700, 1ull << 32, 2352)}), end_chunk()});
         },
         "Unexpected 64-bit value in DAOX\n"},
        {"DAOX end upper half",
         [&] {
             // Sector size 0 and mode 0x0100 are refused as well, but the 64-bit test comes before
             // both.
             return image_of(
                 {cue3, dao_chunk(true, 1, 1, {dao(0, 0x0100, 0, 1ull << 32)}), end_chunk()});
         },
         "Unexpected 64-bit value in DAOX\n"},
        {"sector size 0 before mode",
         [&] {
             // The same size and mode without the wide end: now the size is reported, so it is
             // tested before the mode.
             return image_of(
                 {cue3, dao_chunk(false, 1, 1, {dao(0, 0x0100, 0, 2352)}), end_chunk()});
         },
         "Invalid sector size / data length\n"},
        {"start above end",
         [&] {
             return image_of({cue3, dao_chunk(true, 1, 1, {dao(2352, 0x0700, 2, 1)}), end_chunk()});
         },
         "Invalid sector size / data length\n"},
        {"mode 0x0100",
         [&] {
             return image_of(
                 {cue3, dao_chunk(false, 1, 1, {dao(2352, 0x0100, 0, 2352)}), end_chunk()});
         },
         "Unknown track mode 0x0100\n"},
        {"mode 0x0400 in a later entry",
         [&] {
             // The first entry is valid, so the walk reaches the second. Its size of 7 goes
             // unreported because the mode word is judged before the size is compared with what
             // that mode needs.
             return image_of(
                 {cue3, dao_chunk(true, 1, 2, {raw(0), dao(7, 0x0400, 0, 2352)}), end_chunk()});
         },
         "Unknown track mode 0x0400\n"},
        {"Mode 1 stored as 2336",
         [&] {
             return image_of(
                 {cue3, dao_chunk(false, 1, 1, {dao(2336, 0x0000, 0, 2336)}), end_chunk()});
         },
         "Invalid sector size (2336 != 2048) in input\n"},
        {"track laid out twice",
         [&] {
             // Both chunks describe track 1. The second finds a track that already has its
             // sectors, which must not be replaced.
             return image_of({cue3, ok_dao(false), ok_dao(true), end_chunk()});
         },
         "Invalid track passed to track_data_from_file\n"},
        // Sessions.
        {"SINF of 8 bytes",
         [&] {
             return image_of({cue3, unknown("SINF", {0, 0, 0, 1, 0, 0, 0, 1}), end_chunk()});
         },
         "Invalid SINF length\n"},
        {"SINF past the list",
         [&] {
             return image_of({cue3, sinf_chunk(4), end_chunk()});
         },
         "SINF specifies unexisting track(s)\n"},
        {"SINF before any track",
         [&] {
             return image_of({sinf_chunk(1), cue3, end_chunk()});
         },
         "SINF specifies unexisting track(s)\n"},
    };
    temp_dir dir;
    const auto in = dir / "in.nrg";
    const auto out = dir / "out.img";
    for (const auto& c : cases) {
        write_file(in, c.image());
        const auto r = run_discconv({in.string(), out.string()});
        const std::string expected =
            c.error[0] == '@' ? in.string() + ": " + c.error.substr(1) : c.error;
        EXPECT_EQ(r.status, 1) << c.name;
        // The footer is valid in these images, so the format is announced before the contents are
        // found to be broken.
        EXPECT_EQ(r.out, "Input appears to be a Nero file\n") << c.name;
        EXPECT_EQ(r.err, expected) << c.name;
        // The output must not exist after an error, not even as an empty or partial file.
        EXPECT_FALSE(std::filesystem::exists(out)) << c.name;
    }
}

// Tracks listed without a layout entry hold no sector: no disc, no image.
TEST(NrgConversion, TracksWithoutLayoutEntriesAreNoDisc) {
    temp_dir dir;
    const auto in = dir / "in.nrg";
    const auto out = dir / "out.img";
    write_file(in, image_of({cue_for(false, {1, 2}), end_chunk()}));
    const auto r = run_discconv({in.string(), out.string()});
    EXPECT_EQ(r.status, 1) << r.out;
    // The reader accepts this image: listing tracks without layout entries is no parse error. The
    // run fails later, once the whole disc is found to be empty.
    EXPECT_EQ(r.err, "The disc holds no sectors\n");
    EXPECT_FALSE(std::filesystem::exists(out));
}

// ---- Track-at-once images ---------------------------------------------------------------

// Track-at-once tracks are numbered from 1 in entry order; track i (from 0) lies at its
// stored start LBA + 150 * i, after a generated 150-sector pregap when i > 0.
TEST_F(NrgRead, TrackAtOnceAddressesOfAVideoCdLayout) {
    // Five Mode 2 tracks stored back to back, with the start LBAs a real Video CD image
    // holds. On the disc, the sector stored at 676 is the first of track 2, at LBA 826.
    const std::uint32_t lbas[] = {0, 676, 751, 826, 901};
    // Each FAD is the stored LBA + 150 * i + 150. Track 5 has i = 4 and gives 901 + 600 + 150 =
    // 1651.
    const std::uint32_t fads[] = {150, 976, 1201, 1426, 1651};
    const std::uint32_t lengths[] = {676, 75, 75, 75, 75};
    std::vector<nrg_tao_entry> entries;
    for (std::size_t i = 0; i < 5; ++i) {
        // The sectors are stored back to back from byte 0, so here the stored LBA also gives the
        // file offset when multiplied by 2352.
        entries.push_back(
            {std::uint64_t{lbas[i]} * 2352, std::uint64_t{lengths[i]} * 2352, 0x06, lbas[i], 0});
    }
    const auto r = read(nrg_image(
        bytes(976 * 2352, 0), {tao_chunk(nrg_tao_form::etnf, entries), sinf_chunk(5), end_chunk()},
        {nrg_version::v1, {}}));
    ASSERT_TRUE(r.ok) << r.err;
    const auto list = tracks();
    ASSERT_EQ(list.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        const track& t = *list[i];
        EXPECT_EQ(t.number, i + 1);
        EXPECT_EQ(t.ctrl, 4);
        EXPECT_EQ(t.session, 0);
        EXPECT_EQ(t.fad, fads[i]) << "track " << i + 1;
        EXPECT_EQ(t.pregap, i == 0 ? 0u : 150u) << "track " << i + 1;
        // The count covers the stored sectors alone; the generated pregap is kept separately in
        // `pregap`.
        EXPECT_EQ(t.sectors, lengths[i]) << "track " << i + 1;
        // A track with a pregap has two stretches, the generated one first and the stored one
        // last. The first track has no pregap and so a single stretch.
        ASSERT_EQ(t.stretches.size(), i == 0 ? 1u : 2u) << "track " << i + 1;
        const track_stretch& data = t.stretches.back();
        EXPECT_TRUE(data.source);
        EXPECT_EQ(data.sectors, lengths[i]);
        if (i > 0) {
            EXPECT_FALSE(t.stretches.front().source) << "a generated pregap";
            EXPECT_EQ(t.stretches.front().format, SECTOR_MODE_2_2336);
        }
    }
}

// The chunk list is read through a buffer: chunks that straddle its edges, a skipped body
// longer than the buffer, and a zero-filled stretch (an empty chunk every 8 bytes).
TEST_F(NrgRead, ChunkListAcrossBufferEdges) {
    // The odd size moves the chunks behind it off an 8-byte grid, so their headers are not aligned
    // with the edges of a buffer of even size.
    const bytes zeros(70001, 0);
    const auto r = read(nrg_image(
        pattern(data_size, 3),
        {unknown(std::string(4, '\0'), {}, 0), unknown("SKIP", pattern(200000, 7)),
         unknown("ZERO", zeros), cue_for(true, {1, 2, 3}), unknown("PAD!", pattern(65536 - 17, 8)),
         sinf_chunk(2), sinf_chunk(1), end_chunk()}));
    ASSERT_TRUE(r.ok) << r.err;
    const auto list = tracks();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2]->number, 3);
    // The first SINF takes tracks 1 and 2. That the second one reaches track 3 shows the walk came
    // out at the right place after the long bodies.
    EXPECT_EQ(list[2]->session, 1);

    // The list starts in a zero-filled stretch that runs to the cue sheet.
    bytes image(8 * 8751, 0);
    for (const auto& c : {cue_for(false, {4}), end_chunk()}) {
        const bytes b = chunk_bytes(c);
        image.insert(image.end(), b.begin(), b.end());
    }
    const bytes footer = footer_bytes({}, 8);
    image.insert(image.end(), footer.begin(), footer.end());
    const auto z = read(image);
    ASSERT_TRUE(z.ok) << z.err;
    ASSERT_EQ(tracks().size(), 1u);
    EXPECT_EQ(tracks()[0]->number, 4);
}

// The raw sectors of an empty Mode 2 sector (no form: header and zeros) at `fad`.
bytes mode2_sector(std::uint32_t fad, std::span<const std::uint8_t> body = {}) {
    bytes s{0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    s.push_back(to_bcd(fad / 4500));
    s.push_back(to_bcd(fad / 75 % 60));
    s.push_back(to_bcd(fad % 75));
    s.push_back(2);
    s.insert(s.end(), body.begin(), body.end());
    // Fills the rest with zeros, so an empty body gives an empty sector. A stored body of 2336
    // bytes already completes the 2352.
    s.resize(2352, 0);
    return s;
}

// Sectors of a generated pregap ending at `fad`: silence, or empty Mode 2 sectors.
bytes pregap_before(std::uint32_t fad, bool mode2) {
    bytes b;
    // Covers the 150 sectors from `fad - 150` to `fad - 1`. Mode 2 sectors differ from one another
    // because each header holds its own address; silence has no header. `fad` must be at least
    // 150.
    for (std::uint32_t f = fad - 150; f < fad; ++f) {
        const bytes s = mode2 ? mode2_sector(f) : bytes(2352, 0);
        b.insert(b.end(), s.begin(), s.end());
    }
    return b;
}

// What a stored track becomes at `fad`: raw sectors keep their first 2352 bytes, Mode 2
// sectors of 2336 bytes get their header.
model_track tao_model(const nrg_track& t, std::uint8_t number, std::uint8_t ctrl, std::uint32_t fad,
                      std::uint8_t session, bytes pregap) {
    // Counted before the next statement moves the pregap into the model, where it becomes the
    // start of the raw data. The stored sectors are then added behind it.
    const auto gap = static_cast<std::uint32_t>(pregap.size() / 2352);
    model_track m{number, ctrl, 0, session, fad, std::move(pregap), gap};
    for (std::size_t at = 0, f = fad; at < t.data.size(); at += t.sector_size, ++f) {
        const auto stored = std::span(t.data).subspan(at, t.sector_size);
        const bytes s = t.sector_size == 2336 ? mode2_sector(static_cast<std::uint32_t>(f), stored)
                                              : bytes(stored.begin(), stored.begin() + 2352);
        m.raw.insert(m.raw.end(), s.begin(), s.end());
    }
    return m;
}

TEST(NrgConversion, TrackAtOnceSingleSessionInEachEntryForm) {
    // Audio tracks, stored back to back; the 2448-byte one carries subchannel data.
    nrg_disc disc;
    disc.lead_in = 1001;
    // The track numbers are left at 0, since these entries carry none and the reader numbers them
    // by order. Track 2 is stored at LBA 5 and lands at FAD 5 + 150 + 150 = 305, track 3 at 8 +
    // 300 + 150 = 458.
    disc.sessions = {{nrg_filled_track(0, 0, 0, 5, 1, 0x0700),
                      nrg_filled_track(0, 0, 5, 3, 2, 0x1000, 2448),
                      nrg_filled_track(0, 0, 8, 4, 3, 0x0700)}};
    const auto& s = disc.sessions[0];
    const bytes expected =
        expected_image({tao_model(s[0], 1, 0, 150, 0, {}),
                        tao_model(s[1], 2, 0, 305, 0, pregap_before(305, false)),
                        tao_model(s[2], 3, 0, 458, 0, pregap_before(458, false))});
    struct Case {
        nrg_tao_form form;
        nrg_version version;
        const char* name;
    };
    temp_dir dir;
    for (const auto& c : {Case{nrg_tao_form::etnf, nrg_version::v1, "ETNF"},
                          Case{nrg_tao_form::etn2, nrg_version::v2, "ETN2"},
                          Case{nrg_tao_form::tinf, nrg_version::v1, "TINF"}}) {
        disc.tao = c.form;
        disc.version = c.version;
        const auto got = convert(dir, disc);
        EXPECT_EQ(got.run.status, 0) << c.name;
        EXPECT_EQ(got.run.err, "") << c.name;
        // The progress counts include the generated pregap: 3 + 150 for track 2 and 4 + 150 for
        // track 3.
        EXPECT_EQ(got.run.out, expected_stdout("Nero", {{1, 5}, {2, 153}, {3, 154}})) << c.name;
        EXPECT_EQ(got.image, expected) << c.name;
        ASSERT_GE(got.image.size(), 8u);
        EXPECT_EQ(got.image[7], 1) << c.name << ": the generated pregaps keep one region";
    }
}

TEST(NrgConversion, TrackAtOnceTwoSessions) {
    // Raw Mode 2 and Mode 2 sectors of 2336 bytes, then a second session after a hole:
    // raw Mode 2 again and audio.
    nrg_disc disc;
    disc.lead_in = 2352 * 3;
    disc.sessions = {
        {nrg_filled_track(0, 0, 0, 6, 1, 0x0600), nrg_filled_track(0, 0, 6, 4, 2, 0x0300, 2336)},
        {nrg_filled_track(0, 0, 11410, 3, 3, 0x0600), nrg_filled_track(0, 0, 11413, 2, 4, 0x0700)}};
    // The shift of 150 per track keeps growing across the session border: track 3 is at 11410 +
    // 300 + 150 = 11860. It gets a pregap although it opens its session, as only the first track
    // of the disc goes without. The kind of pregap follows the track behind it, so the audio track
    // gets silence even after Mode 2 data.
    const auto& s = disc.sessions;
    const bytes expected =
        expected_image({tao_model(s[0][0], 1, 4, 150, 0, {}),
                        tao_model(s[0][1], 2, 4, 306, 0, pregap_before(306, true)),
                        tao_model(s[1][0], 3, 4, 11860, 1, pregap_before(11860, true)),
                        tao_model(s[1][1], 4, 0, 12013, 1, pregap_before(12013, false))});
    temp_dir dir;
    for (const auto form : {nrg_tao_form::etn2, nrg_tao_form::etnf}) {
        disc.tao = form;
        const auto got = convert(dir, disc);
        EXPECT_EQ(got.run.status, 0) << got.run.err;
        EXPECT_EQ(got.run.out, expected_stdout("Nero", {{1, 6}, {2, 154}, {3, 153}, {4, 152}}));
        EXPECT_EQ(got.image, expected);
        ASSERT_GE(got.image.size(), 8u);
        EXPECT_EQ(got.image[4], 0x20) << "multisession";
        EXPECT_EQ(got.image[7], 3) << "regions: session 1, the data after the hole, audio";
    }
}

// Mode 1 pregaps are complete empty Mode 1 sectors, checked with the independent checks.
TEST(NrgConversion, TrackAtOnceMode1PregapsAreEmptyMode1Sectors) {
    nrg_disc disc;
    disc.tao = nrg_tao_form::etnf;
    // The three tracks reach Mode 1 by different words: cooked 2048-byte sectors, raw ones, and
    // raw ones with 96 extra bytes. The pregap must be the same kind for the raw forms, although a
    // cooked track would need its sectors completed anyway.
    disc.sessions = {{nrg_filled_track(0, 0, 0, 3, 1, 0x0000, 2048),
                      nrg_filled_track(0, 0, 3, 2, 2, 0x0500),
                      nrg_filled_track(0, 0, 5, 2, 3, 0x0F00, 2448)}};
    temp_dir dir;
    const auto got = convert(dir, disc);
    ASSERT_EQ(got.run.status, 0) << got.run.err;
    EXPECT_EQ(got.run.out, expected_stdout("Nero", {{1, 3}, {2, 152}, {3, 152}}));
    // One region from FAD 150: tracks at 150, 303 and 455.
    ASSERT_EQ(got.image.size(), 1024 + (457u * 2352 - 150 * 2352 + 511) / 512 * 512);
    // Gives a view into the image without copying or checking bounds. It relies on the size
    // confirmed just above and on `fad` being from 150 to 456.
    const auto sector = [&](std::uint32_t fad) {
        return std::span<const std::uint8_t, 2352>(got.image.data() + 1024 + (fad - 150) * 2352,
                                                   2352);
    };
    const std::array<std::uint8_t, 12> sync{0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    // Tracks 2 and 3 have generated pregaps. The first runs from FAD 153, directly behind the
    // three sectors of track 1, to 302.
    for (const std::uint32_t track_fad : {303u, 455u}) {
        for (std::uint32_t fad = track_fad - 150; fad < track_fad; ++fad) {
            const auto s = sector(fad);
            EXPECT_TRUE(std::equal(sync.begin(), sync.end(), s.begin())) << fad;
            EXPECT_EQ((bytes{s[12], s[13], s[14], s[15]}),
                      (bytes{to_bcd(fad / 4500), to_bcd(fad / 75 % 60), to_bcd(fad % 75), 1}))
                << fad;
            EXPECT_TRUE(std::all_of(s.begin() + 16, s.begin() + 2064, [](auto b) {
                return b == 0;
            })) << fad;
            EXPECT_EQ(sector_checks::get_le32(s, 2064), sector_checks::edc_bitwise(s.first(2064)))
                << fad;
            EXPECT_TRUE(sector_checks::failing_vectors(s).empty()) << fad;
        }
    }
    const auto& t = disc.sessions[0];
    for (std::uint32_t i = 0; i < 3; ++i) {
        // Cooked data goes behind the 16 bytes of sync and header, while the raw tracks below are
        // compared from the first byte of the sector.
        EXPECT_TRUE(std::equal(t[0].data.begin() + i * 2048, t[0].data.begin() + (i + 1) * 2048,
                               sector(150 + i).begin() + 16))
            << i;
    }
    for (std::uint32_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(std::equal(t[1].data.begin() + i * 2352, t[1].data.begin() + (i + 1) * 2352,
                               sector(303 + i).begin()))
            << i;
        // Steps by the stored 2448 bytes but compares 2352, so the extra bytes must be absent from
        // the output.
        EXPECT_TRUE(std::equal(t[2].data.begin() + i * 2448, t[2].data.begin() + i * 2448 + 2352,
                               sector(455 + i).begin()))
            << i;
    }
}

constexpr std::uint64_t tao_sector = 2352;

// An entry of `sectors` sectors of `size` bytes at `offset` in the file.
nrg_tao_entry tao_entry(std::uint64_t offset, std::uint64_t sectors, std::uint32_t lba,
                        std::uint8_t mode = 0x07, std::uint64_t size = tao_sector) {
    // The entry stores a length in bytes, not a count. Passing a `size` that does not suit `mode`
    // yields the entries whose length is no whole number of sectors.
    return {offset, sectors * size, mode, lba, 0};
}

nrg_chunk etnf(const std::vector<nrg_tao_entry>& e) {
    return tao_chunk(nrg_tao_form::etnf, e);
}
nrg_chunk etn2(const std::vector<nrg_tao_entry>& e) {
    return tao_chunk(nrg_tao_form::etn2, e);
}

TEST(NrgConversion, MalformedTrackAtOnceEntries) {
    // Data of four sectors; the entries refer to it.
    constexpr std::uint64_t sector = tao_sector;
    const bytes data = pattern(4 * sector, 11);
    // Adds the END! itself, so the cases list only the chunks that matter and the walk always has
    // a proper end.
    const auto image = [&](std::vector<nrg_chunk> chunks) {
        chunks.push_back(end_chunk());
        return nrg_image(data, chunks);
    };
    // A hundred one-sector tracks, each after the one before.
    std::vector<nrg_tao_entry> hundred;
    // One track more than a disc can number. The image built from these entries has data for the
    // full hundred, so the count is the sole fault.
    for (std::uint32_t i = 0; i < 100; ++i) {
        hundred.push_back(tao_entry(i * sector, 1, i));
    }
    struct Case {
        const char* name;
        bytes image;
        std::string error; // after "<input path>: "
    };
    auto bad_count = etn2({tao_entry(0, 2, 0)});
    // Byte 31 is the last one of the 32-byte ETN2 entry, the low byte of its sector count. The
    // length still says 4704 bytes, or 2 sectors, so the two disagree.
    bad_count.body.at(31) = 3;
    // The wrapping case is 2352 + 18446744073709549265 = 2^64 + 1, which a plain 64-bit sum would
    // turn into 1, well inside the file. Track ends are exclusive: two sectors from LBA 10 end at
    // 12, so a track at 11 overlaps. Tracks are compared across session borders too, and those not
    // yet in a session add up over successive chunks, hence the count of 2 reported for a TINF
    // with one entry.
    const Case cases[] = {
        {"ETNF of 19 bytes", image({unknown("ETNF", pattern(19, 1))}),
         "Invalid ETNF length 19 (not a multiple of 20)"},
        {"empty ETN2", image({unknown("ETN2", {})}),
         "Invalid ETN2 length 0 (not a multiple of 32)"},
        {"TINF of 13 bytes", image({unknown("TINF", pattern(13, 1))}),
         "Invalid TINF length 13 (not a multiple of 12)"},
        {"data past the end of the file", image({etnf({tao_entry(2 * sector, 3, 0)})}),
         "ETNF track 1: data (7056 bytes at 4704) lies beyond the end of the file"},
        {"64-bit length wrapping the offset back",
         image({etn2({{sector, ~std::uint64_t{0} - sector + 2, 0x07, 0, 0}})}),
         "ETN2 track 1: data (18446744073709549265 bytes at 2352) lies beyond the end of the file"},
        {"offsets out of order", image({etnf({tao_entry(sector, 1, 0), tao_entry(0, 1, 1)})}),
         "ETNF track 2: data at 0 overlaps or precedes the track before, which ends at 4704"},
        {"data overlapping", image({etnf({tao_entry(0, 2, 0), tao_entry(sector, 2, 2)})}),
         "ETNF track 2: data at 2352 overlaps or precedes the track before, which ends at 4704"},
        {"start LBAs overlapping",
         image({etnf({tao_entry(0, 2, 10), tao_entry(2 * sector, 1, 11)})}),
         "ETNF track 2: start LBA 11 overlaps or precedes the track before, which ends at 12"},
        {"overlap across sessions",
         image({etnf({tao_entry(0, 2, 10)}), sinf_chunk(1), etnf({tao_entry(2 * sector, 1, 5)}),
                sinf_chunk(1)}),
         "ETNF track 2: start LBA 5 overlaps or precedes the track before, which ends at 12"},
        {"length not whole sectors", image({etnf({{0, 3000, 0x00, 0, 0}})}),
         "ETNF track 1: 3000 bytes are not a whole number of 2048-byte sectors (mode 0x00)"},
        {"raw sectors in a Mode 1 entry", image({etnf({tao_entry(0, 1, 0, 0x00)})}),
         "ETNF track 1: 2352 bytes are not a whole number of 2048-byte sectors (mode 0x00)"},
        {"2448-byte mode with 2352-byte sectors", image({etn2({tao_entry(0, 3, 0, 0x11)})}),
         "ETN2 track 1: 7056 bytes are not a whole number of 2448-byte sectors (mode 0x11)"},
        {"empty track", image({etnf({tao_entry(0, 1, 0), tao_entry(sector, 0, 1)})}),
         "ETNF track 2: no data"},
        {"ETN2 sector count disagreeing", image({bad_count}),
         "ETN2 track 1: 4704 bytes are not 3 sectors of 2352 bytes (mode 0x07)"},
        {"unknown mode", image({etnf({tao_entry(0, 1, 0, 0x04)})}),
         "ETNF track 1: unknown mode 0x04"},
        {"start LBA out of range", image({etnf({tao_entry(0, 1, 0xFFFFFFF0u)})}),
         "ETNF track 1: start LBA 4294967280 is out of range"},
        {"more entries than SINF counts",
         image({etnf({tao_entry(0, 1, 0), tao_entry(sector, 1, 1)}), sinf_chunk(1)}),
         "ETNF has 2 tracks not in a session, but SINF counts 1"},
        {"a second session's chunk before the first's SINF",
         image({etnf({tao_entry(0, 1, 0)}),
                tao_chunk(nrg_tao_form::tinf, {tao_entry(sector, 1, 0)}), sinf_chunk(1)}),
         "TINF has 2 tracks not in a session, but SINF counts 1"},
        {"more than 99 tracks", nrg_image(pattern(100 * sector, 12), {etn2(hundred), end_chunk()}),
         "ETN2: more than 99 tracks"},
    };
    temp_dir dir;
    const auto in = dir / "in.nrg";
    const auto out = dir / "out.img";
    for (const auto& c : cases) {
        write_file(in, c.image);
        const auto r = run_discconv({in.string(), out.string()});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, "Input appears to be a Nero file\n") << c.name;
        EXPECT_EQ(r.err, in.string() + ": " + c.error + "\n") << c.name;
        EXPECT_FALSE(std::filesystem::exists(out)) << c.name;
    }
    // SINF counting more tracks than exist keeps its message.
    write_file(in, image({etnf({tao_entry(0, 1, 0)}), sinf_chunk(2)}));
    const auto r = run_discconv({in.string(), out.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "SINF specifies unexisting track(s)\n");
    EXPECT_FALSE(std::filesystem::exists(out));
}

// A track-at-once session after a disc-at-once one numbers its tracks after those read
// before; a layout that reaches tracks already given sectors is refused in one line.
TEST(NrgConversion, MixedDiscAtOnceAndTrackAtOnceSessions) {
    nrg_disc dao;
    dao.sessions = {{nrg_filled_track(1, 0, 0, 12, 1), nrg_filled_track(2, 0, 12, 3, 2)}};
    nrg_layout layout = nrg_layout_of(dao);
    // The session chunks are to be combined with others, and the walk would stop at an END! left
    // between them.
    layout.chunks.pop_back(); // END!
    const bytes tao_data = pattern(5 * tao_sector, 3);
    // The track-at-once data goes behind the existing data, so its offset is the size before the
    // append. The offsets in the layout entries stay valid because nothing in front of them moves.
    const std::uint64_t tao_at = layout.data.size();
    bytes data = layout.data;
    data.insert(data.end(), tao_data.begin(), tao_data.end());

    std::vector<nrg_chunk> chunks = layout.chunks;
    chunks.push_back(etnf({tao_entry(tao_at, 5, 11400)}));
    chunks.push_back(sinf_chunk(1));
    chunks.push_back(end_chunk());
    temp_dir dir;
    write_file(dir / "in.nrg", nrg_image(data, chunks));
    const auto r = run_discconv_on_terminal({"in.nrg", "out.img"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected_stdout("Nero", {{1, 12}, {2, 3}, {3, 5}}));
    // Track 3 of the disc is the first track-at-once track, so it gets neither a shift nor a
    // pregap: 11400 + 150 = 11550. The 150-sector steps count track-at-once tracks, not those
    // listed before them.
    model_track third{3, 0, 0, 1, 11550, tao_data, 0};
    EXPECT_EQ(read_file(dir / "out.img"),
              expected_image({model_of(dao.sessions[0][0]), model_of(dao.sessions[0][1]), third}));

    // The track-at-once session first: the layout after it finds its track 1 taken.
    std::vector<nrg_chunk> reversed{etnf({tao_entry(tao_at, 5, 0)}), sinf_chunk(1)};
    reversed.insert(reversed.end(), layout.chunks.begin(), layout.chunks.end());
    reversed.push_back(end_chunk());
    write_file(dir / "bad.nrg", nrg_image(data, reversed));
    const auto b = run_discconv({"bad.nrg", "bad.img"}, dir.path());
    EXPECT_EQ(b.status, 1);
    EXPECT_EQ(b.err, "bad.nrg: DAOX entry for track 1: a track-at-once chunk before the "
                     "disc-at-once layout already gave track 1 its sectors\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "bad.img"));
}

// Disc-at-once entries with 2352-byte sectors and a cooked mode word hold raw sectors:
// the track converts exactly as the same raw track described by a GDI file.
TEST(NrgConversion, RawSectorsUnderACookedModeWordConvertLikeAGdiRawTrack) {
    temp_dir dir;
    const auto gdi = write_gdi(dir.path(), "disc.gdi", {gdi_filled_entry(1, 0, 4, 9, 21)});
    // The raw sectors written for the GDI file are reused as Nero track data, so both conversions
    // start from the same bytes and the outputs can be compared directly.
    const bytes raw = read_file(dir / "track1.bin");
    ASSERT_EQ(run_discconv({gdi.string(), (dir / "gdi.img").string()}).status, 0);
    const bytes want = read_file(dir / "gdi.img");
    // These words normally go with 2048 or 2336 stored bytes. With 2352 the sector size decides:
    // the sectors are copied as they are, not wrapped in a second header.
    for (const std::uint16_t mode : {0x0000, 0x0200, 0x0300}) {
        nrg_disc disc;
        disc.lead_in = 77;
        disc.sessions = {{{1, 4, 0, mode, 2352, raw, 0, {}}}};
        const auto got = convert(dir, disc);
        EXPECT_EQ(got.run.status, 0) << mode << ": " << got.run.err;
        EXPECT_EQ(got.run.out, expected_stdout("Nero", {{1, 9}})) << mode;
        EXPECT_EQ(got.image, want) << "mode word " << mode;
    }
}

} // namespace
