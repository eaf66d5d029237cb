// Nero image reader: footer recognition and the chunk list walk.
#pragma once

#include <cstdio>

class track_list;

bool nrg_check_file(std::FILE* stream);
bool nrg_parse_and_add_tracks(track_list& tracks, std::FILE* stream, const char* path);
