/*
 * Turns a per-track disc description into the bytes of a Nero image. nrg_layout_of walks the
 * sessions, appends each track's data to one growing buffer and takes the buffer's size before and
 * after as the positions that the chunk builders store big-endian. nrg_image then joins the chunks
 * behind that data and closes with a footer holding the data size, which is where the first chunk
 * begins. Positions count from the start of the file, so the lead-in filler goes into the buffer
 * before any track and nothing may be inserted ahead of it later.
 */
#include "nrg_writer.hpp"

#include <algorithm>
#include <stdexcept>

namespace support {

namespace {

// Fills bytes that the reader must not interpret.
constexpr std::uint8_t marker = 0x5A;

void put_fill(bytes& b, std::size_t count) {
    b.insert(b.end(), count, marker);
}

} // namespace

// Each decimal digit takes a nibble: 47 gives 4 * 16 + 7 = 0x47. Only 0 to 99 give valid BCD; 100
// would become 0xA0.
std::uint8_t to_bcd(unsigned value) {
    return static_cast<std::uint8_t>(value / 10 * 16 + value % 10);
}

std::uint32_t cues_time(std::int32_t lba) {
    // LBA 0 becomes FAD 150, which is 00:02:00 and is packed as 0x000200. LBA -150 gives 0 and is
    // the lowest input that does not wrap in the unsigned cast.
    const auto fad = static_cast<std::uint32_t>(lba + 150);
    const unsigned minute = fad / 4500;
    const unsigned second = fad / 75 % 60;
    const unsigned frame = fad % 75;
    return std::uint32_t{to_bcd(minute)} << 16 | std::uint32_t{to_bcd(second)} << 8 | to_bcd(frame);
}

std::uint32_t cuex_time(std::int32_t lba) {
    // Negative addresses keep their two's complement bits: -150 is stored as 0xFFFFFF6A.
    return static_cast<std::uint32_t>(lba);
}

nrg_chunk cue_chunk(bool extended, const std::vector<nrg_cue_entry>& entries) {
    nrg_chunk c{extended ? "CUEX" : "CUES", {}, std::nullopt};
    for (const auto& e : entries) {
        c.body.push_back(e.adr_ctrl);
        c.body.push_back(e.track);
        c.body.push_back(e.index);
        // Plain zero, not the marker. It brings the time word to offset 4 and the entry to 8
        // bytes.
        c.body.push_back(0);
        put_be32(c.body, e.time);
    }
    return c;
}

nrg_chunk dao_chunk(bool extended, std::uint8_t first, std::uint8_t last,
                    const std::vector<nrg_dao_entry>& entries) {
    nrg_chunk c{extended ? "DAOX" : "DAOI", {}, std::nullopt};
    // The tracks' entries start at offset 22, after this fill and the two track numbers. Each
    // takes 18 bytes and three positions: 42 bytes in DAOX, 30 in DAOI.
    put_fill(c.body, 20);
    c.body.push_back(first);
    c.body.push_back(last);
    for (const auto& e : entries) {
        put_fill(c.body, 12);
        put_be16(c.body, e.sector_size);
        put_be16(c.body, e.mode);
        put_fill(c.body, 2);
        for (const std::uint64_t position : {e.index0, e.start, e.end}) {
            if (extended) {
                put_be64(c.body, position);
            } else {
                put_be32(c.body, static_cast<std::uint32_t>(position));
            }
        }
    }
    return c;
}

nrg_chunk sinf_chunk(std::uint32_t tracks) {
    nrg_chunk c{"SINF", {}, std::nullopt};
    put_be32(c.body, tracks);
    return c;
}

nrg_chunk tao_chunk(nrg_tao_form form, const std::vector<nrg_tao_entry>& entries) {
    // Indexed by the enumerator's value, so the order must follow the declaration of nrg_tao_form.
    static constexpr const char* ids[] = {"ETNF", "ETN2", "TINF"};
    nrg_chunk c{ids[static_cast<int>(form)], {}, std::nullopt};
    // An entry takes 20 bytes as ETNF, 32 as ETN2 and 12 as TINF; the conditions below add the
    // fields that the shorter forms lack.
    for (const auto& e : entries) {
        if (form == nrg_tao_form::etn2) {
            put_be64(c.body, e.offset);
            put_be64(c.body, e.length);
        } else {
            put_be32(c.body, static_cast<std::uint32_t>(e.offset));
            put_be32(c.body, static_cast<std::uint32_t>(e.length));
        }
        put_fill(c.body, 3);
        c.body.push_back(e.mode);
        if (form != nrg_tao_form::tinf) {
            put_be32(c.body, e.lba);
            put_fill(c.body, 4);
        }
        if (form == nrg_tao_form::etn2) {
            put_be32(c.body, e.sectors);
        }
    }
    return c;
}

nrg_chunk end_chunk() {
    return {"END!", {}, std::nullopt};
}

bytes chunk_bytes(const nrg_chunk& chunk) {
    if (chunk.id.size() != 4) {
        throw std::invalid_argument("chunk id must have four characters");
    }
    bytes b(chunk.id.begin(), chunk.id.end());
    // An override changes this field alone. The body is still written whole, so the next chunk
    // stays where the real size puts it.
    put_be32(b, chunk.length.value_or(static_cast<std::uint32_t>(chunk.body.size())));
    b.insert(b.end(), chunk.body.begin(), chunk.body.end());
    return b;
}

bytes footer_bytes(const nrg_footer& footer, std::uint64_t chunk_list) {
    const std::uint64_t position = footer.position.value_or(chunk_list);
    bytes b;
    if (footer.version == nrg_version::v2) {
        b = {'N', 'E', 'R', '5'};
        put_be64(b, position);
    } else {
        b = {'N', 'E', 'R', 'O'};
        put_be32(b, static_cast<std::uint32_t>(position));
    }
    return b;
}

bytes nrg_image(const bytes& data, const std::vector<nrg_chunk>& chunks, const nrg_footer& footer) {
    bytes image = data;
    for (const auto& c : chunks) {
        const bytes b = chunk_bytes(c);
        image.insert(image.end(), b.begin(), b.end());
    }
    const bytes f = footer_bytes(footer, data.size());
    image.insert(image.end(), f.begin(), f.end());
    return image;
}

nrg_layout nrg_layout_of(const nrg_disc& disc) {
    nrg_layout layout;
    layout.data = pattern(disc.lead_in, 0xF111E5);
    for (const auto& session : disc.sessions) {
        if (session.empty()) {
            throw std::invalid_argument("a session needs a track");
        }
        if (disc.tao) {
            std::vector<nrg_tao_entry> entries;
            for (const auto& t : session) {
                const std::uint64_t start = layout.data.size();
                layout.data.insert(layout.data.end(), t.data.begin(), t.data.end());
                // Mode 0x0700 is stored as 0x07. The division drops a partial last sector and
                // needs a sector_size other than zero.
                entries.push_back({start, t.data.size(), static_cast<std::uint8_t>(t.mode >> 8),
                                   static_cast<std::uint32_t>(t.lba),
                                   static_cast<std::uint32_t>(t.data.size() / t.sector_size)});
            }
            layout.chunks.push_back(tao_chunk(*disc.tao, entries));
            if (disc.sinf) {
                layout.chunks.push_back(sinf_chunk(static_cast<std::uint32_t>(session.size())));
            }
            layout.chunks.insert(layout.chunks.end(), disc.extra.begin(), disc.extra.end());
            continue;
        }
        std::vector<nrg_cue_entry> cue;
        std::vector<nrg_dao_entry> dao;
        // The time format has to match the chunk id that cue_chunk picks, so both depend on
        // disc.extended.
        const auto time = [&](std::int32_t lba) {
            return disc.extended ? cuex_time(lba) : cues_time(lba);
        };
        // Cue sheet: a header entry, index 0 and index 1 of each track, the lead-out.
        cue.push_back({0x01, 0x00, 0x00, time(session.front().lba - 150)});
        std::int32_t lead_out = 0;
        for (const auto& t : session) {
            const auto adr_ctrl = static_cast<std::uint8_t>(t.ctrl << 4 | 1);
            const auto pregap = static_cast<std::int32_t>(t.pregap);
            cue.push_back({adr_ctrl, to_bcd(t.number), 0x00, time(t.lba - pregap)});
            cue.push_back({adr_ctrl, to_bcd(t.number), 0x01, time(t.lba)});
            const std::uint64_t index0 = layout.data.size();
            // Stored pregap sectors count as part of the data: with 2 of them at 2352 bytes, index
            // 1 lies 4704 bytes after index 0. Widening first keeps the product from overflowing
            // 32 bits.
            const std::uint64_t start = index0 + std::uint64_t{t.pregap} * t.sector_size;
            layout.data.insert(layout.data.end(), t.data.begin(), t.data.end());
            dao.push_back(
                {t.sector_size, t.mode, t.index0.value_or(index0), start, layout.data.size()});
            // The data begins at index 0, so its length counts from there: LBA 100 with a pregap
            // of 2 and 12 sectors ends at 110. Each track overwrites the value, which leaves the
            // end of the session's last track.
            lead_out = t.lba - pregap + static_cast<std::int32_t>(t.data.size() / t.sector_size);
        }
        // 0xAA is stored directly, as to_bcd could not produce it from a track number.
        cue.push_back({0x01, 0xAA, 0x01, time(lead_out)});
        layout.chunks.push_back(cue_chunk(disc.extended, cue));
        // The track numbers are plain binary here, while the cue sheet above holds them in BCD.
        layout.chunks.push_back(
            dao_chunk(disc.extended, session.front().number, session.back().number, dao));
        if (disc.sinf) {
            layout.chunks.push_back(sinf_chunk(static_cast<std::uint32_t>(session.size())));
        }
        layout.chunks.insert(layout.chunks.end(), disc.extra.begin(), disc.extra.end());
    }
    layout.chunks.push_back(end_chunk());
    return layout;
}

bytes nrg_image(const nrg_disc& disc) {
    const nrg_layout layout = nrg_layout_of(disc);
    // Without a set position, footer_bytes falls back to the size of the data.
    return nrg_image(layout.data, layout.chunks, {disc.version, std::nullopt});
}

std::filesystem::path write_nrg(const std::filesystem::path& dir, const std::string& name,
                                const nrg_disc& disc) {
    std::filesystem::create_directories(dir);
    const auto path = dir / name;
    write_file(path, nrg_image(disc));
    return path;
}

nrg_track nrg_filled_track(std::uint8_t number, std::uint8_t ctrl, std::int32_t lba,
                           std::uint32_t sectors, std::uint32_t seed, std::uint16_t mode,
                           std::uint16_t size) {
    nrg_track t;
    t.number = number;
    t.ctrl = ctrl;
    t.lba = lba;
    t.mode = mode;
    t.sector_size = size;
    t.data = pattern(std::size_t{sectors} * size, seed);
    return t;
}

} // namespace support
