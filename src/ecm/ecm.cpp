// ECM decoding. After the magic come records, each a header and a payload, then the end
// marker and the EDC of every decoded byte (little-endian). A header's first byte holds
// the type (bits 0-1), five count bits (2-6) and a "more" flag (7); each further byte
// seven count bits and the flag, the fifth six bits with no flag: 32 bits of count - 1,
// 0xFFFFFFFF marking the end. Counts of 2^31 and over are refused, and no shift ever
// passes 32 bits. Types:
//   0  literal bytes, stored as they are
//   1  Mode 1 sectors: 3 address bytes and 2048 data bytes give a whole 2352-byte sector
//   2  Mode 2 Form 1: 4 subheader bytes and 2048 data bytes give the 2336 bytes after
//      a sector's header
//   3  Mode 2 Form 2: 4 subheader bytes and 2324 data bytes give the same 2336 bytes
// A raw Mode 2 sector's sync and header are a literal record of their own.
#include "ecm/ecm.hpp"

#include "bytes/bytes.hpp"
#include "fileio/read_at.hpp"
#include "msg/msg.hpp"
#include "track/sector/sector.hpp"
#include "track/source.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <new>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

namespace ecm {

namespace {

constexpr std::uint32_t RAW = 2352;
constexpr std::array<std::uint8_t, 4> magic{'E', 'C', 'M', 0};
constexpr std::uint32_t end_marker = 0xFFFFFFFF;
constexpr std::uint32_t max_count = 0x80000000; // exclusive

// Payload and decoded bytes per unit, by type.
constexpr std::array<std::uint32_t, 4> unit_in{1, 3 + 2048, 4 + 2048, 4 + 2324};
constexpr std::array<std::uint32_t, 4> unit_out{1, 2352, 2336, 2336};
static_assert(unit_out[1] - unit_in[1] == 12 + 1 + 4 + 8 + 172 + 104);
static_assert(unit_out[2] - unit_in[2] == 4 + 4 + 172 + 104);
static_assert(unit_out[3] - unit_in[3] == 4 + 4);

constexpr std::array<std::uint8_t, 12> sync{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// The checksum over the decoded file is carried on unit by unit. The EDC register starts
// at zero and is never inverted, so it is linear: carrying register c over bytes B gives
// Z^|B|(c) xor EDC(B), where Z is one step over a zero byte. EDC(B) takes the fastest
// kernel; Z^|B| for the two unit sizes is a table lookup per register byte.
class edc_carry {
  public:
    edc_carry() {
        const std::array<std::uint8_t, 2352> zeros{};
        for (std::size_t u = 0; u < lengths.size(); ++u) {
            for (unsigned k = 0; k < 4; ++k) {
                for (std::uint32_t v = 0; v < 256; ++v) {
                    shift_[u][k][v] = edc_update(v << (8 * k), std::span(zeros).first(lengths[u]));
                }
            }
        }
    }

    std::uint32_t update(std::uint32_t c, std::span<const std::uint8_t> b) const {
        for (std::size_t u = 0; u < lengths.size(); ++u) {
            if (b.size() == lengths[u]) {
                const auto& t = shift_[u];
                return t[0][c & 0xFFu] ^ t[1][(c >> 8) & 0xFFu] ^ t[2][(c >> 16) & 0xFFu] ^
                       t[3][c >> 24] ^ edc_compute(b);
            }
        }
        return edc_update(c, b);
    }

  private:
    static constexpr std::array<std::uint32_t, 2> lengths{2352, 2336};
    std::array<std::array<std::array<std::uint32_t, 256>, 4>, 2> shift_{};
};

const edc_carry& carry() {
    static const edc_carry c;
    return c;
}

// A read-ahead window over the file, so that walking many small records costs few
// system calls.
class window {
  public:
    static constexpr std::size_t capacity = std::size_t{256} << 10;

    window(int fd) : fd_(fd), buf_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)) {}

