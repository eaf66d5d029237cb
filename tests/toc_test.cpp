// TOC files end to end: the real executable on TOC files and data files built in temp
// folders, checked against the independent image model, against cue sheets of the same
// discs and against the cue sheets a peer tool converts them to.
#include "conversion_checks.hpp"
#include "cue_writer.hpp"
#include "ecm_writer.hpp"
#include "flac_writer.hpp"
#include "support.hpp"
#include "toc/toc.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include <sys/stat.h>

namespace {

using namespace support;

constexpr std::uint32_t raw_size = 2352;

// The range must lie within `b`; nothing here checks it.
bytes slice(const bytes& b, std::size_t from, std::size_t size) {
    return bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                 b.begin() + static_cast<std::ptrdiff_t>(from + size));
}

bytes concat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Zeros up to a whole number of blocks.
bytes padded(bytes b, std::size_t block) {
    // Rounds the size up: 4100 bytes in blocks of 2048 become 6144, and a size that is already a
    // multiple stays as it is.
    b.resize((b.size() + block - 1) / block * block);
    return b;
}

// `blocks` blocks of `size` bytes, each followed by 96 bytes of sub-channel data.
bytes with_subchannel(const bytes& b, std::size_t size) {
    bytes out;
    // The size of `b` must be a multiple of `size`, or the last copy would run past its end.
    // Seeding with the offset gives each block different sub-channel bytes, so a reader that
    // mistakes them for sector data changes the image.
    for (std::size_t at = 0; at < b.size(); at += size) {
        const bytes sub = pattern(96, static_cast<std::uint32_t>(at));
        out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(at),
                   b.begin() + static_cast<std::ptrdiff_t>(at + size));
        out.insert(out.end(), sub.begin(), sub.end());
    }
    return out;
}

// Calls the recognition function directly on an open file, without running the executable.
TEST(TocRecognition, FirstStatement) {
    struct Case {
        std::string head;
        bool recognised;
    };
    // A byte order mark, blank lines, comments and CR LF may precede the first keyword. A control
    // byte rejects the file even inside a comment. The two heads with embedded zero bytes give
    // their lengths, since a plain literal would end at the first zero.
    const Case cases[] = {
        {"CD_DA\n", true},
        {"CD_ROM_XA\nTRACK MODE2_FORM1\n", true},
        {"\xEF\xBB\xBF// written by hand\n\n  // more\r\nCD_ROM\r\n", true},
        {"CATALOG \"0000000000000\"\n", true},
        {"CD_TEXT{ LANGUAGE_MAP { 0 : EN } }\n", true},
        {"FIRST_TRACK_NO 3 TRACK AUDIO", true},
        {"TRACK AUDIO\n", true}, // the cue reader, tried first, claims this one
        {"cd_da\n", false},      // keywords are upper case only
        {"CD_DAX\n", false},
        {"FILE \"a.bin\" BINARY\n", false},
        {"3\n1 0 4 2352 t.bin 0\n", false},
        {"/ CD_DA\n", false},
        {"// only comments\n", false},
        {"", false},
        {std::string("MComprHD\0\0\0\x7c", 12), false},
        {std::string("\0\0\0\0CD_DA", 9), false},
        {"// \x01\nCD_DA\n", false},
    };
    temp_dir dir;
    for (const auto& c : cases) {
        write_text(dir / "d.toc", c.head);
        std::FILE* f = std::fopen((dir / "d.toc").c_str(), "r");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(toc_check_file(f), c.recognised) << c.head;
        std::fclose(f);
    }
}

// Which reader takes a text file: a TOC that opens with a cue command stays the cue
// reader's (and is refused there), one that opens otherwise is read as a TOC.
TEST(TocRecognition, CueSheetsComeFirst) {
    temp_dir dir;
    // Two whole sectors, so that the texts taken as TOC files have something to convert and can
    // succeed.
    write_file(dir / "a.bin", pattern(2 * raw_size, 1));
    const struct {
        std::string text;
        const char* layout;
    } cases[] = {
        {"TRACK AUDIO\nFILE \"a.bin\" SWAP 0\n", "CUE"},
        {"CD_DA\nTRACK AUDIO\nFILE \"a.bin\" SWAP 0\n", "TOC"},
        {"// made by hand\nTRACK AUDIO\nFILE \"a.bin\" SWAP 0\n", "TOC"},
    };
    for (const auto& c : cases) {
        write_text(dir / "d.toc", c.text);
        const auto r = run_discconv({(dir / "d.toc").string(), (dir / "o.img").string()});
        // Only the first line of the output is compared: it names the reader that took the file,
        // while the rest depends on how the conversion went.
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
                  std::string("Input appears to be a ") + c.layout + " file")
            << c.text;
        EXPECT_EQ(r.status, std::string(c.layout) == "TOC" ? 0 : 1) << c.text;
        // Each round starts without the previous round's image.
        std::filesystem::remove(dir / "o.img");
    }
}

