// DiscJuggler image reader: footer recognition, the descriptor walk into the track
// list, conversions through the real executable, and malformed images.
#include "cdi/cdi.hpp"
#include "cdi_writer.hpp"
#include "msg/msg.hpp"
#include "support.hpp"
#include "track/track.hpp"

#include "console_capture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace {

using support::bytes;
using support::cdi_2048;
using support::cdi_2336;
using support::cdi_2352;
using support::cdi_disc;
using support::cdi_filled_track;
using support::cdi_image;
using support::cdi_track;
using support::cdi_v4;
using support::cdi_v5;
using support::cdi_v6;
using support::progress_erase;
using support::progress_line;

const std::string recognised = "Input appears to be a DiscJuggler file\n";

// The reader run in this process on a freshly opened image, with what it printed.
struct parsed {
    file_ptr stream; // the tracks borrow it
    bool ok = false;
    std::string out;
    std::string err;
};

parsed parse(track_list& tracks, const std::filesystem::path& image) {
    parsed r;
    r.stream.reset(std::fopen(image.c_str(), "rb"));
    if (!r.stream) {
        throw std::runtime_error("cannot open " + image.string());
    }
    support::capture_console();
    r.ok = cdi_parse_and_add_tracks(tracks, r.stream.get(), image.c_str());
    std::fflush(stdout);
    r.out = support::captured_out();
    r.err = support::captured_err();
    return r;
}

std::vector<const track*> tracks_of(const track_list& tracks) {
    std::vector<const track*> list;
    for (const track* t = tracks.first(); t != nullptr; t = t->next) {
        list.push_back(t);
    }
    return list;
}

class CdiReader : public testing::Test {
  protected:
    track_list list_;
    void TearDown() override {
        track_delete_all(list_);
        msg_reset();
    }
    support::temp_dir dir;
};

TEST_F(CdiReader, FooterRecognition) {
    struct Case {
        bytes tail; // the last bytes of the file, after 100 bytes of zeros unless `whole`
        bool whole;
        bool recognised;
    };
    const Case cases[] = {
        {support::cdi_footer(cdi_v4, 16), false, true},
        {support::cdi_footer(cdi_v5, 16), false, true},
        {support::cdi_footer(cdi_v6, 16), false, true},
        {support::cdi_footer(0x80000003, 16), false, false},
        {support::cdi_footer(0x80000007, 16), false, false},
        {support::cdi_footer(0x00000005, 16), false, false},
        {support::cdi_footer(cdi_v4, 0), false, false},
        {support::cdi_footer(cdi_v5, 0), false, false},
        {support::cdi_footer(cdi_v6, 0), false, false},
        {{0x05, 0x00, 0x00, 0x80, 0x10, 0x00, 0x00}, true, false}, // 7 bytes: too short
        {{}, true, false},
    };
    for (const auto& c : cases) {
        bytes file((c.whole ? 0 : 100) + c.tail.size(), 0);
        std::copy(c.tail.begin(), c.tail.end(),
                  file.end() - static_cast<std::ptrdiff_t>(c.tail.size()));
        const auto path = dir / "footer.cdi";
        support::write_file(path, file);
        const file_ptr f{std::fopen(path.c_str(), "rb")};
        ASSERT_TRUE(f);
        EXPECT_EQ(cdi_check_file(f.get()), c.recognised) << testing::PrintToString(c.tail);
        if (!c.recognised) {
            const auto r = parse(list_, path);
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "Failed to parse CDI footer\n");
            EXPECT_EQ(track_get_first(list_), nullptr);
        }
    }
}

