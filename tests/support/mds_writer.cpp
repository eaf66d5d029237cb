/*
 * Lays out an MDS descriptor as a header, session records, track blocks, index entries, a name
 * block and the name, and writes the matching data file. All offsets are computed first, so
 * records can point forward to parts not yet filled. Data offsets add up session by session while
 * mds_data joins tracks in list order, so the two agree only if the tracks are listed in session
 * order.
 */
#include "mds_writer.hpp"

#include <cstring>

namespace support {

namespace {

// Stores the low `width` bytes of `v`, lowest first. The range must already lie inside `b`, as
// nothing here grows it.
void put_at(bytes& b, std::size_t at, std::uint64_t v, unsigned width) {
    for (unsigned i = 0; i < width; ++i) {
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

} // namespace

bytes mds_image(const mds_disc& disc) {
    constexpr std::size_t header = 0x58;
    constexpr std::size_t session_size = 24;
    constexpr std::size_t block_size = 80;
    constexpr std::size_t index_size = 8;
    // Per session: the A0, A1 and A2 points, then its tracks.
    std::vector<std::size_t> blocks_in(disc.sessions, 3);
    // Session numbers must run from 1 to disc.sessions, because they index this vector directly.
    for (const auto& t : disc.tracks) {
        ++blocks_in[t.session - 1];
    }
    std::size_t all_blocks = 0;
    for (const std::size_t n : blocks_in) {
        all_blocks += n;
    }
    // With one session and two tracks there are five blocks: blocks start at 88 + 24 = 112, index
    // entries at 112 + 400 = 512, the name block at 552 and the name at 568.
    const std::size_t blocks_at = header + session_size * disc.sessions;
    const std::size_t index_at = blocks_at + block_size * all_blocks;
    const std::size_t name_block_at = index_at + index_size * all_blocks;
    const std::size_t name_at = name_block_at + 16;
    // Everything starts as zero, so the code below sets only the fields that need a value.
    bytes b(name_at, 0);
    std::memcpy(b.data(), "MEDIA DESCRIPTOR", 16);
    b[0x10] = disc.version;
    b[0x11] = 5;
    put_at(b, 0x12, disc.medium, 2);
    put_at(b, 0x14, disc.sessions, 2);
    put_at(b, 0x16, 2, 4);
    put_at(b, 0x50, header, 4);

    std::size_t block = 0;
    std::uint64_t offset = 0; // in the data file
    for (unsigned s = 1; s <= disc.sessions; ++s) {
        std::vector<const mds_track*> tracks;
        for (const auto& t : disc.tracks) {
            if (t.session == s) {
                tracks.push_back(&t);
            }
        }
        const std::size_t sb = header + session_size * (s - 1);
        const std::uint32_t first_lba = tracks.empty() ? 0 : tracks.front()->lba;
        // The sector after the last track. `lba` is that of INDEX 01, so a stored pregap must not
        // count: LBA 1000 with 650 stored sectors, 150 of them pregap, ends at 1500.
        const std::uint32_t last_end =
            tracks.empty() ? 0
                           : tracks.back()->lba +
                                 static_cast<std::uint32_t>(tracks.back()->data.size() /
                                                            tracks.back()->sector_size) -
                                 (tracks.back()->pregap_stored ? tracks.back()->pregap : 0);
        // The first session starts 150 sectors before its first track, which is negative for LBA
        // 0: -150 is stored as 0xFFFFFF6A. Later sessions keep the LBA unchanged.
        put_at(
            b, sb + 0x00,
            static_cast<std::uint32_t>(static_cast<std::int32_t>(first_lba) - (s == 1 ? 150 : 0)),
            4);
        put_at(b, sb + 0x04, last_end, 4);
        put_at(b, sb + 0x08, s, 2);
        b[sb + 0x0A] = static_cast<std::uint8_t>(blocks_in[s - 1]);
        b[sb + 0x0B] = 3;
        put_at(b, sb + 0x0C, tracks.empty() ? 0 : tracks.front()->number, 2);
        put_at(b, sb + 0x0E, tracks.empty() ? 0 : tracks.back()->number, 2);
        // `block` still counts the blocks of earlier sessions here, so this points at the
        // session's own A0 block.
        put_at(b, sb + 0x14, blocks_at + block_size * block, 4);

        // The points come before the tracks, A0 carrying the first track number and A1 the last.
        // They use up block numbers too, leaving their index entries zero.
        for (unsigned p = 0xA0; p <= 0xA2; ++p, ++block) {
            const std::size_t at = blocks_at + block_size * block;
            b[at + 0x02] = 0x10;
            b[at + 0x04] = static_cast<std::uint8_t>(p);
            b[at + 0x09] =
                p == 0xA2
                    ? static_cast<std::uint8_t>((last_end + 150) / 4500)
                    : static_cast<std::uint8_t>(
                          tracks.empty() ? 0
                                         : (p == 0xA0 ? tracks.front() : tracks.back())->number);
        }
        for (const mds_track* t : tracks) {
            const std::size_t at = blocks_at + block_size * block;
            // Block and index entry share one number, so the track block can point to its entry
            // without a separate counter.
            const std::size_t ib = index_at + index_size * block;
            ++block;
            // Disc time runs 150 sectors ahead of the LBA, at 75 sectors a second. LBA 10000
            // becomes 10150, stored as minute 2, second 15, frame 25 in plain binary.
            const std::uint32_t fad = t->lba + 150;
            b[at + 0x00] = t->mode;
            b[at + 0x01] = t->subchannel;
            b[at + 0x02] = static_cast<std::uint8_t>(0x10 | t->control);
            b[at + 0x04] = static_cast<std::uint8_t>(t->number);
            b[at + 0x09] = static_cast<std::uint8_t>(fad / 4500);
            b[at + 0x0A] = static_cast<std::uint8_t>(fad / 75 % 60);
            b[at + 0x0B] = static_cast<std::uint8_t>(fad % 75);
            put_at(b, at + 0x0C, ib, 4);
            put_at(b, at + 0x10, t->sector_size, 2);
            b[at + 0x12] = 2;
            put_at(b, at + 0x24, t->lba, 4);
            const std::uint32_t stored =
                static_cast<std::uint32_t>(t->data.size() / t->sector_size);
            const std::uint32_t pregap_stored = t->pregap_stored ? t->pregap : 0;
            // Points at INDEX 01, past a stored pregap: 150 sectors of 2352 bytes move it 352800
            // bytes on. The index entry's length below leaves out the same sectors.
            put_at(b, at + 0x28, offset + std::uint64_t{pregap_stored} * t->sector_size, 8);
            put_at(b, at + 0x30, 1, 4);
            put_at(b, at + 0x34, name_block_at, 4);
            put_at(b, ib + 0, t->pregap, 4);
            put_at(b, ib + 4, stored - pregap_stored, 4);
            // Advances over all the stored bytes, pregap included, to where mds_data puts the next
            // track.
            offset += t->data.size();
        }
    }
    put_at(b, name_block_at, name_at, 4);
    b[name_block_at + 4] = disc.wide_name ? 1 : 0;
    // The name is appended after the fixed part, so its length shifts no offset. In wide form each
    // char gets a zero high byte, which is correct UTF-16LE for ASCII names, and the terminator is
    // two bytes.
    for (const char c : disc.name) {
        b.push_back(static_cast<std::uint8_t>(c));
        if (disc.wide_name) {
            b.push_back(0);
        }
    }
    b.push_back(0);
    if (disc.wide_name) {
        b.push_back(0);
    }
    return b;
}

bytes mds_data(const mds_disc& disc) {
    bytes out;
    for (const auto& t : disc.tracks) {
        out.insert(out.end(), t.data.begin(), t.data.end());
    }
    return out;
}

std::filesystem::path write_mds(const std::filesystem::path& dir, const std::string& name,
                                const mds_disc& disc, const std::string& data_name) {
    std::filesystem::create_directories(dir);
    // `data_name` is only the file written to disk; the descriptor carries disc.name, so the
    // caller has to keep the two matching.
    if (!data_name.empty()) {
        write_file(dir / data_name, mds_data(disc));
    }
    const auto path = dir / name;
    write_file(path, mds_image(disc));
    return path;
}

} // namespace support
