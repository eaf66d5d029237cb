// The two forms of the map. Uncompressed: 4 bytes per hunk, its file offset in hunks.
// Compressed: a 16-byte header, then a bit stream of Huffman-coded hunk types with
// run lengths, followed by each hunk's length, CRC and references.
#include "chd/map.hpp"

#include "bytes/bytes.hpp"
#include "chd/crc16.hpp"
#include "chd/huffman.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace chd {

namespace {

// Hunk types of the compressed map.
enum : std::uint8_t {
    type_codec_last = 3, // 0-3: compressed by compressors[type]
    type_stored = 4,
    type_self = 5,   // a copy of an earlier hunk of this file
    type_parent = 6, // units of the parent CHD
    type_rle_small = 7,
    type_rle_large = 8,
    type_self_same = 9,
    type_self_next = 10,
    type_parent_here = 11,
    type_parent_same = 12,
    type_parent_next = 13,
};

constexpr std::size_t map_header_bytes = 16;
// Bits one hunk may take in the stream: its type code, a 32-bit length and a CRC.
constexpr std::uint64_t max_bits_per_hunk = 8 + 32 + 16;

std::string hunk_error(std::uint32_t hunk, const char* what) {
    return "Hunk " + std::to_string(hunk) + " " + what;
}

bool inside_file(const image& img, const map_entry& e) {
    return e.offset <= img.file.size() && e.length <= img.file.size() - e.offset;
}

bool read_uncompressed(image& img, std::string& error) {
    const header& h = img.header;
    const std::size_t used = img.map.size();
    if (h.map_offset > img.file.size() || used * 4 > img.file.size() - h.map_offset) {
        error = "Damaged CHD map";
        return false;
    }
    std::vector<std::uint8_t> raw(used * 4);
    if (!img.file.read_at(h.map_offset, raw)) {
        error = "Damaged CHD map";
        return false;
    }
    for (std::uint32_t i = 0; i < used; ++i) {
        const std::uint32_t at =
            bytes::read_be32(std::span<const std::uint8_t, 4>(raw.data() + std::size_t{i} * 4, 4));
        map_entry& e = img.map[i];
        if (at == 0) {
            e.kind = hunk_kind::zeros;
            continue;
        }
        e.kind = hunk_kind::stored;
        e.offset = std::uint64_t{at} * h.hunk_bytes;
        e.length = h.hunk_bytes;
        if (!inside_file(img, e)) {
            error = hunk_error(i, "lies beyond the end of the file");
            return false;
        }
    }
    return true;
}

// The hunk types, one per hunk, with the two run-length symbols expanded.
bool read_types(bit_reader& bits, const huffman_decoder& codes, std::vector<std::uint8_t>& types) {
    std::uint8_t last = 0;
    std::uint32_t repeat = 0;
    for (auto& type : types) {
        if (repeat > 0) {
            type = last;
            --repeat;
            continue;
        }
        const auto s = codes.decode(bits);
        if (!s) {
            return false;
        }
        if (*s == type_rle_small || *s == type_rle_large) {
            const auto a = codes.decode(bits);
            if (!a) {
                return false;
            }
            if (*s == type_rle_small) {
                repeat = 2 + *a;
            } else {
                const auto b = codes.decode(bits);
                if (!b) {
                    return false;
                }
                repeat = 2 + 16 + 16u * *a + *b;
            }
            type = last;
        } else {
            type = last = *s;
        }
    }
    return true;
}

// The decoded form of one entry, 12 bytes, over which the map's CRC is taken.
std::array<std::uint8_t, 12> record(std::uint8_t type, std::uint32_t length, std::uint64_t offset,
                                    std::uint16_t crc) {
    std::array<std::uint8_t, 12> r{};
    const std::span<std::uint8_t, 12> s{r};
    s[0] = type;
    bytes::put_be24(bytes::field<3, 1>(s), length);
    bytes::put_be<6>(bytes::field<6, 4>(s), offset);
    bytes::put_be16(bytes::field<2, 10>(s), crc);
    return r;
}

bool read_compressed(image& img, std::string& error) {
    const header& h = img.header;
    std::array<std::uint8_t, map_header_bytes> mh{};
    if (!img.file.read_at(h.map_offset, mh)) {
        error = "Damaged CHD map";
        return false;
    }
    const std::span<const std::uint8_t, map_header_bytes> m{mh};
    const std::uint32_t stream_bytes = bytes::read_be32(bytes::field<4, 0>(m));
    std::uint64_t cursor = bytes::read_be<6>(bytes::field<6, 4>(m));
    const std::uint16_t map_crc = bytes::read_be16(bytes::field<2, 10>(m));
    const unsigned length_bits = m[12];
    const unsigned self_bits = m[13];
    const unsigned parent_bits = m[14];
    if (length_bits > 32 || self_bits > 32 || parent_bits > 32 ||
        stream_bytes > 64 + std::uint64_t{h.hunk_count} * max_bits_per_hunk / 8 + 1 ||
        h.map_offset + map_header_bytes + stream_bytes > img.file.size()) {
        error = "Damaged CHD map";
        return false;
    }
    std::vector<std::uint8_t> stream(stream_bytes);
    if (!img.file.read_at(h.map_offset + map_header_bytes, stream)) {
        error = "Damaged CHD map";
        return false;
    }

    bit_reader bits(stream);
    huffman_decoder codes;
    std::vector<std::uint8_t> types(h.hunk_count);
    if (!codes.import(bits) || !read_types(bits, codes, types)) {
        error = "Damaged CHD map";
        return false;
    }

    // Every entry counts towards the CRC; only the ones the tracks read are kept.
    std::uint16_t crc_of_map = 0xFFFF;
    map_entry unused;
    std::uint64_t last_self = 0;
    std::uint64_t last_parent = 0;
    for (std::uint32_t i = 0; i < h.hunk_count; ++i) {
        map_entry& e = i < img.map.size() ? img.map[i] : unused;
        e = map_entry{};
        std::uint8_t type = types[i];
        std::uint32_t length = 0;
        std::uint64_t offset = 0;
        std::uint16_t crc = 0;
        switch (type) {
        case 0:
        case 1:
        case 2:
        case 3:
        case type_stored:
            length = type == type_stored ? h.hunk_bytes
                                         : static_cast<std::uint32_t>(bits.read(length_bits));
            crc = static_cast<std::uint16_t>(bits.read(16));
            offset = cursor;
            cursor += length;
            e.kind = type == type_stored ? hunk_kind::stored : hunk_kind::codec;
            e.codec = type & 3u;
            e.offset = offset;
            e.length = length;
            e.crc = crc;
            e.has_crc = true;
            break;
        case type_self:
        case type_self_same:
        case type_self_next:
            if (type == type_self) {
                last_self = bits.read(self_bits);
            } else if (type == type_self_next) {
                ++last_self;
            }
            type = type_self;
            offset = last_self;
            e.kind = hunk_kind::copy;
            break;
        case type_parent:
        case type_parent_here:
        case type_parent_same:
        case type_parent_next:
            if (type == type_parent) {
                last_parent = bits.read(parent_bits);
            } else if (type == type_parent_here) {
                last_parent = std::uint64_t{i} * h.frames_per_hunk;
            } else if (type == type_parent_next) {
                last_parent += h.frames_per_hunk;
            }
            type = type_parent;
            offset = last_parent;
            break;
        default:
            error = "Damaged CHD map";
            return false;
        }
        crc_of_map = crc16(record(type, length, offset, crc), crc_of_map);
        if (type == type_parent) {
            // Without a parent link in the header, parent hunks are damage.
            error = "Damaged CHD map";
            return false;
        }
        if (e.kind == hunk_kind::codec && (length > h.hunk_bytes || h.compressors[e.codec] == 0)) {
            error = "Damaged CHD map";
            return false;
        }
        if (type == type_self) {
            // Only an earlier hunk can be copied, which keeps the map free of cycles.
            if (offset >= i) {
                error = "Damaged CHD map";
                return false;
            }
            if (i < img.map.size()) {
                const map_entry& target = img.map[offset];
                e.offset = target.kind == hunk_kind::copy ? target.offset : offset;
            }
        }
    }
    if (bits.overrun()) {
        error = "Damaged CHD map";
        return false;
    }
    if (crc_of_map != map_crc) {
        error = "Damaged CHD map (CRC mismatch)";
        return false;
    }
    for (std::uint32_t i = 0; i < img.map.size(); ++i) {
        const map_entry& e = img.map[i];
        if (e.kind == hunk_kind::codec || e.kind == hunk_kind::stored) {
            if (e.length > h.hunk_bytes ||
                (e.kind == hunk_kind::codec && h.compressors[e.codec] == 0)) {
                error = "Damaged CHD map";
                return false;
            }
            if (!inside_file(img, e)) {
                error = hunk_error(i, "lies beyond the end of the file");
                return false;
            }
        }
    }
    return true;
}

} // namespace

bool read_map(image& img, std::string& error) {
    img.map.assign(img.header.hunk_count, map_entry{});
    return img.header.compressors[0] == 0 ? read_uncompressed(img, error)
                                          : read_compressed(img, error);
}

} // namespace chd
