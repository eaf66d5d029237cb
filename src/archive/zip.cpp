// The zip layout (APPNOTE): an end record closes the file and points at the central
// directory, one record per member naming it, its sizes, CRC, method and the offset of
// its local header; the data follows that local header. Zip64 moves the large numbers
// to an extra record and the end record's to a second end record. Everything read from
// the file is checked against the file's size before it is trusted.
#include "archive/zip.hpp"

#include "bytes/bytes.hpp"
#include "fileio/read_at.hpp"
#include "hash/hash.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <limits>
#include <new>

#if defined(DISCCONV_ZIP_ISAL)
#include <isa-l/igzip_lib.h>
#else
#include <zlib.h>
#endif

namespace archive_input::zip {

namespace {

constexpr std::uint16_t method_stored = 0;
constexpr std::uint16_t method_deflate = 8;
constexpr std::uint16_t flag_encrypted = 0x0001;
// Both this and the plain encryption bit make decodes() turn a member down.
constexpr std::uint16_t flag_strong_encryption = 0x0040;

constexpr std::size_t end_record_size = 22;
// The comment's length is a 16-bit field, so this bounds how far from the end of the file the end
// record can start.
constexpr std::size_t end_comment_max = 0xFFFF;
constexpr std::size_t locator_size = 20;
constexpr std::size_t end64_size = 56;
constexpr std::size_t central_size = 46;
constexpr std::size_t local_size = 30;
// A directory this large holds far more than any disc's files: libarchive reads it.
constexpr std::uint64_t directory_max = std::uint64_t{64} << 20;
// Packed bytes fetched per refill in read_deflated; a reader's input buffer has this size.
constexpr std::size_t packed_block = std::size_t{256} << 10;

constexpr std::array<std::uint8_t, 4> end_magic{'P', 'K', 5, 6};
constexpr std::array<std::uint8_t, 4> locator_magic{'P', 'K', 6, 7};
constexpr std::array<std::uint8_t, 4> end64_magic{'P', 'K', 6, 6};
constexpr std::array<std::uint8_t, 4> central_magic{'P', 'K', 1, 2};
constexpr std::array<std::uint8_t, 4> local_magic{'P', 'K', 3, 4};

// Little-endian numbers at `at` of a record already known to hold them.
std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
    return bytes::read_le16(b.subspan(at).first<2>());
}
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
    return bytes::read_le32(b.subspan(at).first<4>());
}
std::uint64_t le64(std::span<const std::uint8_t> b, std::size_t at) {
    return bytes::read_le64(b.subspan(at).first<8>());
}

