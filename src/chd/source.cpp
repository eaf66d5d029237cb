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

frame_source::frame_source(std::shared_ptr<const image> img, data_check check,
                           std::uint32_t last_read)
    : img_(std::move(img)), check_(std::move(check)), last_read_(last_read) {}

bool frame_source::open() {
    if (ahead_ || checked_) {
        return true;
    }
    try {
        ahead_ = std::make_unique<prefetcher>(img_, img_->header.hunk_count, decode_threads());
    } catch (const std::bad_alloc&) {
        msg_oom();
        return false;
    } catch (const std::system_error&) {
        ahead_.reset(); // no threads to be had: every hunk is decoded here instead
    }
    return true;
}

std::span<const std::uint8_t> frame_source::decode_here(std::uint32_t index, std::string& error) {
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
    return own_bytes_;
}

std::span<const std::uint8_t> frame_source::next_in_order(std::string& error) {
    const std::span<const std::uint8_t> bytes =
        ahead_ ? ahead_->take(next_, error) : decode_here(next_, error);
    if (!bytes.empty()) {
        check_.add(next_, bytes);
        ++next_;
    }
    return bytes;
}

std::span<const std::uint8_t> frame_source::hunk(std::uint32_t index, std::string& error) {
    if (index == current_) {
        return current_bytes_;
    }
    current_ = UINT32_MAX;
    std::span<const std::uint8_t> bytes;
    if (!checked_ && index >= next_) {
        // Hunks the reader skips (padding between tracks) count towards the SHA-1 too.
        while (next_ <= index) {
            bytes = next_in_order(error);
            if (bytes.empty()) {
                return {};
            }
        }
    } else {
        bytes = decode_here(index, error);
        if (bytes.empty()) {
            return {};
        }
    }
    if (!checked_ && index >= last_read_) {
        // The decoders reuse their buffers for the hunks still to be hashed (when the
        // header records a SHA-1 to check them against).
        try {
            kept_.assign(bytes.begin(), bytes.end());
        } catch (const std::bad_alloc&) {
            error = "Out of memory!";
            return {};
        }
        bytes = kept_;
        while (check_.wanted() && next_ < img_->header.hunk_count) {
            if (next_in_order(error).empty()) {
                return {};
            }
        }
        ahead_.reset();
        checked_ = true;
        error = check_.finish();
        if (!error.empty()) {
            error = img_->path + ": " + error;
            return {};
        }
    }
    current_ = index;
    current_bytes_ = bytes;
    return bytes;
}

std::optional<std::array<std::uint8_t, 20>> frame_source::checked_sha1() const {
    if (!checked_ || !check_.wanted()) {
        return std::nullopt;
    }
    return img_->header.data_sha1;
}

std::string check_all_hunks(const image& img, data_check& check) {
    hunk_decoder decoder(img);
    std::vector<std::uint8_t> bytes(img.header.hunk_bytes);
    for (std::uint32_t i = 0; i < img.header.hunk_count; ++i) {
        std::string error;
        if (!decoder.decode(i, bytes, error)) {
            return error;
        }
        check.add(i, bytes);
    }
    const std::string error = check.finish();
    return error.empty() ? error : img.path + ": " + error;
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
        if (index >= h.hunk_count) {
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
