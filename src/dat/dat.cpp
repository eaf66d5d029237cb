// The DAT reader. pugixml builds the document; this file walks it and refuses what a
// check could not use, so that callers may trust every rom it returns. Attribute
// names and hash letters are compared as published DATs write them, hex in either case.
#include "dat/dat.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <sys/stat.h>

namespace dat {

namespace {

// The 1-based line of byte `offset` of `text`.
std::size_t line_of(std::string_view text, std::ptrdiff_t offset) {
    const std::size_t end =
        std::min(text.size(), static_cast<std::size_t>(std::max<std::ptrdiff_t>(offset, 0)));
    return 1 + static_cast<std::size_t>(
                   std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

template <std::size_t N> bool parse_hex(std::string_view s, std::array<std::uint8_t, N>& out) {
    if (s.size() != 2 * N) {
        return false;
    }
    for (std::size_t i = 0; i < N; ++i) {
        const int hi = hex_digit(s[2 * i]);
        const int lo = hex_digit(s[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

// Decimal digits only, no sign or space, no more than fits.
bool parse_size(std::string_view s, std::uint64_t& out) {
    if (s.empty() || s.size() > 19) {
        return false;
    }
    out = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
        out = out * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return s;
}

std::string extension(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : lower(name.substr(dot));
}

// Parses `text`, in place when `buffer` is its own storage (pugixml then changes it).
bool parse_text(std::string_view text, char* buffer, datafile& out, std::string& error) {
    out = datafile{};
    pugi::xml_document doc;
    const pugi::xml_parse_result r =
        buffer != nullptr
            ? doc.load_buffer_inplace(buffer, text.size(), pugi::parse_default, pugi::encoding_utf8)
            : doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
    const auto at = [&](std::ptrdiff_t offset, const std::string& what) {
        error = "line " + std::to_string(line_of(text, offset)) + ": " + what;
        return false;
    };
    if (!r) {
        if (r.status == pugi::status_no_document_element) {
            error = text.empty() ? "the file is empty" : "no XML element in the file";
            return false;
        }
        std::string what = r.description();
        if (!what.empty()) {
            what[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(what[0])));
        }
        return at(r.offset, "malformed XML: " + what);
    }
    const pugi::xml_node root = doc.document_element();
    const std::string root_name = root.name();
    if (root_name != "datafile" && root_name != "mame") {
        return at(root.offset_debug(), "not a Logiqx DAT: the root element is <" + root_name + ">");
    }
    out.name = root.child("header").child_value("name");
    for (const pugi::xml_node g : root.children()) {
        const std::string_view element = g.name();
        if (element != "game" && element != "machine") {
            continue;
        }
        game entry;
        const pugi::xml_attribute name = g.attribute("name");
        if (!name || *name.value() == 0) {
            return at(g.offset_debug(), "a <" + std::string(element) + "> without a name");
        }
        entry.name = name.value();
        for (const pugi::xml_node x : g.children("rom")) {
            rom file;
            const pugi::xml_attribute fname = x.attribute("name");
            if (!fname || *fname.value() == 0) {
                return at(x.offset_debug(), "a rom of \"" + entry.name + "\" without a name");
            }
            file.name = fname.value();
            if (std::string_view(x.attribute("status").value()) == "nodump") {
                continue;
            }
            const auto what = [&] { return "rom \"" + file.name + "\""; };
            const pugi::xml_attribute size = x.attribute("size");
            if (!size) {
                return at(x.offset_debug(), what() + " has no size");
            }
            if (!parse_size(size.value(), file.size)) {
                return at(x.offset_debug(),
                          what() + " has a size that is not a number: \"" + size.value() + "\"");
            }
            const pugi::xml_attribute crc = x.attribute("crc");
            const pugi::xml_attribute md5 = x.attribute("md5");
            const pugi::xml_attribute sha1 = x.attribute("sha1");
            if (crc) {
                std::array<std::uint8_t, 4> b{};
                if (!parse_hex(crc.value(), b)) {
                    return at(x.offset_debug(), what() + " has a malformed crc");
                }
                file.crc = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 |
                           std::uint32_t{b[2]} << 8 | b[3];
            }
            if (md5) {
                file.md5.emplace();
                if (!parse_hex(md5.value(), *file.md5)) {
                    return at(x.offset_debug(), what() + " has a malformed md5");
                }
            }
            if (sha1) {
                file.sha1.emplace();
                if (!parse_hex(sha1.value(), *file.sha1)) {
                    return at(x.offset_debug(), what() + " has a malformed sha1");
                }
            }
            if (!crc && !md5 && !sha1) {
                return at(x.offset_debug(), what() + " has no crc, md5 or sha1");
            }
            entry.roms.push_back(std::move(file));
        }
        out.games.push_back(std::move(entry));
    }
    return true;
}

bool read_text(const std::string& path, std::string& text, std::string& error) {
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> f{std::fopen(path.c_str(), "rb"),
                                                            std::fclose};
    if (!f) {
        error = std::strerror(errno);
        return false;
    }
    // Read whole, in one piece where the size is known: a large DAT is not copied again
    // and again as the text grows.
    text.clear();
    struct stat st {};
    if (fstat(fileno(f.get()), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        text.resize(static_cast<std::size_t>(st.st_size));
        text.resize(std::fread(text.data(), 1, text.size(), f.get()));
    }
    char buf[1 << 16];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) != 0) {
        text.append(buf, n);
    }
    if (std::ferror(f.get())) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace

bool parse(std::string_view text, datafile& out, std::string& error) {
    return parse_text(text, nullptr, out, error);
}

bool load(const std::string& path, datafile& out, std::string& error) {
    // In place, so that a large DAT is not held twice. A refused parse has changed the
    // text, so the file is read again for a reason with the right line.
    std::string text;
    if (!read_text(path, text, error)) {
        return false;
    }
    if (parse_text(text, text.data(), out, error)) {
        return true;
    }
    return read_text(path, text, error) && parse(text, out, error);
}

bool track_name(const std::string& name) {
    const std::string ext = extension(name);
    return ext == ".bin" || ext == ".raw" || ext == ".iso" || ext == ".img";
}

file_kind kind_of(const rom& r, bool only_track) {
    if (!track_name(r.name) || r.size == 0) {
        return file_kind::other;
    }
    if (only_track && extension(r.name) == ".iso" && r.size % 2048 == 0) {
        return file_kind::cooked;
    }
    return r.size % 2352 == 0 ? file_kind::raw : file_kind::other;
}

} // namespace dat
