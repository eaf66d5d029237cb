// RIFF WAVE: a 12-byte header ("RIFF", length, "WAVE"), then chunks of an 8-byte header
// (four-character id, little-endian length) and a body padded to an even length. The
// samples are the body of the "data" chunk; the "fmt " chunk says what they are. Other
// chunks (LIST, fact, ...) may come anywhere and are skipped. The walk only moves
// forward and visits a bounded number of chunks; a data chunk that claims more bytes
// than the file holds is cut to what is there. The samples may be declared as PCM or as
// WAVE_FORMAT_EXTENSIBLE with the PCM sub-format.
#include "cue/wave.hpp"

#include "bytes/bytes.hpp"
#include "fileio/read_at.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <span>
#include <string_view>

namespace cue {

namespace {

constexpr std::size_t riff_header_size = 12;
constexpr std::size_t chunk_header_size = 8;
constexpr std::size_t fmt_size = 16; // the PCM fields; longer fmt chunks carry extras
// WAVE_FORMAT_EXTENSIBLE adds a size, valid bits, a channel mask and a sub-format GUID.
constexpr std::size_t extensible_size = 40;
constexpr unsigned max_chunks = 1024;

constexpr std::uint16_t format_pcm = 1;
constexpr std::uint16_t format_extensible = 0xFFFE;
// The sub-format GUID of PCM: its first two bytes are the format code, as in `fmt `.
constexpr std::array<std::uint8_t, 14> guid_tail{0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr std::uint16_t cd_channels = 2;
constexpr std::uint32_t cd_rate = 44100;
constexpr std::uint16_t cd_bits = 16;

template <std::size_t N>
bool has_id(const std::array<std::uint8_t, N>& b, std::string_view id, std::size_t at = 0) {
    return std::equal(id.begin(), id.end(), b.begin() + static_cast<std::ptrdiff_t>(at),
                      [](char c, std::uint8_t x) { return static_cast<std::uint8_t>(c) == x; });
}

struct wave_format {
    std::uint16_t code = 0; // the sub-format's code for WAVE_FORMAT_EXTENSIBLE
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint16_t bits = 0;
    bool known_guid = true; // an extensible sub-format outside the family of format codes
};

// Reads the `fmt ` body of `length` bytes at `body`; false when it is too short to say.
bool read_format(int fd, std::uint64_t body, std::uint64_t length, wave_format& out) {
    std::array<std::uint8_t, extensible_size> fmt{};
    const std::span<const std::uint8_t, extensible_size> f(fmt);
    if (length < fmt_size ||
        !fileio::read_exactly(fd, body,
                              std::span(fmt).first(length >= fmt.size() ? fmt.size() : fmt_size))) {
        return false;
    }
    out.code = bytes::read_le16(f.subspan<0, 2>());
    out.channels = bytes::read_le16(f.subspan<2, 2>());
    out.rate = bytes::read_le32(f.subspan<4, 4>());
    out.bits = bytes::read_le16(f.subspan<14, 2>());
    if (out.code == format_extensible) {
        if (length < fmt.size()) {
            return false;
        }
        out.code = bytes::read_le16(f.subspan<24, 2>());
        out.known_guid = std::equal(guid_tail.begin(), guid_tail.end(), fmt.begin() + 26);
    }
    return true;
}

// What the samples are, in the words of the message that refuses them.
std::string describe(const wave_format& w) {
    std::string name;
    switch (w.known_guid ? w.code : 0xFFFF) {
    case 1:
        name = "PCM";
        break;
    case 2:
        name = "Microsoft ADPCM";
        break;
    case 3:
        name = "IEEE float";
        break;
    case 6:
        name = "A-law";
        break;
    case 7:
        name = "mu-law";
        break;
    case 0x11:
        name = "IMA ADPCM";
        break;
    case 0x55:
        name = "MPEG layer 3";
        break;
    case 0xFFFF:
        name = "an unknown sub-format";
        break;
    default: {
        std::array<char, 16> code{};
        std::snprintf(code.data(), code.size(), "format 0x%04X", w.code);
        name = code.data();
    }
    }
    std::array<char, 96> text{};
    std::snprintf(text.data(), text.size(), "%s, %u-bit, %u channel%s, %u Hz", name.c_str(),
                  unsigned{w.bits}, unsigned{w.channels}, w.channels == 1 ? "" : "s",
                  static_cast<unsigned>(w.rate));
    return text.data();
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
    wave_format format;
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
            fmt_ok = read_format(fd, body, length, format);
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
    const bool cd_audio = format.known_guid && format.code == format_pcm &&
                          format.channels == cd_channels && format.rate == cd_rate &&
                          format.bits == cd_bits;
    if (!fmt_ok || !cd_audio) {
        error = "WAVE audio must be PCM, 16-bit, 2 channels, 44100 Hz";
        if (fmt_ok) {
            error += ", not " + describe(format);
        }
        return false;
    }
    if (!data_seen) {
        error = "No data chunk in WAVE file";
        return false;
    }
    return true;
}

} // namespace cue
