// GDI descriptor reader: a text file naming one data file per track.
#pragma once

#include <cstdio>

class track_list;

bool gdi_check_file(std::FILE* stream);
bool gdi_parse_and_add_tracks(track_list& tracks, std::FILE* stream, const char* path);
