// Nero image reader. A Nero image holds the sectors of its tracks, a list of chunks
// that describes them, and a footer at the very end of the file giving the position
// of that list. All numbers are big-endian.
//
// Chunks, each an 8-byte header (four-character id, 32-bit body length) and a body:
//   "CUES"/"CUEX"  cue sheet (times as BCD minute/second/frame, or as LBA): creates tracks
//   "DAOI"/"DAOX"  track layout (32- or 64-bit positions): gives tracks their sectors
//   "ETNF"/"ETN2"  track-at-once session (32- or 64-bit positions): creates tracks with
//                  their sectors, one per entry
//   "TINF"         older track-at-once session, without start addresses
//   "SINF"         number of tracks in one session
//   "END!"         end of the list (length 0); chunks of any other id are skipped
//
// Every length, count and position comes from the file and may be hostile. The walk
// tests each chunk's end against the file size before looking at its body, so no body
// read leaves the file, and positions only ever grow, so the walk always ends. Bodies
// are read entry by entry; nothing is allocated by the size a length field claims. The
// list is read through a buffer of its own, so a walk over millions of tiny chunks (a
// zero-filled stretch is one empty chunk every 8 bytes) costs a copy per chunk, not a
// seek and a read. Each chunk does work in proportion to its own body, so the walk as a
// whole costs time in proportion to the file.
#include "nrg/nrg.hpp"

#include "bytes/bytes.hpp"
#include "fileio/read_at.hpp"
#include "msg/msg.hpp"
#include "track/source.hpp"
#include "track/track.hpp"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>
#include <unordered_set>

namespace {

using bytes::byte;
using bytes::field;
using bytes::from_bcd;
using bytes::read_be16;
using bytes::read_be32;
using bytes::read_be64;

// A four-character chunk id as one number, first character in the top byte.
constexpr std::uint32_t chunk_id(std::string_view id) {
    std::uint32_t v = 0;
    for (const char c : id) {
        v = v << 8 | static_cast<byte>(c);
    }
    return v;
}

static_assert(chunk_id("END!") == 0x454E4421);

// A fixed-size record as the span the byte-order helpers take.
template <std::size_t Size> std::span<const byte, Size> view(const std::array<byte, Size>& record) {
    return std::span<const byte, Size>(record);
}

// ---- Reading the chunk list -----------------------------------------------------------

// Reads the file at positions the walk chooses, through a buffer: a read inside the
// bytes fetched last is a copy. Shortfalls are reported as the stream reader reports
// them, with the path: the system's error, or the end of the file.
class list_input {
  public:
    list_input(std::FILE* stream, const char* path)
        : stream_(stream), fd_(fileno(stream)), path_(path) {}

    void seek(std::uint64_t position) { position_ = position; }

    bool read(std::span<byte> out) {
        std::size_t done = 0;
        while (done < out.size()) {
            if (position_ < start_ || position_ - start_ >= length_) {
                if (!fill()) {
                    msg_perror(path_);
                    return false;
                }
                if (length_ == 0) {
                    msg_read_failed(path_, nullptr);
                    return false;
                }
            }
            const auto at = static_cast<std::size_t>(position_ - start_);
            const std::size_t n = std::min(out.size() - done, length_ - at);
            std::memcpy(out.data() + done, buffer_.data() + at, n);
            done += n;
            position_ += n;
        }
        return true;
    }

  private:
    // Fetches the bytes from the current position on, as many as the buffer holds or
    // the file has; false on a system error.
    bool fill() {
        start_ = position_;
        length_ = 0;
        if (start_ > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
            return true; // beyond anything a file can hold: the end of the file
        }
        if (fd_ < 0) {
            // A stream with no descriptor: an image decoded on the fly.
            if (fseeko(stream_, static_cast<off_t>(start_), SEEK_SET) != 0) {
                return false;
            }
            length_ = std::fread(buffer_.data(), 1, buffer_.size(), stream_);
            return !std::ferror(stream_);
        }
        const std::optional<std::size_t> got = fileio::read_upto(fd_, start_, buffer_);
        if (!got) {
            return false;
        }
        length_ = *got;
        return true;
    }

