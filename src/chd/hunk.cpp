// CD hunks. The CD codecs split a hunk's frames into two streams compressed apart: the
// sector parts (frames x 2352 bytes) and the subcode parts (frames x 96). cdzl, cdlz
// and cdzs start with one bit per frame marking sectors whose sync pattern and parity
// the writer dropped, then the sector stream's compressed length; cdfl holds
// FLAC frames of the sector stream followed by the deflated subcode.
#include "chd/hunk.hpp"

#include "bytes/bytes.hpp"
#include "chd/crc16.hpp"
#include "chd/header.hpp"
#include "chd/map.hpp"
#include "track/sector/sector.hpp"

#include <algorithm>
#include <cstring>

namespace chd {

namespace {

constexpr std::uint32_t codec_cd_zlib = tag("cdzl");
constexpr std::uint32_t codec_cd_lzma = tag("cdlz");
constexpr std::uint32_t codec_cd_zstd = tag("cdzs");
constexpr std::uint32_t codec_cd_flac = tag("cdfl");
constexpr std::uint32_t codec_zlib = tag("zlib");
constexpr std::uint32_t codec_lzma = tag("lzma");
constexpr std::uint32_t codec_zstd = tag("zstd");

constexpr std::array<std::uint8_t, 12> sync{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// The writer drops the sync pattern and the parity of Mode 1 and of Mode 2 Form 1
// sectors alike. Form 1 parity is computed as if the 4 header bytes were zero.
void restore_sector(raw_sector s) {
    std::copy(sync.begin(), sync.end(), s.begin());
    constexpr std::size_t mode_byte = 15;
    if (s[mode_byte] != 2) {
        add_ecc(s);
        return;
    }
    std::array<std::uint8_t, 4> header{};
    std::copy_n(s.begin() + 12, 4, header.begin());
    std::fill_n(s.begin() + 12, 4, std::uint8_t{0});
    add_ecc(s);
    std::copy(header.begin(), header.end(), s.begin() + 12);
}

std::string hunk_error(const image& img, std::uint32_t index, const char* what) {
    return img.path + ": Hunk " + std::to_string(index) + " is damaged (" + what + ")";
}

} // namespace

bool codec_supported(std::uint32_t t) {
    return t == codec_cd_zlib || t == codec_cd_lzma || t == codec_cd_zstd || t == codec_cd_flac ||
           t == codec_zlib || t == codec_lzma || t == codec_zstd;
}

hunk_decoder::hunk_decoder(const image& img)
    : img_(img), compressed_(img.header.hunk_bytes),
      sectors_(std::size_t{img.header.frames_per_hunk} * sector_bytes),
      subcode_(std::size_t{img.header.frames_per_hunk} * subcode_bytes) {}

bool hunk_decoder::decode(std::uint32_t index, std::span<std::uint8_t> out, std::string& error) {
    map_entry e;
    if (!find_hunk(img_, index, e)) {
        error = hunk_error(img_, index, "cannot be read");
        return false;
    }
    if (e.hunk == index) {
        return decode_entry(index, e, out, error);
    }
    // A copy of an earlier hunk: runs of copies of one hunk decode it once.
    if (copied_index_ != e.hunk) {
        copied_.resize(out.size());
        copied_index_ = UINT32_MAX;
        if (!decode_entry(e.hunk, e, copied_, error)) {
            return false;
        }
        copied_index_ = e.hunk;
    }
    std::memcpy(out.data(), copied_.data(), out.size());
    return true;
}

bool hunk_decoder::decode_entry(std::uint32_t index, const map_entry& e,
                                std::span<std::uint8_t> out, std::string& error) {
    if (e.kind == hunk_kind::zeros) {
        std::memset(out.data(), 0, out.size());
        return true;
    }
    if (e.kind == hunk_kind::stored) {
        if (!img_.file.read_at(e.offset, out)) {
            error = hunk_error(img_, index, "cannot be read");
            return false;
        }
    } else {
        const std::span<std::uint8_t> in(compressed_.data(), e.length);
        if (!img_.file.read_at(e.offset, in)) {
            error = hunk_error(img_, index, "cannot be read");
            return false;
        }
        const std::uint32_t codec = img_.header.compressors[e.codec];
        const bool ok = codec == codec_cd_flac ? decode_cd_flac(in, out)
                        : codec == codec_cd_zlib || codec == codec_cd_lzma || codec == codec_cd_zstd
                            ? decode_cd(codec, in, out)
                            : decode_whole(codec, in, out);
        if (!ok) {
            error = hunk_error(img_, index, "bad compressed data");
            return false;
        }
    }
    if (e.has_crc && crc16(out) != e.crc) {
        error = hunk_error(img_, index, "CRC mismatch");
        return false;
    }
    return true;
}

bool hunk_decoder::decode_cd(std::uint32_t codec, std::span<const std::uint8_t> in,
                             std::span<std::uint8_t> out) {
    const std::uint32_t frames = img_.header.frames_per_hunk;
    const std::size_t flag_bytes = (frames + 7) / 8;
    const std::size_t length_bytes = img_.header.hunk_bytes >= 65536 ? 3 : 2;
    if (in.size() < flag_bytes + length_bytes) {
        return false;
    }
    std::size_t base_length = 0;
    for (std::size_t i = 0; i < length_bytes; ++i) {
        base_length = base_length << 8 | in[flag_bytes + i];
    }
    const std::size_t base_at = flag_bytes + length_bytes;
    if (base_length > in.size() - base_at) {
        return false;
    }
    const auto base = in.subspan(base_at, base_length);
    const auto sub = in.subspan(base_at + base_length);
    const bool ok = codec == codec_cd_zstd
                        ? codecs_.zstd(base, sectors_) && codecs_.zstd(sub, subcode_)
                        : (codec == codec_cd_lzma ? codecs_.lzma(base, sectors_)
                                                  : codecs_.inflate(base, sectors_)) &&
                              codecs_.inflate(sub, subcode_);
    if (!ok) {
        return false;
    }
    // Sectors marked in the flags get their sync pattern and P/Q parity back.
    for (std::uint32_t f = 0; f < frames; ++f) {
        if ((in[f / 8] >> (f % 8) & 1u) != 0) {
            restore_sector(
                raw_sector{sectors_.data() + std::size_t{f} * sector_bytes, sector_bytes});
        }
    }
    interleave(out);
    return true;
}

bool hunk_decoder::decode_cd_flac(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    // The writer's block size: a quarter of the hunk's bytes in samples, halved until it
    // is no larger than one sector's.
    std::uint32_t block = img_.header.frames_per_hunk * sector_bytes / 4;
    while (block > sector_bytes) {
        block /= 2;
    }
    const auto used = codecs_.flac(in, sectors_, block);
    if (!used || !codecs_.inflate(in.subspan(*used), subcode_)) {
        return false;
    }
    interleave(out);
    return true;
}

bool hunk_decoder::decode_whole(std::uint32_t codec, std::span<const std::uint8_t> in,
                                std::span<std::uint8_t> out) {
    if (codec == codec_zlib) {
        return codecs_.inflate(in, out);
    }
    if (codec == codec_lzma) {
        return codecs_.lzma(in, out);
    }
    if (codec == codec_zstd) {
        return codecs_.zstd(in, out);
    }
    return false;
}

void hunk_decoder::interleave(std::span<std::uint8_t> out) const {
    for (std::uint32_t f = 0; f < img_.header.frames_per_hunk; ++f) {
        std::uint8_t* frame = out.data() + std::size_t{f} * frame_bytes;
        std::memcpy(frame, sectors_.data() + std::size_t{f} * sector_bytes, sector_bytes);
        std::memcpy(frame + sector_bytes, subcode_.data() + std::size_t{f} * subcode_bytes,
                    subcode_bytes);
    }
}

} // namespace chd