// One file, two descriptors: the stored offset 1000 means byte 1000 in a version 5
// image and byte 99000 (counted back from the end) in a version 6 image.
TEST_F(CdiReader, Version6CountsTheHeaderOffsetBackFromTheEnd) {
    const auto descriptor_for = [](std::uint32_t lba) {
        cdi_track t = cdi_filled_track(0, cdi_2352, lba, 1, 0);
        return support::cdi_descriptor(cdi_disc(cdi_v5, {{t}}));
    };
    struct Case {
        std::uint32_t version;
        std::uint32_t fad;
    };
    for (const Case c : {Case{cdi_v5, 157}, Case{cdi_v6, 159}}) {
        bytes file(100000 - 8, 0);
        const bytes at_1000 = descriptor_for(7);
        const bytes at_99000 = descriptor_for(9);
        std::copy(at_1000.begin(), at_1000.end(), file.begin() + 1000);
        std::copy(at_99000.begin(), at_99000.end(), file.begin() + 99000);
        const bytes footer = support::cdi_footer(c.version, 1000);
        file.insert(file.end(), footer.begin(), footer.end());
        support::write_file(dir / "disc.cdi", file);

        const auto r = parse(list_, dir / "disc.cdi");
        ASSERT_TRUE(r.ok) << r.err;
        const auto tracks = tracks_of(list_);
        ASSERT_EQ(tracks.size(), 1u);
        EXPECT_EQ(tracks[0]->fad, c.fad) << std::hex << c.version;
        track_delete_all(list_);
    }
}

// Four tracks in two sessions, one of each stored layout the reader selects, written in
// each layout version with and without the optional stretches.
TEST_F(CdiReader, TrackListOfEveryVersion) {
    for (const std::uint32_t version : {cdi_v4, cdi_v5, cdi_v6}) {
        for (const bool long_pieces : {false, true}) {
            SCOPED_TRACE(testing::Message() << std::hex << version << " long " << long_pieces);
            cdi_track audio = cdi_filled_track(0, cdi_2352, 0, 3, 1);
            cdi_track mode1 = cdi_filled_track(1, cdi_2048, 20, 4, 2, 2);
            mode1.name = "track02.iso";
            mode1.total = 7; // one stored sector beyond the track's own
            cdi_track form1 = cdi_filled_track(2, cdi_2048, 100, 5, 3, 1);
            form1.name = std::string(255, 'n');
            cdi_track mode2 = cdi_filled_track(2, cdi_2336, 200, 2, 4);
            mode2.ctrl = 6;
            cdi_image image = cdi_disc(version, {{audio, mode1}, {form1, mode2}});
            for (auto& s : image.sessions) {
                for (auto& t : s.tracks) {
                    t.long_a = t.long_c = t.long_e = long_pieces;
                }
            }
            support::write_cdi(dir / "disc.cdi", image);

            const auto r = parse(list_, dir / "disc.cdi");
            ASSERT_TRUE(r.ok) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out, "Image has 2 session(s)\nSession 1 has 2 track(s)\n"
                             "Session 2 has 2 track(s)\n");

            struct Expected {
                std::uint8_t number, session, ctrl;
                std::uint32_t fad;
                sector_format format;
                std::uint32_t sector_size;
                std::uint64_t offset; // of the first carried sector
                std::uint32_t pregap;
                std::uint32_t sectors;
            };
            // The stored pregaps fit in the holes in front of their tracks: each track
            // carries all of its pregap and reads from the start of its stretch.
            const std::uint64_t after_audio = 3 * 2352;
            const std::uint64_t after_mode1 = after_audio + 7 * 2048;
            const std::uint64_t after_form1 = after_mode1 + 6 * 2048;
            const Expected expected[] = {
                {1, 0, 0, 150, SECTOR_RAW_2352, 2352, 0, 0, 3},
                {2, 0, 4, 170, SECTOR_MODE_1_2048, 2048, after_audio, 2, 4},
                {3, 1, 4, 250, SECTOR_XA_FORM_1_2048, 2048, after_mode1, 1, 5},
                {4, 1, 6, 350, SECTOR_MODE_2_2336, 2336, after_form1, 0, 2},
            };
            const auto tracks = tracks_of(list_);
            ASSERT_EQ(tracks.size(), std::size(expected));
            for (std::size_t i = 0; i < tracks.size(); ++i) {
                const track& t = *tracks[i];
                const Expected& e = expected[i];
                EXPECT_EQ(t.number, e.number);
                EXPECT_EQ(t.session, e.session) << "track " << i + 1;
                EXPECT_EQ(t.toc, 0) << "track " << i + 1;
                EXPECT_EQ(t.ctrl, e.ctrl) << "track " << i + 1;
                EXPECT_EQ(t.fad, e.fad) << "track " << i + 1;
                EXPECT_EQ(t.format, e.format) << "track " << i + 1;
                EXPECT_EQ(t.sector_size, e.sector_size) << "track " << i + 1;
                EXPECT_EQ(t.offset, e.offset) << "track " << i + 1;
                EXPECT_EQ(t.pregap, e.pregap) << "track " << i + 1;
                EXPECT_EQ(t.sectors, e.sectors) << "track " << i + 1;
                EXPECT_EQ(t.file, r.stream.get()) << "track " << i + 1;
                EXPECT_FALSE(t.filename.has_value());
            }
            track_delete_all(list_);
        }
    }
}

