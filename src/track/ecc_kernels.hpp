// Interchangeable implementations of the sector parity and the EDC. add_ecc and
// edc_compute use the best one this CPU runs; tests and benchmarks reach each one here.
// Internal to the track module.
#pragma once

#include "track/sector.hpp"

#include <cstdint>
#include <span>
#include <string_view>

// The plain one-pass log/antilog parity and the one-lookup-per-byte EDC: the
// definitions every other kernel must match byte for byte.
void add_ecc_reference(raw_sector sector);
std::uint32_t edc_compute_reference(std::span<const std::uint8_t> data);

struct ecc_kernel {
    const char* name;
    bool (*supported)(); // whether this CPU can run it
    void (*run)(raw_sector sector);
};

struct edc_kernel {
    const char* name;
    bool (*supported)();
    std::uint32_t (*run)(std::span<const std::uint8_t> data);
};

// Every kernel built into this program, the reference first and the preferred last.
std::span<const ecc_kernel> ecc_kernels();
std::span<const edc_kernel> edc_kernels();

// Makes add_ecc or edc_compute use the named kernel from now on (tests and benchmarks
// of the converters); an empty name restores the default. False, and no change, when
// the name is unknown or unsupported.
bool select_ecc_kernel(std::string_view name);
bool select_edc_kernel(std::string_view name);
