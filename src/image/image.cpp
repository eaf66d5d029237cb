// The header and TOC values in file order, and the parser that reads them back. The
// parser looks at no more than the first three blocks and checks everything it reads
// against the rules the planner and the writer follow, so that a caller may walk the
// regions it returns without testing them again.
#include "image/image.hpp"

#include "bytes/bytes.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

namespace image {

namespace {

using bytes::byte;
using bytes::field;

template <std::size_t Size> using record = std::span<byte, Size>;
template <std::size_t Size> using const_record = std::span<const byte, Size>;

// Control byte first, then the FAD in three big-endian bytes: control 0x41 at FAD 150 becomes 41
// 00 00 96. A default entry comes out as four 0xFF bytes, which get_entry turns back into one that
// is not present().
void put_entry(std::span<byte, toc_at::entry_size> at, const toc_entry& e) {
    at[toc_at::control] = e.control;
    bytes::put_be24(field<3, toc_at::fad>(at), e.fad);
}

// The number sits where a track entry has the top byte of its FAD. The two bytes after it must be
// zero, since parse_toc refuses anything else there.
void put_track(std::span<byte, toc_at::entry_size> at, const toc_track& t) {
    at[toc_at::control] = t.control;
    at[toc_at::number] = t.number;
    at[2] = at[3] = 0;
}

toc_entry get_entry(std::span<const byte, toc_at::entry_size> at) {
    return {at[toc_at::control], bytes::read_be24(field<3, toc_at::fad>(at))};
}

// True for an empty span as well.
bool all_zero(std::span<const byte> b) {
    return std::all_of(b.begin(), b.end(), [](byte x) { return x == 0; });
}

// Fails the parse with `why`.
struct failure {
    // Refers to the caller's string, so the object must not outlive it. The call returns false so
    // that a check can set the reason and leave in one statement.
    std::string& error;
    bool operator()(std::string why) const {
        error = std::move(why);
        return false;
    }
};

// Copies the fields into `h` first and judges them afterwards, so on failure `h` holds whatever
// was read. The count limits checked here are what lets the later steps index the session, region
// and TOC arrays by these counts.
bool parse_header(const_record<block_size> blk, header& h, const failure& fail) {
    const auto hb = blk.first<header_at::size>();
    h.magic = bytes::read_le32(field<4, header_at::magic>(hb));
    if (h.magic != magic) {
        return fail("not an image of this kind (bad magic)");
    }
    h.disc_type = hb[header_at::disc_type];
    h.toc_count = hb[header_at::toc_count];
    h.session_count = hb[header_at::session_count];
    h.region_count = hb[header_at::region_count];
    // Reads the unused slots too, because the checks further down require them to be zero.
    for (std::size_t i = 0; i < h.sessions.size(); ++i) {
        const auto e =
            hb.subspan(header_at::sessions + i * session_at::size).first<session_at::size>();
        h.sessions[i] = {e[session_at::number], bytes::read_be24(field<3, session_at::fad>(e))};
    }
    for (std::size_t i = 0; i < h.regions.size(); ++i) {
        const auto e =
            hb.subspan(header_at::regions + i * region_at::size).first<region_at::size>();
        h.regions[i] = {bytes::read_le32(field<4, region_at::start>(e)),
                        bytes::read_le32(field<4, region_at::block>(e))};
    }
    if (!all_zero(blk.subspan(header_at::size))) {
        return fail("non-zero bytes after the header");
    }
    if (h.toc_count < 1 || h.toc_count > max_tocs) {
        return fail("TOC count " + std::to_string(h.toc_count) + " is not 1 or 2");
    }
    if (h.session_count < 2 || h.session_count > max_sessions + 1) {
        return fail("session count " + std::to_string(h.session_count) + " is outside 2 to " +
                    std::to_string(max_sessions + 1));
    }
    if (h.region_count < 1 || h.region_count > max_regions) {
        return fail("region count " + std::to_string(h.region_count) + " is outside 1 to " +
                    std::to_string(max_regions));
    }
    // The stored count includes entry 0, the lead-out, so a count of 3 means two sessions. The
    // check above keeps this at 1 or more.
    const unsigned sessions = h.session_count - 1u;
    bool type_ok = false;
    // A second TOC decides the type before the sessions are looked at: a disc with two TOCs and
    // several sessions must be DISC_TYPE_DUAL_TOC, not DISC_TYPE_MULTISESSION.
    if (h.toc_count > 1) {
        type_ok = h.disc_type == DISC_TYPE_DUAL_TOC;
    } else if (sessions > 1) {
        type_ok = h.disc_type == DISC_TYPE_MULTISESSION;
    } else {
        type_ok = h.disc_type == DISC_TYPE_AUDIO || h.disc_type == DISC_TYPE_DATA;
    }
    if (!type_ok) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X", h.disc_type);
        return fail(std::string("disc type ") + hex + " does not match the TOC and session counts");
    }
    if (h.sessions[0].number != sessions) {
        return fail("the session table counts " + std::to_string(h.sessions[0].number) +
                    " sessions, the header " + std::to_string(sessions));
    }
    // Starts at 1 because entry 0 holds the number of sessions and the lead-out. Used entries must
    // be numbered 1, 2, 3 and so on without gaps.
    for (std::size_t k = 1; k < h.sessions.size(); ++k) {
        const session_entry& s = h.sessions[k];
        if (k > sessions) {
            if (s != session_entry{}) {
                return fail("session entry " + std::to_string(k) + " is filled but unused");
            }
            continue;
        }
        if (s.number != k) {
            return fail("session entry " + std::to_string(k) + " has number " +
                        std::to_string(s.number));
        }
        // Equal addresses pass; only a step backwards is refused.
        if (k > 1 && s.fad < h.sessions[k - 1].fad) {
            return fail("session " + std::to_string(k) + " starts before session " +
                        std::to_string(k - 1));
        }
    }
    // The session addresses do not decrease, so comparing with the last one covers them all.
    if (h.leadout() < h.sessions[sessions].fad) {
        return fail("the lead-out lies before the last session");
    }
    for (std::size_t r = h.region_count; r < h.regions.size(); ++r) {
        if (h.regions[r] != region_entry{}) {
            return fail("region entry " + std::to_string(r) + " is filled but unused");
        }
    }
    return true;
}

// Region sizes follow from the block numbers (each region fills whole blocks right
// after the previous one) and, for the last region, from the lead-out.
bool parse_regions(const header& h, std::uint64_t file_size, contents& out, const failure& fail) {
    // Counts whole blocks only, which loses nothing here: parse() has already refused a length
    // that is not a multiple of 512.
    const std::uint64_t file_blocks = file_size / block_size;
    for (std::size_t r = 0; r < h.region_count; ++r) {
        const region_entry& e = h.regions[r];
        const std::string name = "region " + std::to_string(r);
        // Bits 28 to 30 lie between the control nibble and the TOC bit and belong to no field.
        if ((e.start & 0x70000000) != 0) {
            return fail(name + " has reserved bits set");
        }
        // Block 0 is the header and each TOC takes one block, so the first region starts at block
        // 2 with one TOC and at block 3 with two.
        if (r == 0 && e.block != h.toc_count + 1u) {
            return fail(name + " does not start right after the TOC blocks");
        }
        // A region may start exactly at the end of the file, as an empty last region does; the
        // exact length is checked after the loop.
        if (e.block > file_blocks) {
            return fail(name + " starts beyond the end of the file");
        }
        if (r > 0) {
            const region_entry& p = h.regions[r - 1];
            // This must come before the subtraction below, which is unsigned and would wrap
            // around.
            if (e.block < p.block) {
                return fail(name + " is stored before region " + std::to_string(r - 1));
            }
            if (e.toc() < p.toc()) {
                return fail(name + " belongs to TOC 0 after a region of TOC 1");
            }
            const std::uint64_t blocks = e.block - p.block;
            // Rounding down recovers the sector count, since the padding is shorter than one block
            // and so than one sector. Fourteen blocks are 7168 bytes, which hold 3 sectors of
            // 2352, and 3 sectors do fill 14 blocks. Six blocks hold 1 sector, but 1 sector fills
            // only 5, so a distance of six is refused.
            const std::uint64_t sectors = blocks * block_size / raw_sector_size;
            if (blocks_for(sectors) != blocks) {
                return fail("region " + std::to_string(r - 1) + " fills " + std::to_string(blocks) +
                            " blocks, which no number of sectors does");
            }
            // Gaps between regions are allowed, overlaps are not. This also keeps the regions'
            // addresses from going backwards. The sum is made in 64 bits so that it cannot wrap.
            if (std::uint64_t{p.fad()} + sectors > e.fad()) {
                return fail("region " + std::to_string(r - 1) + " overlaps " + name);
            }
            out.region_sectors[r - 1] = static_cast<std::uint32_t>(sectors);
        }
    }
    const region_entry& last = h.regions[h.region_count - 1u];
    if (h.leadout() < last.fad()) {
        return fail("the lead-out lies before the last region");
    }
    // The last region has no successor to measure against, so it runs up to the lead-out; the
    // check above keeps the difference from wrapping.
    const std::uint32_t sectors = h.leadout() - last.fad();
    out.region_sectors[h.region_count - 1u] = sectors;
    // With the last region at block 2 and FAD 150 and the lead-out at 153, 3 sectors fill 14
    // blocks and the file must be (2 + 14) * 512 = 8192 bytes long. Both a shorter and a longer
    // file are refused.
    const std::uint64_t expected = (last.block + blocks_for(sectors)) * block_size;
    if (file_size < expected) {
        return fail("the file is cut short: " + std::to_string(file_size) + " bytes of " +
                    std::to_string(expected));
    }
    if (file_size > expected) {
        return fail("the file is " + std::to_string(file_size) + " bytes long, " +
                    std::to_string(expected) + " expected");
    }
    return true;
}

// Needs the header and region_sectors in `c` to be complete, so parse_header and parse_regions
// must have succeeded first. `t` is filled as the checks go and may be partly set on failure.
bool parse_toc(const_record<block_size> blk, unsigned index, const contents& c, toc& t,
               const failure& fail) {
    const header& h = c.layout.header;
    const std::string name = "TOC " + std::to_string(index);
    const auto tb = blk.first<toc_at::size>();
    if (!all_zero(blk.subspan(toc_at::size))) {
        return fail("non-zero bytes after " + name);
    }
    for (std::size_t n = 0; n < t.tracks.size(); ++n) {
        toc_entry& e = t.tracks[n];
        e = get_entry(tb.subspan(n * toc_at::entry_size).first<toc_at::entry_size>());
        // Four 0xFF bytes mark a number without a track. This has to come first, as the low nibble
        // 0x0F would fail the address mode check.
        if (!e.present()) {
            continue;
        }
        const std::string track = name + " track " + std::to_string(n + 1);
        if ((e.control & 0x0F) != 1) {
            return fail(track + " has address mode " + std::to_string(e.control & 0x0F));
        }
        // Every track lies in the region of its control value that holds its address.
        bool inside = false;
        for (std::size_t r = 0; r < h.region_count && !inside; ++r) {
            const region_entry& reg = h.regions[r];
            inside = reg.ctrl() == e.ctrl() && e.fad >= reg.fad() &&
                     e.fad <= std::uint64_t{reg.fad()} + c.region_sectors[r];
        }
        if (!inside) {
            return fail(track + " lies in no region");
        }
    }
    // A later track of the same number replaces the entry of an earlier one, so only
    // the last track's entry must be its own.
    const auto read_track = [&](std::size_t at, toc_track& out, const char* what) {
        const auto b = tb.subspan(at).first<toc_at::entry_size>();
        out = {b[toc_at::control], b[toc_at::number]};
        // The tests run left to right: the number is known to be within 1 to 99 before it is used
        // as an index, where 0 would wrap around. The control byte is compared for the last track
        // alone.
        if (b[2] != 0 || b[3] != 0 || out.number < 1 || out.number > max_track_number ||
            (out.control & 0x0F) != 1 || !t.tracks[out.number - 1u].present() ||
            (at == toc_at::last && t.tracks[out.number - 1u].control != out.control)) {
            return fail(name + " names no valid " + what + " track");
        }
        return true;
    };
    if (!read_track(toc_at::first, t.first, "first") || !read_track(toc_at::last, t.last, "last")) {
        return false;
    }
    t.leadout = get_entry(tb.subspan<toc_at::leadout, toc_at::entry_size>());
    // The order matters: read_track has already shown that t.last.number is in range and names a
    // present track, so the index holds here.
    if (t.leadout.control != t.last.control || t.leadout.fad < t.tracks[t.last.number - 1u].fad ||
        t.leadout.fad > h.leadout()) {
        return fail(name + " has a lead-out that does not follow its last track");
    }
    // Only the final TOC has to end at the disc's lead-out. With two TOCs the first may end
    // earlier, which the check above permits.
    if (index + 1u == h.toc_count && t.leadout.fad != h.leadout()) {
        return fail(name + " and the header disagree on the lead-out");
    }
    return true;
}

} // namespace

