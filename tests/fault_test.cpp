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
        write_file(dir / name, bytes(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(cut)));
        const auto out = dir / "out.img";
        std::filesystem::remove(out);
        const auto r = run_discconv({(dir / name).string(), out.string()});
        ASSERT_TRUE(r.status == 0 || r.status == 1) << name << " cut at " << cut << ": " << r.status;
        if (r.status == 1) {
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1)
                << name << " cut at " << cut << ":\n" << r.err;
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
    gdi_entry audio;
    audio.number = 1;
    audio.name = "a.raw";
    audio.data = pattern(2352 * 3, 1);
    gdi_entry data;
    data.number = 2;
    data.lba = 3;
    data.ctrl = 4;
    data.sector_size = 2048;
    data.name = "b 1.iso";
    data.quoted = true;
    data.data = pattern(2048 * 3, 2);
    write_gdi(dir.path(), "full.gdi", {audio, data});
    const std::string text = gdi_text({audio, data});
    check_truncations(dir, "d.gdi", bytes(text.begin(), text.end()), every_cut(text.size()));

    // Data files cut inside their first and last sectors: fewer whole sectors, still a
    // sound image.
    write_text(dir / "d.gdi", text);
    for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{2047}, std::size_t{2048},
                                  std::size_t{2049}, std::size_t{2048 * 3 - 1}}) {
        write_file(dir / "b 1.iso", bytes(data.data.begin(), data.data.begin() + static_cast<std::ptrdiff_t>(cut)));
        const auto r = run_discconv({(dir / "d.gdi").string(), (dir / "o.img").string()});
        EXPECT_EQ(r.status, 0) << cut << r.err;
        EXPECT_EQ(read_file(dir / "o.img").size() % 512, 0u);
    }
}

} // namespace