    std::FILE* stream_;
    int fd_;
    const char* path_;
    std::uint64_t position_ = 0;
    std::uint64_t start_ = 0; // file position of buffer_[0]
    std::size_t length_ = 0;  // bytes of the buffer that hold file data
    std::array<byte, 64 * 1024> buffer_;
};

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
    const auto t = view(tail);
    const std::uint32_t low = read_be32(field<4, 8>(t));
    if (read_be32(field<4, 0>(t)) == chunk_id("NER5")) {
        // Once "NER5" matched, the 8-byte form is not looked for.
        if (read_be32(field<4, 4>(t)) != 0 || low == 0) {
            return false;
        }
    } else if (read_be32(field<4, 4>(t)) != chunk_id("NERO") || low == 0) {
        return false;
    }
    if (position != nullptr) {
        *position = low;
    }
    return true;
}

// ---- State of one walk ----------------------------------------------------------------

struct session_state {
    std::uint32_t counted = 0;      // tracks put into sessions by the SINF chunks so far
    std::uint64_t number = 0;       // SINF chunks met so far: the session the next one fills
    track* last_counted = nullptr;  // the last of the counted tracks, null before any
    std::uint32_t created = 0;      // tracks the chunks have created
    const char* open_tao = nullptr; // id of a track-at-once chunk since the last SINF
};

// Track-at-once tracks so far, over every session: they follow one another in the file
// and on the disc.
struct tao_state {
    std::uint32_t tracks = 0;
    std::uint64_t data_end = 0; // file position just past the last track's data
    std::uint64_t lba_end = 0;  // start LBA just past the last track's sectors
};

struct walk_state {
    track_list& tracks;
    list_input& in;
    std::FILE* stream;
    const char* path;
    std::uint64_t file_size;
    session_state sessions;
    tao_state tao;
    unsigned last_number = 0; // of the track created last, by any chunk
    // File position just past the data of the track a layout entry placed last, over
    // every layout chunk: 0 only before the first track of the image.
    std::uint32_t dao_end = 0;
    std::unordered_set<const track*> tao_tracks; // the tracks track-at-once chunks made
};

// ---- Cue sheets -----------------------------------------------------------------------

constexpr std::uint32_t cue_entry_size = 8;
constexpr byte lead_out_track = 0xAA;