// A mixed-mode disc as a disc reader writes it: one image file, the data track raw, the
// audio big-endian, every audio track's pregap stored ahead of its START. The model
// and the cue sheet the peer tool makes of it (told that the audio is big-endian) agree.
TEST(TocConversion, MixedModeDiscMatchesTheModelAndItsCueSheet) {
    temp_dir dir;
    const bytes data = pattern(12 * raw_size, 1);
    const bytes audio2 = pattern(10 * raw_size, 2);
    const bytes audio3 = pattern(8 * raw_size, 3);
    write_file(dir / "data.bin", concat({data, audio2, audio3}));
    // The # values are byte offsets into data.bin: 12 * 2352 = 28224 bytes of data come before
    // track 2, and 28224 + 10 * 2352 = 51744 before track 3. The quoted title holds braces and
    // escaped quotes, so a reader that counts braces without regard to strings would leave the
    // CD_TEXT block at the wrong place.
    write_text(dir / "disc.toc", "CD_ROM\n"
                                 "CATALOG \"1234567890128\"\n"
                                 "CD_TEXT { LANGUAGE_MAP { 0 : EN }\n"
                                 "  LANGUAGE 0 { TITLE \"a } { \\\"b\\\"\" SIZE_INFO { 1, 2 } } }\n"
                                 "\n"
                                 "TRACK MODE1_RAW\n"
                                 "NO COPY\n"
                                 "DATAFILE \"data.bin\" 00:00:12 // length in bytes: 28224\n"
                                 "\n"
                                 "TRACK AUDIO\n"
                                 "COPY\n"
                                 "NO PRE_EMPHASIS\n"
                                 "TWO_CHANNEL_AUDIO\n"
                                 "ISRC \"USABC9912345\"\n"
                                 "CD_TEXT { LANGUAGE 0 { TITLE \"song\" } }\n"
                                 "FILE \"data.bin\" #28224 0 00:00:10\n"
                                 "START 00:00:03\n"
                                 "\n"
                                 "TRACK AUDIO\n"
                                 "FILE \"data.bin\" #51744 0 00:00:08\n"
                                 "START 00:00:02\n");
    const auto r =
        run_discconv_on_terminal({(dir / "disc.toc").string(), (dir / "toc.img").string()});
    ASSERT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // The counts include the stored pregaps, because those sectors are converted with their track:
    // 10 and 8, not 7 and 6.
    EXPECT_EQ(r.out, expected_stdout("TOC", {{1, 12}, {2, 10}, {3, 8}}));
    const auto image = read_file(dir / "toc.img");
    // Track 2's sectors begin at 150 + 12 = 162 and its START moves the address to 165; track 3's
    // begin at 172 and its address is 174. Control is 4 for data, 2 for COPY and 0 without flags.
    // The file's audio is big-endian and the image's little-endian, hence the swapped samples.
    EXPECT_EQ(image, expected_image({model(1, 4, 150, data),
                                     model(2, 2, 150 + 12 + 3, swap_samples(audio2), 3),
                                     model(3, 0, 150 + 22 + 2, swap_samples(audio3), 2)}));

    const std::string peer = "/usr/bin/toc2cue";
    // The comparison with the model has already run, so a machine without the tool loses only the
    // second half of the test.
    if (!std::filesystem::exists(peer)) {
        GTEST_SKIP() << "no " << peer;
    }
    // Run inside the folder, so that the relative file names in both sheets resolve there.
    const auto made = run_program(peer, {"disc.toc", "peer.cue"}, dir.path());
    ASSERT_EQ(made.status, 0) << made.err;
    const auto cue = read_file(dir / "peer.cue");
    std::string text(cue.begin(), cue.end());
    // The sheet calls the image BINARY, which would have its audio read as little-endian. MOTOROLA
    // marks it as big-endian. One replacement is enough, as all the tracks lie in one file.
    const auto binary = text.find("BINARY");
    ASSERT_NE(binary, std::string::npos) << text;
    text.replace(binary, 6, "MOTOROLA");
    write_text(dir / "peer.cue", text);
    EXPECT_EQ(convert_ok(dir / "peer.cue", dir, "cue.img"), image) << text;
}

