/*
 * Produces FLAC from raw PCM in two ways: in memory through libFLAC, or from file to file by
 * running the flac command. For the first, packed samples are widened to 32-bit integers and
 * handed over in one call, while three callbacks share a sink that acts as a seekable output file.
 */
#include "flac_writer.hpp"

#include <FLAC/stream_encoder.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace support {

namespace {

// The position is kept apart from the size because libFLAC seeks back at the end to fill in
// STREAMINFO.
struct sink {
    bytes out;
    std::size_t pos = 0;
};

FLAC__StreamEncoderWriteStatus write_cb(const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                        std::size_t n, std::uint32_t, std::uint32_t, void* data) {
    auto* s = static_cast<sink*>(data);
    // Grows only when a write passes the end, so rewriting the metadata at the start leaves the
    // frames behind it intact.
    if (s->out.size() < s->pos + n) {
        s->out.resize(s->pos + n);
    }
    std::copy_n(buffer, n, s->out.begin() + static_cast<std::ptrdiff_t>(s->pos));
    s->pos += n;
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

FLAC__StreamEncoderSeekStatus seek_cb(const FLAC__StreamEncoder*, FLAC__uint64 to, void* data) {
    static_cast<sink*>(data)->pos = static_cast<std::size_t>(to);
    return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

FLAC__StreamEncoderTellStatus tell_cb(const FLAC__StreamEncoder*, FLAC__uint64* at, void* data) {
    *at = static_cast<sink*>(data)->pos;
    return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

} // namespace

// `bits` must be a whole number of bytes and `channels` not 0. A trailing partial frame is
// dropped: 10 bytes of 16-bit stereo give two frames, and the last 2 bytes are ignored.
bytes flac_encode_pcm(const bytes& pcm, unsigned channels, unsigned bits, unsigned rate) {
    const unsigned width = bits / 8;
    const std::size_t frames = pcm.size() / (width * channels);
    std::vector<FLAC__int32> samples(frames * channels);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        std::int32_t v = 0;
        for (unsigned b = 0; b < width; ++b) {
            v |= std::int32_t{pcm[i * width + b]} << (8 * b);
        }
        // Moves the sample's sign bit to bit 31 and shifts back to extend it: the 16-bit value
        // 0xFFFE becomes 0xFFFE0000, then -2.
        const unsigned shift = 32 - bits;
        samples[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << shift) >> shift;
    }
    FLAC__StreamEncoder* e = FLAC__stream_encoder_new();
    if (e == nullptr) {
        throw std::runtime_error("FLAC encoder");
    }
    // libFLAC takes these settings only before the stream is initialised.
    FLAC__stream_encoder_set_channels(e, channels);
    FLAC__stream_encoder_set_bits_per_sample(e, bits);
    FLAC__stream_encoder_set_sample_rate(e, rate);
    FLAC__stream_encoder_set_blocksize(e, 1152);
    FLAC__stream_encoder_set_total_samples_estimate(e, frames);
    sink s;
    bool ok = FLAC__stream_encoder_init_stream(e, write_cb, seek_cb, tell_cb, nullptr, &s) ==
                  FLAC__STREAM_ENCODER_INIT_STATUS_OK &&
              FLAC__stream_encoder_process_interleaved(e, samples.data(),
                                                       static_cast<std::uint32_t>(frames));
    // finish stands first so that it runs even after an earlier failure. It writes the last block
    // and updates STREAMINFO through the callbacks, so the sink must still be alive and is
    // complete only afterwards.
    ok = FLAC__stream_encoder_finish(e) && ok;
    FLAC__stream_encoder_delete(e);
    if (!ok) {
        throw std::runtime_error("FLAC encoder");
    }
    return s.out;
}

bool have_flac_tool() {
    return std::system("flac --version >/dev/null 2>&1") == 0;
}

bool flac_tool_encode(const std::filesystem::path& pcm, const std::filesystem::path& out,
                      unsigned channels, unsigned bits, unsigned rate) {
    // Raw input has no header, so the options must state the byte order, sign, channels, width and
    // rate. -f lets an existing output be overwritten.
    const std::string cmd = "flac -s -f --force-raw-format --endian=little --sign=signed "
                            "--channels=" +
                            std::to_string(channels) + " --bps=" + std::to_string(bits) +
                            " --sample-rate=" + std::to_string(rate) + " --blocksize=1152 -o '" +
                            out.string() + "' '" + pcm.string() + "'";
    return std::system(cmd.c_str()) == 0;
}

} // namespace support
