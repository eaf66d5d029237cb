// A cue sheet and one BIN of raw sectors per track, placed so that a cue reader puts
// every track back at its own address: the first FILE starts at LBA 0, the one after
// "REM HIGH-DENSITY AREA" at LBA 45000, every other where the previous one ended. A hole
// before a track becomes a PREGAP (generated sectors), the sectors a region holds ahead
// of its first track an INDEX 00, and the distance to a new session's first track the
// previous session's lead-out. The high-density area's first FILE starts at LBA 45000
// whatever PREGAP its track has (that gap goes before it), so a hole after that address
// is stored instead: empty sectors of the track's kind ahead of INDEX 00.
//
// Every file is written under a hidden temporary name and renamed into place only once
// all of them are complete; a failed or interrupted run removes whatever it wrote.
#include "discinfo/discinfo.hpp"
#include "discinfo/extraction.hpp"
#include "track/sector/sector.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace discinfo {

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t first_fad = 150;          // LBA 0
constexpr std::uint32_t high_density_fad = 45150; // LBA 45000

// "mm:ss:ff" of a length in sectors.
std::string length(std::uint32_t sectors) {
    return msf(sectors);
}

std::string two_digits(unsigned n) {
    char text[8];
    std::snprintf(text, sizeof text, "%02u", n);
    return text;
}

std::string track_mode(const disc& d, const disc_track& t, std::string& why, bool& ok) {
    ok = true;
    if (!t.data()) {
        return "AUDIO";
    }
    if (t.sectors == 0) {
        return "MODE1/2352";
    }
    std::array<std::uint8_t, image::raw_sector_size> sector{};
    ok = d.reader->read(t.region, t.fad, sector, why);
    return sector[15] == 2 ? "MODE2/2352" : "MODE1/2352";
}

std::string flags(std::uint8_t ctrl) {
    std::string f;
    if ((ctrl & 0x2) != 0) {
        f += " DCP";
    }
    if ((ctrl & 0x8) != 0) {
        f += " 4CH";
    }
    if ((ctrl & 0x1) != 0) {
        f += " PRE";
    }
    return f;
}

// Writes `hole` generated sectors from `hole_fad` on (silence, or empty data sectors of
// `mode` 1 or 2 with their address), then the stored sectors of track `t`.
// `raw` is where the bytes go (closed here), `name` the file they are for.
bool write_bin(const disc& d, std::uint32_t hole, std::uint32_t hole_fad, int mode,
               const disc_track& t, std::FILE* raw, const fs::path& name, std::string& why) {
    file_ptr out{raw};
    const auto put = [&](const std::uint8_t* data, std::size_t n) {
        if (std::fwrite(data, 1, n, out.get()) != n) {
            why = name.string() + ": " + std::strerror(errno);
            return false;
        }
        return true;
    };
    for (std::uint32_t k = 0; k < hole; ++k) {
        std::array<std::uint8_t, image::raw_sector_size> s{};
        if (mode == 1) {
            convert_track_mode_1_2048(s, hole_fad + k);
        } else if (mode == 2) {
            convert_track_xa_form_1_2048(s, hole_fad + k);
        }
        if (!put(s.data(), s.size())) {
            return false;
        }
    }
    constexpr std::uint32_t step = 1792; // sectors: about 4 MiB
    std::vector<std::uint8_t> buf(std::size_t{step} * image::raw_sector_size);
    for (std::uint32_t at = t.first(), left = t.pregap + t.sectors; left != 0;) {
        const std::uint32_t count = std::min(left, step);
        const std::size_t n = std::size_t{count} * image::raw_sector_size;
        if (!d.reader->read(t.region, at, std::span(buf.data(), n), why) || !put(buf.data(), n)) {
            return false;
        }
        at += count;
        left -= count;
    }
    if (std::fclose(out.release()) != 0) {
        why = name.string() + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// The image's stem as a name a cue sheet can carry: no control characters (a line
// holds none), no double quote (it would end the name) and no backslash (a cue reader
// takes it for a folder separator), and short enough that " (Track NN).bin" and a
// temporary name's suffix still fit in a file name.
std::string sheet_stem(const std::string& image) {
    std::string stem = fs::path(image).stem().string();
    constexpr std::size_t max_stem = 200;
    if (stem.size() > max_stem) {
        std::size_t cut = max_stem;
        while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) {
            --cut; // not inside a UTF-8 sequence
        }
        stem.resize(cut);
    }
    for (char& c : stem) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == '"' || c == '\\') {
            c = '_';
        }
    }
    return stem;
}

} // namespace