    // Up to `n` (at most `capacity`) bytes at `pos`: fewer at the end of the file.
    // Nothing on a read error.
    std::optional<std::span<const std::uint8_t>> get(std::uint64_t pos, std::size_t n) {
        if (pos < start_ || pos + n > start_ + len_) {
            const auto got = fileio::read_upto(fd_, pos, std::span(buf_.get(), capacity));
            if (!got) {
                return std::nullopt;
            }
            start_ = pos;
            len_ = *got;
        }
        const std::size_t at = pos - start_;
        return std::span<const std::uint8_t>(buf_.get() + at,
                                             std::min(n, len_ - std::min(at, len_)));
    }

  private:
    int fd_;
    std::unique_ptr<std::uint8_t[]> buf_;
    std::uint64_t start_ = 0;
    std::size_t len_ = 0;
};

struct header {
    unsigned type = 0;
    std::uint32_t stored = 0; // count - 1, or the end marker
    unsigned length = 0;      // bytes of the header
};

// Parses a header from the bytes at its position; nothing when they are cut short or
// the header is malformed.
std::optional<header> parse_header(std::span<const std::uint8_t> b) {
    if (b.empty()) {
        return std::nullopt;
    }
    header h;
    h.type = b[0] & 3u;
    std::uint32_t value = (b[0] >> 2) & 0x1Fu;
    bool more = (b[0] & 0x80u) != 0;
    unsigned shift = 5;
    std::size_t i = 1;
    while (more) {
        if (i >= b.size() || i == 5) {
            return std::nullopt;
        }
        const std::uint8_t c = b[i++];
        if (shift == 26 && (c & 0xC0u) != 0) {
            return std::nullopt; // bits beyond the 32nd
        }
        value |= static_cast<std::uint32_t>(c & 0x7Fu) << shift;
        more = (c & 0x80u) != 0;
        shift += 7;
    }
    h.stored = value;
    h.length = static_cast<unsigned>(i);
    if (value != end_marker && value >= max_count - 1) {
        return std::nullopt;
    }
    return h;
}

std::string at_byte(const char* what, std::uint64_t pos) {
    std::array<char, 96> text{};
    std::snprintf(text.data(), text.size(), "%s at byte %" PRIu64, what, pos);
    return text.data();
}

// One record's place: its payload in the file and its decoded bytes.
struct record {
    std::uint64_t number = 0; // counted from the first
    std::uint64_t header_in = 0;
    std::uint64_t payload_in = 0;
    std::uint64_t out = 0;
    unsigned type = 0;
    std::uint64_t count = 0;
    bool end = false;

    std::uint64_t out_size() const { return count * unit_out[type]; }
    std::uint64_t next_in() const { return payload_in + count * unit_in[type]; }
};

// Reads the record whose header is at `in`.
bool read_record(window& w, std::uint64_t number, std::uint64_t in, std::uint64_t out, record& r,
                 std::string& error) {
    const auto bytes = w.get(in, 5);
    if (!bytes) {
        error = std::strerror(errno);
        return false;
    }
    const auto h = parse_header(*bytes);
    if (!h) {
        error = bytes->empty() ? "ECM file is cut short" : at_byte("Damaged ECM record", in);
        return false;
    }
    r = {number,
         in,
         in + h->length,
         out,
         h->type,
         std::uint64_t{h->stored} + 1,
         h->stored == end_marker};
    return true;
}

} // namespace

bool signature(std::span<const std::uint8_t> head) {
    return head.size() >= magic.size() && std::equal(magic.begin(), magic.end(), head.begin());
}

bool build_index(int fd, index& out, std::string& error) {
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) {
        error = std::strerror(errno);
        return false;
    }
    const auto file_size = static_cast<std::uint64_t>(end);
    std::array<std::uint8_t, 4> head{};
    if (!fileio::read_exactly(fd, 0, head) || !signature(head)) {
        error = "Not an ECM file";
        return false;
    }
    try {
        window w(fd);
        out = {};
        record r;
        r.payload_in = head.size();
        for (std::uint64_t n = 0;; ++n) {
            const std::uint64_t in = r.next_in();
            const std::uint64_t at = r.out + r.out_size();
            if (!read_record(w, n, in, at, r, error)) {
                return false;
            }
            if (r.end) {
                std::array<std::uint8_t, 4> edc{};
                if (!fileio::read_exactly(fd, r.payload_in, edc)) {
                    error = "ECM file is cut short";
                    return false;
                }
                out.edc = bytes::read_le32(std::span<const std::uint8_t, 4>(edc));
                out.size = at;
                return true;
            }
            if (r.next_in() > file_size) {
                error = "ECM file is cut short";
                return false;
            }
            if (n % index::records_per_mark == 0) {
                out.marks.push_back({in, at});
            }
        }
    } catch (const std::bad_alloc&) {
        error = "Out of memory!";
        return false;
    }
}

