// Placeholder until ECC parity lands.
#include "track/sector.hpp"
void add_ecc(raw_sector) {}