int extract(const disc& d, const std::string& dir) {
    const image::header& h = d.header();
    const std::string stem = sheet_stem(d.path);
    const fs::path folder(dir);
    const fs::path cue_path = folder / (stem + ".cue");

    std::vector<fs::path> bins;
    for (const disc_track& t : d.tracks) {
        bins.push_back(folder / (stem + " (Track " + two_digits(t.number) + ").bin"));
    }
    std::error_code ec;
    std::string why;
    extraction files;
    if (!files.make_folder(folder, why)) {
        error(dir, why);
        return 1;
    }
    std::vector<fs::path> outputs = bins;
    outputs.push_back(cue_path);
    for (const fs::path& p : outputs) {
        if (fs::exists(fs::symlink_status(p, ec))) {
            error(p.string(), "already exists; refusing to overwrite it");
            return 1;
        }
    }

    const bool areas = h.toc_count > 1;
    const bool sessions = h.session_count > 2;
    std::string cue;
    std::uint32_t cursor = first_fad;
    for (std::size_t i = 0; i < d.tracks.size(); ++i) {
        const disc_track& t = d.tracks[i];
        const disc_track* prev = i > 0 ? &d.tracks[i - 1] : nullptr;
        std::uint32_t session_gap = 0;
        if (areas && prev == nullptr) {
            cue += "REM SINGLE-DENSITY AREA\n";
        }
        if (areas && prev != nullptr && t.toc != prev->toc) {
            cue += "REM HIGH-DENSITY AREA\n";
            cursor = high_density_fad;
        }
        const bool new_session = sessions && (prev == nullptr || t.session != prev->session);
        if (t.first() < cursor) {
            error(d.path, "track " + std::to_string(t.number) +
                              " starts at an address a cue sheet cannot give it");
            return 1;
        }
        if (new_session && prev != nullptr) {
            // The whole distance is the previous session's lead-out: no sectors to make.
            session_gap = t.first() - cursor;
            cue += "REM LEAD-OUT " + length(session_gap) + "\n";
        }
        if (new_session) {
            cue += "REM SESSION " + two_digits(t.session) + "\n";
            if (prev != nullptr) {
                cue += "REM LEAD-IN 00:00:00\nREM PREGAP " + length(t.pregap) + "\n";
            }
        }
        bool ok = true;
        const std::string mode = track_mode(d, t, why, ok);
        if (!ok) {
            error(d.path, why);
            return 1;
        }
        cue += "FILE \"" + bins[i].filename().string() + "\" BINARY\n";
        cue += "  TRACK " + two_digits(t.number) + " " + mode + "\n";
        if (!flags(t.ctrl).empty()) {
            cue += "    FLAGS" + flags(t.ctrl) + "\n";
        }
        const std::uint32_t hole = t.first() - cursor - session_gap;
        // Only the high-density area's first FILE is pinned to its address.
        const bool pinned = prev != nullptr && t.toc != prev->toc;
        const std::uint32_t stored_hole = pinned ? hole : 0;
        if (hole != 0 && !pinned) {
            cue += "    PREGAP " + length(hole) + "\n";
        }
        if (t.pregap + stored_hole != 0) {
            cue += "    INDEX 00 00:00:00\n";
        }
        cue += "    INDEX 01 " + length(stored_hole + t.pregap) + "\n";
        cursor = t.end();
        const int hole_mode = !t.data() ? 0 : mode == "MODE2/2352" ? 2 : 1;
        std::FILE* bin = files.create(bins[i]);
        if (bin == nullptr) {
            error(d.path, bins[i].string() + ": " + std::strerror(errno));
            return 1;
        }
        if (!write_bin(d, stored_hole, t.first() - stored_hole, hole_mode, t, bin, bins[i], why)) {
            error(d.path, why);
            return 1;
        }
    }

    std::FILE* raw = files.create(cue_path);
    if (raw == nullptr) {
        error(cue_path.string(), std::strerror(errno));
        return 1;
    }
    file_ptr out{raw};
    if (std::fwrite(cue.data(), 1, cue.size(), out.get()) != cue.size() ||
        std::fclose(out.release()) != 0) {
        error(cue_path.string(), std::strerror(errno));
        return 1;
    }
    std::string failed;
    if (!files.commit(failed, why)) {
        error(failed, why);
        return 1;
    }
    std::printf("Wrote %s and %zu track files\n", cue_path.string().c_str(), bins.size());
    return 0;
}

} // namespace discinfo