// Where each track starts, its pregap and its end, from the peer writer's own reading of
// the TOC file ("START  00:00:08(     8)" lines) and from the companion's listing of the
// converted image: the same on layouts where sources end inside blocks.
TEST(TocConversion, AddressesAgreeWithThePeerWriter) {
    const std::string peer = "/usr/bin/cdrdao";
    if (!std::filesystem::exists(peer)) {
        GTEST_SKIP() << "no " << peer;
    }
    struct span_of_track {
        std::uint64_t start = 0;
        std::uint64_t pregap = 0;
        std::uint64_t end = 0;
        // Lets the two lists be compared as whole vectors at the end of each round.
        bool operator==(const span_of_track&) const = default;
    };
    const auto in_parens = [](const std::string& line) {
        const auto open = line.find('(');
        // "START  00:00:08(     8)" gives 8: stoull skips the blanks after the parenthesis. The
        // line must contain both parentheses.
        return std::stoull(line.substr(open + 1, line.find(')') - open - 1));
    };
    // Most lengths here are not whole blocks, so the start of a later track depends on how a
    // partial block is continued or padded. In the first text, 5000 bytes fill two MODE1 blocks of
    // 2048 and leave 904 bytes in a third.
    const std::string texts[] = {
        "CD_ROM\n"
        "TRACK MODE1\n"
        "PREGAP 00:00:02\n"
        "DATAFILE \"a.bin\" 5000\n"
        "ZERO MODE0 RW 00:00:01\n"
        "TRACK AUDIO\n"
        "SILENCE 1000\n"
        "START\n"
        "FILE \"a.bin\" 3 00:00:02\n"
        "FILE \"a.bin\" #7 101 37\n"
        "INDEX 00:00:01\n"
        "TRACK MODE2_FORM_MIX RW_RAW\n"
        "DATAFILE \"a.bin\" #100 00:00:02\n"
        "START 00:00:01\n"
        "TRACK MODE2_FORM2\n"
        "ZERO 5000\n"
        "DATAFILE \"a.bin\" 10000\n",
        "CD_ROM\n"
        "TRACK MODE1\n"
        "DATAFILE \"a.bin\" 00:00:10\n"
        "ZERO MODE0 00:00:02\n"
        "ZERO 1000\n"
        "TRACK AUDIO\n"
        "FILE \"a.bin\" #2048 0 1000\n"
        "FILE \"a.bin\" 0 00:00:05\n"
        "START 00:00:01\n"
        "INDEX 00:00:02\n"
        "TRACK MODE1 RW\n"
        "DATAFILE \"a.bin\" #100 5000\n",
        "CD_DA\n"
        "TRACK AUDIO\n"
        "FILE \"b.wav\" 0\n"
        "START 00:00:01\n"
        "TRACK AUDIO\n"
        "FILE \"b.wav\" 100 0\n"
        "TRACK AUDIO\n"
        "FILE \"a.bin\" 00:00:03 00:00:00\n",
    };
    temp_dir dir;
    // Neither file ends on a sector boundary: 30000 bytes are 12 sectors and 1776 bytes, and the
    // WAVE file holds 3 sectors and 400 bytes. Sources that read to the end of a file therefore
    // stop inside a block.
    write_file(dir / "a.bin", pattern(30000, 1));
    write_file(dir / "b.wav", wave_file(pattern(3 * raw_size + 400, 2)));
    for (const auto& text : texts) {
        write_text(dir / "d.toc", text);
        const auto shown = run_program(peer, {"show-toc", "d.toc"}, dir.path());
        ASSERT_EQ(shown.status, 0) << shown.err;
        std::vector<span_of_track> theirs;
        std::istringstream peer_lines(shown.out);
        // A TRACK line opens a new record and the lines below it fill that record by their first
        // word. Lines ahead of the first TRACK are passed over, as there is no record to fill yet.
        // A track without a PREGAP line keeps 0.
        for (std::string line; std::getline(peer_lines, line);) {
            const auto word = line.find_first_not_of(' ');
            if (line.starts_with("TRACK")) {
                theirs.emplace_back();
            } else if (word != std::string::npos && !theirs.empty()) {
                const std::string key = line.substr(word, line.find(' ', word) - word);
                if (key == "PREGAP") {
                    theirs.back().pregap = in_parens(line);
                } else if (key == "START") {
                    theirs.back().start = in_parens(line);
                } else if (key == "END" || key == "END*") {
                    theirs.back().end = in_parens(line);
                }
            }
        }
        convert_ok(dir / "d.toc", dir);
        const auto listed = run_program(discinfo_path(), {(dir / "out.img").string()});
        ASSERT_EQ(listed.status, 0) << listed.err;
        std::vector<span_of_track> ours;
        std::istringstream our_lines(listed.out);
        // Table rows are the lines between the heading and the next blank line; the rest of the
        // listing is ignored.
        bool in_table = false;
        for (std::string line; std::getline(our_lines, line);) {
            if (line.starts_with("Track Session")) {
                in_table = true;
            } else if (line.empty()) {
                in_table = false;
            } else if (in_table) {
                std::istringstream fields(line);
                std::string number, session, type, flags, msf;
                std::uint64_t start = 0, pregap = 0, sectors = 0;
                // The first columns are read only to reach the numbers behind them. The listing
                // gives a sector count where the peer gives an end, so the end is worked out:
                // start 8 with 5 sectors ends at 13.
                fields >> number >> session >> type >> flags >> start >> msf >> pregap >> sectors;
                ours.push_back({start, pregap, start + sectors});
            }
        }
        // Two empty lists would compare equal, so a change in the peer's output format has to fail
        // here.
        EXPECT_FALSE(theirs.empty()) << shown.out;
        EXPECT_EQ(ours, theirs) << text << shown.out << listed.out;
        std::filesystem::remove(dir / "out.img");
    }
}

