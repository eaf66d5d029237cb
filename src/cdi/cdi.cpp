// DiscJuggler image reader. An image holds the sectors of every track from byte 0 on,
// one track after the other, then a descriptor of its sessions and tracks, and ends
// with an 8-byte footer giving the descriptor's layout version and position. Numbers
// are little-endian. Byte positions are carried in 64 bits, so that an image whose
// track data reaches 4 GiB is read at the right places.
#include "cdi/cdi.hpp"

#include "bytes/bytes.hpp"
#include "msg/msg.hpp"
#include "track/track.hpp"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <sys/types.h>

namespace {

static_assert(sizeof(off_t) >= 8, "image positions need 64-bit file offsets");

// Descriptor layout versions named in the footer.
constexpr std::uint32_t cdi_version_4 = 0x80000004;
constexpr std::uint32_t cdi_version_5 = 0x80000005;
constexpr std::uint32_t cdi_version_6 = 0x80000006; // header offset counts back from the end

constexpr std::size_t footer_size = 8;

// Every track descriptor carries this mark twice, right after its first piece.
constexpr std::array<std::uint8_t, 10> mark{0x00, 0x00, 0x01, 0x00, 0x00,
                                            0x00, 0xFF, 0xFF, 0xFF, 0xFF};

// The pieces of a track descriptor, read one after the other. Optional stretches that
// follow a piece are consumed unexamined.
constexpr std::size_t piece_a_size = 4;
constexpr std::size_t piece_a_extra = 8; // when the piece's word is not 0
constexpr std::size_t piece_b_size = 25; // two marks, 4 bytes, name length; the name follows
constexpr std::size_t piece_c_size = 23;
constexpr std::size_t piece_c_extra = 8;  // when the piece's last word is 0x80000000
constexpr std::size_t piece_d_size = 89;  // the track's geometry
constexpr std::size_t piece_e_size = 9;   // versions 5 and 6 only
constexpr std::size_t piece_e_extra = 78; // when the piece's last word is 0xFFFFFFFF
constexpr std::size_t trailer_v4 = 12;    // after each session's tracks
constexpr std::size_t trailer_v5 = 13;

constexpr std::uint32_t fad_of_lba0 = 150;

using bytes::read_le16;
using bytes::read_le32;

// Sector size and format of a track, by its sector size code and mode.
struct sector_layout {
    sector_format format;
    std::uint32_t size;
    const char* error; // set when the code and mode do not fit together
};

constexpr sector_layout refused(const char* error) {
    return {SECTOR_RAW_2352, 0, error};
}

constexpr const char* bad_audio = "Invalid sector size for audio track\n";
constexpr const char* bad_mode_1 = "Invalid sector size for mode 1 track\n";
constexpr const char* bad_mode_2 = "Invalid sector size for mode 2 track\n";

// Rows: sector size code 0 (2048 bytes), 1 (2336), 2 (2352). Columns: mode 0 (audio),
// 1, 2. Data tracks are only ever stored cooked; 2352-byte sectors are audio.
constexpr std::array<std::array<sector_layout, 3>, 3> layouts{{
    {{refused(bad_audio),
      {SECTOR_MODE_1_2048, 2048, nullptr},
      {SECTOR_XA_FORM_1_2048, 2048, nullptr}}},
    {{refused(bad_audio), refused(bad_mode_1), {SECTOR_MODE_2_2336, 2336, nullptr}}},
    {{{SECTOR_RAW_2352, 2352, nullptr}, refused(bad_mode_1), refused(bad_mode_2)}},
}};

constexpr sector_layout select_layout(std::uint8_t code, std::uint8_t mode) {
    if (code >= layouts.size()) {
        return refused("Unknown sector size encountered\n");
    }
    if (mode >= layouts[code].size()) {
        return refused("Invalid track mode\n");
    }
    return layouts[code][mode];
}

constexpr bool layout_is(sector_layout l, sector_format format, std::uint32_t size) {
    return l.error == nullptr && l.format == format && l.size == size;
}
constexpr bool refused_with(sector_layout l, std::string_view error) {
    return l.error != nullptr && error == l.error;
}
static_assert(layout_is(select_layout(0, 1), SECTOR_MODE_1_2048, 2048));
static_assert(layout_is(select_layout(0, 2), SECTOR_XA_FORM_1_2048, 2048));
static_assert(layout_is(select_layout(1, 2), SECTOR_MODE_2_2336, 2336));
static_assert(layout_is(select_layout(2, 0), SECTOR_RAW_2352, 2352));
static_assert(refused_with(select_layout(0, 0), "Invalid sector size for audio track\n"));
static_assert(refused_with(select_layout(1, 0), "Invalid sector size for audio track\n"));
static_assert(refused_with(select_layout(1, 1), "Invalid sector size for mode 1 track\n"));
static_assert(refused_with(select_layout(2, 1), "Invalid sector size for mode 1 track\n"));
static_assert(refused_with(select_layout(2, 2), "Invalid sector size for mode 2 track\n"));
static_assert(refused_with(select_layout(2, 3), "Invalid track mode\n"));
static_assert(refused_with(select_layout(3, 0), "Unknown sector size encountered\n"));
static_assert(refused_with(select_layout(255, 9), "Unknown sector size encountered\n"));

struct cdi_footer {
    std::uint32_t version = 0;
    // Where the descriptor starts; empty when a version 6 offset reaches back before
    // the start of the file, so that there is no descriptor to read.
    std::optional<std::uint64_t> header;
};

// Reads and validates the last 8 bytes of the file. Moves the stream position.
std::optional<cdi_footer> cdi_check_footer(std::FILE* stream) {
    std::array<std::uint8_t, footer_size> bytes{};
    if (fseeko(stream, -static_cast<off_t>(footer_size), SEEK_END) != 0 ||
        std::fread(bytes.data(), 1, bytes.size(), stream) != bytes.size()) {
        return std::nullopt;
    }
    const std::span<const std::uint8_t, footer_size> footer{bytes};
    cdi_footer result;
    result.version = read_le32(footer.subspan<0, 4>());
    const std::uint32_t offset = read_le32(footer.subspan<4, 4>());
    if ((result.version != cdi_version_4 && result.version != cdi_version_5 &&
         result.version != cdi_version_6) ||
        offset == 0) {
        return std::nullopt;
    }
    if (result.version != cdi_version_6) {
        result.header = offset;
        return result;
    }
    // The footer has just been read, so the position is the file size.
    const off_t size = ftello(stream);
    if (size < 0) {
        return std::nullopt;
    }
    if (offset <= static_cast<std::uint64_t>(size)) {
        result.header = static_cast<std::uint64_t>(size) - offset;
    }
    return result;
}

// The second line after "Failed to parse CDI footer": where the footer falls short.
void explain_footer(std::FILE* stream, const char* path) {
    if (fseeko(stream, 0, SEEK_END) != 0) {
        return;
    }
    const off_t size = ftello(stream);
    if (size < 0) {
        return;
    }
    const auto end = static_cast<std::uint64_t>(size);
    std::array<std::uint8_t, footer_size> bytes{};
    if (end < footer_size || fseeko(stream, -static_cast<off_t>(footer_size), SEEK_END) != 0 ||
        std::fread(bytes.data(), 1, bytes.size(), stream) != bytes.size()) {
        msg_error("%s: at byte 0: the file is %" PRIu64 " bytes long, shorter than a footer\n",
                  path, end);
        return;
    }
    const std::span<const std::uint8_t, footer_size> footer{bytes};
    const std::uint32_t version = read_le32(footer.subspan<0, 4>());
    if (version != cdi_version_4 && version != cdi_version_5 && version != cdi_version_6) {
        msg_error("%s: at byte %" PRIu64 ": footer version 0x%08" PRIX32
                  " is not 0x80000004, 0x80000005 or 0x80000006\n",
                  path, end - footer_size, version);
    } else {
        msg_error("%s: at byte %" PRIu64 ": the footer gives the descriptor position 0\n", path,
                  end - 4);
    }
}

// Sequential reads of the descriptor. Every short read is reported with the image's
// path and fails.
class descriptor_reader {
  public:
    descriptor_reader(std::FILE* stream, const char* path, std::uint64_t start)
        : stream_(stream), path_(path), position_(start) {}

