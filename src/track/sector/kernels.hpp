// Interchangeable implementations of the sector parity and the EDC. add_ecc and
// edc_compute use the best one this CPU runs; tests and benchmarks reach each one here.
// Public for tests and benchmarks; conversion needs only sector.hpp.
#pragma once

#include "track/sector/sector.hpp"

#include <cstdint>
#include <span>
#include <string_view>

// The plain one-pass log/antilog parity and the one-lookup-per-byte EDC: the
// definitions every other kernel must match byte for byte.
void add_ecc_reference(raw_sector sector);
std::uint32_t edc_compute_reference(std::span<const std::uint8_t> data);

// One implementation: its name, whether this CPU can run it, and the function.
template <typename Function> struct kernel {
    using function_type = Function;
    const char* name;
    bool (*supported)();
    Function run;
};
using ecc_kernel = kernel<void (*)(raw_sector sector)>;
using edc_kernel = kernel<std::uint32_t (*)(std::span<const std::uint8_t> data)>;

// Every kernel built into this program, the reference first and the preferred last.
std::span<const ecc_kernel> ecc_kernels();
std::span<const edc_kernel> edc_kernels();

// Makes add_ecc or edc_compute use the named kernel from now on (tests and benchmarks
// of the converters); an empty name restores the default. False, and no change, when
// the name is unknown or unsupported.
bool select_ecc_kernel(std::string_view name);
bool select_edc_kernel(std::string_view name);