// Every track mode, with and without sub-channel data, and every kind of file source
// gives the image of the cue sheet that stores the same sectors.
TEST(TocConversion, ModesMatchTheirCueSheets) {
    struct Case {
        const char* track;  // the TRACK line's words
        const char* source; // the source statement for file "t.<ext>"
        const char* ext;
        std::uint32_t size; // bytes of a block without sub-channel data
        bool subchannel;
        const char* cue_mode;
        const char* cue_type;
        int audio; // 0: data; 1: stored big-endian; 2: little-endian; 3: WAVE
    };
    // Raw audio counts as big-endian unless SWAP is given, so its cue sheet twin is MOTOROLA, or
    // BINARY with SWAP. A WAVE file brings its own byte order. Rows with sub-channel data have 96
    // bytes more per block in the TOC's file, 2144 for MODE1, but the same cue mode as the row
    // without.
    const Case cases[] = {
        {"MODE1", "DATAFILE", "iso", 2048, false, "MODE1/2048", "BINARY", 0},
        {"MODE1 RW", "DATAFILE", "bin", 2048, true, "MODE1/2048", "BINARY", 0},
        {"MODE1", "FILE", "iso", 2048, false, "MODE1/2048", "BINARY", 0},
        {"MODE1_RAW", "DATAFILE", "bin", 2352, false, "MODE1/2352", "BINARY", 0},
        {"MODE2", "DATAFILE", "bin", 2336, false, "MODE2/2336", "BINARY", 0},
        {"MODE2_FORM_MIX", "DATAFILE", "bin", 2336, false, "MODE2/2336", "BINARY", 0},
        {"MODE2_FORM1", "DATAFILE", "bin", 2048, false, "MODE2/2048", "BINARY", 0},
        {"MODE2_FORM2", "DATAFILE", "bin", 2324, false, "MODE2/2324", "BINARY", 0},
        {"MODE2_RAW", "DATAFILE", "bin", 2352, false, "MODE2/2352", "BINARY", 0},
        {"MODE2_RAW RW_RAW", "DATAFILE", "bin", 2352, true, "MODE2/2352", "BINARY", 0},
        {"AUDIO", "FILE", "bin", 2352, false, "AUDIO", "MOTOROLA", 1},
        {"AUDIO", "AUDIOFILE", "cdda", 2352, false, "AUDIO", "MOTOROLA", 1},
        {"AUDIO", "FILE SWAP", "bin", 2352, false, "AUDIO", "BINARY", 2},
        {"AUDIO", "FILE", "wav", 2352, false, "AUDIO", "WAVE", 3},
        {"AUDIO", "DATAFILE", "bin", 2352, false, "AUDIO", "MOTOROLA", 1},
        {"AUDIO RW", "DATAFILE", "bin", 2352, true, "AUDIO", "MOTOROLA", 1},
    };
    for (const auto& c : cases) {
        // A fresh folder for each row, since the same file names come back with other contents.
        temp_dir dir;
        const bytes sectors = pattern(5 * std::size_t{c.size}, c.size);
        const std::string name = std::string("t.") + c.ext;
        // Only the TOC's file carries sub-channel data. The cue sheet's file below holds the bare
        // sectors, so equal images show that those bytes were skipped.
        write_file(dir / name, c.audio == 3   ? wave_file(sectors)
                               : c.subchannel ? with_subchannel(sectors, c.size)
                                              : sectors);
        const std::string source(c.source);
        // FILE and AUDIOFILE need a start position after the name, DATAFILE takes none. The prefix
        // test also matches "FILE SWAP".
        const std::string start = source.starts_with("FILE") || source == "AUDIOFILE" ? " 0" : "";
        const std::string swap = source == "FILE SWAP" ? " SWAP" : "";
        // "FILE SWAP" exists only in this table. In the TOC text the word SWAP stands after the
        // file name, so the entry is taken apart here and put back together below.
        const std::string keyword = source == "FILE SWAP" ? "FILE" : source;
        write_text(dir / "d.toc", "CD_ROM\nTRACK " + std::string(c.track) + "\n" + keyword + " \"" +
                                      name + "\"" + swap + start + "\n");
        cue_file f;
        f.name = "c.bin";
        f.type = c.cue_type;
        f.data = c.audio == 3 ? wave_file(sectors) : sectors;
        f.tracks = {cue_track{}};
        f.tracks[0].mode = c.cue_mode;
        const auto expected = convert_ok(write_cue(dir.path(), "c.cue", {f}), dir, "c.img");
        // An empty expected image would match an empty result and prove nothing.
        ASSERT_FALSE(expected.empty()) << c.track;
        EXPECT_EQ(convert_ok(dir / "d.toc", dir, "t.img"), expected) << c.track << " " << c.source;
    }
}

// Generated gaps: PREGAP ahead of the data, SILENCE counted into a pregap by START,
// ZERO after the data; an INDEX changes nothing in the image.
TEST(TocConversion, GeneratedGapsMatchTheCueSheet) {
    temp_dir dir;
    const bytes iso = pattern(6 * 2048, 1);
    const bytes audio = pattern(4 * raw_size, 2);
    write_file(dir / "d.iso", iso);
    write_file(dir / "a.bin", audio);
    // START without a time ends the pregap at the current position, which turns the three frames
    // of SILENCE before it into the pregap. The INDEX time counts from that START, not from the
    // silence.
    write_text(dir / "d.toc", "CD_ROM\n"
                              "TRACK MODE1\n"
                              "PREGAP 00:00:02\n"
                              "DATAFILE \"d.iso\"\n"
                              "TRACK AUDIO\n"
                              "SILENCE 00:00:03\n"
                              "START\n"
                              "FILE \"a.bin\" 0 00:00:04\n"
                              "ZERO 00:00:01\n"
                              "INDEX 00:00:02\n");
    cue_file d = cue_filled_file("d.iso", 1, "MODE1/2048", 6, 1, 2048);
    // PREGAP 00:00:02 on the TOC side.
    d.tracks[0].pregap = 2;
    cue_file a;
    a.name = "a.be";
    a.type = "MOTOROLA";
    a.data = audio;
    cue_track t2;
    t2.number = 2;
    // The SILENCE ahead of START becomes a pregap of 3, the ZERO after the data a postgap of 1,
    // and INDEX 00:00:02 an index 2 two frames after index 1.
    t2.pregap = 3;
    t2.postgap = 1;
    t2.indexes = {{1, 0}, {2, 2}};
    a.tracks = {t2};
    const auto expected = convert_ok(write_cue(dir.path(), "d.cue", {d, a}), dir, "c.img");
    EXPECT_EQ(convert_ok(dir / "d.toc", dir, "t.img"), expected);
}

