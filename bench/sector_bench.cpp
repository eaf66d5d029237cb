// Throughput of raw sector synthesis: each converter with the kernels add_ecc and
// edc_compute pick, Mode 1 with every kernel pair, and the parity and EDC kernels alone.
#include "track/sector/kernels.hpp"
#include "track/sector/sector.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace {

// One batch of track conversion.
constexpr std::size_t batch = 16;
constexpr std::size_t sector_size = 2352;

// Fills the batch with xorshift output from a fixed seed, so each benchmark starts from the same
// bytes. The seed must not be zero: the shifts and XORs would then give only zeros.
std::vector<std::uint8_t> random_batch() {
    std::vector<std::uint8_t> v(batch * sector_size);
    std::uint32_t x = 12345;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return v;
}

// The result points into buf, so what a converter or kernel writes stays in the batch; i must be
// below batch.
raw_sector sector_at(std::vector<std::uint8_t>& buf, std::size_t i) {
    return raw_sector(buf.data() + i * sector_size, sector_size);
}

void count_sectors(benchmark::State& state, std::size_t bytes_per_sector) {
    const auto sectors =
        static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(batch);
    state.SetItemsProcessed(sectors);
    state.SetBytesProcessed(sectors * static_cast<std::int64_t>(bytes_per_sector));
}

// Converts the batch in place over and over, so from the second iteration on the input is the
// previous output. fad is not reset between iterations: the first covers 150 to 165, the second
// starts at 166.
void converter(benchmark::State& state, sector_converter convert) {
    std::vector<std::uint8_t> buf = random_batch();
    std::uint32_t fad = 150;
    for (auto _ : state) {
        for (std::size_t i = 0; i < batch; ++i) {
            convert(sector_at(buf, i), fad++);
        }
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    count_sectors(state, sector_size);
}

// Both selections are made before converter() starts its timed loop, since the conversion call
// itself carries only the sector and its fad, not a kernel.
void mode_1_with(benchmark::State& state, const ecc_kernel* ecc, const edc_kernel* edc) {
    select_ecc_kernel(ecc->name);
    select_edc_kernel(edc->name);
    converter(state, convert_track_mode_1_2048);
    select_ecc_kernel("");
    select_edc_kernel("");
}

void ecc_alone(benchmark::State& state, const ecc_kernel* k) {
    std::vector<std::uint8_t> buf = random_batch();
    for (auto _ : state) {
        for (std::size_t i = 0; i < batch; ++i) {
            k->run(sector_at(buf, i));
        }
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    count_sectors(state, sector_size);
}

// EDC over the 2064 bytes a Mode 1 sector covers.
void edc_alone(benchmark::State& state, const edc_kernel* k) {
    std::vector<std::uint8_t> buf = random_batch();
    for (auto _ : state) {
        for (std::size_t i = 0; i < batch; ++i) {
            // The kernel's return value is its only result used here; handing it to DoNotOptimize
            // keeps the call from being dropped.
            benchmark::DoNotOptimize(k->run(std::span(buf).subspan(i * sector_size, 2064)));
        }
    }
    // Only the covered bytes count: 16 * 2064 = 33024 per iteration, not 16 * 2352 = 37632.
    count_sectors(state, 2064);
}

void register_all() {
    const std::array<std::pair<const char*, sector_converter>, 7> converters{{
        {"swap_2352", convert_track_swap_2352},
        {"mode_1_2048", convert_track_mode_1_2048},
        {"mode_2_2336", convert_track_mode_2_2336},
        {"xa_form_1_2048", convert_track_xa_form_1_2048},
        {"xa_form_1_2056", convert_track_xa_form_1_2056},
        {"xa_form_2_2324", convert_track_xa_form_2_2324},
        {"xa_form_2_2332", convert_track_xa_form_2_2332},
    }};
    for (const auto& [name, fn] : converters) {
        benchmark::RegisterBenchmark((std::string("convert/") + name).c_str(), converter, fn);
    }
    // Mode 1 with matching kernels: reference with reference, portable with portable, and
    // each vector parity kernel with the default (fastest) EDC kernel.
    const edc_kernel* fastest_edc = &edc_kernels()[0];
    // The last supported entry wins, so the choice depends on the order of edc_kernels(); entry 0
    // stays when no entry reports support.
    for (const auto& e : edc_kernels()) {
        if (e.supported()) {
            fastest_edc = &e;
        }
    }
    for (const auto& ecc : ecc_kernels()) {
        if (!ecc.supported()) {
            continue;
        }
        const edc_kernel* edc = fastest_edc;
        // An EDC kernel with the parity kernel's name replaces the default. The std::string makes
        // this a comparison of text, not of pointers.
        for (const auto& e : edc_kernels()) {
            if (std::string(e.name) == ecc.name) {
                edc = &e;
            }
        }
        // The addresses of both entries are kept until the benchmark runs, after this function has
        // returned, so the kernel tables must outlive it.
        benchmark::RegisterBenchmark(
            (std::string("mode_1_2048/ecc:") + ecc.name + "/edc:" + edc->name).c_str(), mode_1_with,
            &ecc, edc);
    }
    for (const auto& k : ecc_kernels()) {
        if (k.supported()) {
            benchmark::RegisterBenchmark((std::string("ecc/") + k.name).c_str(), ecc_alone, &k);
        }
    }
    for (const auto& k : edc_kernels()) {
        if (k.supported()) {
            benchmark::RegisterBenchmark((std::string("edc_2064/") + k.name).c_str(), edc_alone,
                                         &k);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    register_all();
    // Initialize takes the flags it knows out of argv; what remains is reported and ends the
    // program before a benchmark runs.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
