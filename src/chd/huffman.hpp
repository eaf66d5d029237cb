// The bit stream and the small Huffman code of a compressed CHD map: 16 symbols with
// codes of at most 8 bits, sent as run-length coded code lengths. Internal to the CHD
// reader.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace chd {

// Reads bits most significant first. Reading past the end yields zero bits and marks
// the stream as overrun, which the caller checks once at the end.
class bit_reader {
  public:
    explicit bit_reader(std::span<const std::uint8_t> data) : data_(data) {}

    std::uint64_t read(unsigned count);
    std::uint32_t peek8() const;
    void skip(unsigned count) { pos_ += count; }
    bool overrun() const { return pos_ > data_.size() * 8; }

  private:
    std::span<const std::uint8_t> data_;
    std::uint64_t pos_ = 0; // in bits
};

class huffman_decoder {
  public:
    static constexpr unsigned symbols = 16;
    static constexpr unsigned max_bits = 8;

    // Reads the code lengths and builds the decoding table; false for a stream that
    // does not describe a usable code.
    bool import(bit_reader& bits);
    // The next symbol, or nothing for bits that are no code.
    std::optional<std::uint8_t> decode(bit_reader& bits) const;

  private:
    // Indexed by the next 8 bits: symbol << 4 | code length; 0 where no code fits.
    std::array<std::uint16_t, 1u << max_bits> lookup_{};
};

} // namespace chd
