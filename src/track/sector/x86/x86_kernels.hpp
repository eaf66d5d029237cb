// The x86 vector kernels of the parity and the EDC. Built only for x86 targets (the
// build defines DISCCONV_X86_KERNELS and compiles this folder); each kernel runs only
// after its CPU feature check. Internal to the sector library.
#pragma once

#include "track/sector/sector.hpp"

#include <cstdint>
#include <span>

namespace sector_kernels {

bool has_ssse3();
bool has_avx2();
bool has_avx2_gfni();
bool has_avx512_gfni();
bool has_pclmul();
bool has_vpclmul_avx512();
void add_ecc_ssse3(raw_sector sector);
void add_ecc_avx2(raw_sector sector);
void add_ecc_avx2_gfni(raw_sector sector);
void add_ecc_avx512_gfni(raw_sector sector);
std::uint32_t edc_compute_pclmul(std::span<const std::uint8_t> data);
std::uint32_t edc_compute_vpclmul_avx512(std::span<const std::uint8_t> data);

} // namespace sector_kernels
