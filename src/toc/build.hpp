// Turns a parsed TOC file into the track list. Internal to the toc module.
#pragma once

#include "toc/sheet.hpp"

class track_list;

namespace toc {

// Finds and measures the data files, cuts every track's bytes into blocks at their disc
// addresses and appends the tracks to `tracks`; false after an error naming the file and line.
bool build_tracks(track_list& tracks, const char* path, const sheet& s);

} // namespace toc