struct decoder::state {
    state(int fd, std::shared_ptr<const index> i) : idx(std::move(i)), w(fd) {}

    std::shared_ptr<const index> idx;
    window w;
    record cur;
    bool have_cur = false;
    // The last rebuilt unit: a Mode 1 sector, or a Mode 2 sector whose last 2336 bytes
    // are the unit.
    std::array<std::uint8_t, RAW> unit{};
    std::uint64_t unit_at = ~std::uint64_t{0}; // its payload's position; none yet
    std::uint64_t edc_pos = 0;                 // bytes summed so far
    std::uint32_t edc = 0;

    // Makes `cur` the record that holds decoded byte `pos` (< size).
    bool locate(std::uint64_t pos, std::string& error) {
        if (have_cur && pos >= cur.out && pos - cur.out < cur.out_size()) {
            return true;
        }
        const auto& marks = idx->marks;
        const auto m =
            std::upper_bound(marks.begin(), marks.end(), pos,
                             [](std::uint64_t p, const index::mark& x) { return p < x.out; }) -
            1;
        const auto first = static_cast<std::uint64_t>(m - marks.begin()) * index::records_per_mark;
        // Walk on from the current record when it lies between the mark and `pos`.
        if (!(have_cur && cur.number >= first && pos >= cur.out)) {
            if (!read_record(w, first, m->in, m->out, cur, error)) {
                return false;
            }
        }
        have_cur = true;
        while (pos - cur.out >= cur.out_size()) {
            if (!read_record(w, cur.number + 1, cur.next_in(), cur.out + cur.out_size(), cur,
                             error)) {
                return false;
            }
            if (cur.end) {
                have_cur = false;
                error = "ECM file changed while it was read";
                return false;
            }
        }
        return true;
    }

    // Rebuilds unit `u` of the current sector record into `unit`; its bytes.
    std::optional<std::span<const std::uint8_t>> rebuild(std::uint64_t u, std::string& error) {
        const std::uint64_t in = cur.payload_in + u * unit_in[cur.type];
        const raw_sector s(unit);
        const std::size_t skip = cur.type == 1 ? 0 : 16;
        if (in != unit_at) {
            const auto p = w.get(in, unit_in[cur.type]);
            if (!p || p->size() != unit_in[cur.type]) {
                error = p ? "ECM file is cut short" : std::strerror(errno);
                return std::nullopt;
            }
            const std::uint8_t* b = p->data();
            if (cur.type == 1) {
                std::copy(sync.begin(), sync.end(), unit.begin());
                std::copy_n(b, 3, unit.begin() + 12);
                unit[15] = 1;
                std::copy_n(b + 3, 2048, unit.begin() + 16);
                bytes::put_le32(s.subspan<2064, 4>(), edc_compute(s.first<2064>()));
                std::fill_n(unit.begin() + 2068, 8, std::uint8_t{0});
                add_ecc(s);
            } else {
                // The parity of a Mode 2 Form 1 sector leaves its header out: computed
                // over four zero bytes in its place.
                std::fill_n(unit.begin() + 12, 4, std::uint8_t{0});
                std::copy_n(b, 4, unit.begin() + 16);
                std::copy_n(b, 4, unit.begin() + 20);
                if (cur.type == 2) {
                    std::copy_n(b + 4, 2048, unit.begin() + 24);
                    bytes::put_le32(s.subspan<2072, 4>(), edc_compute(s.subspan<16, 2056>()));
                    add_ecc(s);
                } else {
                    std::copy_n(b + 4, 2324, unit.begin() + 24);
                    bytes::put_le32(s.subspan<2348, 4>(), edc_compute(s.subspan<16, 2332>()));
                }
            }
            unit_at = in;
        }
        return std::span<const std::uint8_t>(unit).subspan(skip);
    }

