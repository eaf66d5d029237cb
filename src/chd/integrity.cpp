// The overall SHA-1 hashes the data's SHA-1, then one record per checksummed metadata
// entry (tag, SHA-1 of its data), the records sorted by their bytes so that the order
// of the list does not matter.
#include "chd/integrity.hpp"

#include "bytes/bytes.hpp"

#include <algorithm>

namespace chd {

namespace {

// Checks a CHD against the SHA-1 values in its header. read_meta_records walks the metadata list
// and yields sorted records; data_check takes these, hashes hunks as add receives them, and finish
// folds the data digest and the records into the overall value. Hunks must arrive in order, since
// one running hash covers them.
constexpr std::size_t entry_header_bytes = 16;
constexpr std::uint8_t checksum_flag = 0x01;
// The same bound the track walk applies: a longer list is damage.
constexpr unsigned max_entries = 4096;

// An all-zero digest counts as absent, so it is not compared.
bool recorded(const digest& d) {
    return std::any_of(d.begin(), d.end(), [](std::uint8_t b) { return b != 0; });
}

} // namespace

// A metadata offset of 0 gives an empty list and success. On failure, records may hold the entries
// read so far, unsorted.
bool read_meta_records(const image& img, std::vector<meta_record>& records, std::string& error) {
    records.clear();
    std::vector<std::uint8_t> buffer(std::size_t{64} << 10);
    std::uint64_t at = img.header.meta_offset;
    for (unsigned n = 0; at != 0; ++n) {
        std::array<std::uint8_t, entry_header_bytes> eh{};
        // The count also ends a list whose offsets loop back, as nothing here requires them to
        // rise.
        if (n == max_entries || !img.file.read_at(at, eh)) {
            error = "Damaged CHD metadata";
            return false;
        }
        const std::span<const std::uint8_t, entry_header_bytes> e{eh};
        const std::uint32_t length = bytes::read_be24(bytes::field<3, 5>(e));
        if ((e[4] & checksum_flag) != 0) {
            hashing::sha1 ctx;
            // A 150000-byte entry is hashed as 65536, 65536 and 18928 bytes. A zero length skips
            // the loop but still yields a record.
            for (std::uint32_t done = 0; done < length;) {
                const auto part =
                    std::span(buffer).first(std::min<std::size_t>(buffer.size(), length - done));
                if (!img.file.read_at(at + entry_header_bytes + done, part)) {
                    error = "Damaged CHD metadata";
                    return false;
                }
                ctx.update(part);
                done += static_cast<std::uint32_t>(part.size());
            }
            meta_record r{};
            std::copy_n(eh.begin(), 4, r.begin());
            const hashing::sha1_sum d = ctx.finish();
            std::copy(d.begin(), d.end(), r.begin() + 4);
            records.push_back(r);
        }
        at = bytes::read_be64(bytes::field<8, 8>(e));
    }
    std::sort(records.begin(), records.end());
    return true;
}

// The header is held by reference and must outlive this object.
data_check::data_check(const header& h, std::vector<meta_record> records)
    : header_(h), records_(std::move(records)),
      wanted_(recorded(h.data_sha1) || recorded(h.overall_sha1)) {}

void data_check::add(std::uint32_t index, std::span<const std::uint8_t> hunk) {
    if (!wanted_) {
        return;
    }
    const std::uint64_t start = std::uint64_t{index} * header_.hunk_bytes;
    // Comparing first keeps the unsigned subtraction from wrapping. With 4096-byte hunks and 10000
    // logical bytes, hunk 2 adds 1808 bytes and hunk 3 none.
    const std::uint64_t left = start < header_.logical_bytes ? header_.logical_bytes - start : 0;
    const auto part =
        hunk.first(static_cast<std::size_t>(std::min<std::uint64_t>(hunk.size(), left)));
    data_.update(part);
}

std::string data_check::finish() {
    if (!wanted_) {
        return {};
    }
    const digest data = data_.finish();
    // Compared first because the overall value also depends on this digest.
    if (recorded(header_.data_sha1) && data != header_.data_sha1) {
        return "Damaged CHD data (SHA-1 mismatch)";
    }
    hashing::sha1 all;
    all.update(data);
    for (const auto& r : records_) {
        all.update(r);
    }
    const digest overall = all.finish();
    if (recorded(header_.overall_sha1) && overall != header_.overall_sha1) {
        return "Damaged CHD metadata (SHA-1 mismatch)";
    }
    return {};
}

} // namespace chd
