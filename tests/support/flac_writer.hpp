// FLAC streams for tests and fuzz seeds, encoded with libFLAC.
#pragma once

#include "support.hpp"

#include <cstdint>
#include <filesystem>

namespace support {

// `pcm`: little-endian signed samples of `bits` (16 or 24), interleaved over `channels`.
// STREAMINFO carries the total and the MD5 signature.
bytes flac_encode_pcm(const bytes& pcm, unsigned channels = 2, unsigned bits = 16,
                      unsigned rate = 44100);

// Whether Debian's flac tool is installed.
bool have_flac_tool();
// Encodes the little-endian signed PCM file `pcm` into `out` with the flac tool (fixed
// 1152-sample frames); false when the tool fails.
bool flac_tool_encode(const std::filesystem::path& pcm, const std::filesystem::path& out,
                      unsigned channels = 2, unsigned bits = 16, unsigned rate = 44100);

} // namespace support
