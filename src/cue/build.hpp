// Turns a parsed cue sheet into the track list. Internal to the cue module.
#pragma once

#include "cue/sheet.hpp"

namespace cue {

// Finds and measures the data files, places every stored and generated sector at its
// disc address and appends the tracks; false after an error naming the sheet and line.
bool build_tracks(const char* cue, const sheet& s);

} // namespace cue
