// GDI descriptor reader: a text file naming one data file per track.
#pragma once

#include <cstdio>

bool gdi_check_file(std::FILE* stream);
bool gdi_parse_and_add_tracks(std::FILE* stream, const char* path);