// Takes any `at`, even past the end: the first test keeps the subtraction from wrapping, the
// second leaves room for the four bytes compared.
bool magic_at(std::span<const std::uint8_t> b, std::size_t at,
              std::span<const std::uint8_t, 4> magic) {
    return at <= b.size() && b.size() - at >= magic.size() &&
           std::equal(magic.begin(), magic.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

struct directory_place {
    std::uint64_t entries = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    std::uint64_t ends_at = 0; // where the directory must end: the next end record
};

// Finds the end record (the last one, a comment may follow it) and, for zip64, the
// second end record it points to.
std::optional<directory_place> find_directory(int fd, std::uint64_t file_size) {
    // This also keeps the subtraction that sets the scan's starting point from wrapping.
    if (file_size < end_record_size) {
        return std::nullopt;
    }
    // At most 22 + 65535 + 20 = 65577 bytes: enough for the end record with the longest comment
    // and the zip64 locator directly ahead of it, so one read serves both searches.
    const std::uint64_t tail_size =
        std::min<std::uint64_t>(file_size, end_record_size + end_comment_max + locator_size);
    std::vector<std::uint8_t> tail(static_cast<std::size_t>(tail_size));
    const std::uint64_t tail_at = file_size - tail_size;
    if (!fileio::read_exactly(fd, tail_at, tail)) {
        return std::nullopt;
    }
    // Scans backwards from the last place a record fits. With no comment it matches at once; with
    // a 5-byte comment it matches five steps earlier.
    std::size_t at = tail.size() - end_record_size;
    for (;; --at) {
        // The signature may also occur inside a comment, so the record's own comment length must
        // reach exactly to the end of the file. `at` never exceeds the tail's size minus 22, so
        // the length field can be read.
        if (magic_at(tail, at, end_magic) &&
            at + end_record_size + le16(tail, at + 20) == tail.size()) {
            break;
        }
        // Tested before the loop's decrement, since `at` is unsigned and would wrap below zero.
        if (at == 0) {
            return std::nullopt;
        }
    }
    const std::span<const std::uint8_t> end = std::span(tail).subspan(at, end_record_size);
    directory_place d;
    // One volume only: this disk, the directory's disk, and both entry counts agree.
    if (le16(end, 4) != 0 || le16(end, 6) != 0 || le16(end, 8) != le16(end, 10)) {
        return std::nullopt;
    }
    d.entries = le16(end, 10);
    d.size = le32(end, 12);
    d.offset = le32(end, 16);
    d.ends_at = tail_at + at;
    // One field of all ones is enough to send the search to the zip64 record; without a locator
    // the archive is then refused, even if the value was meant literally.
    const bool zip64 = d.entries == 0xFFFF || d.size == 0xFFFFFFFF || d.offset == 0xFFFFFFFF;
    if (zip64) {
        if (at < locator_size || !magic_at(tail, at - locator_size, locator_magic)) {
            return std::nullopt;
        }
        const auto locator = std::span<const std::uint8_t>(tail).subspan(at - locator_size);
        // The locator holds the disk of the second end record at 4, that record's file offset at 8
        // and the number of disks at 16.
        const std::uint64_t end64_at = le64(locator, 8);
        // `tail_at + at - locator_size` is the locator's place in the file. The offset is compared
        // with it first, so that the subtraction after it cannot wrap; then 56 bytes must fit
        // between the two.
        if (le32(locator, 4) != 0 || le32(locator, 16) != 1 ||
            end64_at > tail_at + at - locator_size ||
            tail_at + at - locator_size - end64_at < end64_size) {
            return std::nullopt;
        }
        // Read from the file again rather than from the tail, because this record may lie ahead of
        // the part already loaded.
        std::array<std::uint8_t, end64_size> e64{};
        if (!fileio::read_exactly(fd, end64_at, e64) || !magic_at(e64, 0, end64_magic) ||
            le32(e64, 16) != 0 || le32(e64, 20) != 0 || le64(e64, 24) != le64(e64, 32)) {
            return std::nullopt;
        }
        // All three numbers are taken from here, including those that fitted the smaller record.
        d.entries = le64(e64, 32);
        d.size = le64(e64, 40);
        d.offset = le64(e64, 48);
        d.ends_at = end64_at;
    }
    // Laid out as written: the directory right before the end record(s). Anything else
    // (data ahead of the archive, say) is left to libarchive.
    if (d.offset > d.ends_at || d.ends_at - d.offset != d.size || d.size > directory_max ||
        d.entries > d.size / central_size) {
        return std::nullopt;
    }
    // The checks above bound what read_directory allocates: the directory lies inside the file and
    // is at most 64 MiB, and at 46 bytes or more per record that is no more than 1458888 entries.
    return d;
}

// The zip64 extra record's numbers replace those of the central record that are all
// ones, in this order.
bool apply_zip64(std::span<const std::uint8_t> extra, member& m, bool size64, bool packed64,
                 bool header64) {
    // Extra data is a chain of records, each a 16-bit tag, a 16-bit length and that many bytes.
    // Fewer than four bytes left over are ignored.
    while (extra.size() >= 4) {
        const std::uint16_t tag = le16(extra, 0);
        const std::uint16_t length = le16(extra, 2);
        if (extra.size() - 4 < length) {
            return false;
        }
        const auto data = extra.subspan(4, length);
        if (tag == 0x0001) {
            std::size_t at = 0;
            for (auto [wanted, field] :
                 {std::pair{size64, &m.size}, std::pair{packed64, &m.packed_size},
                  std::pair{header64, &m.header}}) {
                // A number that fitted the central record has no slot here, so `at` stays put.
                // With only size and header wanted, size is read at 0 and header at 8.
                if (!wanted) {
                    continue;
                }
                // `at` grows by 8 only after this test has passed, so it never exceeds the data's
                // size and the subtraction cannot wrap.
                if (data.size() - at < 8) {
                    return false;
                }
                *field = le64(data, at);
                at += 8;
            }
            return true;
        }
        extra = extra.subspan(4 + std::size_t{length});
    }
    // Having no zip64 record is fine only when none of the three numbers needed one.
    return !size64 && !packed64 && !header64;
}

} // namespace

// Null means the layout is not one this code handles, or a read failed; one bad record refuses the
// whole directory. The members come back ordered by local header offset, not in directory order.
std::optional<std::vector<member>> read_directory(int fd, std::uint64_t file_size) {
    const auto place = find_directory(fd, file_size);
    if (!place) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> dir(static_cast<std::size_t>(place->size));
    if (!fileio::read_exactly(fd, place->offset, dir)) {
        return std::nullopt;
    }
    std::vector<member> members;
    members.reserve(static_cast<std::size_t>(place->entries));
    const std::span<const std::uint8_t> all(dir);
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < place->entries; ++i) {
        // The full fixed part must be present before its fields are read below; it also keeps the
        // next size check from wrapping.
        if (!magic_at(all, at, central_magic) || all.size() - at < central_size) {
            return std::nullopt;
        }
        const auto rec = all.subspan(at);
        const std::size_t name_size = le16(rec, 28);
        const std::size_t extra_size = le16(rec, 30);
        const std::size_t comment_size = le16(rec, 32);
        // The three lengths are 16-bit values, so their sum cannot overflow. The field at 34 is
        // the disk the member starts on, and only a single volume is accepted.
        if (rec.size() - central_size < name_size + extra_size + comment_size ||
            le16(rec, 34) != 0) {
            return std::nullopt;
        }
        member m;
        m.flags = le16(rec, 8);
        m.method = le16(rec, 10);
        m.crc = le32(rec, 16);
        m.packed_size = le32(rec, 20);
        m.size = le32(rec, 24);
        m.header = le32(rec, 42);
        const auto name = rec.subspan(central_size, name_size);
        m.name.assign(name.begin(), name.end());
        // The three comparisons are passed as plain bools, worked out before the call, so
        // overwriting the members' numbers inside it does not change which ones are wanted.
        if (!apply_zip64(rec.subspan(central_size + name_size, extra_size), m, m.size == 0xFFFFFFFF,
                         m.packed_size == 0xFFFFFFFF, m.header == 0xFFFFFFFF)) {
            return std::nullopt;
        }
        members.push_back(std::move(m));
        at += central_size + name_size + extra_size + comment_size;
    }
    // A stable sort keeps directory order between records that point at the same local header.
    std::stable_sort(members.begin(), members.end(),
                     [](const member& a, const member& b) { return a.header < b.header; });
    return members;
}

