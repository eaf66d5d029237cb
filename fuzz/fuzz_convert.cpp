// A whole conversion of arbitrary bytes. When it succeeds, the image must parse back to
// exactly the layout that was planned: the same header and TOCs, every region where the
// region table says, inside the file and in order, and the file's length to the block.
#include "fuzz_common.hpp"
#include "image/image.hpp"
#include "imgfile/imgfile.hpp"
#include "imgfile/layout.hpp"
#include "msg/msg.hpp"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/resource.h>

namespace {

void check_image(const std::string& path, const image::layout& planned) {
    image::contents parsed;
    std::string error;
    if (!image::read(path.c_str(), parsed, error) || parsed.layout != planned) {
        std::fprintf(stderr, "written image does not parse back to its plan: %s\n", error.c_str());
        std::abort();
    }
}

// A few bytes of cue sheet may declare hours of generated gap sectors, a legitimate image
// of gigabytes: the outputs here are capped, so such a run fails its write quickly
// instead of filling the scratch folder (in memory) and the time limit.
// (libFuzzer installs its own handlers after LLVMFuzzerInitialize, so the signal is
// ignored on the first input instead.)
void cap_output_size() {
    constexpr rlim_t cap = rlim_t{64} << 20;
    const rlimit limit{cap, cap};
    std::signal(SIGXFSZ, SIG_IGN);
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    [[maybe_unused]] static const bool capped = (cap_output_size(), true);
    const std::string in = fuzz::write_input("input.img", data, size);
    const std::string out = fuzz::scratch() + "/output.img";
    conversion c;
    c.console.sink = &msg_null_sink();
    if (imgfile_create_from_source(c, in.c_str(), out.c_str())) {
        check_image(out, c.layout);
    }
    return 0;
}
