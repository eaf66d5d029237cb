// CHD reader: checks the header, the track metadata and the map up front, then hands
// the converter tracks whose stored sectors are the CHD's frames, decoded ahead on
// threads of their own.
#include "chd/chd.hpp"

#include "chd/header.hpp"
#include "chd/hunk.hpp"
#include "chd/image.hpp"
#include "chd/integrity.hpp"
#include "chd/map.hpp"
#include "chd/metadata.hpp"
#include "chd/source.hpp"
#include "chd/tracks.hpp"
#include "msg/msg.hpp"

#include <array>
#include <new>

#include <fcntl.h>

namespace {

std::string codec_name(std::uint32_t tag) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto c = static_cast<char>(tag >> shift);
        s += c >= 0x20 && c < 0x7F ? c : '?';
    }
    return s;
}

// Every codec the map uses must be one this reader decodes.
bool codecs_supported(const chd::image& img, std::string& error) {
    std::array<bool, 4> used{};
    for (const auto& e : img.map.entries) {
        if (e.kind == chd::hunk_kind::codec) {
            used[e.codec] = true;
        }
    }
    for (std::size_t i = 0; i < used.size(); ++i) {
        if (used[i] && !chd::codec_supported(img.header.compressors[i])) {
            error = "Unsupported CHD codec \"" + codec_name(img.header.compressors[i]) + "\"";
            return false;
        }
    }
    return true;
}

bool parse(track_list& tracks, std::FILE* stream, const char* path) {
    auto img = std::make_shared<chd::image>();
    img->path = path;
    // A descriptor of our own: the decoding thread reads positionally through it.
    const int fd = fcntl(fileno(stream), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        msg_perror(path);
        return false;
    }
    img->file.adopt(fd);

    std::string error;
    chd::disc_meta disc;
    std::vector<chd::meta_record> records;
    if (!chd::read_header(img->file, img->header, error) ||
        !chd::read_metadata(*img, disc, error) || !chd::read_meta_records(*img, records, error) ||
        !chd::read_map(*img, error) || !codecs_supported(*img, error)) {
        msg_error("%s: %s\n", path, error.c_str());
        return false;
    }

    chd::data_check check(img->header, std::move(records));
    const auto last_read = chd::last_hunk_read(disc, img->header.frames_per_hunk);
    if (!last_read && check.wanted()) {
        // No track reads a frame, so no read will see the check through: it is done now.
        error = chd::check_all_hunks(*img, check);
        if (!error.empty()) {
            msg_error("%s\n", error.c_str());
            return false;
        }
    }
    const auto source =
        std::make_shared<chd::frame_source>(img, std::move(check), last_read.value_or(UINT32_MAX));
    if (!chd::add_tracks(tracks, disc, source, error)) {
        if (!error.empty()) {
            msg_error("%s: %s\n", path, error.c_str());
        }
        return false;
    }
    return true;
}

} // namespace

bool chd_check_file(std::FILE* stream) {
    std::array<std::uint8_t, chd::magic.size()> head{};
    return std::fread(head.data(), 1, head.size(), stream) == head.size() && head == chd::magic;
}

bool chd_parse_and_add_tracks(track_list& tracks, std::FILE* stream, const char* path) {
    try {
        return parse(tracks, stream, path);
    } catch (const std::bad_alloc&) {
        msg_oom();
        return false;
    }
}