// A track is one stream of bytes: sources that end inside a block are continued by the
// next source in the same block, and the last block is padded with zeros.
TEST(TocConversion, SourcesAreCutIntoBlocksAsOneStream) {
    temp_dir dir;
    const bytes a = pattern(3 * raw_size, 1);
    const bytes pcm = pattern(raw_size, 2);
    const bytes iso = pattern(4000, 3);
    write_file(dir / "a.bin", a);
    write_file(dir / "b.wav", wave_file(pcm));
    write_file(dir / "c.iso", iso);
    // In FILE statements plain numbers count samples of 4 bytes, while # gives a byte offset: #6
    // 100 1000 starts at 6 + 100 * 4 = 406 and takes 4000 bytes. SILENCE 50 is 200 bytes. In
    // DATAFILE statements and in the data track, plain numbers count bytes.
    write_text(dir / "d.toc", "CD_ROM\n"
                              "TRACK AUDIO\n"
                              "FILE \"a.bin\" #6 100 1000\n" // 4000 bytes from byte 406
                              "SILENCE 50\n"
                              "FILE \"b.wav\" 0 00:00:01\n"
                              "DATAFILE \"a.bin\" #10 8\n"
                              "TRACK MODE1\n"
                              "DATAFILE \"c.iso\" 3000\n"
                              "ZERO 100\n"
                              "DATAFILE \"c.iso\" #3000 1000\n");
    // The same sources put together by hand. The pieces of a.bin are big-endian and get swapped,
    // the WAVE samples stay as they are, and DATAFILE in an audio track is swapped like FILE.
    const bytes stream = concat(
        {swap_samples(slice(a, 406, 4000)), bytes(200, 0), pcm, swap_samples(slice(a, 10, 8))});
    const bytes audio = padded(stream, raw_size);
    // Checks the sum above: 4000 + 200 + 2352 + 8 = 6560 bytes, which pad to three sectors of
    // 2352.
    ASSERT_EQ(audio.size(), 3 * raw_size);
    const bytes data =
        padded(concat({slice(iso, 0, 3000), bytes(100, 0), slice(iso, 3000, 1000)}), 2048);

    cue_file fa;
    fa.name = "expected-audio.bin";
    fa.data = audio;
    fa.tracks = {cue_track{}};
    cue_file fd;
    fd.name = "expected-data.iso";
    fd.data = data;
    cue_track t2;
    t2.number = 2;
    t2.mode = "MODE1/2048";
    fd.tracks = {t2};
    const auto image = convert_ok(dir / "d.toc", dir, "t.img");
    EXPECT_EQ(image, convert_ok(write_cue(dir.path(), "e.cue", {fa, fd}), dir, "c.img"));
    // The audio track alone, against the model.
    write_text(dir / "a.toc", "CD_DA\nTRACK AUDIO\nFILE \"a.bin\" #6 100 1000\nSILENCE 50\n"
                              "FILE \"b.wav\" 0 00:00:01\nDATAFILE \"a.bin\" #10 8\n");
    // The cue sheet comparison runs the same executable on both sides. The model shares no code
    // with it and would show an error that both readers have in common.
    EXPECT_EQ(convert_ok(dir / "a.toc", dir, "a.img"), expected_image({model(1, 0, 150, audio)}));
}

// Track flags go into the control nibble; FIRST_TRACK_NO numbers the tracks.
TEST(TocConversion, FlagsAndTrackNumbers) {
    temp_dir dir;
    const bytes a = pattern(3 * raw_size, 1);
    write_file(dir / "a.bin", a);
    // SWAP marks the file as little-endian, so the expected sectors below need no swapping.
    const std::string file = "FILE \"a.bin\" SWAP 0 00:00:01\n";
    // The control bits are 1 for pre-emphasis, 2 for copy, 4 for data and 8 for four channels.
    // Track 7 sets all three audio flags: 8 + 2 + 1 = 0xB. On track 8 each flag is taken back by a
    // later one, which leaves 0. Track 9 is data and keeps only the copy bit: 4 + 2 = 6.
    write_text(dir / "d.toc", "FIRST_TRACK_NO 7\n"
                              "TRACK AUDIO COPY PRE_EMPHASIS FOUR_CHANNEL_AUDIO\n" +
                                  file +
                                  "TRACK AUDIO COPY NO COPY PRE_EMPHASIS NO PRE_EMPHASIS\n"
                                  "FOUR_CHANNEL_AUDIO TWO_CHANNEL_AUDIO\n" +
                                  file +
                                  "TRACK MODE1_RAW COPY PRE_EMPHASIS FOUR_CHANNEL_AUDIO\n"
                                  "DATAFILE \"a.bin\" 00:00:01\n");
    const bytes first = slice(a, 0, raw_size);
    // Each track is one sector long without a pregap, so the addresses rise by one.
    EXPECT_EQ(convert_ok(dir / "d.toc", dir),
              expected_image({model(7, 0xB, 150, first), model(8, 0x0, 151, first),
                              model(9, 0x6, 152, first)}));
}

