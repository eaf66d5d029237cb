// Discs inside zip and 7z archives: each converts to the same bytes as the unpacked disc,
// descriptors reach nothing outside their archive, and bad archives fail in one line
// with an earlier output left as it was. Archives are made at test time by zip and 7z.
#include "archive/archive.hpp"
#include "cdi_writer.hpp"
#include "console_capture.hpp"
#include "conversion_checks.hpp"
#include "cue_writer.hpp"
#include "gdi_writer.hpp"
#include "imgfile/imgfile.hpp"
#include "nrg_writer.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace support;

namespace {

enum class packer { zip, sevenzip };

const char* suffix(packer p) {
    return p == packer::zip ? ".zip" : ".7z";
}

// Packs `files` (names in `from`) into `archive`, stored in the order given.
void pack(packer p, const fs::path& archive, const fs::path& from,
          const std::vector<std::string>& files, const std::vector<std::string>& options = {}) {
    std::vector<std::string> args;
    std::string exe;
    if (p == packer::zip) {
        exe = "/usr/bin/zip";
        args = {"-q", "-X"};
    } else if (options.empty() && !std::is_sorted(files.begin(), files.end())) {
        // 7z sorts what it packs; libarchive's writer keeps the order given, in one
        // solid block (so that reading an entry means decompressing those before it).
        exe = "/usr/bin/bsdtar";
        args = {"--format", "7zip", "-cf"};
    } else {
        exe = "/usr/bin/7z";
        args = {"a", "-bd", "-bso0", "-mx=1"};
    }
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(archive.string());
    args.insert(args.end(), files.begin(), files.end());
    const auto r = run_program(exe, args, from);
    ASSERT_EQ(r.status, 0) << exe << ": " << r.err;
}

// The files of a folder by name, in name order.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A disc written into a folder by a test-support writer; returns its descriptor or image.
struct disc_kind {
    const char* name;
    std::function<fs::path(const fs::path&)> write;
};

const std::vector<disc_kind>& disc_kinds() {
    static const std::vector<disc_kind> kinds{
        {"cue set",
         [](const fs::path& dir) {
             auto data = cue_filled_file("Game (Track 1).bin", 1, "MODE1/2352", 300, 1);
             auto audio = cue_filled_file("Game (Track 2).bin", 2, "AUDIO", 200, 2);
             audio.tracks[0].indexes = {{0, 0}, {1, 75}};
             auto audio2 = cue_filled_file("Game (Track 3).bin", 3, "AUDIO", 120, 3);
             return write_cue(dir, "Game.cue", {data, audio, audio2});
         }},
        {"GDI set",
         [](const fs::path& dir) {
             return write_gdi(dir, "disc.gdi",
                              {gdi_filled_entry(1, 0, 4, 300, 4, 2048),
                               gdi_filled_entry(2, 450, 0, 150, 5),
                               gdi_filled_entry(3, 45000, 4, 400, 6)});
         }},
        {"Nero image",
         [](const fs::path& dir) {
             nrg_disc disc;
             // Larger than the head and tail kept of an image entry, so that reading
             // it costs real passes.
             disc.sessions = {
                 {nrg_filled_track(1, 4, 0, 1500, 7), nrg_filled_track(2, 0, 1500, 1000, 8)}};
             return write_nrg(dir, "disc.nrg", disc);
         }},
        {"DiscJuggler image",
         [](const fs::path& dir) {
             const auto path = dir / "disc.cdi";
             write_cdi(path,
                       cdi_disc(cdi_v5, {{cdi_filled_track(0, cdi_2352, 0, 1500, 9, 150),
                                          cdi_filled_track(1, cdi_2048, 1650, 1000, 10, 150)}}));
             return path;
         }},
    };
    return kinds;
}

// A plain ISO 9660 image: patterned sectors with the volume descriptor's mark.
bytes iso_image(std::size_t sectors, std::uint32_t seed) {
    bytes b = pattern(sectors * 2048, seed);
    const std::string mark = "\x01"
                             "CD001";
    std::copy(mark.begin(), mark.end(), b.begin() + 16 * 2048);
    return b;
}

// The run must fail with exactly one line on stderr that says `what` and names the
// archive, leaving `out` as it was.
void expect_one_line_failure(const fs::path& archive, const fs::path& out, const std::string& what,
                             const std::string& label) {
    write_text(out, "earlier output");
    const auto r = run_discconv({archive.string(), out.string()});
    EXPECT_EQ(r.status, 1) << label;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << label << ": " << r.err;
    EXPECT_NE(r.err.find(archive.string()), std::string::npos) << label << ": " << r.err;
    EXPECT_NE(r.err.find(what), std::string::npos) << label << ": " << r.err;
    EXPECT_EQ(read_file(out),
              bytes({'e', 'a', 'r', 'l', 'i', 'e', 'r', ' ', 'o', 'u', 't', 'p', 'u', 't'}))
        << label;
}

} // namespace

