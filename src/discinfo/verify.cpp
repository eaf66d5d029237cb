// Verification of a whole image: the structure the parser has checked, the zero fill
// after each region, every sector of every data region (sync, address, mode, EDC and
// P/Q parity) and the tables against those sectors. Audio sectors have no redundancy
// to check.
#include "discinfo/discinfo.hpp"
#include "msg/terminal.hpp"
#include "track/sector/sector.hpp"

#include "bytes/bytes.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace discinfo {

namespace {

// Has to be 2352: it is the count from which the spans of fixed extent 2352 are built.
constexpr std::size_t sector_size = image::raw_sector_size;
constexpr std::array<std::uint8_t, 12> sync{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
// From here 276 bytes remain, 172 of P and 104 of Q.
constexpr std::size_t parity_begin = 2076; // P and Q parity up to the end of the sector

// `at` may be at most 2348, so that four bytes are left in the sector.
std::uint32_t stored_edc(std::span<const std::uint8_t, 2352> s, std::size_t at) {
    return bytes::read_le32(std::span<const std::uint8_t, 4>(s.data() + at, 4));
}

bool all_zero(std::span<const std::uint8_t> b) {
    return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

// Recomputes P and Q over the scratch copy and compares them with the stored ones.
bool parity_ok(std::span<const std::uint8_t, 2352> s, std::span<std::uint8_t, 2352> scratch,
               bool zero_header) {
    // Everything before the parity is copied because the input is read-only and the header may
    // have to be blanked. Old parity left in `scratch` does not matter, as add_ecc writes it anew.
    std::copy(s.begin(), s.begin() + parity_begin, scratch.begin());
    // Mode 2 Form 1 parity is defined over four zero bytes in place of the header; Mode 1 parity
    // covers the real header.
    if (zero_header) {
        std::fill(scratch.begin() + 12, scratch.begin() + 16, std::uint8_t{0});
    }
    add_ecc(scratch);
    return std::memcmp(scratch.data() + parity_begin, s.data() + parity_begin,
                       sector_size - parity_begin) == 0;
}

// Sectors read per step: about 4 MiB.
constexpr std::size_t batch_sectors = 1792;

// Sectors from which on a progress line is shown.
constexpr std::uint64_t progress_threshold = 20000;

} // namespace

// Filled by both verify and sector_check. An image is sound when `bad` is 0 and `structure` is
// empty; the other counters are only reported.
struct verify_report {
    std::uint64_t checked = 0; // data sectors
    std::uint64_t absent = 0;  // of them, sectors without EDC and parity
    // Kept apart from `checked`: for each run `made` sectors are added here and n - made there, so
    // the two together give the data sectors seen.
    std::uint64_t rebuilt = 0; // of them, sectors an input stores cooked, not judged
    std::uint64_t audio = 0;
    std::uint64_t bad = 0;
    // Keyed by the text of the fault; the counts add up to `bad`.
    std::map<std::string, std::uint64_t> by_kind;
    std::vector<std::string> first_bad;
    std::vector<std::string> structure;

    void bad_sector(std::uint32_t fad, const char* what) {
        ++bad;
        ++by_kind[what];
        // Ten examples are kept, so a thoroughly damaged image does not build a string per sector.
        // The first bad sector is always among them, which fault() relies on when it takes
        // front().
        if (first_bad.size() < 10) {
            first_bad.push_back("LBA " + std::to_string(static_cast<long long>(fad) - lba_offset) +
                                " (" + msf(fad) + "): " + what);
        }
    }
};

namespace {

using report = verify_report;

class progress_line {
  public:
    explicit progress_line(std::uint64_t total)
        : total_(total), shown_(total >= progress_threshold && terminal::stdout_is_terminal()) {}
    void update(std::uint64_t done) {
        if (!shown_) {
            return;
        }
        // `total_` cannot be zero here, since `shown_` requires at least `progress_threshold`
        // sectors. With 300000 in total, 1792 done gives 0 and 3584 gives 1.
        const int percent = static_cast<int>(done * 100 / total_);
        // Redraws only when the whole percentage changes, however many batches there are.
        if (percent != percent_) {
            percent_ = percent;
            std::printf("\rVerifying %3d%%", percent);
            // The text has no newline, so a line-buffered terminal would not show it without the
            // flush.
            std::fflush(stdout);
        }
    }
    void erase() {
        if (shown_ && percent_ >= 0) {
            // Fifteen blanks cover "Verifying 100%", which is 14 characters, and the second
            // carriage return leaves the cursor at the line start for the next message.
            std::printf("\r%15s\r", "");
        }
        percent_ = -1;
    }

  private:
    std::uint64_t total_;
    bool shown_;
    // No percentage equals -1, so the first update prints even at 0, and erase() can tell that
    // nothing was drawn.
    int percent_ = -1;
};

// The tables against the data they describe: each session starts where a track of it
// starts, each region holds a track, each data track's first sector carries the
// track's address and a data mode, and each TOC's lead-out is the end of its last
// region. A damaged table describes another disc even when every sector is sound.
// Adds what disagrees to `structure`; false after a failed read.
bool cross_check(const disc& d, std::vector<std::string>& structure, std::string& why) {
    const image::header& h = d.header();
    const auto at = [](std::uint32_t fad) {
        return "LBA " + std::to_string(static_cast<long long>(fad) - lba_offset);
    };
    for (unsigned k = 1; k < h.session_count; ++k) {
        const std::uint32_t fad = h.sessions[k].fad;
        if (std::none_of(d.tracks.begin(), d.tracks.end(),
                         [&](const disc_track& t) { return t.fad == fad; })) {
            structure.push_back("session " + std::to_string(k) + " starts at " + at(fad) +
                                ", where no track starts");
        }
    }
    for (unsigned r = 0; r < h.region_count; ++r) {
        if (std::none_of(d.tracks.begin(), d.tracks.end(),
                         [&](const disc_track& t) { return t.region == r; })) {
            const image::region_entry& e = h.regions[r];
            structure.push_back("region " + std::to_string(r) + " (" +
                                std::to_string(d.contents.region_sectors[r]) + " sectors from " +
                                at(e.fad()) + ") holds no track");
        }
    }
    std::array<std::uint8_t, 2352> sector{};
    std::array<std::uint8_t, 2352> expected{};
    for (const disc_track& t : d.tracks) {
        // An audio track has no address to compare, and an empty track has no first sector to
        // read.
        if (!t.data() || t.sectors == 0) {
            continue;
        }
        if (!d.reader->read(t.region, t.fad, sector, why)) {
            return false;
        }
        // The sector's own mode byte is passed in, and only the three address bytes are compared
        // below, so a wrong mode gets its own message instead of looking like a wrong address.
        add_header(expected, t.fad, sector[15]);
        const std::string track =
            "TOC " + std::to_string(t.toc) + " track " + std::to_string(t.number);
        if (!std::equal(sync.begin(), sync.end(), sector.begin()) ||
            !std::equal(sector.begin() + 12, sector.begin() + 15, expected.begin() + 12)) {
            structure.push_back(track + " starts at " + at(t.fad) +
                                ", but the sector there does not carry that address");
        } else if (sector[15] != 1 && sector[15] != 2) {
            // Stricter than check_data_sector, which accepts an empty mode 0 sector: a data track
            // has to begin with mode 1 or 2.
            structure.push_back(track + " is a data track, but its first sector (" + at(t.fad) +
                                ") is of mode " + std::to_string(sector[15]));
        }
    }
    // The last TOC's lead-out is the header's, which sets the last region's length.
    for (unsigned j = 0; j + 1u < h.toc_count; ++j) {
        std::uint32_t end = 0;
        for (unsigned r = 0; r < h.region_count; ++r) {
            if (h.regions[r].toc() == j) {
                // The maximum makes the order of the regions irrelevant. Regions of 600 sectors at
                // 150 and 200 at 800 end at 750 and 1000, so the lead-out must be 1000. A TOC
                // without regions leaves `end` at 0.
                end = std::max(end, h.regions[r].fad() + d.contents.region_sectors[r]);
            }
        }
        const std::uint32_t leadout = d.contents.layout.tocs[j].leadout.fad;
        if (leadout != end) {
            structure.push_back("TOC " + std::to_string(j) + " lead-out " + at(leadout) +
                                " is not the end of its last region (" + at(end) + ")");
        }
    }
    return true;
}

} // namespace

// Returns null for a sound sector, otherwise a fixed text for the first fault found. `scratch` is
// working space whose contents are overwritten; callers keep one buffer for many calls. Absent EDC
// and parity are returned as the constant `edc_parity_absent` itself, because callers recognise it
// by pointer.
const char* check_data_sector(std::span<const std::uint8_t, 2352> s, std::uint32_t fad,
                              std::span<std::uint8_t, 2352> scratch) {
    if (!std::equal(sync.begin(), sync.end(), s.begin())) {
        return "bad sync";
    }
    // The address as the converter writes it, BCD minutes continuing past 99.
    add_header(scratch, fad, s[15]);
    // The mode byte is left out of the comparison; the switch below judges it.
    if (!std::equal(s.begin() + 12, s.begin() + 15, scratch.begin() + 12)) {
        return "wrong address";
    }
    switch (s[15]) {
    case 0:
        return all_zero(s.subspan(16)) ? nullptr : "mode 0 sector not empty";
    case 1:
        // The EDC of a Mode 1 sector covers sync, header and data: 16 + 2048 = 2064 bytes, with
        // the sum stored right after them.
        if (stored_edc(s, 2064) != edc_compute(s.first(2064))) {
            // Only when all 288 bytes from the EDC to the end are zero does the sector count as
            // one without EDC and parity; a zero EDC before non-zero parity is a bad EDC.
            return all_zero(s.subspan(2064)) ? edc_parity_absent : "bad EDC";
        }
        // These eight bytes lie between the EDC and the parity, and the EDC does not cover them,
        // so they need a test of their own.
        if (!all_zero(s.subspan(2068, 8))) {
            return "non-zero reserved bytes";
        }
        return parity_ok(s, scratch, false) ? nullptr : "bad parity";
    case 2:
        // The four subheader bytes are stored twice in a row. They are compared before the form
        // bit is read, since that bit decides which layout applies.
        if (!std::equal(s.begin() + 16, s.begin() + 20, s.begin() + 20)) {
            return "subheader copies differ";
        }
        if ((s[18] & 0x20) == 0) { // Form 1
            // Here sync and header are not summed: 8 subheader bytes and 2048 data bytes make
            // 2056, and the EDC follows at 16 + 2056 = 2072.
            if (stored_edc(s, 2072) != edc_compute(s.subspan(16, 2056))) {
                return all_zero(s.subspan(2072)) ? edc_parity_absent : "bad EDC";
            }
            return parity_ok(s, scratch, true) ? nullptr : "bad parity";
        }
        {
            // Form 2 has no parity, and its EDC is optional: zero means none was stored, which is
            // accepted and not counted as absent. Otherwise it covers 8 + 2324 = 2332 bytes.
            const std::uint32_t edc = stored_edc(s, 2348);
            return edc == 0 || edc == edc_compute(s.subspan(16, 2332)) ? nullptr : "bad EDC";
        }
    default:
        return "bad mode byte";
    }
}

namespace {

// The zero fill after region `r`; adds what is wrong to `structure`.
bool check_fill(const disc& d, unsigned r, std::vector<std::uint8_t>& buf,
                std::vector<std::string>& structure, std::string& why) {
    const image::region_entry& e = d.header().regions[r];
    // Both products are formed in 64 bits, as byte positions in an image can pass 4 GiB.
    const std::uint64_t end = std::uint64_t{e.block} * image::block_size +
                              std::uint64_t{d.contents.region_sectors[r]} * sector_size;
    // The outer remainder turns a full block into no fill. Were the block size 4096, an end at
    // 10000 would leave 2288 bytes and an end at 8192 none.
    const std::size_t fill =
        static_cast<std::size_t>((image::block_size - end % image::block_size) % image::block_size);
    if (fill == 0) {
        return true;
    }
    // The buffer may grow but must not shrink: verify lends its batch buffer and goes on reading
    // whole batches into it for the next region.
    buf.resize(std::max(buf.size(), fill));
    // False stands for a failed read only. Non-zero fill is noted in `structure` and the check
    // goes on.
    if (!d.reader->fill_after(r, std::span(buf.data(), fill), why)) {
        return false;
    }
    if (!all_zero(std::span(buf.data(), fill))) {
        structure.push_back("non-zero fill after region " + std::to_string(r) + " (byte " +
                            std::to_string(end) + ")");
    }
    return true;
}

} // namespace

sector_check::sector_check(const disc& d) : d_(d), rep_(std::make_unique<verify_report>()) {}
// Defined where verify_report is complete, as destroying the owned report requires.
sector_check::~sector_check() = default;

// Expects `n` consecutive raw sectors of a data region, the first at `fad`; audio passed in would
// be judged as data. Faults are recorded and do not stop the caller, so the result is true even
// for bad sectors.
bool sector_check::take(std::uint32_t fad, const std::uint8_t* sectors, std::uint32_t n) {
    std::array<std::uint8_t, 2352> scratch{};
    const std::uint64_t made = d_.reader->rebuilt(fad, n);
    rep_->rebuilt += made;
    rep_->checked += n - made;
    // The reader tells how many sectors were rebuilt, not which, so only a run rebuilt as a whole
    // is skipped. With n = 1792 and made = 100 all 1792 are examined, while `checked` grows by
    // 1692.
    for (std::uint32_t k = 0; k < n && made != n; ++k) {
        const std::span<const std::uint8_t, 2352> s(sectors + std::size_t{k} * sector_size,
                                                    sector_size);
        if (const char* what = check_data_sector(s, fad + k, scratch)) {
            // A comparison of pointers, not of text.
            if (what == edc_parity_absent) {
                ++rep_->absent;
            } else {
                rep_->bad_sector(fad + k, what);
            }
        }
    }
    return true;
}

// To be called once, after the last take(): a second call would add the same findings again. True
// means that everything could be read, not that the image is sound; sound() and fault() give the
// verdict.
bool sector_check::finish(std::string& error) {
    std::vector<std::uint8_t> buf;
    for (unsigned r = 0; r < d_.header().region_count; ++r) {
        if (!check_fill(d_, r, buf, rep_->structure, error)) {
            return false;
        }
    }
    return cross_check(d_, rep_->structure, error);
}

// Absent EDC and parity do not count against the image. Structural findings are included only once
// finish() has run.
bool sector_check::sound() const {
    return rep_->bad == 0 && rep_->structure.empty();
}

// Bad sectors take precedence over structural findings, and a sound image gives an empty string.
// Three bad EDCs and one bad sync start the text with "4 bad sectors (bad EDC: 3, bad sync: 1),
// first".
std::string sector_check::fault() const {
    if (rep_->bad != 0) {
        std::string kinds;
        for (const auto& [kind, count] : rep_->by_kind) {
            kinds += (kinds.empty() ? "" : ", ") + kind + ": " + std::to_string(count);
        }
        return std::to_string(rep_->bad) + " bad sectors (" + kinds + "), first " +
               rep_->first_bad.front();
    }
    return rep_->structure.empty() ? std::string{} : "structure: " + rep_->structure.front();
}

// Returns 0 for a sound image and 1 for any finding or failed read. Findings are collected to the
// end, while a failed read stops the run at once.
int verify(const disc& d) {
    const image::header& h = d.header();
    report rep;
    std::uint64_t total = 0;
    for (unsigned r = 0; r < h.region_count; ++r) {
        total += d.contents.region_sectors[r];
    }
    progress_line progress(total);
    std::vector<std::uint8_t> buf(batch_sectors * sector_size);
    std::array<std::uint8_t, 2352> scratch{};
    std::uint64_t done = 0;
    std::string why;
    for (unsigned r = 0; r < h.region_count; ++r) {
        const image::region_entry& e = h.regions[r];
        const std::uint32_t sectors = d.contents.region_sectors[r];
        const bool data = (e.ctrl() & 4) != 0;
        if (!data) {
            // Audio is not read, but it counts as done because the total includes it; otherwise
            // the progress could not reach 100%.
            rep.audio += sectors;
            done += sectors;
        }
        // For audio the loop is skipped as a whole, yet the fill after the region is still checked
        // below.
        for (std::uint32_t i = 0; data && i < sectors;) {
            // The last batch takes what is left: 4000 sectors are read as 1792, 1792 and 416.
            const std::uint32_t n = std::min<std::uint32_t>(sectors - i, batch_sectors);
            if (!d.reader->read(r, e.fad() + i, std::span(buf.data(), std::size_t{n} * sector_size),
                                why)) {
                // Erased first, so that the error message does not run into the progress text.
                progress.erase();
                error(d.path, why);
                return 1;
            }
            // Sectors the converter rebuilt from cooked data are sound by construction.
            const std::uint64_t made = d.reader->rebuilt(e.fad() + i, n);
            rep.rebuilt += made;
            for (std::uint32_t k = 0; k < n && made != n; ++k) {
                const std::uint32_t fad = e.fad() + i + k;
                const std::span<const std::uint8_t, 2352> s(
                    buf.data() + std::size_t{k} * sector_size, sector_size);
                if (const char* what = check_data_sector(s, fad, scratch)) {
                    if (what == edc_parity_absent) {
                        ++rep.absent;
                    } else {
                        rep.bad_sector(fad, what);
                    }
                }
            }
            rep.checked += n - made;
            i += n;
            done += n;
            progress.update(done);
        }
        // Comes after the region's sectors have been judged, because it reuses `buf` and
        // overwrites them.
        if (!check_fill(d, r, buf, rep.structure, why)) {
            progress.erase();
            error(d.path, why);
            return 1;
        }
    }
    progress.erase();
    if (!cross_check(d, rep.structure, why)) {
        error(d.path, why);
        return 1;
    }

    std::printf("%s: %llu data sectors checked, %llu audio sectors not judged\n", d.path.c_str(),
                static_cast<unsigned long long>(rep.checked),
                static_cast<unsigned long long>(rep.audio));
    if (!d.image) {
        std::printf("%llu data sectors rebuilt from cooked data or made for gaps (sound by "
                    "construction)\n",
                    static_cast<unsigned long long>(rep.rebuilt));
    }
    if (rep.absent != 0) {
        std::printf("%llu data sectors with EDC/parity absent (all zero bytes)\n",
                    static_cast<unsigned long long>(rep.absent));
    }
    for (const auto& s : rep.structure) {
        std::printf("structure: %s\n", s.c_str());
    }
    if (rep.bad != 0) {
        std::string kinds;
        for (const auto& [kind, count] : rep.by_kind) {
            kinds += (kinds.empty() ? "" : ", ") + kind + ": " + std::to_string(count);
        }
        std::printf("%llu bad sectors (%s)\n", static_cast<unsigned long long>(rep.bad),
                    kinds.c_str());
        for (const auto& s : rep.first_bad) {
            std::printf("  %s\n", s.c_str());
        }
        // Says that there are more bad sectors than the ten listed.
        if (rep.bad > rep.first_bad.size()) {
            std::printf("  ...\n");
        }
    }
    const bool ok = rep.bad == 0 && rep.structure.empty();
    std::printf("%s\n", ok ? "OK" : "FAILED");
    // The condition groups as (ok && flush succeeded). A failed image skips this flush and returns
    // 1 in any case.
    return ok && std::fflush(stdout) == 0 ? 0 : 1;
}

} // namespace discinfo
