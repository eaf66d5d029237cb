// The header's two SHA-1 values: one over the data (every hunk decoded, in order, cut at
// the logical size), one over that digest and the checksummed metadata entries. Nothing
// else covers the metadata. A file without them (chdman leaves both zero in an
// uncompressed CHD) has nothing to check. Internal to the CHD reader.
#pragma once

#include "chd/image.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "hash/hash.hpp"

namespace chd {

using digest = std::array<std::uint8_t, 20>;
// A checksummed metadata entry as the overall SHA-1 takes it: its tag, then the SHA-1 of
// its data.
using meta_record = std::array<std::uint8_t, 24>;

// Hashes the data of every metadata entry whose flags carry the checksum bit; false with
// `error` set when the list cannot be read.
bool read_meta_records(const image& img, std::vector<meta_record>& records, std::string& error);

class data_check {
  public:
    data_check(const header& h, std::vector<meta_record> records);

    // Whether the header records any SHA-1 to check.
    bool wanted() const { return wanted_; }
    // Hashes hunk `index`, which must be the hunk after the one added before.
    void add(std::uint32_t index, std::span<const std::uint8_t> hunk);
    // Once every hunk has been added: empty when both values match, else the reason.
    std::string finish();

  private:
    const header& header_;
    std::vector<meta_record> records_;
    bool wanted_;
    hashing::sha1 data_;
};

} // namespace chd
