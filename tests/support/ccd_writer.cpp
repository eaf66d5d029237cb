/*
 * Builds CloneCD test discs: raw Mode 1 sectors for the image and the text of the control file
 * that describes it. The text is made in two passes, first collecting the TOC points of each
 * session, because their total has to be printed before the entries, and then printing sections
 * for sessions, entries and tracks. Tracks must be listed in disc order, since the first and last
 * one found for a session supply its TOC limits.
 */
#include "ccd_writer.hpp"

#include <algorithm>

namespace support {

namespace {

// The plba field is signed because a session without tracks gives 0 * 4500 - 150 = -150.
struct toc_point {
    unsigned session;
    unsigned point;
    unsigned control;
    std::uint32_t pmin, psec, pframe;
    std::int64_t plba;
};

// LBA 0 is FAD 150, so it becomes 0:2:0; these are plain numbers, not BCD.
toc_point at_lba(unsigned session, unsigned point, unsigned control, std::uint32_t lba) {
    const std::uint32_t fad = lba + 150;
    return {session, point, control, fad / 4500, fad / 75 % 60, fad % 75, lba};
}

} // namespace

// Sector 16 gets the header 00 02 16 01. EDC and parity stay zero, so the sectors suit only
// readers that don't check them.
bytes iso_raw_sectors(std::uint32_t count, std::uint32_t seed) {
    const auto bcd = [](std::uint32_t n) {
        return static_cast<std::uint8_t>(n / 10 * 16 + n % 10);
    };
    bytes out;
    for (std::uint32_t lba = 0; lba < count; ++lba) {
        bytes s{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
        const std::uint32_t fad = lba + 150;
        s.insert(s.end(), {bcd(fad / 4500), bcd(fad / 75 % 60), bcd(fad % 75), 1});
        bytes user = pattern(2048, seed + lba);
        if (lba == 16) {
            // The literal is split because \x would otherwise swallow the hex digits of CD001 too.
            // Sectors 16 and 17 carry an ISO 9660 primary volume descriptor and the set
            // terminator.
            std::copy_n("\x01"
                        "CD001\x01",
                        7, user.begin());
        } else if (lba == 17) {
            std::copy_n("\xFF"
                        "CD001\x01",
                        7, user.begin());
        }
        s.insert(s.end(), user.begin(), user.end());
        s.resize(2352, 0);
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

std::string ccd_text(const ccd_disc& disc) {
    std::vector<toc_point> points;
    for (unsigned s = 1; s <= disc.leadouts.size(); ++s) {
        unsigned first = 0;
        unsigned last = 0;
        unsigned control = 0;
        for (const auto& t : disc.tracks) {
            if (t.session == s) {
                first = first == 0 ? t.number : first;
                last = t.number;
                control = t.control;
            }
        }
        // For these two points PMin holds a track number, and the LBA is that number read as a
        // minute: track 1 gives 4500 - 150 = 4350.
        points.push_back({s, 0xA0, control, first, 0, 0, std::int64_t{first} * 4500 - 150});
        points.push_back({s, 0xA1, control, last, 0, 0, std::int64_t{last} * 4500 - 150});
        points.push_back(at_lba(s, 0xA2, control, disc.leadouts[s - 1]));
        for (const auto& t : disc.tracks) {
            if (t.session == s) {
                points.push_back(at_lba(s, t.number, t.control, t.lba));
            }
        }
    }
    std::string text =
        "[CloneCD]\r\nVersion=3\r\n[Disc]\r\nTocEntries=" + std::to_string(points.size()) +
        "\r\nSessions=" + std::to_string(disc.leadouts.size()) +
        "\r\nDataTracksScrambled=0\r\nCDTextLength=0\r\n";
    for (unsigned s = 1; s <= disc.leadouts.size(); ++s) {
        text += "[Session " + std::to_string(s) + "]\r\nPreGapMode=1\r\nPreGapSubC=0\r\n";
    }
    const auto hex = [](unsigned v) {
        static const char digits[] = "0123456789abcdef";
        return std::string("0x") + digits[v >> 4 & 15] + digits[v & 15];
    };
    for (std::size_t i = 0; i < points.size(); ++i) {
        const toc_point& p = points[i];
        text += "[Entry " + std::to_string(i) + "]\r\nSession=" + std::to_string(p.session) +
                "\r\nPoint=" + hex(p.point) + "\r\nADR=0x01\r\nControl=" + hex(p.control) +
                "\r\nTrackNo=0\r\nAMin=0\r\nASec=0\r\nAFrame=0\r\nALBA=-150\r\nZero=0\r\n";
        text += "PMin=" + std::to_string(p.pmin) + "\r\nPSec=" + std::to_string(p.psec) +
                "\r\nPFrame=" + std::to_string(p.pframe) + "\r\n";
        // Without PLBA, a reader has to work out the position from PMin, PSec and PFrame.
        if (!disc.msf) {
            text += "PLBA=" + std::to_string(p.plba) + "\r\n";
        }
    }
    for (const auto& t : disc.tracks) {
        // Positions counted from the start of the track's session.
        std::uint32_t base = 0;
        for (const auto& f : disc.tracks) {
            if (f.session == t.session) {
                // In a later session the first listed track lands on INDEX 1=150: at LBA 20000 the
                // base is 19850. A pregap of 150 then gives INDEX 0=0; a larger one would go below
                // zero.
                base = t.session == 1 ? 0 : f.lba - 150;
                break;
            }
        }
        text +=
            "[TRACK " + std::to_string(t.number) + "]\r\nMODE=" + std::to_string(t.mode) + "\r\n";
        if (t.pregap != 0) {
            text += "INDEX 0=" + std::to_string(t.lba - base - t.pregap) + "\r\n";
        }
        text += "INDEX 1=" + std::to_string(t.lba - base) + "\r\n";
    }
    return text;
}

std::filesystem::path write_ccd(const std::filesystem::path& dir, const std::string& name,
                                const ccd_disc& disc, const std::string& img_name,
                                const bytes& img) {
    std::filesystem::create_directories(dir);
    // An empty img_name leaves img unused and writes the control file alone.
    if (!img_name.empty()) {
        write_file(dir / img_name, img);
    }
    const auto path = dir / name;
    write_text(path, ccd_text(disc));
    return path;
}

} // namespace support
