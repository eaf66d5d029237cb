// The image's layout as a readable table or as JSON.
#include "discinfo/discinfo.hpp"

#include <cinttypes>
#include <cstdio>
#include <string>
#include <string_view>

namespace discinfo {

namespace {

// A disc type's name for people and, as one word, for scripts.
struct disc_type_names {
    const char* name;
    // Written to the JSON as `disc_type`, so changing one changes what scripts have to match; the
    // table prints only `name`.
    const char* key;
};

// The default case takes DISC_TYPE_DUAL_TOC and every value not listed, so a new disc type needs
// its own case here or it is shown as one with two TOCs.
disc_type_names disc_type_of(std::uint8_t type) {
    switch (type) {
    case image::DISC_TYPE_AUDIO:
        return {"audio", "audio"};
    case image::DISC_TYPE_DATA:
        return {"data", "data"};
    case image::DISC_TYPE_MULTISESSION:
        return {"multi-session", "multisession"};
    default:
        return {"two TOCs", "dual-toc"};
    }
}

const char* kind(const disc_track& t) {
    return t.data() ? "data" : "audio";
}

// Control flags other than the data bit.
std::string flags(std::uint8_t ctrl) {
    // Names are joined by commas in bit order: a `ctrl` of 0x3 gives "PRE,DCP", and 0x4, the data
    // bit alone, gives "-". The dash keeps the table column from being blank.
    std::string f;
    const auto add = [&](std::uint8_t bit, const char* name) {
        if ((ctrl & bit) != 0) {
            f += f.empty() ? name : std::string(",") + name;
        }
    };
    add(0x1, "PRE");
    add(0x2, "DCP");
    add(0x8, "4CH");
    return f.empty() ? "-" : f;
}

// Widened to a signed 64-bit value before the subtraction, so an address below `lba_offset` comes
// out negative instead of wrapping to a huge number.
long long lba(std::uint32_t fad) {
    return static_cast<long long>(fad) - lba_offset;
}

// Bytes of the well-formed UTF-8 sequence at the start of `s`, or 0 when it does not
// start with one (a stray byte, a cut sequence, an overlong form, a surrogate or a code
// point past U+10FFFF).
std::size_t utf8_sequence(std::string_view s) {
    // Goes through unsigned char because a plain char may be signed, and bytes from 0x80 up would
    // then compare as negative. Byte 0 is read without a size check, so `s` must not be empty; the
    // loop in json_string ensures that.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t n = 0;
    unsigned char low = 0x80; // the second byte's range, narrowed where the lead demands
    unsigned char high = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms of ASCII
    // characters.
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        // After 0xE0 a second byte below 0xA0 would encode something under U+0800, which is
        // overlong.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        // After 0xED a second byte above 0x9F would give a surrogate, U+D800 to U+DFFF.
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        // The same idea for four bytes: 0xF0 needs at least 0x90 to reach U+10000, and 0xF4 at
        // most 0x8F to stay within U+10FFFF.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The size test comes first, because the reads of byte 1 here and of the later bytes in the
    // loop depend on it.
    if (s.size() < n || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < n; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return 0;
        }
    }
    return n;
}

// A JSON string of `s`. A file name may hold any bytes: each one that is not part of
// well-formed UTF-8 becomes U+FFFD, so the output always parses.
std::string json_string(std::string_view s) {
    std::string out = "\"";
    while (!s.empty()) {
        const std::size_t n = utf8_sequence(s);
        const auto c = static_cast<unsigned char>(s.front());
        // Only one byte is dropped, so decoding picks up again at the next one. For E2 82 41 the
        // third byte is no continuation: E2 and then 82 each become U+FFFD, and the "A" survives.
        if (n == 0) {
            out += "\\ufffd";
            s.remove_prefix(1);
            continue;
        }
        // Both escaping branches see single bytes only, since the lead of a longer sequence is at
        // least 0xC2; `n` is then 1 and the shared remove_prefix below fits every case.
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out.append(s.substr(0, n));
        }
        s.remove_prefix(n);
    }
    return out + "\"";
}

