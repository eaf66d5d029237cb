// GDI descriptors end to end: the real executable on descriptors built in temp folders.
#include "gdi/gdi.hpp"
#include "gdi_writer.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using namespace support;

// The raw sectors a raw entry must produce: the first 2352 bytes of each stored sector.
bytes raw_of(const gdi_entry& e) {
    bytes raw;
    // A rest shorter than a stored sector is dropped. With 33 sectors of 2352 bytes and an offset
    // of 4711, 72905 bytes remain: 30 whole sectors and 2345 bytes that don't count.
    for (std::size_t at = e.offset; at + e.sector_size <= e.data.size(); at += e.sector_size) {
        // Stored sectors of 2368 or 2448 bytes lose what follows byte 2352. The entry's sector
        // size must be at least 2352, or the range would run into the next sector or past the
        // data.
        raw.insert(raw.end(), e.data.begin() + static_cast<std::ptrdiff_t>(at),
                   e.data.begin() + static_cast<std::ptrdiff_t>(at + 2352));
    }
    return raw;
}

// Builds the expected track from the descriptor entry alone, for raw entries only, as raw_of can't
// build cooked sectors. FADs count from 150 sectors before LBA 0, so LBA 45000, the first one of
// TOC 1, becomes FAD 45150.
model_track model_of(const gdi_entry& e) {
    model_track m;
    m.number = static_cast<std::uint8_t>(e.number);
    m.ctrl = static_cast<std::uint8_t>(e.ctrl);
    m.toc = e.lba >= 45000 ? 1 : 0;
    m.fad = e.lba + 150;
    m.raw = raw_of(e);
    return m;
}

