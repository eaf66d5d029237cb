// Media descriptors, version 1, little-endian throughout. A header points at consecutive
// session blocks; each session block at its consecutive data blocks, one per point of
// the lead-in TOC. Blocks of points 1-99 are tracks: mode, control nibble, the LBA and
// the data-file offset of INDEX 01, the stored sector size, and an index block with the
// sectors before INDEX 01 (pregap) and from it (length). The sectors of a track's
// pregap lie in the data file just before its INDEX 01 when the file has room for them
// there, behind the previous track's sectors; otherwise they are not stored, and only
// a pregap inside a session is then generated (a session's first pregap is not part
// of the image). The data file's name is in a name block; "*.mdf" stands for the
// descriptor's own name with that extension.
//
// Every offset, count, length and name is outside input: each read is checked against
// the descriptor's size, each track against the data file's size and the track before.
// The counts are small (5 sessions of at most 255 blocks), so the work is bounded.
#include "mds/mds.hpp"

#include "bytes/bytes.hpp"
#include "fileio/locate.hpp"
#include "fileio/read_at.hpp"
#include "image/image.hpp"
#include "msg/msg.hpp"
#include "platform/paths.hpp"
#include "track/packed.hpp"
#include "track/source.hpp"
#include "track/track.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

namespace {

using bytes::byte;

constexpr std::array<byte, 16> signature{'M', 'E', 'D', 'I', 'A', ' ', 'D', 'E',
                                         'S', 'C', 'R', 'I', 'P', 'T', 'O', 'R'};

// Field positions.
namespace header_at {
constexpr std::size_t version = 0x10;
constexpr std::size_t medium = 0x12;
constexpr std::size_t sessions = 0x14;
constexpr std::size_t session_blocks = 0x50;
constexpr std::size_t size = 0x58;
} // namespace header_at
namespace session_at {
constexpr std::size_t blocks = 0x0A;
constexpr std::size_t block_offset = 0x14;
constexpr std::size_t size = 24;
} // namespace session_at
namespace block_at {
constexpr std::size_t mode = 0x00;
constexpr std::size_t subchannel = 0x01;
constexpr std::size_t adr_control = 0x02;
constexpr std::size_t point = 0x04;
constexpr std::size_t index_block = 0x0C;
constexpr std::size_t sector_size = 0x10;
constexpr std::size_t start_sector = 0x24;
constexpr std::size_t start_offset = 0x28;
constexpr std::size_t files = 0x30;
constexpr std::size_t name_block = 0x34;
constexpr std::size_t size = 80;
} // namespace block_at
namespace index_at {
constexpr std::size_t pregap = 0;
constexpr std::size_t length = 4;
constexpr std::size_t size = 8;
} // namespace index_at
namespace name_at {
constexpr std::size_t offset = 0;
constexpr std::size_t wide = 4;
constexpr std::size_t size = 16;
} // namespace name_at

static_assert(block_at::name_block + 4 <= block_at::size);
static_assert(session_at::block_offset + 4 == session_at::size);

constexpr std::uint32_t raw = 2352;
constexpr std::uint32_t subchannel_size = 96;
constexpr std::int64_t fad_of_lba0 = 150;
constexpr std::int64_t max_lba = image::max_fad - fad_of_lba0;
constexpr std::size_t max_name = 4096;

template <std::size_t N> std::uint64_t le(std::span<const byte> b, std::size_t at) {
    return bytes::read_le<N>(b.subspan(at).first<N>());
}

enum class kind { audio, mode1, mode2, form1, form2 };

// Only the low nibble of the mode byte tells the mode; writers differ in the high one.
std::optional<kind> kind_of(byte mode) {
    switch (mode & 0x0F) {
    case 0x9:
        return kind::audio;
    case 0xA:
        return kind::mode1;
    case 0x0:
    case 0x3:
    case 0x7:
    case 0x8:
    case 0xB:
    case 0xF:
        return kind::mode2;
    case 0xC:
        return kind::form1;
    case 0xD:
        return kind::form2;
    default:
        return std::nullopt;
    }
}

// How a stored sector of `size` bytes fills a raw sector, by mode.
std::optional<sector_format> stored_format(kind k, std::uint32_t size) {
    if (size == raw) {
        return SECTOR_RAW_2352;
    }
    switch (k) {
    case kind::audio:
        break;
    case kind::mode1:
        return size == 2048 ? std::optional(SECTOR_MODE_1_2048) : std::nullopt;
    case kind::mode2:
    case kind::form1:
    case kind::form2:
        if (size == 2048 && k != kind::form2) {
            return SECTOR_XA_FORM_1_2048;
        }
        if (size == 2336) {
            return SECTOR_MODE_2_2336;
        }
        if (size == 2324 && k != kind::form1) {
            return SECTOR_XA_FORM_2_2324;
        }
        break;
    }
    return std::nullopt;
}

// Generated sectors: silence for audio, empty sectors of the mode for data.
sector_format gap_format(kind k) {
    constexpr std::array<sector_format, 5> formats{SECTOR_RAW_2352, SECTOR_MODE_1_2048,
                                                   SECTOR_MODE_2_2336, SECTOR_XA_FORM_1_2048,
                                                   SECTOR_XA_FORM_2_2324};
    return formats[static_cast<std::size_t>(k)];
}

struct data_file {
    std::string path;
    std::uint64_t size = 0;                // decoded bytes, for a packed file
    decltype(packed_file::source) packed;  // set for a packed file
    std::shared_ptr<sector_source> source; // of the latest track read from it
    std::uint64_t base = 0;                // where that source's sector 0 is
    std::uint32_t stride = 0;
};

struct mds_track {
    unsigned number = 0;
    unsigned session = 0; // from 0
    std::uint8_t control = 0;
    kind k = kind::audio;
    sector_format format = SECTOR_RAW_2352;
    std::uint32_t stride = 0;
    std::int64_t lba = 0;
    std::uint64_t offset = 0;
    std::int64_t pregap = 0;
    std::int64_t length = 0;
    std::size_t file = 0; // into the data files
};

class parser {
  public:
    parser(std::FILE* stream, const char* mds) : fd_(fileno(stream)), mds_(mds) {}

