// Fault injection end to end: inputs cut short at every interesting point never crash
// the program; they fail with exactly one error line, or convert when the cut removed
// nothing the conversion needed.
#include "gdi_writer.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace support;

// Runs the conversion of `input` cut to each length in `cuts`, writing the cut copy as
// `name` in `dir`.
void check_truncations(const temp_dir& dir, const std::string& name, const bytes& input,
                       const std::set<std::size_t>& cuts) {
    for (const std::size_t cut : cuts) {
        if (cut > input.size()) {
            continue;
        }
        write_file(dir / name,
                   bytes(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(cut)));
        const auto out = dir / "out.img";
        std::filesystem::remove(out);
        const auto r = run_discconv({(dir / name).string(), out.string()});
        ASSERT_TRUE(r.status == 0 || r.status == 1)
            << name << " cut at " << cut << ": " << r.status;
        if (r.status == 1) {
            // One line; a text descriptor's parse error may add a second naming its line.
            const auto lines = std::count(r.err.begin(), r.err.end(), '\n');
            const std::size_t second = r.err.find('\n') + 1;
            EXPECT_TRUE(lines == 1 ||
                        (lines == 2 && r.err.compare(second, (dir / name).string().size() + 1,
                                                     (dir / name).string() + ":") == 0))
                << name << " cut at " << cut << ":\n"
                << r.err;
            EXPECT_EQ(r.out.find("Conversion complete"), std::string::npos);
        } else {
            EXPECT_TRUE(r.out.ends_with("Conversion complete\n")) << name << " cut at " << cut;
            const auto image = read_file(out);
            EXPECT_EQ(image.size() % 512, 0u);
        }
    }
}

std::set<std::size_t> every_cut(std::size_t size) {
    std::set<std::size_t> cuts;
    for (std::size_t i = 0; i <= size; ++i) {
        cuts.insert(i);
    }
    return cuts;
}

TEST(Truncation, GdiDescriptorAndDataFiles) {
    temp_dir dir;
    gdi_entry audio = gdi_filled_entry(1, 0, 0, 3, 1);
    gdi_entry data = gdi_filled_entry(2, 3, 4, 3, 2, 2048);
    data.name = "b 1.iso";
    data.quoted = true;
    write_gdi(dir.path(), "full.gdi", {audio, data});
    const std::string text = gdi_text({audio, data});
    check_truncations(dir, "d.gdi", bytes(text.begin(), text.end()), every_cut(text.size()));

    // Data files cut inside their first and last sectors: fewer whole sectors, still a
    // sound image.
    write_text(dir / "d.gdi", text);
    for (const std::size_t cut :
         {std::size_t{0}, std::size_t{1}, std::size_t{2047}, std::size_t{2048}, std::size_t{2049},
          std::size_t{2048 * 3 - 1}}) {
        write_file(dir / "b 1.iso",
                   bytes(data.data.begin(), data.data.begin() + static_cast<std::ptrdiff_t>(cut)));
        const auto r = run_discconv({(dir / "d.gdi").string(), (dir / "o.img").string()});
        EXPECT_EQ(r.status, 0) << cut << r.err;
        EXPECT_EQ(read_file(dir / "o.img").size() % 512, 0u);
    }
}

} // namespace

#include "cdi_writer.hpp"

