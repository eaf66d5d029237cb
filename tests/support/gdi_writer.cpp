#include "gdi_writer.hpp"

namespace support {

std::string gdi_text(const std::vector<gdi_entry>& entries, bool crlf) {
    const std::string eol = crlf ? "\r\n" : "\n";
    std::string text = std::to_string(entries.size()) + eol;
    for (const auto& e : entries) {
        const std::string name = e.quoted ? "\"" + e.name + "\"" : e.name;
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
        if (e.write_data) {
            write_file(dir / e.name, e.data);
        }
    }
    const auto path = dir / name;
    write_text(path, gdi_text(entries, crlf));
    return path;
}

bytes raw_sectors(std::uint32_t count, std::uint32_t seed) {
    return pattern(count * 2352u, seed);
}

std::filesystem::path write_sample_gdi(const std::filesystem::path& dir) {
    gdi_entry audio;
    audio.number = 1;
    audio.lba = 0;
    audio.ctrl = 0;
    audio.sector_size = 2352;
    audio.name = "track01.raw";
    audio.data = raw_sectors(300, 1);

    gdi_entry data;
    data.number = 2;
    data.lba = 300;
    data.ctrl = 4;
    data.sector_size = 2048;
    data.name = "track02.iso";
    data.data = pattern(2048u * 600, 2);

    return write_gdi(dir, "disc.gdi", {audio, data});
}

} // namespace support