    bool parse(track_list& out) {
        struct stat st {};
        if (fstat(fd_, &st) != 0) {
            msg_perror(mds_);
            return false;
        }
        size_ = static_cast<std::uint64_t>(st.st_size);
        return read_header() && read_sessions() && check_tracks() && add_tracks(out);
    }

  private:
    bool fail(const char* fmt, ...) DISCCONV_PRINTF(2, 3) {
        char text[4096 + 512]; // room for a path and its message
        std::va_list args;
        va_start(args, fmt);
        std::vsnprintf(text, sizeof text, fmt, args);
        va_end(args);
        msg_error("%s: %s\n", mds_, text);
        return false;
    }

    // `out.size()` bytes at `at`, which must lie inside the descriptor.
    bool read(std::uint64_t at, std::span<byte> out, const char* what) {
        if (at > size_ || size_ - at < out.size()) {
            return fail("The %s at offset %llu lies beyond the end of the descriptor", what,
                        static_cast<unsigned long long>(at));
        }
        if (!fileio::read_exactly(fd_, at, out)) {
            msg_perror(mds_);
            return false;
        }
        return true;
    }

    bool read_header() {
        std::array<byte, header_at::size> h{};
        if (!read(0, std::span(h).first(header_at::version + 1), "header")) {
            return false;
        }
        // Later versions keep the descriptor itself encrypted and compressed.
        if (h[header_at::version] != 1) {
            return fail("Version %u descriptors are not supported, only version 1",
                        h[header_at::version]);
        }
        if (!read(0, h, "header")) {
            return false;
        }
        const auto medium = le<2>(h, header_at::medium);
        if (medium >= 0x10 && medium <= 0x12) {
            return fail("DVD images are not supported");
        }
        if (medium > 2) {
            return fail("Unknown medium type 0x%02x", static_cast<unsigned>(medium));
        }
        sessions_ = static_cast<unsigned>(le<2>(h, header_at::sessions));
        if (sessions_ == 0 || sessions_ > image::max_sessions) {
            return fail("%u sessions: a disc has 1 to %zu", sessions_, image::max_sessions);
        }
        session_blocks_ = le<4>(h, header_at::session_blocks);
        return true;
    }

