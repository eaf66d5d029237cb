// CUE sheet reader: a text file listing data files and the tracks stored in them.
#pragma once

#include <cstdio>

class track_list;

bool cue_check_file(std::FILE* stream);
bool cue_parse_and_add_tracks(track_list& tracks, std::FILE* stream, const char* path);
