// Decoding threads share one job counter; each takes the next hunk and decodes it into
// the ring slot of that hunk once the reader has released the slot and no
// other thread still writes to it. A hunk that fails carries its error in its slot; the
// threads go on, never more than the ring ahead of the reader.
#include "chd/prefetch.hpp"

#include "chd/hunk.hpp"
#include "fileio/signal_cleanup.hpp"
#include "msg/msg.hpp"

#include <algorithm>

namespace chd {

prefetcher::prefetcher(std::shared_ptr<const image> img, std::uint32_t hunks, unsigned threads)
    : img_(std::move(img)), hunks_(hunks), ring_(ring_hunks) {
    for (auto& s : ring_) {
        s.data.resize(img_->header.hunk_bytes);
    }
    threads_.reserve(threads);
    // The threads write to the console of the conversion that started them.
    msg_console& console = msg_current();
    for (unsigned i = 0; i < threads; ++i) {
        threads_.emplace_back([this, &console](std::stop_token stop) {
            const msg_scope bind(console);
            work(stop);
        });
    }
}

prefetcher::~prefetcher() {
    for (auto& t : threads_) {
        t.request_stop();
    }
    changed_.notify_all();
    threads_.clear();
}

void prefetcher::work(std::stop_token stop) {
    fileio::leave_ending_signals_to_other_threads();
    hunk_decoder decoder(*img_);
    for (;;) {
        std::size_t pos = 0;
        {
            std::unique_lock lock(mutex_);
            const bool go = changed_.wait(lock, stop, [this] {
                return next_job_ == hunks_ ||
                       (next_job_ < released_ + ring_hunks && !ring_[next_job_ % ring_hunks].busy);
            });
            if (!go || next_job_ == hunks_) {
                return;
            }
            pos = next_job_++;
            ring_[pos % ring_hunks].busy = true;
        }
        // The slot is this thread's alone until it is marked ready.
        slot& s = ring_[pos % ring_hunks];
        std::string error;
        decoder.decode(static_cast<std::uint32_t>(pos), s.data, error);
        {
            const std::lock_guard lock(mutex_);
            s.pos = pos;
            s.error = std::move(error);
            s.ready = true;
            s.busy = false;
        }
        changed_.notify_all();
    }
}

std::span<const std::uint8_t> prefetcher::take(std::size_t pos, std::string& error) {
    std::unique_lock lock(mutex_);
    released_ = std::max(released_, pos);
    // Hunks the reader skips are never decoded.
    next_job_ = std::max(next_job_, pos);
    changed_.notify_all();
    slot& s = ring_[pos % ring_hunks];
    changed_.wait(lock, [&] { return s.ready && s.pos == pos; });
    if (!s.error.empty()) {
        error = s.error;
        return {};
    }
    return s.data;
}

} // namespace chd
