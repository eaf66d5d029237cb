// The stream decompressors CHD hunks use, each kept ready between hunks: raw deflate,
// raw LZMA1, zstd, and FLAC frames without their stream header. Every call must
// produce exactly `out.size()` bytes. Internal to the CHD reader.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace chd {

class stream_codecs {
  public:
    stream_codecs();
    ~stream_codecs();
    stream_codecs(const stream_codecs&) = delete;
    stream_codecs& operator=(const stream_codecs&) = delete;

    bool inflate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
    bool lzma(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
    bool zstd(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
    // FLAC frames of 16-bit stereo at 44100 Hz, written as big-endian samples; returns
    // the number of input bytes the frames took, or nothing when they do not decode.
    std::optional<std::size_t> flac(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                    std::uint32_t block_size);

  private:
    struct state;
    std::unique_ptr<state> s_;
};

} // namespace chd
