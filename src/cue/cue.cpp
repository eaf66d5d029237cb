// CUE sheet reader: the parser reads the sheet, the builder lays out its tracks.
#include "cue/cue.hpp"

#include "cue/build.hpp"
#include "cue/sheet.hpp"

bool cue_check_file(std::FILE* stream) {
    return cue::looks_like_sheet(stream);
}

bool cue_parse_and_add_tracks(track_list& tracks, std::FILE* stream, const char* path) {
    cue::sheet sheet;
    return cue::parse_sheet(stream, path, sheet) && cue::build_tracks(tracks, path, sheet);
}
