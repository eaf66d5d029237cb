// The hunk map: where each hunk's bytes are and how they are stored. Internal to the
// CHD reader.
#pragma once

#include "chd/image.hpp"

#include <string>

namespace chd {

// Reads and checks the map of `img` (its header already read) into `img.map`: the map's
// own CRC, every hunk inside the file, copies resolved to the hunk they copy. False with
// `error` set otherwise.
bool read_map(image& img, std::string& error);

// Where hunk `index` of a checked map is; false when the file cannot be read there.
bool find_hunk(const image& img, std::uint32_t index, map_entry& out);

} // namespace chd