    bool read(std::span<std::uint8_t> out) {
        if (std::fread(out.data(), 1, out.size(), stream_) != out.size()) {
            msg_read_failed(path_, stream_);
            return false;
        }
        position_ += out.size();
        return true;
    }

    // Skips by reading, so that a skip past the end of the file is reported like any
    // other short read instead of leaving the stream beyond the end unnoticed.
    bool skip(std::size_t count) {
        std::array<std::uint8_t, 256> sink{};
        while (count > 0) {
            const std::size_t part = std::min(count, sink.size());
            if (!read(std::span(sink).first(part))) {
                return false;
            }
            count -= part;
        }
        return true;
    }

    bool read_u16(std::uint16_t& value) {
        std::array<std::uint8_t, 2> b{};
        if (!read(b)) {
            return false;
        }
        value = read_le16(b);
        return true;
    }

    std::FILE* stream() const { return stream_; }
    const char* path() const { return path_; }
    // File position of the next byte to read.
    std::uint64_t position() const { return position_; }

  private:
    std::FILE* stream_;
    const char* path_;
    std::uint64_t position_;
};

// What the walk carries from one track descriptor to the next.
struct walk_state {
    std::uint32_t version = 0;
    std::uint8_t session = 0;
    std::uint8_t next_number = 1; // counts on across sessions
    // Where the next track's stretch of the image starts. Planning accepts at most 99
    // tracks, each at most 2^32 sectors of 2352 bytes, so for any disc that gets
    // converted the sum stays far below 2^64.
    std::uint64_t data_offset = 0;
};

// Reads one track descriptor and appends its track.
bool read_track(track_list& list, descriptor_reader& in, walk_state& walk) {
    std::array<std::uint8_t, piece_a_size> a{};
    if (!in.read(a) || (read_le32(std::span(a)) != 0 && !in.skip(piece_a_extra))) {
        return false;
    }

    const std::uint64_t b_at = in.position();
    std::array<std::uint8_t, piece_b_size> b{};
    if (!in.read(b)) {
        return false;
    }
    const std::span<const std::uint8_t, piece_b_size> bs{b};
    if (!std::ranges::equal(bs.subspan<0, 10>(), mark) ||
        !std::ranges::equal(bs.subspan<10, 10>(), mark)) {
        msg_error("Track start mark not identified\n");
        const bool first = !std::ranges::equal(bs.subspan<0, 10>(), mark);
        const std::uint8_t* found = b.data() + (first ? 0 : 10);
        std::array<char, 3 * mark.size() + 1> text{}; // "00 00 ... FF ", then cut
        for (std::size_t i = 0; i < mark.size(); ++i) {
            std::snprintf(text.data() + 3 * i, 4, "%02X ", unsigned{found[i]});
        }
        text[3 * mark.size() - 1] = '\0'; // the last space
        msg_error("%s: at byte %" PRIu64 ": track %u: the %s start mark reads %s, not 00 00 01 "
                  "00 00 00 FF FF FF FF\n",
                  in.path(), b_at + (first ? 0 : 10), unsigned{walk.next_number},
                  first ? "first" : "second", text.data());
        return false;
    }
    if (!in.skip(bs[24])) { // the track's file name
        return false;
    }

    std::array<std::uint8_t, piece_c_size> c{};
    if (!in.read(c) ||
        (read_le32(std::span(c).subspan<19, 4>()) == 0x80000000 && !in.skip(piece_c_extra))) {
        return false;
    }

    const std::uint64_t d_at = in.position();
    std::array<std::uint8_t, piece_d_size> d{};
    if (!in.read(d)) {
        return false;
    }
    const std::span<const std::uint8_t, piece_d_size> ds{d};
    const std::uint32_t pregap = read_le32(ds.subspan<2, 4>());
    const std::uint32_t length = read_le32(ds.subspan<6, 4>());
    const std::uint8_t mode = ds[16];
    const std::uint32_t lba = read_le32(ds.subspan<32, 4>());
    const std::uint32_t total = read_le32(ds.subspan<36, 4>());
    const std::uint8_t size_code = ds[56];
    const std::uint8_t ctrl = ds[60];

    track* const t = track_create(list);
    if (t == nullptr) {
        return false;
    }
    t->number = walk.next_number;
    t->session = walk.session;
    t->ctrl = ctrl;
    t->fad = lba + fad_of_lba0;

    const sector_layout layout = select_layout(size_code, mode);
    if (layout.error != nullptr) {
        msg_error("%s", layout.error);
        static constexpr std::array<const char*, 3> sizes{"2048", "2336", "2352"};
        if (size_code >= sizes.size()) {
            msg_error("%s: at byte %" PRIu64 ": track %u: sector size code %u is not 0 (2048 "
                      "bytes), 1 (2336) or 2 (2352)\n",
                      in.path(), d_at + 56, unsigned{t->number}, unsigned{size_code});
        } else if (mode >= layouts[size_code].size()) {
            msg_error("%s: at byte %" PRIu64 ": track %u: mode %u is not 0 (audio), 1 or 2\n",
                      in.path(), d_at + 16, unsigned{t->number}, unsigned{mode});
        } else {
            msg_error("%s: at byte %" PRIu64 ": track %u: %s-byte sectors (size code %u) do not "
                      "hold %s\n",
                      in.path(), d_at + 56, unsigned{t->number}, sizes[size_code],
                      unsigned{size_code},
                      mode == 0   ? "an audio track"
                      : mode == 1 ? "a mode 1 track"
                                  : "a mode 2 track");
        }
        return false;
    }
    // The count is passed on bit for bit: 0xFFFFFFFF arrives as -1, which is refused.
    const std::uint64_t first_sector = walk.data_offset + std::uint64_t{pregap} * layout.size;
    if (!track_data_from_file(t, layout.format, layout.size, in.stream(), first_sector,
                              static_cast<std::int32_t>(length))) {
        if (length == 0xFFFFFFFF) {
            msg_error("%s: at byte %" PRIu64 ": track %u: the sector count is 0xFFFFFFFF\n",
                      in.path(), d_at + 6, unsigned{t->number});
        }
        return false;
    }
    // The pregap's sectors are stored right before the track's own.
    t->stored_pregap = pregap;
    walk.data_offset += std::uint64_t{total} * layout.size;

    if (walk.version != cdi_version_4) {
        std::array<std::uint8_t, piece_e_size> e{};
        if (!in.read(e) ||
            (read_le32(std::span(e).subspan<5, 4>()) == 0xFFFFFFFF && !in.skip(piece_e_extra))) {
            return false;
        }
    }
    ++walk.next_number;
    return true;
}

} // namespace