    // Sums the bytes at `pos` into the checksum when they continue what was summed.
    void sum(std::uint64_t pos, std::span<const std::uint8_t> b) {
        if (pos > edc_pos || pos + b.size() <= edc_pos) {
            return;
        }
        edc = carry().update(edc, b.subspan(edc_pos - pos));
        edc_pos = pos + b.size();
    }

    bool read(std::uint64_t pos, std::span<std::uint8_t> out, std::string& error) {
        while (!out.empty()) {
            if (pos >= idx->size) {
                error = "Incomplete read from input file";
                return false;
            }
            if (!locate(pos, error)) {
                return false;
            }
            const std::uint64_t off = pos - cur.out;
            std::span<const std::uint8_t> from;
            if (cur.type == 0) {
                const auto n =
                    std::min<std::uint64_t>({out.size(), cur.count - off, window::capacity});
                const auto p = w.get(cur.payload_in + off, static_cast<std::size_t>(n));
                if (!p || p->size() != n) {
                    error = p ? "ECM file is cut short" : std::strerror(errno);
                    return false;
                }
                from = *p;
            } else {
                const std::uint32_t size = unit_out[cur.type];
                const auto u = rebuild(off / size, error);
                if (!u) {
                    return false;
                }
                from = u->subspan(off % size);
                from = from.first(std::min(from.size(), out.size()));
            }
            std::copy(from.begin(), from.end(), out.begin());
            sum(pos, from);
            out = out.subspan(from.size());
            pos += from.size();
        }
        return true;
    }
};

decoder::decoder(int fd, std::shared_ptr<const index> idx)
    : s_(std::make_unique<state>(fd, std::move(idx))) {}
decoder::~decoder() = default;

std::uint64_t decoder::size() const {
    return s_->idx->size;
}

bool decoder::read(std::uint64_t pos, std::span<std::uint8_t> out, std::string& error) {
    return s_->read(pos, out, error);
}

std::uint64_t decoder::unchecked() const {
    return s_->idx->size - s_->edc_pos;
}

bool decoder::finish(std::string& error) {
    std::vector<std::uint8_t> scratch;
    while (s_->edc_pos < s_->idx->size) {
        const std::uint64_t pos = s_->edc_pos;
        try {
            scratch.resize(static_cast<std::size_t>(
                std::min<std::uint64_t>(std::size_t{64} << 10, s_->idx->size - pos)));
        } catch (const std::bad_alloc&) {
            error = "Out of memory!";
            return false;
        }
        if (!s_->read(pos, scratch, error)) {
            return false;
        }
    }
    if (s_->edc != s_->idx->edc) {
        error = "Decoded data does not match the ECM file's checksum";
        return false;
    }
    return true;
}

namespace {

class ecm_source final : public sector_source {
  public:
    ecm_source(std::string path, std::shared_ptr<const index> idx, std::uint64_t offset,
               std::uint32_t stride)
        : path_(std::move(path)), idx_(std::move(idx)), offset_(offset), stride_(stride) {}
    ecm_source(const ecm_source&) = delete;
    ecm_source& operator=(const ecm_source&) = delete;
    ~ecm_source() override {
        decoder_.reset();
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    bool open() override {
        if (fd_ >= 0) {
            return true;
        }
        fd_ = source_open_data_file(path_.c_str());
        if (fd_ < 0) {
            return false;
        }
        try {
            decoder_ = std::make_unique<decoder>(fd_, idx_);
        } catch (const std::bad_alloc&) {
            msg_oom();
            return false;
        }
        return true;
    }

    std::uint32_t read(std::uint64_t first, std::span<std::uint8_t> slots,
                       const sector_placement& p, std::string& error) override {
        const auto count = static_cast<std::uint32_t>(slots.size() / RAW);
        std::string why;
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint64_t pos = 0;
            if (__builtin_mul_overflow(first + i, std::uint64_t{stride_}, &pos) ||
                __builtin_add_overflow(pos, offset_, &pos)) {
                error = "Failed to seek in input file";
                return i;
            }
            if (!decoder_->read(pos, slots.subspan(std::size_t{i} * RAW + p.offset, p.size), why)) {
                error = path_ + ": " + why;
                return i;
            }
        }
        // No whole sector left to read: what lies behind the last is summed now, and
        // the checksum checked, once the tracks have read the whole file in order.
        if (count > 0 && !checked_ && decoder_->unchecked() < stride_) {
            checked_ = true;
            if (decoder_->finish(why)) {
                return count;
            }
            error = path_ + ": " + why;
            return count - 1;
        }
        return count;
    }

