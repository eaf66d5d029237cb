// Writes small Nero images for tests: track data, a chunk list (cue sheets, track
// layouts, session sizes, chunks of other ids, END!) and either footer form. Every
// piece can be built on its own, so a test can put together deliberately broken images.
#pragma once

#include "support.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace support {

// One chunk: four-character id and body. `length` replaces the body's real length in
// the header when set, for chunks that lie about their size.
struct nrg_chunk {
    std::string id;
    bytes body;
    std::optional<std::uint32_t> length;
};

// One 8-byte cue sheet entry as stored. `time` is written as-is, big-endian: use
// cues_time or cuex_time for a well-formed value.
struct nrg_cue_entry {
    std::uint8_t adr_ctrl = 0x01; // control nibble above, ADR below
    std::uint8_t track = 0;       // BCD; 0xAA for the lead-out
    std::uint8_t index = 1;
    std::uint32_t time = 0;
};

// 0x00MMSSFF in BCD for the FAD of `lba` (LBA + 150), as a CUES entry stores it.
std::uint32_t cues_time(std::int32_t lba);
// The LBA as a CUEX entry stores it.
std::uint32_t cuex_time(std::int32_t lba);
std::uint8_t to_bcd(unsigned value);

// One track layout entry. DAOI stores the low 32 bits of the positions; DAOX all 64.
struct nrg_dao_entry {
    std::uint16_t sector_size = 2352;
    std::uint16_t mode = 0x0700;
    std::uint64_t index0 = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

// Chunk builders. Bytes the reader does not interpret are filled with a marker value,
// so that a field read from the wrong place shows.
nrg_chunk cue_chunk(bool extended, const std::vector<nrg_cue_entry>& entries);
nrg_chunk dao_chunk(bool extended, std::uint8_t first, std::uint8_t last,
                    const std::vector<nrg_dao_entry>& entries);
nrg_chunk sinf_chunk(std::uint32_t tracks);

// The three forms of a track-at-once session: ETNF (32-bit positions, start LBA), ETN2
// (64-bit positions, start LBA, sector count) and TINF (32-bit positions only).
enum class nrg_tao_form { etnf, etn2, tinf };

// One track-at-once entry as stored. The mode byte goes to the low byte of its 32-bit
// word; ETNF and TINF store the low 32 bits of the positions.
struct nrg_tao_entry {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint8_t mode = 0x07;
    std::uint32_t lba = 0;     // ETNF and ETN2
    std::uint32_t sectors = 0; // ETN2
};
nrg_chunk tao_chunk(nrg_tao_form form, const std::vector<nrg_tao_entry>& entries);
nrg_chunk end_chunk();
bytes chunk_bytes(const nrg_chunk& chunk);

enum class nrg_version {
    v1, // "NERO" and a 32-bit position in the last 8 bytes
    v2, // "NER5" and a 64-bit position in the last 12 bytes
};

// The footer that ends the file. `position` replaces the chunk list's real position.
struct nrg_footer {
    nrg_version version = nrg_version::v2;
    std::optional<std::uint64_t> position;
};
bytes footer_bytes(const nrg_footer& footer, std::uint64_t chunk_list);

// `data`, then the chunks in order, then the footer pointing at the first chunk.
bytes nrg_image(const bytes& data, const std::vector<nrg_chunk>& chunks,
                const nrg_footer& footer = {});

// A well-formed disc, described per track.
struct nrg_track {
    std::uint8_t number = 1;
    std::uint8_t ctrl = 0;
    std::int32_t lba = 0;        // index 1; on a track-at-once disc, the stored start LBA
    std::uint16_t mode = 0x0700; // the track-at-once mode byte is its upper byte
    std::uint16_t sector_size = 2352;
    bytes data; // the stored sectors
    // Sectors at the start of `data` that are the track's stored pregap: index 0 lies at
    // `lba - pregap`, and the layout entry's index-0 position at the start of `data`.
    std::uint32_t pregap = 0;
    // The layout entry's index-0 position as stored, when a writer put something else
    // there (0, a stale value).
    std::optional<std::uint64_t> index0;
};

// A track of `sectors` sectors of `size` bytes, filled with a pattern from `seed`.
nrg_track nrg_filled_track(std::uint8_t number, std::uint8_t ctrl, std::int32_t lba,
                           std::uint32_t sectors, std::uint32_t seed, std::uint16_t mode = 0x0700,
                           std::uint16_t size = 2352);

struct nrg_disc {
    std::vector<std::vector<nrg_track>> sessions; // tracks of each session, in order
    bool extended = true;                         // CUEX and DAOX, else CUES and DAOI
    nrg_version version = nrg_version::v2;
    std::uint32_t lead_in = 0;    // filler bytes before the first track's data
    bool sinf = true;             // a SINF chunk after each session's layout
    std::vector<nrg_chunk> extra; // chunks of other ids, after each session's chunks
    // Burned track-at-once: one chunk of this form per session instead of a cue sheet
    // and a track layout. Numbers and control values are then not stored. ETN2 entries
    // give their sector counts.
    std::optional<nrg_tao_form> tao;
};

// The track data and the chunk list (END! included) of `disc`; the tracks' data follow
// each other from `disc.lead_in` on.
struct nrg_layout {
    bytes data;
    std::vector<nrg_chunk> chunks;
};
nrg_layout nrg_layout_of(const nrg_disc& disc);
bytes nrg_image(const nrg_disc& disc);

// Writes `disc` as `name` in `dir`; returns the path.
std::filesystem::path write_nrg(const std::filesystem::path& dir, const std::string& name,
                                const nrg_disc& disc);

} // namespace support