// Wrong argument counts end with status 1 and leave standard output empty, so a script can tell
// them from a conversion. The usage text carries the path the program was started by, while the
// other lines use the plain name.
TEST(CommandLine, UsageAndMissingInput) {
    temp_dir dir;
    const std::string usage = "Usage: " + discconv_path() + " inputfile outputfile\n";
    const struct {
        std::vector<std::string> args;
        std::string err;
    } usage_cases[] = {
        {{}, usage}, // exactly as ever: scripts match it
        {{"a"}, "discconv: no OUTPUT given after \"a\"\n" + usage + "Try 'discconv --help'\n"},
        {{"a", "b", "c"},
         "discconv: one INPUT and one OUTPUT expected, not 3 names\n" + usage +
             "Try 'discconv --help'\n"},
    };
    for (const auto& c : usage_cases) {
        const auto r = run_discconv(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    // A missing file and an unrecognised one both fail before any output file is created.
    const auto missing = (dir / "missing.gdi").string();
    const auto out = dir / "out.img";
    auto r = run_discconv({missing, out.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, missing + ": No such file or directory\n");
    EXPECT_FALSE(std::filesystem::exists(out));

    write_text(dir / "notes.txt", "hello world\n");
    r = run_discconv({(dir / "notes.txt").string(), out.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Unrecognized input file \"" + (dir / "notes.txt").string() + "\"\n");
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(GdiRecognition, FirstBytes) {
    struct Case {
        const char* head;
        bool recognised;
    };
    // One or two digits followed by white space are accepted, but "3\n" is too short: the
    // recognised heads here have at least three bytes. A leading blank, a sign or a UTF-8 byte
    // order mark is refused. The last literal is in two parts because the hex escape would
    // otherwise take in the digit 3.
    const Case cases[] = {{"3\n", false},
                          {"3\nx", true},
                          {"3 1", true},
                          {"12\n", true},
                          {"12\r\n", true},
                          {"123\n", false},
                          {" 3\n", false},
                          {"+3\n", false},
                          {"1x\n", false},
                          {"\xEF\xBB\xBF"
                           "3\n",
                           false}};
    temp_dir dir;
    for (const auto& c : cases) {
        write_text(dir / "d.gdi", c.head);
        std::FILE* f = std::fopen((dir / "d.gdi").c_str(), "r");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(gdi_check_file(f), c.recognised) << c.head;
        std::fclose(f);
    }
}

// Tracks 1 to 3 follow each other without a gap (0 + 20 = 20, 20 + 3 = 23) and track 4 opens the
// second TOC. Tracks 1 and 2 share a region because they have the same control value and TOC; the
// audio track and the TOC change each start a new one. The three stored sector sizes must all come
// out as 2352 bytes.
TEST(GdiConversion, RawTracksAcrossTocsAndRegions) {
    temp_dir dir;
    std::vector<gdi_entry> entries = {
        gdi_filled_entry(1, 0, 4, 20, 1), gdi_filled_entry(2, 20, 4, 3, 2, 2448),
        gdi_filled_entry(3, 23, 0, 17, 3, 2368), gdi_filled_entry(4, 45000, 4, 33, 4)};
    // The name holds a space, so without quotes it would be read as two fields.
    entries[1].quoted = true;
    entries[1].name = "track two.bin";
    entries[3].offset = 2352 * 2 + 7; // skips two sectors and a few bytes
    const auto gdi = write_gdi(dir.path() / "sub", "disc.gdi", entries, /*crlf=*/true);
    const auto out = dir / "out.img";

    const auto r = run_discconv_on_terminal({gdi.string(), out.string()});
    ASSERT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    std::vector<model_track> model;
    for (const auto& e : entries) {
        model.push_back(model_of(e));
    }
    // Track 4 counts 30 sectors, not 33: the offset takes two whole sectors and part of a third.
    EXPECT_EQ(r.out, expected_stdout("GDI", {{1, 20}, {2, 3}, {3, 17}, {4, 30}}));
    const auto image = read_file(out);
    EXPECT_EQ(image, expected_image(model));
    EXPECT_EQ(image.size() % 512, 0u);
    EXPECT_EQ(image[4], 0x80) << "two TOCs";
    EXPECT_EQ(image[7], 3) << "regions: 1-2 data, 3 audio, 4 in TOC 1";
}

TEST(GdiConversion, OneAudioTrackWorkedExample) {
    temp_dir dir;
    const auto gdi = write_gdi(dir.path(), "a.gdi", {gdi_filled_entry(1, 0, 0, 100, 9)});
    const auto out = dir / "out.img";
    const auto r = run_discconv({gdi.string(), out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto image = read_file(out);
    // One header block and one TOC block make 1024 bytes. The 100 sectors are 235200 bytes, or
    // 459.375 blocks, which round up to 460: 1024 + 460 * 512 = 236544.
    ASSERT_EQ(image.size(), 236544u);
    const bytes head(image.begin(), image.begin() + 16);
    // The last two groups of four are a control byte and a big-endian FAD: 0xFA is 250, where the
    // track ends (150 + 100), and 0x96 is 150, where it starts.
    EXPECT_EQ(head, (bytes{0xDC, 0x01, 0x00, 0xDC, 0x00, 0x01, 0x02, 0x01, 0x01, 0x00, 0x00, 0xFA,
                           0x01, 0x00, 0x00, 0x96}));
    const bytes toc_head(image.begin() + 512, image.begin() + 516);
    EXPECT_EQ(toc_head, (bytes{0x01, 0x00, 0x00, 0x96}));
    // The TOC has room for 99 tracks of 4 bytes, 396 in all. Track 1 takes the first entry, and
    // the unused 98 are filled with 0xFF.
    EXPECT_TRUE(std::all_of(image.begin() + 516, image.begin() + 512 + 396,
                            [](std::uint8_t b) { return b == 0xFF; }));
    const bytes toc_tail(image.begin() + 512 + 396, image.begin() + 512 + 408);
    // First track, last track and lead-out, 4 bytes each. The lead-out is at FAD 250, right behind
    // the last sector.
    EXPECT_EQ(toc_tail,
              (bytes{0x01, 0x01, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0xFA}));
    EXPECT_TRUE(std::equal(image.begin() + 1024, image.begin() + 1024 + 235200,
                           pattern(235200, 9).begin()));
    // The zero fill to the end of the block: 235520 - 235200 = 320 bytes.
    EXPECT_TRUE(std::all_of(image.end() - 320, image.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(GdiConversion, DataFilesFollowTheDescriptorFolder) {
    temp_dir dir;
    write_gdi(dir.path() / "a" / "b", "disc.gdi", {gdi_filled_entry(1, 0, 0, 2, 5)});
    // Named relative to the current folder: the data file is looked up there too.
    auto r = run_discconv({"a/b/disc.gdi", "out.img"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    r = run_discconv({"disc.gdi", "out2.img"}, dir.path() / "a" / "b");
    EXPECT_EQ(r.status, 0) << r.err;
    // Both runs read the same files, so the way the descriptor's path was spelled must leave no
    // trace in the image.
    EXPECT_EQ(read_file(dir / "out.img"), read_file(dir.path() / "a" / "b" / "out2.img"));
}

// A track without sectors is legal and is still listed. Track 2 can start at the same LBA 0 since
// track 1 takes up no room. A descriptor that announces no tracks at all is an error instead.
TEST(GdiConversion, EmptyDataFileAndZeroCount) {
    temp_dir dir;
    auto gdi = write_gdi(dir.path(), "d.gdi",
                         {gdi_filled_entry(1, 0, 0, 0, 1), gdi_filled_entry(2, 0, 0, 1, 2)});
    auto r = run_discconv_on_terminal({gdi.string(), (dir / "o.img").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected_stdout("GDI", {{1, 0}, {2, 1}}));

    // The second newline brings the file to three bytes; a digit and one newline alone are not
    // recognised as GDI, as FirstBytes shows for "3\n", and the run would then stop earlier with
    // another message.
    write_text(dir / "zero.gdi", "0\n\n");
    r = run_discconv({(dir / "zero.gdi").string(), (dir / "z.img").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Input appears to be a GDI file\n");
    EXPECT_EQ(r.err, "No tracks in image\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "z.img"));
}

// Each case pairs a descriptor with the exact error text. The limit on names is tested from both
// sides: 101 characters are refused as too long, quoted or not, while 100 get as far as the search
// for the file.
TEST(GdiConversion, MalformedDescriptors) {
    const std::string long_name(101, 'n');
    const std::string max_name(100, 'm');
    const std::string track1 = "Failed to parse GDI file (track 1)\n";
    const std::string too_long = "@d.gdi:2: file name longer than 100 characters\n";
    struct Case {
        std::string text;
        std::string error; // "@" stands for the folder, with its trailing '/'
    };
    const Case cases[] = {
        // The first line as ever; the second names the descriptor's line and the reason.
        {"2\n1 0 0 2352 t.bin 0\n",
         "Failed to parse GDI file (track 2)\n@d.gdi:3: track 2 is missing (the file ends)\n"},
        {"1\n1 0 0\n", track1 + "@d.gdi:2: expected 6 fields, found 3\n"},
        {"1\n1 0 0 2352 t.bin\n", track1 + "@d.gdi:2: expected 6 fields, found 5\n"},
        {"1\n1 0 0 2352 \"\" 0\n", track1 + "@d.gdi:2: the file name is empty\n"},
        {"1\n1 0 0 2352 \"t.bin 0\n",
         track1 + "@d.gdi:2: the quoted file name has no closing quote\n"},
        {"1\n1 0 0 2352 \"" + long_name + "\" 0\n", track1 + too_long},
        {"1\n1 0 0 2352 " + long_name + " 0\n", track1 + too_long},
        {"1\n1 0 0 2352 " + max_name + "0 0\n", track1 + too_long},
        {"1\n1 0 0 2352 t bin 0\n", track1 + "@d.gdi:2: expected 6 fields, found 7\n"},
        {"1\n1 0 0 2340 t.bin 0\n", "Unsupported sector size 2340 in GDI file (track 1)\n"
                                    "@d.gdi:2: sector size 2340 is not 2048, 2336, 2352, 2368 "
                                    "or 2448\n"},
        {"1\n1 0 0 2352 missing.bin 0\n", "@missing.bin: No such file or directory\n"},
        {"1\n1 0 0 2352 " + max_name + " 0\n", "@" + max_name + ": No such file or directory\n"},
        {"1\n1 0 0 2352 t.bin 99999\n", "File offset is beyond EOF\n"},
        {"1\n0 0 0 2352 t.bin 0\n", "Invalid track number\n"},
        {"2\n1 0 0 2352 t.bin 0\n2 0 0 2352 t.bin 0\n", "Truncating track 1 to 0 sectors\n"},
    };
    temp_dir dir;
    // Four sectors, 9408 bytes, so the offset 99999 in the cases lies beyond the end.
    write_file(dir / "t.bin", pattern(2352 * 4, 1));
    const auto out = dir / "out.img";
    // The output exists beforehand, so that the loop can see whether a failing run touches it.
    write_text(out, "keep me");
    for (const auto& c : cases) {
        write_text(dir / "d.gdi", c.text);
        const auto r = run_discconv({(dir / "d.gdi").string(), out.string()});
        std::string expected;
        for (const char ch : c.error) {
            // The folder's name is known only at run time, so it's put in for each "@" here.
            expected += ch == '@' ? dir.path().string() + "/" : std::string(1, ch);
        }
        // The one case that succeeds: both tracks start at LBA 0, which leaves track 1 no sectors
        // and gives a warning. The run replaces the output, so the old text is written back for
        // the cases after it.
        if (c.error.rfind("Truncating", 0) == 0) {
            EXPECT_EQ(r.status, 0) << c.text;
            EXPECT_EQ(r.err, expected);
            write_text(out, "keep me");
            continue;
        }
        EXPECT_EQ(r.status, 1) << c.text;
        EXPECT_EQ(r.out, "Input appears to be a GDI file\n") << c.text;
        EXPECT_EQ(r.err, expected) << c.text;
        // A failing run must leave an existing output as it was, so errors in the input have to be
        // found before the output is opened for writing.
        EXPECT_EQ(read_file(out), bytes({'k', 'e', 'e', 'p', ' ', 'm', 'e'})) << c.text;
    }
}

// Numbers are unsigned and must fit in 32 bits: a sign or a larger value fails the entry
// instead of wrapping. Values that fit keep their meaning, however many leading zeros
// they carry; track numbers and control values keep their low 8 bits.
TEST(GdiConversion, HostileNumbers) {
    // About a million digits, far more than a fixed buffer for a line or number would hold.
    const std::string zeros(1 << 20, '0');
    const std::string nines(1 << 20, '9');
    // The terse first line, and the second with the file, its line and the reason.
    const auto parse_error = [](const std::string& why) {
        return "Failed to parse GDI file (track 1)\n@d.gdi:2: " + why + "\n";
    };
    // The message quotes the field as written, sign included. The one for large values below
    // leaves the value out, so a million digits don't end up in it.
    const auto not_a_number = [&](const char* field, const char* text) {
        return parse_error(std::string(field) + " is not a number: \"" + text + "\"");
    };
    const auto too_large = [&](const char* field) {
        return parse_error(std::string(field) + " is larger than 4294967295");
    };
    struct Case {
        std::string entry;
        std::string same_as; // an entry it converts like; empty when the run fails
        std::string error;
    };
    // The large values are chosen so that wrapping would give a usable number: 4294969648 would
    // become 2352, -4294967295 would become 1, and 4294967296 and 2^64 would become 0. 4294967295
    // itself fits, so it fails later, as an offset beyond the file. For the two 8-bit fields 257
    // counts as 1, 260 as 4, and 4294967295 as 255.
    const Case cases[] = {
        {"1 0 0 2352 t.bin 4294969648", "", too_large("field 6 (offset)")}, // 2^32 + 2352
        {"1 0 0 4294969648 t.bin 0", "", too_large("field 4 (sector size)")},
        {"1 0 0 2352 t.bin -4294967295", "", not_a_number("field 6 (offset)", "-4294967295")},
        {"1 0 0 2352 t.bin 18446744073709551616", "", too_large("field 6 (offset)")}, // 2^64
        {"1 4294967296 0 2352 t.bin 0", "", too_large("field 2 (start LBA)")},
        // Cut where a line of the descriptor is cut for the second line.
        {"1 0 0 2352 t.bin " + nines, "", too_large("field 6 (offset)")},
        {"+1 0 0 2352 t.bin 0", "", not_a_number("field 1 (track number)", "+1")},
        {"1 -0 0 2352 t.bin 0", "", not_a_number("field 2 (start LBA)", "-0")},
        {"1 0 +4 2352 t.bin 0", "", not_a_number("field 3 (control value)", "+4")},
        {"1 0 0 +2352 t.bin 0", "", not_a_number("field 4 (sector size)", "+2352")},
        {"1 0 0 2352 \"t.bin\" -0", "", not_a_number("field 6 (offset)", "-0")},
        {"1 0 0 2352 t.bin 4294967295", "", "File offset is beyond EOF\n"},
        {"1 0 4294967295 2352 t.bin 0", "",
         "Track 1: control value 255 does not fit in the output image\n"},
        {"257 0 0 2352 t.bin 0", "1 0 0 2352 t.bin 0", ""},
        {"1 0 260 2352 t.bin 0", "1 0 4 2352 t.bin 0", ""},
        {"1 " + zeros + " 0 " + zeros + "2352 t.bin " + zeros + "2352", "1 0 0 2352 t.bin 2352",
         ""},
    };
    temp_dir dir;
    write_file(dir / "t.bin", pattern(2352 * 4, 1));
    const auto run = [&](const std::string& entry, const std::string& out) {
        write_text(dir / "d.gdi", "1\n" + entry + "\n");
        return run_discconv({(dir / "d.gdi").string(), (dir / out).string()});
    };
    for (const auto& c : cases) {
        // Keeps the failure messages short when an entry is a million characters long.
        const std::string shown = c.entry.substr(0, 60);
        const auto r = run(c.entry, "out.img");
        std::string expected;
        for (const char ch : c.error) {
            expected += ch == '@' ? dir.path().string() + "/" : std::string(1, ch);
        }
        // Checked for successful runs too, where it has to be empty: a value that is reduced to 8
        // bits gives no warning.
        EXPECT_EQ(r.err, expected) << shown;
        if (c.same_as.empty()) {
            EXPECT_EQ(r.status, 1) << shown;
            EXPECT_EQ(r.out, "Input appears to be a GDI file\n") << shown;
            continue;
        }
        EXPECT_EQ(r.status, 0) << shown;
        ASSERT_EQ(run(c.same_as, "same.img").status, 0) << c.same_as;
        // Equal images prove that the unusual spelling was read as the plain value.
        EXPECT_EQ(read_file(dir / "out.img"), read_file(dir / "same.img")) << shown;
    }
}

// The two halves differ by one sector in the start of track 2, which pins the exact boundary. Byte
// 5 of the image is the number of TOCs.
TEST(GdiConversion, TocBoundaryAt45000) {
    temp_dir dir;
    auto gdi = write_gdi(dir.path(), "d.gdi",
                         {gdi_filled_entry(1, 0, 4, 2, 1), gdi_filled_entry(2, 44999, 4, 1, 2)});
    auto r = run_discconv({gdi.string(), (dir / "a.img").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    auto image = read_file(dir / "a.img");
    EXPECT_EQ(image[5], 1) << "LBA 44999 stays in TOC 0";
    // Track 2 has the second 4-byte entry of the TOC at byte 512. Its FAD is big-endian after the
    // control byte: 44999 + 150 = 45149 = 0x00B05D.
    EXPECT_EQ(image[512 + 4 + 1], 0x00);
    EXPECT_EQ(image[512 + 4 + 2], 0xB0);
    EXPECT_EQ(image[512 + 4 + 3], 0x5D) << "FAD 45149";

    gdi = write_gdi(dir.path(), "e.gdi",
                    {gdi_filled_entry(1, 0, 4, 2, 1), gdi_filled_entry(2, 45000, 4, 1, 2)});
    r = run_discconv({gdi.string(), (dir / "b.img").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    image = read_file(dir / "b.img");
    EXPECT_EQ(image[5], 2) << "LBA 45000 opens TOC 1";
}

// The targets reach the descriptor or its data file by their own names, by a symbolic link, by a
// hard link and by a path with "." in it. Comparing path strings would miss some of them, so the
// check has to ask whether two paths lead to the same file.
TEST(OutputSafety, RefusesToOverwriteItsInputs) {
    temp_dir dir;
    const auto gdi = write_gdi(dir.path(), "d.gdi", {gdi_filled_entry(1, 0, 0, 3, 1)});
    const auto data = dir / "track1.bin";
    std::filesystem::create_symlink(data, dir / "link.bin");
    std::filesystem::create_hard_link(gdi, dir / "hard.gdi");
    const auto gdi_before = read_file(gdi);
    const auto data_before = read_file(data);
    for (const auto& target :
         {gdi, data, dir / "link.bin", dir / "hard.gdi", dir.path() / "." / "track1.bin"}) {
        const auto r = run_discconv({gdi.string(), target.string()});
        EXPECT_EQ(r.status, 1) << target;
        EXPECT_NE(r.err.find("refusing to overwrite"), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // Read again after each target, because opening an input for writing would already have
        // emptied it.
        EXPECT_EQ(read_file(gdi), gdi_before);
        EXPECT_EQ(read_file(data), data_before);
    }
}

TEST(OutputSafety, UnwritableOutput) {
    temp_dir dir;
    const auto gdi = write_gdi(dir.path(), "d.gdi", {gdi_filled_entry(1, 0, 0, 3, 1)});
    // Linux's /dev/full can be opened, but each write to it fails for lack of space. Three sectors
    // are just 7056 bytes, so with buffered output the failure may not show until the buffer is
    // flushed; the run must still report it and not claim completion.
    auto r = run_discconv({gdi.string(), "/dev/full"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("Conversion complete"), std::string::npos);
    EXPECT_EQ(r.err, "Failed to write to output file\n/dev/full: No space left on device\n");

    // Large enough that the failure shows while the sectors are written.
    const auto sample = write_sample_gdi(dir.path() / "sample");
    r = run_discconv({sample.string(), "/dev/full"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("Conversion complete"), std::string::npos);
    EXPECT_EQ(r.err, "Failed to write to output file\n/dev/full: No space left on device\n");

    // These two fail when the output is opened, so the single line names the path and the system's
    // reason, without the line about writing.
    const auto missing_dir = (dir / "no" / "out.img").string();
    r = run_discconv({gdi.string(), missing_dir});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, missing_dir + ": No such file or directory\n");

    r = run_discconv({gdi.string(), dir.path().string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, dir.path().string() + ": Is a directory\n");
}

} // namespace

namespace {

// (A folder as input is the collection mode: tests/collection_test.cpp.)
TEST(InputKinds, EmptyFileAndFifo) {
    support::temp_dir dir;
    const auto out = dir / "out.img";
    support::write_file(dir / "empty", {});
    // Nothing opens the fifo for writing, so a plain blocking open for reading would hang here.
    // The program has to turn it down without waiting for data.
    mkfifo((dir / "fifo").c_str(), 0600);
    const struct {
        std::filesystem::path input;
        std::string error;
    } cases[] = {
        {dir / "empty", "Unrecognized input file \"" + (dir / "empty").string() + "\"\n"},
        {dir / "fifo", (dir / "fifo").string() + ": Not a seekable file\n"},
    };
    for (const auto& c : cases) {
        const auto r = support::run_discconv({c.input.string(), out.string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.error);
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

} // namespace

#include "sector_checks.hpp"

namespace {

// Cooked tracks come out as complete raw sectors: checked with the independent
// sector checks, not with the program's own tables.
TEST(GdiConversion, CookedTracksBecomeCompleteRawSectors) {
    support::temp_dir dir;
    // Made with no sectors, then given data directly, so the cooked bytes can be compared with the
    // output below.
    gdi_entry mode1 = gdi_filled_entry(1, 0, 4, 0, 0, 2048);
    mode1.data = support::pattern(2048 * 40, 11);
    gdi_entry mode2 = gdi_filled_entry(2, 40, 4, 0, 0, 2336);
    mode2.data = support::pattern(2336 * 5, 12);
    gdi_entry audio = gdi_filled_entry(3, 45, 0, 3, 13);
    const auto gdi = write_gdi(dir.path(), "d.gdi", {mode1, mode2, audio});
    const auto r = support::run_discconv_on_terminal({gdi.string(), (dir / "o.img").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, support::expected_stdout("GDI", {{1, 40}, {2, 5}, {3, 3}}));
    const auto image = support::read_file(dir / "o.img");
    // Tracks 1 and 2 are both data in TOC 0 and share one region of 45 sectors: 105840 bytes,
    // rounded up to 207 blocks. The audio region's 7056 bytes take 14 blocks. With the 1024 bytes
    // in front this makes 114176.
    ASSERT_EQ(image.size(), 1024 + (45u * 2352 + 511) / 512 * 512 + (3u * 2352 + 511) / 512 * 512);

    const std::array<std::uint8_t, 12> sync{0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    // Two decimal digits in one byte, for values up to 99: 44 becomes 4 * 16 + 4 = 0x44.
    const auto bcd = [](unsigned v) { return static_cast<std::uint8_t>(v / 10 * 16 + v % 10); };
    for (unsigned s = 0; s < 45; ++s) {
        const std::span<const std::uint8_t, 2352> sector(image.data() + 1024 + s * 2352, 2352);
        // The header holds the address as minute, second and frame, with 75 frames to a second and
        // 4500 to a minute. The first sector, FAD 150, is 00:02:00, and the last, FAD 194, is
        // 00:02:44. The count runs on across the two tracks.
        const unsigned fad = 150 + s;
        EXPECT_TRUE(std::equal(sync.begin(), sync.end(), sector.begin())) << s;
        EXPECT_EQ(sector[12], bcd(fad / 4500));
        EXPECT_EQ(sector[13], bcd(fad / 75 % 60));
        EXPECT_EQ(sector[14], bcd(fad % 75));
        if (s < 40) {
            // Mode 1: 2048 data bytes from byte 16, a 4-byte checksum at 2064 over everything
            // before it, sync and header included, 8 zero bytes, then the parity. The parity
            // covers the checksum, so the checksum has to be in place before the parity is
            // computed.
            EXPECT_EQ(sector[15], 1);
            EXPECT_TRUE(std::equal(sector.begin() + 16, sector.begin() + 2064,
                                   mode1.data.begin() + 2048 * s));
            EXPECT_EQ(sector_checks::get_le32(sector, 2064),
                      sector_checks::edc_bitwise(sector.first(2064)));
            EXPECT_TRUE(std::all_of(sector.begin() + 2068, sector.begin() + 2076,
                                    [](std::uint8_t b) { return b == 0; }));
            EXPECT_TRUE(sector_checks::failing_vectors(sector).empty()) << "sector " << s;
        } else {
            // Mode 2 input already holds all 2336 bytes after the header, so they're copied as
            // they are, with no checksum or parity added.
            EXPECT_EQ(sector[15], 2);
            EXPECT_TRUE(std::equal(sector.begin() + 16, sector.end(),
                                   mode2.data.begin() + 2336 * (s - 40)));
        }
    }
}

} // namespace

namespace {

// The three-region disc: regions at blocks 3, 4597 and 6894, each region's sectors at
// its block, zero fill after each, and a file of whole blocks.
TEST(GdiConversion, ThreeRegionWorkedExample) {
    support::temp_dir dir;
    const std::vector<gdi_entry> entries = {gdi_filled_entry(1, 0, 4, 1000, 1),
                                            gdi_filled_entry(2, 1000, 0, 500, 2),
                                            gdi_filled_entry(3, 45000, 4, 2000, 3)};
    const auto gdi = write_gdi(dir.path(), "d.gdi", entries);
    const auto r = support::run_discconv({gdi.string(), (dir / "o.img").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto image = support::read_file(dir / "o.img");
    // Block 3 follows the header and the two TOC blocks. 1000 sectors fill 4593.75 blocks, rounded
    // up to 4594, so region 1 starts at 3 + 4594 = 4597. 500 sectors take 2297 blocks, which puts
    // region 2 at 6894.
    const std::uint32_t blocks[] = {3, 4597, 6894};
    const std::uint32_t next_block = 6894 + (2000 * 2352 + 511) / 512;
    EXPECT_EQ(image.size(), std::size_t{next_block} * 512);
    for (std::size_t i = 0; i < 3; ++i) {
        // Region entries are 8 bytes each from byte 32, with the start block in the last four,
        // little-endian, unlike the big-endian FADs. The cast at the top byte keeps the shift by
        // 24 out of the sign bit of an int.
        const std::size_t at = 32 + 8 * i;
        const std::uint32_t block = image[at + 4] | image[at + 5] << 8 | image[at + 6] << 16 |
                                    static_cast<std::uint32_t>(image[at + 7]) << 24;
        EXPECT_EQ(block, blocks[i]);
        EXPECT_TRUE(std::equal(entries[i].data.begin(), entries[i].data.end(),
                               image.begin() + static_cast<std::ptrdiff_t>(block) * 512));
        const std::size_t end = std::size_t{block} * 512 + entries[i].data.size();
        // The fill reaches to the next region's block, or to the end of the file for the last
        // region.
        const std::size_t fill_end = i < 2 ? std::size_t{blocks[i + 1]} * 512 : image.size();
        EXPECT_TRUE(std::all_of(image.begin() + static_cast<std::ptrdiff_t>(end),
                                image.begin() + static_cast<std::ptrdiff_t>(fill_end),
                                [](std::uint8_t b) { return b == 0; }));
    }
    EXPECT_EQ(image[32 + 16 + 3], 0x84) << "region 2: ctrl 4 and the TOC 1 bit";
}

} // namespace
