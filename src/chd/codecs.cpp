// Thin owners of zlib (with libdeflate in front where it is built in), liblzma, libzstd
// and libFLAC decoders, reused hunk after hunk.
#include "chd/codecs.hpp"

#include "bytes/bytes.hpp"

#include <FLAC/stream_decoder.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#if defined(DISCCONV_CHD_LIBDEFLATE)
#include <libdeflate.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>

namespace chd {

namespace {

// FLAC frames in a hunk come without the stream's own header: the decoder is handed this
// one first, describing CD audio, so frames that defer their sample rate and sample size
// to it decode.
constexpr std::size_t flac_header_bytes = 4 + 4 + 34;

std::array<std::uint8_t, flac_header_bytes> flac_header(std::uint32_t block_size) {
    std::array<std::uint8_t, flac_header_bytes> h{'f', 'L', 'a', 'C', 0x80, 0, 0, 34};
    const std::span<std::uint8_t, flac_header_bytes> b{h};
    bytes::put_be16(bytes::field<2, 8>(b), static_cast<std::uint16_t>(block_size));  // minimum
    bytes::put_be16(bytes::field<2, 10>(b), static_cast<std::uint16_t>(block_size)); // maximum
    // Frame sizes unknown (0), then 20 bits of sample rate, 3 of channels - 1, 5 of
    // bits per sample - 1, 36 of total samples (unknown); no MD5.
    constexpr std::uint64_t rate = 44100;
    const std::uint64_t packed = rate << 44 | std::uint64_t{1} << 41 | std::uint64_t{15} << 36;
    bytes::put_be64(bytes::field<8, 18>(b), packed);
    return h;
}

} // namespace

struct stream_codecs::state {
    z_stream z{};
    bool z_ready = false;
#if defined(DISCCONV_CHD_LIBDEFLATE)
    libdeflate_decompressor* deflate = nullptr;
#endif
    lzma_stream xz = LZMA_STREAM_INIT;
    ZSTD_DCtx* zstd = nullptr;
    FLAC__StreamDecoder* flac = nullptr;
    bool flac_ready = false;

    // The FLAC call in progress.
    std::array<std::uint8_t, flac_header_bytes> header{};
    std::span<const std::uint8_t> in;
    std::size_t in_pos = 0; // over header + in
    std::span<std::uint8_t> out;
    std::size_t out_pos = 0;
    bool flac_failed = false;

    ~state() {
        if (z_ready) {
            inflateEnd(&z);
        }
#if defined(DISCCONV_CHD_LIBDEFLATE)
        libdeflate_free_decompressor(deflate);
#endif
        lzma_end(&xz);
        ZSTD_freeDCtx(zstd);
        if (flac != nullptr) {
            FLAC__stream_decoder_delete(flac);
        }
    }

    static FLAC__StreamDecoderReadStatus read(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                              std::size_t* bytes, void* data) {
        auto& s = *static_cast<state*>(data);
        std::size_t n = 0;
        while (n < *bytes && s.in_pos < flac_header_bytes + s.in.size()) {
            const std::size_t at = s.in_pos;
            if (at < flac_header_bytes) {
                const std::size_t k = std::min(*bytes - n, flac_header_bytes - at);
                std::memcpy(buffer + n, s.header.data() + at, k);
                n += k;
                s.in_pos += k;
            } else {
                const std::size_t k = std::min(*bytes - n, s.in.size() - (at - flac_header_bytes));
                std::memcpy(buffer + n, s.in.data() + (at - flac_header_bytes), k);
                n += k;
                s.in_pos += k;
            }
        }
        *bytes = n;
        return n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                      : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    }

    static FLAC__StreamDecoderTellStatus tell(const FLAC__StreamDecoder*, FLAC__uint64* offset,
                                              void* data) {
        *offset = static_cast<state*>(data)->in_pos;
        return FLAC__STREAM_DECODER_TELL_STATUS_OK;
    }

    static FLAC__StreamDecoderWriteStatus write(const FLAC__StreamDecoder*,
                                                const FLAC__Frame* frame,
                                                const FLAC__int32* const channels[], void* data) {
        auto& s = *static_cast<state*>(data);
        const std::uint32_t samples = frame->header.blocksize;
        if (frame->header.channels != 2 || frame->header.bits_per_sample != 16 ||
            std::size_t{samples} * 4 > s.out.size() - s.out_pos) {
            s.flac_failed = true;
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        }
        std::uint8_t* o = s.out.data() + s.out_pos;
        for (std::uint32_t i = 0; i < samples; ++i) {
            const auto left = static_cast<std::uint16_t>(channels[0][i]);
            const auto right = static_cast<std::uint16_t>(channels[1][i]);
            o[0] = static_cast<std::uint8_t>(left >> 8);
            o[1] = static_cast<std::uint8_t>(left);
            o[2] = static_cast<std::uint8_t>(right >> 8);
            o[3] = static_cast<std::uint8_t>(right);
            o += 4;
        }
        s.out_pos += std::size_t{samples} * 4;
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }

    static void error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* data) {
        static_cast<state*>(data)->flac_failed = true;
    }
};

stream_codecs::stream_codecs() : s_(std::make_unique<state>()) {}
stream_codecs::~stream_codecs() = default;

bool stream_codecs::inflate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
#if defined(DISCCONV_CHD_LIBDEFLATE)
    // A whole hunk in one call, about three times as fast as zlib. Only a stream that
    // gives exactly the hunk is taken; anything else goes to zlib, whose verdict stands.
    if (s_->deflate == nullptr) {
        s_->deflate = libdeflate_alloc_decompressor();
    }
    if (s_->deflate != nullptr &&
        libdeflate_deflate_decompress(s_->deflate, in.data(), in.size(), out.data(), out.size(),
                                      nullptr) == LIBDEFLATE_SUCCESS) {
        return true;
    }
#endif
    z_stream& z = s_->z;
    if (!s_->z_ready) {
        if (inflateInit2(&z, -MAX_WBITS) != Z_OK) {
            return false;
        }
        s_->z_ready = true;
    } else if (inflateReset(&z) != Z_OK) {
        return false;
    }
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int r = ::inflate(&z, Z_FINISH);
    // A stream that fills the output exactly but whose final block marker lies beyond
    // the bytes given is still whole.
    return (r == Z_STREAM_END || r == Z_OK || r == Z_BUF_ERROR) && z.avail_out == 0;
}

bool stream_codecs::lzma(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    // Raw LZMA1 with the writer's settings and no end marker; the output size is known.
    // A dictionary as large as the output lets every match reach as far back as it can.
    lzma_options_lzma opt{};
    opt.dict_size =
        std::max<std::uint32_t>(LZMA_DICT_SIZE_MIN, static_cast<std::uint32_t>(out.size()));
    opt.lc = 3;
    opt.lp = 0;
    opt.pb = 2;
    opt.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    opt.ext_size_low = static_cast<std::uint32_t>(out.size());
    opt.ext_size_high = 0;
    const std::array<lzma_filter, 2> filters{
        {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}}};
    lzma_stream& xz = s_->xz;
    if (lzma_raw_decoder(&xz, filters.data()) != LZMA_OK) {
        return false;
    }
    xz.next_in = in.data();
    xz.avail_in = in.size();
    xz.next_out = out.data();
    xz.avail_out = out.size();
    const lzma_ret r = lzma_code(&xz, LZMA_RUN);
    return (r == LZMA_STREAM_END || r == LZMA_OK) && xz.avail_out == 0;
}

bool stream_codecs::zstd(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    if (s_->zstd == nullptr) {
        s_->zstd = ZSTD_createDCtx();
        if (s_->zstd == nullptr) {
            return false;
        }
    }
    const std::size_t r =
        ZSTD_decompressDCtx(s_->zstd, out.data(), out.size(), in.data(), in.size());
    return ZSTD_isError(r) == 0 && r == out.size();
}

std::optional<std::size_t> stream_codecs::flac(std::span<const std::uint8_t> in,
                                               std::span<std::uint8_t> out,
                                               std::uint32_t block_size) {
    state& s = *s_;
    if (s.flac == nullptr) {
        s.flac = FLAC__stream_decoder_new();
        if (s.flac == nullptr) {
            return std::nullopt;
        }
    }
    s.header = flac_header(block_size);
    s.in = in;
    s.in_pos = 0;
    s.out = out;
    s.out_pos = 0;
    s.flac_failed = false;
    if (!s.flac_ready) {
        if (FLAC__stream_decoder_init_stream(s.flac, state::read, nullptr, state::tell, nullptr,
                                             nullptr, state::write, nullptr, state::error,
                                             &s) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
            return std::nullopt;
        }
        s.flac_ready = true;
    } else if (!FLAC__stream_decoder_reset(s.flac)) {
        return std::nullopt;
    }
    if (!FLAC__stream_decoder_process_until_end_of_metadata(s.flac)) {
        return std::nullopt;
    }
    while (s.out_pos < out.size() && !s.flac_failed) {
        const std::size_t before = s.out_pos;
        if (!FLAC__stream_decoder_process_single(s.flac) ||
            FLAC__stream_decoder_get_state(s.flac) == FLAC__STREAM_DECODER_END_OF_STREAM ||
            s.out_pos == before) {
            break;
        }
    }
    FLAC__uint64 position = 0;
    if (s.flac_failed || s.out_pos != out.size() ||
        !FLAC__stream_decoder_get_decode_position(s.flac, &position) ||
        position < flac_header_bytes || position - flac_header_bytes > in.size()) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(position - flac_header_bytes);
}

} // namespace chd
