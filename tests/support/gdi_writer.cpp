/*
 * Writes a GDI descriptor and the track files it lists. gdi_text turns entries into lines,
 * write_gdi saves that text beside the data, and the two helpers at the end build entries with
 * patterned contents.
 */
#include "gdi_writer.hpp"

namespace support {

std::string gdi_text(const std::vector<gdi_entry>& entries, bool crlf) {
    const std::string eol = crlf ? "\r\n" : "\n";
    // The first line is the number of entries, whatever track numbers they carry.
    std::string text = std::to_string(entries.size()) + eol;
    for (const auto& e : entries) {
        const std::string name = e.quoted ? "\"" + e.name + "\"" : e.name;
        // Field order is number, LBA, control, sector size, name, offset; a default entry named
        // a.bin gives "1 0 0 2352 a.bin 0".
        text += std::to_string(e.number) + " " + std::to_string(e.lba) + " " +
                std::to_string(e.ctrl) + " " + std::to_string(e.sector_size) + " " + name + " " +
                std::to_string(e.offset) + eol;
    }
    return text;
}

std::filesystem::path write_gdi(const std::filesystem::path& dir, const std::string& name,
                                const std::vector<gdi_entry>& entries, bool crlf) {
    std::filesystem::create_directories(dir);
    for (const auto& e : entries) {
        // An entry whose data is not written still appears in the descriptor, which lets a test
        // name a missing file.
        if (e.write_data) {
            write_file(dir / e.name, e.data);
        }
    }
    const auto path = dir / name;
    write_text(path, gdi_text(entries, crlf));
    return path;
}

gdi_entry gdi_filled_entry(unsigned number, unsigned lba, unsigned ctrl, std::uint32_t sectors,
                           std::uint32_t seed, unsigned size) {
    gdi_entry e;
    e.number = number;
    e.lba = lba;
    e.ctrl = ctrl;
    e.sector_size = size;
    e.name = "track" + std::to_string(number) + ".bin";
    e.data = pattern(std::size_t{sectors} * size, seed);
    return e;
}

std::filesystem::path write_sample_gdi(const std::filesystem::path& dir) {
    // The audio track fills sectors 0-299, so the data track starts at LBA 300; control 4 marks it
    // as data.
    gdi_entry audio = gdi_filled_entry(1, 0, 0, 300, 1);
    audio.name = "track01.raw";
    gdi_entry data = gdi_filled_entry(2, 300, 4, 600, 2, 2048);
    data.name = "track02.iso";

    return write_gdi(dir, "disc.gdi", {audio, data});
}

} // namespace support
