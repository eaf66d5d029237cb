// The two forms of the map. Uncompressed: 4 bytes per hunk, its file offset in hunks.
// Compressed: a 16-byte header, then a bit stream of Huffman-coded hunk types with
// run lengths, followed by each hunk's length, CRC and references.
#include "chd/map.hpp"

#include "bytes/bytes.hpp"
#include "chd/crc16.hpp"
#include "chd/huffman.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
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

// An uncompressed map entry: the hunk's file offset in hunks, 0 for a hunk of zeros.
map_entry uncompressed_entry(const header& h, std::uint32_t index, std::uint32_t at) {
    map_entry e;
    e.hunk = index;
    if (at != 0) {
        e.kind = hunk_kind::stored;
        e.offset = std::uint64_t{at} * h.hunk_bytes;
        e.length = h.hunk_bytes;
    }
    return e;
}

// Checked in pieces; kept in the file, where find_hunk reads each entry when needed.
bool read_uncompressed(image& img, std::string& error) {
    const header& h = img.header;
    const std::uint64_t count = h.hunk_count;
    if (h.map_offset > img.file.size() || count * 4 > img.file.size() - h.map_offset) {
        error = "Damaged CHD map";
        return false;
    }
    constexpr std::uint32_t piece = 16384;
    std::vector<std::uint8_t> raw(std::size_t{piece} * 4);
    for (std::uint32_t first = 0; first < count; first += piece) {
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(piece, count - first));
        const auto part = std::span(raw).first(std::size_t{n} * 4);
        if (!img.file.read_at(h.map_offset + std::uint64_t{first} * 4, part)) {
            error = "Damaged CHD map";
            return false;
        }
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint32_t at = bytes::read_be32(
                std::span<const std::uint8_t, 4>(part.data() + std::size_t{i} * 4, 4));
            if (!inside_file(img, uncompressed_entry(h, first + i, at))) {
                error = hunk_error(first + i, "lies beyond the end of the file");
                return false;
            }
        }
    }
    return true;
}

// The hunk types, one per hunk, with the two run-length symbols expanded.
class type_reader {
  public:
    type_reader(bit_reader& bits, const huffman_decoder& codes) : bits_(bits), codes_(codes) {}

    std::optional<std::uint8_t> next() {
        if (repeat_ > 0) {
            --repeat_;
            return last_;
        }
        const auto s = codes_.decode(bits_);
        if (!s) {
            return std::nullopt;
        }
        if (*s != type_rle_small && *s != type_rle_large) {
            last_ = *s;
            return last_;
        }
        const auto a = codes_.decode(bits_);
        if (!a) {
            return std::nullopt;
        }
        if (*s == type_rle_small) {
            repeat_ = 2 + *a;
        } else {
            const auto b = codes_.decode(bits_);
            if (!b) {
                return std::nullopt;
            }
            repeat_ = 2 + 16 + 16u * *a + *b;
        }
        return last_;
    }

  private:
    bit_reader& bits_;
    const huffman_decoder& codes_;
    std::uint8_t last_ = 0;
    std::uint32_t repeat_ = 0;
};

void put_ref(std::vector<std::uint8_t>& refs, std::uint32_t hunk, std::uint32_t entry) {
    bytes::put_be24(std::span<std::uint8_t, 3>(refs.data() + std::size_t{hunk} * 3, 3), entry);
}

std::uint32_t ref_of(const std::vector<std::uint8_t>& refs, std::uint32_t hunk) {
    return bytes::read_be24(
        std::span<const std::uint8_t, 3>(refs.data() + std::size_t{hunk} * 3, 3));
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

    // The types come first, then each hunk's fields: the types are walked once to find
    // where the fields begin, then again beside them.
    bit_reader bits(img.file, h.map_offset + map_header_bytes, stream_bytes);
    huffman_decoder codes;
    if (!codes.import(bits)) {
        error = "Damaged CHD map";
        return false;
    }
    bit_reader type_bits = bits;
    {
        type_reader skip(bits, codes);
        for (std::uint32_t i = 0; i < h.hunk_count; ++i) {
            if (!skip.next()) {
                error = "Damaged CHD map";
                return false;
            }
        }
    }
    type_reader types(type_bits, codes);

    hunk_map& map = img.map;
    map.compressed = true;
    map.refs.assign(std::size_t{h.hunk_count} * 3, 0);
    std::uint16_t crc_of_map = 0xFFFF;
    std::uint64_t last_self = 0;
    for (std::uint32_t i = 0; i < h.hunk_count; ++i) {
        std::uint8_t type = *types.next(); // the walk above read as many
        std::uint32_t length = 0;
        std::uint64_t offset = 0;
        std::uint16_t crc = 0;
        switch (type) {
        case 0:
        case 1:
        case 2:
        case 3:
        case type_stored: {
            length = type == type_stored ? h.hunk_bytes
                                         : static_cast<std::uint32_t>(bits.read(length_bits));
            crc = static_cast<std::uint16_t>(bits.read(16));
            offset = cursor;
            cursor += length;
            map_entry e;
            e.kind = type == type_stored ? hunk_kind::stored : hunk_kind::codec;
            e.codec = type & 3u;
            e.offset = offset;
            e.length = length;
            e.hunk = i;
            e.crc = crc;
            e.has_crc = true;
            if (length > h.hunk_bytes ||
                (e.kind == hunk_kind::codec && h.compressors[e.codec] == 0)) {
                error = "Damaged CHD map";
                return false;
            }
            put_ref(map.refs, i, static_cast<std::uint32_t>(map.entries.size()));
            map.entries.push_back(e);
            break;
        }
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
            // Only an earlier hunk can be copied, which keeps the map free of cycles.
            if (offset >= i) {
                error = "Damaged CHD map";
                return false;
            }
            put_ref(map.refs, i, ref_of(map.refs, static_cast<std::uint32_t>(offset)));
            break;
        case type_parent:
        case type_parent_here:
        case type_parent_same:
        case type_parent_next:
            // Without a parent link in the header, parent hunks are damage.
            error = "Damaged CHD map";
            return false;
        default:
            error = "Damaged CHD map";
            return false;
        }
        crc_of_map = crc16(record(type, length, offset, crc), crc_of_map);
    }
    if (bits.overrun() || type_bits.overrun()) {
        error = "Damaged CHD map";
        return false;
    }
    if (crc_of_map != map_crc) {
        error = "Damaged CHD map (CRC mismatch)";
        return false;
    }
    for (const map_entry& e : map.entries) {
        if (!inside_file(img, e)) {
            error = hunk_error(e.hunk, "lies beyond the end of the file");
            return false;
        }
    }
    return true;
}

} // namespace

bool read_map(image& img, std::string& error) {
    img.map = {};
    return img.header.compressors[0] == 0 ? read_uncompressed(img, error)
                                          : read_compressed(img, error);
}

bool find_hunk(const image& img, std::uint32_t index, map_entry& out) {
    if (img.map.compressed) {
        out = img.map.entries[ref_of(img.map.refs, index)];
        return true;
    }
    std::array<std::uint8_t, 4> raw{};
    if (!img.file.read_at(img.header.map_offset + std::uint64_t{index} * 4, raw)) {
        return false;
    }
    out = uncompressed_entry(img.header, index, bytes::read_be32(raw));
    return true;
}

} // namespace chd
