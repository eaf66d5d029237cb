// A whole conversion of arbitrary bytes. When it succeeds, the image must parse back to
// exactly the layout that was planned: the same header and TOCs, every region where the
// region table says, inside the file and in order, and the file's length to the block.
#include "fuzz_common.hpp"
#include "image/image.hpp"
#include "imgfile/imgfile.hpp"
#include "imgfile/layout.hpp"
#include "msg/msg.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void check_image(const std::string& path, const image::layout& planned) {
    image::contents parsed;
    std::string error;
    if (!image::read(path.c_str(), parsed, error) || parsed.layout != planned) {
        std::fprintf(stderr, "written image does not parse back to its plan: %s\n", error.c_str());
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    [[maybe_unused]] static const bool capped = (fuzz::cap_output_size(), true);
    const std::string in = fuzz::write_input("input.img", data, size);
    const std::string out = fuzz::scratch() + "/output.img";
    conversion c;
    c.console.sink = &msg_null_sink();
    if (imgfile_create_from_source(c, in.c_str(), out.c_str())) {
        check_image(out, c.layout);
    }
    return 0;
}
