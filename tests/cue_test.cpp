// Cue sheets end to end: the real executable on sheets and data files built in temp
// folders, checked against the independent image model and against GDI descriptors of
// the same discs.
#include "conversion_checks.hpp"
#include "cue/cue.hpp"
#include "cue_writer.hpp"
#include "gdi_writer.hpp"
#include "sector_checks.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using namespace support;

// Bytes in one full CD sector. Nearly all sizes below are a sector count times this value, so the
// byte offsets into a data file stay on sector boundaries.
constexpr std::uint32_t raw_size = 2352;

// Copies whole sectors, with both positions counted in sectors and not in bytes: slice(hd, 200,
// 240) gives bytes 470400 up to, but not including, 1034880. There is no bounds check, so the
// caller must keep first_sector + sectors within the buffer. The conversion to ptrdiff_t comes
// before the multiplication, so the byte offset is computed in the wider type.
bytes slice(const bytes& b, std::uint32_t first_sector, std::uint32_t sectors,
            std::uint32_t size = raw_size) {
    return bytes(b.begin() + std::ptrdiff_t{first_sector} * size,
                 b.begin() + std::ptrdiff_t{first_sector + sectors} * size);
}

// The first buffer is taken by value and grown, so the caller's own copy is unchanged and calls
// can be nested to join several pieces in order.
bytes concat(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Calls the recogniser directly on an open file instead of running the executable, so a sheet that
// would be refused later can still count as recognised here.
TEST(CueRecognition, FirstCommand) {
    struct Case {
        std::string head;
        bool recognised;
    };
    // The byte order mark is a separate literal because an F right after \xBF would be read as a
    // further hex digit of the escape. The two runs of blank lines bound how far the check looks:
    // 200 newlines before FILE are accepted, 100000 are not.
    const Case cases[] = {
        {"FILE \"a.bin\" BINARY\n", true},
        {"\xEF\xBB\xBF"
         "FILE a.bin BINARY\r\n",
         true},
        {"\n  \t\nrem made by a ripper\nREM GENRE Rock\ncatalog 0000000000000\n", true},
        {"TITLE \"x\"\n", true},
        {"TRACK 01 AUDIO\n", true}, // recognised, then refused with its line
        {"REM only comments\n", true},
        {"Title: my notes\n", false},
        {"FILES a b\n", false},
        {"REM x\n@echo off\n", false},
        {"hello world\n", false},
        {"\n\n", false},
        {"", false},
        {"3\n1 0 4 2352 t.bin 0\n", false},
        {"FILE \"a.bin\x01\" BINARY\n", false},
        {"\x00\x01\x02\x03", false},
        // Judged by bytes, not lines: many short blank lines, a few KiB of comments.
        {std::string(200, '\n') + "FILE a.bin BINARY\n", true},
        {[] {
             // Builds 60 comment lines of 116 bytes, line ending included, which puts the FILE
             // command 6960 bytes into the text. The check has to look at least that far.
             std::string t;
             for (int i = 0; i < 60; ++i) {
                 t += "REM COMMENT \"" + std::string(100, 'c') + "\"\r\n";
             }
             return t + "FILE a.bin BINARY\n";
         }(),
         true},
        {std::string(100000, '\n') + "FILE a.bin BINARY\n", false},
    };
    temp_dir dir;
    for (const auto& c : cases) {
        write_text(dir / "d.cue", c.head);
        std::FILE* f = std::fopen((dir / "d.cue").c_str(), "r");
        // A fatal assertion, since the recogniser and fclose below both need an open file.
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(cue_check_file(f), c.recognised) << c.head;
        std::fclose(f);
    }
}

// Redump's form: one raw file per track, every later track's pregap stored at the start
// of its own file, metadata the converter ignores.
TEST(CueConversion, RedumpDiscMatchesTheModel) {
    temp_dir dir;
    std::vector<cue_file> files = {cue_filled_file("Game (Track 1).bin", 1, "MODE1/2352", 40, 1)};
    files[0].before = {"REM GENRE Game", "CATALOG 0000000000000", "PERFORMER \"Someone\"",
                       "TITLE \"Game\""};
    // Audio sectors that follow the 150 pregap sectors in the files of tracks 2 to 4. The files
    // are therefore 180, 167 and 175 sectors long, the counts expected on standard output below.
    const std::uint32_t bodies[] = {30, 17, 25};
    for (unsigned k = 2; k <= 4; ++k) {
        cue_file f = cue_filled_file("Game (Track " + std::to_string(k) + ").bin", k, "AUDIO",
                                     150 + bodies[k - 2], k);
        // INDEX times are sectors within the track's own file: the pregap fills sectors 0 to 149
        // and the music starts at 150.
        f.tracks[0].indexes = {{0, 0}, {1, 150}};
        f.tracks[0].flags = "DCP";
        f.tracks[0].before = {"    ISRC ABCDE1234567", "    TITLE \"Song\""};
        files.push_back(f);
    }
    const auto cue = write_cue(dir.path(), "Game.cue", files, /*crlf=*/true);

    std::vector<model_track> tracks = {model(1, 4, 150, files[0].data)};
    // Disc address (FAD, which is LBA + 150) where the next file begins. It starts at 190, after
    // the 40 data sectors, then moves to 370 and 537, so INDEX 01 of tracks 2 to 4 falls at 340,
    // 520 and 687.
    std::uint32_t next = 150 + 40;
    for (unsigned k = 2; k <= 4; ++k) {
        // The address passed is that of INDEX 01, while the data is the whole file with its
        // pregap; the last argument says how many leading sectors lie before that address. Control
        // value 2 is the copy-permitted bit that the DCP flag sets.
        tracks.push_back(model(k, 2, next + 150, files[k - 1].data, 150));
        next += 150 + bodies[k - 2];
    }
    const auto r = run_discconv_on_terminal({cue.string(), (dir / "out.img").string()});
    ASSERT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected_stdout("CUE", {{1, 40}, {2, 180}, {3, 167}, {4, 175}}));
    // Compared with the model byte for byte, so headers and padding count as well as the sector
    // data.
    const auto image = read_file(dir / "out.img");
    EXPECT_EQ(image, expected_image(tracks));
    EXPECT_EQ(image[7], 2) << "regions: the data track, then every audio track";
}