    bool read_sessions() {
        for (unsigned s = 0; s < sessions_; ++s) {
            std::array<byte, session_at::size> b{};
            if (!read(session_blocks_ + std::uint64_t{s} * session_at::size, b, "session block")) {
                return false;
            }
            const unsigned blocks = b[session_at::blocks];
            const std::uint64_t first = le<4>(b, session_at::block_offset);
            const std::size_t before = tracks_.size();
            for (unsigned i = 0; i < blocks; ++i) {
                if (!read_block(s, first + std::uint64_t{i} * block_at::size)) {
                    return false;
                }
            }
            if (tracks_.size() == before) {
                return fail("Session %u has no tracks", s + 1);
            }
        }
        return true;
    }

    bool read_block(unsigned session, std::uint64_t at) {
        std::array<byte, block_at::size> b{};
        if (!read(at, b, "track block")) {
            return false;
        }
        const unsigned point = b[block_at::point];
        if (point < 1 || point > 99) {
            return true; // the lead-in TOC's other points repeat what the tracks say
        }
        mds_track t;
        t.number = point;
        t.session = session;
        t.control = b[block_at::adr_control] & 0x0F;
        const auto k = kind_of(b[block_at::mode]);
        if (!k) {
            return fail("Track %02u: unknown mode 0x%02x", point, b[block_at::mode]);
        }
        t.k = *k;
        const byte subchannel = b[block_at::subchannel];
        if (subchannel != 0 && subchannel != 8) {
            return fail("Track %02u: unknown subchannel type %u", point, subchannel);
        }
        t.stride = static_cast<std::uint32_t>(le<2>(b, block_at::sector_size));
        const std::uint32_t extra = subchannel == 8 ? subchannel_size : 0;
        const auto format = t.stride < extra ? std::nullopt : stored_format(t.k, t.stride - extra);
        if (!format) {
            return fail("Track %02u: sectors of %u bytes do not fit its mode", point, t.stride);
        }
        t.format = *format;
        t.lba = static_cast<std::int32_t>(le<4>(b, block_at::start_sector));
        t.offset = le<8>(b, block_at::start_offset);

        const std::uint64_t index = le<4>(b, block_at::index_block);
        if (index == 0) {
            return fail("Track %02u has no index block", point);
        }
        std::array<byte, index_at::size> x{};
        if (!read(index, x, "index block")) {
            return false;
        }
        t.pregap = le<4>(x, index_at::pregap);
        t.length = le<4>(x, index_at::length);
        if (t.lba < 0 || t.lba > max_lba || t.pregap > max_lba || t.length > max_lba - t.lba) {
            return fail("Track %02u lies outside the disc", point);
        }
        if (t.length == 0) {
            return fail("Track %02u has no sectors", point);
        }
        const std::uint64_t files = le<4>(b, block_at::files);
        if (files == 0) {
            return fail("Track %02u names no data file", point);
        }
        if (files > 1) {
            return fail("Track %02u: data files split into parts are not supported", point);
        }
        if (!data_file_of(t, le<4>(b, block_at::name_block))) {
            return false;
        }
        const data_file& f = files_[t.file];
        if (t.offset > f.size || (f.size - t.offset) / t.stride < std::uint64_t(t.length)) {
            return fail("Track %02u: its sectors lie beyond the end of %s", point, f.path.c_str());
        }
        tracks_.push_back(t);
        return true;
    }

