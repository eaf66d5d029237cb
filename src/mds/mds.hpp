// Media descriptor reader: a small binary descriptor (.mds, version 1) listing the
// sessions and tracks of a disc whose sectors are in a data file beside it (.mdf).
#pragma once

#include <cstdio>

class track_list;

bool mds_check_file(std::FILE* stream);
bool mds_parse_and_add_tracks(track_list& tracks, std::FILE* stream, const char* path);
