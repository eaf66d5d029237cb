// FLAC streams for tests and fuzz seeds, encoded with libFLAC.
#pragma once

#include "support.hpp"

#include <cstdint>

namespace support {

// `pcm`: little-endian signed samples of `bits` (16 or 24), interleaved over `channels`.
// STREAMINFO carries the total and the MD5 signature.
bytes flac_encode_pcm(const bytes& pcm, unsigned channels = 2, unsigned bits = 16,
                      unsigned rate = 44100);

} // namespace support
