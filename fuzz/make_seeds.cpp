// Writes the seed corpora of the fuzz targets: small valid images of each kind, made by
// the same writers the tests use. Folders: nrg/, cdi/, gdi/, cue/, chd/, toc/, ccd/, mds/ and
// convert/ (all kinds), ecm/ and flac/ (packed data files), image/: output images
// converted from some of them, dat/: DAT files, clrmamepro/: DATs in the text form, and
// names/: descriptors for the collection mode's name scan.
#include "ccd_writer.hpp"
#include "cdi_writer.hpp"
#include "chd_writer.hpp"
#include "cue_writer.hpp"
#include "dat_writer.hpp"
#include "ecm_writer.hpp"
#include "flac_writer.hpp"
#include "gdi_writer.hpp"
#include "imgfile/imgfile.hpp"
#include "mds_writer.hpp"
#include "msg/msg.hpp"
#include "nrg_writer.hpp"
#include "support.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

void seed(const fs::path& root, const std::string& kind, const std::string& name,
          const support::bytes& data) {
    for (const auto& folder : {kind, std::string("convert")}) {
        fs::create_directories(root / folder);
        support::write_file(root / folder / name, data);
    }
}

support::bytes text(const std::string& s) {
    return support::bytes(s.begin(), s.end());
}

void gdi_seeds(const fs::path& root) {
    // The data files named here exist in every fuzz target's scratch folder.
    seed(root, "gdi", "raw.gdi", text("1\n1 0 0 2352 track01.bin 0\n"));
    seed(root, "gdi", "two.gdi",
         text("2\r\n1 0 4 2352 \"track01.bin\" 0\r\n2 4 4 2048 track02.iso 0\r\n"));
    seed(root, "gdi", "toc.gdi",
         text("2\n1 0 4 2048 track02.iso 0\n2 45000 4 2352 track01.bin 2352\n"));
}

void cue_seeds(const fs::path& root) {
    using namespace support;
    // Hours of generated gap after a few bytes: a whole conversion must not get stuck
    // writing it (it once ran into the time limit of fuzz_convert).
    seed(root, "cue", "long-postgap.cue",
         text("FILE \"track01.bin\" BINARY\n"
              "  TRACK 01 MODE1/2352\n"
              "    INDEX 01 00:00:00\n"
              "  TRACK 02 AUDIO\n"
              "    INDEX 01 00:00:02\n"
              "    POSTGAP 548:00:02\n"));
    // The data files named here exist in every fuzz target's scratch folder.
    cue_file raw;
    raw.name = "track01.bin";
    cue_track t1;
    t1.mode = "MODE1/2352";
    t1.flags = "DCP";
    cue_track t2;
    t2.number = 2;
    t2.indexes = {{0, 1}, {1, 2}, {2, 3}};
    t2.postgap = 2;
    raw.tracks = {t1, t2};
    cue_file iso;
    iso.name = "track02.iso";
    iso.quoted = false;
    cue_track t3;
    t3.number = 3;
    t3.mode = "MODE1/2048";
    t3.pregap = 150;
    t3.before = {"REM SESSION 02", "REM LEAD-IN 00:30:00"};
    iso.tracks = {t3};
    seed(root, "cue", "two-files.cue", text(cue_text({raw, iso}, /*crlf=*/true)));

    cue_file sd = raw;
    sd.before = {"REM SINGLE-DENSITY AREA", "CATALOG 0000000000000"};
    sd.tracks = {t1};
    cue_file hd = raw;
    hd.type = "MOTOROLA";
    hd.before = {"REM HIGH-DENSITY AREA"};
    cue_track audio;
    audio.number = 2;
    audio.indexes = {{0, 0}, {1, 1}};
    hd.tracks = {audio};
    seed(root, "cue", "gd-rom.cue", text(cue_text({sd, hd})));

    // Many lines: 99 tracks of 100 indexes each, behind a long run of comments.
    cue_file large = raw;
    large.before.assign(2000, "REM COMMENT \"a long comment line of a ripping tool\"");
    large.tracks.clear();
    for (unsigned k = 1; k <= 99; ++k) {
        cue_track t;
        t.number = k;
        t.indexes.clear();
        for (unsigned i = 0; i <= 99; ++i) {
            t.indexes.push_back({i, k / 33});
        }
        large.tracks.push_back(t);
    }
    seed(root, "cue", "large.cue", text(cue_text({large})));
}