bool stored(const member& m) {
    return m.method == method_stored;
}

// A stored member must have equal sizes because read_stored hands out its packed bytes unchanged.
bool decodes(const member& m) {
    if ((m.flags & (flag_encrypted | flag_strong_encryption)) != 0) {
        return false;
    }
    return (m.method == method_stored && m.packed_size == m.size) || m.method == method_deflate;
}

#if defined(DISCCONV_ZIP_ISAL)

struct member_reader::inflater {
    inflater() { reset(); }
    // Selects raw deflate, without a gzip or zlib wrapper, which is how zip holds it. The checksum
    // is left to account().
    void reset() {
        isal_inflate_init(&state);
        state.crc_flag = ISAL_DEFLATE;
    }
    enum class result { more, finished, damaged };
    // Decodes from the front of `in` into the front of `out`, moving both past what it
    // took and gave.
    result run(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out) {
        // ISA-L counts in 32 bits, so a longer span is only partly offered; read_deflated loops
        // and offers the remainder on the next call.
        const auto in_size = static_cast<std::uint32_t>(
            std::min<std::size_t>(in.size(), std::numeric_limits<std::uint32_t>::max()));
        const auto out_size = static_cast<std::uint32_t>(
            std::min<std::size_t>(out.size(), std::numeric_limits<std::uint32_t>::max()));
        state.next_in = const_cast<std::uint8_t*>(in.data()); // ISA-L does not write it
        state.avail_in = in_size;
        state.next_out = out.data();
        state.avail_out = out_size;
        const int r = isal_inflate(&state);
        in = in.subspan(in_size - state.avail_in);
        // Both spans are advanced before the return code is looked at, so the caller can measure
        // progress by comparing sizes.
        out = out.subspan(out_size - state.avail_out);
        if (r != ISAL_DECOMP_OK) {
            return result::damaged;
        }
        // The return code alone does not tell the end of the stream; the block state does.
        return state.block_state == ISAL_BLOCK_FINISH ? result::finished : result::more;
    }
    inflate_state state{};
};