// A descriptor that ends early, at the start of each piece and of each optional
// stretch. The footer's 8 bytes are read as descriptor bytes before the end of the file
// is met; at each of these places they are not enough for the next read or skip.
TEST_F(CdiReader, DescriptorEndingEarlyIsAnUnexpectedEndOfFile) {
    struct Cut {
        const char* before;
        std::size_t at;
    };
    // Offsets in a version 5 descriptor with one session holding one track that has every
    // optional stretch and a 255-byte name.
    const Cut cuts[] = {{"piece A", 4},
                        {"piece A's stretch", 8},
                        {"piece B", 16},
                        {"the name", 41},
                        {"piece C", 296},
                        {"piece C's stretch", 319},
                        {"piece D", 327},
                        {"piece E", 416},
                        {"piece E's stretch", 425},
                        {"the session trailer", 503}};
    cdi_track t = cdi_filled_track(0, cdi_2352, 0, 2, 5);
    t.name = std::string(255, 'x');
    t.long_a = t.long_c = t.long_e = true;
    cdi_image image = cdi_disc(cdi_v5, {{t}});
    ASSERT_EQ(support::cdi_descriptor(image).size(), 516u);

    for (const Cut& cut : cuts) {
        image.header_size = cut.at;
        const auto path = dir / "cut.cdi";
        support::write_cdi(path, image);
        const auto r = parse(list_, path);
        EXPECT_FALSE(r.ok) << "before " << cut.before;
        EXPECT_EQ(r.out, "Image has 1 session(s)\nSession 1 has 1 track(s)\n") << cut.before;
        EXPECT_EQ(r.err, path.string() + ": Unexpected end of file\n") << "before " << cut.before;
        track_delete_all(list_);
    }
}

// --- Conversions through the real executable -------------------------------------

// A raw track of the model, carrying the last `carried` sectors of its stored pregap.
support::model_track model_of(const cdi_track& t, std::uint8_t number, std::uint8_t session,
                              std::uint32_t carried = 0) {
    support::model_track m;
    m.number = number;
    m.session = session;
    m.ctrl = t.ctrl;
    m.fad = t.lba + 150;
    m.pregap = carried;
    const auto first = t.data.begin() + static_cast<std::ptrdiff_t>(t.pregap - carried) * 2352;
    m.raw.assign(first, first + static_cast<std::ptrdiff_t>(carried + t.length) * 2352);
    return m;
}

std::uint32_t le32_at(const bytes& b, std::size_t at) {
    return std::uint32_t{b.at(at)} | std::uint32_t{b.at(at + 1)} << 8 |
           std::uint32_t{b.at(at + 2)} << 16 | std::uint32_t{b.at(at + 3)} << 24;
}