void toc_seeds(const fs::path& root) {
    // The data files named here exist in every fuzz target's scratch folder.
    seed(root, "toc", "mixed.toc",
         text("// by hand\n"
              "CD_ROM CATALOG \"0000000000000\"\n"
              "CD_TEXT { LANGUAGE_MAP { 0 : EN } LANGUAGE 0 { TITLE \"t\\351\" SIZE_INFO { 1, 2 } "
              "} }\n"
              "TRACK MODE1_RAW COPY\n"
              "DATAFILE \"track01.bin\" 00:00:02\n"
              "TRACK AUDIO PRE_EMPHASIS ISRC \"USABC9912345\"\n"
              "FILE \"track01.bin\" #4704 0 00:00:02\n"
              "START 00:00:01\n"
              "TRACK MODE1\n"
              "PREGAP 00:00:02\n"
              "FILE \"track02.iso\" 0\n"
              "INDEX 00:00:01\n"));
    seed(root, "toc", "pieces.toc",
         text("CD_DA FIRST_TRACK_NO 5\n"
              "TRACK AUDIO\n"
              "SILENCE 100\n"
              "START\n"
              "AUDIOFILE \"track01.bin\" SWAP #6 10 1000\n"
              "DATAFILE \"track02.iso\" #3 77\n"
              "ZERO MODE0 RW 00:00:01\n"
              "END\n"
              "TRACK MODE2_FORM_MIX RW_RAW\n"
              "DATAFILE \"track01.bin\" 5000\n"
              "TRACK MODE2_FORM2\n"
              "ZERO 00:00:02\n"));
    // Large: 99 tracks of many sources each, most of them sharing blocks, 98 indexes in
    // the last track, behind long comments and deeply nested CD-Text.
    std::string large = "CD_ROM_XA\n";
    for (int i = 0; i < 2000; ++i) {
        large += "// a long comment line of a tool that writes these files\n";
    }
    large += "CD_TEXT " + std::string(5000, '{') + " \"x\" " + std::string(5000, '}') + "\n";
    for (unsigned k = 1; k <= 99; ++k) {
        large += k > 50 ? "TRACK AUDIO\n" : "TRACK MODE2_FORM1\n";
        for (unsigned s = 0; s < 60; ++s) {
            large += "DATAFILE \"track01.bin\" #" + std::to_string(s * 37) + " 333\n";
            large += s % 2 != 0 ? "ZERO 17\n" : "DATAFILE \"track02.iso\" #100 00:00:01\n";
        }
    }
    large += "ZERO 00:02:00\n";
    for (unsigned i = 1; i <= 98; ++i) {
        large += "INDEX 0:" + std::to_string(i / 75) + ":" + std::to_string(i % 75) + "\n";
    }
    seed(root, "toc", "large.toc", text(large));
}

// The sector files beside them ("input.img", "input.mdf") hold 256 raw sectors.
void ccd_seeds(const fs::path& root) {
    using namespace support;
    ccd_disc mixed;
    mixed.tracks = {{1, 0x04, 1, 1, 0, 0}, {2, 0x00, 0, 1, 10, 4}, {3, 0x02, 0, 1, 14, 0}};
    mixed.leadouts = {20};
    seed(root, "ccd", "mixed.ccd", text(ccd_text(mixed)));
    mixed.msf = true;
    seed(root, "ccd", "msf.ccd", text(ccd_text(mixed)));

    ccd_disc two;
    two.tracks = {{1, 0x00, 0, 1, 0, 0}, {2, 0x04, 1, 2, 30 + 11400, 150}};
    two.leadouts = {30, 30 + 11400 + 20};
    seed(root, "ccd", "two-sessions.ccd", text(ccd_text(two)));

    // Long: 99 tracks with stored pregaps, behind 4,000 lines of CD-Text and comments.
    ccd_disc large;
    for (unsigned k = 1; k <= 99; ++k) {
        large.tracks.push_back({k, k == 1 ? std::uint8_t{4} : std::uint8_t{0}, k == 1 ? 1u : 0u, 1,
                                2 * (k - 1) + (k > 1 ? 1 : 0), k > 1 ? 1u : 0u});
    }
    large.leadouts = {2 * 99};
    std::string cdtext = "[CDText]\r\nEntries=2000\r\n";
    for (unsigned i = 0; i < 2000; ++i) {
        cdtext += "Entry " + std::to_string(i) +
                  "=80 00 00 00 41 20 6c 6f 6e 67 20 74 69 74 6c 65\r\n; a comment line\r\n";
    }
    std::string text_large = ccd_text(large);
    text_large.insert(text_large.find("[Session 1]"), cdtext);
    seed(root, "ccd", "large.ccd", text(text_large));
}

