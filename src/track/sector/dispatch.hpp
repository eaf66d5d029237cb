// Run-time choice among interchangeable kernels of one function: the table lists them
// in order of preference, the last one this CPU supports being the default. Internal to
// the sector library.
#pragma once

#include "track/sector/kernels.hpp"

#include <array>
#include <atomic>
#include <span>
#include <string_view>

namespace sector_kernels {

inline bool always() {
    return true;
}

// Lives in a function-local static, so that the choice is made once, safely, on first
// use; the kernel in use may be read from any thread.
template <typename Function, std::size_t N> class kernel_choice {
  public:
    using entry = kernel<Function>;

    explicit kernel_choice(const std::array<entry, N>& table)
        : table_(table), active_(preferred()) {}

    std::span<const entry> all() const { return table_; }

    Function active() const { return active_.load(std::memory_order_relaxed); }

    // Uses the named kernel from now on; an empty name restores the default. False, and
    // no change, when the name is unknown or this CPU cannot run it.
    bool select(std::string_view name) {
        if (name.empty()) {
            active_.store(preferred(), std::memory_order_relaxed);
            return true;
        }
        for (const auto& k : table_) {
            if (name == k.name && k.supported()) {
                active_.store(k.run, std::memory_order_relaxed);
                return true;
            }
        }
        return false;
    }

  private:
    Function preferred() const {
        Function best = table_.front().run;
        for (const auto& k : table_) {
            if (k.supported()) {
                best = k.run;
            }
        }
        return best;
    }

    const std::array<entry, N>& table_;
    std::atomic<Function> active_;
};

} // namespace sector_kernels