TEST(CdiConvert, MultiSessionAudioDiscInEveryVersion) {
    for (const std::uint32_t version : {cdi_v4, cdi_v5, cdi_v6}) {
        SCOPED_TRACE(testing::Message() << std::hex << version);
        support::temp_dir dir;
        cdi_track t1 = cdi_filled_track(0, cdi_2352, 0, 10, 11);
        cdi_track t2 = cdi_filled_track(0, cdi_2352, 20, 10, 12, 2);
        t2.name = std::string(255, 'b');
        t2.long_a = t2.long_c = t2.long_e = true;
        cdi_track t3 = cdi_filled_track(0, cdi_2352, 40, 10, 13, 3);
        t3.long_c = true;
        support::write_cdi(dir / "disc.cdi", cdi_disc(version, {{t1, t2}, {t3}}));

        const auto r = support::run_discconv_on_terminal({"disc.cdi", "disc.img"}, dir.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, recognised +
                             "Image has 2 session(s)\nSession 1 has 2 track(s)\n"
                             "Session 2 has 1 track(s)\n" +
                             // 10, 2 + 10 and 3 + 10 sectors: the carried pregaps count
                             progress_line(1, 3, 0) + progress_line(1, 3, 28) +
                             progress_line(2, 3, 28) + progress_line(2, 3, 62) +
                             progress_line(3, 3, 62) + progress_line(3, 3, 100) + progress_erase() +
                             "Conversion complete\n");
        // Tracks 2 and 3 carry their stored pregaps (2 and 3 sectors) in the holes
        // in front of them.
        EXPECT_EQ(support::read_file(dir / "disc.img"),
                  support::expected_image(
                      {model_of(t1, 1, 0), model_of(t2, 2, 0, 2), model_of(t3, 3, 1, 3)}));
    }
}

