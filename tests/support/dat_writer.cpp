/*
 * Builds the text of DAT files in XML and clrmamepro form, and works out the sizes and hashes that
 * their rom entries carry. Bytes go through dat_hasher, which feeds each piece to three digests
 * and a byte count; dat_rom_of reaches it through dat_hashes for data already in memory. The two
 * text functions compute nothing: they print the strings held in the games and roms, so a test can
 * pass deliberately odd values.
 */
#include "dat_writer.hpp"

#include "hash/hash.hpp"

#include <algorithm>
#include <cstdio>

namespace support {

namespace {

// Each byte gives two digits with a leading zero kept, so 0x0A becomes "0a"; the third char of the
// buffer holds the terminator.
std::string hex(const std::uint8_t* d, std::size_t n) {
    std::string out;
    char two[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", d[i]);
        out += two;
    }
    return out;
}

// Reads the input once and appends to a separate string, so the ampersand of an entity just added
// is not escaped again. Apostrophes pass unchanged, which suits dat_text because its attributes
// use double quotes.
std::string escaped(const std::string& s) {
    std::string out;
    for (const char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace

struct dat_hasher::state {
    std::uint32_t crc = 0;
    hashing::md5 md5;
    hashing::sha1 sha1;
    std::uint64_t size = 0;
};

dat_hasher::dat_hasher() : s_(std::make_unique<state>()) {}

// Defaulted here and not in the header, because unique_ptr needs the complete state type to delete
// it.
dat_hasher::~dat_hasher() = default;

void dat_hasher::update(const std::uint8_t* data, std::size_t size) {
    // The running CRC goes back in as the starting value, so pieces must arrive in file order.
    s_->crc = hashing::crc32(s_->crc, {data, size});
    s_->md5.update({data, size});
    s_->sha1.update({data, size});
    s_->size += size;
}

dat_rom dat_hasher::finish(const std::string& name) {
    char crc[16];
    // Padding keeps all eight digits: 0x1A2B is written as "00001a2b". The cast matches the %lx
    // format whatever type uint32_t is.
    std::snprintf(crc, sizeof crc, "%08lx", static_cast<unsigned long>(s_->crc));
    // Ends both digests, and nothing here restarts them, so finish belongs after the last update
    // and is meant to be called once per hasher.
    const auto m5 = s_->md5.finish();
    const auto s1 = s_->sha1.finish();
    return {name, std::to_string(s_->size), crc, hex(m5.data(), m5.size()),
            hex(s1.data(), s1.size())};
}

void dat_hashes(const bytes& data, std::string& crc, std::string& md5, std::string& sha1) {
    dat_hasher h;
    h.update(data.data(), data.size());
    dat_rom r = h.finish({});
    crc = std::move(r.crc);
    md5 = std::move(r.md5);
    sha1 = std::move(r.sha1);
}

dat_rom dat_rom_of(const std::string& name, const bytes& data) {
    dat_rom r;
    r.name = name;
    r.size = std::to_string(data.size());
    dat_hashes(data, r.crc, r.md5, r.sha1);
    return r;
}

std::string dat_text(const std::vector<dat_game>& games, const std::string& name) {
    std::string t = "<?xml version=\"1.0\"?>\n"
                    "<!DOCTYPE datafile PUBLIC \"-//Logiqx//DTD ROM Management Datafile//EN\" "
                    "\"http://www.logiqx.com/Dats/datafile.dtd\">\n"
                    "<datafile>\n\t<header>\n\t\t<name>" +
                    escaped(name) + "</name>\n\t\t<description>" + escaped(name) +
                    "</description>\n\t</header>\n";
    for (const dat_game& g : games) {
        // The element name goes into the tags unescaped, so it has to be a valid XML name already.
        t += "\t<" + g.element + " name=\"" + escaped(g.name) +
             "\">\n\t\t<category>Games</category>\n\t\t<description>" + escaped(g.name) +
             "</description>\n";
        for (const dat_rom& r : g.roms) {
            t += "\t\t<rom name=\"" + escaped(r.name) + "\" size=\"" + escaped(r.size) + "\"";
            // Pairs of attribute name and pointer fix the order crc, md5, sha1 without copying the
            // strings.
            for (const auto& [attr, value] :
                 {std::pair{"crc", &r.crc}, std::pair{"md5", &r.md5}, std::pair{"sha1", &r.sha1}}) {
                if (!value->empty()) {
                    t += std::string(" ") + attr + "=\"" + escaped(*value) + "\"";
                }
            }
            t += "/>\n";
        }
        t += "\t</" + g.element + ">\n";
    }
    return t + "</datafile>\n";
}

// Unlike dat_text, nothing is escaped here; names are only wrapped in double quotes.
std::string dat_clrmamepro_text(const std::vector<dat_game>& games, const std::string& name) {
    std::string t = "clrmamepro (\n\tname \"" + name + "\"\n\tdescription \"" + name +
                    "\"\n\tversion 20260101\n)\n";
    for (const dat_game& g : games) {
        t += "\n" + g.element + " (\n\tname \"" + g.name + "\"\n\tdescription \"" + g.name + "\"\n";
        for (const dat_rom& r : g.roms) {
            t += "\trom ( name \"" + r.name + "\" size " + r.size;
            for (const auto& [key, value] :
                 {std::pair{"crc", &r.crc}, std::pair{"md5", &r.md5}, std::pair{"sha1", &r.sha1}}) {
                if (!value->empty()) {
                    t += std::string(" ") + key + " " + *value;
                }
            }
            t += " )\n";
        }
        t += ")\n";
    }
    return t;
}

} // namespace support
