// Placeholder until the Nero reader lands: recognises nothing.
#include "nrg/nrg.hpp"
bool nrg_check_file(std::FILE*) { return false; }
bool nrg_parse_and_add_tracks(std::FILE*, const char*) { return false; }
