// GDI descriptor reader. The descriptor is a sequence of white-space separated fields:
// the entry count, then per entry the track number, start LBA, control value, sector
// size, data file name (bare, or in double quotes) and byte offset.
#include "gdi/gdi.hpp"

#include "msg/msg.hpp"
#include "track/track.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::uint32_t second_toc_lba = 45000; // tracks from here on form TOC 1
constexpr int max_name = 100;

bool is_digit(int c) {
    return c >= '0' && c <= '9';
}
bool is_space(int c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Reads an unsigned decimal number the way "%u" does (white space skipped, the character
// after the digits left for the next read), but digit by digit, so that a field of any
// length costs no memory. A sign, or a value that does not fit in 32 bits, is not a
// number: "%u" would take the sign, and wrap the value silently.
bool read_number(std::FILE* stream, unsigned& value) {
    int c = 0;
    do {
        c = std::fgetc(stream);
    } while (is_space(c));
    if (!is_digit(c)) {
        return false;
    }
    std::uint32_t v = 0;
    for (; is_digit(c); c = std::fgetc(stream)) {
        if (__builtin_mul_overflow(v, 10u, &v) ||
            __builtin_add_overflow(v, static_cast<std::uint32_t>(c - '0'), &v)) {
            return false;
        }
    }
    std::ungetc(c, stream);
    value = v;
    return true;
}

// The first character of the name field, after white space; false at the end of the file.
bool read_name_start(std::FILE* stream, char& first) {
    int c = 0;
    do {
        c = std::fgetc(stream);
    } while (is_space(c));
    if (c == EOF) {
        return false;
    }
    first = static_cast<char>(c);
    return true;
}

std::optional<sector_format> format_for_size(unsigned size) {
    switch (size) {
    case 2048:
        return SECTOR_MODE_1_2048;
    case 2336:
        return SECTOR_MODE_2_2336;
    case 2352:
    case 2368: // raw sectors with extra bytes behind them, skipped on conversion
    case 2448:
        return SECTOR_RAW_2352;
    default:
        return std::nullopt;
    }
}

// Reads the data file name and the offset that follows it; false when either is
// missing or the name is longer than a name may be.
bool read_name_and_offset(std::FILE* stream, char first, std::array<char, max_name + 1>& name,
                          unsigned& offset) {
    if (first == '"') {
        // A quoted name runs to the next double quote, spaces and line ends included.
        return std::fscanf(stream, "%100[^\"]", name.data()) == 1 && std::fgetc(stream) == '"' &&
               read_number(stream, offset);
    }
    std::ungetc(static_cast<unsigned char>(first), stream);
    if (std::fscanf(stream, "%100s", name.data()) != 1) {
        return false;
    }
    // A longer word would be cut and the rest read as the offset: refuse it instead,
    // since the cut name could open a different file than the one named.
    const int after = std::fgetc(stream);
    if (after != EOF && !is_space(after)) {
        return false;
    }
    std::ungetc(after, stream);
    return read_number(stream, offset);
}

// False on failure; `syntax` is then set when the entry itself is malformed (not when a
// data file fails to open).
bool parse_entry(track_list& tracks, std::FILE* stream, const std::string& prefix, unsigned k,
                 bool& syntax) {
    unsigned number = 0;
    unsigned lba = 0;
    unsigned ctrl = 0;
    unsigned size = 0;
    char first = 0; // first character of the name field: a double quote opens a quoted name
    if (!read_number(stream, number) || !read_number(stream, lba) || !read_number(stream, ctrl) ||
        !read_number(stream, size) || !read_name_start(stream, first)) {
        msg_error("Failed to parse GDI file (track %u)\n", k);
        syntax = true;
        return false;
    }

    std::array<char, max_name + 1> name{};
    unsigned offset = 0;
    if (!read_name_and_offset(stream, first, name, offset)) {
        msg_error("Failed to parse GDI file (track %u)\n", k);
        syntax = true;
        return false;
    }

    std::string path;
    try {
        path = prefix + name.data();
    } catch (const std::bad_alloc&) {
        msg_oom();
        return false;
    }

    track* const t = track_create(tracks);
    if (t == nullptr) {
        return false;
    }
    t->number = static_cast<std::uint8_t>(number);
    t->ctrl = static_cast<std::uint8_t>(ctrl);
    t->toc = lba >= second_toc_lba ? 1 : 0;
    t->fad = lba + 150;

    const auto format = format_for_size(size);
    if (!format) {
        msg_error("Unsupported sector size %u in GDI file (track %u)\n", size, k);
        syntax = true;
        return false;
    }
    return track_data_from_filename(t, *format, size, path.c_str(), offset, -1);
}

// The second line after a terse parse error: the descriptor's line and what is wrong
// with it (`disc.gdi:3: expected 6 fields, found 4`). Track k's entry is taken as the
// k-th line with text after the count line. Reads at most the lines up to it, each cut
// at a length no real line reaches.
void explain(std::FILE* stream, const char* path, unsigned k) {
    constexpr std::size_t max_line = 4096;
    if (std::fseek(stream, 0, SEEK_SET) != 0) {
        return;
    }
    std::string line;
    unsigned number = 0; // line number of `line`
    unsigned with_text = 0;
    for (;;) {
        line.clear();
        int c = 0;
        while ((c = std::fgetc(stream)) != EOF && c != '\n') {
            if (line.size() < max_line) {
                line += static_cast<char>(c);
            }
        }
        if (c == EOF && line.empty()) {
            msg_error("%s:%u: track %u is missing (the file ends)\n", path, number + 1, k);
            return;
        }
        ++number;
        if (line.find_first_not_of(" \t\r\f\v") != std::string::npos && with_text++ == k) {
            break;
        }
    }
    // Fields: numbers and the name, bare or quoted.
    std::vector<std::string> fields;
    for (std::size_t at = 0; at < line.size();) {
        if (is_space(static_cast<unsigned char>(line[at]))) {
            ++at;
            continue;
        }
        std::size_t end = 0;
        if (line[at] == '"' && fields.size() == 4) {
            end = line.find('"', at + 1);
            end = end == std::string::npos ? line.size() : end + 1;
        } else {
            end = at;
            while (end < line.size() && !is_space(static_cast<unsigned char>(line[end]))) {
                ++end;
            }
        }
        fields.push_back(line.substr(at, end - at));
        at = end;
    }
    const auto digits = [](const std::string& f) {
        return !f.empty() &&
               std::all_of(f.begin(), f.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // A number of digits fits in 32 bits once its leading zeros are gone.
    const auto fits = [](const std::string& f) {
        const std::size_t first = std::min(f.find_first_not_of('0'), f.size());
        const std::string_view v = std::string_view(f).substr(first);
        return v.size() < 10 || (v.size() == 10 && v <= "4294967295");
    };
    if (k == 0) {
        msg_error("%s:%u: expected the number of tracks, found \"%s\"\n", path, number,
                  fields.empty() ? "" : fields[0].substr(0, 64).c_str());
        return;
    }
    if (fields.size() >= 5 && fields[4].front() == '"' &&
        (fields[4].size() < 2 || fields[4].back() != '"')) {
        msg_error("%s:%u: the quoted file name has no closing quote\n", path, number);
        return;
    }
    if (fields.size() != 6) {
        msg_error("%s:%u: expected 6 fields, found %zu\n", path, number, fields.size());
        return;
    }
    static constexpr std::array<const char*, 6> names{"track number", "start LBA", "control value",
                                                      "sector size",  "file name", "offset"};
    for (const std::size_t i : {0u, 1u, 2u, 3u, 5u}) {
        if (!digits(fields[i])) {
            msg_error("%s:%u: field %zu (%s) is not a number: \"%s\"\n", path, number, i + 1,
                      names[i], fields[i].substr(0, 64).c_str());
            return;
        }
        if (!fits(fields[i])) {
            msg_error("%s:%u: field %zu (%s) is larger than 4294967295\n", path, number, i + 1,
                      names[i]);
            return;
        }
    }
    if (!format_for_size(static_cast<unsigned>(std::stoul(fields[3])))) {
        msg_error("%s:%u: sector size %s is not 2048, 2336, 2352, 2368 or 2448\n", path, number,
                  fields[3].c_str());
        return;
    }
    const std::string& name = fields[4];
    const std::size_t name_size = name.front() == '"' ? name.size() - 2 : name.size();
    if (name_size == 0) {
        msg_error("%s:%u: the file name is empty\n", path, number);
        return;
    }
    if (name_size > static_cast<std::size_t>(max_name)) {
        msg_error("%s:%u: file name longer than %d characters\n", path, number, max_name);
        return;
    }
    msg_error("%s:%u: this line does not hold track %u's fields\n", path, number, k);
}

} // namespace

bool gdi_check_file(std::FILE* stream) {
    std::array<unsigned char, 3> head{};
    if (std::fread(head.data(), 1, head.size(), stream) != head.size()) {
        return false;
    }
    // A count of one or two digits followed by white space.
    if (!is_digit(head[0])) {
        return false;
    }
    if (is_space(head[1])) {
        return true;
    }
    return is_digit(head[1]) && is_space(head[2]);
}

bool gdi_parse_and_add_tracks(track_list& tracks, std::FILE* stream, const char* path) {
    // Data files are looked up in the descriptor's own folder.
    const char* slash = std::strrchr(path, '/');
    std::string prefix;
    try {
        prefix.assign(path, slash != nullptr ? static_cast<std::size_t>(slash - path + 1) : 0);
    } catch (const std::bad_alloc&) {
        msg_oom();
        return false;
    }

    unsigned count = 0;
    if (!read_number(stream, count)) {
        msg_error("Failed to parse GDI file (track number line)\n");
        explain(stream, path, 0);
        return false;
    }
    for (unsigned k = 0; k < count; ++k) {
        bool syntax = false;
        if (!parse_entry(tracks, stream, prefix, k + 1, syntax)) {
            if (syntax) {
                explain(stream, path, k + 1);
            }
            return false;
        }
    }
    return true;
}
