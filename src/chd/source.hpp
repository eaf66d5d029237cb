// The CHD as a source of stored sectors: stored sector n is the CHD's frame n. Internal
// to the CHD reader.
#pragma once

#include "chd/hunk.hpp"
#include "chd/image.hpp"
#include "chd/integrity.hpp"
#include "chd/prefetch.hpp"
#include "track/source.hpp"

#include <memory>
#include <optional>
#include <vector>

namespace chd {

class frame_source final : public sector_source {
  public:
    // `last_read`: the last hunk any track reads. Once the reader has it, the hunks
    // after it are decoded too and the file's SHA-1 values checked, so that a damaged
    // file fails before the conversion can succeed.
    frame_source(std::shared_ptr<const image> img, data_check check, std::uint32_t last_read);

    bool open() override;
    std::uint32_t read(std::uint64_t first, std::span<std::uint8_t> slots,
                       const sector_placement& p, std::string& error) override;
    std::optional<std::array<std::uint8_t, 20>> checked_sha1() const override;

  private:
    std::span<const std::uint8_t> hunk(std::uint32_t index, std::string& error);
    // The bytes of hunk `next_`, hashed on the way; empty with `error` set on failure.
    std::span<const std::uint8_t> next_in_order(std::string& error);
    std::span<const std::uint8_t> decode_here(std::uint32_t index, std::string& error);

    std::shared_ptr<const image> img_;
    data_check check_;
    std::uint32_t last_read_;
    std::unique_ptr<prefetcher> ahead_; // null until open, or when threads are unavailable
    std::uint32_t next_ = 0;            // the next hunk to hash
    bool checked_ = false;
    // Hunks the reader asks for out of order are decoded here, on its own thread.
    std::optional<hunk_decoder> own_;
    std::vector<std::uint8_t> own_bytes_;
    std::vector<std::uint8_t> kept_; // the last hunk read, while the ones after it are hashed
    std::uint32_t current_ = UINT32_MAX;
    std::span<const std::uint8_t> current_bytes_;
};

// Decodes and hashes every hunk of `img` on this thread; empty when the SHA-1 values
// match, else the line that says what is wrong. For a disc whose tracks read no frames.
std::string check_all_hunks(const image& img, data_check& check);

} // namespace chd