void mds_seeds(const fs::path& root) {
    using namespace support;
    const auto track = [](unsigned number, std::uint8_t mode, std::uint8_t control,
                          std::uint32_t lba, std::uint32_t sectors, std::uint32_t pregap,
                          bool stored, std::uint16_t size = 2352) {
        mds_track t;
        t.number = number;
        t.mode = mode;
        t.control = control;
        t.lba = lba;
        t.pregap = pregap;
        t.pregap_stored = stored;
        t.sector_size = size;
        t.data = bytes(std::size_t{sectors + (stored ? pregap : 0)} * size, 0);
        return t;
    };
    mds_disc mixed;
    mixed.tracks = {track(1, 0xAA, 4, 0, 10, 150, false, 2048), track(2, 0xA9, 0, 14, 6, 4, true),
                    track(3, 0xA9, 2, 25, 5, 5, false)};
    seed(root, "mds", "mixed.mds", mds_image(mixed));
    mixed.name = "input.MDF";
    mixed.wide_name = true;
    seed(root, "mds", "wide-name.mds", mds_image(mixed));

    mds_disc two;
    two.sessions = 2;
    two.tracks = {track(1, 0xA9, 0, 0, 20, 150, false),
                  track(2, 0xAA, 4, 20 + 11400, 10, 150, true)};
    two.tracks[1].session = 2;
    seed(root, "mds", "two-sessions.mds", mds_image(two));

    // 99 tracks over five sessions, each with a pregap stored or generated, and a long name.
    mds_disc large;
    large.sessions = 5;
    std::uint32_t lba = 0;
    for (unsigned k = 1; k <= 99; ++k) {
        mds_track t =
            track(k, k == 1 ? 0xAB : 0xA9, k == 1 ? 4 : 0, lba + (k > 1 ? 1 : 0), 1, 1, k % 3 == 0);
        t.session = 1 + (k - 1) / 20;
        lba = t.lba + 1;
        large.tracks.push_back(t);
    }
    seed(root, "mds", "large.mds", mds_image(large));
    large.name.clear();
    for (int i = 0; i < 1000; ++i) {
        large.name += "./";
    }
    large.name += "input.mdf";
    seed(root, "mds", "long-name.mds", mds_image(large));
}

void chd_seeds(const fs::path& root) {
    using namespace support;
    chd_track data;
    data.sectors = pattern(10 * 2352, 1);
    chd_track audio;
    audio.number = 2;
    audio.type = "AUDIO";
    audio.sectors = bytes(13 * 2352, 0);
    audio.pregap = 2;
    audio.pgtype = "VAUDIO";
    audio.postgap = 3;
    seed(root, "chd", "cdzs.chd", chd_file(chd_build({data, audio}, chd_codec::cdzs)));
    seed(root, "chd", "mixed.chd", chd_file(chd_build({data, audio}, chd_codec::mixed, 4)));
    seed(root, "chd", "map.chd", chd_file(chd_build({data, audio}, chd_codec::stored)));

    // GD-ROM: filler up to LBA 45000, a track in the high-density area.
    data.tag = audio.tag = "CHGD";
    audio.pad = 44000 - 13;
    chd_track high = data;
    high.number = 3;
    high.type = "MODE1";
    high.sectors = bytes(5 * 2352, 1);
    seed(root, "chd", "gd-rom.chd", chd_file(chd_build({data, audio, high}, chd_codec::cdzl)));

    // Large: 99 tracks of long silent stretches, long runs of copies in the map.
    std::vector<chd_track> many;
    for (unsigned k = 1; k <= 99; ++k) {
        chd_track t;
        t.number = k;
        t.type = k > 50 ? "AUDIO" : "MODE2_FORM1";
        t.sectors = bytes(std::size_t{400 + k} * 2352, 0);
        std::fill_n(t.sectors.begin(), 16, static_cast<std::uint8_t>(k));
        many.push_back(std::move(t));
    }
    // Parsing it is the point; converting it would write 90 MiB, so not a convert seed.
    write_file(root / "chd" / "large.chd", chd_file(chd_build(many, chd_codec::cdzs)));
}