void show_table(const disc& d) {
    const image::header& h = d.header();
    std::printf("Image:     %s (%" PRIu64 " bytes)\n", d.path.c_str(), d.contents.file_size);
    if (h.disc_type == image::DISC_TYPE_DUAL_TOC) {
        std::printf("Disc type: GD-ROM (two TOCs, 0x%02X)\n", h.disc_type);
    } else {
        std::printf("Disc type: %s (0x%02X)\n", disc_type_of(h.disc_type).name, h.disc_type);
    }
    // Sessions are entries 1 to session_count - 1, the range show_json walks, hence the
    // subtraction.
    std::printf("TOCs: %u, sessions: %u, regions: %u\n", h.toc_count, h.session_count - 1u,
                h.region_count);
    std::printf("Lead-out:  LBA %lld (%s)\n", lba(h.leadout()), msf(h.leadout()).c_str());
    for (unsigned j = 0; j < h.toc_count; ++j) {
        const image::toc& toc = d.contents.layout.tocs[j];
        std::printf("\nTOC %u: tracks %u to %u, lead-out LBA %lld (%s)\n", j, toc.first.number,
                    toc.last.number, lba(toc.leadout.fad), msf(toc.leadout.fad).c_str());
        std::printf("%5s %7s %5s %11s %9s %8s %6s %8s %6s\n", "Track", "Session", "Type", "Flags",
                    "Start LBA", "MSF", "Pregap", "Sectors", "Region");
        // The track list covers all TOCs, so it is scanned once per TOC and filtered; rows keep
        // the order of `d.tracks`.
        for (const disc_track& t : d.tracks) {
            if (t.toc != j) {
                continue;
            }
            std::printf("%5u %7u %5s %11s %9lld %8s %6u %8u %6u\n", t.number, t.session, kind(t),
                        flags(t.ctrl).c_str(), lba(t.fad), msf(t.fad).c_str(), t.pregap, t.sectors,
                        t.region);
        }
    }
    std::printf("\n%6s %3s %5s %9s %8s %8s\n", "Region", "TOC", "Ctrl", "Start LBA", "Sectors",
                "Block");
    for (unsigned r = 0; r < h.region_count; ++r) {
        const image::region_entry& e = h.regions[r];
        // `region_sectors` runs parallel to `h.regions`: the same index gives the length of the
        // same region.
        std::printf("%6u %3u %5u %9lld %8u %8u\n", r, e.toc(), e.ctrl(), lba(e.fad()),
                    d.contents.region_sectors[r], e.block);
    }
}

void show_json(const disc& d) {
    const image::header& h = d.header();
    // The path may hold any bytes and so goes through json_string, which adds the quotes itself;
    // that is why the format has none around it.
    std::printf("{\n  \"image\": %s,\n  \"size\": %" PRIu64 ",\n", json_string(d.path).c_str(),
                d.contents.file_size);
    std::printf("  \"disc_type\": %s,\n  \"disc_type_code\": %u,\n",
                json_string(disc_type_of(h.disc_type).key).c_str(), h.disc_type);
    std::printf("  \"leadout\": {\"lba\": %lld, \"msf\": \"%s\"},\n", lba(h.leadout()),
                msf(h.leadout()).c_str());
    std::printf("  \"sessions\": [");
    for (unsigned k = 1; k < h.session_count; ++k) {
        std::printf("%s{\"number\": %u, \"first_lba\": %lld}", k > 1 ? ", " : "", k,
                    lba(h.sessions[k].fad));
    }
    std::printf("],\n  \"tocs\": [\n");
    for (unsigned j = 0; j < h.toc_count; ++j) {
        const image::toc& toc = d.contents.layout.tocs[j];
        std::printf("    {\"index\": %u, \"first\": %u, \"last\": %u, \"leadout\": {\"lba\": "
                    "%lld, \"msf\": \"%s\"}, \"tracks\": [\n",
                    j, toc.first.number, toc.last.number, lba(toc.leadout.fad),
                    msf(toc.leadout.fad).c_str());
        // Tracks of other TOCs are skipped, so the loop position cannot tell whether a comma is
        // due. This flag puts the separator before every track but the first one printed.
        bool any = false;
        for (const disc_track& t : d.tracks) {
            if (t.toc != j) {
                continue;
            }
            std::printf("%s      {\"number\": %u, \"session\": %u, \"type\": \"%s\", \"ctrl\": "
                        "%u, \"start_lba\": %lld, \"start_msf\": \"%s\", \"pregap\": %u, "
                        "\"sectors\": %u, \"region\": %u}",
                        any ? ",\n" : "", t.number, t.session, kind(t), t.ctrl, lba(t.fad),
                        msf(t.fad).c_str(), t.pregap, t.sectors, t.region);
            any = true;
        }
        // JSON allows no comma after the last element, so the last TOC gets none; the regions
        // below follow the same rule.
        std::printf("\n    ]}%s\n", j + 1u < h.toc_count ? "," : "");
    }
    std::printf("  ],\n  \"regions\": [\n");
    for (unsigned r = 0; r < h.region_count; ++r) {
        const image::region_entry& e = h.regions[r];
        std::printf("    {\"index\": %u, \"toc\": %u, \"ctrl\": %u, \"start_lba\": %lld, "
                    "\"sectors\": %u, \"block\": %u}%s\n",
                    r, e.toc(), e.ctrl(), lba(e.fad()), d.contents.region_sectors[r], e.block,
                    r + 1u < h.region_count ? "," : "");
    }
    std::printf("  ]\n}\n");
}

} // namespace

// Gives code outside this file's unnamed namespace the same escaping as the JSON listing.
std::string json_quoted(std::string_view s) {
    return json_string(s);
}

int show(const disc& d, bool json) {
    if (json) {
        show_json(d);
    } else {
        show_table(d);
    }
    // Output may still sit in the stdio buffer, so a failure such as a full disk can first appear
    // at this flush; it turns the result into 1.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

} // namespace discinfo