namespace {

TEST(Truncation, DiscJugglerImage) {
    temp_dir dir;
    cdi_track audio = cdi_filled_track(0, cdi_2352, 0, 2, 1);
    cdi_track mode1 = cdi_filled_track(1, cdi_2048, 2, 2, 2, 1);
    mode1.ctrl = 4;
    mode1.name = "name";
    mode1.long_c = mode1.long_e = true;
    {
        const auto disc = cdi_disc(cdi_v5, {{audio}, {mode1}});
        write_cdi(dir / "full.cdi", disc);
        const bytes image = read_file(dir / "full.cdi");
        // Every cut through the descriptor and the footer, and a few inside the sectors.
        std::set<std::size_t> cuts{0, 1, 2351, 2352, 2353};
        for (std::size_t i = image.size() - cdi_descriptor(disc).size() - 8; i <= image.size();
             ++i) {
            cuts.insert(i);
        }
        check_truncations(dir, "d.cdi", image, cuts);
    }

    // Version 6 finds its descriptor from the end, so the track data can be cut while the
    // descriptor stays readable. The tracks then reach into the descriptor and beyond;
    // where they reach past the end of the file the conversion fails with one line.
    const auto disc = cdi_disc(cdi_v6, {{audio}, {mode1}});
    write_cdi(dir / "full.cdi", disc);
    const bytes image = read_file(dir / "full.cdi");
    const std::size_t data_size = 2 * 2352 + 3 * 2048; // the two tracks' stretches
    const std::size_t tail = image.size() - data_size;
    for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{2351},
                                  std::size_t{2352}, data_size - 2048, data_size - 1}) {
        bytes cut_image(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(cut));
        cut_image.insert(cut_image.end(), image.end() - static_cast<std::ptrdiff_t>(tail),
                         image.end());
        write_file(dir / "d.cdi", cut_image);
        const auto r = run_discconv({(dir / "d.cdi").string(), (dir / "o.img").string()});
        if (cut + tail < data_size) {
            EXPECT_EQ(r.status, 1) << cut;
        }
        if (r.status == 0) {
            EXPECT_EQ(r.err, "") << cut;
        } else {
            // The second line names the image and where it ends, in sectors of the track.
            const std::string head = "Incomplete read from input file\n" +
                                     (dir / "d.cdi").string() + ": file ends at sector ";
            EXPECT_TRUE(r.err.starts_with(head) && r.err.ends_with(" of 2\n") &&
                        std::count(r.err.begin(), r.err.end(), '\n') == 2)
                << cut << ": " << r.err;
        }
    }
}

} // namespace

#include "nrg_writer.hpp"

namespace {

TEST(Truncation, NeroImage) {
    temp_dir dir;
    const nrg_track data = nrg_filled_track(1, 4, 0, 2, 1, 0x0000, 2048);
    const nrg_track audio = nrg_filled_track(2, 0, 2, 2, 2);
    nrg_disc disc;
    disc.sessions = {{data}, {audio}};
    const bytes image = nrg_image(disc);
    const std::size_t data_size = 2048 * 2 + 2352 * 2;
    // Every cut through the chunk list and the footer, and a few inside the sectors.
    std::set<std::size_t> cuts{0, 1, 2047, 2048, 2049, data_size - 1};
    for (std::size_t i = data_size; i <= image.size(); ++i) {
        cuts.insert(i);
    }
    check_truncations(dir, "d.nrg", image, cuts);

    // The chunk list kept whole at the end while the sectors before it are cut: every
    // position in it is then wrong, and the walk must still end cleanly.
    const bytes tail(image.begin() + static_cast<std::ptrdiff_t>(data_size), image.end());
    for (const std::size_t cut :
         {std::size_t{0}, std::size_t{1}, std::size_t{2352}, data_size - 1}) {
        bytes cut_image(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(cut));
        cut_image.insert(cut_image.end(), tail.begin(), tail.end());
        write_file(dir / "d.nrg", cut_image);
        const auto r = run_discconv({(dir / "d.nrg").string(), (dir / "o.img").string()});
        EXPECT_TRUE(r.status == 0 || r.status == 1) << cut;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), r.status) << cut << r.err;
    }
}

} // namespace

namespace {

// An output path that reaches the input image, directly or through a link, is refused
// before anything is written, whatever the image's kind.
TEST(OutputSafety, ImageInputsAreNeverOverwritten) {
    temp_dir dir;
    nrg_disc nrg;
    nrg.sessions = {{nrg_filled_track(1, 0, 0, 2, 1)}};
    const auto nrg_path = write_nrg(dir.path(), "d.nrg", nrg);
    const auto cdi_path = dir / "d.cdi";
    write_cdi(cdi_path, cdi_disc(cdi_v5, {{cdi_filled_track(0, cdi_2352, 0, 2, 1)}}));
    for (const auto& input : {nrg_path, cdi_path}) {
        const auto before = read_file(input);
        const auto link = dir / "link.img";
        std::filesystem::remove(link);
        std::filesystem::create_symlink(input, link);
        for (const auto& target : {input, link}) {
            const auto r = run_discconv({input.string(), target.string()});
            EXPECT_EQ(r.status, 1) << target;
            EXPECT_EQ(r.err, "Output file \"" + target.string() + "\" is the input file \"" +
                                 input.string() + "\"; refusing to overwrite it\n");
            EXPECT_EQ(read_file(input), before);
        }
    }
}

} // namespace