void cdi_seeds(const fs::path& root) {
    using namespace support;
    const fs::path tmp = root / "tmp.cdi";
    const auto put = [&](const std::string& name, const cdi_image& image) {
        write_cdi(tmp, image);
        seed(root, "cdi", name, read_file(tmp));
        fs::remove(tmp);
    };
    cdi_track audio = cdi_filled_track(0, cdi_2352, 0, 3, 1);
    cdi_track mode1 = cdi_filled_track(1, cdi_2048, 3, 2, 2, 1);
    mode1.ctrl = 4;
    mode1.name = "track.iso";
    mode1.long_a = mode1.long_c = mode1.long_e = true;
    cdi_track xa = cdi_filled_track(2, cdi_2048, 6, 2, 3);
    cdi_track mode2 = cdi_filled_track(2, cdi_2336, 8, 2, 4);
    put("v4.cdi", cdi_disc(cdi_v4, {{audio, mode1}}));
    put("v5.cdi", cdi_disc(cdi_v5, {{audio}, {mode1, xa}}));
    put("v6.cdi", cdi_disc(cdi_v6, {{audio, mode1, xa, mode2}}));
}

void nrg_seeds(const fs::path& root) {
    using namespace support;
    const nrg_track data = nrg_filled_track(1, 4, 0, 2, 1, 0x0000, 2048);
    const nrg_track audio = nrg_filled_track(2, 0, 2, 2, 2);
    const nrg_track raw = nrg_filled_track(3, 0, 20, 2, 3, 0x1000, 2448);

    nrg_disc disc;
    disc.sessions = {{data, audio}, {raw}};
    seed(root, "nrg", "v2-cuex-daox.nrg", nrg_image(disc));
    disc.extended = false;
    disc.version = nrg_version::v1;
    disc.extra = {{"MTYP", {0, 0, 0, 1}, std::nullopt}};
    seed(root, "nrg", "v1-cues-daoi.nrg", nrg_image(disc));
    disc.sessions = {{audio}};
    disc.sinf = false;
    seed(root, "nrg", "single.nrg", nrg_image(disc));

    // Track-at-once: each entry form, one and two sessions, every pregap kind.
    nrg_disc tao;
    tao.tao = nrg_tao_form::etnf;
    tao.version = nrg_version::v1;
    tao.sessions = {{nrg_filled_track(0, 0, 0, 2, 4, 0x0600),
                     nrg_filled_track(0, 0, 2, 2, 5, 0x0000, 2048),
                     nrg_filled_track(0, 0, 4, 2, 6, 0x0700)}};
    seed(root, "nrg", "tao-etnf.nrg", nrg_image(tao));
    tao.tao = nrg_tao_form::etn2;
    tao.version = nrg_version::v2;
    tao.sessions = {{nrg_filled_track(0, 0, 0, 2, 7, 0x0300, 2336)},
                    {nrg_filled_track(0, 0, 11400, 2, 8, 0x1100, 2448),
                     nrg_filled_track(0, 0, 11402, 1, 9, 0x0200, 2048)}};
    seed(root, "nrg", "tao-etn2-sessions.nrg", nrg_image(tao));
    tao.tao = nrg_tao_form::tinf;
    tao.sessions = {
        {nrg_filled_track(0, 0, 0, 2, 10, 0x0500), nrg_filled_track(0, 0, 0, 1, 11, 0x1000, 2448)}};
    seed(root, "nrg", "tao-tinf.nrg", nrg_image(tao));

    // Large hostile inputs, so that a cost that grows faster than the input shows as a
    // timeout: 50,000 cue entries, each a track, then a SINF chunk for every track.
    constexpr std::uint32_t many = 50000;
    std::vector<nrg_cue_entry> cue{{0x01, 0x00, 0x00, cuex_time(-150)}};
    for (std::uint32_t i = 1; i + 1 < many; ++i) {
        cue.push_back({0x01, to_bcd(i % 99 + 1), 0x01, cuex_time(static_cast<std::int32_t>(i))});
    }
    cue.push_back({0x01, 0xAA, 0x01, cuex_time(many)});
    const bytes track_data = pattern(2352, 12);
    seed(root, "nrg", "many-cue-entries.nrg",
         nrg_image(track_data, {cue_chunk(true, cue), end_chunk()}));
    std::vector<nrg_chunk> chunks{cue_chunk(true, cue)};
    chunks.insert(chunks.end(), many - 2, sinf_chunk(1));
    chunks.push_back(end_chunk());
    seed(root, "nrg", "many-sinf.nrg", nrg_image(track_data, chunks));
    // A chunk list that starts in a long zero-filled stretch: an empty chunk every 8 bytes.
    bytes zeros(std::size_t{1} << 18, 0);
    const bytes tail = chunk_bytes(
        cue_chunk(true, {cue.front(), {0x01, 0x02, 0x00, cuex_time(1)}, cue[1], cue.back()}));
    zeros.insert(zeros.end(), tail.begin(), tail.end());
    seed(root, "nrg", "zero-filled-list.nrg",
         nrg_image(zeros, {end_chunk()}, {nrg_version::v2, 8}));
}