// A GD-ROM as Redump and as a GDI descriptor give the same image: the file after
// REM HIGH-DENSITY AREA begins at LBA 45000 and its tracks are in the second TOC.
TEST(CueConversion, GdRomMatchesItsGdiDescriptor) {
    temp_dir dir;
    // The last file holds 520 sectors: 200 of track 3, 90 of track 4, then 150 of pregap and 80 of
    // body for track 5. The indexes below are running sums of these: 200, 290 and 440.
    std::vector<cue_file> files = {
        cue_filled_file("t1.bin", 1, "MODE1/2352", 300, 1),
        cue_filled_file("t2.bin", 2, "AUDIO", 60, 2),
        cue_filled_file("t345.bin", 3, "MODE1/2352", 200 + 90 + 150 + 80, 3),
    };
    files[0].before = {"REM SINGLE-DENSITY AREA"};
    files[2].before = {"REM HIGH-DENSITY AREA"};
    // The high-density area is one file of three tracks; track 5's pregap is stored.
    cue_track t4;
    t4.number = 4;
    t4.indexes = {{1, 200}};
    cue_track t5;
    t5.number = 5;
    t5.indexes = {{0, 290}, {1, 440}};
    files[2].tracks.push_back(t4);
    files[2].tracks.push_back(t5);
    const auto cue = write_cue(dir.path(), "gd.cue", files);

    // The GDI has no pregaps: track 5's stored pregap ends track 4's file instead.
    const bytes& hd = files[2].data;
    gdi_entry g3 = gdi_filled_entry(3, 45000, 4, 0, 0);
    g3.data = slice(hd, 0, 200);
    // Track 4 takes 240 sectors here, its own 90 plus the 150 of track 5's pregap, so that track 5
    // can start at LBA 45440 with its INDEX 01.
    gdi_entry g4 = gdi_filled_entry(4, 45200, 0, 0, 0);
    g4.data = slice(hd, 200, 240);
    gdi_entry g5 = gdi_filled_entry(5, 45200 + 240, 0, 0, 0);
    g5.name = "t345.bin";
    // A byte offset, unlike the sector positions of the sheet: track 5 is read from the sheet's
    // own data file, starting 1034880 bytes in. That file must already exist, so write_cue has to
    // run before write_gdi.
    g5.offset = 440 * raw_size;
    g5.write_data = false;
    std::vector<gdi_entry> entries = {gdi_filled_entry(1, 0, 4, 0, 0),
                                      gdi_filled_entry(2, 300, 0, 0, 0), g3, g4, g5};
    // Tracks 1 and 2 share the files of the sheet. Track 2's LBA of 300 is the length of t1.bin in
    // sectors.
    for (unsigned k = 0; k < 2; ++k) {
        entries[k].name = files[k].name;
        entries[k].write_data = false;
    }
    const auto gdi = write_gdi(dir.path(), "gd.gdi", entries);

    const auto from_cue = convert_ok(cue, dir, "cue.img");
    EXPECT_EQ(from_cue, convert_ok(gdi, dir, "gdi.img"));
    // Stops the test before the indexing below if the image is too short for it.
    ASSERT_GT(from_cue.size(), 8u);
    EXPECT_EQ(from_cue[4], 0x80) << "two TOCs";
}

// One FILE holding tracks of different sector sizes, a stored pregap inside it and a
// partial sector at its end, followed by more FILEs: the same disc as GDI.
TEST(CueConversion, TracksOfMixedSizesInOneFile) {
    temp_dir dir;
    // Index times count sectors from the start of the FILE, whatever size those sectors have.
    // Track 2 at 00:01:25 is sector 100, which lies at byte 100 * 2048 = 204800; track 3's INDEX
    // 00 at sector 150 lies 50 * 2352 bytes further, at 322400. Using one sector size for the
    // whole file would misplace both.
    const bytes cooked = pattern(100 * 2048, 1);
    const bytes raw2 = pattern(50 * raw_size, 2);
    const bytes raw3 = pattern(100 * raw_size, 3); // 30 pregap sectors, then 70
    write_file(dir / "all.bin", concat(concat(concat(cooked, raw2), raw3), pattern(1000, 9)));
    const bytes audio = pattern(40 * raw_size, 4);
    write_file(dir / "b.bin", audio);
    write_file(dir / "c.cdg", pattern(20 * 2448, 5));
    write_file(dir / "m2.bin", pattern(12 * 2336, 6));
    // Mixed case, tabs and unquoted names are part of the test: the commands and modes must be
    // read the same way in all these forms.
    write_text(dir / "mixed.cue", "file all.bin binary\n"
                                  "\ttrack 01 mode1/2048\n"
                                  "\t\tindex 01 00:00:00\n"
                                  "  Track 02 Mode1/2352\n"
                                  "    Index 01 00:01:25\n"
                                  "  TRACK 03 MODE1/2352\n"
                                  "    INDEX 00 00:02:00\n"
                                  "    INDEX 01 00:02:30\n"
                                  "FILE \"b.bin\" BINARY\n"
                                  "  TRACK 04 AUDIO\n"
                                  "    INDEX 01 00:00:00\n"
                                  "FILE c.cdg BINARY\n"
                                  "  TRACK 05 CDG\n"
                                  "    INDEX 01 00:00:00\n"
                                  "FILE m2.bin BINARY\n"
                                  "  TRACK 06 CDI/2336\n"
                                  "    INDEX 01 00:00:00\n");

    write_file(dir / "g1.iso", cooked);
    // The 30 pregap sectors of track 3 move to the end of track 2's file, since the descriptor has
    // no pregaps. Track 2 is then 80 sectors long, which puts track 3 at LBA 180; the 70, 40 and
    // 20 sectors that follow give 250, 290 and 310.
    write_file(dir / "g2.bin", concat(raw2, slice(raw3, 0, 30)));
    write_file(dir / "g3.bin", slice(raw3, 30, 70));
    std::vector<gdi_entry> entries = {
        gdi_filled_entry(1, 0, 4, 0, 0, 2048),   gdi_filled_entry(2, 100, 4, 0, 0),
        gdi_filled_entry(3, 180, 4, 0, 0),       gdi_filled_entry(4, 250, 0, 0, 0),
        gdi_filled_entry(5, 290, 0, 0, 0, 2448), gdi_filled_entry(6, 310, 4, 0, 0, 2336)};
    const char* names[] = {"g1.iso", "g2.bin", "g3.bin", "b.bin", "c.cdg", "m2.bin"};
    for (std::size_t k = 0; k < entries.size(); ++k) {
        // The data files were written above and some are shared with the sheet, so write_gdi must
        // not replace them with the entries' own filler data.
        entries[k].name = names[k];
        entries[k].write_data = false;
    }
    const auto gdi = write_gdi(dir.path(), "mixed.gdi", entries);
    // The partial sector is left out with a warning.
    const auto r = run_discconv({(dir / "mixed.cue").string(), (dir / "cue.img").string()});
    EXPECT_EQ(r.status, 0);
    // The warning carries the line of the FILE command, not of the last track in it, and the
    // conversion still succeeds.
    EXPECT_EQ(r.err, (dir / "mixed.cue").string() + ":1: " + (dir / "all.bin").string() +
                         ": ignoring 1000 bytes after the last whole sector\n");
    EXPECT_EQ(read_file(dir / "cue.img"), convert_ok(gdi, dir, "gdi.img"));
}

