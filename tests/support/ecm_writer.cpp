/*
 * Encodes data as ECM and makes raw sectors to feed it. The encoder walks the input, trying at
 * each position a whole Mode 1 sector, then a 2336-byte Mode 2 body, and otherwise taking one
 * literal byte. Neighbouring units of one type collect in a pending run, which is written as a
 * header and its payload. A sector is stripped only when its checksum and parity, computed afresh,
 * match the input.
 */
#include "ecm_writer.hpp"

#include "track/sector/sector.hpp"

#include <algorithm>
#include <array>
#include <span>

namespace support {

namespace {

constexpr std::array<std::uint8_t, 12> sync{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// The top byte is widened to unsigned first, since shifting it as an int could reach the sign bit.
std::uint32_t le32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
}

// Needs 2352 readable bytes at `p`. The work is done on a copy because add_ecc rewrites the
// parity; comparing the copy with the input then shows whether the parity was right. The eight
// bytes from 2068 must be zero, as the stripped form does not keep them.
bool mode1_ok(const std::uint8_t* p) {
    if (!std::equal(sync.begin(), sync.end(), p) || p[15] != 1) {
        return false;
    }
    std::array<std::uint8_t, 2352> s{};
    std::copy_n(p, s.size(), s.begin());
    if (!std::equal(sync.begin(), sync.end(), s.begin()) || s[15] != 1 ||
        !std::all_of(s.begin() + 2068, s.begin() + 2076, [](std::uint8_t b) { return b == 0; }) ||
        edc_compute(std::span(s).first(2064)) != le32(&s[2064])) {
        return false;
    }
    add_ecc(raw_sector(s));
    return std::equal(s.begin(), s.end(), p);
}

// `p` is the 2336 bytes after a Mode 2 header.
int form_of(const std::uint8_t* p) {
    // Only the second copy of the subheader is stored, so the two must agree for the sector to be
    // rebuilt.
    if (!std::equal(p, p + 4, p + 4)) {
        return 0;
    }
    // The first 16 bytes stay zero because the caller has no sync or header to pass; only the 2336
    // bytes after them are compared.
    std::array<std::uint8_t, 2352> s{};
    std::copy_n(p, 2336, s.begin() + 16);
    if (edc_compute(std::span(s).subspan(16, 2056)) == le32(&s[2072])) {
        add_ecc(raw_sector(s));
        if (std::equal(p, p + 2336, s.begin() + 16)) {
            return 1;
        }
    }
    // A Form 2 sector may carry a zero EDC, meaning none was computed. Such a sector is not
    // treated as Form 2, since stripping would lose that fact.
    const std::uint32_t edc = le32(p + 2332);
    return edc != 0 && edc_compute(std::span(p, 2332)) == edc ? 2 : 0;
}

// The first byte holds the type in bits 0-1 and the low five bits of count - 1 in bits 2-6; later
// bytes hold seven bits each, and bit 7 says that another follows. Type 1 with count 100 stores 99
// as 0x8D 0x03. The count must not be 0, which would wrap to the end marker's value.
void put_header(bytes& out, unsigned type, std::uint32_t count) {
    std::uint32_t v = count - 1;
    std::uint8_t b = static_cast<std::uint8_t>(((v & 31u) << 2) | type);
    v >>= 5;
    if (v != 0) {
        b |= 0x80;
    }
    out.push_back(b);
    while (v != 0) {
        b = static_cast<std::uint8_t>(v & 127u);
        v >>= 7;
        if (v != 0) {
            b |= 0x80;
        }
        out.push_back(b);
    }
}

} // namespace

bytes ecm_encode(const bytes& data, const ecm_options& options) {
    bytes out{'E', 'C', 'M', 0};
    // Pending run: type and its units' stored bytes.
    unsigned type = 0;
    std::uint32_t count = 0;
    bytes payload;
    const auto flush = [&] {
        if (count != 0) {
            put_header(out, type, count);
            out.insert(out.end(), payload.begin(), payload.end());
        }
        count = 0;
        payload.clear();
    };
    const auto add = [&](unsigned t, const std::uint8_t* p, std::size_t n) {
        // A run has one type and at most max_run units, so either limit closes it before the new
        // unit is added.
        if (t != type || count == options.max_run) {
            flush();
            type = t;
        }
        payload.insert(payload.end(), p, p + n);
        ++count;
    };
    std::size_t i = 0;
    while (i < data.size()) {
        const std::uint8_t* p = data.data() + i;
        const std::size_t left = data.size() - i;
        if (left >= 2352 && mode1_ok(p)) {
            // Keeps the three address bytes and the 2048 user bytes, 2051 in all; the rest can be
            // recomputed.
            bytes unit(p + 12, p + 15);
            unit.insert(unit.end(), p + 16, p + 2064);
            add(1, unit.data(), unit.size());
            i += 2352;
            continue;
        }
        // In a full 2352-byte Mode 2 sector the body starts 16 bytes in, so the sync and header
        // normally go out as literals before this matches.
        const int form = left >= 2336 ? form_of(p) : 0;
        if (form != 0) {
            add(form == 1 ? 2 : 3, p + 4, form == 1 ? 4 + 2048 : 4 + 2324);
            i += 2336;
            continue;
        }
        add(0, p, 1);
        ++i;
    }
    flush();
    // The end marker equals a header of type 0 whose count - 1 is 0xFFFFFFFF. The EDC after it
    // covers the original data, not the encoded bytes.
    out.insert(out.end(), {0xFC, 0xFF, 0xFF, 0xFF, 0x3F});
    put_le32(out, edc_compute(data));
    return out;
}

bytes raw_sectors(raw_kind kind, std::uint32_t fad, std::uint32_t count, std::uint32_t seed) {
    bytes out(std::size_t{count} * 2352);
    for (std::uint32_t k = 0; k < count; ++k) {
        const raw_sector s(out.data() + std::size_t{k} * 2352, 2352);
        const bytes user = pattern(2336, seed + k);
        if (kind == raw_kind::mode1) {
            // User data and subheader must be in place before the convert call, because the EDC
            // and parity are computed over them.
            std::copy_n(user.begin(), 2048, s.begin() + 16);
            convert_track_mode_1_2048(s, fad + k);
        } else {
            // Subheader: file 1, channel 0, submode with the form bit, coding 0.
            const std::uint8_t submode = kind == raw_kind::form2 ? 0x28 : 0x08;
            const std::array<std::uint8_t, 4> sub{1, 0, submode, 0};
            std::copy(sub.begin(), sub.end(), s.begin() + 16);
            std::copy(sub.begin(), sub.end(), s.begin() + 20);
            std::copy_n(user.begin(), kind == raw_kind::form2 ? 2324 : 2048, s.begin() + 24);
            if (kind == raw_kind::form2) {
                convert_track_xa_form_2_2332(s, fad + k);
            } else {
                convert_track_xa_form_1_2056(s, fad + k);
            }
        }
    }
    return out;
}

} // namespace support
