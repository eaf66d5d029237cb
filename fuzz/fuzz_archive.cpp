// A whole conversion of an arbitrary zip or 7z archive: listing it, finding its disc,
// reading the descriptor's data files or the image from the entries, and writing the
// image. Inputs that are not archives by their magic are left to the other targets.
#include "archive/archive.hpp"
#include "fuzz_common.hpp"
#include "track/track.hpp"
#include "imgfile/imgfile.hpp"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/resource.h>

namespace {

// An archive of a few bytes may inflate to gigabytes: outputs are capped so that such a
// run fails its write quickly.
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
    const std::string in = fuzz::write_input("input.zip", data, size);
    {
        const file_ptr f{std::fopen(in.c_str(), "rb")};
        if (!f || !archive_check_file(f.get())) {
            return 0;
        }
    }
    const std::string out = fuzz::scratch() + "/output.img";
    imgfile_create_from_source(in.c_str(), out.c_str());
    fuzz::reset();
    return 0;
}
