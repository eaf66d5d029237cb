#include "main/hints.hpp"

#include "collection/recognise.hpp"
#include "image/image.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace hints {

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Folders with more entries than this are not searched for a descriptor: the hint is
// not worth a long walk.
constexpr std::size_t max_folder_entries = 4096;

} // namespace

std::optional<std::string> already_converted(const std::string& input) {
    image::contents contents;
    std::string why;
    if (!image::read(input.c_str(), contents, why)) {
        return std::nullopt;
    }
    return input + " is already a discconv image (discinfo " + input + " shows it)";
}

std::optional<std::string> part_of_a_disc(const std::string& input) {
    std::error_code ec;
    const fs::path in = fs::absolute(input, ec);
    if (ec || !fs::is_regular_file(in, ec)) {
        return std::nullopt;
    }
    std::vector<fs::path> descriptors;
    std::size_t entries = 0;
    for (fs::directory_iterator it(in.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        if (++entries > max_folder_entries) {
            return std::nullopt;
        }
        const std::string ext = lower(it->path().extension().string());
        if ((ext == ".cue" || ext == ".gdi") && it->is_regular_file(ec)) {
            descriptors.push_back(it->path());
        }
    }
    std::sort(descriptors.begin(), descriptors.end());
    for (const fs::path& d : descriptors) {
        const collection::kind k = collection::recognise(d.string());
        if (k != collection::kind::cue && k != collection::kind::gdi) {
            continue;
        }
        const collection::named_files named = collection::data_files_named(k, d.string());
        if (named.paths.size() < 2) {
            continue;
        }
        for (std::size_t n = 0; n < named.paths.size(); ++n) {
            if (fs::equivalent(named.paths[n], in, ec)) {
                const fs::path shown_descriptor = fs::path(input).parent_path() / d.filename();
                return fs::path(input).filename().string() + " is track " + std::to_string(n + 1) +
                       " of " + std::to_string(named.paths.size()) + " in " +
                       d.filename().string() + ": convert " + shown_descriptor.string() +
                       " for the whole disc";
            }
        }
    }
    return std::nullopt;
}

bool looks_like_an_image_name(const std::string& destination) {
    static constexpr std::array<std::string_view, 14> extensions{
        ".img", ".iso", ".bin", ".cue", ".gdi", ".chd", ".cdi",
        ".nrg", ".mds", ".mdf", ".ccd", ".toc", ".ecm", ".raw"};
    std::error_code ec;
    if (fs::symlink_status(destination, ec).type() != fs::file_type::not_found) {
        return false;
    }
    const std::string ext = lower(fs::path(destination).extension().string());
    return std::find(extensions.begin(), extensions.end(), ext) != extensions.end();
}

} // namespace hints
