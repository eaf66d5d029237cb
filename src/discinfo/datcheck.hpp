// What --dat prints of a verdict, and --extract --dat's writing of the matching game.
// Internal to discinfo.
#pragma once

#include "discinfo/datmatch.hpp"

#include <cstdio>
#include <string>
#include <vector>

namespace discinfo {

// The verdict's tables (each shown game's, its layout when it matched, the line for a
// miss in audio only, the closing line), or the same as one JSON object.
void print_verdict(const disc& d, const dat_set& dats, const verdict& v, bool json);

// Writes the matched candidate `c`'s track files into `dir` under their DAT names, in
// the layout it matched in, with a cue sheet (redump) or a GDI descriptor (gdi), each
// file checked against the DAT before anything gets its own name. `fills` gives each
// track's fill_mode. Exit status 0 when written, 1 when a file came out with other
// hashes, 2 when something could not be written.
int extract_game(const disc& d, const dat_set& dats, const candidate& c,
                 const std::vector<int>& fills, const std::string& dir);

} // namespace discinfo