// An audio track of 100 stored sectors, then a Mode 1 track behind a 150-sector stored
// pregap: the pregap starts at byte 100 x 2352 = 235200, the track at 235200 + 150 x 2048.
// The hole in front of the track holds the whole pregap, so it is carried.
TEST(CdiConvert, CookedTrackBehindPregapReadsFromTheRunningOffset) {
    support::temp_dir dir;
    const cdi_track audio = cdi_filled_track(0, cdi_2352, 0, 100, 21);
    const cdi_track mode1 = cdi_filled_track(1, cdi_2048, 250, 4, 22, 150);
    support::write_cdi(dir / "disc.cdi", cdi_disc(cdi_v5, {{audio, mode1}}));

    const auto r = support::run_discconv({"disc.cdi", "disc.img"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const bytes file = support::read_file(dir / "disc.cdi");
    const bytes out = support::read_file(dir / "disc.img");

    // The layout from the model, with the Mode 1 track's user data in place; the rest of
    // its sectors is synthesised and not compared here.
    support::model_track data_model;
    data_model.number = 2;
    data_model.ctrl = 4;
    data_model.fad = 400;
    data_model.pregap = 150;
    constexpr std::size_t sectors = 154;
    data_model.raw.assign(sectors * 2352, 0);
    for (std::size_t i = 0; i < sectors; ++i) {
        const auto from = file.begin() + 235200 + static_cast<std::ptrdiff_t>(i * 2048);
        std::copy(from, from + 2048,
                  data_model.raw.begin() + static_cast<std::ptrdiff_t>(i * 2352 + 16));
    }
    const bytes expected = support::expected_image({model_of(audio, 1, 0), data_model});
    ASSERT_EQ(out.size(), expected.size());
    bytes masked = out;
    const std::size_t data_start = std::size_t{le32_at(expected, 32 + 8 + 4)} * 512;
    for (std::size_t i = 0; i < sectors; ++i) {
        const std::size_t sector = data_start + i * 2352;
        std::copy_n(expected.begin() + static_cast<std::ptrdiff_t>(sector), 16,
                    masked.begin() + static_cast<std::ptrdiff_t>(sector));
        std::copy_n(expected.begin() + static_cast<std::ptrdiff_t>(sector + 2064), 2352 - 2064,
                    masked.begin() + static_cast<std::ptrdiff_t>(sector + 2064));
    }
    EXPECT_EQ(masked, expected);
}

// The same disc, with every stored layout, as version 4 with no optional stretches, as
// version 5 with all of them and long names, and as version 6 with some.
TEST(CdiConvert, SameDiscInEveryVersionGivesTheSameImage) {
    const auto disc = [](std::uint32_t version, bool long_pieces) {
        std::vector<cdi_track> tracks{cdi_filled_track(0, cdi_2352, 0, 5, 31),
                                      cdi_filled_track(1, cdi_2048, 10, 6, 32, 2),
                                      cdi_filled_track(2, cdi_2048, 30, 7, 33, 1),
                                      cdi_filled_track(2, cdi_2336, 50, 3, 34, 4)};
        for (std::size_t i = 0; i < tracks.size(); ++i) {
            tracks[i].name = long_pieces ? std::string(255 - i, 'a') : "";
            tracks[i].long_a = long_pieces;
            tracks[i].long_c = long_pieces || i % 2 == 0;
            tracks[i].long_e = long_pieces || i % 2 == 1;
        }
        return cdi_disc(version, {{tracks[0], tracks[1]}, {tracks[2], tracks[3]}});
    };
    support::temp_dir dir;
    support::write_cdi(dir / "v4.cdi", disc(cdi_v4, false));
    support::write_cdi(dir / "v5.cdi", disc(cdi_v5, true));
    support::write_cdi(dir / "v6.cdi", disc(cdi_v6, false));
    ASSERT_NE(support::read_file(dir / "v4.cdi"), support::read_file(dir / "v5.cdi"));

    const auto v4 = support::run_discconv({"v4.cdi", "v4.img"}, dir.path());
    ASSERT_EQ(v4.status, 0) << v4.err;
    const bytes image = support::read_file(dir / "v4.img");
    for (const char* name : {"v5", "v6"}) {
        const auto r = support::run_discconv(
            {std::string(name) + ".cdi", std::string(name) + ".img"}, dir.path());
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        EXPECT_EQ(r.out, v4.out) << name;
        EXPECT_EQ(support::read_file(dir / (std::string(name) + ".img")), image) << name;
    }
}

// The first track occupies more than 4 GiB of the image, so the second track's sectors
// and a version 6 descriptor after them lie beyond 4 GiB. Unwritten stretches are holes.
TEST(CdiConvert, TrackDataBeyond4GiB) {
    constexpr std::uint32_t huge = 1826200; // x 2352 = 4295222400 bytes, past 2^32
    cdi_track first = cdi_filled_track(0, cdi_2352, 0, 10, 41);
    first.total = huge;
    const cdi_track second = cdi_filled_track(0, cdi_2352, 100, 10, 42, 2);
    const bytes expected =
        support::expected_image({model_of(first, 1, 0), model_of(second, 2, 0, 2)});

    struct Case {
        std::uint32_t version;
        std::optional<std::uint64_t> header_position;
    };
    // Version 6: the descriptor after the data, found from the end of a file beyond
    // 4 GiB. Version 5: the descriptor in the unused part of the first track's stretch.
    for (const Case c : {Case{cdi_v6, std::nullopt}, Case{cdi_v5, 10 * 2352}}) {
        SCOPED_TRACE(testing::Message() << std::hex << c.version);
        support::temp_dir dir;
        cdi_image image = cdi_disc(c.version, {{first, second}});
        image.header_position = c.header_position;
        support::write_cdi(dir / "big.cdi", image);
        ASSERT_GT(std::filesystem::file_size(dir / "big.cdi"), std::uint64_t{1} << 32);

        const auto r = support::run_discconv({"big.cdi", "big.img"}, dir.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(support::read_file(dir / "big.img"), expected);
    }
}

// One row per way the reader refuses an image, each run end to end: exit status 1, the
// exact error, and what reached standard output before it.
TEST(CdiConvert, MalformedImages) {
    const std::string one_track = "Image has 1 session(s)\nSession 1 has 1 track(s)\n";
    const auto with_track = [](auto change) {
        return [change](cdi_image& image) { change(image.sessions[0].tracks[0]); };
    };
    const auto layout = [&](std::uint8_t mode, std::uint8_t size_code) {
        return with_track([=](cdi_track& t) {
            t.mode = mode;
            t.size_code = size_code;
            t.data.resize(t.total * support::cdi_sector_size(size_code));
        });
    };
    struct Case {
        const char* name;
        std::function<void(cdi_image&)> change;
        std::string out; // after the line naming the layout
        std::string err; // "PATH" stands for the image's path
    };
    const Case cases[] = {
        {"header position beyond the end of the file",
         [](cdi_image& i) { i.footer_offset = 0x7FFFFFFF; }, "", "PATH: Unexpected end of file\n"},
        {"version 6 header offset larger than the file",
         [](cdi_image& i) {
             i.version = cdi_v6;
             i.footer_offset = 0xFFFFFFF0;
         },
         "", "PATH: Unexpected end of file\n"},
        {"descriptor ending inside piece D", [](cdi_image& i) { i.header_size = 57 + 40; },
         one_track, "PATH: Unexpected end of file\n"},
        {"no sessions", [](cdi_image& i) { i.session_count = 0; }, "", "No sessions in image\n"},
        {"no tracks in the second session",
         [](cdi_image& i) {
             i.sessions.push_back(i.sessions[0]);
             i.sessions[1].track_count = 0;
         },
         "Image has 2 session(s)\nSession 1 has 1 track(s)\n", "No tracks in session 2\n"},
        // After the one session there is only the footer, whose first two bytes (05 00) are
        // read as the next track count; the walk then meets the end of the file.
        {"more sessions than the image holds", [](cdi_image& i) { i.session_count = 0xFFFF; },
         "Image has 65535 session(s)\nSession 1 has 1 track(s)\nSession 2 has 5 track(s)\n",
         "PATH: Unexpected end of file\n"},
        {"more tracks than the session holds",
         [](cdi_image& i) { i.sessions[0].track_count = 0xFFFF; },
         "Image has 1 session(s)\nSession 1 has 65535 track(s)\n",
         "PATH: Unexpected end of file\n"},
        {"first start mark differs", with_track([](cdi_track& t) { t.first_mark[2] = 0; }),
         one_track, "Track start mark not identified\n"},
        {"second start mark differs", with_track([](cdi_track& t) { t.second_mark[9] = 0xFE; }),
         one_track, "Track start mark not identified\n"},
        {"sector size code 3", layout(0, 3), one_track, "Unknown sector size encountered\n"},
        {"sector size code 3, unknown mode", layout(7, 3), one_track,
         "Unknown sector size encountered\n"},
        {"audio in 2048-byte sectors", layout(0, cdi_2048), one_track,
         "Invalid sector size for audio track\n"},
        {"audio in 2336-byte sectors", layout(0, cdi_2336), one_track,
         "Invalid sector size for audio track\n"},
        {"mode 1 in 2336-byte sectors", layout(1, cdi_2336), one_track,
         "Invalid sector size for mode 1 track\n"},
        {"mode 1 in 2352-byte sectors", layout(1, cdi_2352), one_track,
         "Invalid sector size for mode 1 track\n"},
        {"mode 2 in 2352-byte sectors", layout(2, cdi_2352), one_track,
         "Invalid sector size for mode 2 track\n"},
        {"mode 3", layout(3, cdi_2048), one_track, "Invalid track mode\n"},
        {"track length 0xFFFFFFFF", with_track([](cdi_track& t) { t.length = 0xFFFFFFFF; }),
         one_track, "Invalid sector count passed to track_data_from_file\n"},
        {"track data beyond the end of the file", with_track([](cdi_track& t) { t.length = 1000; }),
         one_track + progress_line(1, 1, 0) + progress_erase(),
         "Incomplete read from input file\nDIR/bad.cdi: file ends at sector 2 of 1000\n"},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        support::temp_dir dir;
        cdi_track t = cdi_filled_track(0, cdi_2352, 0, 2, 51);
        t.name = "x";
        cdi_image image = cdi_disc(cdi_v5, {{t}});
        c.change(image);
        support::write_cdi(dir / "bad.cdi", image);

        const auto r = support::run_discconv_on_terminal({"bad.cdi", "bad.img"}, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, recognised + c.out);
        std::string err = c.err;
        if (err.starts_with("PATH")) {
            err.replace(0, 4, "bad.cdi");
        }
        if (const auto at = err.find("DIR/"); at != std::string::npos) {
            err.replace(at, 3, dir.path().string());
        }
        EXPECT_EQ(r.err, err);
    }
}

} // namespace
