// Nero image reader. A Nero image holds the sectors of its tracks, a list of chunks
// that describes them, and a footer at the very end of the file giving the position
// of that list. All numbers are big-endian.
//
// Chunks, each an 8-byte header (four-character id, 32-bit body length) and a body:
//   "CUES"/"CUEX"  cue sheet (times as BCD minute/second/frame, or as LBA): creates tracks
//   "DAOI"/"DAOX"  track layout (32- or 64-bit positions): gives tracks their sectors
//   "SINF"         number of tracks in one session
//   "END!"         end of the list (length 0); chunks of any other id are skipped
//
// Every length, count and position comes from the file and may be hostile. The walk
// tests each chunk's end against the file size before looking at its body, so no body
// read leaves the file, and positions only ever grow, so the walk always ends. Bodies
// are read entry by entry; nothing is allocated by the size a length field claims.
#include "nrg/nrg.hpp"

#include "msg/msg.hpp"
#include "track/track.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <sys/types.h>

namespace {

using byte = std::uint8_t;

std::uint16_t read_be16(std::span<const byte, 2> b) {
    return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
}

std::uint32_t read_be32(std::span<const byte, 4> b) {
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 |
           std::uint32_t{b[3]};
}

// The `N` bytes at offset `At` of a fixed-size record, as a span the readers above
// accept; a field outside the record does not compile.
template <std::size_t N, std::size_t At, std::size_t Size>
std::span<const byte, N> field(const std::array<byte, Size>& record) {
    static_assert(At + N <= Size);
    return std::span<const byte, Size>(record).template subspan<At, N>();
}

bool has_id(std::span<const byte, 4> b, std::string_view id) {
    return std::equal(b.begin(), b.end(), id.begin(), id.end(),
                      [](byte x, char c) { return x == static_cast<byte>(c); });
}

// BCD as written by the format: upper nibble times ten plus lower nibble, with no test
// that either nibble is a decimal digit.
constexpr std::uint32_t bcd(byte b) {
    return (b >> 4) * 10u + (b & 0x0Fu);
}

static_assert(bcd(0x59) == 59);
static_assert(bcd(0x1A) == 20);
static_assert(bcd(0xFF) == 165);

// Reads exactly `b.size()` bytes at the stream's position; a shortfall is reported with
// the path, as the end of the file or as the system's error.
bool read_exact(std::FILE* stream, const char* path, std::span<byte> b) {
    if (std::fread(b.data(), 1, b.size(), stream) != b.size()) {
        msg_read_failed(path, stream);
        return false;
    }
    return true;
}

// ---- Footer -------------------------------------------------------------------------

constexpr std::size_t footer_size = 12;

// Recognises the footer in the last 12 bytes: "NER5" with a 64-bit chunk-list position
// whose upper half must be 0, or "NERO" with a 32-bit one in the last 8 bytes. The
// position must not be 0. On success the stream stands at the end of the file.
bool nrg_check_footer(std::FILE* stream, std::uint32_t* position) {
    if (fseeko(stream, -static_cast<off_t>(footer_size), SEEK_END) != 0) {
        return false; // shorter than any footer
    }
    std::array<byte, footer_size> tail{};
    if (std::fread(tail.data(), 1, tail.size(), stream) != tail.size()) {
        return false;
    }
    const std::uint32_t low = read_be32(field<4, 8>(tail));
    if (has_id(field<4, 0>(tail), "NER5")) {
        // Once "NER5" matched, the 8-byte form is not looked for.
        if (read_be32(field<4, 4>(tail)) != 0 || low == 0) {
            return false;
        }
    } else if (!has_id(field<4, 4>(tail), "NERO") || low == 0) {
        return false;
    }
    if (position != nullptr) {
        *position = low;
    }
    return true;
}

// ---- Cue sheets -----------------------------------------------------------------------

constexpr std::uint32_t cue_entry_size = 8;
constexpr byte lead_out_track = 0xAA;

// Reads a "CUES" (`extended` false) or "CUEX" body of `length` bytes from the stream's
// position. Every index-1 entry but the lead-out's creates a track.
bool nrg_parse_cuesx(std::FILE* stream, const char* path, std::uint32_t length, bool extended) {
    const char letter = extended ? 'X' : 'S';
    // Entries come in pairs on disc (index 0 and index 1 of each track), hence 16.
    if (length < 16 || length % 16 != 0) {
        msg_error("Invalid CUE%c length\n", letter);
        return false;
    }
    const std::uint32_t entries = length / cue_entry_size;
    for (std::uint32_t i = 0; i < entries; ++i) {
        std::array<byte, cue_entry_size> e{};
        if (!read_exact(stream, path, e)) {
            return false;
        }
        const byte adr_ctrl = e[0];
        const byte number = e[1];
        const byte index = e[2];
        if (i == 0 && (number != 0x00 || index != 0x00)) {
            msg_error("Incorrect header of CUE%c chunk\n", letter);
            return false;
        }
        if (i == entries - 1 && (number != lead_out_track || index != 0x01)) {
            msg_error("Incorrect footer of CUE%c chunk\n", letter);
            return false;
        }
        // CUEX stores a signed LBA; FAD = LBA + 150 wraps in 32 bits (LBA -150 is FAD 0).
        const std::uint32_t fad = extended ? read_be32(field<4, 4>(e)) + 150u
                                           : (bcd(e[5]) * 60 + bcd(e[6])) * 75 + bcd(e[7]);
        if (index != 0x01 || number == lead_out_track) {
            continue;
        }
        track* const t = track_create();
        if (t == nullptr) {
            return false;
        }
        t->number = static_cast<std::uint8_t>(bcd(number));
        t->ctrl = static_cast<std::uint8_t>(adr_ctrl >> 4);
        t->fad = fad;
    }
    return true;
}

// ---- Track layouts --------------------------------------------------------------------

struct mode_entry {
    std::uint16_t mode;
    sector_format format;
};

// The mode word of a track layout entry and the sector format it stores. Raw modes,
// audio included, are copied in stored byte order: none maps to SECTOR_SWAP_2352.
constexpr std::array<mode_entry, 9> mode_table{{
    {0x0000, SECTOR_MODE_1_2048},
    {0x0200, SECTOR_XA_FORM_1_2048},
    {0x0300, SECTOR_MODE_2_2336},
    {0x0500, SECTOR_RAW_2352},
    {0x0600, SECTOR_RAW_2352},
    {0x0700, SECTOR_RAW_2352},
    {0x0F00, SECTOR_RAW_2352},
    {0x1000, SECTOR_RAW_2352},
    {0x1100, SECTOR_RAW_2352},
}};

constexpr std::optional<sector_format> format_for_mode(std::uint16_t mode) {
    for (const auto& m : mode_table) {
        if (m.mode == mode) {
            return m.format;
        }
    }
    return std::nullopt;
}

static_assert(format_for_mode(0x0000) == SECTOR_MODE_1_2048);
static_assert(format_for_mode(0x0200) == SECTOR_XA_FORM_1_2048);
static_assert(format_for_mode(0x0300) == SECTOR_MODE_2_2336);
static_assert(format_for_mode(0x0500) == SECTOR_RAW_2352);
static_assert(format_for_mode(0x0600) == SECTOR_RAW_2352);
static_assert(format_for_mode(0x0700) == SECTOR_RAW_2352);
static_assert(format_for_mode(0x0F00) == SECTOR_RAW_2352);
static_assert(format_for_mode(0x1000) == SECTOR_RAW_2352);
static_assert(format_for_mode(0x1100) == SECTOR_RAW_2352);
static_assert(!format_for_mode(0x0100) && !format_for_mode(0x0400) && !format_for_mode(0x0800));

constexpr std::uint32_t dao_header_size = 22;
constexpr std::uint32_t daoi_entry_size = 30;
constexpr std::uint32_t daox_entry_size = 42;

// One track layout entry as both forms share it: bytes 12-17, then three positions,
// 32-bit in DAOI and 64-bit in DAOX. The index-0 position is not used.
struct dao_entry {
    std::uint16_t sector_size;
    std::uint16_t mode;
    std::uint32_t start; // the track's first sector
    std::uint32_t end;   // just past its last sector
    bool wide;           // DAOX with a non-zero upper half in any of its three positions
};

dao_entry decode_dao_entry(const std::array<byte, daox_entry_size>& e, bool extended) {
    dao_entry d{};
    d.sector_size = read_be16(field<2, 12>(e));
    d.mode = read_be16(field<2, 14>(e));
    if (extended) {
        d.start = read_be32(field<4, 30>(e));
        d.end = read_be32(field<4, 38>(e));
        d.wide = read_be32(field<4, 18>(e)) != 0 || read_be32(field<4, 26>(e)) != 0 ||
                 read_be32(field<4, 34>(e)) != 0;
    } else {
        d.start = read_be32(field<4, 22>(e));
        d.end = read_be32(field<4, 26>(e));
        d.wide = false;
    }
    return d;
}

// The first track at or after `from` numbered `number`, or null.
track* find_track(track* from, unsigned number) {
    while (from != nullptr && from->number != number) {
        from = from->next;
    }
    return from;
}

// Reads a "DAOI" (`extended` false) or "DAOX" body of `length` bytes from the stream's
// position and attaches each described track's sectors, from the input stream itself.
bool nrg_parse_daoix(std::FILE* stream, const char* path, std::uint32_t length, bool extended) {
    const char letter = extended ? 'X' : 'I';
    const std::uint32_t entry_size = extended ? daox_entry_size : daoi_entry_size;
    if (length < dao_header_size || (length - dao_header_size) % entry_size != 0) {
        msg_error("Invalid DAO%c length\n", letter);
        return false;
    }
    std::array<byte, dao_header_size> header{};
    if (!read_exact(stream, path, header)) {
        return false;
    }
    const unsigned first = header[20];
    const unsigned last = header[21];
    if (last < first || last - first + 1 != (length - dao_header_size) / entry_size) {
        msg_error("Invalid length of DAO%c chunk\n", letter);
        return false;
    }

    // Entries follow the track list in ascending number: each search continues from
    // the track found for the entry before.
    track* cursor = track_get_first();
    for (unsigned n = first; n <= last; ++n) {
        std::array<byte, daox_entry_size> raw{};
        if (!read_exact(stream, path, std::span<byte>(raw).first(entry_size))) {
            return false;
        }
        cursor = find_track(cursor, n);
        if (cursor == nullptr) {
            msg_error("Found DAO%c entry for non-existring track %u\n", letter, n);
            return false;
        }
        const dao_entry e = decode_dao_entry(raw, extended);
        if (e.wide) {
            msg_error("Unexpected 64-bit value in DAOX\n");
            return false;
        }
        if (e.sector_size == 0 || e.start > e.end) {
            msg_error("Invalid sector size / data length\n");
            return false;
        }
        const auto format = format_for_mode(e.mode);
        if (!format) {
            msg_error("Unknown track mode 0x%04x\n", static_cast<unsigned>(e.mode));
            return false;
        }
        // Bytes left over after the last whole sector are ignored. Every size the track
        // layer accepts is at least 2048 bytes, so an accepted count stays below 2^21;
        // the cap only keeps a refused size's count from turning into the -1 that means
        // "unknown".
        const std::uint32_t sectors = std::min<std::uint32_t>(
            (e.end - e.start) / e.sector_size, std::numeric_limits<std::int32_t>::max());
        if (!track_data_from_file(cursor, *format, e.sector_size, stream, e.start,
                                  static_cast<std::int32_t>(sectors))) {
            return false;
        }
    }
    return true;
}

// ---- Sessions -------------------------------------------------------------------------

constexpr std::uint32_t sinf_length = 4;

struct session_state {
    std::uint32_t counted = 0; // tracks put into sessions by the SINF chunks so far
    std::uint64_t number = 0;  // SINF chunks met so far: the session the next one fills
};

// Reads a "SINF" body: the next `count` tracks of the list, after those that earlier
// SINF chunks counted, form the next session.
bool nrg_parse_sinf(std::FILE* stream, const char* path, std::uint32_t length,
                    session_state& state) {
    if (length != sinf_length) {
        msg_error("Invalid SINF length\n");
        return false;
    }
    std::array<byte, sinf_length> body{};
    if (!read_exact(stream, path, body)) {
        return false;
    }
    const std::uint32_t count = read_be32(body);
    // A count of 0 touches no track but still uses up a session number, wherever it
    // stands: before any track was counted, or after earlier SINF chunks counted some.
    if (count > 0) {
        track* t = track_get_first();
        for (std::uint32_t skip = state.counted; t != nullptr && skip > 0; --skip) {
            t = t->next;
        }
        std::uint32_t assigned = 0;
        // The session field has 8 bits: a hostile run of SINF chunks stops at 255
        // rather than wrapping round to a session that looks valid.
        const auto session = static_cast<std::uint8_t>(std::min<std::uint64_t>(state.number, 255));
        for (; t != nullptr && assigned < count; t = t->next, ++assigned) {
            t->session = session;
        }
        if (assigned < count) {
            msg_error("SINF specifies unexisting track(s)\n");
            return false;
        }
    }
    // Every track counted so far exists, so the total never exceeds the list's length.
    state.counted += count;
    ++state.number;
    return true;
}

// ---- The chunk walk -------------------------------------------------------------------

constexpr std::uint32_t chunk_header_size = 8;

} // namespace

