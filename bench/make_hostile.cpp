// Writes one hostile input of a given size for the scaling check (bench/scaling):
//   make_hostile nrg-cue N FILE     a Nero cue sheet of N entries, each a track
//   make_hostile nrg-sinf N FILE    N tracks, then a SINF chunk of one track for each
//   make_hostile nrg-zero MIB FILE  a sparse Nero image whose chunk list starts in MIB
//                                   MiB of zeros (an empty chunk every 8 bytes)
//   make_hostile gdi-field MB FILE  a GDI file with an offset field of MB million digits
//                                   (and its one-sector data file beside it)
//   make_hostile cue-lines MB FILE  a cue sheet of MB million bytes of the longest comment
//                                   lines, then 99 tracks of 100 indexes each
//   make_hostile cue-files N FILE   a cue sheet of N FILE lines (at most 9900), each one
//                                   INDEX, all naming one data file in another case
//   make_hostile chd-map N FILE     a CHD of N hunks, all but the first copies of it (long
//                                   runs in the map), as 99 tracks of alternating types
//   make_hostile chd-frames N FILE  the same map of one-frame hunks, of which the tracks
//                                   read only the first 990: the map declares far more
//                                   than the disc holds
#include "chd_writer.hpp"
#include "nrg_writer.hpp"
#include "support.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace support;

std::vector<nrg_cue_entry> cue_of(std::uint32_t entries) {
    std::vector<nrg_cue_entry> cue{{0x01, 0x00, 0x00, cuex_time(-150)}};
    for (std::uint32_t i = 1; i + 1 < entries; ++i) {
        cue.push_back({0x01, to_bcd(i % 99 + 1), 0x01, cuex_time(static_cast<std::int32_t>(i))});
    }
    cue.push_back({0x01, 0xAA, 0x01, cuex_time(static_cast<std::int32_t>(entries))});
    return cue;
}