// Data files are found as a cue sheet's are: next to the TOC file whatever the working
// folder, in another case, or under the TOC's own name when it names one file.
TEST(TocConversion, DataFilesNextToTheTocFile) {
    temp_dir dir;
    const auto sub = dir.path() / "sub";
    std::filesystem::create_directories(sub);
    const bytes iso = pattern(3 * 2048, 1);
    // Built in a folder of its own, so that e.iso cannot be found when the files under `sub` are
    // looked up. The image is returned as bytes before that folder is removed.
    const auto expected = [&] {
        temp_dir other;
        write_cue(other.path(), "e.cue", {cue_filled_file("e.iso", 1, "MODE1/2048", 3, 1, 2048)});
        return convert_ok(other / "e.cue", other);
    }();
    write_file(sub / "game.iso", iso);
    // The file on disk is game.iso, so the name matches only when case is ignored.
    write_text(sub / "case.toc", "CD_ROM\nTRACK MODE1\nDATAFILE \"GAME.ISO\"\n");
    write_file(sub / "renamed.bin", iso);
    // No "old name.iso" exists. The file to be found is renamed.bin, which shares its stem with
    // the TOC file.
    write_text(sub / "renamed.toc", "CD_ROM\nTRACK MODE1\nDATAFILE \"old name.iso\"\n");
    for (const char* toc : {"sub/case.toc", "sub/renamed.toc"}) {
        // The working folder is the parent of the one holding the TOC and data files, so a lookup
        // relative to the working folder would find nothing.
        const auto r = run_discconv({toc, "out.img"}, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(dir / "out.img"), expected) << toc;
        std::filesystem::remove(dir / "out.img");
    }

    // The output may not replace a data file, even one read only inside a block it
    // shares with another file.
    write_file(dir / "x.bin", bytes(100, 1));
    write_file(dir / "y.bin", bytes(100, 2));
    write_text(dir / "d.toc", "CD_ROM\nTRACK MODE1\nDATAFILE \"x.bin\"\nDATAFILE \"y.bin\"\n");
    const auto r = run_discconv({(dir / "d.toc").string(), (dir / "y.bin").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Output file \"" + (dir / "y.bin").string() + "\" is the input file \"" +
                         (dir / "y.bin").string() + "\"; refusing to overwrite it\n");
    // The refusal has to come before the output is opened for writing, since opening it would
    // already have emptied the file.
    EXPECT_EQ(read_file(dir / "y.bin"), bytes(100, 2));
}

// FLAC and ECM data files are read as the bytes they decode to, in whole blocks and in
// blocks shared with other sources alike: each TOC file converts as its plain twin does.
TEST(TocConversion, PackedDataFilesReadTheirDecodedBytes) {
    temp_dir dir;
    // With the data file's name in place of '@'.
    const auto toc_naming = [&](std::string text, const std::string& name) {
        // `name` must not contain '@', or the search would find it again without end.
        for (auto at = text.find('@'); at != std::string::npos; at = text.find('@')) {
            text.replace(at, 1, name);
        }
        write_text(dir / "d.toc", text);
        return dir / "d.toc";
    };

    // Without the tool only this part is left out; the ECM part below still runs.
    if (have_flac_tool()) {
        // FLAC holds little-endian samples, as a WAVE file does.
        const bytes pcm = pattern(6 * raw_size, 2);
        write_file(dir / "a.raw", pcm);
        ASSERT_TRUE(flac_tool_encode(dir / "a.raw", dir / "a.flac"));
        // A FLAC stream under a WAVE name: the type has to be recognised from the content, not
        // from the extension.
        std::filesystem::copy_file(dir / "a.flac", dir / "flac.wav");
        write_file(dir / "a.wav", wave_file(pcm));
        // The first track reads whole sectors. The second starts at an odd place, ends inside a
        // block and shares blocks with silence and with a swapped source.
        const std::string audio = "CD_DA\n"
                                  "TRACK AUDIO\n"
                                  "FILE \"@\" 0 00:00:02\n"
                                  "TRACK AUDIO\n"
                                  "FILE \"@\" #6 100 1000\n"
                                  "SILENCE 50\n"
                                  "FILE \"@\" SWAP #10 0 3000\n";
        const bytes plain = convert_ok(toc_naming(audio, "a.wav"), dir, "w.img");
        ASSERT_FALSE(plain.empty());
        for (const char* name : {"a.flac", "flac.wav"}) {
            EXPECT_EQ(convert_ok(toc_naming(audio, name), dir, "f.img"), plain) << name;
        }
    }

    // An ECM file known by its content, or beside the missing file the TOC names.
    const bytes image = concat({raw_sectors(raw_kind::mode1, 150, 6, 1),
                                raw_sectors(raw_kind::form2, 156, 2, 2), pattern(3 * raw_size, 3)});
    write_file(dir / "game.bin", image);
    // Track 1 takes five sectors, and #11760 is the byte after them. The 3000 bytes from there
    // cross from the last Mode 1 sector into the first Form 2 sector, and with the 1704 zeros they
    // fill two blocks of 2352. The 1944 bytes from #14760 cross into the next sector. #18816 = 8 *
    // 2352 is where the audio begins.
    const std::string data = "CD_ROM\n"
                             "TRACK MODE1_RAW\n"
                             "DATAFILE \"@\" 00:00:05\n"
                             "TRACK MODE2_RAW\n"
                             "DATAFILE \"@\" #11760 3000\n"
                             "ZERO 1704\n"
                             "DATAFILE \"@\" #14760 1944\n"
                             "TRACK AUDIO\n"
                             "FILE \"@\" #18816 0\n";
    const bytes plain = convert_ok(toc_naming(data, "game.bin"), dir, "p.img");
    ASSERT_FALSE(plain.empty());
    // With the plain file gone, the name game.bin can only be served by game.bin.ecm.
    std::filesystem::remove(dir / "game.bin");
    // The same image is encoded with the largest and the smallest run value, and both files have
    // to decode to the same bytes.
    for (const std::uint32_t run : {0xFFFFFFFFu, 1u}) {
        write_file(dir / "game.bin.ecm", ecm_encode(image, {run}));
        for (const char* name : {"game.bin", "game.bin.ecm"}) {
            EXPECT_EQ(convert_ok(toc_naming(data, name), dir, "e.img"), plain) << name << run;
        }
    }
}

TEST(TocErrors, MalformedTocFiles) {
    const std::string audio = "CD_DA\nTRACK AUDIO\n";
    const std::string one = audio + "FILE \"t.bin\" 0\n"; // 4 blocks
    std::string many = "CD_DA\n";
    for (int k = 0; k < 100; ++k) {
        many += "TRACK AUDIO SILENCE 00:00:01\n";
    }
    struct Case {
        std::string text;
        std::string error; // after "<toc>:"; "@" stands for the folder and its '/'
    };
    // The number is the line where the problem is noticed. A missing token is reported at the end
    // of the file, so after a final newline it is one past the last statement, while a track
    // without data is reported at its TRACK line. Several rows sit right at a limit: byte 9409
    // lies beyond the 9408 bytes of t.bin, but byte 9408 is its end and merely leaves the track
    // empty.
    const Case cases[] = {
        {"CD_DA\n", "2: No TRACK in the file"},
        {"CD_DA\nFILE \"t.bin\" 0\n", "2: \"FILE\" before the first TRACK"},
        {"CD_DA\n{\n", "2: Expected a statement, found '{'"},
        {"CD_DA\nTRACK\n", "3: Expected a track mode, found the end of the file"},
        {"CD_DA\nTRACK MODE3\n", "2: Unknown track mode \"MODE3\""},
        {"CD_DA\nTRACK MODE0\n", "2: Unknown track mode \"MODE0\""},
        {"CD_DA\nTRACK audio\n", "2: Unknown track mode \"audio\""},
        {audio, "2: Track 01 has no data"},
        {audio + "TRACK AUDIO\n", "2: Track 01 has no data"},
        {one + "BOGUS\n", "4: Unknown statement \"BOGUS\""},
        {one + "CATALOG \"1234567890123\"\n", "4: CATALOG after the first TRACK"},
        {"CD_DA CATALOG \"123456789012\"\n" + one, "1: CATALOG must be 13 digits"},
        {"CD_DA CATALOG 123\n" + one, "1: Expected a quoted string, found a number"},
        {"FIRST_TRACK_NO 0\n" + one, "1: FIRST_TRACK_NO must be 1 to 99"},
        {"FIRST_TRACK_NO 99\n" + one + "TRACK AUDIO\n", "5: More than 99 tracks"},
        {many, "101: More than 99 tracks"},
        {one + "ISRC \"US-AB-99-12345\"\n", "4: ISRC must be 12 characters: CCOOOYYSSSSS"},
        {one + "NO FOUR_CHANNEL_AUDIO\n", "4: Expected COPY or PRE_EMPHASIS after NO, found "
                                          "\"FOUR_CHANNEL_AUDIO\""},
        {"CD_TEXT { LANGUAGE 0 { TITLE \"x\" }\n" + one, "1: CD_TEXT block not closed"},
        {"CD_TEXT LANGUAGE\n" + one, "1: Expected '{' after CD_TEXT, found \"LANGUAGE\""},
        {audio + "FILE \"t.bin\n", "3: Missing closing quote"},
        {audio + "FILE \"t\\x.bin\" 0\n", "3: Invalid escape in string"},
        {audio + "FILE \"t\\12.bin\" 0\n",
         "3: Invalid escape in string: \\ needs three octal digits"},
        {audio + "FILE \"" + std::string(5000, 'x') + "\" 0\n", "3: String longer than 4096 bytes"},
        {audio + "FILE \"t.bin\" 0 00:60:00\n",
         "3: Invalid time: seconds above 59 or frames above 74"},
        {audio + "FILE \"t.bin\" 0 00:00:75\n",
         "3: Invalid time: seconds above 59 or frames above 74"},
        {audio + "FILE \"t.bin\" 0 1:2\n", "3: Invalid time: expected MM:SS:FF"},
        {audio + "FILE \"t.bin\" 0 99999999999999\n", "3: Number too large"},
        {audio + "FILE \"t.bin\"\n", "4: Expected a length, found the end of the file"},
        {audio + "FILE \"t.bin\" 0 / comment\n", "3: Unexpected character '/'"},
        {audio + "FILE \"t.bin\" 0 $\n", "3: Unexpected character '$'"},
        {audio + std::string(70, 'X') + "\n", "3: Word longer than 64 characters"},
        {audio + "FILE \"t.bin\" 0\n\x01\n", "4: Unexpected byte in text"},
        {one + "FIFO \"pipe\" 100\n", "4: FIFO sources cannot be read again; not supported"},
        {"CD_ROM\nTRACK MODE1\nSILENCE 100\n", "3: SILENCE in a data track"},
        {"CD_ROM\nTRACK MODE1\nZERO MODE9 100\n", "3: Unknown mode \"MODE9\""},
        {one + "START 00:00:01\nSTART 00:00:02\n",
         "5: Track start (end of the pregap) given twice"},
        {audio + "PREGAP 00:00:01\nFILE \"t.bin\" 0\nSTART\n",
         "5: Track start (end of the pregap) given twice"},
        {one + "PREGAP 00:00:01\n", "4: PREGAP after the track's data"},
        {one + "START 00:00:04\n", "4: Track 01: its start lies at or beyond its end"},
        {one + "START\n", "4: Track 01: its start lies at or beyond its end"},
        {one + "INDEX 00:00:00\n", "4: Track 01: INDEX at or before the index before it"},
        {one + "INDEX 00:00:02\nINDEX 00:00:02\n",
         "5: Track 01: INDEX at or before the index before it"},
        {one + "START 00:00:01\nINDEX 00:00:03\n",
         "5: Track 01: INDEX at or beyond the end of the track"},
        {audio + "FILE \"t.bin\" 0 00:00:05\n",
         "3: @t.bin: 11760 bytes wanted from byte 0, but only 9408 are there"},
        {audio + "FILE \"t.bin\" 00:00:05\n",
         "3: @t.bin: its data begins at byte 11760, beyond its end"},
        {"CD_ROM\nTRACK MODE1\nDATAFILE \"t.bin\" #9409\n",
         "3: @t.bin: its data begins at byte 9409, beyond its end"},
        {"CD_ROM\nTRACK MODE1\nDATAFILE \"t.bin\" #9408\n", "2: Track 01 has no data"},
        {audio + "SILENCE 1099511627777:00:00\n", "3: Number too large"},
        {audio + "SILENCE 9999:00:00\n", "3: Track 01 ends beyond the largest disc address"},
        {one + "TRACK AUDIO\nFILE \"missing.bin\" 0\n",
         "5: @missing.bin: No such file or directory"},
        {audio + "FILE \"folder.bin\" 0\n", "3: @folder.bin: Is a directory"},
        {audio + "FILE \"pipe.bin\" 0\n", "3: @pipe.bin: Not a seekable file"},
        {audio + "FILE \"t.wav\" 0\n", "3: @t.wav: Not a RIFF WAVE file"},
        {audio + "FILE \"mono.wav\" 0\n",
         "3: @mono.wav: WAVE audio must be PCM, 16-bit, 2 channels, 44100 Hz, not PCM, 16-bit, 1 "
         "channel, 44100 Hz"},
    };
    temp_dir dir;
    // Four sectors, 4 * 2352 = 9408 bytes, the size that the messages about lengths and offsets
    // rely on.
    write_file(dir / "t.bin", pattern(4 * raw_size, 1));
    // Pattern bytes without a RIFF header, so only the name says WAVE.
    write_file(dir / "t.wav", pattern(4 * raw_size, 1));
    write_file(dir / "mono.wav", wave_file(pattern(4 * raw_size, 2), 1));
    // Nothing writes to this pipe. A plain blocking open for reading would hang the test instead
    // of giving the error.
    ASSERT_EQ(mkfifo((dir / "pipe.bin").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder.bin");
    const auto out = dir / "out.img";
    const auto toc = dir / "d.toc";
    for (const auto& c : cases) {
        write_text(toc, c.text);
        const auto r = run_discconv({toc.string(), out.string()});
        std::string expected = c.error;
        // Replaces one '@' only; no row has more than one.
        if (const auto at = expected.find('@'); at != std::string::npos) {
            expected.replace(at, 1, dir.path().string() + "/");
        }
        // Some texts are thousands of bytes long, so failure messages show just the beginning.
        const std::string shown = c.text.substr(0, 200);
        EXPECT_EQ(r.status, 1) << shown;
        // The file must be recognised as a TOC before it is refused, and no progress line may
        // follow.
        EXPECT_EQ(r.out, "Input appears to be a TOC file\n") << shown;
        EXPECT_EQ(r.err, toc.string() + ":" + expected + "\n") << shown;
        // Also keeps the rows independent, as they all name the same output file.
        EXPECT_FALSE(std::filesystem::exists(out)) << shown;
    }
}

} // namespace
