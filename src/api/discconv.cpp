// The library's one entry point: a conversion of its own per call, its text sent to the
// caller's sink.
#include "discconv/discconv.hpp"

#include "imgfile/imgfile.hpp"

namespace discconv {

bool convert(const request& r) {
    conversion c;
    c.console.sink = r.messages;
    c.console.progress = r.progress;
    c.archive_disc = r.disc;
    return imgfile_create_from_source(c, r.input.c_str(), r.output.c_str());
}

} // namespace discconv