bool nrg_check_file(std::FILE* stream) {
    return nrg_check_footer(stream, nullptr);
}

bool nrg_parse_and_add_tracks(std::FILE* stream, const char* path) {
    std::uint32_t list_position = 0;
    if (!nrg_check_footer(stream, &list_position)) {
        msg_error("Failed to parse NRG5 footer\n");
        return false;
    }
    const off_t file_end = ftello(stream);
    if (file_end < 0) {
        msg_perror(path);
        return false;
    }
    const auto file_size = static_cast<std::uint64_t>(file_end);

    // Chunk positions in the format are 32-bit (the footer refuses anything larger), but
    // the walk keeps them in 64 bits: in an image of 4 GiB or more a chunk that starts
    // below 4 GiB may end above it, and it is followed there rather than wrapped back to
    // the start. Every chunk but the terminating END! must end below the file size and
    // each next position lies at least 8 bytes further on, so the walk only moves
    // forward, never leaves the file and always ends.
    std::uint64_t position = list_position;
    session_state sessions;
    for (;;) {
        if (fseeko(stream, static_cast<off_t>(position), SEEK_SET) != 0) {
            msg_perror(path);
            return false;
        }
        std::array<byte, chunk_header_size> header{};
        if (!read_exact(stream, path, header)) {
            return false;
        }
        const auto id = field<4, 0>(header);
        const std::uint32_t length = read_be32(field<4, 4>(header));
        if (has_id(id, "END!") && length == 0) {
            return true;
        }
        const std::uint64_t end = position + chunk_header_size + length;
        if (end >= file_size) {
            msg_error("Corrupt NRG5 footer\n");
            return false;
        }

        bool ok = true;
        if (has_id(id, "CUES") || has_id(id, "CUEX")) {
            ok = nrg_parse_cuesx(stream, path, length, id[3] == 'X');
        } else if (has_id(id, "DAOI") || has_id(id, "DAOX")) {
            ok = nrg_parse_daoix(stream, path, length, id[3] == 'X');
        } else if (has_id(id, "SINF")) {
            ok = nrg_parse_sinf(stream, path, length, sessions);
        } else if (has_id(id, "END!")) {
            msg_error("Broken END! chunk found\n");
            ok = false;
        }
        if (!ok) {
            return false;
        }
        position = end;
    }
}