void write_at(std::ofstream& f, std::uint64_t at, const bytes& b) {
    f.seekp(static_cast<std::streamoff>(at));
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

void nrg_zero(std::uint64_t mib, const std::filesystem::path& out) {
    // Sector 0 holds the one audio sector; the list starts at 8 and runs over zeros, to
    // a cue sheet, a layout and END! after the stretch.
    const std::uint64_t list = mib << 20;
    bytes tail;
    for (const auto& c : {cue_chunk(true, {{0x01, 0x00, 0x00, cuex_time(-150)},
                                           {0x01, 0x01, 0x00, cuex_time(0)},
                                           {0x01, 0x01, 0x01, cuex_time(0)},
                                           {0x01, 0xAA, 0x01, cuex_time(1)}}),
                          dao_chunk(true, 1, 1, {{2352, 0x0700, 0, 0, 2352}}), end_chunk()}) {
        const bytes b = chunk_bytes(c);
        tail.insert(tail.end(), b.begin(), b.end());
    }
    const bytes footer = footer_bytes({nrg_version::v2, 8}, 0);
    tail.insert(tail.end(), footer.begin(), footer.end());
    std::filesystem::remove(out);
    std::ofstream f(out, std::ios::binary);
    write_at(f, list, tail); // the bytes before are a hole: zeros on disk for free
    if (!f) {
        throw std::runtime_error("cannot write " + out.string());
    }
}

void gdi_field(std::uint64_t mb, const std::filesystem::path& out) {
    write_file(out.parent_path() / "track01.bin", bytes(2352, 0));
    std::ofstream f(out, std::ios::binary);
    f << "1\n1 0 4 2352 track01.bin ";
    const std::string block(1000000, '0');
    for (std::uint64_t i = 0; i < mb; ++i) {
        f << block;
    }
    f << "\n";
    if (!f) {
        throw std::runtime_error("cannot write " + out.string());
    }
}

// The data file the cue sheets name: four raw sectors.
void cue_data(const std::filesystem::path& out) {
    write_file(out.parent_path() / "track01.bin", pattern(4 * 2352, 2));
}

void cue_lines(std::uint64_t mb, const std::filesystem::path& out) {
    cue_data(out);
    std::ofstream f(out, std::ios::binary);
    const std::string line = "REM " + std::string(4090, 'c') + "\n";
    for (std::uint64_t written = 0; written < mb * 1000000; written += line.size()) {
        f << line;
    }
    f << "FILE track01.bin BINARY\n";
    for (unsigned k = 1; k <= 99; ++k) {
        f << "  TRACK " << k << " AUDIO\n";
        for (unsigned i = 0; i <= 99; ++i) {
            f << "    INDEX " << i << " 00:00:0" << k / 33 << "\n";
        }
    }
    if (!f) {
        throw std::runtime_error("cannot write " + out.string());
    }
}

void cue_files(std::uint64_t n, const std::filesystem::path& out) {
    cue_data(out);
    std::ofstream f(out, std::ios::binary);
    for (std::uint64_t i = 0; i < n; ++i) {
        f << "FILE \"TRACK01.BIN\" BINARY\n";
        if (i % 100 == 0) {
            f << "  TRACK " << i / 100 + 1 << " AUDIO\n";
        }
        f << "    INDEX " << i % 100 << " 00:00:00\n";
    }
    if (!f) {
        throw std::runtime_error("cannot write " + out.string());
    }
}

void chd_map(std::uint64_t hunks, std::uint32_t hunk_frames, std::uint64_t frames_read,
             const std::filesystem::path& out) {
    chd_parts p;
    p.compressors[0] = "cdzl";
    p.hunk_bytes = hunk_frames * 2448;
    p.logical_bytes = hunks * p.hunk_bytes;
    const bytes zero(p.hunk_bytes, 0);
    p.hunks.push_back({4, zero, 0, chd_crc16(zero), std::nullopt});
    p.hunks.resize(hunks, chd_hunk{5, {}, 0, 0, std::nullopt});
    const std::uint64_t per_track = frames_read / 99 / 4 * 4;
    for (unsigned k = 1; k <= 99; ++k) {
        chd_track t;
        t.number = k;
        t.type = k % 2 == 0 ? "AUDIO" : "MODE1_RAW";
        const std::string text = chd_track_text(t);
        const std::uint64_t frames = k < 99 ? per_track : frames_read - 98 * per_track;
        const std::string with_frames = text.substr(0, text.find("FRAMES:0")) +
                                        "FRAMES:" + std::to_string(frames) +
                                        text.substr(text.find("FRAMES:0") + 8);
        bytes data(with_frames.begin(), with_frames.end());
        data.push_back(0);
        p.meta.push_back({"CHT2", data, std::nullopt});
    }
    write_file(out, chd_file(p));
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(
            stderr,
            "Usage: %s nrg-cue|nrg-sinf|nrg-zero|gdi-field|cue-lines|cue-files|chd-map|chd-frames "
            "N FILE\n",
            argv[0]);
        return 1;
    }
    const std::string kind = argv[1];
    const auto n = std::strtoull(argv[2], nullptr, 10);
    const std::filesystem::path out = argv[3];
    const bytes sector = pattern(2352, 1);
    if (kind == "nrg-cue") {
        write_file(out, nrg_image(sector, {cue_chunk(true, cue_of(static_cast<std::uint32_t>(n))),
                                           end_chunk()}));
    } else if (kind == "nrg-sinf") {
        std::vector<nrg_chunk> chunks{cue_chunk(true, cue_of(static_cast<std::uint32_t>(n + 2)))};
        chunks.insert(chunks.end(), n, sinf_chunk(1));
        chunks.push_back(end_chunk());
        write_file(out, nrg_image(sector, chunks));
    } else if (kind == "nrg-zero") {
        nrg_zero(n, out);
    } else if (kind == "gdi-field") {
        gdi_field(n, out);
    } else if (kind == "cue-lines") {
        cue_lines(n, out);
    } else if (kind == "cue-files") {
        cue_files(n, out);
    } else if (kind == "chd-map") {
        chd_map(n, 8, n * 8, out);
    } else if (kind == "chd-frames") {
        chd_map(n, 1, 990, out);
    } else {
        std::fprintf(stderr, "%s: unknown kind %s\n", argv[0], kind.c_str());
        return 1;
    }
    return 0;
}
