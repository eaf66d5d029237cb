// Nero image reader: footer recognition and the chunk list walk.
#pragma once

#include <cstdio>

bool nrg_check_file(std::FILE* stream);
bool nrg_parse_and_add_tracks(std::FILE* stream, const char* path);
