// An ECM encoder for tests: stores well-formed Mode 1, Mode 2 Form 1 and Form 2 sectors
// stripped, everything else literally, as the format's own encoder does; and raw sectors
// of each kind to feed it.
#pragma once

#include "support.hpp"

#include <cstdint>

namespace support {

struct ecm_options {
    // Records hold at most this many units (bytes or sectors), so that a small file can
    // have many records.
    std::uint32_t max_run = 0xFFFFFFFF;
};

// The ECM file of `data`.
bytes ecm_encode(const bytes& data, const ecm_options& options = {});

// Raw 2352-byte sectors from frame address `fad` on, user data filled from `seed`:
// Mode 1, Mode 2 Form 1 or Form 2 (XA), complete with sync, header, EDC and parity.
enum class raw_kind { mode1, form1, form2 };
bytes raw_sectors(raw_kind kind, std::uint32_t fad, std::uint32_t count, std::uint32_t seed);

} // namespace support
