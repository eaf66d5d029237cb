// The parts of a CHD file the reader keeps once it has checked them: where the file is,
// its header and its map. Read-only after parsing, so decoding threads share one.
// Internal to the CHD reader.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace chd {

inline constexpr std::size_t header_bytes = 124;
inline constexpr std::uint32_t frame_bytes = 2448;  // one CD frame: sector + subcode
inline constexpr std::uint32_t sector_bytes = 2352; // the sector part of a frame
inline constexpr std::uint32_t subcode_bytes = 96;
static_assert(sector_bytes + subcode_bytes == frame_bytes);
// Hunks larger than this are refused: every decoding buffer is a few hunks.
inline constexpr std::uint32_t max_hunk_bytes = 256 * frame_bytes;
// The output image stores addresses in 24 bits: no disc has more frames than that.
inline constexpr std::uint64_t max_frames = 0xFFFFFF;

// An open descriptor of the input, closed with the object.
class input_file {
  public:
    input_file() = default;
    input_file(const input_file&) = delete;
    input_file& operator=(const input_file&) = delete;
    ~input_file();

    // Takes ownership of `fd` and measures the file.
    void adopt(int fd);
    int fd() const { return fd_; }
    std::uint64_t size() const { return size_; }
    // True when all of `out` was read from `offset`, wholly inside the file.
    bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;

  private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

struct header {
    std::uint32_t version = 0;
    std::array<std::uint32_t, 4> compressors{}; // four-character tags, 0 when unused
    std::uint64_t logical_bytes = 0;
    std::uint64_t map_offset = 0;
    std::uint64_t meta_offset = 0;
    std::uint32_t hunk_bytes = 0;
    std::uint32_t unit_bytes = 0;
    bool has_parent = false;
    std::array<std::uint8_t, 20> data_sha1{};    // of every hunk decoded, cut at logical_bytes
    std::array<std::uint8_t, 20> overall_sha1{}; // of data_sha1 and the checksummed metadata
    std::uint32_t hunk_count = 0;
    std::uint32_t frames_per_hunk = 0;
};

// How one hunk's bytes are found.
enum class hunk_kind : std::uint8_t {
    codec,  // compressed by compressors[codec]
    stored, // hunk_bytes bytes as they are
    zeros,  // not in the file: all zero
};

struct map_entry {
    std::uint64_t offset = 0; // file position of the hunk's bytes
    std::uint32_t length = 0; // bytes in the file
    // The hunk these bytes were first recorded for; later hunks with the same entry are
    // copies of it.
    std::uint32_t hunk = 0;
    std::uint16_t crc = 0; // CRC-16 of the decoded hunk, when `has_crc`
    hunk_kind kind = hunk_kind::zeros;
    std::uint8_t codec : 2 = 0;
    bool has_crc : 1 = false;
};
static_assert(sizeof(map_entry) == 24);

// The map in a form whose size follows the file rather than the hunk count it declares
// (a few bytes of run-length coded copies may declare millions of hunks): an
// uncompressed map is read from the file hunk by hunk; a compressed one keeps one entry
// per hunk stored in the file and, per hunk, the 3-byte number of its entry.
struct hunk_map {
    bool compressed = false;
    std::vector<map_entry> entries;
    std::vector<std::uint8_t> refs; // 3 bytes per hunk, big-endian
};
// A disc has at most max_frames + 1 hunks (of one frame each), so entry numbers fit.
static_assert(max_frames < std::uint64_t{1} << 24);

struct image {
    std::string path;
    input_file file;
    chd::header header;
    hunk_map map;
};

} // namespace chd