// The inverse of the reading half of parse_header, so a change to the layout must be made in both.
// Nothing is checked here. The result is the 96 bytes of fields, without the zeros that fill the
// rest of the block.
std::array<std::uint8_t, header_at::size> header_bytes(const header& h) {
    std::array<byte, header_at::size> b{};
    // A view of `b`, so what is written through it lands in the array that is returned.
    const record<header_at::size> r{b};
    bytes::put_le32(field<4, header_at::magic>(r), h.magic);
    r[header_at::disc_type] = h.disc_type;
    r[header_at::toc_count] = h.toc_count;
    r[header_at::session_count] = h.session_count;
    r[header_at::region_count] = h.region_count;
    for (std::size_t i = 0; i < h.sessions.size(); ++i) {
        const auto e =
            r.subspan(header_at::sessions + i * session_at::size).first<session_at::size>();
        e[session_at::number] = h.sessions[i].number;
        bytes::put_be24(field<3, session_at::fad>(e), h.sessions[i].fad);
    }
    for (std::size_t i = 0; i < h.regions.size(); ++i) {
        const auto e = r.subspan(header_at::regions + i * region_at::size).first<region_at::size>();
        bytes::put_le32(field<4, region_at::start>(e), h.regions[i].start);
        bytes::put_le32(field<4, region_at::block>(e), h.regions[i].block);
    }
    return b;
}