// Every kind of disc, in either archive, stored in reading order or reversed, with a
// file that is no part of it, converts to the bytes of the unpacked disc, with no file
// written but the output (even with a temporary folder that cannot be written), and no
// entry of the disc decompressed more than twice.
TEST(ArchiveConversion, SameBytesAsTheUnpackedDisc) {
    temp_dir dir;
    const fs::path readonly_tmp = dir / "readonly-tmp";
    fs::create_directory(readonly_tmp);
    fs::permissions(readonly_tmp, fs::perms::owner_read | fs::perms::owner_exec);
    for (const auto& kind : disc_kinds()) {
        const fs::path src = dir / kind.name;
        fs::create_directories(src);
        const fs::path input = kind.write(src);
        // A file that is no part of the disc, stored after it or before it.
        write_text(src / "readme.txt", "Not a disc.\n");
        temp_dir plain;
        const bytes expected = convert_ok(input, plain);
        ASSERT_FALSE(expected.empty()) << kind.name;
        const std::vector<std::string> files = names_in(src);
        for (const packer p : {packer::zip, packer::sevenzip}) {
            for (const bool reversed : {false, true}) {
                const std::string label =
                    std::string(kind.name) + suffix(p) + (reversed ? " reversed" : "");
                std::vector<std::string> order = files;
                if (reversed) {
                    std::reverse(order.begin(), order.end());
                }
                const fs::path archive = dir / (label + suffix(p));
                pack(p, archive, src, order);
                temp_dir out_dir;
                const char* old_tmp = std::getenv("TMPDIR");
                const std::string saved = old_tmp != nullptr ? old_tmp : "";
                setenv("TMPDIR", readonly_tmp.c_str(), 1);
                const auto r = run_discconv({archive.string(), (out_dir / "out.img").string()});
                old_tmp != nullptr ? setenv("TMPDIR", saved.c_str(), 1) : unsetenv("TMPDIR");
                EXPECT_EQ(r.status, 0) << label << ": " << r.err;
                EXPECT_EQ(r.err, "") << label;
                EXPECT_EQ(names_in(out_dir.path()), std::vector<std::string>{"out.img"}) << label;
                EXPECT_EQ(names_in(readonly_tmp), std::vector<std::string>{}) << label;
                EXPECT_TRUE(read_file(out_dir / "out.img") == expected) << label;
                EXPECT_EQ(names_in(dir.path() / kind.name), files) << label;

                // In process, to count the passes over each entry.
                archive::reset_most_passes();
                capture_console();
                EXPECT_TRUE(
                    imgfile_create_from_source(archive.c_str(), (out_dir / "again.img").c_str()))
                    << label << captured_err();
                captured_out();
                // Every file of the disc passed at most twice, and the disc's data at
                // least once (the readme, no part of it, is left out).
                const auto passes = archive::most_passes();
                for (const std::string& name : files) {
                    if (name != "readme.txt") {
                        EXPECT_LE(passes.contains(name) ? passes.at(name) : 0u, 2u)
                            << label << ": " << name;
                    }
                }
                EXPECT_GE(std::max_element(
                              passes.begin(), passes.end(),
                              [](const auto& a, const auto& b) { return a.second < b.second; })
                              ->second,
                          1u)
                    << label;
            }
        }
    }
    fs::permissions(readonly_tmp, fs::perms::owner_all);
}

// Names are matched as on disk: in another case when only one entry matches, the
// sheet's own base name for a lone data file, and in a folder inside the archive.
TEST(ArchiveConversion, NamesMatchedAsOnDisk) {
    struct Case {
        const char* label;
        const char* named;  // in the sheet
        const char* stored; // in the archive
        const char* sheet;  // the sheet's entry name
    };
    const Case cases[] = {
        {"other case", "TRACK01.BIN", "track01.bin", "disc.cue"},
        {"sheet's base name", "old name.bin", "disc.bin", "disc.cue"},
        {"in a folder", "track01.bin", "Game/track01.bin", "Game/disc.cue"},
    };
    for (const auto& c : cases) {
        temp_dir dir;
        auto file = cue_filled_file(c.named, 1, "MODE1/2352", 40, 11);
        file.write_data = false;
        const fs::path sheet = dir / "src" / c.sheet;
        fs::create_directories(sheet.parent_path());
        write_cue(sheet.parent_path(), sheet.filename().string(), {file});
        write_file(dir / "src" / c.stored, file.data);
        pack(packer::zip, dir / "a.zip", dir / "src", {c.sheet, c.stored});
        const bytes got = convert_ok(dir / "a.zip", dir);
        EXPECT_EQ(got.empty(), false) << c.label;
    }
}

