// TOC file reader: the parser reads the file, the builder lays out its tracks.
#include "toc/toc.hpp"

#include "toc/build.hpp"
#include "toc/sheet.hpp"

bool toc_check_file(std::FILE* stream) {
    return toc::looks_like_toc(stream);
}

bool toc_parse_and_add_tracks(track_list& tracks, std::FILE* stream, const char* path) {
    toc::sheet sheet;
    return toc::parse_sheet(stream, path, sheet) && toc::build_tracks(tracks, path, sheet);
}