// Twelve audio tracks with 2-second gaps, stored in one file or generated, and a
// POSTGAP: either way the disc is one region.
TEST(CueConversion, AudioCdWithGapsIsOneRegion) {
    // Builds the same twelve-track layout twice in one loop: once as a single file with the gaps
    // recorded in it, once as a file per track with the gaps given by PREGAP. The gap contents
    // differ (pattern against zeros), so each image is checked against its own model and not
    // against the other.
    temp_dir dir;
    const auto body = [](unsigned k) { return 20 + k; };

    cue_file stored;
    stored.name = "cd.bin";
    std::vector<cue_file> unstored;
    std::vector<model_track> stored_model;
    std::vector<model_track> unstored_model;
    // Position within cd.bin, in sectors. It advances in step with the disc address below, which
    // stays 150 ahead. Track 2, for example, has INDEX 00 at 21 and INDEX 01 at 171, so its FAD is
    // 321.
    std::uint32_t at = 0;
    std::uint32_t fad = 150;
    for (unsigned k = 1; k <= 12; ++k) {
        // Track 1 gets no gap of its own, and its index list below has no INDEX 00 for that
        // reason.
        const std::uint32_t gap = k == 1 ? 0 : 150;
        const bytes gap_data = pattern(std::size_t{gap} * raw_size, 100 + k);
        const bytes body_data = pattern(std::size_t{body(k)} * raw_size, k);
        stored.data = concat(concat(stored.data, gap_data), body_data);
        cue_track t;
        t.number = k;
        t.indexes = gap == 0 ? std::vector<cue_index>{{1, at}}
                             : std::vector<cue_index>{{0, at}, {1, at + gap}};
        stored.tracks.push_back(t);
        at += gap + body(k);

        // Created with zero sectors because the contents are replaced on the next line by the same
        // body bytes that go into cd.bin.
        cue_file own = cue_filled_file("t" + std::to_string(k) + ".bin", k, "AUDIO", 0, 0);
        own.data = body_data;
        own.tracks[0].pregap = gap;
        // Just the last track has a postgap. On an earlier track it would move the tracks after
        // it, and the address step at the end of the loop, which leaves postgaps out, would no
        // longer fit both layouts.
        const std::uint32_t postgap = k == 12 ? 10 : 0;
        own.tracks[0].postgap = postgap;
        unstored.push_back(own);

        stored_model.push_back(model(k, 0, fad + gap, concat(gap_data, body_data), gap));
        // Generated gaps must appear in the image as zero sectors, before the body for the pregap
        // and after it for the postgap, although the data files hold neither.
        unstored_model.push_back(model(k, 0, fad + gap,
                                       concat(concat(bytes(gap_data.size(), 0), body_data),
                                              bytes(std::size_t{postgap} * raw_size, 0)),
                                       gap));
        fad += gap + body(k);
    }
    const auto a = convert_ok(write_cue(dir.path(), "stored.cue", {stored}), dir, "a.img");
    const auto b = convert_ok(write_cue(dir.path(), "unstored.cue", unstored), dir, "b.img");
    EXPECT_EQ(a, expected_image(stored_model));
    EXPECT_EQ(b, expected_image(unstored_model));
    ASSERT_GT(a.size(), 8u);
    ASSERT_GT(b.size(), 8u);
    EXPECT_EQ(a[7], 1);
    EXPECT_EQ(b[7], 1);
}