    const std::string* data_file() const override { return &path_; }

  private:
    std::string path_;
    std::shared_ptr<const index> idx_;
    std::uint64_t offset_;
    std::uint32_t stride_;
    int fd_ = -1;
    std::unique_ptr<decoder> decoder_;
    bool checked_ = false;
};

// One C stream's position over the shared decoder.
struct cookie {
    decoder* d;
    std::uint64_t pos = 0;
};

ssize_t cookie_read(void* c, char* buf, std::size_t size) {
    auto* k = static_cast<cookie*>(c);
    const std::uint64_t total = k->d->size();
    const std::size_t n =
        k->pos >= total ? 0
                        : static_cast<std::size_t>(std::min<std::uint64_t>(size, total - k->pos));
    std::string error;
    if (n > 0 && !k->d->read(k->pos, std::span(reinterpret_cast<std::uint8_t*>(buf), n), error)) {
        errno = EIO;
        return -1;
    }
    k->pos += n;
    return static_cast<ssize_t>(n);
}

int cookie_seek(void* c, off64_t* offset, int whence) {
    auto* k = static_cast<cookie*>(c);
    const auto total = static_cast<off64_t>(k->d->size());
    const off64_t base = whence == SEEK_SET   ? 0
                         : whence == SEEK_CUR ? static_cast<off64_t>(k->pos)
                                              : total;
    off64_t to = 0;
    if (__builtin_add_overflow(base, *offset, &to) || to < 0) {
        errno = EINVAL;
        return -1;
    }
    k->pos = static_cast<std::uint64_t>(to);
    *offset = to;
    return 0;
}

int cookie_close(void* c) {
    delete static_cast<cookie*>(c);
    return 0;
}

} // namespace

std::shared_ptr<sector_source> source(std::string path, std::shared_ptr<const index> idx,
                                      std::uint64_t offset, std::uint32_t stride) {
    try {
        return std::make_shared<ecm_source>(std::move(path), std::move(idx), offset, stride);
    } catch (const std::bad_alloc&) {
        msg_oom();
        return nullptr;
    }
}

stream::stream(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

stream::~stream() {
    decoder_.reset();
    ::close(fd_);
}

std::unique_ptr<stream> stream::open(const char* path) {
    const int fd = source_open_data_file(path);
    if (fd < 0) {
        return nullptr;
    }
    std::unique_ptr<stream> s;
    try {
        s.reset(new stream(fd, path));
    } catch (const std::bad_alloc&) {
        ::close(fd);
        msg_oom();
        return nullptr;
    }
    std::string error;
    try {
        auto idx = std::make_shared<index>();
        if (!build_index(fd, *idx, error)) {
            msg_error("%s: %s\n", path, error.c_str());
            return nullptr;
        }
        s->index_ = idx;
        s->decoder_ = std::make_unique<decoder>(fd, std::move(idx));
    } catch (const std::bad_alloc&) {
        msg_oom();
        return nullptr;
    }
    return s;
}

std::FILE* stream::make_stream() {
    auto* c = new (std::nothrow) cookie{decoder_.get()};
    if (c == nullptr) {
        return nullptr;
    }
    const cookie_io_functions_t io{cookie_read, nullptr, cookie_seek, cookie_close};
    std::FILE* f = fopencookie(c, "rb", io);
    if (f == nullptr) {
        delete c;
    }
    return f;
}

bool stream::verify() {
    std::string error;
    if (!decoder_->finish(error)) {
        msg_error("%s: %s\n", path_.c_str(), error.c_str());
        return false;
    }
    return true;
}

} // namespace ecm