// A descriptor inside an archive names files inside that archive only.
TEST(ArchiveSafety, DescriptorsReachNothingOutside) {
    temp_dir dir;
    write_text(dir / "beside.bin", std::string(2352 * 4, 'x'));
    struct Case {
        const char* label;
        std::string name;
        const char* what;
    };
    const Case cases[] = {
        {"climbs out", "../beside.bin", "outside the archive"},
        {"absolute", "/etc/passwd", "outside the archive"},
        {"absolute, existing beside", (dir / "beside.bin").string(), "outside the archive"},
        {"only on disk", "beside.bin", "escape.zip/beside.bin: No such file"},
        {"climbs out and back", "sub/../../x/beside.bin", "outside the archive"},
    };
    for (const auto& c : cases) {
        temp_dir src;
        auto file = cue_filled_file(c.name, 1, "MODE1/2352", 4, 12);
        file.write_data = false;
        write_cue(src.path(), "disc.cue", {file});
        write_file(src / "track.bin", file.data);
        const fs::path archive = dir / "escape.zip";
        fs::remove(archive);
        pack(packer::zip, archive, src.path(), {"disc.cue", "track.bin"});
        expect_one_line_failure(archive, dir / "out.img", c.what, c.label);
    }
    // A GDI file likewise.
    temp_dir src;
    auto entry = gdi_filled_entry(1, 0, 4, 4, 13, 2048);
    entry.name = "../beside.bin";
    entry.write_data = false;
    write_gdi(src.path(), "disc.gdi", {entry});
    pack(packer::sevenzip, dir / "escape.7z", src.path(), {"disc.gdi"});
    expect_one_line_failure(dir / "escape.7z", dir / "out.img", "outside the archive", "GDI");
}

// What an archive holds that is not one disc to read.
TEST(ArchiveSafety, NotOneReadableDisc) {
    temp_dir dir;
    const fs::path src = dir / "src";
    fs::create_directories(src / "Disc 2");
    write_cue(src, "Disc 1.cue", {cue_filled_file("one.bin", 1, "MODE1/2352", 10, 14)});
    write_cue(src / "Disc 2", "Disc 2.cue", {cue_filled_file("two.bin", 1, "MODE1/2352", 10, 15)});
    write_file(src / "game.chd", bytes{'M', 'C', 'o', 'm', 'p', 'r', 'H', 'D', 0, 0, 0, 124});
    write_file(src / "readme.txt", bytes{'h', 'i', '\n'});
    write_file(src / "TRACK.BIN", bytes(2352 * 2, 0));
    write_file(src / "track.bin", bytes(2352 * 2, 0));
    write_cue(src, "clash.cue", {[] {
                  auto f = cue_filled_file("Track.bin", 1, "MODE1/2352", 2, 16);
                  f.write_data = false;
                  return f;
              }()});
    write_cue(src, "ecm.cue", {[] {
                  auto f = cue_filled_file("ecm.bin", 1, "MODE1/2352", 4, 18);
                  std::copy_n("ECM", 4, f.data.begin());
                  return f;
              }()});
    write_cue(src, "wave.cue", {[] {
                  auto f = cue_filled_file("a.wav", 1, "AUDIO", 2, 17);
                  f.type = "WAVE";
                  return f;
              }()});
    struct Case {
        const char* label;
        std::vector<std::string> files;
        const char* what;
    };
    const Case cases[] = {
        {"two discs",
         {"Disc 1.cue", "one.bin", "Disc 2/Disc 2.cue", "Disc 2/two.bin"},
         "several discs in one archive: Disc 1.cue, Disc 2/Disc 2.cue"},
        {"a CHD", {"game.chd", "readme.txt"}, "game.chd: a CHD file is compressed already"},
        {"nothing", {"readme.txt"}, "no disc found"},
        {"ambiguous case", {"clash.cue", "TRACK.BIN", "track.bin"}, "TRACK.BIN, track.bin"},
        {"WAVE data file", {"wave.cue", "a.wav"}, "only BINARY data files"},
        {"ECM data file", {"ecm.cue", "ecm.bin"}, "ecm.bin: packed (ECM or FLAC)"},
    };
    for (const auto& c : cases) {
        const fs::path archive = dir / (std::string(c.label) + ".zip");
        pack(packer::zip, archive, src, c.files);
        expect_one_line_failure(archive, dir / "out.img", c.what, c.label);
    }
}

