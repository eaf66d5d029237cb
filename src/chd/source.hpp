// The CHD as a source of stored sectors: stored sector n is the CHD's frame n. Internal
// to the CHD reader.
#pragma once

#include "chd/hunk.hpp"
#include "chd/image.hpp"
#include "chd/prefetch.hpp"
#include "track/source.hpp"

#include <memory>
#include <optional>
#include <vector>

namespace chd {

class frame_source final : public sector_source {
  public:
    explicit frame_source(std::shared_ptr<const image> img);

    // The hunks the tracks will read, in reading order; decoded ahead once open.
    void set_plan(std::vector<std::uint32_t> plan) { plan_ = std::move(plan); }

    bool open() override;
    std::uint32_t read(std::uint64_t first, std::span<std::uint8_t> slots,
                       const sector_placement& p, std::string& error) override;

  private:
    std::span<const std::uint8_t> hunk(std::uint32_t index, std::string& error);

    std::shared_ptr<const image> img_;
    std::vector<std::uint32_t> plan_;
    std::unique_ptr<prefetcher> ahead_; // null until open, or when threads are unavailable
    std::size_t cursor_ = 0;            // the plan position of the next hunk ahead
    // Hunks outside the plan are decoded here, on the reader's own thread.
    std::optional<hunk_decoder> own_;
    std::vector<std::uint8_t> own_bytes_;
    std::uint32_t current_ = UINT32_MAX;
    std::span<const std::uint8_t> current_bytes_;
};

} // namespace chd
