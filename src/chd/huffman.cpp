// Canonical Huffman codes of the compressed map, shortest codes numerically largest.
#include "chd/huffman.hpp"

#include <algorithm>

namespace chd {

// Turns file bytes into single bits and decodes symbols through a 256-entry table. Reads go
// through bit_at, which refills the window as needed and records failures instead of returning
// them. import must succeed before decode is useful: it expands 16 code lengths, assigns the codes
// and fills the table. decode then looks at 8 bits and advances by the matched code's length only.
unsigned bit_reader::bit_at(std::uint64_t pos) const {
    const std::uint64_t byte = pos >> 3;
    if (byte >= size_) {
        return 0;
    }
    // The window starts at the requested byte, so forward reading refills once per 16 KiB. The
    // empty initial window forces the first fill.
    if (byte < window_at_ || byte - window_at_ >= window_.size()) {
        window_at_ = byte;
        window_.resize(
            static_cast<std::size_t>(std::min<std::uint64_t>(window_bytes, size_ - byte)));
        if (!file_->read_at(offset_ + byte, window_)) {
            failed_ = true;
            std::fill(window_.begin(), window_.end(), std::uint8_t{0});
        }
    }
    return (window_[static_cast<std::size_t>(byte - window_at_)] >>
            (7 - static_cast<unsigned>(pos & 7))) &
           1u;
}

std::uint64_t bit_reader::read(unsigned count) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < count; ++i) {
        v = v << 1 | bit_at(pos_);
        ++pos_;
    }
    return v;
}

// Leaves pos_ alone, so zero bits seen past the end while decoding a short last code do not count
// as an overrun.
std::uint32_t bit_reader::peek8() const {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < 8; ++i) {
        v = v << 1 | bit_at(pos_ + i);
    }
    return v;
}

bool huffman_decoder::import(bit_reader& bits) {
    // Code lengths in 4-bit fields; 1 escapes either a literal 1 or a run of 3-18 copies
    // of the value that follows it.
    std::array<std::uint8_t, symbols> length{};
    unsigned sym = 0;
    while (sym < symbols) {
        auto v = static_cast<std::uint8_t>(bits.read(4));
        if (v != 1) {
            length[sym++] = v;
            continue;
        }
        v = static_cast<std::uint8_t>(bits.read(4));
        if (v == 1) {
            length[sym++] = 1;
            continue;
        }
        // Fields 1, 0, 5 mean 8 unused symbols.
        const unsigned run = static_cast<unsigned>(bits.read(4)) + 3;
        if (sym + run > symbols) {
            return false;
        }
        for (unsigned i = 0; i < run; ++i) {
            length[sym++] = v;
        }
    }

    std::array<unsigned, max_bits + 1> count{};
    for (const std::uint8_t l : length) {
        if (l > max_bits) {
            return false;
        }
        ++count[l];
    }
    // The first code of each length, longest codes first from 0.
    std::array<unsigned, max_bits + 1> next{};
    unsigned start = 0;
    for (unsigned l = max_bits; l >= 1; --l) {
        // Halving moves to codes one bit shorter. One 1-bit and two 2-bit lengths give 00, 01 and
        // 1.
        next[l] = start;
        start = (start + count[l]) >> 1;
    }
    lookup_.fill(0);
    for (unsigned s = 0; s < symbols; ++s) {
        const unsigned l = length[s];
        if (l == 0) {
            continue;
        }
        const unsigned code = next[l]++;
        // Three 1-bit lengths would reach code 2, which does not fit; this also keeps `last`
        // within the table.
        if (code >= (1u << l)) {
            return false;
        }
        // Every index beginning with the code gets its entry: symbol 3 with code 01 fills 64 to
        // 127 with 50. Since l is at least 1, no entry is 0, even for symbol 0.
        const unsigned first = code << (max_bits - l);
        const unsigned last = (code + 1) << (max_bits - l);
        for (unsigned i = first; i < last; ++i) {
            if (lookup_[i] != 0) {
                return false; // codes that overlap describe no code at all
            }
            lookup_[i] = static_cast<std::uint16_t>(s << 4 | l);
        }
    }
    // Zero bits from past the end can still form a valid table.
    return !bits.overrun();
}

std::optional<std::uint8_t> huffman_decoder::decode(bit_reader& bits) const {
    const std::uint16_t e = lookup_[bits.peek8()];
    if (e == 0) {
        return std::nullopt;
    }
    bits.skip(e & 0xFu);
    return static_cast<std::uint8_t>(e >> 4);
}

} // namespace chd
