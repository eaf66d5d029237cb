// Frames are served hunk by hunk: from the hunks decoded ahead while the reader follows
// the plan, from a decoder of its own otherwise.
#include "chd/source.hpp"

#include "msg/msg.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

namespace chd {

namespace {

// Decompression is most of the work: it gets both cores of a two-core machine, the
// converter's threads wait on it most of the time.
unsigned decode_threads() {
    return std::clamp(std::thread::hardware_concurrency(), 1u, 2u);
}

} // namespace

frame_source::frame_source(std::shared_ptr<const image> img) : img_(std::move(img)) {}

bool frame_source::open() {
    if (ahead_ || plan_.empty()) {
        return true;
    }
    try {
        ahead_ = std::make_unique<prefetcher>(img_, std::move(plan_), decode_threads());
    } catch (const std::bad_alloc&) {
        msg_oom();
        return false;
    } catch (const std::system_error&) {
        ahead_.reset(); // no threads to be had: every hunk is decoded here instead
    }
    return true;
}

std::span<const std::uint8_t> frame_source::hunk(std::uint32_t index, std::string& error) {
    if (index == current_) {
        return current_bytes_;
    }
    current_ = UINT32_MAX;
    std::span<const std::uint8_t> bytes;
    if (ahead_) {
        const auto& plan = ahead_->plan();
        while (cursor_ < plan.size() && plan[cursor_] < index) {
            ++cursor_;
        }
        if (cursor_ < plan.size() && plan[cursor_] == index) {
            bytes = ahead_->take(cursor_, error);
            if (bytes.empty()) {
                return {};
            }
        }
    }
    if (bytes.empty()) {
        try {
            if (!own_) {
                own_.emplace(*img_);
                own_bytes_.resize(img_->header.hunk_bytes);
            }
        } catch (const std::bad_alloc&) {
            error = "Out of memory!";
            return {};
        }
        if (!own_->decode(index, own_bytes_, error)) {
            return {};
        }
        bytes = own_bytes_;
    }
    current_ = index;
    current_bytes_ = bytes;
    return bytes;
}

std::uint32_t frame_source::read(std::uint64_t first, std::span<std::uint8_t> slots,
                                 const sector_placement& p, std::string& error) {
    const header& h = img_->header;
    const auto count = static_cast<std::uint32_t>(slots.size() / sector_bytes);
    if (p.size > sector_bytes || p.offset > sector_bytes - p.size) {
        error = "Invalid sector size in input";
        return 0;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t frame = first + i;
        const std::uint64_t index = frame / h.frames_per_hunk;
        if (index >= img_->map.size()) {
            error = img_->path + ": Frame " + std::to_string(frame) +
                    " lies beyond the end of the data";
            return i;
        }
        const auto bytes = hunk(static_cast<std::uint32_t>(index), error);
        if (bytes.empty()) {
            return i;
        }
        std::memcpy(slots.data() + std::size_t{i} * sector_bytes + p.offset,
                    bytes.data() + (frame % h.frames_per_hunk) * frame_bytes, p.size);
    }
    return count;
}

} // namespace chd
