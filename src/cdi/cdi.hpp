// DiscJuggler image reader: footer recognition and the session/track descriptor walk.
#pragma once

#include <cstdio>

class track_list;

bool cdi_check_file(std::FILE* stream);
bool cdi_parse_and_add_tracks(track_list& tracks, std::FILE* stream, const char* path);
