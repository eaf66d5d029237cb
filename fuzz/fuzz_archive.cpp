// A whole conversion of an arbitrary zip or 7z archive: listing it, finding its disc,
// reading the descriptor's data files or the image from the entries, and writing the
// image. Inputs that are not archives by their magic are left to the other targets.
#include "archive/archive.hpp"
#include "fuzz_common.hpp"
#include "imgfile/imgfile.hpp"
#include "track/track.hpp"

#include <cstdint>
#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    [[maybe_unused]] static const bool capped = (fuzz::cap_output_size(), true);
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
