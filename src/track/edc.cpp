// ECMA-130 EDC of sector byte ranges.
#include "track/ecc_kernels.hpp"
#include "track/edc_table.hpp"
#include "track/sector.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

// Folds the data into a 32-bit register, one table lookup per byte, behind a replaceable function
// pointer. edc_compute calls through the pointer active_edc holds, and select_edc_kernel
// overwrites that pointer, so a selection affects later calls across the program. Empty data gives
// 0, the register's starting value.
std::uint32_t edc_compute_reference(std::span<const std::uint8_t> data) {
    std::uint32_t r = 0;
    for (const std::uint8_t b : data) {
        // The low byte picks the entry: with r at 0, a byte of 1 makes r entry 1.
        r = (r >> 8) ^ edc::edctable[(r ^ b) & 0xFFU];
    }
    return r;
}

namespace {

bool always() {
    return true;
}

constexpr std::array<edc_kernel, 1> kernels{{{"reference", always, edc_compute_reference}}};

} // namespace

std::span<const edc_kernel> edc_kernels() {
    return kernels;
}

namespace {

using edc_function = std::uint32_t (*)(std::span<const std::uint8_t>);

// The kernel edc_compute calls: the last supported one, chosen on first use.
edc_function& active_edc() {
    static edc_function active = [] {
        edc_function best = edc_compute_reference;
        for (const auto& k : kernels) {
            if (k.supported()) {
                best = k.run;
            }
        }
        return best;
    }();
    // Returned by reference, so that select_edc_kernel can assign through it.
    return active;
}

} // namespace

std::uint32_t edc_compute(std::span<const std::uint8_t> data) {
    return active_edc()(data);
}

bool select_edc_kernel(std::string_view name) {
    for (const auto& k : kernels) {
        if (name == k.name && k.supported()) {
            active_edc() = k.run;
            return true;
        }
    }
    return false;
}
