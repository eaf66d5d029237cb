// Placeholder until raw sector synthesis lands.
#include "track/sector.hpp"
// The sector functions have empty bodies, so a raw sector passes through them with its bytes
// unchanged, and edc_compute answers 0 whatever data it is given.
void add_header(raw_sector, std::uint32_t, std::uint8_t) {}
std::uint32_t edc_compute(std::span<const std::uint8_t>) { return 0; }
void convert_track_swap_2352(raw_sector, std::uint32_t) {}
void convert_track_mode_1_2048(raw_sector, std::uint32_t) {}
void convert_track_mode_2_2336(raw_sector, std::uint32_t) {}
void convert_track_xa_form_1_2048(raw_sector, std::uint32_t) {}
void convert_track_xa_form_1_2056(raw_sector, std::uint32_t) {}
void convert_track_xa_form_2_2324(raw_sector, std::uint32_t) {}
void convert_track_xa_form_2_2332(raw_sector, std::uint32_t) {}
