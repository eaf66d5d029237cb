// Decoding one hunk into its frames, checked against the hunk's CRC. Each decoding
// thread has a decoder of its own; the image they read is shared and never changes.
// Internal to the CHD reader.
#pragma once

#include "chd/codecs.hpp"
#include "chd/image.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace chd {

// Whether hunks compressed with the codec `tag` can be decoded.
bool codec_supported(std::uint32_t tag);

class hunk_decoder {
  public:
    explicit hunk_decoder(const image& img);

    // Decodes hunk `index` into `out` (hunk_bytes long); false with `error` set to the
    // line that names the file and the damaged hunk.
    bool decode(std::uint32_t index, std::span<std::uint8_t> out, std::string& error);

  private:
    bool decode_entry(std::uint32_t index, const map_entry& e, std::span<std::uint8_t> out,
                      std::string& error);
    bool decode_cd(std::uint32_t tag, std::span<const std::uint8_t> in,
                   std::span<std::uint8_t> out);
    bool decode_cd_flac(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
    bool decode_whole(std::uint32_t tag, std::span<const std::uint8_t> in,
                      std::span<std::uint8_t> out);
    void interleave(std::span<std::uint8_t> out) const;

    const image& img_;
    stream_codecs codecs_;
    std::vector<std::uint8_t> compressed_;
    std::vector<std::uint8_t> sectors_; // the frames' sector parts, one after another
    std::vector<std::uint8_t> subcode_; // the frames' subcode parts
    // The hunk most recently copied, kept for runs of copies of the same hunk.
    std::vector<std::uint8_t> copied_;
    std::uint32_t copied_index_ = UINT32_MAX;
};

} // namespace chd