    // The name at `at`, 8-bit or UTF-16LE (written out as UTF-8), up to its NUL.
    bool read_name(std::uint64_t at, bool wide, std::string& name) {
        const std::size_t unit = wide ? 2 : 1;
        if (at > size_) {
            return fail("The data file name at offset %llu lies beyond the end of the descriptor",
                        static_cast<unsigned long long>(at));
        }
        // Read at once: the longest name allowed and its NUL, or what the file has.
        std::vector<byte> b(static_cast<std::size_t>(
            std::min<std::uint64_t>((max_name + 1) * unit, size_ - at) / unit * unit));
        if (!read(at, b, "data file name")) {
            return false;
        }
        const auto unit_at = [&](std::size_t i) {
            return wide ? b[2 * i] | std::uint32_t{b[2 * i + 1]} << 8 : std::uint32_t{b[i]};
        };
        const std::size_t units = b.size() / unit;
        for (std::size_t i = 0;; ++i) {
            if (i == max_name) {
                return fail("The data file name is longer than %zu characters", max_name);
            }
            if (i == units) {
                return fail("The data file name at offset %llu lies beyond the end of the "
                            "descriptor",
                            static_cast<unsigned long long>(at + i * unit));
            }
            std::uint32_t code = unit_at(i);
            if (code == 0) {
                return true;
            }
            if (wide && code >= 0xD800 && code <= 0xDFFF) {
                // A surrogate pair: the high half first.
                const std::uint32_t second = i + 1 < units ? unit_at(i + 1) : 0;
                if (code > 0xDBFF || second < 0xDC00 || second > 0xDFFF) {
                    return fail("Invalid UTF-16 in the data file name");
                }
                code = 0x10000 + ((code - 0xD800) << 10) + (second - 0xDC00);
                ++i;
            }
            if (code < 0x80) {
                name += static_cast<char>(code);
            } else if (code < 0x800) {
                name += static_cast<char>(0xC0 | code >> 6);
                name += static_cast<char>(0x80 | (code & 0x3F));
            } else if (code < 0x10000) {
                name += static_cast<char>(0xE0 | code >> 12);
                name += static_cast<char>(0x80 | (code >> 6 & 0x3F));
                name += static_cast<char>(0x80 | (code & 0x3F));
            } else {
                name += static_cast<char>(0xF0 | code >> 18);
                name += static_cast<char>(0x80 | (code >> 12 & 0x3F));
                name += static_cast<char>(0x80 | (code >> 6 & 0x3F));
                name += static_cast<char>(0x80 | (code & 0x3F));
            }
        }
    }

    // The path a name stands for: "*.ext" is the descriptor's name with that extension,
    // any other name is relative to the descriptor's folder.
    std::string candidate(std::string name) const {
        std::replace(name.begin(), name.end(), '\\', '/');
        if (name.starts_with("*.")) {
            std::string path = mds_;
            const std::size_t slash = path.find_last_of(platform::folder_separators);
            const std::size_t dot = path.rfind('.');
            if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
                path.erase(dot);
            }
            return path + name.substr(1);
        }
        return platform::is_absolute(name) ? name : fileio::folder_of(mds_) + name;
    }

    bool data_file_of(mds_track& t, std::uint64_t name_block) {
        if (const auto known = by_block_.find(name_block); known != by_block_.end()) {
            t.file = known->second;
            return true;
        }
        std::array<byte, name_at::size> b{};
        std::string name;
        if (!read(name_block, b, "name block") ||
            !read_name(le<4>(b, name_at::offset), b[name_at::wide] != 0, name)) {
            return false;
        }
        if (name.empty() || name == "*." || name.find('\0') != std::string::npos) {
            return fail("Track %02u names no data file", t.number);
        }
        const std::string path = candidate(name);
        int error = 0;
        std::string ambiguous;
        auto found = fileio::locate(path, error, ambiguous, folders_);
        if (!found && error == ENOENT && ambiguous.empty()) {
            found = packed_stand_in(path);
        }
        if (!found) {
            return fail("%s: %s", path.c_str(), fileio::locate_failure(error, ambiguous).c_str());
        }
        std::error_code ec;
        if (std::filesystem::equivalent(*found, mds_, ec)) {
            return fail("%s: the data file cannot be the descriptor itself", found->c_str());
        }
        data_file f;
        std::string failure;
        const fileio::unique_fd fd(fileio::open_measured(*found, f.size, failure));
        if (fd.get() < 0) {
            return fail("%s", failure.c_str());
        }
        // An ECM-packed file is read as the bytes it decodes to.
        if (auto packed = packed_probe(fd.get(), *found, failure)) {
            f.size = packed->size;
            f.packed = std::move(packed->source);
        } else if (!failure.empty()) {
            return fail("%s: %s", found->c_str(), failure.c_str());
        }
        f.path = *found;
        t.file = files_.size();
        files_.push_back(std::move(f));
        by_block_.emplace(name_block, t.file);
        return true;
    }

