// Hunks decoded ahead of the reader on threads of their own, every hunk of the file in
// order, into a ring of a few hunk buffers. Internal to the CHD reader.
#pragma once

#include "chd/image.hpp"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace chd {

class prefetcher {
  public:
    static constexpr std::size_t ring_hunks = 8;

    // Starts `threads` decoding threads over hunks 0 to `hunks` - 1. Throws
    // std::bad_alloc or std::system_error when they cannot be set up.
    prefetcher(std::shared_ptr<const image> img, std::uint32_t hunks, unsigned threads);
    // Stops the threads, waiting only for the hunk each is decoding.
    ~prefetcher();
    prefetcher(const prefetcher&) = delete;
    prefetcher& operator=(const prefetcher&) = delete;

    // The bytes of hunk `pos`, waiting for them; an empty span with `error` set when the
    // hunk did not decode. Hunks must be taken in increasing order; taking one releases
    // the buffers of every hunk before it.
    std::span<const std::uint8_t> take(std::size_t pos, std::string& error);

  private:
    struct slot {
        std::vector<std::uint8_t> data;
        std::string error;
        std::size_t pos = 0; // the hunk whose bytes `data` holds when ready
        bool ready = false;
        bool busy = false; // a thread is decoding into it
    };

    void work(std::stop_token stop);

    std::shared_ptr<const image> img_;
    std::size_t hunks_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::vector<slot> ring_;
    std::size_t next_job_ = 0;          // the next hunk a thread will decode
    std::size_t released_ = 0;          // hunks before this one have free buffers
    std::vector<std::jthread> threads_; // last: stopped and joined before the rest goes
};

} // namespace chd