#else

struct member_reader::inflater {
    inflater() {
        // Negative window bits ask zlib for raw deflate with no header or trailer, here with the
        // largest window.
        if (inflateInit2(&z, -MAX_WBITS) != Z_OK) {
            throw std::bad_alloc();
        }
    }
    ~inflater() { inflateEnd(&z); }
    // zlib's internal state points back to its z_stream, so a copied one would not work, and both
    // copies would free the same memory.
    inflater(const inflater&) = delete;
    inflater& operator=(const inflater&) = delete;
    // Keeps the allocated state and the raw deflate setting, so one inflater serves many members.
    void reset() { inflateReset(&z); }
    enum class result { more, finished, damaged };
    result run(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out) {
        const auto in_size =
            static_cast<uInt>(std::min<std::size_t>(in.size(), std::numeric_limits<uInt>::max()));
        const auto out_size =
            static_cast<uInt>(std::min<std::size_t>(out.size(), std::numeric_limits<uInt>::max()));
        z.next_in = const_cast<Bytef*>(in.data()); // zlib does not write it
        z.avail_in = in_size;
        z.next_out = out.data();
        z.avail_out = out_size;
        const int r = ::inflate(&z, Z_NO_FLUSH);
        in = in.subspan(in_size - z.avail_in);
        out = out.subspan(out_size - z.avail_out);
        if (r == Z_STREAM_END) {
            return result::finished;
        }
        // Z_BUF_ERROR only says that no progress was possible with these buffers; read_deflated
        // decides whether that means the data is cut short.
        return r == Z_OK || r == Z_BUF_ERROR ? result::more : result::damaged;
    }
    z_stream z{};
};

#endif

member_reader::member_reader(int fd, std::uint64_t file_size)
    : fd_(fd), file_size_(file_size), inflater_(std::make_unique<inflater>()) {}

// Defined here because destroying `inflater_` needs the complete inflater type. The descriptor is
// not closed: it belongs to whoever opened it.
member_reader::~member_reader() = default;

// Prepares reading `m` from its first byte, dropping any member in progress. Only a pointer to `m`
// is kept, so it must stay in place until the last read of it.
bool member_reader::start(const member& m, std::string& error) {
    // Cleared first, so that after a failed start read() reports an error instead of continuing
    // with the previous member.
    m_ = nullptr;
    std::array<std::uint8_t, local_size> local{};
    if (m.header > file_size_ || !fileio::read_exactly(fd_, m.header, local) ||
        !magic_at(local, 0, local_magic)) {
        error = "damaged archive (no local header where the directory points)";
        return false;
    }
    // The name and extra lengths come from the local header, since its extra data may differ from
    // the directory's. A header at 1000 with a 9-byte name and 28 extra bytes puts the data at
    // 1067.
    const std::uint64_t data = m.header + local_size + le16(local, 26) + le16(local, 28);
    if (data > file_size_ || file_size_ - data < m.packed_size) {
        error = "truncated archive (the data runs past the end of the file)";
        return false;
    }
    m_ = &m;
    in_at_ = data;
    in_left_ = m.packed_size;
    out_ = 0;
    crc_ = 0;
    ended_ = false;
    // Drops packed bytes left over from the previous member, which would otherwise be fed to the
    // decoder first.
    in_view_ = {};
    if (m.method == method_deflate) {
        inflater_->reset();
        // Allocated on the first deflate member and then reused; a reader that meets only stored
        // members never needs it.
        if (in_.empty()) {
            in_.resize(packed_block);
        }
    }
    return true;
}

// Must get each produced byte once and in order, with `ended_` already updated: the running CRC is
// compared with the directory's only when the member has ended.
bool member_reader::account(std::span<const std::uint8_t> produced, std::string& error) {
    crc_ = hashing::crc32(crc_, produced);
    out_ += produced.size();
    if (ended_ && crc_ != m_->crc) {
        error = "damaged (CRC mismatch)";
        return false;
    }
    return true;
}