// The pregap of a track may end the previous FILE (one file per track, pregap at its
// tail), with INDEX 01 at the start of the track's own file.
TEST(CueConversion, PregapAtTheEndOfThePreviousFile) {
    temp_dir dir;
    const bytes one = pattern(60 * raw_size, 1); // 45 sectors of track 1, 15 of pregap
    const bytes two = pattern(30 * raw_size, 2);
    cue_file a;
    a.name = "01.bin";
    a.data = one;
    // Left at its defaults, which serve as track 1 with INDEX 01 at the start of the file.
    cue_track t1;
    cue_track t2;
    t2.number = 2;
    // Track 2 has just its INDEX 00 in this file, at sector 45; its INDEX 01 comes from the next
    // FILE.
    t2.indexes = {{0, 45}};
    a.tracks = {t1, t2};
    cue_file b;
    b.name = "02.bin";
    b.data = two;
    cue_track rest;
    // The entry numbered 0 continues track 2 instead of starting a track: its INDEX 01 at sector 0
    // belongs to the track left open by the previous FILE.
    rest.number = 0;
    b.tracks = {rest};
    const auto cue = write_cue(dir.path(), "eac.cue", {a, b});
    const auto image = convert_ok(cue, dir);
    // Track 2 joins data from both files: 15 pregap sectors from the end of the first, then the 30
    // of the second. Its address is that of INDEX 01, 150 + 45 + 15 = 210.
    EXPECT_EQ(image, expected_image({model(1, 0, 150, slice(one, 0, 45)),
                                     model(2, 0, 150 + 60, concat(slice(one, 45, 15), two), 15)}));
}

// Generated gap sectors of a data track are complete sectors of its mode, addressed
// where they lie; those of an audio track are silence.
TEST(CueConversion, GeneratedGapsOfDataTracks) {
    struct Case {
        const char* mode;
        std::uint32_t size;
        std::uint8_t mode_byte;
    };
    const Case cases[] = {{"MODE1/2048", 2048, 1}, {"MODE1/2352", 2352, 1}, {"MODE2/2352", 2352, 2},
                          {"MODE2/2048", 2048, 2}, {"MODE2/2324", 2324, 2}, {"AUDIO", 2352, 0}};
    for (const auto& c : cases) {
        temp_dir dir;
        // Three stored sectors between two generated ones on either side make seven: 0 and 1 are
        // the pregap, 2 to 4 the body, 5 and 6 the postgap.
        cue_file f = cue_filled_file("d.bin", 1, c.mode, 3, 7, c.size);
        f.tracks[0].pregap = 2;
        f.tracks[0].postgap = 2;
        const auto image = convert_ok(write_cue(dir.path(), "d.cue", {f}), dir);
        // The expected size is the same for all the modes, since sectors of 2048 or 2324 bytes are
        // also stored as 2352. Seven sectors are 16464 bytes, rounded up to 33 blocks of 512
        // (16896), after 1024 bytes that precede the sector data: 17920 in total.
        ASSERT_EQ(image.size(), 1024 + ((7 * raw_size + 511) / 512) * 512) << c.mode;
        // Track 1 starts at FAD 150 + 2: its PREGAP moves INDEX 01.
        EXPECT_EQ(image[512 + 3], 152) << c.mode;
        // Visits the generated sectors and skips the stored ones, whose contents are filler and
        // not zeros.
        for (const unsigned s : {0u, 1u, 5u, 6u}) {
            const auto sector = std::span<const std::uint8_t, 2352>(
                image.data() + 1024 + std::size_t{s} * raw_size, raw_size);
            if (c.mode_byte == 0) {
                EXPECT_TRUE(std::all_of(sector.begin(), sector.end(),
                                        [](std::uint8_t x) { return x == 0; }))
                    << c.mode << " sector " << s;
                // Silence has no sync pattern or header, so the checks below would not apply to an
                // audio sector.
                continue;
            }
            // Sector 0 is the first pregap sector, at FAD 150, not the sector of INDEX 01. A
            // header counts minutes, seconds and frames from the same origin as the FAD, so sector
            // 5 has FAD 155 and the address 00:02:05.
            const std::uint32_t sector_fad = 150 + s;
            EXPECT_EQ(sector[0], 0x00);
            EXPECT_TRUE(std::all_of(sector.begin() + 1, sector.begin() + 11,
                                    [](std::uint8_t x) { return x == 0xFF; }));
            EXPECT_EQ(sector[12], 0x00) << c.mode << " minute";
            EXPECT_EQ(sector[13], sector_fad / 75 == 2 ? 0x02 : 0x00);
            // Header addresses are in BCD: tens in the high four bits, units in the low four. For
            // sector 6, FAD 156 gives frame 6 and the byte 0x06.
            EXPECT_EQ(sector[14], (sector_fad % 75 / 10) << 4 | sector_fad % 75 % 10)
                << c.mode << " frame of sector " << s;
            EXPECT_EQ(sector[15], c.mode_byte) << c.mode;
            // Mode 1 has a fixed place for its error detection and correction data, so the sector
            // can be checked as a whole. Its 2048 user bytes run from 16 to 2063 and must be zero.
            if (std::string(c.mode).starts_with("MODE1")) {
                EXPECT_TRUE(sector_checks::failing_vectors(sector).empty()) << c.mode;
                EXPECT_TRUE(std::all_of(sector.begin() + 16, sector.begin() + 2064,
                                        [](std::uint8_t x) { return x == 0; }));
            }
        }
    }
}

