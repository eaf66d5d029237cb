// The in-process interface: a conversion is a value, so conversions of different discs
// on several threads at once give what they give one after the other, each one's text
// reaching its own sink only.
#include "discconv/discconv.hpp"

#include "chd_writer.hpp"
#include "cue_writer.hpp"
#include "nrg_writer.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace support;
namespace fs = std::filesystem;

// Keeps one conversion's text per channel (locked: a conversion's own worker threads
// may write to it too).
class text_sink final : public discconv::sink {
  public:
    void write(discconv::channel c, std::string_view text, bool) override {
        const std::lock_guard lock(mutex_);
        (c == discconv::channel::out ? out : err).append(text);
    }
    std::string out;
    std::string err;

  private:
    std::mutex mutex_;
};

struct outcome {
    bool ok = false;
    std::string out;
    std::string err;
    bytes image;
    std::uint64_t total = 0;
    std::uint64_t done = 0;
};

// The discs: a cue sheet with a BIN per track, a CHD and a Nero image, each with a track
// long enough to be converted on two threads, and one input that fails while reading.
struct discs {
    explicit discs(const fs::path& dir) {
        std::vector<cue_file> files = {
            cue_filled_file("Game (Track 1).bin", 1, "MODE1/2352", 1300, 1),
            cue_filled_file("Game (Track 2).bin", 2, "AUDIO", 40, 2)};
        inputs.push_back(write_cue(dir, "Game.cue", files));

        chd_track data;
        data.sectors = pattern(std::size_t{1100} * 2352, 3);
        chd_track audio;
        audio.number = 2;
        audio.type = "AUDIO";
        audio.sectors = pattern(std::size_t{30} * 2352, 4);
        write_file(dir / "disc.chd", chd_file(chd_build({data, audio}, chd_codec::cdzl)));
        inputs.push_back(dir / "disc.chd");

        nrg_disc nero;
        nero.sessions = {{nrg_filled_track(1, 4, 0, 1200, 5), nrg_filled_track(2, 0, 1200, 25, 6)}};
        inputs.push_back(write_nrg(dir, "disc.nrg", nero));

        // Names a data file that is not there: fails with a line naming it.
        write_text(dir / "broken.cue", "FILE \"gone.bin\" BINARY\n  TRACK 01 MODE1/2352\n"
                                       "    INDEX 01 00:00:00\n");
        inputs.push_back(dir / "broken.cue");
    }
    std::vector<fs::path> inputs;
};

outcome run(const fs::path& input, const fs::path& output) {
    text_sink text;
    discconv::progress progress;
    outcome o;
    o.ok = discconv::convert({input.string(), output.string(), &text, &progress});
    o.out = std::move(text.out);
    o.err = std::move(text.err);
    if (fs::exists(output)) {
        o.image = read_file(output);
    }
    o.total = progress.sectors_total.load();
    o.done = progress.sectors_done.load();
    return o;
}

TEST(Library, ConversionsOnSeveralThreadsGiveWhatTheyGiveOneAfterTheOther) {
    temp_dir dir;
    const discs d(dir.path());
    const std::size_t n = d.inputs.size();

    std::vector<outcome> alone(n);
    for (std::size_t i = 0; i < n; ++i) {
        alone[i] = run(d.inputs[i], dir / ("alone" + std::to_string(i) + ".img"));
    }
    // Each one's text is its own: the three discs convert, the broken one fails with
    // its own line, and no disc's text names another's input.
    for (std::size_t i = 0; i + 1 < n; ++i) {
        EXPECT_TRUE(alone[i].ok) << d.inputs[i] << ": " << alone[i].err;
        EXPECT_EQ(alone[i].err, "") << d.inputs[i];
        EXPECT_NE(alone[i].out.find("Conversion complete\n"), std::string::npos);
        EXPECT_GT(alone[i].total, 1000u) << d.inputs[i];
        EXPECT_EQ(alone[i].done, alone[i].total) << d.inputs[i];
        EXPECT_FALSE(alone[i].image.empty());
    }
    EXPECT_FALSE(alone[n - 1].ok);
    EXPECT_NE(alone[n - 1].err.find("gone.bin"), std::string::npos) << alone[n - 1].err;
    EXPECT_EQ(alone[n - 1].out.find("Conversion complete"), std::string::npos);
    EXPECT_TRUE(alone[n - 1].image.empty());

    // The same bytes on the console as the command prints on a terminal.
    const run_result command =
        support::run_discconv_on_terminal({d.inputs[0].string(), (dir / "cmd.img").string()});
    EXPECT_EQ(command.status, 0);
    EXPECT_EQ(command.out, alone[0].out);
    EXPECT_EQ(command.err, alone[0].err);
    EXPECT_EQ(read_file(dir / "cmd.img"), alone[0].image);

    // All at once, twice over so that the same reader kind runs beside itself too.
    constexpr std::size_t rounds = 2;
    std::vector<outcome> together(n * rounds);
    std::vector<std::thread> threads;
    std::latch start(static_cast<std::ptrdiff_t>(together.size()));
    for (std::size_t k = 0; k < together.size(); ++k) {
        threads.emplace_back([&, k] {
            start.arrive_and_wait();
            together[k] = run(d.inputs[k % n], dir / ("together" + std::to_string(k) + ".img"));
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (std::size_t k = 0; k < together.size(); ++k) {
        const outcome& a = alone[k % n];
        const outcome& b = together[k];
        EXPECT_EQ(b.ok, a.ok) << d.inputs[k % n];
        EXPECT_EQ(b.out, a.out) << d.inputs[k % n];
        EXPECT_EQ(b.err, a.err) << d.inputs[k % n];
        EXPECT_TRUE(b.image == a.image) << d.inputs[k % n];
        EXPECT_EQ(b.total, a.total);
        EXPECT_EQ(b.done, a.done);
    }
}

extern "C" void host_handler(int) {}

// Installs the host's own handler for SIGTERM once the conversion is writing (its
// temporary output recorded, the cleanup handler in place).
class handler_setting_sink final : public discconv::sink {
  public:
    void write(discconv::channel c, std::string_view text, bool) override {
        if (c == discconv::channel::out && text.starts_with("\r[") && !set) {
            struct sigaction ours {};
            sigaction(SIGHUP, nullptr, &ours);
            cleanup_was_installed = ours.sa_handler != SIG_DFL;
            std::signal(SIGTERM, host_handler);
            set = true;
        }
    }
    bool set = false;
    bool cleanup_was_installed = false;
};

TEST(Library, LeavesTheHostsSignalHandlersAsItFoundThem) {
    temp_dir dir;
    const discs d(dir.path());
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
    std::signal(SIGUSR1, host_handler);
    handler_setting_sink sink;
    EXPECT_TRUE(discconv::convert({d.inputs[0].string(), (dir / "o.img").string(), &sink}));
    ASSERT_TRUE(sink.set);
    EXPECT_TRUE(sink.cleanup_was_installed);
    const auto handler = [](int sig) {
        struct sigaction now {};
        sigaction(sig, nullptr, &now);
        return now.sa_handler;
    };
    EXPECT_EQ(handler(SIGTERM), &host_handler); // set by the host during the conversion
    EXPECT_EQ(handler(SIGUSR1), &host_handler); // set before it, never replaced
    EXPECT_EQ(handler(SIGHUP), SIG_DFL);        // the cleanup's own, removed
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGUSR1, SIG_DFL);
}

} // namespace