// The methods of a zip's members, from its central directory.
std::vector<unsigned> zip_methods(const bytes& b) {
    std::vector<unsigned> methods;
    const bytes central{'P', 'K', 1, 2};
    for (auto at = std::search(b.begin(), b.end(), central.begin(), central.end()); at != b.end();
         at = std::search(at + 4, b.end(), central.begin(), central.end())) {
        methods.push_back(unsigned{at[10]} | unsigned{at[11]} << 8);
    }
    return methods;
}

// Makes the CRC that the local header and the central directory record for `name`
// (the last member) no longer match its data.
void break_crc(bytes& b) {
    const bytes central{'P', 'K', 1, 2};
    const auto at = std::find_end(b.begin(), b.end(), central.begin(), central.end());
    ASSERT_NE(at, b.end());
    const std::size_t local = std::size_t{at[42]} | std::size_t{at[43]} << 8 |
                              std::size_t{at[44]} << 16 | std::size_t{at[45]} << 24;
    at[16] ^= 1;
    b[local + 14] ^= 1;
}

// Zip members by method: stored and deflate (which the reader decodes itself) and bzip2
// (left to libarchive) each convert to the unpacked disc's bytes, an image read from its
// tail first included; in each, damaged data or a CRC that does not match fails in one
// line naming the member, the earlier output intact. Deflate64, which nothing here
// decodes, is refused in one line.
TEST(ArchiveMethods, EachZipMethodReadsOrFailsInOneLine) {
    temp_dir dir;
    const fs::path src = dir / "src";
    fs::create_directories(src);
    // Larger than a megabyte once packed, so that the data is read in several blocks.
    const fs::path cue =
        write_cue(src, "disc.cue", {cue_filled_file("disc.bin", 1, "MODE1/2352", 2000, 21)});
    nrg_disc nrg;
    nrg.sessions = {{nrg_filled_track(1, 4, 0, 1500, 22)}};
    const fs::path image = write_nrg(src, "disc.nrg", nrg);
    temp_dir plain;
    const bytes from_cue = convert_ok(cue, plain);
    const bytes from_nrg = convert_ok(image, plain);
    // Text that compresses, so that 7z keeps deflate64 rather than storing it.
    std::string text;
    while (text.size() < (std::size_t{3} << 20)) {
        text += "A line of text that compresses well. ";
    }
    write_text(src / "notes.txt", text);

    struct Method {
        const char* label;
        std::vector<std::string> zip_options;
        unsigned method;
    };
    const Method methods[] = {
        {"stored", {"-0"}, 0},
        {"deflate", {"-9"}, 8},
        {"bzip2", {"-Z", "bzip2"}, 12},
    };
    const auto flip_middle = [](bytes& b) {
        for (std::size_t i = b.size() / 2; i < b.size() / 2 + 64; ++i) {
            b[i] ^= 0x5A;
        }
    };
    for (const Method& m : methods) {
        for (const auto& [files, expected] :
             {std::pair{std::vector<std::string>{"disc.cue", "disc.bin"}, &from_cue},
              std::pair{std::vector<std::string>{"disc.nrg"}, &from_nrg}}) {
            const std::string label = std::string(m.label) + " " + files.back();
            const fs::path archive = dir / (std::string(m.label) + "-" + files.back() + ".zip");
            std::vector<std::string> args = {"-q", "-X"};
            args.insert(args.end(), m.zip_options.begin(), m.zip_options.end());
            args.push_back(archive.string());
            args.insert(args.end(), files.begin(), files.end());
            const auto r = run_program("/usr/bin/zip", args, src);
            ASSERT_EQ(r.status, 0) << label << ": " << r.err;
            const bytes good = read_file(archive);
            ASSERT_EQ(zip_methods(good).back(), m.method) << label;

            temp_dir out;
            const auto ok = run_discconv({archive.string(), (out / "out.img").string()});
            EXPECT_EQ(ok.status, 0) << label << ": " << ok.err;
            EXPECT_TRUE(read_file(out / "out.img") == *expected) << label;

            for (const auto& [harm, how] :
                 {std::pair{std::function<void(bytes&)>(flip_middle), "damaged data"},
                  std::pair{std::function<void(bytes&)>(break_crc), "CRC"}}) {
                bytes bad = good;
                harm(bad);
                const fs::path broken = dir / "broken.zip";
                write_file(broken, bad);
                expect_one_line_failure(broken, dir / "out.img", files.back(), label + ", " + how);
            }
        }
    }

    const fs::path deflate64 = dir / "deflate64.zip";
    const auto r = run_program("/usr/bin/7z",
                               {"a", "-bd", "-bso0", "-tzip", "-mm=Deflate64", deflate64.string(),
                                "notes.txt", "disc.nrg"},
                               src);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto packed = zip_methods(read_file(deflate64));
    ASSERT_EQ(std::count(packed.begin(), packed.end(), 9u), 1) << "no deflate64 member";
    expect_one_line_failure(deflate64, dir / "out.img", "notes.txt", "deflate64");
}