// The same audio as BINARY, as MOTOROLA (big-endian samples) and as WAVE (the data
// chunk behind other chunks) gives the same image.
TEST(CueConversion, MotorolaAndWaveMatchBinary) {
    temp_dir dir;
    const cue_file data = cue_filled_file("d.bin", 1, "MODE1/2352", 10, 1);
    const bytes audio = pattern(200 * raw_size, 2);
    std::vector<std::filesystem::path> sheets;
    // The three files hold the same samples in different wrappings, so one expected image serves
    // for them all. The order here fixes the meaning of sheets[0] to sheets[2] below.
    for (const auto& [type, name, contents] :
         {std::tuple{"BINARY", "a.bin", audio}, std::tuple{"MOTOROLA", "a.be", swap_samples(audio)},
          std::tuple{"WAVE", "a.wav", wave_file(audio)}}) {
        cue_file f;
        f.name = name;
        f.type = type;
        f.data = contents;
        cue_track t2;
        t2.number = 2;
        // Sector 0 means the first sector of audio, also in the WAVE file, where other chunks come
        // before it. Counting from the start of the file would shift the sound and break the
        // comparison.
        t2.indexes = {{0, 0}, {1, 150}};
        cue_track t3;
        t3.number = 3;
        t3.indexes = {{0, 170}, {1, 180}};
        f.tracks = {t2, t3};
        sheets.push_back(write_cue(dir.path(), std::string(type) + ".cue", {data, f}));
    }
    const auto binary = convert_ok(sheets[0], dir, "0.img");
    // Track 3's pregap begins at sector 170 of the audio file, so track 2 owns sectors 0 to 169
    // and track 3 the last 30, 10 of them pregap. The INDEX 01 addresses are 310 and 340.
    EXPECT_EQ(binary, expected_image({model(1, 4, 150, data.data),
                                      model(2, 0, 150 + 10 + 150, slice(audio, 0, 170), 150),
                                      model(3, 0, 150 + 10 + 180, slice(audio, 170, 30), 10)}));
    EXPECT_EQ(convert_ok(sheets[1], dir, "1.img"), binary);
    EXPECT_EQ(convert_ok(sheets[2], dir, "2.img"), binary);
}

// Sessions: the first track of session 2 has INDEX 01 11400 sectors after the end of
// session 1 (a stored pregap counted inside), later tracks of the session follow it,
// and REM LEAD-OUT / LEAD-IN / PREGAP give other gaps.
TEST(CueConversion, SessionsAndTheirGaps) {
    temp_dir dir;
    cue_file s1 = cue_filled_file("s1.bin", 1, "AUDIO", 302, 1);
    s1.before = {"REM SESSION 01"};
    cue_file s2a = cue_filled_file("s2a.bin", 2, "MODE2/2352", 150 + 40, 2);
    s2a.before = {"REM SESSION 02"};
    // The stored pregap lies inside the 11400-sector distance and does not add to it: session 1
    // ends at FAD 452, the pregap starts at 11702 and INDEX 01 is at 11852.
    s2a.tracks[0].indexes = {{0, 0}, {1, 150}};
    cue_file s2b = cue_filled_file("s2b.bin", 3, "MODE2/2352", 25, 3);
    cue_file s3 = cue_filled_file("s3.bin", 4, "MODE1/2352", 30, 4);
    // The lead-out belongs to the session that is ending, so its line comes before REM SESSION 03,
    // while the lead-in and pregap lines follow it. The times are 750, 1500 and 75 sectors.
    s3.before = {"REM LEAD-OUT 00:10:00", "REM SESSION 03", "REM LEAD-IN 00:20:00",
                 "REM PREGAP 00:01:00"};
    const auto cue = write_cue(dir.path(), "multi.cue", {s1, s2a, s2b, s3});

    // Session 2 starts at LBA 302 + 11400 = 11702, as a Dreamcast CD-R does.
    const std::uint32_t t2 = 11702 + 150;
    // Session 2 ends after the 40 sectors of track 2's body and the 25 of track 3, at FAD 11917.
    // The three given gaps add 2325, which puts track 4 at 14242.
    const std::uint32_t t4 = t2 + 40 + 25 + 750 + 1500 + 75;
    std::vector<model_track> tracks = {model(1, 0, 150, s1.data), model(2, 4, t2, s2a.data, 150),
                                       model(3, 4, t2 + 40, s2b.data), model(4, 4, t4, s3.data)};
    // The model counts sessions from zero, the sheet from one.
    tracks[1].session = tracks[2].session = 1;
    tracks[3].session = 2;
    const auto image = convert_ok(cue, dir);
    EXPECT_EQ(image, expected_image(tracks));
    ASSERT_GT(image.size(), 8u);
    EXPECT_EQ(image[4], 0x20) << "multi-session";
}