// Output images for the image parser: converted by the program itself from discs of the
// test-support writers, among them one of many tracks in every region there may be.
void image_seeds(const fs::path& root) {
    using namespace support;
    msg_set_sink(&msg_null_sink());
    const fs::path tmp = root / "tmp-image";
    fs::create_directories(tmp);
    const auto put = [&](const std::string& name, const fs::path& input) {
        const fs::path out = tmp / "out.img";
        if (!imgfile_create_from_source(input.c_str(), out.c_str())) {
            std::fprintf(stderr, "cannot convert the seed %s\n", name.c_str());
            std::exit(1);
        }
        write_file(root / "image" / name, read_file(out));
        fs::remove(out);
    };
    put("two-tracks.img", write_sample_gdi(tmp));
    put("dual-toc.img",
        write_gdi(tmp, "dual.gdi",
                  {gdi_filled_entry(1, 0, 4, 3, 1, 2048), gdi_filled_entry(2, 20, 0, 2, 2),
                   gdi_filled_entry(3, 45000, 4, 5, 3, 2048)}));
    nrg_disc sessions;
    sessions.sessions = {{nrg_filled_track(1, 0, 0, 2, 1)}, {nrg_filled_track(2, 4, 40, 2, 2)}};
    put("sessions.img", write_nrg(tmp, "sessions.nrg", sessions));
    // Stored and generated pregaps: regions that begin ahead of their first track.
    std::vector<cue_file> gaps{cue_filled_file("a.bin", 1, "MODE1/2048", 4, 1, 2048),
                               cue_filled_file("b.bin", 2, "AUDIO", 6, 2),
                               cue_filled_file("c.bin", 3, "AUDIO", 5, 3)};
    gaps[1].tracks[0].pregap = 75;
    gaps[2].tracks[0].indexes = {{0, 0}, {1, 2}};
    put("pregaps.img", write_cue(tmp, "gaps.cue", gaps));
    // 99 tracks: eight regions of alternating control values, the last one long.
    std::vector<gdi_entry> many;
    unsigned lba = 0;
    for (unsigned n = 1; n <= 99; ++n) {
        const unsigned ctrl = (n * 8 / 100) % 2 == 0 ? 0 : 4;
        const std::uint32_t sectors = n == 99 ? 2000 : 3;
        many.push_back(gdi_filled_entry(n, lba, ctrl, sectors, n));
        lba += sectors;
    }
    put("many-tracks.img", write_gdi(tmp, "many.gdi", many));
    fs::remove_all(tmp);
}