// Reads a "CUES" (`extended` false) or "CUEX" body of `length` bytes. Every index-1
// entry but the lead-out's creates a track.
bool nrg_parse_cuesx(walk_state& w, std::uint32_t length, bool extended) {
    const char letter = extended ? 'X' : 'S';
    // Entries come in pairs on disc (index 0 and index 1 of each track), hence 16.
    if (length < 16 || length % 16 != 0) {
        msg_error("Invalid CUE%c length\n", letter);
        return false;
    }
    const std::uint32_t entries = length / cue_entry_size;
    for (std::uint32_t i = 0; i < entries; ++i) {
        std::array<byte, cue_entry_size> e{};
        if (!w.in.read(e)) {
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
        const std::uint32_t fad =
            extended ? read_be32(field<4, 4>(view(e))) + 150u
                     : (from_bcd(e[5]) * 60 + from_bcd(e[6])) * 75 + from_bcd(e[7]);
        if (index != 0x01 || number == lead_out_track) {
            continue;
        }
        track* const t = track_create(w.tracks);
        if (t == nullptr) {
            return false;
        }
        ++w.sessions.created;
        t->number = static_cast<std::uint8_t>(from_bcd(number));
        w.last_number = t->number;
        t->ctrl = static_cast<std::uint8_t>(adr_ctrl >> 4);
        t->fad = fad;
    }
    return true;
}

bool parse_cues(walk_state& w, std::uint32_t length) {
    return nrg_parse_cuesx(w, length, false);
}
bool parse_cuex(walk_state& w, std::uint32_t length) {
    return nrg_parse_cuesx(w, length, true);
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

// The format of a layout entry's sectors. Some writers keep the cooked mode word (Mode 1,
// XA Form 1, Mode 2) for tracks they store raw; the 2352-byte sector size gives them away.
constexpr std::optional<sector_format> format_for_mode(std::uint16_t mode,
                                                       std::uint32_t sector_size) {
    if (sector_size == 2352 && (mode == 0x0000 || mode == 0x0200 || mode == 0x0300)) {
        return SECTOR_RAW_2352;
    }
    for (const auto& m : mode_table) {
        if (m.mode == mode) {
            return m.format;
        }
    }
    return std::nullopt;
}

static_assert(format_for_mode(0x0000, 2048) == SECTOR_MODE_1_2048);
static_assert(format_for_mode(0x0200, 2048) == SECTOR_XA_FORM_1_2048);
static_assert(format_for_mode(0x0300, 2336) == SECTOR_MODE_2_2336);
static_assert(format_for_mode(0x0500, 2352) == SECTOR_RAW_2352);
static_assert(format_for_mode(0x0600, 2352) == SECTOR_RAW_2352);
static_assert(format_for_mode(0x0700, 2352) == SECTOR_RAW_2352);
static_assert(format_for_mode(0x0F00, 2448) == SECTOR_RAW_2352);
static_assert(format_for_mode(0x1000, 2448) == SECTOR_RAW_2352);
static_assert(format_for_mode(0x1100, 2448) == SECTOR_RAW_2352);
static_assert(format_for_mode(0x0000, 2352) == SECTOR_RAW_2352);
static_assert(format_for_mode(0x0200, 2352) == SECTOR_RAW_2352);
static_assert(format_for_mode(0x0300, 2352) == SECTOR_RAW_2352);
static_assert(format_for_mode(0x0000, 2336) == SECTOR_MODE_1_2048); // refused by its size
static_assert(!format_for_mode(0x0100, 2352) && !format_for_mode(0x0400, 2352) &&
              !format_for_mode(0x0800, 2352));

constexpr std::uint32_t dao_header_size = 22;
constexpr std::uint32_t daoi_entry_size = 30;
constexpr std::uint32_t daox_entry_size = 42;

// One track layout entry as both forms share it: bytes 12-17, then three positions,
// 32-bit in DAOI and 64-bit in DAOX.
struct dao_entry {
    std::uint16_t sector_size;
    std::uint16_t mode;
    std::uint32_t index0; // where the track's pregap starts, when the writer stored it
    std::uint32_t start;  // the track's first sector
    std::uint32_t end;    // just past its last sector
    bool wide;            // DAOX with a non-zero upper half in any of its three positions
};

dao_entry decode_dao_entry(const std::array<byte, daox_entry_size>& raw, bool extended) {
    const auto e = view(raw);
    dao_entry d{};
    d.sector_size = read_be16(field<2, 12>(e));
    d.mode = read_be16(field<2, 14>(e));
    if (extended) {
        d.index0 = read_be32(field<4, 22>(e));
        d.start = read_be32(field<4, 30>(e));
        d.end = read_be32(field<4, 38>(e));
        d.wide = read_be32(field<4, 18>(e)) != 0 || read_be32(field<4, 26>(e)) != 0 ||
                 read_be32(field<4, 34>(e)) != 0;
    } else {
        d.index0 = read_be32(field<4, 18>(e));
        d.start = read_be32(field<4, 22>(e));
        d.end = read_be32(field<4, 26>(e));
        d.wide = false;
    }
    return d;
}

// The first track at or after `from` numbered `number`, or null. A layout chunk that
// succeeds gives the first track of its first number a source, and a track is given one
// only once, so at most 256 chunks search from the start of the list: the searches stay
// linear in the number of tracks.
track* find_track(track* from, unsigned number) {
    while (from != nullptr && from->number != number) {
        from = from->next;
    }
    return from;
}

// Reads a "DAOI" (`extended` false) or "DAOX" body of `length` bytes and attaches each
// described track's sectors, from the input stream itself.
bool nrg_parse_daoix(walk_state& w, std::uint32_t length, bool extended) {
    const char letter = extended ? 'X' : 'I';
    const std::uint32_t entry_size = extended ? daox_entry_size : daoi_entry_size;
    if (length < dao_header_size || (length - dao_header_size) % entry_size != 0) {
        msg_error("Invalid DAO%c length\n", letter);
        return false;
    }
    std::array<byte, dao_header_size> header{};
    if (!w.in.read(header)) {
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
    track* cursor = w.tracks.first();
    for (unsigned n = first; n <= last; ++n) {
        std::array<byte, daox_entry_size> raw{};
        if (!w.in.read(std::span<byte>(raw).first(entry_size))) {
            return false;
        }
        cursor = find_track(cursor, n);
        if (cursor == nullptr) {
            msg_error("Found DAO%c entry for non-existring track %u\n", letter, n);
            return false;
        }
        // Track-at-once tracks have their sectors already. Their numbers start from 1
        // when no disc-at-once session came before, so a layout after them finds them
        // first.
        if (w.tao_tracks.contains(cursor)) {
            msg_error("%s: DAO%c entry for track %u: a track-at-once chunk before the "
                      "disc-at-once layout already gave track %u its sectors\n",
                      w.path, letter, n, n);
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
        const auto format = format_for_mode(e.mode, e.sector_size);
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
        if (!track_data_from_file(cursor, *format, e.sector_size, w.stream, e.start,
                                  static_cast<std::int32_t>(sectors))) {
            return false;
        }
        // The bytes from index 0 to the start are the track's stored pregap, unless the
        // writer left index 0 unset or stale: then it points outside the hole between
        // this entry and the track before (in this chunk or an earlier one), and nothing
        // is borrowed from a neighbour.
        if (std::max<std::uint64_t>(w.dao_end, w.tao.data_end) <= e.index0 && e.index0 <= e.start) {
            cursor->stored_pregap = (e.start - e.index0) / e.sector_size;
        }
        w.dao_end = e.end;
    }
    return true;
}

bool parse_daoi(walk_state& w, std::uint32_t length) {
    return nrg_parse_daoix(w, length, false);
}
bool parse_daox(walk_state& w, std::uint32_t length) {
    return nrg_parse_daoix(w, length, true);
}

// ---- Track-at-once sessions -----------------------------------------------------------

// A track-at-once mode byte: how its sectors are stored, which format generates the
// empty sectors of its pregap, and whether it is a data track.
struct tao_mode {
    byte mode;
    sector_format format;
    std::uint32_t sector_size;
    sector_format gap;
    bool data;
};

// Raw data tracks get pregaps of their mode (Mode 1, or Mode 2 without a form); raw
// sectors of 2448 bytes carry 96 bytes of subchannel data, which are dropped.
constexpr std::array<tao_mode, 9> tao_modes{{
    {0x00, SECTOR_MODE_1_2048, 2048, SECTOR_MODE_1_2048, true},
    {0x02, SECTOR_XA_FORM_1_2048, 2048, SECTOR_XA_FORM_1_2048, true},
    {0x03, SECTOR_MODE_2_2336, 2336, SECTOR_MODE_2_2336, true},
    {0x05, SECTOR_RAW_2352, 2352, SECTOR_MODE_1_2048, true},
    {0x06, SECTOR_RAW_2352, 2352, SECTOR_MODE_2_2336, true},
    {0x07, SECTOR_RAW_2352, 2352, SECTOR_RAW_2352, false},
    {0x0F, SECTOR_RAW_2352, 2448, SECTOR_MODE_1_2048, true},
    {0x10, SECTOR_RAW_2352, 2448, SECTOR_RAW_2352, false},
    {0x11, SECTOR_RAW_2352, 2448, SECTOR_MODE_2_2336, true},
}};

constexpr const tao_mode* find_tao_mode(byte mode) {
    for (const auto& m : tao_modes) {
        if (m.mode == mode) {
            return &m;
        }
    }
    return nullptr;
}

static_assert(find_tao_mode(0x00)->sector_size == 2048 && find_tao_mode(0x00)->data);
static_assert(find_tao_mode(0x03)->format == SECTOR_MODE_2_2336);
static_assert(find_tao_mode(0x06)->sector_size == 2352 && find_tao_mode(0x06)->data);
static_assert(!find_tao_mode(0x07)->data && !find_tao_mode(0x10)->data);
static_assert(find_tao_mode(0x11)->sector_size == 2448);
static_assert(find_tao_mode(0x01) == nullptr && find_tao_mode(0x04) == nullptr &&
              find_tao_mode(0x08) == nullptr && find_tao_mode(0x12) == nullptr);

// The three entry forms: ETNF and ETN2 give each track's start LBA, TINF does not (its
// tracks follow one another without holes); ETN2 has 64-bit positions and may give the
// sector count.
struct tao_form {
    const char* id;
    std::uint32_t entry_size;
};
constexpr tao_form etnf_form{"ETNF", 20};
constexpr tao_form etn2_form{"ETN2", 32};
constexpr tao_form tinf_form{"TINF", 12};
constexpr std::uint32_t tao_entry_max = 32;

struct tao_entry {
    std::uint64_t offset;
    std::uint64_t length;
    byte mode;
    std::optional<std::uint32_t> lba;
    std::uint32_t sectors; // 0: not given
};

tao_entry decode_tao_entry(const tao_form& form, const std::array<byte, tao_entry_max>& raw) {
    const auto e = view(raw);
    if (form.entry_size == etn2_form.entry_size) {
        return {read_be64(field<8, 0>(e)), read_be64(field<8, 8>(e)), e[19],
                read_be32(field<4, 20>(e)), read_be32(field<4, 28>(e))};
    }
    // ETNF and TINF share the first twelve bytes; peers read the mode from the last.
    tao_entry d{read_be32(field<4, 0>(e)), read_be32(field<4, 4>(e)), e[11], std::nullopt, 0};
    if (form.entry_size == etnf_form.entry_size) {
        d.lba = read_be32(field<4, 12>(e));
    }
    return d;
}

// Every track burned track-at-once has a 150-sector pregap ahead of it on the disc, but
// only the tracks' own sectors are stored, and the start LBAs count those alone: track
// i (from 0 over the whole disc) lies at its start LBA + 150 * i. The first track's
// pregap is the disc's lead-in gap; every later one is generated.
constexpr std::uint32_t tao_pregap = 150;

// Reads a track-at-once body of `length` bytes: one track per entry, its sectors from
// the input stream, after the tracks of earlier sessions. Entries must lie inside the
// file in order, each after the one before in the file and on the disc.
bool parse_tao(walk_state& w, std::uint32_t length, const tao_form& form) {
    const char* const id = form.id;
    if (length == 0 || length % form.entry_size != 0) {
        msg_error("%s: Invalid %s length %" PRIu32 " (not a multiple of %" PRIu32 ")\n", w.path, id,
                  length, form.entry_size);
        return false;
    }
    for (std::uint32_t i = 0; i < length / form.entry_size; ++i) {
        std::array<byte, tao_entry_max> raw{};
        if (!w.in.read(std::span<byte>(raw).first(form.entry_size))) {
            return false;
        }
        const tao_entry e = decode_tao_entry(form, raw);
        tao_state& tao = w.tao;
        // Track-at-once tracks carry no numbers: they follow every track read so far,
        // disc-at-once ones included. Their addresses count track-at-once tracks only.
        const unsigned index = tao.tracks + 1;
        const unsigned number = w.last_number + 1;
        if (number > 99) {
            msg_error("%s: %s: more than 99 tracks\n", w.path, id);
            return false;
        }
        const tao_mode* const mode = find_tao_mode(e.mode);
        if (mode == nullptr) {
            msg_error("%s: %s track %u: unknown mode 0x%02x\n", w.path, id, number,
                      static_cast<unsigned>(e.mode));
            return false;
        }
        if (e.length > w.file_size || e.offset > w.file_size - e.length) {
            msg_error("%s: %s track %u: data (%" PRIu64 " bytes at %" PRIu64
                      ") lies beyond the end of the file\n",
                      w.path, id, number, e.length, e.offset);
            return false;
        }
        if (e.offset < tao.data_end) {
            msg_error("%s: %s track %u: data at %" PRIu64
                      " overlaps or precedes the track before, which ends at %" PRIu64 "\n",
                      w.path, id, number, e.offset, tao.data_end);
            return false;
        }
        // The size of a sector is the length over the count where an ETN2 entry gives
        // one, and must be the mode's; elsewhere the mode's size must divide the length.
        const std::uint64_t sectors = e.length / mode->sector_size;
        if (e.length == 0) {
            msg_error("%s: %s track %u: no data\n", w.path, id, number);
            return false;
        }
        if (e.length % mode->sector_size != 0 || (e.sectors != 0 && e.sectors != sectors)) {
            if (e.sectors != 0) {
                msg_error("%s: %s track %u: %" PRIu64 " bytes are not %" PRIu32
                          " sectors of %" PRIu32 " bytes (mode 0x%02x)\n",
                          w.path, id, number, e.length, e.sectors, mode->sector_size,
                          static_cast<unsigned>(e.mode));
            } else {
                msg_error("%s: %s track %u: %" PRIu64 " bytes are not a whole number of %" PRIu32
                          "-byte sectors (mode 0x%02x)\n",
                          w.path, id, number, e.length, mode->sector_size,
                          static_cast<unsigned>(e.mode));
            }
            return false;
        }
        const std::uint64_t lba = e.lba.value_or(tao.lba_end);
        if (lba < tao.lba_end) {
            msg_error("%s: %s track %u: start LBA %" PRIu64
                      " overlaps or precedes the track before, which ends at %" PRIu64 "\n",
                      w.path, id, number, lba, tao.lba_end);
            return false;
        }
        const std::uint64_t fad = lba + std::uint64_t{tao_pregap} * index;
        if (fad + sectors > std::numeric_limits<std::uint32_t>::max()) {
            msg_error("%s: %s track %u: start LBA %" PRIu64 " is out of range\n", w.path, id,
                      number, lba);
            return false;
        }

        track* const t = track_create(w.tracks);
        if (t == nullptr) {
            return false;
        }
        try {
            w.tao_tracks.insert(t);
        } catch (const std::bad_alloc&) {
            msg_oom();
            return false;
        }
        ++w.sessions.created;
        w.sessions.open_tao = id;
        t->number = static_cast<std::uint8_t>(number);
        t->ctrl = mode->data ? 4 : 0;
        t->fad = static_cast<std::uint32_t>(fad);
        // The classic fields describe the stored sectors, and mark the track as having a
        // source; the stretches are what is read.
        t->format = mode->format;
        t->sector_size = mode->sector_size;
        t->offset = e.offset;
        t->file = w.stream;
        if (index > 1 && !track_add_stretch(t, mode->gap, nullptr, 0, tao_pregap, true)) {
            return false;
        }
        auto source = source_from_stream(w.stream, e.offset, mode->sector_size);
        if (!source || !track_add_stretch(t, mode->format, std::move(source), 0,
                                          static_cast<std::uint32_t>(sectors))) {
            return false;
        }
        tao.tracks = index;
        w.last_number = number;
        tao.data_end = e.offset + e.length;
        tao.lba_end = lba + sectors;
    }
    return true;
}

bool parse_etnf(walk_state& w, std::uint32_t length) {
    return parse_tao(w, length, etnf_form);
}
bool parse_etn2(walk_state& w, std::uint32_t length) {
    return parse_tao(w, length, etn2_form);
}
bool parse_tinf(walk_state& w, std::uint32_t length) {
    return parse_tao(w, length, tinf_form);
}

// ---- Sessions -------------------------------------------------------------------------

constexpr std::uint32_t sinf_length = 4;

// Reads a "SINF" body: the next `count` tracks of the list, after those that earlier
// SINF chunks counted, form the next session. A track-at-once chunk is one session: its
// SINF must count all of its tracks.
bool parse_sinf(walk_state& w, std::uint32_t length) {
    session_state& state = w.sessions;
    if (length != sinf_length) {
        msg_error("Invalid SINF length\n");
        return false;
    }
    std::array<byte, sinf_length> body{};
    if (!w.in.read(body)) {
        return false;
    }
    const std::uint32_t count = read_be32(view(body));
    const std::uint32_t uncounted = state.created - state.counted;
    if (state.open_tao != nullptr && count < uncounted) {
        msg_error("%s: %s has %" PRIu32 " tracks not in a session, but SINF counts %" PRIu32 "\n",
                  w.path, state.open_tao, uncounted, count);
        return false;
    }
    state.open_tao = nullptr;
    // A count of 0 touches no track but still uses up a session number, wherever it
    // stands: before any track was counted, or after earlier SINF chunks counted some.
    if (count > 0) {
        track* t = state.last_counted != nullptr ? state.last_counted->next : w.tracks.first();
        // The session field has 8 bits: a hostile run of SINF chunks stops at 255
        // rather than wrapping round to a session that looks valid.
        const auto session = static_cast<std::uint8_t>(std::min<std::uint64_t>(state.number, 255));
        std::uint32_t assigned = 0;
        for (; t != nullptr && assigned < count; t = t->next, ++assigned) {
            t->session = session;
            state.last_counted = t;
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

bool parse_broken_end(walk_state&, std::uint32_t) {
    msg_error("Broken END! chunk found\n");
    return false;
}

// ---- The chunk walk -------------------------------------------------------------------

constexpr std::uint32_t chunk_header_size = 8;

struct chunk_kind {
    std::uint32_t id;
    bool (*parse)(walk_state& w, std::uint32_t length);
};

// The chunks the reader interprets. An END! of length 0 ends the walk before this table
// is consulted; one with a body is an error.
constexpr std::array<chunk_kind, 10> chunk_kinds{{
    {chunk_id("CUES"), parse_cues},
    {chunk_id("CUEX"), parse_cuex},
    {chunk_id("DAOI"), parse_daoi},
    {chunk_id("DAOX"), parse_daox},
    {chunk_id("ETNF"), parse_etnf},
    {chunk_id("ETN2"), parse_etn2},
    {chunk_id("TINF"), parse_tinf},
    {chunk_id("SINF"), parse_sinf},
    {chunk_id("END!"), parse_broken_end},
    {0, nullptr},
}};

constexpr const chunk_kind* find_chunk_kind(std::uint32_t id) {
    for (const auto& k : chunk_kinds) {
        if (k.parse != nullptr && k.id == id) {
            return &k;
        }
    }
    return nullptr;
}

static_assert(find_chunk_kind(chunk_id("ETN2"))->parse == parse_etn2);
static_assert(find_chunk_kind(chunk_id("MTYP")) == nullptr);
static_assert(find_chunk_kind(0) == nullptr);

} // namespace

bool nrg_check_file(std::FILE* stream) {
    return nrg_check_footer(stream, nullptr);
}

bool nrg_parse_and_add_tracks(track_list& tracks, std::FILE* stream, const char* path) {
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
    list_input in(stream, path);
    walk_state w{tracks, in, stream, path, file_size, {}, {}, 0, 0, {}};
    std::uint64_t position = list_position;
    for (;;) {
        in.seek(position);
        std::array<byte, chunk_header_size> header{};
        if (!in.read(header)) {
            return false;
        }
        const std::uint32_t id = read_be32(field<4, 0>(view(header)));
        const std::uint32_t length = read_be32(field<4, 4>(view(header)));
        if (id == chunk_id("END!") && length == 0) {
            return track_carry_stored_pregaps(tracks);
        }
        const std::uint64_t end = position + chunk_header_size + length;
        if (end >= file_size) {
            msg_error("Corrupt NRG5 footer\n");
            return false;
        }
        const chunk_kind* const kind = find_chunk_kind(id);
        if (kind != nullptr && !kind->parse(w, length)) {
            return false;
        }
        position = end;
    }
}