// Damaged, truncated and encrypted archives: one line naming the archive (and the entry
// where there is one), exit 1, the earlier output intact.
TEST(ArchiveSafety, BadArchives) {
    temp_dir dir;
    const fs::path src = dir / "src";
    fs::create_directories(src);
    write_cue(src, "disc.cue", {cue_filled_file("disc.bin", 1, "MODE1/2352", 600, 18)});
    write_file(src / "disc.iso", iso_image(40, 19));

    struct Case {
        const char* label;
        packer p;
        std::vector<std::string> files;
        std::vector<std::string> options;
        // Changes the archive's bytes.
        std::function<void(bytes&)> harm;
        const char* what;
    };
    const auto flip_middle = [](bytes& b) {
        for (std::size_t i = b.size() / 2; i < b.size() / 2 + 64; ++i) {
            b[i] ^= 0x5A;
        }
    };
    const auto cut_half = [](bytes& b) { b.resize(b.size() / 2); };
    const auto unharmed = [](bytes&) {};
    // The one entry's uncompressed size, in its local header and the central directory,
    // made to claim almost 4 GiB.
    const auto claim_4gib = [](bytes& b) {
        const auto put = [&](std::size_t at) {
            for (std::size_t i = 0; i < 4; ++i) {
                b[at + i] = i == 0 ? 0x00 : 0xFF;
            }
        };
        put(22);
        const bytes central{'P', 'K', 1, 2};
        put(static_cast<std::size_t>(
                std::search(b.begin(), b.end(), central.begin(), central.end()) - b.begin()) +
            24);
    };
    const Case cases[] = {
        {"damaged zip entry", packer::zip, {"disc.cue", "disc.bin"}, {}, flip_middle, "disc.bin"},
        {"damaged 7z", packer::sevenzip, {"disc.cue", "disc.bin"}, {}, flip_middle, ""},
        {"truncated zip", packer::zip, {"disc.cue", "disc.bin"}, {}, cut_half, ""},
        {"truncated 7z", packer::sevenzip, {"disc.cue", "disc.bin"}, {}, cut_half, ""},
        {"encrypted zip",
         packer::zip,
         {"disc.cue", "disc.bin"},
         {"-P", "secret"},
         unharmed,
         "encrypted"},
        {"encrypted 7z", packer::sevenzip, {"disc.cue", "disc.bin"}, {"-psecret"}, unharmed, ""},
        {"encrypted zip image", packer::zip, {"disc.iso"}, {"-P", "secret"}, unharmed, "encrypted"},
        {"absurd size", packer::zip, {"disc.iso"}, {}, claim_4gib, "disc.iso"},
    };
    for (const auto& c : cases) {
        const fs::path archive = dir / (std::string(c.label) + suffix(c.p));
        pack(c.p, archive, src, c.files, c.options);
        bytes b = read_file(archive);
        c.harm(b);
        write_file(archive, b);
        expect_one_line_failure(archive, dir / "out.img", c.what, c.label);
        for (const auto& name : names_in(dir.path())) {
            EXPECT_NE(name.front(), '.') << c.label << ": a temporary file left behind";
        }
    }
}

TEST(ArchiveRecognition, ByMagicNotByName) {
    temp_dir dir;
    write_file(dir / "src.iso", iso_image(20, 20));
    pack(packer::zip, dir / "a.zip", dir.path(), {"src.iso"});
    pack(packer::sevenzip, dir / "a.7z", dir.path(), {"src.iso"});
    fs::rename(dir / "a.zip", dir / "renamed.dat");
    EXPECT_TRUE(archive::is_archive((dir / "renamed.dat").string()));
    EXPECT_TRUE(archive::is_archive((dir / "a.7z").string()));
    EXPECT_FALSE(archive::is_archive((dir / "src.iso").string()));
    std::string error;
    const auto listed = archive::list_discs((dir / "a.7z").string(), error);
    ASSERT_TRUE(listed) << error;
    EXPECT_EQ(*listed, std::vector<std::string>{"src.iso"});
}
