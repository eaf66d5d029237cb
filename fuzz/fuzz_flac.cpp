// A FLAC data file fed with arbitrary bytes: STREAMINFO, then sectors decoded in order,
// with a jump back and one forward so that seeking runs too.
#include "flac/flac.hpp"
#include "fuzz_common.hpp"
#include "msg/msg.hpp"
#include "track/source.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::uint32_t raw = 2352;
// Decoding is bounded: a small stream may claim hours of samples.
constexpr std::uint64_t max_sectors = 400;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = fuzz::write_input("input.flac", data, size);
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return 0;
    }
    std::uint64_t pcm = 0;
    std::string error;
    const bool ok = flac_probe(fd, pcm, error);
    ::close(fd);
    if (ok) {
        const auto source = flac_source(path, 0, raw);
        if (source && source->open()) {
            const std::uint64_t sectors = std::min(pcm / raw, max_sectors);
            std::vector<std::uint8_t> slots(16 * raw);
            for (std::uint64_t s = 0; s < sectors; s += 16) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(16, sectors - s));
                if (source->read(s, std::span(slots).first(n * raw), {raw, 0}, error) < n) {
                    break;
                }
            }
            const std::uint64_t jumps[] = {0, sectors / 2, sectors + 1000, 1};
            for (const std::uint64_t s : jumps) {
                source->read(s, std::span(slots).first(raw), {raw, 0}, error);
            }
        }
    }
    fuzz::reset();
    return 0;
}
