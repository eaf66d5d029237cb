// The version 5 header: 124 bytes, every number big-endian.
#include "chd/header.hpp"

#include "bytes/bytes.hpp"

#include <algorithm>
#include <array>

namespace chd {

namespace {

// Parses the fixed-size header in two reads, since the version decides whether the full length may
// be expected. Fields are then decoded from one buffer, and the geometry is checked before the
// hunk and frame counts are derived from it. Each refusal sets `error` and returns at once,
// leaving `h` partly filled, so `h` is usable only after true.
constexpr std::uint32_t current_version = 5;

using header_span = std::span<const std::uint8_t, header_bytes>;

} // namespace

bool read_header(const input_file& file, header& h, std::string& error) {
    std::array<std::uint8_t, header_bytes> raw{};
    // Older versions have shorter headers: the version is read before the rest.
    if (!file.read_at(0, std::span(raw).first<16>())) {
        error = "Damaged CHD header";
        return false;
    }
    // A view of `raw`, not a copy: the second, full read below shows through it.
    const header_span b{raw};
    h.version = bytes::read_be32(bytes::field<4, 12>(b));
    if (h.version != current_version) {
        error = "CHD version " + std::to_string(h.version) + " is not supported";
        return false;
    }
    if (!file.read_at(0, raw) || bytes::read_be32(bytes::field<4, 8>(b)) != header_bytes) {
        error = "Damaged CHD header";
        return false;
    }
    for (std::size_t i = 0; i < h.compressors.size(); ++i) {
        h.compressors[i] =
            bytes::read_be32(std::span<const std::uint8_t, 4>(b.subspan(16 + 4 * i, 4)));
    }
    h.logical_bytes = bytes::read_be64(bytes::field<8, 32>(b));
    h.map_offset = bytes::read_be64(bytes::field<8, 40>(b));
    h.meta_offset = bytes::read_be64(bytes::field<8, 48>(b));
    h.hunk_bytes = bytes::read_be32(bytes::field<4, 56>(b));
    h.unit_bytes = bytes::read_be32(bytes::field<4, 60>(b));
    const auto data_sha1 = bytes::field<20, 64>(b);
    std::copy(data_sha1.begin(), data_sha1.end(), h.data_sha1.begin());
    const auto overall_sha1 = bytes::field<20, 84>(b);
    std::copy(overall_sha1.begin(), overall_sha1.end(), h.overall_sha1.begin());
    const auto parent = bytes::field<20, 104>(b);
    h.has_parent = std::any_of(parent.begin(), parent.end(), [](std::uint8_t x) { return x != 0; });
    if (h.has_parent) {
        error = "CHD needs a parent CHD, which is not supported";
        return false;
    }
    // The zero test also protects the divisions by hunk_bytes and frames_per_hunk that rely on it,
    // here and in later code.
    if (h.unit_bytes != frame_bytes || h.hunk_bytes == 0 || h.hunk_bytes % frame_bytes != 0) {
        error = "Not a CD or GD-ROM CHD";
        return false;
    }
    if (h.hunk_bytes > max_hunk_bytes) {
        error = "Unsupported CHD hunk size " + std::to_string(h.hunk_bytes);
        return false;
    }
    h.frames_per_hunk = h.hunk_bytes / frame_bytes;
    // Rounds up without adding to logical_bytes, which could wrap. With 19584-byte hunks, 20000
    // bytes give 1 + 1 = 2 hunks.
    const std::uint64_t hunks =
        h.logical_bytes / h.hunk_bytes + (h.logical_bytes % h.hunk_bytes != 0);
    // One hunk of slack lets the last hunk run past max_frames. The limit also makes the 32-bit
    // cast below lossless.
    if (hunks * h.frames_per_hunk > max_frames + h.frames_per_hunk) {
        error = "Damaged CHD header";
        return false;
    }
    h.hunk_count = static_cast<std::uint32_t>(hunks);
    return true;
}

} // namespace chd
