// RIFF WAVE: a 12-byte header ("RIFF", length, "WAVE"), then chunks of an 8-byte header
// (four-character id, little-endian length) and a body padded to an even length. The
// samples are the body of the "data" chunk; the "fmt " chunk says what they are. Other
// chunks (LIST, fact, ...) may come anywhere and are skipped. The walk only moves
// forward and visits a bounded number of chunks; a data chunk that claims more bytes
// than the file holds is cut to what is there.
#include "cue/wave.hpp"

#include "bytes/bytes.hpp"
#include "fileio/read_at.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

namespace cue {

namespace {

constexpr std::size_t riff_header_size = 12;
constexpr std::size_t chunk_header_size = 8;
constexpr std::size_t fmt_size = 16; // the PCM fields; longer fmt chunks carry extras
constexpr unsigned max_chunks = 1024;

constexpr std::uint16_t format_pcm = 1;
constexpr std::uint16_t cd_channels = 2;
constexpr std::uint32_t cd_rate = 44100;
constexpr std::uint16_t cd_bits = 16;

template <std::size_t N>
bool has_id(const std::array<std::uint8_t, N>& b, std::string_view id, std::size_t at = 0) {
    return std::equal(id.begin(), id.end(), b.begin() + static_cast<std::ptrdiff_t>(at),
                      [](char c, std::uint8_t x) { return static_cast<std::uint8_t>(c) == x; });
}

} // namespace

bool wave_find_data(int fd, std::uint64_t file_size, wave_data& out, std::string& error) {
    std::array<std::uint8_t, riff_header_size> riff{};
    if (file_size < riff.size() || !fileio::read_exactly(fd, 0, riff) || !has_id(riff, "RIFF") ||
        !has_id(riff, "WAVE", 8)) {
        error = "Not a RIFF WAVE file";
        return false;
    }
    bool fmt_ok = false;
    bool fmt_seen = false;
    bool data_seen = false;
    std::uint64_t pos = riff.size();
    for (unsigned n = 0; n < max_chunks && !(fmt_seen && data_seen); ++n) {
        std::array<std::uint8_t, chunk_header_size> head{};
        if (pos > file_size || file_size - pos < head.size() ||
            !fileio::read_exactly(fd, pos, head)) {
            break;
        }
        const std::uint64_t length = bytes::read_le32(std::span(head).subspan<4, 4>());
        const std::uint64_t body = pos + head.size();
        if (has_id(head, "fmt ") && !fmt_seen) {
            fmt_seen = true;
            std::array<std::uint8_t, fmt_size> fmt{};
            const std::span<const std::uint8_t, fmt_size> f(fmt);
            fmt_ok = length >= fmt.size() && fileio::read_exactly(fd, body, fmt) &&
                     bytes::read_le16(f.subspan<0, 2>()) == format_pcm &&
                     bytes::read_le16(f.subspan<2, 2>()) == cd_channels &&
                     bytes::read_le32(f.subspan<4, 4>()) == cd_rate &&
                     bytes::read_le16(f.subspan<14, 2>()) == cd_bits;
        } else if (has_id(head, "data") && !data_seen) {
            data_seen = true;
            out.offset = body;
            out.size = std::min(length, file_size - body);
        }
        pos = body + length + (length & 1);
    }
    if (!fmt_seen) {
        error = "No fmt chunk in WAVE file";
        return false;
    }
    if (!fmt_ok) {
        error = "WAVE audio must be PCM, 16-bit, 2 channels, 44100 Hz";
        return false;
    }
    if (!data_seen) {
        error = "No data chunk in WAVE file";
        return false;
    }
    return true;
}

} // namespace cue