// Writes all 99 track slots, absent ones as 0xFF bytes, then the first, last and lead-out entries
// at their fixed offsets. As with the header, the zeros up to the end of the block are not part of
// the 408 bytes.
std::array<std::uint8_t, toc_at::size> toc_bytes(const toc& t) {
    std::array<byte, toc_at::size> b{};
    const record<toc_at::size> r{b};
    for (std::size_t n = 0; n < t.tracks.size(); ++n) {
        put_entry(r.subspan(n * toc_at::entry_size).first<toc_at::entry_size>(), t.tracks[n]);
    }
    put_track(r.subspan<toc_at::first, toc_at::entry_size>(), t.first);
    put_track(r.subspan<toc_at::last, toc_at::entry_size>(), t.last);
    put_entry(r.subspan<toc_at::leadout, toc_at::entry_size>(), t.leadout);
    return b;
}

// Runs from the header to the regions to the TOCs, since each step relies on values the one before
// has checked. It stops at the first failure, and `out` may then be partly filled.
bool parse(std::span<const std::uint8_t> head, std::uint64_t file_size, contents& out,
           std::string& error) {
    const failure fail{error};
    // Clears what an earlier parse left, so that the unused TOCs and region sizes hold their
    // defaults.
    out = contents{};
    out.file_size = file_size;
    if (file_size < block_size || head.size() < block_size) {
        return fail(file_size == 0 ? "the file is empty" : "the file is too short for a header");
    }
    header& h = out.layout.header;
    if (!parse_header(head.first<block_size>(), h, fail)) {
        return false;
    }
    // Tested after the header, so that a file of another kind is reported by its magic and not by
    // its length.
    if (file_size % block_size != 0) {
        return fail("the file's length " + std::to_string(file_size) +
                    " is not a whole number of blocks");
    }
    // Two blocks with one TOC, three with two, that is 1024 or 1536 bytes. The count can be
    // trusted to be 1 or 2 because parse_header has passed.
    const std::size_t head_blocks = 1u + h.toc_count;
    if (file_size < head_blocks * block_size || head.size() < head_blocks * block_size) {
        return fail("the file is too short for its TOCs");
    }
    if (!parse_regions(h, file_size, out, fail)) {
        return false;
    }
    for (unsigned j = 0; j < h.toc_count; ++j) {
        const auto blk = head.subspan((1u + j) * block_size).first<block_size>();
        if (!parse_toc(blk, j, out, out.layout.tocs[j], fail)) {
            return false;
        }
    }
    return true;
}

