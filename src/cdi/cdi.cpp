// Placeholder until the DiscJuggler reader lands: recognises nothing.
#include "cdi/cdi.hpp"
bool cdi_check_file(std::FILE*) { return false; }
bool cdi_parse_and_add_tracks(std::FILE*, const char*) { return false; }
