// Whole-image conversion of generated GDI discs, through the same driver the program
// runs: raw tracks, cooked Mode 1 tracks, and both on one disc.
#include "gdi_writer.hpp"
#include "imgfile/imgfile.hpp"
#include "msg/msg.hpp"
#include "support.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace support;

// Sends standard output (the progress line) to /dev/null while alive.
class quiet_stdout {
  public:
    quiet_stdout() : saved_(dup(1)) {
        // Text already buffered belongs to the real output, so it must be flushed before
        // descriptor 1 is redirected.
        std::fflush(stdout);
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        close(null_fd);
    }
    ~quiet_stdout() {
        // The buffered progress text has to go out while descriptor 1 still points to /dev/null;
        // flushed after the dup2, it would appear on the console.
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }
    // A copy would restore and close the same saved_ descriptor a second time.
    quiet_stdout(const quiet_stdout&) = delete;
    quiet_stdout& operator=(const quiet_stdout&) = delete;

  private:
    int saved_;
};

void convert_disc(benchmark::State& state, bool raw, bool cooked) {
    const auto sectors = static_cast<std::uint32_t>(state.range(0));
    temp_dir dir;
    std::vector<gdi_entry> entries;
    if (raw) {
        entries.push_back(gdi_filled_entry(1, 0, 4, sectors, 1));
    }
    if (cooked) {
        // Track numbers stay consecutive: alone, the cooked track is number 1 at sector 0; after a
        // raw track of 20000 sectors it is number 2 and starts at 20000.
        const unsigned number = raw ? 2 : 1;
        entries.push_back(gdi_filled_entry(number, raw ? sectors : 0, 4, sectors, number, 2048));
    }
    const auto gdi = write_gdi(dir.path(), "disc.gdi", entries);
    const auto out = dir / "out.img";
    std::uint64_t bytes_out = 0;
    {
        const quiet_stdout quiet;
        for (auto _ : state) {
            // Each iteration starts without an output file; the removal is inside the timed loop,
            // as is the file_size call below.
            std::filesystem::remove(out);
            if (!imgfile_create_from_source(gdi.c_str(), out.c_str())) {
                state.SkipWithError("conversion failed");
                break;
            }
            bytes_out += std::filesystem::file_size(out);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes_out));
    // One item is one sector of one track: the mixed disc with 20000 sectors counts 20000 * (1 +
    // 1) = 40000 per iteration.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * sectors *
                            ((raw ? 1 : 0) + (cooked ? 1 : 0)));
}

void BM_ConvertRawDisc(benchmark::State& state) {
    convert_disc(state, true, false);
}
void BM_ConvertCookedDisc(benchmark::State& state) {
    convert_disc(state, false, true);
}
void BM_ConvertMixedDisc(benchmark::State& state) {
    convert_disc(state, true, true);
}

// 20000 sectors: about 47 MB of output per track.
BENCHMARK(BM_ConvertRawDisc)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertCookedDisc)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertMixedDisc)->Arg(20000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
