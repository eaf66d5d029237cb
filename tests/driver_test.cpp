// The conversion driver in process: every failing run releases what it acquired.
#include "gdi_writer.hpp"
#include "imgfile/imgfile.hpp"
#include "msg/msg.hpp"
#include "support.hpp"
#include "track/track.hpp"

#include "console_capture.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using namespace support;

// Counts the entries of Linux's /proc/self/fd. The iterator's own open directory is among them, so
// the number is one higher than without the call, but by the same amount each time. Compare two
// counts with each other; don't read one as an absolute figure.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

// The cases stop a run at different points: recognition, a second entry missing after a good first
// one, an absent data file, a bad sector size, and the planning of track numbers and positions. In
// the last, track 1 starts at LBA 5 and track 2 at LBA 0.
TEST(Driver, FailedRunsLeaveNothingOpenAndNoOutput) {
    temp_dir dir;
    write_file(dir / "t.bin", pattern(2352 * 3, 1));
    write_file(dir / "c.iso", pattern(2048 * 3, 2));
    const struct {
        const char* name;
        std::string text;
        std::string error;
    } cases[] = {
        {"unrecognised", "x", "Unrecognized input file"},
        {"bad entry", "2\n1 0 0 2352 t.bin 0\n", "Failed to parse GDI file (track 2)"},
        {"missing data", "1\n1 0 0 2352 none.bin 0\n", "No such file"},
        {"bad size", "1\n1 0 0 2000 t.bin 0\n", "Unsupported sector size"},
        {"planning", "2\n1 0 0 2352 t.bin 0\n0 3 4 2048 c.iso 0\n", "Invalid track number"},
        {"planning later", "2\n1 5 0 2352 t.bin 0\n2 0 0 2048 c.iso 0\n", "FAD goes backwards!"},
    };
    const std::size_t before = open_descriptors();
    for (const auto& c : cases) {
        write_text(dir / "d.gdi", c.text);
        const auto out = dir / "out.img";
        conversion conv;
        support::capture_console();
        // Copied after the capture has begun, so that the conversion's messages land where
        // captured_err() reads them.
        conv.console.sink = msg_current().sink;
        const bool ok = imgfile_create_from_source(conv, (dir / "d.gdi").c_str(), out.c_str());
        support::captured_out();
        const auto err = support::captured_err();
        msg_reset();
        EXPECT_FALSE(ok) << c.name;
        EXPECT_NE(err.find(c.error), std::string::npos) << c.name << ": " << err;
        // conv is still in scope here, so an empty track list and an unchanged descriptor count
        // show that the failed run itself let go of its tracks, not the destructor of conv.
        EXPECT_EQ(track_get_first(conv.tracks), nullptr) << c.name;
        EXPECT_EQ(open_descriptors(), before) << c.name;
        EXPECT_FALSE(std::filesystem::exists(out)) << c.name;
    }
}

TEST(Driver, SuccessfulRunsLeaveNothingOpen) {
    temp_dir dir;
    const auto gdi = write_sample_gdi(dir.path());
    // Taken after the sample files are written, so the difference covers the conversion alone.
    const std::size_t before = open_descriptors();
    conversion conv;
    support::capture_console();
    conv.console.sink = msg_current().sink;
    const bool ok = imgfile_create_from_source(conv, gdi.c_str(), (dir / "o.img").c_str());
    const auto out = support::captured_out();
    msg_reset();
    EXPECT_TRUE(ok);
    EXPECT_NE(out.find("Conversion complete\n"), std::string::npos);
    EXPECT_EQ(track_get_first(conv.tracks), nullptr);
    EXPECT_EQ(open_descriptors(), before);
}

TEST(Driver, ReadOnlyOutput) {
    temp_dir dir;
    const auto gdi = write_sample_gdi(dir.path());
    const auto target = dir / "ro.img";
    write_text(target, "old");
    std::filesystem::permissions(target, std::filesystem::perms::owner_read);
    // Permissions do not bind the superuser; an immutable file does, where allowed.
    const std::string chattr = "chattr +i '" + target.string() + "' 2>/dev/null";
    // The chattr command runs for the superuser only, and last, because an immutable file would
    // refuse the write and the mode change above.
    if (geteuid() == 0 && std::system(chattr.c_str()) != 0) {
        GTEST_SKIP() << "no way to make a file read-only for the superuser here";
    }
    const auto r = run_discconv({gdi.string(), target.string()});
    // Undone before the checks below, since an immutable file can't be deleted with the temporary
    // folder.
    if (geteuid() == 0) {
        const std::string undo = "chattr -i '" + target.string() + "'";
        ASSERT_EQ(std::system(undo.c_str()), 0);
    }
    EXPECT_EQ(r.status, 1);
    // An immutable file gives EPERM, missing mode bits give EACCES, hence the two texts.
    EXPECT_EQ(r.err, target.string() + ": " +
                         (geteuid() == 0 ? "Operation not permitted" : "Permission denied") + "\n");
    EXPECT_EQ(r.out.find("Conversion complete"), std::string::npos);
    // The old contents must survive: a refused output is not truncated.
    EXPECT_EQ(read_file(target), (bytes{'o', 'l', 'd'}));
}

} // namespace
