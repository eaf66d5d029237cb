/*
 * Builds cue sheets and the files they name, including WAVE files for audio tracks. A list of
 * files, each with its tracks, is turned into the sheet's text, and write_cue puts the data files
 * on disk before the sheet that refers to them. The remaining functions prepare such data: a
 * one-track file filled with a pattern, PCM wrapped in RIFF chunks, or samples with their byte
 * order swapped. No state is kept between calls.
 */
#include "cue_writer.hpp"

#include <utility>

namespace support {

namespace {
// At least two digits.
std::string two_digits(unsigned n) {
    std::string s = std::to_string(n);
    if (s.size() < 2) {
        s.insert(s.begin(), '0');
    }
    return s;
}
} // namespace

// Minutes, seconds and frames at 75 frames a second: 10000 sectors are 2 minutes (9000), 13
// seconds (975) and 25 frames, or "02:13:25". From 100 minutes on, the first field grows to three
// digits.
std::string cue_time(std::uint32_t sectors) {
    return two_digits(sectors / 4500) + ":" + two_digits(sectors / 75 % 60) + ":" +
           two_digits(sectors % 75);
}

std::string cue_text(const std::vector<cue_file>& files, bool crlf) {
    const std::string eol = crlf ? "\r\n" : "\n";
    std::string text;
    for (const auto& f : files) {
        for (const auto& line : f.before) {
            text += line + eol;
        }
        const std::string name = f.quoted ? "\"" + f.name + "\"" : f.name;
        text += "FILE " + name + " " + f.type + eol;
        for (const auto& t : f.tracks) {
            for (const auto& line : t.before) {
                text += line + eol;
            }
            // Number 0 leaves out the TRACK line but not the lines after it, so a test can supply
            // its own through `before`.
            if (t.number != 0) {
                text += "  TRACK " + two_digits(t.number) + " " + t.mode + eol;
            }
            if (!t.flags.empty()) {
                text += "    FLAGS " + t.flags + eol;
            }
            if (t.pregap != 0) {
                text += "    PREGAP " + cue_time(t.pregap) + eol;
            }
            // Cue sheets expect FLAGS and PREGAP ahead of a track's first INDEX and POSTGAP after
            // its last, hence this order.
            for (const auto& x : t.indexes) {
                text += "    INDEX " + two_digits(x.number) + " " + cue_time(x.position) + eol;
            }
            if (t.postgap != 0) {
                text += "    POSTGAP " + cue_time(t.postgap) + eol;
            }
        }
    }
    return text;
}

std::filesystem::path write_cue(const std::filesystem::path& dir, const std::string& name,
                                const std::vector<cue_file>& files, bool crlf) {
    std::filesystem::create_directories(dir);
    for (const auto& f : files) {
        // Without `write_data` the sheet names a file that is not created here.
        if (f.write_data) {
            write_file(dir / f.name, f.data);
        }
    }
    const auto path = dir / name;
    write_text(path, cue_text(files, crlf));
    return path;
}

namespace {
void put_id(bytes& b, const char* id) {
    for (int i = 0; i < 4; ++i) {
        b.push_back(static_cast<std::uint8_t>(id[i]));
    }
}
} // namespace

bytes wave_file(const bytes& pcm, std::uint16_t channels) {
    // The explicit length is needed because the text contains zero bytes, at the first of which
    // the string would otherwise end.
    const std::string list("INFO"
                           "ISFT"
                           "\x05\0\0\0"
                           "test\0",
                           17); // odd: padded
    bytes w;
    put_id(w, "RIFF");
    put_le32(w, static_cast<std::uint32_t>(4 + 8 + 16 + 8 + list.size() + 8 + pcm.size()));
    put_id(w, "WAVE");
    put_id(w, "fmt ");
    put_le32(w, 16);
    put_le16(w, 1);
    put_le16(w, channels);
    put_le32(w, 44100);
    put_le32(w, 44100u * channels * 2);
    put_le16(w, static_cast<std::uint16_t>(channels * 2));
    put_le16(w, 16);
    // This chunk moves the samples from the usual byte 44 to byte 70, so a reader has to walk the
    // chunks to find them.
    put_id(w, "LIST");
    put_le32(w, static_cast<std::uint32_t>(list.size()));
    w.insert(w.end(), list.begin(), list.end());
    // RIFF chunks start at even offsets. The padding byte is not counted in the chunk's own size,
    // which stays 17.
    if (list.size() % 2 != 0) {
        w.push_back(0);
    }
    put_id(w, "data");
    put_le32(w, static_cast<std::uint32_t>(pcm.size()));
    w.insert(w.end(), pcm.begin(), pcm.end());
    return w;
}

bytes wave_file_as(const bytes& pcm, const wave_shape& shape) {
    // The extensible form adds a 2-byte size and the 22 bytes it announces to the basic 16.
    const std::uint32_t fmt_size = shape.extensible ? 40 : 16;
    // Bytes for one sample of every channel: 2 channels of 24 bits give 6.
    const auto block = static_cast<std::uint16_t>(shape.channels * shape.bits / 8);
    bytes w;
    put_id(w, "RIFF");
    put_le32(w, static_cast<std::uint32_t>(4 + 8 + fmt_size + 8 + pcm.size()));
    put_id(w, "WAVE");
    put_id(w, "fmt ");
    put_le32(w, fmt_size);
    // 0xFFFE marks the extensible form; the real format then opens the 16-byte subformat
    // identifier below, which `tail` completes.
    put_le16(w, shape.extensible ? 0xFFFE : shape.format);
    put_le16(w, shape.channels);
    put_le32(w, shape.rate);
    put_le32(w, shape.rate * block);
    put_le16(w, block);
    put_le16(w, shape.bits);
    if (shape.extensible) {
        put_le16(w, 22);        // bytes that follow
        put_le16(w, shape.bits); // valid bits
        put_le32(w, 3);         // front left and right
        put_le16(w, shape.format);
        const std::uint8_t tail[] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                     0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        w.insert(w.end(), std::begin(tail), std::end(tail));
    }
    put_id(w, "data");
    put_le32(w, static_cast<std::uint32_t>(pcm.size()));
    w.insert(w.end(), pcm.begin(), pcm.end());
    return w;
}

// Converts 16-bit samples between little-endian and big-endian; applying it twice restores the
// input. An odd last byte stays as it is.
bytes swap_samples(const bytes& pcm) {
    bytes b = pcm;
    for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
        std::swap(b[i], b[i + 1]);
    }
    return b;
}

cue_file cue_filled_file(const std::string& name, unsigned track, const std::string& mode,
                         std::uint32_t sectors, std::uint32_t seed, unsigned size) {
    cue_file f;
    f.name = name;
    // Widened before multiplying, since 2000000 sectors of 2352 bytes would overflow 32 bits.
    f.data = pattern(std::size_t{sectors} * size, seed);
    cue_track t;
    t.number = track;
    t.mode = mode;
    f.tracks = {t};
    return f;
}

} // namespace support
