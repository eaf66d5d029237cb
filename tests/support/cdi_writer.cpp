#include "cdi_writer.hpp"

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace support {

namespace {

// Bytes the reader must skip unexamined are written as this, never as zeros, so that a
// reader that looks at them (or at the wrong place) sees something unexpected.
constexpr std::uint8_t filler = 0xA5;

void put_filler(bytes& b, std::size_t count) {
    b.insert(b.end(), count, filler);
}

void put_le32_at(bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

// A word that, when `present`, holds `announce` and is followed by `extra` skipped bytes;
// otherwise it holds `absent`.
void put_optional_stretch(bytes& out, bool present, std::uint32_t announce, std::uint32_t absent,
                          std::size_t extra) {
    put_le32(out, present ? announce : absent);
    if (present) {
        put_filler(out, extra);
    }
}

constexpr std::uint32_t filler_word = 0xA5A5A5A5;

void put_track(bytes& out, std::uint32_t version, const cdi_track& t) {
    // Piece A: any word other than 0 announces 8 more bytes; the high byte is the one
    // set, so that a reader looking at the low byte alone misses it.
    put_optional_stretch(out, t.long_a, 0x01000000u, 0, 8);

    // Piece B: the mark twice, 4 skipped bytes, the name length; then the name.
    if (t.name.size() > 255) {
        throw std::invalid_argument("track name longer than 255 bytes");
    }
    out.insert(out.end(), t.first_mark.begin(), t.first_mark.end());
    out.insert(out.end(), t.second_mark.begin(), t.second_mark.end());
    put_filler(out, 4);
    out.push_back(static_cast<std::uint8_t>(t.name.size()));
    out.insert(out.end(), t.name.begin(), t.name.end());

    // Piece C: 19 skipped bytes and a word announcing 8 more.
    put_filler(out, 19);
    put_optional_stretch(out, t.long_c, 0x80000000u, filler_word, 8);

    // Piece D: the track's geometry among skipped bytes.
    const std::size_t d = out.size();
    put_filler(out, 89);
    put_le32_at(out, d + 2, t.pregap);
    put_le32_at(out, d + 6, t.length);
    out[d + 16] = t.mode;
    put_le32_at(out, d + 32, t.lba);
    put_le32_at(out, d + 36, t.total);
    out[d + 56] = t.size_code;
    out[d + 60] = t.ctrl;

    // Piece E, absent in version 4 images: 5 skipped bytes and a word announcing 78 more.
    if (version != cdi_v4) {
        put_filler(out, 5);
        put_optional_stretch(out, t.long_e, 0xFFFFFFFFu, filler_word, 78);
    }
}

std::uint64_t stretch_size(const cdi_track& t) {
    return std::uint64_t{t.total} * cdi_sector_size(t.size_code);
}

void write_at(std::ofstream& out, std::uint64_t at, const bytes& b) {
    out.seekp(static_cast<std::streamoff>(at));
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

} // namespace

std::uint32_t cdi_sector_size(std::uint8_t size_code) {
    switch (size_code) {
    case cdi_2048:
        return 2048;
    case cdi_2336:
        return 2336;
    default:
        return 2352;
    }
}

cdi_image cdi_disc(std::uint32_t version, const std::vector<std::vector<cdi_track>>& sessions) {
    cdi_image image;
    image.version = version;
    for (const auto& tracks : sessions) {
        image.sessions.push_back({tracks, std::nullopt});
    }
    return image;
}

cdi_track cdi_filled_track(std::uint8_t mode, std::uint8_t size_code, std::uint32_t lba,
                           std::uint32_t length, std::uint32_t seed, std::uint32_t pregap) {
    cdi_track t;
    t.mode = mode;
    t.size_code = size_code;
    t.lba = lba;
    t.length = length;
    t.pregap = pregap;
    t.total = pregap + length;
    t.ctrl = mode == 0 ? 0 : 4;
    t.data = pattern(stretch_size(t), seed);
    return t;
}

bytes cdi_descriptor(const cdi_image& image) {
    bytes out;
    put_le16(out, image.session_count.value_or(static_cast<std::uint16_t>(image.sessions.size())));
    for (const auto& s : image.sessions) {
        put_le16(out, s.track_count.value_or(static_cast<std::uint16_t>(s.tracks.size())));
        for (const auto& t : s.tracks) {
            put_track(out, image.version, t);
        }
        put_filler(out, image.version == cdi_v4 ? 12 : 13);
    }
    return out;
}

bytes cdi_footer(std::uint32_t version, std::uint32_t header_offset) {
    bytes out;
    put_le32(out, version);
    put_le32(out, header_offset);
    return out;
}

void write_cdi(const std::filesystem::path& path, const cdi_image& image) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::uint64_t data_end = 0;
    for (const auto& s : image.sessions) {
        for (const auto& t : s.tracks) {
            if (t.data.size() > stretch_size(t)) {
                throw std::invalid_argument("track data longer than its stretch");
            }
            write_at(out, data_end, t.data);
            data_end += stretch_size(t);
        }
    }

    bytes header = cdi_descriptor(image);
    if (image.header_size) {
        header.resize(std::min(header.size(), *image.header_size));
    }
    const std::uint64_t header_at = image.header_position.value_or(data_end);
    write_at(out, header_at, header);

    const std::uint64_t footer_at = std::max(data_end, header_at + header.size());
    const std::uint64_t stored = image.version == cdi_v6 ? footer_at + 8 - header_at : header_at;
    if (!image.footer_offset && stored > UINT32_MAX) {
        throw std::invalid_argument("header offset does not fit in the footer");
    }
    write_at(out, footer_at,
             cdi_footer(image.version,
                        image.footer_offset.value_or(static_cast<std::uint32_t>(stored))));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

} // namespace support
