/*
 * Gives fuzz targets a scratch folder of their own process, stocked with fixed data files that
 * descriptors can name, and writes each input into it. The first scratch() call, direct or through
 * write_input(), builds the folder; later calls return the same path, and normal process exit
 * deletes it. Console messages are silenced during static initialization, and reset() is for use
 * between inputs.
 */
#include "fuzz_common.hpp"

#include "msg/msg.hpp"
#include "track/track.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace fuzz {

namespace {

void write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
    const file_ptr f{std::fopen(path.c_str(), "wb")};
    // An empty input skips fwrite and still leaves an empty file. Failure aborts, so that a run
    // cannot go on with a missing or partial file.
    if (!f || (size != 0 && std::fwrite(data, 1, size, f.get()) != size)) {
        std::abort();
    }
}

// The scratch folder, removed when the process ends.
struct scratch_folder {
    std::string path;
    explicit scratch_folder(std::string p) : path(std::move(p)) {}
    scratch_folder(const scratch_folder&) = delete;
    scratch_folder& operator=(const scratch_folder&) = delete;
    ~scratch_folder() {
        // The error code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

std::string make_scratch() {
    // Every input is written to a file: keep those writes in memory where possible.
    std::error_code ec;
    const auto base = std::filesystem::is_directory("/dev/shm", ec)
                          ? std::filesystem::path("/dev/shm")
                          : std::filesystem::temp_directory_path();
    // The process id keeps fuzzers running in parallel out of each other's files.
    const auto dir = base / ("discconv-fuzz-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::vector<std::uint8_t> raw(4 * 2352);
    std::vector<std::uint8_t> cooked(4 * 2048);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        raw[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    for (std::size_t i = 0; i < cooked.size(); ++i) {
        cooked[i] = static_cast<std::uint8_t>(i * 13 + 1);
    }
    write_file((dir / "track01.bin").string(), raw.data(), raw.size());
    write_file((dir / "track02.iso").string(), cooked.data(), cooked.size());
    // Beside "input.ccd" and "input.mds": room for a few sectors of each of 99 tracks.
    std::vector<std::uint8_t> sectors(256 * 2352);
    for (std::size_t i = 0; i < sectors.size(); ++i) {
        sectors[i] = static_cast<std::uint8_t>(i * 5 + 2);
    }
    write_file((dir / "input.img").string(), sectors.data(), sectors.size());
    write_file((dir / "input.mdf").string(), sectors.data(), sectors.size());
    return dir.string();
}

// Fuzzing runs millions of conversions: the console stays quiet.
[[maybe_unused]] const bool quiet = (msg_set_sink(&msg_null_sink()), true);

} // namespace

const std::string& scratch() {
    static const scratch_folder folder{make_scratch()};
    return folder.path;
}

std::string write_input(const std::string& name, const std::uint8_t* data, std::size_t size) {
    const std::string path = scratch() + "/" + name;
    write_file(path, data, size);
    return path;
}

void reset() {
    msg_reset();
}

} // namespace fuzz

namespace fuzz {

// Limits each file the process writes to 64 << 20 = 67108864 bytes. Setting the hard limit too
// means an unprivileged process cannot raise it again.
void cap_output_size() {
    constexpr rlim_t cap = rlim_t{64} << 20;
    const rlimit limit{cap, cap};
    // With the signal ignored, a write past the limit fails with an error the caller can handle;
    // by default the signal would end the process.
    std::signal(SIGXFSZ, SIG_IGN);
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        std::abort();
    }
}

} // namespace fuzz
