// The disc the metadata describes, as the track list. Internal to the CHD reader.
#pragma once

#include "chd/metadata.hpp"
#include "track/source.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace chd {

// Appends one track per metadata entry, its stored frames read from `frames`; fills
// `plan` with the hunks they read, in order. False with `error` set (or after "Out of
// memory!", with `error` empty) otherwise.
bool add_tracks(const disc_meta& disc, std::uint32_t frames_per_hunk,
                const std::shared_ptr<sector_source>& frames, std::vector<std::uint32_t>& plan,
                std::string& error);

} // namespace chd
