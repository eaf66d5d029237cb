// The disc the metadata describes, as the track list. Internal to the CHD reader.
#pragma once

#include "chd/metadata.hpp"
#include "track/source.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class track_list;

namespace chd {

// The last hunk the tracks read; nothing when they read no frames at all.
std::optional<std::uint32_t> last_hunk_read(const disc_meta& disc, std::uint32_t frames_per_hunk);

// Appends one track per metadata entry to `tracks`, its stored frames read from
// `frames`. False with `error` set (or after "Out of memory!", with `error` empty)
// otherwise.
bool add_tracks(track_list& tracks, const disc_meta& disc, const std::shared_ptr<sector_source>& frames,
                std::string& error);

} // namespace chd
