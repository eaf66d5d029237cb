// The bit stream and the small Huffman code of a compressed CHD map: 16 symbols with
// codes of at most 8 bits, sent as run-length coded code lengths. Internal to the CHD
// reader.
#pragma once

#include "chd/image.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace chd {

// Reads bits most significant first from `size` bytes of the file at `offset`, through
// a small window, so that a long map costs no more memory than a short one. Reading
// past the end, or bytes the file cannot give, yields zero bits and marks the stream as
// overrun, which the caller checks once at the end.
class bit_reader {
  public:
    bit_reader(const input_file& file, std::uint64_t offset, std::uint64_t size)
        : file_(&file), offset_(offset), size_(size) {}

    std::uint64_t read(unsigned count);
    std::uint32_t peek8() const;
    void skip(unsigned count) { pos_ += count; }
    bool overrun() const { return failed_ || pos_ > size_ * 8; }

  private:
    static constexpr std::size_t window_bytes = std::size_t{16} << 10;

    unsigned bit_at(std::uint64_t pos) const;

    const input_file* file_;
    std::uint64_t offset_;
    std::uint64_t size_;    // in bytes
    std::uint64_t pos_ = 0; // in bits
    mutable std::vector<std::uint8_t> window_;
    mutable std::uint64_t window_at_ = 0; // the stream byte window_[0] holds
    mutable bool failed_ = false;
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