    bool check_tracks() {
        std::sort(tracks_.begin(), tracks_.end(),
                  [](const mds_track& a, const mds_track& b) { return a.number < b.number; });
        for (std::size_t i = 1; i < tracks_.size(); ++i) {
            const mds_track& p = tracks_[i - 1];
            const mds_track& t = tracks_[i];
            if (t.number == p.number) {
                return fail("Track %02u appears twice", t.number);
            }
            if (t.session < p.session) {
                return fail("Track %02u is in session %u, before track %02u's %u", t.number,
                            t.session + 1, p.number, p.session + 1);
            }
            if (t.lba < p.lba + p.length) {
                return fail("Track %02u starts at LBA %lld, inside track %02u", t.number,
                            static_cast<long long>(t.lba), p.number);
            }
        }
        return true;
    }

    // The source holding the data file's sector at `byte` for the track's stride, and
    // that sector's number in it: tracks of one stride that follow each other share one.
    std::shared_ptr<sector_source> source_of(const mds_track& t, std::uint64_t byte,
                                             std::uint64_t& first) {
        data_file& f = files_[t.file];
        if (!f.source || f.stride != t.stride || byte < f.base || (byte - f.base) % t.stride != 0) {
            f.source =
                f.packed ? f.packed(byte, t.stride) : source_from_path(f.path, byte, t.stride);
            f.stride = t.stride;
            f.base = byte;
        }
        first = (byte - f.base) / t.stride;
        return f.source;
    }

    bool add_tracks(track_list& out) {
        for (std::size_t i = 0; i < tracks_.size(); ++i) {
            const mds_track& x = tracks_[i];
            const mds_track* p = i == 0 ? nullptr : &tracks_[i - 1];
            // Disc addresses free before INDEX 01, and data-file bytes free before it.
            const std::int64_t room = p == nullptr ? x.lba : x.lba - (p->lba + p->length);
            const std::int64_t pregap = std::min(x.pregap, room);
            const std::uint64_t file_floor =
                p != nullptr && p->file == x.file
                    ? p->offset + static_cast<std::uint64_t>(p->length) * p->stride
                    : 0;
            const std::uint64_t pregap_bytes = static_cast<std::uint64_t>(pregap) * x.stride;
            const bool stored = x.offset >= pregap_bytes && x.offset - pregap_bytes >= file_floor;
            const bool first_of_session = p == nullptr || p->session != x.session;

            track* const t = track_create(out);
            if (t == nullptr) {
                return false;
            }
            t->number = static_cast<std::uint8_t>(x.number);
            t->ctrl = x.control;
            t->session = static_cast<std::uint8_t>(x.session);
            t->fad = static_cast<std::uint32_t>(x.lba + fad_of_lba0);
            t->format = x.format;
            t->sector_size = x.stride;
            const bool keep = pregap > 0 && stored;
            std::uint64_t first = 0;
            const auto source = source_of(x, keep ? x.offset - pregap_bytes : x.offset, first);
            if (!source) {
                return false;
            }
            bool added = true;
            if (keep) {
                added = track_add_stretch(t, x.format, source, first,
                                          static_cast<std::uint32_t>(pregap), true);
                first += static_cast<std::uint64_t>(pregap);
            } else if (pregap > 0 && !first_of_session) {
                added = track_add_stretch(t, gap_format(x.k), nullptr, 0,
                                          static_cast<std::uint32_t>(pregap), true);
            }
            if (!added || !track_add_stretch(t, x.format, source, first,
                                             static_cast<std::uint32_t>(x.length))) {
                return false;
            }
        }
        return true;
    }

    int fd_;
    const char* mds_;
    std::uint64_t size_ = 0;
    unsigned sessions_ = 0;
    std::uint64_t session_blocks_ = 0;
    std::vector<mds_track> tracks_;
    std::vector<data_file> files_;
    std::map<std::uint64_t, std::size_t> by_block_; // name block offset -> data file
    fileio::folder_listings folders_;
};

} // namespace

bool mds_check_file(std::FILE* stream) {
    std::array<byte, signature.size()> head{};
    return std::fread(head.data(), 1, head.size(), stream) == head.size() && head == signature;
}

bool mds_parse_and_add_tracks(track_list& tracks, std::FILE* stream, const char* path) {
    try {
        return parser(stream, path).parse(tracks);
    } catch (const std::bad_alloc&) {
        msg_oom();
        return false;
    }
}
