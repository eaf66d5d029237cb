// Data kept in lossless variants of what the readers already know: FLAC and ECM data
// files, WAVE_FORMAT_EXTENSIBLE, UDF-only images, cue sheets with commands of other
// tools and data files with a cut sector at the end. Each converts to the same bytes as
// its plain twin.
#include "cdi_writer.hpp"
#include "cue_writer.hpp"
#include "ecm/ecm.hpp"
#include "ecm_writer.hpp"
#include "flac/flac.hpp"
#include "flac_writer.hpp"
#include "gdi_writer.hpp"
#include "nrg_writer.hpp"
#include "support.hpp"
#include "track/source.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace {

using namespace support;

// Bytes in one raw CD sector. Seen as CD audio this is 588 samples of 4 bytes (two channels, 16
// bits each), so whole sectors of PCM are also whole samples for the WAVE and FLAC cases.
constexpr std::uint32_t raw_size = 2352;

// Takes `a` by value and grows that copy, so the caller's data stays as it was. Tests rely on this
// when they build a damaged twin from bytes they go on using.
bytes concat(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Converts `input` to `out` in its folder; the run must succeed, with `err` on stderr.
bytes convert(const std::filesystem::path& input, const std::string& err = "",
              const std::string& out = "out.img") {
    // Each call in a folder shares one output name, so the old file is removed first; otherwise a
    // run that wrote nothing would hand back the previous image and pass the comparison. The bytes
    // are returned by value, which lets one EXPECT_EQ hold two conversions to the same path.
    const auto target = input.parent_path() / out;
    std::filesystem::remove(target);
    const auto r = run_discconv({input.string(), target.string()});
    EXPECT_EQ(r.status, 0) << input << r.err;
    EXPECT_EQ(r.err, err) << input;
    // Without an output file the result is empty. Two empty results would compare equal, which is
    // why several callers assert that their reference image is not empty.
    return std::filesystem::exists(target) ? read_file(target) : bytes{};
}

// A failing run: one line on stderr, no output left behind.
void expect_failure(const std::filesystem::path& input, const std::string& err) {
    // Uses a name of its own, apart from the `out.img` of convert, so a successful conversion in
    // the same folder cannot be mistaken for leftovers of the failing run.
    const auto target = input.parent_path() / "failed.img";
    const auto r = run_discconv({input.string(), target.string()});
    EXPECT_EQ(r.status, 1) << input;
    EXPECT_EQ(r.err, err) << input;
    EXPECT_FALSE(std::filesystem::exists(target)) << input;
}

// Three audio tracks in one file, cut at sectors 0, 7 and 19 of `sectors`.
std::string three_tracks(const std::string& name, const std::string& type) {
    // The last field of each time counts sectors, 75 to the second, so 00:00:19 is sector 19.
    // Track 2 has an INDEX 00 at 5 and an INDEX 01 at 7, which puts a pregap of two sectors inside
    // the file. The text is eight lines long with FILE on the first; messages that quote a line
    // number depend on that.
    return "FILE \"" + name + "\" " + type + "\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n" +
           "  TRACK 02 AUDIO\n    INDEX 00 00:00:05\n    INDEX 01 00:00:07\n" +
           "  TRACK 03 AUDIO\n    INDEX 01 00:00:19\n";
}

// Encodes little-endian PCM with Debian's flac tool.
void flac_encode(const std::filesystem::path& pcm, const std::filesystem::path& out,
                 unsigned channels = 2, unsigned bits = 16, unsigned rate = 44100) {
    // A failing ASSERT leaves this helper but not the test that called it, so the test goes on and
    // then fails again on the file it could not get.
    ASSERT_TRUE(flac_tool_encode(pcm, out, channels, bits, rate)) << out;
}

TEST(CueTolerance, CdTextAndUnknownCommands) {
    temp_dir dir;
    write_file(dir / "a.bin", pattern(30 * raw_size, 1));
    write_text(dir / "plain.cue", three_tracks("a.bin", "BINARY"));
    const bytes plain = convert(dir / "plain.cue");
    ASSERT_FALSE(plain.empty());

    const std::string cdtext = "CATALOG 0000000000000\nTITLE \"t\"\nPERFORMER \"p\"\n"
                               "SONGWRITER s\nARRANGER a\nCOMPOSER c\nMESSAGE \"m\"\n"
                               "DISC_ID 1\nGENRE \"Rock\"\nTOC_INFO1 x\nTOC_INFO2 y\n"
                               "UPC_EAN 1\nSIZE_INFO 0x01\nCDTEXTFILE \"t.cdt\"\n";
    // The lower-case `composer` comes after FOO and must pass silently, since stderr is compared
    // as a whole: command names are matched without regard to case, and FOO is the one command
    // reported.
    write_text(dir / "tagged.cue", cdtext + three_tracks("a.bin", "BINARY") +
                                       "    ISRC AAAAA0000000\n    FOO bar\n    composer x\n");
    EXPECT_EQ(convert(dir / "tagged.cue",
                      (dir / "tagged.cue").string() + ":24: ignoring unknown command \"FOO\"\n"),
              plain);
}

TEST(TrailingBytes, CueAndBareImagesWarnOnceGdiStaysSilent) {
    temp_dir dir;
    const bytes whole = pattern(30 * raw_size, 2);
    write_file(dir / "a.bin", whole);
    // 100 bytes are less than a sector of 2352, so the file still has 30 whole sectors and the
    // last track must keep its length of 11.
    write_file(dir / "cut.bin", concat(whole, bytes(100, 7)));
    write_text(dir / "plain.cue", three_tracks("a.bin", "BINARY"));
    write_text(dir / "cut.cue", three_tracks("cut.bin", "BINARY"));
    EXPECT_EQ(convert(dir / "cut.cue", (dir / "cut.cue").string() +
                                           ":1: " + (dir / "cut.bin").string() +
                                           ": ignoring 100 bytes after the last whole sector\n"),
              convert(dir / "plain.cue"));

    // 20 sectors of 2048 bytes. Byte 32768 is the start of sector 16, where ISO 9660 places its
    // first volume descriptor: a type byte of 1 followed by the identifier CD001.
    bytes iso = pattern(20 * 2048, 3);
    // The literal is split in two because C, D, 0 and 1 are all hexadecimal digits; written in one
    // piece, the \x01 escape would swallow the letters after it.
    std::copy_n("\x01"
                "CD001",
                6, iso.begin() + 32768);
    write_file(dir / "disc.iso", iso);
    write_file(dir / "cut.iso", concat(iso, bytes(5, 1)));
    // A bare image has no sheet, so the message starts with the image's own path and has no line
    // number.
    EXPECT_EQ(convert(dir / "cut.iso", (dir / "cut.iso").string() +
                                           ": ignoring 5 bytes after the last whole sector\n"),
              convert(dir / "disc.iso"));

    gdi_entry e = gdi_filled_entry(1, 0, 4, 10, 4);
    const auto gdi = write_gdi(dir.path(), "d.gdi", {e});
    const bytes gdi_plain = convert(gdi);
    // 300 bytes do not make up a sector, so the track gains nothing. The call below leaves `err`
    // at its default, an empty string, and so requires that nothing is printed. The reference
    // image was taken before the data grew, because both writes use the same names.
    e.data.resize(e.data.size() + 300, 9);
    EXPECT_EQ(convert(write_gdi(dir.path(), "d.gdi", {e})), gdi_plain);
}

TEST(Wave, ExtensiblePcmAndWhatOtherFilesAre) {
    temp_dir dir;
    const bytes pcm = pattern(30 * raw_size, 5);
    write_file(dir / "a.bin", pcm);
    write_text(dir / "plain.cue", three_tracks("a.bin", "BINARY"));
    // The samples are the bytes of a.bin, so the two sheets can differ in their image only if the
    // longer header is misread, for instance by taking part of it as audio.
    write_file(dir / "x.wav", wave_file_as(pcm, {.extensible = true}));
    write_text(dir / "x.cue", three_tracks("x.wav", "WAVE"));
    EXPECT_EQ(convert(dir / "x.cue"), convert(dir / "plain.cue"));

    // `shape` sets only the fields that depart from 16-bit stereo PCM at 44100 Hz, and `is` is the
    // description the message must end with.
    struct Case {
        wave_shape shape;
        std::string is;
    };
    // Each row breaks the required format in at least one respect. The float rows expect the same
    // words with and without the extensible header, so the real format has to be taken from inside
    // that header. The row with format 0x161 has the right width, channels and rate and fails on
    // the format alone, which is then shown as a number. One channel is written in the singular.
    const Case cases[] = {
        {{.rate = 48000, .bits = 24, .extensible = true}, "PCM, 24-bit, 2 channels, 48000 Hz"},
        {{.format = 3, .bits = 32}, "IEEE float, 32-bit, 2 channels, 44100 Hz"},
        {{.format = 3, .bits = 32, .extensible = true}, "IEEE float, 32-bit, 2 channels, 44100 Hz"},
        {{.channels = 1}, "PCM, 16-bit, 1 channel, 44100 Hz"},
        {{.format = 0x161}, "format 0x0161, 16-bit, 2 channels, 44100 Hz"},
    };
    for (const auto& c : cases) {
        write_file(dir / "y.wav", wave_file_as(pcm, c.shape));
        write_text(dir / "y.cue", three_tracks("y.wav", "WAVE"));
        expect_failure(dir / "y.cue", (dir / "y.cue").string() + ":1: " + (dir / "y.wav").string() +
                                          ": WAVE audio must be PCM, 16-bit, 2 channels, "
                                          "44100 Hz, not " +
                                          c.is + "\n");
    }
}

TEST(Udf, ImageWithoutIso9660IsPlainData) {
    temp_dir dir;
    bytes udf = pattern(40 * 2048, 6);
    const char* ids[] = {"BEA01", "NSR03", "TEA01"};
    // Writes the volume recognition sequence that UDF uses: from sector 16 on, one descriptor per
    // sector, with a type byte of 0 and a five-letter identifier right after it. For k = 1 the
    // type goes to byte 34816 and NSR03 to 34817. No sector says CD001, so nothing marks the image
    // as ISO 9660.
    for (std::size_t k = 0; k < 3; ++k) {
        udf[(16 + k) * 2048] = 0;
        std::copy_n(ids[k], 5, udf.begin() + std::ptrdiff_t((16 + k) * 2048 + 1));
    }
    write_file(dir / "disc.udf", udf);
    // The same file described by hand as one Mode 1 track of 2048-byte sectors, which is what the
    // bare image must be taken for.
    write_text(dir / "twin.cue",
               "FILE disc.udf BINARY\n TRACK 01 MODE1/2048\n INDEX 01 00:00:00\n");
    // Runs the program directly, because convert does not pass on stdout and the first line
    // printed there shows which format was recognised.
    const auto r = run_discconv({(dir / "disc.udf").string(), (dir / "u.img").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Input appears to be a plain UDF file");
    EXPECT_EQ(read_file(dir / "u.img"), convert(dir / "twin.cue"));

    // Without NSR the extended area says nothing of UDF.
    std::copy_n("BOOT2", 5, udf.begin() + 17 * 2048 + 1);
    // The overwritten identifier is the NSR03 in sector 17. BEA01 and TEA01 still stand around it,
    // so the frame of the sequence alone must not be enough for recognition.
    write_file(dir / "other.udf", udf);
    expect_failure(dir / "other.udf",
                   "Unrecognized input file \"" + (dir / "other.udf").string() + "\"\n");
}

TEST(Flac, SheetsAndGdiReadTheDecodedSamples) {
    // The streams come from an external encoder, so on a machine without it the test is skipped
    // instead of failing.
    if (!have_flac_tool()) {
        GTEST_SKIP() << "flac not installed";
    }
    temp_dir dir;
    // A length that is no multiple of the encoder's block size, so the last frame is short.
    const bytes pcm = pattern(30 * raw_size, 7);
    // 70560 bytes are 17640 stereo samples. With blocks of 4096 samples, for example, that makes
    // four full frames and a last one of 1256.
    write_file(dir / "a.bin", pcm);
    flac_encode(dir / "a.bin", dir / "a.flac");
    // A FLAC stream under a .wav name. Together with the type WAVE below, neither name nor type
    // points to FLAC, so the content has to decide.
    std::filesystem::copy_file(dir / "a.flac", dir / "named.wav");
    write_text(dir / "plain.cue", three_tracks("a.bin", "BINARY"));
    const bytes plain = convert(dir / "plain.cue");
    ASSERT_FALSE(plain.empty());
    // The first pair is labelled correctly; the other two carry a type that does not match the
    // data. All three must give the image of the raw file.
    for (const auto& [name, type] : {std::pair{"a.flac", "FLAC"}, std::pair{"a.flac", "BINARY"},
                                     std::pair{"named.wav", "WAVE"}}) {
        write_text(dir / "f.cue", three_tracks(name, type));
        EXPECT_EQ(convert(dir / "f.cue"), plain) << name << " " << type;
    }
    // The same file read twice by one sheet: decoding starts over.
    write_text(dir / "twice.cue", "FILE a.bin BINARY\n TRACK 01 AUDIO\n INDEX 01 00:00:00\n"
                                  "FILE a.bin BINARY\n TRACK 02 AUDIO\n INDEX 01 00:00:00\n");
    // The reference for two FILE entries on one data file, made from the raw samples. The sheet is
    // then rewritten under the same name with just the FILE lines changed.
    const bytes twice = convert(dir / "twice.cue");
    write_text(dir / "twice.cue", "FILE a.flac FLAC\n TRACK 01 AUDIO\n INDEX 01 00:00:00\n"
                                  "FILE a.flac FLAC\n TRACK 02 AUDIO\n INDEX 01 00:00:00\n");
    EXPECT_EQ(convert(dir / "twice.cue"), twice);

    gdi_entry e{1, 0, 0, 2352, "a.bin", 0, false, pcm};
    const bytes gdi_plain = convert(write_gdi(dir.path(), "d.gdi", {e}));
    // a.flac is already in the folder, and `e.data` still holds raw PCM, so writing the entry's
    // data is switched off to leave the encoded file in place.
    e.name = "a.flac";
    e.write_data = false;
    EXPECT_EQ(convert(write_gdi(dir.path(), "d.gdi", {e})), gdi_plain);
}

TEST(Flac, StreamsThatAreNotCdAudioOrAreDamaged) {
    if (!have_flac_tool()) {
        GTEST_SKIP() << "flac not installed";
    }
    temp_dir dir;
    const bytes pcm = pattern(30 * raw_size, 8);
    write_file(dir / "a.raw", pcm);
    // The same bytes are declared in different ways: at 24-bit stereo 70560 bytes are 11760
    // samples, at 16-bit mono 35280. Both divide evenly, so the encoder gets no broken sample at
    // the end.
    flac_encode(dir / "a.raw", dir / "wide.flac", 2, 24, 48000);
    flac_encode(dir / "a.raw", dir / "mono.flac", 1);
    flac_encode(dir / "a.raw", dir / "good.flac");
    bytes md5 = read_file(dir / "good.flac");
    // The stream marker and the block header take 4 bytes each, and the signature starts 18 bytes
    // into STREAMINFO, so it covers bytes 26 to 41 of the file.
    md5[30] ^= 1; // inside the MD5 signature of STREAMINFO
    write_file(dir / "md5.flac", md5);
    // A byte halfway through the file lies among the audio frames, far behind the metadata, so the
    // stream opens normally and the damage shows up during decoding.
    bytes frame = read_file(dir / "good.flac");
    frame[frame.size() / 2] ^= 0x55;
    write_file(dir / "frame.flac", frame);

    struct Case {
        std::string file;
        std::string error;    // after "<file>: "
        bool at_sheet = true; // found while reading the sheet, with its line
    };
    // The first three are refused from what the file's start tells. The signature can be compared
    // only after all samples are decoded, when the sheet has long been read, so that row expects
    // no line number.
    const Case cases[] = {
        {"wide.flac", "FLAC audio must be 16-bit, 2 channels, 44100 Hz, not 24-bit, 2 "
                      "channels, 48000 Hz"},
        {"mono.flac", "FLAC audio must be 16-bit, 2 channels, 44100 Hz, not 16-bit, 1 "
                      "channel, 44100 Hz"},
        {"a.raw", "Not a FLAC stream"},
        {"md5.flac", "Decoded audio does not match the FLAC stream's MD5 signature", false},
    };
    for (const auto& c : cases) {
        write_text(dir / "f.cue", three_tracks(c.file, "FLAC"));
        const std::string where = c.at_sheet ? (dir / "f.cue").string() + ":1: " : std::string{};
        const auto target = dir / "failed.img";
        const auto r = run_discconv({(dir / "f.cue").string(), target.string()});
        EXPECT_EQ(r.status, 1) << c.file;
        // Searches for the message instead of comparing all of stderr. The newline at its end
        // still makes sure that nothing follows the text on its line.
        EXPECT_NE(r.err.find(where + (dir / c.file).string() + ": " + c.error + "\n"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(std::filesystem::exists(target));
    }
    // Kept out of the table because the message goes on in parentheses with a detail this test
    // leaves open; the match stops at the bracket.
    write_text(dir / "f.cue", three_tracks("frame.flac", "FLAC"));
    const auto r = run_discconv({(dir / "f.cue").string(), (dir / "failed.img").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find((dir / "frame.flac").string() + ": Damaged FLAC stream ("),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "failed.img"));
}

// Reads stored sectors from `source` in the order given; each must equal the plain
// file's bytes at that sector.
void expect_sectors(sector_source& source, const bytes& plain, std::uint32_t stride,
                    std::uint64_t offset, const std::vector<std::uint64_t>& order) {
    ASSERT_TRUE(source.open());
    // Room for two sectors in slots of 2352 bytes, whatever the stored size. With a stride of 2048
    // the second sector still begins at byte 2352 of the buffer, not at 2048.
    bytes slots(2 * raw_size);
    for (const std::uint64_t s : order) {
        std::string error;
        // Each call asks for two sectors starting at `s` and must deliver both, so the largest
        // usable `s` is the last sector but one.
        ASSERT_EQ(source.read(s, slots, {stride, 0}, error), 2u) << s << " " << error;
        // For an offset of 37, a stride of 2048 and sector 1, the expected bytes begin at 37 +
        // 2048 = 2085 of the plain file.
        const auto at = plain.begin() + static_cast<std::ptrdiff_t>(offset + s * stride);
        EXPECT_TRUE(std::equal(at, at + stride, slots.begin())) << s;
        EXPECT_TRUE(std::equal(at + stride, at + 2 * stride, slots.begin() + raw_size)) << s;
    }
}

TEST(FlacSource, AnySectorInAnyOrder) {
    if (!have_flac_tool()) {
        GTEST_SKIP() << "flac not installed";
    }
    temp_dir dir;
    // 1000 sectors and 40 bytes, or ten samples, so the stream does not end on a sector boundary.
    // Entry 998 below reads sectors 998 and 999, the last whole ones.
    const bytes pcm = pattern(1000 * raw_size + 40, 9);
    write_file(dir / "a.raw", pcm);
    flac_encode(dir / "a.raw", dir / "a.flac");
    // In order, far jumps both ways, the last sectors, the first again; and at an
    // offset that is no whole number of samples.
    const std::vector<std::uint64_t> order{0, 2, 4, 998, 500, 3, 900, 901, 0, 1, 700};
    // The source starts at byte 0 with raw sectors here, and at byte 37 with sectors of 2048 bytes
    // in the next call. A sample takes 4 bytes, so 37 falls one byte into the tenth.
    expect_sectors(*flac_source((dir / "a.flac").string(), 0, raw_size), pcm, raw_size, 0, order);
    expect_sectors(*flac_source((dir / "a.flac").string(), 37, 2048), pcm, 2048, 37,
                   {0, 1, 1100, 5, 1000});
}

// A disc with data of every kind ECM strips, and audio and damaged sectors it keeps.
bytes mixed_image() {
    bytes damaged = raw_sectors(raw_kind::mode1, 160, 2, 40);
    // Byte 3000 is byte 648 of the second sector, inside its user data. That sector's checksum no
    // longer fits, so it has to be stored in full, while the first of the pair can still be
    // stripped.
    damaged[3000] ^= 1;
    bytes form2_no_edc = raw_sectors(raw_kind::form2, 170, 1, 50);
    // The last four bytes of a Form 2 sector are its checksum, which the format allows to be zero.
    // Rebuilding would put a computed value there, so this sector cannot be stripped without
    // changing it.
    std::fill_n(form2_no_edc.end() - 4, 4, 0);
    // The parts add up to 33 sectors, 77616 bytes. The first ten are sound Mode 1 sectors, which
    // is where the sheets below start their audio track.
    bytes image = raw_sectors(raw_kind::mode1, 150, 10, 1);
    for (const bytes& part :
         {pattern(3 * raw_size, 2), damaged, raw_sectors(raw_kind::form1, 162, 6, 3),
          raw_sectors(raw_kind::form2, 168, 2, 4), form2_no_edc, bytes(4 * raw_size, 0),
          raw_sectors(raw_kind::mode1, 175, 5, 5)}) {
        image = concat(image, part);
    }
    return image;
}

TEST(Ecm, DataFilesAndStandInsReadTheDecodedFile) {
    temp_dir dir;
    const bytes image = mixed_image();
    write_file(dir / "game.bin", image);
    write_text(dir / "game.cue", "FILE \"game.bin\" BINARY\n  TRACK 01 MODE2/2352\n"
                                 "    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n"
                                 "    INDEX 01 00:00:10\n");
    // Both references are made while game.bin exists; it is deleted afterwards so that the same
    // sheet and the same d.gdi have to find the packed file.
    const bytes plain = convert(dir / "game.cue");
    gdi_entry e{1, 0, 4, 2352, "game.bin", 0, false, image, false};
    const bytes gdi_plain = convert(write_gdi(dir.path(), "d.gdi", {e}));
    ASSERT_FALSE(plain.empty());

    // The sheet names game.bin; only game.bin.ecm is there. Small records or large.
    std::filesystem::remove(dir / "game.bin");
    for (const std::uint32_t run : {0xFFFFFFFFu, 1u, 3u}) {
        // convert expects an empty stderr here, so taking the .ecm file in place of the named one
        // must happen without a warning.
        write_file(dir / "game.bin.ecm", ecm_encode(image, {run}));
        EXPECT_EQ(convert(dir / "game.cue"), plain) << run;
        EXPECT_EQ(convert(dir / "d.gdi"), gdi_plain) << run;
    }
    // The packed file left by the last round of the loop is now named outright.
    write_text(dir / "named.cue", "FILE \"game.bin.ecm\" BINARY\n  TRACK 01 MODE2/2352\n"
                                  "    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n"
                                  "    INDEX 01 00:00:10\n");
    EXPECT_EQ(convert(dir / "named.cue"), plain);

    // A WAVE file packed with ECM would be read header and all: refused.
    write_file(dir / "song.wav.ecm", ecm_encode(wave_file(pattern(2352 * 4, 5))));
    write_text(dir / "song.cue",
               "FILE \"song.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n");
    const auto r = run_discconv({(dir / "song.cue").string(), (dir / "song.img").string()});
    EXPECT_EQ(r.status, 1);
    // The sheet names song.wav, but the message gives the path of the file that was found,
    // song.wav.ecm.
    EXPECT_EQ(r.err, (dir / "song.cue").string() + ":1: " + (dir / "song.wav.ecm").string() +
                         ": a WAVE file packed with ECM is not read\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "song.img"));
}

TEST(Ecm, WholeImagesAreRecognisedInside) {
    temp_dir dir;
    const auto cdi = support::cdi_disc(
        support::cdi_v5, {{support::cdi_filled_track(0, support::cdi_2352, 0, 20, 1),
                           support::cdi_filled_track(2, support::cdi_2336, 3000, 12, 2)}});
    support::write_cdi(dir / "disc.cdi", cdi);
    const bytes plain = convert(dir / "disc.cdi");
    // The whole container file is packed, not the disc's sectors alone, so its layout must be read
    // through the decoder.
    write_file(dir / "disc.cdi.ecm", ecm_encode(read_file(dir / "disc.cdi"), {5}));
    const auto r = run_discconv({(dir / "disc.cdi.ecm").string(), (dir / "e.img").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
              "Input appears to be a DiscJuggler file packed with ECM");
    EXPECT_EQ(read_file(dir / "e.img"), plain);

    nrg_disc nrg;
    nrg.lead_in = 3001;
    nrg.sessions = {
        {nrg_filled_track(1, 4, 0, 20, 1, 0x0700), nrg_filled_track(2, 0, 20, 17, 2, 0x1000)}};
    write_file(dir / "disc.nrg", nrg_image(nrg));
    const bytes nero = convert(dir / "disc.nrg");
    write_file(dir / "disc.nrg.ecm", ecm_encode(nrg_image(nrg)));
    EXPECT_EQ(convert(dir / "disc.nrg.ecm"), nero);

    // A bare raw image, with no container or sheet around it. mixed_image builds the same bytes at
    // each call, so both conversions start from equal data.
    write_file(dir / "game.bin", mixed_image());
    const bytes raw = convert(dir / "game.bin");
    write_file(dir / "game.bin.ecm", ecm_encode(mixed_image()));
    EXPECT_EQ(convert(dir / "game.bin.ecm"), raw);
}

TEST(Ecm, DamageFailsTheRunWithOneLine) {
    temp_dir dir;
    const bytes image = mixed_image();
    const bytes good = ecm_encode(image);
    struct Case {
        std::string name;
        bytes file;
        std::string error;
    };
    // An ECM file ends with a 5-byte end marker and the 4-byte checksum of the decoded data.
    // Changing the last byte therefore leaves every record intact and spoils the comparison at the
    // end.
    bytes edc = good;
    edc.back() ^= 1;
    // 6000 bytes take away the checksum, the end marker and part of the records before them.
    bytes cut(good.begin(), good.end() - 6000);
    bytes header = good;
    // The end marker with a sixth header byte: no header is that long.
    header[header.size() - 5] = 0xFF;
    // One flipped bit halfway through the file leaves the records readable and changes only what
    // they decode to.
    bytes payload = good;
    payload[good.size() / 2] ^= 0x10;
    const Case cases[] = {
        {"edc", edc, "Decoded data does not match the ECM file's checksum"},
        {"cut", cut, "ECM file is cut short"},
        {"header", header, "Damaged ECM record at byte " + std::to_string(good.size() - 9)},
        {"payload", payload, "Decoded data does not match the ECM file's checksum"},
    };
    for (const auto& c : cases) {
        write_file(dir / (c.name + ".bin.ecm"), c.file);
        // A checksum error can surface after much of the image has been decoded; expect_failure
        // still demands that no output file remains.
        expect_failure(dir / (c.name + ".bin.ecm"),
                       (dir / (c.name + ".bin.ecm")).string() + ": " + c.error + "\n");
    }
}

TEST(EcmDecoder, RandomReadsOverManyRecords) {
    temp_dir dir;
    const bytes image = mixed_image();
    write_file(dir / "x.ecm", ecm_encode(image, {2}));
    // The index builder and the decoder work on this one open descriptor, which the test closes
    // itself after the last read.
    const int fd = ::open((dir / "x.ecm").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto idx = std::make_shared<ecm::index>();
    std::string error;
    ASSERT_TRUE(ecm::build_index(fd, *idx, error)) << error;
    EXPECT_EQ(idx->size, image.size());
    // The jumps below are meant to cross between marks, so an image too small to produce more than
    // one would make them prove less.
    EXPECT_GT(idx->marks.size(), 1u);
    ecm::decoder d(fd, idx);
    // The tail comes first, then jumps back. Bytes 2351 and 2352 straddle the first two sectors.
    // 9000 bytes from 30000 run from sector 12 to sector 16, across kept, damaged and stripped
    // ones. Byte 5 lies in a sync field. The last read takes in the whole image.
    const std::pair<std::size_t, std::size_t> reads[] = {
        {image.size() - 3000, 3000}, {0, 100}, {2351, 2}, {30000, 9000}, {5, 1}, {0, image.size()}};
    for (const auto& [pos, n] : reads) {
        bytes out(n);
        ASSERT_TRUE(d.read(pos, out, error)) << pos << " " << error;
        EXPECT_TRUE(std::equal(out.begin(), out.end(), image.begin() + std::ptrdiff_t(pos))) << pos;
    }
    // The read just before went from the first byte to the last, so nothing may be left unchecked.
    EXPECT_EQ(d.unchecked(), 0u);
    bytes beyond(1);
    // A read that starts exactly at the end is refused; it does not succeed with fewer bytes.
    EXPECT_FALSE(d.read(image.size(), beyond, error));
    ::close(fd);
}

} // namespace
