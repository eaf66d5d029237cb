// CHD version 5 writing for tests: header, metadata list, hunks, then the map, either
// uncompressed right after the header or Huffman-coded at the end of the file.
#include "chd_writer.hpp"

#include "hash/hash.hpp"
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace support {

namespace {

constexpr std::uint32_t sector_bytes = 2352;
constexpr std::uint32_t subcode_bytes = 96;
// This must stay the sum of the two sizes above, 2352 + 96: cd_hunk cuts each frame at
// sector_bytes and takes what remains as subcode.
constexpr std::uint32_t frame_bytes = 2448;

// Window bits of -15 make zlib write a bare deflate stream, with no header or checksum around it.
// The buffer has deflateBound's worst-case size, so a single Z_FINISH call can complete the
// stream; any other result throws.
bytes deflate_raw(const bytes& in) {
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    bytes out(deflateBound(&z, in.size()));
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) {
        throw std::runtime_error("deflate");
    }
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

bytes zstd(const bytes& in) {
    bytes out(ZSTD_compressBound(in.size()));
    const std::size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
    if (ZSTD_isError(n) != 0) {
        throw std::runtime_error("zstd");
    }
    out.resize(n);
    return out;
}

// A CD hunk: no frames flagged, the sector stream's length, both streams compressed.
bytes cd_hunk(const bytes& raw, std::uint32_t frames, bool use_zstd, std::uint32_t hunk_bytes) {
    // All sector areas go into one stream and all subcode into another, each compressed on its
    // own. Eight frames give 18816 bytes of sectors and 768 of subcode.
    bytes sectors;
    bytes subcode;
    for (std::uint32_t f = 0; f < frames; ++f) {
        const auto at = raw.begin() + static_cast<std::ptrdiff_t>(std::size_t{f} * frame_bytes);
        sectors.insert(sectors.end(), at, at + sector_bytes);
        subcode.insert(subcode.end(), at + sector_bytes, at + frame_bytes);
    }
    const bytes base = use_zstd ? zstd(sectors) : deflate_raw(sectors);
    const bytes sub = use_zstd ? zstd(subcode) : deflate_raw(subcode);
    // One flag bit per frame, rounded up to whole bytes: 8 frames take 1 byte, 9 take 2.
    bytes out((frames + 7) / 8, 0);
    // The length field grows to three bytes once a hunk holds 65536 bytes or more: 26 frames
    // (63648 bytes) still use two, 27 (66096) use three. The choice follows the uncompressed hunk
    // size, not the length being stored. No length is written for the subcode stream, which simply
    // runs to the end of the hunk's data.
    if (hunk_bytes >= 65536) {
        out.push_back(static_cast<std::uint8_t>(base.size() >> 16));
    }
    put_be16(out, static_cast<std::uint16_t>(base.size()));
    out.insert(out.end(), base.begin(), base.end());
    out.insert(out.end(), sub.begin(), sub.end());
    return out;
}

// Packs values of any bit width back to back, highest bit first. Putting 1 and then 4, each in 4
// bits, gives the byte 0x14. Unused low bits of the last byte stay zero.
class bit_writer {
  public:
    // Bits of `v` above the lowest `bits` are dropped silently, so callers must pass values that
    // fit.
    void put(std::uint64_t v, unsigned bits) {
        for (unsigned i = bits; i-- > 0;) {
            if (used_ % 8 == 0) {
                out_.push_back(0);
            }
            if ((v >> i & 1) != 0) {
                out_.back() |= static_cast<std::uint8_t>(0x80u >> (used_ % 8));
            }
            ++used_;
        }
    }
    const bytes& data() const { return out_; }

  private:
    bytes out_;
    std::uint64_t used_ = 0;
};

constexpr unsigned field_bits = 24; // length, self and parent fields

// Writes a 16-byte header and then one bit stream: the code lengths, the types of all hunks, and
// after those the fields of each hunk in the same order. The fields cannot be mixed in with the
// types, because a run symbol stands for several hunks at once.
bytes compressed_map(const chd_parts& p, std::uint64_t first_offset) {
    bit_writer bits;
    // Every symbol's code 4 bits long, sent as one run: escape, length 4, 16 - 3 more.
    bits.put(1, 4);
    bits.put(4, 4);
    bits.put(13, 4);
    // With every code 4 bits long, the code is the symbol. A type repeated 3 or more
    // times after its first hunk goes as runs: symbol 7 covers 3-18 hunks, 8 19-274.
    for (std::size_t i = 0; i < p.hunks.size();) {
        const std::uint8_t type = p.hunks[i].type;
        bits.put(type, 4);
        std::size_t n = 0;
        while (i + 1 + n < p.hunks.size() && p.hunks[i + 1 + n].type == type) {
            ++n;
        }
        // `n` now counts only the repeats after the first hunk, and `i` moves past the whole run
        // before the repeats are written.
        i += 1 + n;
        while (n >= 3) {
            if (n >= 19) {
                // The count less 19 goes out as two 4-bit digits, high one first. For 300 equal
                // hunks n is 299: the first run covers 274 (digits 15 and 15), and the remaining
                // 25 become a second run with digits 0 and 6.
                const std::size_t k = std::min<std::size_t>(n, 274);
                bits.put(8, 4);
                bits.put((k - 19) >> 4, 4);
                bits.put((k - 19) & 15, 4);
                n -= k;
            } else {
                // Here n is between 3 and 18, so one symbol with one digit of 0 to 15 finishes the
                // run.
                const std::size_t k = std::min<std::size_t>(n, 18);
                bits.put(7, 4);
                bits.put(k - 3, 4);
                n -= k;
            }
        }
        // One or two leftovers are too few for a run symbol and are written as plain types.
        for (; n > 0; --n) {
            bits.put(type, 4);
        }
    }
    // The map in its expanded form, 12 bytes per hunk: type, 24-bit length, 48-bit offset or
    // reference, 16-bit CRC. It is not written to the file; it exists only so that its CRC can go
    // into the header.
    bytes records;
    std::uint64_t offset = first_offset;
    for (const auto& h : p.hunks) {
        const std::uint32_t length = h.length.value_or(static_cast<std::uint32_t>(h.data.size()));
        std::uint64_t at = 0;
        if (h.type <= 4) {
            // A stored hunk has the full hunk size, so its length is left out of the bit stream,
            // though its record still carries it.
            if (h.type < 4) {
                bits.put(length, field_bits);
            }
            bits.put(h.crc, 16);
            at = offset;
            // The step is the real data size, not `length`: an overridden length leaves the
            // offsets of later hunks in line with where chd_file puts them.
            offset += h.data.size();
        } else {
            bits.put(h.ref, field_bits);
            at = h.ref;
        }
        records.push_back(h.type);
        records.push_back(static_cast<std::uint8_t>(h.type <= 4 ? length >> 16 : 0));
        records.push_back(static_cast<std::uint8_t>(h.type <= 4 ? length >> 8 : 0));
        records.push_back(static_cast<std::uint8_t>(h.type <= 4 ? length : 0));
        for (int s = 40; s >= 0; s -= 8) {
            records.push_back(static_cast<std::uint8_t>(at >> s));
        }
        put_be16(records, h.type <= 4 ? h.crc : 0);
    }
    bytes out;
    // Counts the bit stream alone, without the 16 header bytes.
    put_be32(out, static_cast<std::uint32_t>(bits.data().size()));
    for (int s = 40; s >= 0; s -= 8) {
        out.push_back(static_cast<std::uint8_t>(first_offset >> s));
    }
    // The CRC covers the expanded records, not the coded bits. The sum wraps at 16 bits, so every
    // nonzero delta yields a value that does not match.
    put_be16(out, static_cast<std::uint16_t>(chd_crc16(records) + p.map_crc_delta));
    out.push_back(field_bits);
    out.push_back(field_bits);
    out.push_back(field_bits);
    out.push_back(0);
    out.insert(out.end(), bits.data().begin(), bits.data().end());
    return out;
}

std::array<std::uint8_t, 20> sha1_of(const std::uint8_t* data, std::size_t size) {
    return hashing::sha1_of({data, size});
}

// Over the data's SHA-1 and one record per metadata entry (all written with the
// checksum flag): its tag and the SHA-1 of its data, the records sorted.
std::array<std::uint8_t, 20> overall_sha1(const chd_parts& p) {
    std::vector<std::array<std::uint8_t, 24>> records;
    for (const auto& m : p.meta) {
        // Four tag bytes and a 20-byte digest; a tag shorter than four characters leaves zeros
        // behind it.
        std::array<std::uint8_t, 24> r{};
        for (std::size_t k = 0; k < 4 && k < m.tag.size(); ++k) {
            r[k] = static_cast<std::uint8_t>(m.tag[k]);
        }
        // Hashes the data really present, even when the entry's `length` is overridden.
        const auto d = sha1_of(m.data.data(), m.data.size());
        std::copy(d.begin(), d.end(), r.begin() + 4);
        records.push_back(r);
    }
    // Sorting makes the result independent of the order in which the entries stand in `meta`.
    std::sort(records.begin(), records.end());
    bytes all(p.data_sha1.begin(), p.data_sha1.end());
    for (const auto& r : records) {
        all.insert(all.end(), r.begin(), r.end());
    }
    return sha1_of(all.data(), all.size());
}

} // namespace

std::uint16_t chd_crc16(const bytes& data) {
    unsigned crc = 0xFFFF;
    for (const std::uint8_t b : data) {
        crc ^= unsigned{b} << 8;
        for (int i = 0; i < 8; ++i) {
            crc = (crc & 0x8000u) != 0 ? (crc << 1) ^ 0x1021u : crc << 1;
        }
        // Bits shifted beyond the 16th pile up in the wider type during the inner loop. They do
        // not disturb its test of bit 15, so clearing them once per byte is enough. Empty input
        // returns the start value 0xFFFF.
        crc &= 0xFFFFu;
    }
    return static_cast<std::uint16_t>(crc);
}

std::string chd_track_text(const chd_track& t) {
    const std::uint32_t frames =
        static_cast<std::uint32_t>(t.sectors.size() / sector_bytes) + t.pad;
    std::string s = "TRACK:" + std::to_string(t.number) + " TYPE:" + t.type +
                    " SUBTYPE:NONE FRAMES:" + std::to_string(frames);
    if (t.tag == "CHTR") {
        return s;
    }
    if (t.tag == "CHGD" || t.tag == "CHGT") {
        s += " PAD:" + std::to_string(t.pad);
    }
    return s + " PREGAP:" + std::to_string(t.pregap) + " PGTYPE:" + t.pgtype +
           " PGSUB:NONE POSTGAP:" + std::to_string(t.postgap);
}

// Lays the frames of all tracks end to end, hashes them, then cuts them into hunks. The order of
// the compressor names matters, since a hunk's type is an index into them: for `mixed`, type 0
// must mean cdzs and type 1 cdzl.
chd_parts chd_build(const std::vector<chd_track>& tracks, chd_codec codec,
                    std::uint32_t hunk_frames) {
    chd_parts p;
    p.hunk_bytes = hunk_frames * frame_bytes;
    if (codec == chd_codec::cdzs || codec == chd_codec::mixed) {
        p.compressors[0] = "cdzs";
    }
    if (codec == chd_codec::cdzl) {
        p.compressors[0] = "cdzl";
    }
    if (codec == chd_codec::mixed) {
        p.compressors[1] = "cdzl";
    }
    p.compressed_map = codec != chd_codec::stored;

    bytes frames;
    std::uint32_t count = 0;
    for (const auto& t : tracks) {
        const std::string text = t.text.value_or(chd_track_text(t));
        bytes data(text.begin(), text.end());
        // The terminating zero is part of the entry, so it counts in the entry's length and in its
        // SHA-1.
        data.push_back(0);
        p.meta.push_back({t.tag, data, std::nullopt});
        const std::uint32_t n = static_cast<std::uint32_t>(t.sectors.size() / sector_bytes) + t.pad;
        // With 10 sectors and a pad of 3, n is 13 and 16 frames are stored, the last six of them
        // zero. The metadata text still says 13.
        const std::uint32_t padded = (n + 3) / 4 * 4;
        for (std::uint32_t f = 0; f < padded; ++f, ++count) {
            if (f * std::size_t{sector_bytes} < t.sectors.size()) {
                const auto at =
                    t.sectors.begin() + static_cast<std::ptrdiff_t>(f * std::size_t{sector_bytes});
                frames.insert(frames.end(), at, at + sector_bytes);
            } else {
                frames.insert(frames.end(), sector_bytes, 0);
            }
            // Subcode varies from frame to frame, except behind silence and filler.
            const bool silent = std::all_of(frames.end() - sector_bytes, frames.end(),
                                            [](std::uint8_t b) { return b == 0; });
            const bytes sub = silent ? bytes(subcode_bytes, 0) : pattern(subcode_bytes, count + 1);
            frames.insert(frames.end(), sub.begin(), sub.end());
        }
    }
    // Rounded up, with zeros filling the last hunk: 20 frames in hunks of 8 give 3 hunks, the last
    // one half empty. The logical size and the SHA-1 below include that filling.
    const std::uint32_t hunk_count = (count + hunk_frames - 1) / hunk_frames;
    frames.resize(std::size_t{hunk_count} * p.hunk_bytes, 0);
    p.logical_bytes = std::uint64_t{hunk_count} * p.hunk_bytes;
    p.data_sha1 = sha1_of(frames.data(), frames.size());

    std::unordered_map<std::string, std::uint32_t> seen; // hunk bytes -> first hunk with them
    for (std::uint32_t i = 0; i < hunk_count; ++i) {
        const bytes raw(frames.begin() + static_cast<std::ptrdiff_t>(std::size_t{i} * p.hunk_bytes),
                        frames.begin() +
                            static_cast<std::ptrdiff_t>(std::size_t{i + 1} * p.hunk_bytes));
        chd_hunk h;
        h.crc = chd_crc16(raw);
        // emplace keeps an existing entry, so `it->second` is the first hunk with these bytes and
        // a copy does not refer to another copy. The stored codec ignores the result, as its map
        // has no way to express copies.
        const auto [it, fresh] = seen.emplace(std::string(raw.begin(), raw.end()), i);
        if (codec == chd_codec::stored) {
            h.type = 4;
            h.data = raw;
        } else if (!fresh) {
            h.type = 5;
            h.ref = it->second;
        } else {
            // As chdman does, a hunk that does not shrink is stored as it is.
            const bool second = codec == chd_codec::mixed && i % 2 == 1;
            // In `mixed`, odd hunk numbers take slot 1 (cdzl) and even ones slot 0 (cdzs). Copies
            // count in the numbering too, so they can break the strict alternation.
            h.type = second ? 1 : 0;
            h.data = cd_hunk(raw, hunk_frames, codec != chd_codec::cdzl && !second, p.hunk_bytes);
            if (h.data.size() >= raw.size()) {
                h.type = 4;
                h.data = raw;
            }
        }
        p.hunks.push_back(std::move(h));
    }
    return p;
}

// Appends the 124-byte header with both offsets zero, then patches each offset once its target's
// position is known. An uncompressed map has to be reserved before the metadata, whereas a
// compressed one comes last because it needs the position of the first hunk.
bytes chd_file(const chd_parts& p) {
    bytes out;
    for (const char c : std::string("MComprHD")) {
        out.push_back(static_cast<std::uint8_t>(c));
    }
    put_be32(out, 124);
    put_be32(out, p.version);
    for (const auto& c : p.compressors) {
        for (std::size_t i = 0; i < 4; ++i) {
            out.push_back(i < c.size() ? static_cast<std::uint8_t>(c[i]) : 0);
        }
    }
    put_be64(out, p.logical_bytes);
    const std::size_t map_offset_at = out.size();
    put_be64(out, 0); // map offset, filled in below
    put_be64(out, 0); // metadata offset
    put_be32(out, p.hunk_bytes);
    put_be32(out, p.unit_bytes);
    // Parts made by hand leave the data's SHA-1 zero: then, as in an uncompressed CHD
    // from chdman, neither value is recorded.
    const bool signed_data =
        std::any_of(p.data_sha1.begin(), p.data_sha1.end(), [](std::uint8_t b) { return b != 0; });
    out.insert(out.end(), p.data_sha1.begin(), p.data_sha1.end());
    const auto overall = signed_data ? overall_sha1(p) : std::array<std::uint8_t, 20>{};
    out.insert(out.end(), overall.begin(), overall.end());
    out.insert(out.end(), 20, p.parent ? 0x11 : 0);

    const auto set64 = [&out](std::size_t at, std::uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            out[at + i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
        }
    };
    if (!p.compressed_map) {
        set64(map_offset_at, out.size());
        // Reserves four zero bytes per hunk, filled in once the stored hunks are placed.
        out.resize(out.size() + 4 * p.hunks.size(), 0);
    }
    // The metadata list.
    set64(map_offset_at + 8, p.meta.empty() ? 0 : out.size());
    const std::size_t first_meta = out.size();
    for (std::size_t i = 0; i < p.meta.size(); ++i) {
        const auto& m = p.meta[i];
        for (std::size_t k = 0; k < 4; ++k) {
            out.push_back(k < m.tag.size() ? static_cast<std::uint8_t>(m.tag[k]) : 0);
        }
        // The checksum flag, which overall_sha1 takes for granted on each entry.
        out.push_back(1);
        const std::uint32_t length = m.length.value_or(static_cast<std::uint32_t>(m.data.size()));
        out.push_back(static_cast<std::uint8_t>(length >> 16));
        put_be16(out, static_cast<std::uint16_t>(length));
        // At this point 8 of the entry's 16 header bytes are written, so the next entry starts
        // after this 8-byte field and the data. An entry at 124 with 90 data bytes points to 132 +
        // 8 + 90 = 230. The real data size is used, so an overridden length does not break the
        // chain.
        const std::uint64_t next = i + 1 < p.meta.size() ? out.size() + 8 + m.data.size()
                                   : p.meta_loop         ? first_meta
                                                         : 0;
        put_be64(out, next);
        out.insert(out.end(), m.data.begin(), m.data.end());
    }

    if (!p.compressed_map) {
        // Stored hunks at whole multiples of the hunk size; a zero entry is a zero hunk.
        std::size_t map_at = 124;
        for (const auto& h : p.hunks) {
            if (h.type == 4) {
                // An entry holds the file position divided by the hunk size. The header already
                // occupies the start of the file, so the first stored hunk gets index 1 or higher
                // and cannot be mistaken for a zero hunk.
                out.resize((out.size() + p.hunk_bytes - 1) / p.hunk_bytes * p.hunk_bytes, 0);
                const std::uint32_t index = static_cast<std::uint32_t>(out.size() / p.hunk_bytes);
                out[map_at] = static_cast<std::uint8_t>(index >> 24);
                out[map_at + 1] = static_cast<std::uint8_t>(index >> 16);
                out[map_at + 2] = static_cast<std::uint8_t>(index >> 8);
                out[map_at + 3] = static_cast<std::uint8_t>(index);
                out.insert(out.end(), h.data.begin(), h.data.end());
            }
            map_at += 4;
        }
        return out;
    }
    const std::uint64_t first_hunk = out.size();
    // compressed_map adds up the same sizes in the same order to find each hunk, but only for
    // types 0 to 4. Hunks of higher types must therefore have empty `data`, as chd_build leaves
    // them, or later offsets would be wrong.
    for (const auto& h : p.hunks) {
        out.insert(out.end(), h.data.begin(), h.data.end());
    }
    set64(map_offset_at, out.size());
    const bytes map = compressed_map(p, first_hunk);
    out.insert(out.end(), map.begin(), map.end());
    return out;
}

} // namespace support
