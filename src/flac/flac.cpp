// FLAC data files, decoded with libFLAC. The stream is read through callbacks over a
// descriptor, so that the decoder can be finished (which checks the MD5 signature) and
// started again without reopening the file. Decoded frames land in a buffer that holds
// the frame being read; reads that move forward by a little decode on, and longer jumps
// seek to the exact sample.
#include "flac/flac.hpp"

#include "bytes/bytes.hpp"
#include "fileio/read_at.hpp"
#include "msg/msg.hpp"
#include "track/source.hpp"

#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <new>
#include <vector>

#include <unistd.h>

namespace {

// One CD sector in bytes, 588 stereo samples of 4 bytes. It is also the size of one slot in the
// span given to `read`.
constexpr std::uint32_t RAW = 2352;
constexpr std::uint32_t bytes_per_sample = 4; // 16-bit, 2 channels
// A forward jump shorter than this is decoded through rather than sought.
constexpr std::uint64_t decode_through = std::uint64_t{1} << 20;

// "fLaC", then the first metadata block's header (last-block flag, type 0 = STREAMINFO,
// 24-bit length 34) and the block.
constexpr std::size_t head_size = 4 + 4 + 34;
constexpr std::array<std::uint8_t, 4> signature{'f', 'L', 'a', 'C'};

const char* damage_name(FLAC__StreamDecoderErrorStatus status) {
    switch (status) {
    case FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC:
        return "lost sync";
    case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER:
        return "bad frame header";
    case FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH:
        return "frame checksum mismatch";
    default:
        return "undecodable data";
    }
}

// Reads run from `read` through `fill` to `next_frame` or `seek`, which make libFLAC call
// `write_cb` to append samples to `buf_`. The callbacks cannot return an error text, so they leave
// it in `damage_`, and `failed` turns that into `error_`. `open` has to succeed before the first
// `read`, since it sets the descriptor, the decoder and `total_bytes_`.
class flac_file_source final : public sector_source {
  public:
    flac_file_source(std::string path, std::uint64_t offset, std::uint32_t stride)
        : path_(std::move(path)), offset_(offset), stride_(stride) {}
    flac_file_source(const flac_file_source&) = delete;
    flac_file_source& operator=(const flac_file_source&) = delete;
    // The decoder goes before the descriptor, because its callbacks use `fd_`. Either may be unset
    // when `open` was not called or stopped partway.
    ~flac_file_source() override {
        if (decoder_ != nullptr) {
            FLAC__stream_decoder_delete(decoder_);
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    bool open() override {
        if (fd_ >= 0) {
            return true;
        }
        fd_ = source_open_data_file(path_.c_str());
        if (fd_ < 0) {
            return false;
        }
        std::string error;
        // Also sets `total_bytes_`, the limit `fill` checks every position against.
        if (!flac_probe(fd_, total_bytes_, error)) {
            msg_error("%s: %s\n", path_.c_str(), error.c_str());
            return false;
        }
        try {
            // Room for 65535 samples, 262140 bytes. Clearing the buffer keeps this capacity, so
            // frames up to that size cause no allocation in `write_cb`.
            buf_.reserve(std::size_t{65535} * bytes_per_sample);
        } catch (const std::bad_alloc&) {
            msg_oom();
            return false;
        }
        decoder_ = FLAC__stream_decoder_new();
        if (decoder_ == nullptr) {
            msg_oom();
            return false;
        }
        if (!start()) {
            msg_error("%s: %s\n", path_.c_str(), error_.c_str());
            return false;
        }
        return true;
    }

    std::uint32_t read(std::uint64_t first, std::span<std::uint8_t> slots,
                       const sector_placement& p, std::string& error) override {
        // A partial slot at the end of `slots` is not counted and stays unfilled.
        const auto count = static_cast<std::uint32_t>(slots.size() / RAW);
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint64_t pos = 0;
            // The position is in decoded bytes, not in the file: with stride 2352 and offset 0,
            // sector 12 starts at 28224. A product or sum that wrapped would name a different
            // sector, so it ends the read. The value returned on failure is the number of sectors
            // filled completely before this one.
            if (__builtin_mul_overflow(first + i, std::uint64_t{stride_}, &pos) ||
                __builtin_add_overflow(pos, offset_, &pos)) {
                error = "Failed to seek in input file";
                return i;
            }
            // Only `p.size` bytes at `p.offset` within the slot are written; the rest of the slot
            // is left as it was.
            if (!fill(pos, slots.subspan(std::size_t{i} * RAW + p.offset, p.size))) {
                error = path_ + ": " + error_;
                return i;
            }
        }
        return count;
    }

    const std::string* data_file() const override { return &path_; }
    // Its own descriptor and decoder: other tracks' reads never touch them.
    side_by_side sharing() const override { return {true, true, this}; }

  private:
    // Starts (again) from the first frame.
    bool start() {
        // Position, buffer and order flag are reset together: the decoder reads the file from its
        // signature again, and the empty buffer at 0 makes the next `fill` pass decode the first
        // frame.
        pos_ = 0;
        buf_.clear();
        buf_start_ = 0;
        in_order_ = true;
        // Finishing the decoder resets its settings.
        FLAC__stream_decoder_set_md5_checking(decoder_, true);
        const auto status =
            FLAC__stream_decoder_init_stream(decoder_, read_cb, seek_cb, tell_cb, length_cb, eof_cb,
                                             write_cb, nullptr, error_cb, this);
        if (status != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
            error_ = "Failed to start the FLAC decoder";
            return false;
        }
        running_ = true;
        return true;
    }

    std::uint64_t buf_end() const { return buf_start_ + buf_.size(); }

    // Copies the decoded bytes at `pos` into `out`, decoding or seeking as needed.
    bool fill(std::uint64_t pos, std::span<std::uint8_t> out) {
        // Each pass copies what the buffer has or brings in more. With 16384 bytes buffered from
        // 0, a 2352-byte sector at 14112 takes 2272 bytes, then the remaining 80 from the next
        // frame.
        while (!out.empty()) {
            // Checked on each pass, so a sector that straddles the end of the audio fails even
            // though its first part was copied.
            if (pos >= total_bytes_) {
                error_ = "Incomplete read from input file";
                return false;
            }
            if (pos >= buf_start_ && pos < buf_end()) {
                const std::size_t at = pos - buf_start_;
                const std::size_t n = std::min(out.size(), buf_.size() - at);
                std::copy_n(buf_.begin() + static_cast<std::ptrdiff_t>(at), n, out.begin());
                out = out.subspan(n);
                pos += n;
                continue;
            }
            // The comparison with `buf_end()` comes before the subtraction, which would wrap for a
            // position behind the buffer. With the buffer ending at 16384, position 1000000 is
            // decoded up to, while 2000000 is sought.
            const bool ahead = running_ && pos >= buf_end() && pos - buf_end() < decode_through;
            if (!(ahead ? next_frame() : seek(pos))) {
                return false;
            }
        }
        return true;
    }

    // Replaces the buffer with the frame that follows it.
    bool next_frame() {
        // The new start has to be taken before the buffer is cleared, since `buf_end()` depends on
        // its size.
        buf_start_ = buf_end();
        buf_.clear();
        // Metadata blocks come first and give no samples.
        while (buf_.empty() &&
               FLAC__stream_decoder_get_state(decoder_) < FLAC__STREAM_DECODER_END_OF_STREAM) {
            // libFLAC can report an error through `error_cb` and still return true here, so
            // `damage_` is checked as well.
            if (!FLAC__stream_decoder_process_single(decoder_) || !damage_.empty()) {
                return failed();
            }
        }
        if (buf_.empty()) {
            error_ = "Incomplete read from input file";
            return false;
        }
        // Every sample decoded in order: the MD5 signature can be checked. Finishing
        // the decoder does that; it is started again if the track list reads on.
        if (in_order_ && buf_end() >= total_bytes_) {
            // The last frame stays in `buf_` and can still be copied from. Clearing the flag makes
            // a later read outside that frame restart the decoder through `seek`.
            running_ = false;
            if (!FLAC__stream_decoder_finish(decoder_)) {
                error_ = "Decoded audio does not match the FLAC stream's MD5 signature";
                return false;
            }
        }
        return true;
    }

    // On success either the buffer starts at the sample holding `pos`, or the decoder stands at
    // the first frame with an empty buffer and `fill` decodes on from there.
    bool seek(std::uint64_t pos) {
        // Near the start, decoding from the first frame is as quick as a seek, and keeps
        // the signature check.
        if (!running_ || (pos < decode_through && pos < buf_start_)) {
            if (running_) {
                // The result is ignored: the signature covers the whole stream, and decoding is
                // being abandoned partway.
                FLAC__stream_decoder_finish(decoder_);
            }
            if (!start()) {
                return false;
            }
            if (pos < decode_through) {
                return true;
            }
        }
        // Rounds down to a whole sample: position 10 gives sample 2, so the buffer starts at 8 and
        // `fill` begins two bytes into it.
        const std::uint64_t sample = pos / bytes_per_sample;
        // With samples skipped the signature can no longer be checked, so `next_frame` must not
        // finish the decoder for it. Only `start` sets the flag again.
        in_order_ = false;
        buf_.clear();
        // Set before the call, because the seek itself delivers the target block through
        // `write_cb`, beginning at exactly this sample.
        buf_start_ = sample * bytes_per_sample;
        if (!FLAC__stream_decoder_seek_absolute(decoder_, sample) || !damage_.empty()) {
            // After a failed seek libFLAC needs a flush before it will decode again.
            FLAC__stream_decoder_flush(decoder_);
            return failed();
        }
        if (buf_.empty()) {
            error_ = "Incomplete read from input file";
            return false;
        }
        return true;
    }

    // Returns false so that callers can return its result directly. A `damage_` of "lost sync"
    // becomes "Damaged FLAC stream (lost sync)"; a more specific text already in `error_` is kept.
    bool failed() {
        if (error_.empty() || error_ == "Incomplete read from input file") {
            error_ = damage_.empty() ? "Failed to decode FLAC stream"
                                     : "Damaged FLAC stream (" + damage_ + ")";
        }
        return false;
    }

    static FLAC__StreamDecoderReadStatus read_cb(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                                 std::size_t* bytes, void* data) {
        auto* self = static_cast<flac_file_source*>(data);
        // Reads at `pos_`, not at the descriptor's own offset, which `length_cb` and `eof_cb` move
        // to the end.
        const auto got = fileio::read_upto(self->fd_, self->pos_, std::span(buffer, *bytes));
        if (!got) {
            *bytes = 0;
            return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
        }
        *bytes = *got;
        self->pos_ += *got;
        return *got == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                         : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    }
    static FLAC__StreamDecoderSeekStatus seek_cb(const FLAC__StreamDecoder*, FLAC__uint64 to,
                                                 void* data) {
        // Nothing is read or checked here; a position past the end shows up as an empty read in
        // `read_cb`.
        static_cast<flac_file_source*>(data)->pos_ = to;
        return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
    }
    static FLAC__StreamDecoderTellStatus tell_cb(const FLAC__StreamDecoder*, FLAC__uint64* at,
                                                 void* data) {
        *at = static_cast<flac_file_source*>(data)->pos_;
        return FLAC__STREAM_DECODER_TELL_STATUS_OK;
    }
    static FLAC__StreamDecoderLengthStatus length_cb(const FLAC__StreamDecoder*,
                                                     FLAC__uint64* length, void* data) {
        const off_t size = ::lseek(static_cast<flac_file_source*>(data)->fd_, 0, SEEK_END);
        if (size < 0) {
            return FLAC__STREAM_DECODER_LENGTH_STATUS_ERROR;
        }
        *length = static_cast<FLAC__uint64>(size);
        return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
    }
    static FLAC__bool eof_cb(const FLAC__StreamDecoder*, void* data) {
        auto* self = static_cast<flac_file_source*>(data);
        const off_t size = ::lseek(self->fd_, 0, SEEK_END);
        // A size that cannot be found counts as the end, so the decoder stops instead of reading
        // on.
        return size < 0 || self->pos_ >= static_cast<std::uint64_t>(size);
    }
    static FLAC__StreamDecoderWriteStatus write_cb(const FLAC__StreamDecoder*,
                                                   const FLAC__Frame* frame,
                                                   const FLAC__int32* const buffer[], void* data) {
        auto* self = static_cast<flac_file_source*>(data);
        // Frames may not change what STREAMINFO promised.
        if (frame->header.channels != 2 || frame->header.bits_per_sample != 16) {
            self->damage_ = "a frame that is not 16-bit stereo";
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        }
        const std::uint32_t n = frame->header.blocksize;
        // Appends; `next_frame` and `seek` clear the buffer beforehand.
        const std::size_t at = self->buf_.size();
        try {
            self->buf_.resize(at + std::size_t{n} * bytes_per_sample);
        } catch (const std::bad_alloc&) {
            // The exception is caught here because it must not pass through libFLAC's C code.
            self->damage_ = "out of memory";
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        }
        std::uint8_t* out = self->buf_.data() + at;
        // Interleaves the channels as little-endian pairs: left 1 and right -2 become 01 00 FE FF.
        for (std::uint32_t i = 0; i < n; ++i, out += bytes_per_sample) {
            bytes::put_le16(std::span<std::uint8_t, 2>(out, 2),
                            static_cast<std::uint16_t>(buffer[0][i]));
            bytes::put_le16(std::span<std::uint8_t, 2>(out + 2, 2),
                            static_cast<std::uint16_t>(buffer[1][i]));
        }
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }
    static void error_cb(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status,
                         void* data) {
        auto* self = static_cast<flac_file_source*>(data);
        // Keeps the first report, as later ones are often its consequences. Nothing clears it, so
        // decoding or seeking after damage keeps failing.
        if (self->damage_.empty()) {
            self->damage_ = damage_name(status);
        }
    }

    std::string path_;
    // Counted, like `stride_`, in decoded bytes.
    std::uint64_t offset_;
    std::uint32_t stride_;
    int fd_ = -1;
    FLAC__StreamDecoder* decoder_ = nullptr;
    bool running_ = false;  // initialised, not finished
    bool in_order_ = true;  // every frame so far decoded in order from the first
    std::uint64_t pos_ = 0; // of the decoder's next read in the file
    std::uint64_t total_bytes_ = 0;
    std::vector<std::uint8_t> buf_; // decoded bytes from `buf_start_`
    std::uint64_t buf_start_ = 0;
    std::string damage_; // what the decoder reported, if anything
    std::string error_;
};

} // namespace

bool flac_signature(std::span<const std::uint8_t> head) {
    // The size is tested first, so a head shorter than four bytes gives false without being read
    // past its end.
    return head.size() >= signature.size() &&
           std::equal(signature.begin(), signature.end(), head.begin());
}

bool flac_probe(int fd, std::uint64_t& pcm_bytes, std::string& error) {
    std::array<std::uint8_t, head_size> head{};
    const std::span<const std::uint8_t, head_size> h(head);
    // The mask drops the last-block flag, so STREAMINFO is accepted whether or not other metadata
    // blocks follow it.
    if (!fileio::read_exactly(fd, 0, head) || !flac_signature(head) || (head[4] & 0x7F) != 0 ||
        bytes::read_be24(h.subspan<5, 3>()) != 34) {
        error = "Not a FLAC stream with STREAMINFO";
        return false;
    }
    // From byte 18: 20 bits of sample rate, 3 of channels - 1, 5 of bits per sample - 1,
    // 36 of the total number of samples.
    const std::uint32_t rate = bytes::read_be24(h.subspan<18, 3>()) >> 4;
    // For CD audio bytes 18 to 20 are 0A C4 42: the top 20 bits, 0x0AC44, are 44100, and the next
    // three, 001, mean 2 channels. The lowest bit, 0, and the high half of byte 21, 1111, give 15,
    // so 16 bits.
    const unsigned channels = ((head[20] >> 1) & 7u) + 1;
    const unsigned bits = (((head[20] & 1u) << 4) | (head[21] >> 4)) + 1;
    // The low half of byte 21 holds the top four bits of the count, widened to 64 bits before the
    // shift by 32.
    const std::uint64_t samples =
        (std::uint64_t{head[21] & 0x0Fu} << 32) | bytes::read_be32(h.subspan<22, 4>());
    if (bits != 16 || channels != 2 || rate != 44100) {
        std::array<char, 128> text{};
        std::snprintf(text.data(), text.size(),
                      "FLAC audio must be 16-bit, 2 channels, 44100 Hz, not %u-bit, %u "
                      "channel%s, %u Hz",
                      bits, channels, channels == 1 ? "" : "s", static_cast<unsigned>(rate));
        error = text.data();
        return false;
    }
    // STREAMINFO uses zero for an unknown count, and without the count `fill` would have no end to
    // check against.
    if (samples == 0) {
        error = "FLAC stream does not say how many samples it holds";
        return false;
    }
    // A 36-bit count times 4 fits easily in 64 bits. The output is set only on success.
    pcm_bytes = samples * bytes_per_sample;
    return true;
}

std::shared_ptr<sector_source> flac_source(std::string path, std::uint64_t offset,
                                           std::uint32_t stride) {
    try {
        // Only stores the arguments; the file is not touched until `open`. Running out of memory
        // gives a null pointer.
        return std::make_shared<flac_file_source>(std::move(path), offset, stride);
    } catch (const std::bad_alloc&) {
        msg_oom();
        return nullptr;
    }
}