TEST(CueConversion, DataFilesNextToTheSheet) {
    temp_dir dir;
    const auto sub = dir.path() / "sub";
    const bytes data = pattern(5 * raw_size, 3);
    const auto expected = expected_image({model(1, 4, 150, data)});

    // Named in another case, as on a Windows disc; found from another working folder.
    std::filesystem::create_directories(sub);
    write_file(sub / "isofs-m1.bin", data);
    write_text(sub / "isofs-m1.cue", "FILE \"ISOFS-M1.BIN\" BINARY\n"
                                     "  TRACK 01 MODE1/2352\n"
                                     "    INDEX 01 00:00:00\n");
    // Both paths are relative to the working folder, which is the parent of the sheet's folder.
    // The data file must therefore be looked up beside the sheet, while the output goes to the
    // working folder.
    auto r = run_discconv({"sub/isofs-m1.cue", "a.img"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "a.img"), expected);

    // An exact name wins over names that differ from it only in case; a line at the
    // length limit passes whatever its ending.
    write_file(sub / "TRACK.BIN", pattern(5 * raw_size, 4));
    write_file(sub / "track.bin", data);
    for (const std::string ending : {"\n", "\r\n"}) {
        // The first line is exactly 4096 bytes, 4 for "REM " and 4092 of filler. The line ending
        // is not counted, so the CRLF form has to pass too.
        write_text(sub / "exact.cue",
                   "REM " + std::string(4092, 'x') + ending + "FILE \"track.bin\" BINARY" + ending +
                       "  TRACK 01 MODE1/2352" + ending + "    INDEX 01 00:00:00" + ending);
        r = run_discconv({(sub / "exact.cue").string(), (dir / "exact.img").string()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(dir / "exact.img"), expected);
    }

    // A one-FILE sheet renamed with its data file: the sheet's own name with ".bin".
    write_file(sub / "renamed.bin", data);
    // No file has the name given here, so the conversion must fall back on the sheet's own name
    // with the extension replaced.
    write_text(sub / "renamed.cue", "FILE \"original name.bin\" BINARY\n"
                                    "  TRACK 01 MODE1/2352\n"
                                    "    INDEX 01 00:00:00\n");
    r = run_discconv({(sub / "renamed.cue").string(), (dir / "b.img").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "b.img"), expected);

    // The output may not be one of the data files.
    r = run_discconv({(sub / "renamed.cue").string(), (sub / "renamed.bin").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Output file \"" + (sub / "renamed.bin").string() + "\" is the input file \"" +
                         (sub / "renamed.bin").string() + "\"; refusing to overwrite it\n");
    // The contents are compared as well as the message, because the refusal must come before the
    // output is opened for writing and emptied.
    EXPECT_EQ(read_file(sub / "renamed.bin"), data);

    // Nor a file that holds no track's INDEX 01, only another track's pregap.
    write_file(sub / "gap.bin", bytes(2 * raw_size, 0));
    // Track 2 has its INDEX 00 in gap.bin and its INDEX 01 in the FILE after it, so a check of the
    // files where tracks start would miss gap.bin.
    write_text(sub / "split.cue", "FILE \"renamed.bin\" BINARY\n"
                                  "  TRACK 01 MODE1/2352\n"
                                  "    INDEX 01 00:00:00\n"
                                  "FILE \"gap.bin\" BINARY\n"
                                  "  TRACK 02 AUDIO\n"
                                  "    INDEX 00 00:00:00\n"
                                  "FILE \"renamed.bin\" BINARY\n"
                                  "    INDEX 01 00:00:00\n");
    r = run_discconv({(sub / "split.cue").string(), (sub / "gap.bin").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("refusing to overwrite it"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(sub / "gap.bin"), bytes(2 * raw_size, 0));
}

TEST(CueConversion, ManyDataFilesUnderALowDescriptorLimit) {
    // 120 data files, two per track, converted with at most 40 descriptors open: only
    // the files of the track being converted stay open.
    temp_dir dir;
    std::string sheet;
    for (unsigned t = 1; t <= 60; ++t) {
        for (unsigned half = 0; half < 2; ++half) {
            const std::string name = "f" + std::to_string(t) + "-" + std::to_string(half) + ".bin";
            // The pattern number is different for each of the 120 files, so a file opened in the
            // wrong order shows up in the image.
            write_file(dir / name, pattern(2 * raw_size, t * 2 + half));
            sheet += "FILE \"" + name + "\" BINARY\n";
            // The second file of a pair has no TRACK line and continues the open track with INDEX
            // 02, so every track spans two files.
            if (half == 0) {
                sheet +=
                    "  TRACK " + std::string(t < 10 ? "0" : "") + std::to_string(t) + " AUDIO\n";
            }
            sheet += "    INDEX 0" + std::to_string(half + 1) + " 00:00:00\n";
        }
    }
    write_text(dir / "many.cue", sheet);
    const bytes unlimited = convert_ok(dir / "many.cue", dir, "unlimited.img");
    // 60 tracks of two 2-sector files make 240 sectors, or 564480 bytes. The image must be larger
    // than that, so the reference cannot be a truncated one.
    ASSERT_EQ(unlimited.size() > 240 * raw_size, true);
    const auto r =
        run_program("/bin/sh", {"-c", "ulimit -n 40 && exec \"$0\" \"$@\"", discconv_path(),
                                (dir / "many.cue").string(), (dir / "limited.img").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "limited.img"), unlimited);
}

TEST(CueErrors, MalformedSheets) {
    const std::string head = "FILE t.bin BINARY\n  TRACK 01 AUDIO\n";
    const std::string one = head + "    INDEX 01 00:00:00\n";
    struct Case {
        std::string text;
        std::string error; // after "<sheet>:"; "@" stands for the folder and its '/'
    };
    // Some errors follow from sector sums. PREGAP 00:01:74 is 149 sectors, and the 2 between INDEX
    // 00 and INDEX 01 make 151, one over the session's 150. PREGAP 10:00:00 is 45000 sectors, and
    // the 4 of t.bin reach LBA 45004. A fault known only when a track ends, such as a missing
    // INDEX 01, is reported at the TRACK line and not where reading stopped.
    const Case cases[] = {
        {"REM nothing here\n", "1: No tracks in cue sheet"},
        {"FILE t.bin BINARY\n", "1: No tracks in cue sheet"},
        {"TRACK 01 AUDIO\n", "1: TRACK before FILE"},
        {"FILE t.bin BINARY\nINDEX 01 00:00:00\n", "2: INDEX before TRACK"},
        {"FILE t.bin BINARY\n  TRACK 01 MODE3/2352\n", "2: Unknown track mode \"MODE3/2352\""},
        {"FILE t.bin BINARY\n  TRACK 01\n", "2: Missing track mode"},
        {"FILE t.bin BINARY\n  TRACK 00 AUDIO\n", "2: Invalid track number \"00\""},
        {"FILE t.bin BINARY\n  TRACK 100 AUDIO\n", "2: Invalid track number \"100\""},
        {one + "  TRACK 01 AUDIO\n", "4: Track 01 follows track 01"},
        {"FILE t.bin BINARY\n  TRACK 03 AUDIO\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n",
         "4: Track 02 follows track 03"},
        {head + "    INDEX 01 00:60:00\n", "3: Invalid time \"00:60:00\" (mm:ss:ff)"},
        {head + "    INDEX 01 00:00:75\n", "3: Invalid time \"00:00:75\" (mm:ss:ff)"},
        {head + "    INDEX 01 1:2\n", "3: Invalid time \"1:2\" (mm:ss:ff)"},
        {head + "    INDEX 01 -1:00:00\n", "3: Invalid time \"-1:00:00\" (mm:ss:ff)"},
        {head + "    INDEX 01\n", "3: Missing time (mm:ss:ff)"},
        {head + "    INDEX 00 00:00:00\n", "2: Track 01 has no INDEX 01"},
        {head + "    INDEX 00 00:00:00\n  TRACK 02 AUDIO\n", "2: Track 01 has no INDEX 01"},
        {head + "    INDEX 02 00:00:00\n",
         "3: Track 01 begins with INDEX 02 instead of INDEX 00 or 01"},
        {head + "    INDEX 01 00:00:00\n    INDEX 01 00:00:01\n", "4: INDEX 01 follows INDEX 01"},
        {head + "    INDEX 00 00:00:00\n    INDEX 02 00:00:01\n", "4: INDEX 02 before INDEX 01"},
        {head + "    INDEX 01 00:00:02\n    INDEX 02 00:00:01\n",
         "4: INDEX 02 goes back before the previous INDEX of its FILE"},
        {one + "  TRACK 02 AUDIO\n    INDEX 01 00:00:05\n",
         "5: INDEX 01 lies beyond the end of its FILE (@t.bin)"},
        // Minutes past 60 are read (a peer refused them): this one is past the file.
        {one + "  TRACK 02 AUDIO\n    INDEX 01 61:20:10\n",
         "5: INDEX 01 lies beyond the end of its FILE (@t.bin)"},
        {head + "    PREGAP 9999:00:00\n    INDEX 01 00:00:00\n",
         "2: Track 01 ends beyond the largest disc address"},
        {one + "FILE t.bin BINARY\nFILE t.bin BINARY\n", "4: FILE has no INDEX"},
        {"FILE t.aiff AIFF\n",
         "1: Unsupported FILE type AIFF: only BINARY, MOTOROLA, WAVE and FLAC files hold sectors"},
        {"FILE t.mp3 mp3\n",
         "1: Unsupported FILE type mp3: only BINARY, MOTOROLA, WAVE and FLAC files hold sectors"},
        {"FILE t.bin ISO\n", "1: Unknown FILE type \"ISO\""},
        {"FILE \"t.bin BINARY\n", "1: Missing closing quote"},
        {"FILE \"\" BINARY\n", "1: Empty file name"},
        {"FILE t.bin\n", "1: Missing file type"},
        {"FILE t.bin BINARY extra\n", "1: Unexpected \"extra\""},
        {one + "FILE missing.bin BINARY\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n",
         "4: @missing.bin: No such file or directory"},
        {"FILE pipe.bin BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n",
         "1: @pipe.bin: Not a seekable file"},
        {"FILE folder.bin BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n",
         "1: @folder.bin: Is a directory"},
        {"FILE t.bin WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n",
         "1: @t.bin: Not a RIFF WAVE file"},
        {"FILE mono.wav WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n",
         "1: @mono.wav: WAVE audio must be PCM, 16-bit, 2 channels, 44100 Hz, not PCM, 16-bit, 1 "
         "channel, 44100 Hz"},
        {"FILE mono.wav WAVE\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n",
         "3: Only AUDIO tracks can be stored in a WAVE file"},
        {head + "    FLAGS DCP XYZ\n", "3: Unknown flag \"XYZ\""},
        {one + "    PREGAP 00:02:00\n", "4: PREGAP after INDEX"},
        {head + "    POSTGAP 00:02:00\n", "3: POSTGAP before INDEX 01"},
        {one + "    POSTGAP 00:02:00\n    INDEX 02 00:00:03\n", "5: INDEX after POSTGAP"},
        {"REM SESSION 02\n" + one, "1: REM SESSION 02 follows session 0"},
        {"REM SESSION 01\nREM SESSION 02\n" + one, "1: Session 1 has no tracks"},
        {one + "REM SESSION 02\n", "4: Session 2 has no tracks"},
        {"REM LEAD-IN 00:01:00\n" + one, "1: REM LEAD-IN must follow REM SESSION"},
        {one + "REM SESSION 02\nFILE t.bin BINARY\n  TRACK 02 AUDIO\n    PREGAP 00:01:74\n"
               "    INDEX 00 00:00:00\n    INDEX 01 00:00:02\n",
         "6: Track 02: its pregap of 151 sectors is longer than the session's pregap of 150"},
        {one + "REM HIGH-DENSITY AREA\n  TRACK 02 AUDIO\n",
         "4: REM HIGH-DENSITY AREA is not followed by a FILE"},
        {one + "REM HIGH-DENSITY AREA\n", "4: REM HIGH-DENSITY AREA is not followed by a FILE"},
        {one + "REM HIGH-DENSITY AREA\nFILE t.bin BINARY\n    INDEX 02 00:00:00\n",
         "6: The high-density area must begin with a new TRACK"},
        {one + "REM HIGH-DENSITY AREA\nREM SINGLE-DENSITY AREA\n",
         "5: REM SINGLE-DENSITY AREA after the high-density area"},
        {head + "    PREGAP 10:00:00\n    INDEX 01 00:00:00\nREM HIGH-DENSITY AREA\n"
                "FILE t.bin BINARY\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n",
         "6: The high-density area begins at LBA 45000, but the disc before it reaches LBA "
         "45004"},
        {"REM " + std::string(5000, 'x') + "\n", "1: Line longer than 4096 bytes"},
        {"REM " + std::string(4093, 'x') + "\r\n", "1: Line longer than 4096 bytes"},
        {"FILE empty.bin BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n",
         "1: The data files hold no sectors"},
        {"FILE empty.bin BINARY\n  TRACK 01 AUDIO\n    PREGAP 00:02:00\n    INDEX 01 00:00:00\n"
         "    POSTGAP 00:02:00\n",
         "1: The data files hold no sectors"},
        {"FILE Track.bin BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n",
         "1: @Track.bin: Several files match in another case: TRACK.BIN, track.bin"},
        {one + "\x01\x02junk\n", "4: Unexpected control character 0x01"},
    };
    temp_dir dir;
    // Four sectors long, which several cases rely on: INDEX 01 at sector 5 is beyond its end, and
    // the high-density case counts these four sectors.
    write_file(dir / "t.bin", pattern(4 * raw_size, 1));
    write_file(dir / "mono.wav", wave_file(pattern(4 * raw_size, 2), 1));
    write_file(dir / "empty.bin", {});
    // These two differ only in case and neither matches the sheet's Track.bin exactly, so the
    // lookup is ambiguous. The file system must keep the two names apart for this.
    write_file(dir / "TRACK.BIN", pattern(raw_size, 3));
    write_file(dir / "track.bin", pattern(raw_size, 4));
    // Nothing ever writes to this pipe, and an ordinary blocking open for reading would wait for a
    // writer. The converter must report the pipe without getting stuck on it.
    ASSERT_EQ(mkfifo((dir / "pipe.bin").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder.bin");
    const auto out = dir / "out.img";
    const auto sheet = dir / "d.cue";
    for (const auto& c : cases) {
        write_text(sheet, c.text);
        const auto r = run_discconv({sheet.string(), out.string()});
        std::string expected = c.error;
        if (const auto at = expected.find('@'); at != std::string::npos) {
            // The temp folder's name is not known until the test runs, so the table holds a
            // placeholder. One replacement is enough, as no message has more than one.
            expected.replace(at, 1, dir.path().string() + "/");
        }
        // Cuts the sheet shown on failure, as the cases on line length are over 4096 bytes.
        const std::string shown = c.text.substr(0, 200);
        EXPECT_EQ(r.status, 1) << shown;
        // Even the faulty sheets are recognised as CUE first, so a rejection comes from parsing or
        // from the data files and not from the format check.
        EXPECT_EQ(r.out, "Input appears to be a CUE file\n") << shown;
        // The whole error text must match, so a second message or an extra warning fails the case.
        EXPECT_EQ(r.err, sheet.string() + ":" + expected + "\n") << shown;
        // The same output path serves for all the cases, so a file left behind by one would also
        // fail those after it.
        EXPECT_FALSE(std::filesystem::exists(out)) << shown;
    }
}

TEST(BareImages, IsoAndRawSectors) {
    temp_dir dir;
    bytes iso = pattern(20 * 2048, 1);
    // Byte 32768 is the start of sector 16 (16 * 2048), where ISO 9660 puts its first volume
    // descriptor: a type byte, here 1 for the primary one, then the identifier CD001. The 20
    // sectors are enough to include it.
    iso[32768] = 1;
    std::copy_n("CD001", 5, iso.begin() + 32769);
    write_file(dir / "disc.iso", iso);
    bytes raw = pattern(6 * raw_size, 2);
    for (std::size_t s = 0; s < 6; ++s) {
        // The length is given because the sync pattern starts with a zero byte, which would end a
        // C string at once. It goes at the start of each of the six sectors, as on a real disc.
        std::copy_n("\x00\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x00", 12,
                    raw.begin() + std::ptrdiff_t(s * raw_size));
    }
    write_file(dir / "disc.raw", raw);

    // Each is the single data track a GDI descriptor would give.
    std::vector<gdi_entry> iso_gdi = {gdi_filled_entry(1, 0, 4, 0, 0, 2048)};
    iso_gdi[0].name = "disc.iso";
    // The descriptor points at the image file itself, already written above, so both conversions
    // read the same bytes.
    iso_gdi[0].write_data = false;
    std::vector<gdi_entry> raw_gdi = {gdi_filled_entry(1, 0, 4, 0, 0)};
    raw_gdi[0].name = "disc.raw";
    raw_gdi[0].write_data = false;
    const struct {
        const char* input;
        const char* layout;
        std::vector<gdi_entry> gdi;
        std::uint32_t sectors;
    } kinds[] = {{"disc.iso", "plain ISO 9660", iso_gdi, 20},
                 {"disc.raw", "raw sector", raw_gdi, 6}};
    for (const auto& k : kinds) {
        const auto r =
            run_discconv_on_terminal({(dir / k.input).string(), (dir / "bare.img").string()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, expected_stdout(k.layout, {{1, k.sectors}}));
        const auto gdi = write_gdi(dir.path(), "same.gdi", k.gdi);
        EXPECT_EQ(read_file(dir / "bare.img"), convert_ok(gdi, dir, "gdi.img")) << k.input;
        // Removed so that the second kind cannot pass by reading the image left from the first.
        std::filesystem::remove(dir / "bare.img");
    }

    // A partial last sector is left out with a warning.
    const std::pair<std::string, bytes> short_images[] = {
        {"short.iso", bytes(iso.begin(), iso.end() - 1)},
        {"short.raw", bytes(raw.begin(), raw.end() - 1)},
    };
    for (const auto& [name, contents] : short_images) {
        write_file(dir / name, contents);
        const auto r = run_discconv({(dir / name).string(), (dir / "short.img").string()});
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_EQ(r.err, (dir / name).string() + ": ignoring " +
                             std::to_string(name == "short.iso" ? 2047 : 2351) +
                             " bytes after the last whole sector\n");
    }

    // No mark where one belongs, or not one whole sector, is not a bare image.
    const std::pair<std::string, bytes> refused[] = {
        {"nomark.iso", pattern(20 * 2048, 1)},
        {"nosync.raw", pattern(6 * raw_size, 2)},
        {"part.raw", bytes(raw.begin(), raw.begin() + 2000)},
        {"empty.raw", {}},
    };
    for (const auto& [name, contents] : refused) {
        write_file(dir / name, contents);
        const auto r = run_discconv({(dir / name).string(), (dir / "no.img").string()});
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(r.err, "Unrecognized input file \"" + (dir / name).string() + "\"\n");
    }
}

} // namespace