// DAT files: a small one whose games fit the fuzz target's disc or nearly do, one with
// <machine> entries and escapes, and a large one (thousands of games).
void dat_seeds(const fs::path& root) {
    using support::dat_game;
    using support::dat_rom;
    const auto rom = [](const std::string& name, std::uint64_t size) {
        return dat_rom{name, std::to_string(size), "0123abcd", "0123456789abcdef0123456789ABCDEF",
                       "0123456789abcdef0123456789abcdef01234567"};
    };
    const std::vector<dat_game> small{
        {"Fits",
         {rom("Fits.cue", 300), rom("Fits (Track 1).bin", 2352 * 450),
          rom("Fits (Track 2).bin", 2352 * 100), rom("Fits (Track 3).bin", 2352 * 600)}},
        {"Short",
         {rom("Short (Track 1).bin", 2352 * 449), rom("Short (Track 2).bin", 2352 * 101),
          rom("Short (Track 3).bin", 2352 * 600)}},
        {"Plain", {rom("Plain.iso", 2048 * 16)}}};
    support::write_text(root / "dat" / "small.dat", support::dat_text(small));
    dat_game machine{"A &amp; B <1>", {rom("a & b.bin", 2352)}};
    machine.element = "machine";
    support::write_text(root / "dat" / "machine.dat", support::dat_text({machine}, "M & M"));
    // Under libFuzzer's 1 MiB input limit: short names, a CRC only.
    std::vector<dat_game> large;
    for (unsigned i = 0; i < 3000; ++i) {
        const std::string name = "G" + std::to_string(i);
        dat_game g{name, {}};
        for (unsigned t = 1; t <= 3; ++t) {
            const std::uint64_t sectors = t == 1 ? 450 + i % 3 : t == 2 ? 100 : 600;
            g.roms.push_back({name + "." + std::to_string(t) + ".bin",
                              std::to_string(2352 * sectors), "0123abcd", "", ""});
        }
        large.push_back(g);
    }
    support::write_text(root / "dat" / "large.dat", support::dat_text(large, "Large"));

    // The text form: the same games, bare words, blocks the reader skips, disks, and a
    // large one; deep nesting, where a recursive reader would run out of stack.
    const auto cmp = [&](const std::string& name, const std::string& text) {
        support::write_text(root / "clrmamepro" / name, text);
    };
    cmp("small.dat", support::dat_clrmamepro_text(small));
    cmp("large.dat", support::dat_clrmamepro_text(large, "Large"));
    cmp("bare.dat",
        "clrmamepro ( name Bare version 1 comment ( nested ( words ) ) )\n"
        "game ( name Fits\n\trom ( name Fits.bin size 1058400 crc 0123abcd )\n"
        "\tsample ( name x ) )\n"
        "resource ( name bios rom ( name b.bin size 2352 crc 00000000 flags nodump ) )\n"
        "machine ( name Chd disk ( name chd sha1 0123456789abcdef0123456789abcdef01234567 )"
        " disk ( name nodump flags nodump ) )\n");
    std::string deep = "game ( name Deep x ";
    for (int i = 0; i < 20000; ++i) {
        deep += "( ";
    }
    cmp("deep.dat", deep + std::string(40000, ')'));
}

} // namespace

void packed_seeds(const fs::path& root) {
    using namespace support;
    bytes mixed = raw_sectors(raw_kind::mode1, 150, 4, 1);
    for (const bytes& part : {pattern(2 * 2352, 2), raw_sectors(raw_kind::form1, 156, 2, 3),
                              raw_sectors(raw_kind::form2, 158, 2, 4)}) {
        mixed.insert(mixed.end(), part.begin(), part.end());
    }
    seed(root, "ecm", "mixed.bin.ecm", ecm_encode(mixed));
    seed(root, "ecm", "records.bin.ecm", ecm_encode(mixed, {1}));
    // Many records over a long run of sectors: a walk that went quadratic would time out.
    seed(root, "ecm", "long.bin.ecm", ecm_encode(raw_sectors(raw_kind::form1, 150, 600, 5), {1}));
    fs::create_directories(root / "flac");
    write_file(root / "flac" / "audio.flac", flac_encode_pcm(pattern(20 * 2352, 6)));
    write_file(root / "flac" / "short.flac", flac_encode_pcm(pattern(3 * 2352 + 8, 7)));
    write_file(root / "flac" / "mono.flac", flac_encode_pcm(pattern(4 * 2352, 8), 1));
}