bool cdi_check_file(std::FILE* stream) {
    return cdi_check_footer(stream).has_value();
}

bool cdi_parse_and_add_tracks(track_list& list, std::FILE* stream, const char* path) {
    const std::optional<cdi_footer> footer = cdi_check_footer(stream);
    if (!footer) {
        msg_error("Failed to parse CDI footer\n");
        explain_footer(stream, path);
        return false;
    }
    // A version 6 descriptor said to start before the file does has nothing to read:
    // reported like a read that finds the end of the file.
    if (!footer->header) {
        msg_read_failed(path, stream);
        return false;
    }
    if (fseeko(stream, static_cast<off_t>(*footer->header), SEEK_SET) != 0) {
        msg_perror(path);
        return false;
    }

    descriptor_reader in(stream, path, *footer->header);
    std::uint16_t sessions = 0;
    if (!in.read_u16(sessions)) {
        return false;
    }
    if (sessions == 0) {
        msg_error("No sessions in image\n");
        msg_error("%s: at byte %" PRIu64 ": the descriptor's session count is 0\n", path,
                  *footer->header);
        return false;
    }
    msg_info("Image has %u session(s)\n", unsigned{sessions});

    walk_state walk;
    walk.version = footer->version;
    for (unsigned s = 0; s < sessions; ++s) {
        const std::uint64_t count_at = in.position();
        std::uint16_t tracks = 0;
        if (!in.read_u16(tracks)) {
            return false;
        }
        if (tracks == 0) {
            msg_error("No tracks in session %u\n", s + 1);
            msg_error("%s: at byte %" PRIu64 ": session %u's track count is 0\n", path, count_at,
                      s + 1);
            return false;
        }
        msg_info("Session %u has %u track(s)\n", s + 1, unsigned{tracks});
        walk.session = static_cast<std::uint8_t>(s);
        for (unsigned k = 0; k < tracks; ++k) {
            if (!read_track(list, in, walk)) {
                return false;
            }
        }
        if (!in.skip(walk.version == cdi_version_4 ? trailer_v4 : trailer_v5)) {
            return false;
        }
    }
    return track_carry_stored_pregaps(list);
}
