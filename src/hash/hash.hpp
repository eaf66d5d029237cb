// The checksums and digests every part of discconv takes: CRC32 (as zip, gzip and the
// DAT files use it), MD5 and SHA-1. One implementation each, chosen at build time from
// the fastest library present (ISA-L, libdeflate or zlib for CRC32, OpenSSL's libcrypto
// or Nettle for the digests); callers never see which.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace hashing {

// CRC32 of `data` continued from `crc` (0 to start).
std::uint32_t crc32(std::uint32_t crc, std::span<const std::uint8_t> data);

using md5_sum = std::array<std::uint8_t, 16>;
using sha1_sum = std::array<std::uint8_t, 20>;

// Running digests: update as often as needed, then finish once.
class md5 {
  public:
    md5();
    ~md5();
    md5(md5&&) noexcept;
    md5& operator=(md5&&) noexcept;
    // A copy goes on from the same state.
    md5(const md5& other);
    md5& operator=(const md5& other);
    void update(std::span<const std::uint8_t> data);
    md5_sum finish();

  private:
    struct state;
    std::unique_ptr<state> s_;
};

class sha1 {
  public:
    sha1();
    ~sha1();
    sha1(sha1&&) noexcept;
    sha1& operator=(sha1&&) noexcept;
    // A copy goes on from the same state.
    sha1(const sha1& other);
    sha1& operator=(const sha1& other);
    void update(std::span<const std::uint8_t> data);
    sha1_sum finish();

  private:
    struct state;
    std::unique_ptr<state> s_;
};

md5_sum md5_of(std::span<const std::uint8_t> data);
sha1_sum sha1_of(std::span<const std::uint8_t> data);

// A digest as lower-case hexadecimal, as DATs and checksum files write it.
std::string hex(std::span<const std::uint8_t> digest);

} // namespace hashing
