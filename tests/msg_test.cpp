// The progress line and message functions, observed through redirected stdout/stderr.
#include "msg/msg.hpp"
#include "support.hpp"

#include "console_capture.hpp"

#include <gtest/gtest.h>

namespace {

struct Captured {
    std::string out;
    std::string err;
};

// Runs `body` with a fresh progress state and captures what it prints.
template <typename F> Captured capture(F body) {
    // The progress counts are shared state outside the test, so they are cleared before the body
    // and again after it. Otherwise a line left standing by one test would add an erase sequence
    // to the output of the next.
    msg_reset();
    support::capture_console();
    body();
    std::fflush(stdout);
    Captured c{support::captured_out(), support::captured_err()};
    msg_reset();
    return c;
}

using support::progress_erase;
using support::progress_line;

TEST(Progress, LineShapeAtBoundaryPercentages) {
    struct Case {
        std::uint32_t done;
        const char* bar_start; // what the bar must start with
        int equals;
    };
    // 200 sectors registered: done/2 is the percentage.
    const Case cases[] = {{0, "-", 0},    {2, "-", 0},    {4, "=-", 1},
                          {196, "=", 49}, {198, "=", 49}, {200, "=", 50}};
    for (const auto& c : cases) {
        const auto got = capture([&] {
            msg_progress_register_nr(3, 200);
            msg_progress_register_nr(12, 0);
            msg_progress_start_nr(3);
            msg_progress_update(c.done);
        });
        const int percent = static_cast<int>(c.done / 2);
        // The track start draws the 0 % line, and the update draws a second line only when the
        // percentage has changed, so with `done` 0 a single line is expected.
        const std::string expected =
            progress_line(3, 12, 0) + (percent == 0 ? "" : progress_line(3, 12, percent));
        EXPECT_EQ(got.out, expected) << "done " << c.done;
        // Searching backwards stops at the bar of the last line drawn. The bar has 50 places, one
        // per two percent: 198 of 200 is 99 % and gives 49 signs.
        EXPECT_EQ(
            std::count(got.out.rbegin(), std::find(got.out.rbegin(), got.out.rend(), '['), '='),
            c.equals);
    }
}

TEST(Progress, NothingRegisteredShowsFullBar) {
    const auto got = capture([] { msg_progress_start_nr(1); });
    EXPECT_EQ(got.out, "\r[01/00] [" + std::string(50, '=') + "] 100%");
}

// The update argument counts from the latest track start, on top of what was done before it. After
// the second start the base is 5, so 0, 5 and 14 mean 5, 10 and 19 of 1000, which is why 14 still
// shows 1 %.
TEST(Progress, RedrawRule) {
    const auto got = capture([] {
        msg_progress_register_nr(1, 1000);
        msg_progress_start_nr(1);
        msg_progress_update(5);   // still 0 %: nothing
        msg_progress_start_nr(1); // a track start always redraws; 5 sectors are done
        msg_info("note\n");       // erases the line first
        msg_progress_update(0);   // unchanged percentage, but the line was erased: redraw
        msg_progress_update(5);   // 10 of 1000: 1 %
        msg_progress_update(14);  // still 1 %: nothing
    });
    const std::string line0 = progress_line(1, 1, 0);
    EXPECT_EQ(got.out,
              line0 + line0 + progress_erase() + "note\n" + line0 + progress_line(1, 1, 1));
}

TEST(Progress, PercentageDoesNotOverflowForHugeCounts) {
    const auto got = capture([] {
        msg_progress_register_nr(1, 4000000000u);
        msg_progress_start_nr(1);
        // 2000000000 * 100 does not fit in 32 bits, so the product has to be formed in a wider
        // type to give 50 %.
        msg_progress_update(2000000000u);
    });
    EXPECT_EQ(got.out, progress_line(1, 1, 0) + progress_line(1, 1, 50));
}

TEST(Messages, StreamsAndErase) {
    const auto got = capture([] {
        msg_error("e %d\n", 1);
        msg_progress_start_nr(2);
        msg_warning("w\n");
        // The warning has already erased the progress line, so this message must not erase it
        // again: one erase is expected for two messages.
        msg_oom();
    });
    EXPECT_EQ(got.out, progress_line(2, 0, 100) + progress_erase());
    EXPECT_EQ(got.err, "e 1\nw\nOut of memory!\n");
}

TEST(Messages, PerrorWithAndWithoutPath) {
    const auto got = capture([] {
        errno = ENOENT;
        msg_perror("a/b");
        errno = ENOENT;
        msg_perror("");
        errno = ENOENT;
        msg_perror(nullptr);
    });
    EXPECT_EQ(got.err, "a/b: No such file or directory\nNo such file or directory\n"
                       "No such file or directory\n");
}

TEST(Messages, ShortReadAtEndOfFileIsNotSuccess) {
    support::temp_dir dir;
    support::write_file(dir / "f", {1, 2});
    const auto got = capture([&] {
        std::FILE* f = std::fopen((dir / "f").c_str(), "rb");
        std::array<char, 8> buf{};
        // With errno at 0, a message built from errno alone would report success. Two of eight
        // bytes are read, so the text must come from the stream's end-of-file state, which is why
        // the stream is still open for the call.
        errno = 0;
        EXPECT_LT(std::fread(buf.data(), 1, buf.size(), f), buf.size());
        msg_read_failed("f", f);
        std::fclose(f);
    });
    EXPECT_EQ(got.err, "f: Unexpected end of file\n");
}

} // namespace