// Small real archives made by zip and 7z from discs the writers make: a GDI set, a cue
// set, a Nero image and an ISO, and a large one (a cue sheet of 99 tracks, each its own
// entry, with long zero runs) so that slow paths over many entries show.
void archive_seeds(const fs::path& root) {
    const fs::path work = root / "archive-work";
    const fs::path out = fs::absolute(root / "archive");
    const auto pack = [&](const std::string& tool, const fs::path& from, const std::string& name,
                          const std::string& files) {
        const std::string command =
            "cd '" + from.string() + "' && " +
            (tool == "zip" ? "zip -q -X '" + (out / name).string() + "' " + files
                           : "7z a -bd -bso0 -mx=1 '" + (out / name).string() + "' " + files);
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "could not run %s for the archive seeds\n", tool.c_str());
            std::exit(1);
        }
    };
    fs::create_directories(work / "gdi");
    support::write_gdi(work / "gdi", "disc.gdi",
                       {support::gdi_filled_entry(1, 0, 4, 8, 1, 2048),
                        support::gdi_filled_entry(2, 600, 0, 8, 2)});
    pack("zip", work / "gdi", "gdi.zip", "disc.gdi track1.bin track2.bin");
    pack("7z", work / "gdi", "gdi.7z", "track2.bin track1.bin disc.gdi");

    fs::create_directories(work / "cue");
    support::write_cue(work / "cue", "disc.cue",
                       {support::cue_filled_file("a.bin", 1, "MODE1/2352", 6, 3),
                        support::cue_filled_file("b.bin", 2, "AUDIO", 6, 4)});
    pack("zip", work / "cue", "cue.zip", "disc.cue a.bin b.bin");
    pack("7z", work / "cue", "cue.7z", "b.bin disc.cue a.bin");

    fs::create_directories(work / "nrg");
    support::nrg_disc disc;
    disc.sessions = {{support::nrg_filled_track(1, 4, 0, 8, 5)}};
    support::write_nrg(work / "nrg", "disc.nrg", disc);
    pack("zip", work / "nrg", "nrg.zip", "disc.nrg");

    fs::create_directories(work / "large");
    std::vector<support::cue_file> files;
    std::string names;
    for (unsigned t = 1; t <= 99; ++t) {
        support::cue_file f = support::cue_filled_file("t" + std::to_string(t) + ".bin", t,
                                                       t == 1 ? "MODE1/2352" : "AUDIO", 40, t);
        std::fill(f.data.begin() + 2352, f.data.end(), 0);
        names += " " + f.name;
        files.push_back(std::move(f));
    }
    support::write_cue(work / "large", "large.cue", files);
    pack("zip", work / "large", "large.zip", "large.cue" + names);
    pack("7z", work / "large", "large.7z", names.substr(1) + " large.cue");
    fs::remove_all(work);
}

// The name scan of the collection mode: every cue, TOC and GDI seed behind the byte that
// picks its kind, and descriptors of many names and of long names.
void names_seeds(const fs::path& root) {
    fs::create_directories(root / "names");
    const std::pair<const char*, char> kinds[] = {{"cue", 0}, {"toc", 1}, {"gdi", 2}};
    for (const auto& [kind, selector] : kinds) {
        for (const auto& entry : fs::directory_iterator(root / kind)) {
            support::bytes b = support::read_file(entry.path());
            b.insert(b.begin(), static_cast<std::uint8_t>(selector));
            support::write_file(
                root / "names" / (std::string(kind) + "-" + entry.path().filename().string()), b);
        }
    }
    std::string cue(1, '\0');
    std::string toc(1, '\1');
    std::string gdi = "\2"
                      "20000\n";
    for (int i = 0; i < 20000; ++i) {
        const std::string n = std::to_string(i);
        cue += "FILE \"track" + n + ".bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n";
        toc += "TRACK AUDIO\nFILE \"track" + n + ".bin\" 0\n// comment\n";
        gdi += n + " 0 0 2352 \"track " + n + ".bin\" 0\n";
    }
    std::string long_name(1, '\0');
    long_name += "FILE \"" + std::string(1 << 20, 'x') + "\" BINARY\n";
    support::write_file(root / "names" / "many.cue", text(cue));
    support::write_file(root / "names" / "many.toc", text(toc));
    support::write_file(root / "names" / "many.gdi", text(gdi));
    support::write_file(root / "names" / "long-name.cue", text(long_name));
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "Usage: %s folder\n", argv[0]);
        return 1;
    }
    const fs::path root = argv[1];
    for (const char* kind : {"nrg", "cdi", "gdi", "cue", "chd", "toc", "ccd", "mds", "ecm", "flac",
                             "convert", "image", "dat", "clrmamepro", "archive"}) {
        fs::create_directories(root / kind);
    }
    gdi_seeds(root);
    cue_seeds(root);
    toc_seeds(root);
    chd_seeds(root);
    ccd_seeds(root);
    mds_seeds(root);
    cdi_seeds(root);
    nrg_seeds(root);
    image_seeds(root);
    dat_seeds(root);
    packed_seeds(root);
    archive_seeds(root);
    names_seeds(root);
    return 0;
}
