// Bare images: a disc's sectors alone, with no descriptor. A plain ISO 9660 image holds
// 2048-byte Mode 1 user data; a raw image holds whole 2352-byte sectors.
#pragma once

#include <cstdio>

class track_list;

bool iso_check_file(std::FILE* stream);
bool iso_parse_and_add_tracks(track_list& tracks, std::FILE* stream, const char* path);

// Whole 2048-byte sectors holding UDF alone (no ISO 9660 descriptor), read as a plain
// ISO 9660 image is.
bool udf_check_file(std::FILE* stream);
bool raw_check_file(std::FILE* stream);
bool raw_parse_and_add_tracks(track_list& tracks, std::FILE* stream, const char* path);