bool read(const char* path, contents& out, std::string& error) {
    std::error_code ec;
    // Follows symbolic links, so a link to a regular file is accepted.
    const auto status = std::filesystem::status(path, ec);
    if (ec) {
        error = ec.message();
        return false;
    }
    // Refused before opening, because on Linux fopen can open a directory for reading and the
    // error would only appear at the first read.
    if (std::filesystem::is_directory(status)) {
        error = std::strerror(EISDIR);
        return false;
    }
    // Also keeps fopen away from a FIFO, where opening for reading would wait for a writer.
    if (!std::filesystem::is_regular_file(status)) {
        error = "not a regular file";
        return false;
    }
    // Closes the file on every way out of the function.
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> f{std::fopen(path, "rb"), std::fclose};
    if (!f) {
        error = std::strerror(errno);
        return false;
    }
    if (fseeko(f.get(), 0, SEEK_END) != 0) {
        error = std::strerror(errno);
        return false;
    }
    const off_t size = ftello(f.get());
    // The position has to return to the start, or the read below would begin at the end of the
    // file.
    if (size < 0 || fseeko(f.get(), 0, SEEK_SET) != 0) {
        error = std::strerror(errno);
        return false;
    }
    std::array<byte, head_size> head{};
    // The minimum is taken in 64 bits before narrowing, so a large file's size is not cut. An
    // empty file gives 0, the read then succeeds with nothing, and parse() reports the file as
    // empty.
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(size), head_size));
    // A short read without a stream error means that the file ended before the size measured
    // above, and errno would say nothing useful about that.
    if (std::fread(head.data(), 1, want, f.get()) != want) {
        error = std::ferror(f.get()) ? std::strerror(errno) : "unexpected end of file";
        return false;
    }
    return parse(std::span<const byte>(head.data(), want), static_cast<std::uint64_t>(size), out,
                 error);
}

} // namespace image
