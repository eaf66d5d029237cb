// One reader fed with arbitrary bytes: its detector, then, when it accepts, the reader
// and the layout planner. Which reader is chosen at build time (FUZZ_READER).
#include "ccd/ccd.hpp"
#include "cdi/cdi.hpp"
#include "chd/chd.hpp"
#include "cue/cue.hpp"
#include "fuzz_common.hpp"
#include "gdi/gdi.hpp"
#include "imgfile/layout.hpp"
#include "mds/mds.hpp"
#include "nrg/nrg.hpp"
#include "toc/toc.hpp"
#include "track/track.hpp"

#include <cstdint>
#include <cstdio>

namespace {

struct reader {
    const char* input_name;
    const char* mode;
    bool (*check_file)(std::FILE*);
    bool (*parse_and_add_tracks)(track_list&, std::FILE*, const char*);
};

#if FUZZ_READER == 0
constexpr reader fuzzed{"input.nrg", "rb", nrg_check_file, nrg_parse_and_add_tracks};
#elif FUZZ_READER == 1
constexpr reader fuzzed{"input.cdi", "rb", cdi_check_file, cdi_parse_and_add_tracks};
#elif FUZZ_READER == 2
constexpr reader fuzzed{"input.gdi", "r", gdi_check_file, gdi_parse_and_add_tracks};
#elif FUZZ_READER == 3
constexpr reader fuzzed{"input.cue", "r", cue_check_file, cue_parse_and_add_tracks};
#elif FUZZ_READER == 4
constexpr reader fuzzed{"input.chd", "rb", chd_check_file, chd_parse_and_add_tracks};
#elif FUZZ_READER == 5
constexpr reader fuzzed{"input.toc", "r", toc_check_file, toc_parse_and_add_tracks};
#elif FUZZ_READER == 6
constexpr reader fuzzed{"input.ccd", "r", ccd_check_file, ccd_parse_and_add_tracks};
#else
constexpr reader fuzzed{"input.mds", "rb", mds_check_file, mds_parse_and_add_tracks};
#endif

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = fuzz::write_input(fuzzed.input_name, data, size);
    {
        const file_ptr f{std::fopen(path.c_str(), fuzzed.mode)};
        // Declared after the stream: the tracks may borrow it, so they go first.
        track_list tracks;
        image::layout layout;
        if (f && fuzzed.check_file(f.get())) {
            std::rewind(f.get());
            if (fuzzed.parse_and_add_tracks(tracks, f.get(), path.c_str())) {
                imgfile_plan_layout(tracks, layout);
            }
        }
        fuzz::reset();
    }
    return 0;
}
