// CloneCD reader: an INI descriptor (.ccd) holding the disc's full TOC, beside an image
// (.img) of every raw 2352-byte sector from LBA 0.
#pragma once

#include <cstdio>

class track_list;

bool ccd_check_file(std::FILE* stream);
bool ccd_parse_and_add_tracks(track_list& tracks, std::FILE* stream, const char* path);
