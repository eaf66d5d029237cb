// CHD reader: CD and GD-ROM images kept as compressed hunks of frames.
#pragma once

#include <cstdio>

class track_list;

bool chd_check_file(std::FILE* stream);
bool chd_parse_and_add_tracks(track_list& tracks, std::FILE* stream, const char* path);
