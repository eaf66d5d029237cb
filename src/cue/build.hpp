// Turns a parsed cue sheet into the track list. Internal to the cue module.
#pragma once

#include "cue/sheet.hpp"

class track_list;

namespace cue {

// Finds and measures the data files, places every stored and generated sector at its
// disc address and appends the tracks to `tracks`; false after an error naming the sheet and line.
bool build_tracks(track_list& tracks, const char* cue, const sheet& s);

} // namespace cue
