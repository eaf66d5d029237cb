// TOC file reader: the text description of one session that a disc-at-once writer
// burns from, listing each track's mode and the files and generated runs its data is
// made of.
#pragma once

#include <cstdio>

class track_list;

bool toc_check_file(std::FILE* stream);
bool toc_parse_and_add_tracks(track_list& tracks, std::FILE* stream, const char* path);
