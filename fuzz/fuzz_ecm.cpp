// The ECM decoder fed with arbitrary bytes: the record walk, then the decoded bytes read
// in order (summed into the checksum) and at positions the input picks, and the same
// through the C stream the whole-image readers use.
#include "ecm/ecm.hpp"
#include "fuzz_common.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Decoding is bounded: a few bytes of records may stand for gigabytes of sectors.
constexpr std::uint64_t max_decoded = std::uint64_t{8} << 20;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = fuzz::write_input("input.bin.ecm", data, size);
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return 0;
    }
    auto idx = std::make_shared<ecm::index>();
    std::string error;
    if (ecm::build_index(fd, *idx, error)) {
        ecm::decoder d(fd, idx);
        std::vector<std::uint8_t> buf(64 << 10);
        const std::uint64_t end = std::min(idx->size, max_decoded);
        for (std::uint64_t pos = 0; pos < end; pos += buf.size()) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), end - pos));
            if (!d.read(pos, std::span(buf).first(n), error)) {
                break;
            }
        }
        if (idx->size <= max_decoded) {
            d.finish(error);
        }
        // Backwards and across records, from positions the input's first bytes choose.
        for (std::size_t i = 0; i + 4 <= std::min<std::size_t>(size, 64); i += 4) {
            const std::uint64_t at =
                idx->size == 0 ? 0
                               : (std::uint64_t{data[i]} << 24 | std::uint64_t{data[i + 1]} << 16 |
                                  std::uint64_t{data[i + 2]} << 8 | data[i + 3]) %
                                     idx->size;
            d.read(at, std::span(buf).first(3000), error);
        }
    }
    ::close(fd);

    if (auto s = ecm::stream::open(path.c_str())) {
        std::FILE* f = s->make_stream();
        if (f != nullptr) {
            std::vector<char> buf(4096);
            std::fseek(f, -100, SEEK_END);
            (void)std::fread(buf.data(), 1, buf.size(), f);
            std::rewind(f);
            (void)std::fread(buf.data(), 1, buf.size(), f);
            std::fclose(f);
        }
    }
    fuzz::reset();
    return 0;
}
