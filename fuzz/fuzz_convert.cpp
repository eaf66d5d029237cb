// A whole conversion of arbitrary bytes. When it succeeds, the image must be sound:
// a whole number of blocks, header counts within their limits, and every region where
// the region table says, inside the file and in order.
#include "fuzz_common.hpp"
#include "imgfile/imgfile.hpp"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
           std::uint32_t{b[at + 3]} << 24;
}

void check_image(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> image((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    const auto require = [](bool ok) {
        if (!ok) {
            std::abort();
        }
    };
    require(image.size() >= 1024 && image.size() % 512 == 0);
    require(le32(image, 0) == 0xDC0001DC);
    const unsigned tocs = image[5];
    const unsigned session_entries = image[6];
    const unsigned regions = image[7];
    require(tocs == 1 || tocs == 2);
    require(session_entries >= 2 && session_entries <= 6);
    require(regions >= 1 && regions <= 8);
    require(image[8] == session_entries - 1);
    std::uint32_t previous = tocs + 1;
    require(le32(image, 36) == previous);
    for (unsigned r = 0; r < 8; ++r) {
        const std::uint32_t block = le32(image, 36 + 8 * r);
        if (r >= regions) {
            require(le32(image, 32 + 8 * r) == 0 && block == 0);
            continue;
        }
        require(block >= previous && std::uint64_t{block} * 512 <= image.size());
        previous = block;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string in = fuzz::write_input("input.img", data, size);
    const std::string out = fuzz::scratch() + "/output.img";
    if (imgfile_create_from_source(in.c_str(), out.c_str())) {
        check_image(out);
    }
    fuzz::reset();
    return 0;
}