// Gives the number of bytes written to the front of `out`, less than asked when the member ends;
// reading on after the end gives 0.
std::optional<std::size_t> member_reader::read(std::span<std::uint8_t> out, std::string& error) {
    if (m_ == nullptr) {
        error = "read without a member";
        return std::nullopt;
    }
    return m_->method == method_stored ? read_stored(out, error) : read_deflated(out, error);
}

std::optional<std::size_t> member_reader::read_stored(std::span<std::uint8_t> out,
                                                      std::string& error) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), in_left_));
    if (!fileio::read_exactly(fd_, in_at_, out.first(n))) {
        error = "cannot be read from the archive";
        return std::nullopt;
    }
    in_at_ += n;
    in_left_ -= n;
    // Remembers whether the end was reached earlier, so later reads do not count or check again.
    // An empty member still gets its one CRC check, on the first read.
    const bool was_ended = ended_;
    ended_ = in_left_ == 0;
    if (!was_ended && !account(out.first(n), error)) {
        return std::nullopt;
    }
    return n;
}

std::optional<std::size_t> member_reader::read_deflated(std::span<std::uint8_t> out,
                                                        std::string& error) {
    std::span<std::uint8_t> rest = out;
    // When `out` fills up exactly at the last byte, the decoder may not have reported the end yet;
    // a later call with room in `out` then finds it, possibly producing nothing.
    while (!rest.empty() && !ended_) {
        // Refills only once the view is used up, because the view points into `in_` and the read
        // overwrites it. Unused input stays in the view between calls.
        if (in_view_.empty() && in_left_ != 0) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(in_.size(), in_left_));
            if (!fileio::read_exactly(fd_, in_at_, std::span(in_).first(n))) {
                error = "cannot be read from the archive";
                return std::nullopt;
            }
            in_at_ += n;
            in_left_ -= n;
            in_view_ = std::span<const std::uint8_t>(in_).first(n);
        }
        // run() moves `rest` forward, so the old span is kept to find the bytes just produced.
        const std::span<std::uint8_t> before = rest;
        const std::size_t in_before = in_view_.size();
        const auto r = inflater_->run(in_view_, rest);
        if (r == inflater::result::damaged) {
            error = "damaged (bad deflate data)";
            return std::nullopt;
        }
        // Set before account(), which checks the CRC only on the call that ends the member.
        ended_ = r == inflater::result::finished;
        const std::size_t produced = before.size() - rest.size();
        if (!account(before.first(produced), error)) {
            return std::nullopt;
        }
        // The decoder may still hold bits of what it took: only a call that moves
        // nothing shows the data is cut short (or stuck).
        if (!ended_ && produced == 0 && in_view_.size() == in_before) {
            // With no input left in the view or the file, the data stopped before its end marker;
            // otherwise the decoder is stuck on input it will not take.
            error = in_view_.empty() && in_left_ == 0 ? "damaged (the deflate data ends early)"
                                                      : "damaged (bad deflate data)";
            return std::nullopt;
        }
    }
    return out.size() - rest.size();
}

// Null on failure, with no reason given. `z` owns the file from the moment it is opened, so each
// early return closes it through the destructor.
std::unique_ptr<zip_file> zip_file::open(const std::string& path) {
    std::unique_ptr<zip_file> z(new zip_file);
    z->file_ = std::fopen(path.c_str(), "rb");
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(path, ec);
    if (z->file_ == nullptr || ec) {
        return nullptr;
    }
    const int fd = fileno(z->file_);
    auto members = read_directory(fd, size);
    if (!members) {
        return nullptr;
    }
    z->members_ = std::move(*members);
    z->file_size_ = size;
    z->reader_ = std::make_unique<member_reader>(fd, size);
    return z;
}

// Each reader has its own position, input buffer and decoder, and every file read names its
// offset, so readers can work on different members over one descriptor. They must not be used
// after this zip_file is gone, which closes it.
std::unique_ptr<member_reader> zip_file::new_reader() const {
    return std::make_unique<member_reader>(fileno(file_), file_size_);
}

zip_file::~zip_file() {
    // Null when open() could not open the file and drops the half-built object.
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

} // namespace archive_input::zip
