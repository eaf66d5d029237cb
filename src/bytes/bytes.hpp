// Byte order and BCD: every multi-byte number the program reads from or writes to a
// file goes through these helpers, never through a struct laid over the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace bytes {

using byte = std::uint8_t;

// Unsigned little- and big-endian numbers of N bytes from the front of `b`.
template <std::size_t N>
constexpr std::uint64_t read_le(std::span<const byte, N> b) {
    static_assert(N >= 1 && N <= 8);
    std::uint64_t v = 0;
    for (std::size_t i = N; i-- > 0;) {
        v = v << 8 | b[i];
    }
    return v;
}

template <std::size_t N>
constexpr std::uint64_t read_be(std::span<const byte, N> b) {
    static_assert(N >= 1 && N <= 8);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < N; ++i) {
        v = v << 8 | b[i];
    }
    return v;
}

template <std::size_t N>
constexpr void put_le(std::span<byte, N> b, std::uint64_t v) {
    static_assert(N >= 1 && N <= 8);
    for (std::size_t i = 0; i < N; ++i) {
        b[i] = static_cast<byte>(v >> (8 * i));
    }
}

template <std::size_t N>
constexpr void put_be(std::span<byte, N> b, std::uint64_t v) {
    static_assert(N >= 1 && N <= 8);
    for (std::size_t i = 0; i < N; ++i) {
        b[N - 1 - i] = static_cast<byte>(v >> (8 * i));
    }
}

// The common widths by name; spans of a dynamic extent are checked by the caller.
constexpr std::uint16_t read_le16(std::span<const byte, 2> b) {
    return static_cast<std::uint16_t>(read_le<2>(b));
}
constexpr std::uint32_t read_le32(std::span<const byte, 4> b) {
    return static_cast<std::uint32_t>(read_le<4>(b));
}
constexpr std::uint64_t read_le64(std::span<const byte, 8> b) {
    return read_le<8>(b);
}
constexpr std::uint16_t read_be16(std::span<const byte, 2> b) {
    return static_cast<std::uint16_t>(read_be<2>(b));
}
constexpr std::uint32_t read_be24(std::span<const byte, 3> b) {
    return static_cast<std::uint32_t>(read_be<3>(b));
}
constexpr std::uint32_t read_be32(std::span<const byte, 4> b) {
    return static_cast<std::uint32_t>(read_be<4>(b));
}
constexpr std::uint64_t read_be64(std::span<const byte, 8> b) {
    return read_be<8>(b);
}
constexpr void put_le16(std::span<byte, 2> b, std::uint16_t v) {
    put_le<2>(b, v);
}
constexpr void put_le32(std::span<byte, 4> b, std::uint32_t v) {
    put_le<4>(b, v);
}
constexpr void put_le64(std::span<byte, 8> b, std::uint64_t v) {
    put_le<8>(b, v);
}
constexpr void put_be16(std::span<byte, 2> b, std::uint16_t v) {
    put_be<2>(b, v);
}
constexpr void put_be24(std::span<byte, 3> b, std::uint32_t v) {
    put_be<3>(b, v);
}
constexpr void put_be32(std::span<byte, 4> b, std::uint32_t v) {
    put_be<4>(b, v);
}
constexpr void put_be64(std::span<byte, 8> b, std::uint64_t v) {
    put_be<8>(b, v);
}

// The `N` bytes at offset `At` of a fixed-size record; a field outside the record does
// not compile.
template <std::size_t N, std::size_t At, std::size_t Size>
constexpr std::span<const byte, N> field(std::span<const byte, Size> record) {
    static_assert(At + N <= Size);
    return record.template subspan<At, N>();
}
template <std::size_t N, std::size_t At, std::size_t Size>
constexpr std::span<byte, N> field(std::span<byte, Size> record) {
    static_assert(At + N <= Size);
    return record.template subspan<At, N>();
}

// Two decimal digits 0-99 as one BCD byte.
constexpr byte to_bcd(std::uint32_t v) {
    return static_cast<byte>((v / 10) << 4 | (v % 10));
}
// A BCD byte as its value: upper nibble times ten plus lower nibble, with no test that
// either nibble is a decimal digit (callers that care check the nibbles themselves).
constexpr std::uint32_t from_bcd(byte b) {
    return (b >> 4) * 10u + (b & 0x0Fu);
}

} // namespace bytes
