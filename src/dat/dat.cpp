// The DAT reader. pugixml builds the XML document, a small lexer reads the text form;
// both hand what they find to one builder, which refuses what a check could not use, so
// that callers may trust every rom it returns. Attribute names and hash letters are
// compared as published DATs write them, hex in either case.
#include "dat/dat.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>

namespace dat {

// What a datafile's views point into: the characters of each rom, disk and game name, and the
// arrays its games have spans of. The builder fills it and nothing is added after its finish(), so
// the spans, the views and the indices in `by_sha1` stay good.
struct datafile::store {
    // Names, in blocks that never move once written.
    std::vector<std::unique_ptr<char[]>> blocks;
    // Where the next name goes in the latest block, with `left` bytes from there to the block's
    // end. Both start at zero, so the first name kept opens a block.
    char* free = nullptr;
    std::size_t left = 0;
    std::vector<rom> roms;
    std::vector<disk> disks;
    std::vector<std::uint32_t> by_sha1; // indices in `disks`, by SHA-1, then DAT order

    // Copies `s` into the store and returns a view of the copy, which has no terminating zero. A
    // name that does not fit the rest of the block starts a new one and the rest is given up: with
    // 100 bytes left, a 200-byte name opens a block of 65536 and leaves 65336. A name longer than
    // a block gets one of its own size. When `blocks` grows only the pointers move, so earlier
    // views hold.
    std::string_view keep(std::string_view s) {
        if (s.empty()) {
            return {};
        }
        constexpr std::size_t block = std::size_t{64} << 10;
        if (s.size() > left) {
            const std::size_t size = std::max(block, s.size());
            blocks.push_back(std::make_unique<char[]>(size));
            free = blocks.back().get();
            left = size;
        }
        std::memcpy(free, s.data(), s.size());
        const std::string_view kept(free, s.size());
        free += s.size();
        left -= s.size();
        return kept;
    }
};

// These are defined here because `store` is a complete type only in this file, and the unique_ptr
// needs that to delete it. A move hands over the pointer, so names and spans into the store
// survive it, and the datafile moved from is left with a null `store_`.
datafile::datafile() : store_(std::make_unique<store>()) {}
datafile::~datafile() = default;
datafile::datafile(datafile&&) noexcept = default;
datafile& datafile::operator=(datafile&&) noexcept = default;

// A binary search over `by_sha1`, then a walk over the run of equal digests, which gives them in
// DAT order. The result is empty when nothing matches, and also for a datafile that has been moved
// from. The pointers are into the store and live as long as it does.
std::vector<const disk*> datafile::disks_with(const sha1_digest& sha1) const {
    std::vector<const disk*> out;
    if (!store_) {
        return out;
    }
    const std::vector<disk>& d = store_->disks;
    auto it =
        std::lower_bound(store_->by_sha1.begin(), store_->by_sha1.end(), sha1,
                         [&](std::uint32_t i, const sha1_digest& s) { return d[i].sha1 < s; });
    for (; it != store_->by_sha1.end() && d[*it].sha1 == sha1; ++it) {
        out.push_back(&d[*it]);
    }
    return out;
}

namespace {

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

// Wants exactly two digits a byte, so 8 for a crc, 32 for an md5 and 40 for a sha1; "1f" gives 1
// << 4 | 15 = 31. On false `out` may be partly written, so callers drop it.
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
    // Nineteen digits are at most 9999999999999999999, below the 2^64 limit of about 1.8e19, so
    // the sum below cannot overflow. A twenty-digit number is refused even where it would fit or
    // has leading zeros.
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

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only `a` is folded to lower case, so `b` must be given in lower case already. Just the ASCII
// letters are folded, whatever the locale.
bool same_word(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == y; });
}

// The part from the last dot on, dot included: "Game (Track 1).BIN" gives ".BIN". A name without a
// dot gives an empty view, which equals none of the extensions compared with it.
std::string_view extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// What one rom or disk entry says, as written.
struct fields {
    // Absent and empty differ: a missing crc is passed over, while an empty one is a malformed
    // crc. The views point into the parser's text or document, so the builder copies what it
    // keeps.
    std::optional<std::string_view> name, size, crc, md5, sha1;
    bool nodump = false;
};

} // namespace

// Both readers' entries become games here, checked once.
class builder {
  public:
    // Takes the store of `out` by reference, so `out` must have one and must not be moved or
    // assigned to while the builder is in use. The order of calls is expect(), then for each game
    // start_game(), its roms and disks, end_game(), and at the end finish().
    explicit builder(datafile& out) : out_(out), s_(*out.store_) {}

    // Room for about as many roms as `text` holds `mark`s: a guess, so that the array
    // neither grows by copying nor keeps slack.
    void expect(std::string_view text, std::string_view mark) {
        std::size_t n = 0;
        for (std::size_t i = text.find(mark); i != std::string_view::npos;
             i = text.find(mark, i + mark.size())) {
            ++n;
        }
        // Only capacity depends on the count. Marks inside a comment or a name merely reserve too
        // much, which finish() gives back, and a missed rom makes the array grow as usual.
        s_.roms.reserve(n);
    }

    void start_game() {
        // The game's place is held as indices and counts, not spans, because `roms` and `disks`
        // may still reallocate as entries are added.
        current_ = {};
        current_.first_rom = s_.roms.size();
        current_.first_disk = s_.disks.size();
    }
    // A rom of the game named `game` (perhaps not known yet); false with what is wrong.
    bool add_rom(const fields& f, std::string_view game, std::string& what) {
        if (!f.name || f.name->empty()) {
            what = "a rom of \"" + std::string(game) + "\" without a name";
            return false;
        }
        // Comes before the checks of size and hashes, since an entry without a dump often has
        // neither. It is accepted but not stored, so a game may end up with fewer roms than the
        // DAT lists, or none.
        if (f.nodump) {
            return true;
        }
        rom r;
        const auto bad = [&](const std::string& why) {
            what = "rom \"" + std::string(*f.name) + "\" " + why;
            return false;
        };
        if (!f.size) {
            return bad("has no size");
        }
        if (!parse_size(*f.size, r.size)) {
            return bad("has a size that is not a number: \"" + std::string(*f.size) + "\"");
        }
        if (f.crc) {
            std::array<std::uint8_t, 4> b{};
            if (!parse_hex(*f.crc, b)) {
                return bad("has a malformed crc");
            }
            // The hex digits are written most significant first, so the first byte goes to the
            // top: "cbf43926" becomes 0xCBF43926.
            r.crc = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 |
                    std::uint32_t{b[2]} << 8 | b[3];
        }
        if (f.md5) {
            r.md5.emplace();
            if (!parse_hex(*f.md5, *r.md5)) {
                return bad("has a malformed md5");
            }
        }
        if (f.sha1) {
            r.sha1.emplace();
            if (!parse_hex(*f.sha1, *r.sha1)) {
                return bad("has a malformed sha1");
            }
        }
        // A size alone would match unrelated files, so at least one hash is required.
        if (!f.crc && !f.md5 && !f.sha1) {
            return bad("has no crc, md5 or sha1");
        }
        // The name is copied only after all checks, so a refused rom leaves nothing in the store.
        // The push and the count go together: a game's roms are the unbroken run of `roms` entries
        // from `first_rom`.
        r.name = s_.keep(*f.name);
        s_.roms.push_back(r);
        ++current_.roms;
        return true;
    }
    bool add_disk(const fields& f, std::string_view game, std::string& what) {
        if (!f.name || f.name->empty()) {
            what = "a disk of \"" + std::string(game) + "\" without a name";
            return false;
        }
        // Left out without an error. A missing name is still refused above, even for such a disk.
        if (f.nodump || !f.sha1) {
            return true; // nothing to match it by
        }
        disk d;
        if (!parse_hex(*f.sha1, d.sha1)) {
            what = "disk \"" + std::string(*f.name) + "\" has a malformed sha1";
            return false;
        }
        d.name = s_.keep(*f.name);
        // The game is pushed only by end_game(), so the present length of `games_` is the index it
        // will have, both there and in `out_.games`.
        d.game = static_cast<std::uint32_t>(games_.size());
        s_.disks.push_back(d);
        ++current_.disks;
        return true;
    }
    // The name comes at the end because the text form may give it after the roms. A game that is
    // started but never ended does not reach the result, although its roms stay in the store.
    void end_game(std::string_view name) {
        current_.name = s_.keep(name);
        games_.push_back(current_);
    }
    // Every game's spans, once no more roms are added.
    void finish() {
        // Shrinking may move the arrays, so it must come before the spans below are taken. For the
        // same reason nothing may be added to either array afterwards.
        s_.roms.shrink_to_fit();
        s_.disks.shrink_to_fit();
        out_.games.reserve(games_.size());
        for (const pending& g : games_) {
            out_.games.push_back({g.name, std::span(s_.roms).subspan(g.first_rom, g.roms),
                                  std::span(s_.disks).subspan(g.first_disk, g.disks)});
        }
        // Sorts indices rather than the disks, which have to stay grouped by game for the spans.
        // The sort is stable, so equal digests keep DAT order: disks 0, 1, 2 with digests B, A, B
        // give 1, 0, 2.
        s_.by_sha1.resize(s_.disks.size());
        for (std::size_t i = 0; i < s_.disks.size(); ++i) {
            s_.by_sha1[i] = static_cast<std::uint32_t>(i);
        }
        std::stable_sort(
            s_.by_sha1.begin(), s_.by_sha1.end(),
            [&](std::uint32_t a, std::uint32_t b) { return s_.disks[a].sha1 < s_.disks[b].sha1; });
    }

  private:
    struct pending {
        std::string_view name;
        std::size_t first_rom = 0, roms = 0, first_disk = 0, disks = 0;
    };
    datafile& out_;
    datafile::store& s_;
    std::vector<pending> games_;
    pending current_;
};

namespace {

// The XML form. `text` is parsed in place (pugixml changes it), so the lines are
// counted first.
bool parse_xml(std::string_view text, char* buffer, datafile& out, std::string& error) {
    // Offsets of the newlines, in rising order, for the binary search in `at`. They are taken
    // before the parse because pugixml writes into the buffer it parses in place.
    std::vector<std::size_t> newlines;
    for (std::size_t i = text.find('\n'); i != std::string_view::npos; i = text.find('\n', i + 1)) {
        newlines.push_back(i);
    }
    const auto at = [&](std::ptrdiff_t offset, const std::string& what) {
        const std::size_t o = static_cast<std::size_t>(std::max<std::ptrdiff_t>(offset, 0));
        const std::size_t line =
            1 + static_cast<std::size_t>(std::lower_bound(newlines.begin(), newlines.end(), o) -
                                         newlines.begin());
        error = "line " + std::to_string(line) + ": " + what;
        return false;
    };
    builder b(out);
    // Has to run before the load for the same reason as the newline scan: it searches the raw
    // text.
    b.expect(text, "<rom ");
    // Text is kept in its element rather than a node of its own: a large DAT's document
    // is then a third smaller.
    constexpr unsigned options = pugi::parse_default | pugi::parse_embed_pcdata;
    pugi::xml_document doc;
    // With a buffer the document's strings lie in that buffer, which must outlive `doc`; without
    // one pugixml works on a copy and `text` stays as it was. Naming the encoding keeps pugixml
    // from guessing or converting, so its offsets are those of `text`.
    const pugi::xml_parse_result r =
        buffer != nullptr
            ? doc.load_buffer_inplace(buffer, text.size(), options, pugi::encoding_utf8)
            : doc.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
    if (!r) {
        // These two cases have no useful position, so they skip `at` and give no line.
        if (r.status == pugi::status_no_document_element) {
            error = text.empty() ? "the file is empty" : "no XML element in the file";
            return false;
        }
        if (r.status == pugi::status_out_of_memory) {
            error = "out of memory";
            return false;
        }
        std::string what = r.description();
        if (!what.empty()) {
            what[0] = lower(what[0]);
        }
        return at(r.offset, "malformed XML: " + what);
    }
    const pugi::xml_node root = doc.document_element();
    const std::string root_name = root.name();
    // Software lists are well-formed XML with a root of their own, so they get a message that says
    // what the file is instead of the general one below.
    if (root_name == "softwarelist" || root_name == "softwarelists") {
        error = "a MAME software list, not a DAT";
        return false;
    }
    if (root_name != "datafile" && root_name != "mame") {
        return at(root.offset_debug(), "not a Logiqx DAT: the root element is <" + root_name + ">");
    }
    // pugixml gives an empty string for a missing child, so a DAT without a header has an empty
    // name and is not refused.
    out.name = root.child("header").child_value("name");
    // Keeps an attribute that is absent apart from one that is empty, as `fields` needs; value()
    // alone gives "" for both.
    const auto value = [](const pugi::xml_node& x, const char* name) {
        const pugi::xml_attribute a = x.attribute(name);
        return a ? std::optional<std::string_view>(a.value()) : std::nullopt;
    };
    const auto read = [&](const pugi::xml_node& x) {
        fields f;
        f.name = value(x, "name");
        f.size = value(x, "size");
        f.crc = value(x, "crc");
        f.md5 = value(x, "md5");
        f.sha1 = value(x, "sha1");
        f.nodump = std::string_view(x.attribute("status").value()) == "nodump";
        return f;
    };
    std::string what;
    for (const pugi::xml_node g : root.children()) {
        const std::string_view element = g.name();
        if (element != "game" && element != "machine") {
            continue;
        }
        const pugi::xml_attribute name = g.attribute("name");
        if (!name || *name.value() == 0) {
            return at(g.offset_debug(), "a <" + std::string(element) + "> without a name");
        }
        b.start_game();
        for (const pugi::xml_node x : g.children()) {
            const std::string_view kind = x.name();
            // An element of another kind falls through both tests and is ignored. The builder only
            // says what is wrong; the line is added here, from the element's offset.
            if ((kind == "rom" && !b.add_rom(read(x), name.value(), what)) ||
                (kind == "disk" && !b.add_disk(read(x), name.value(), what))) {
                return at(x.offset_debug(), what);
            }
        }
        b.end_game(name.value());
    }
    b.finish();
    return true;
}

// The text form's words: a bare run of characters, or a quoted one (no escapes: names
// hold backslashes as folder separators), and the two parentheses.
class lexer {
  public:
    enum class kind { end, open, close, word, bad };
    struct token {
        kind k = kind::end;
        std::string_view text;
        std::size_t line = 1;
    };

    explicit lexer(std::string_view text) : t_(text) {}

    // Returns the next token, and `end` again and again once the text is used up. A `bad` token
    // does not move on, so a caller that went on after it would get it for ever; the parser stops
    // at the first.
    token next() {
        // Anything up to the space counts as blank, control characters too. The cast matters where
        // char is signed: without it the bytes of UTF-8 names, 0x80 and up, would be negative and
        // be skipped as blanks.
        while (i_ < t_.size() && static_cast<unsigned char>(t_[i_]) <= ' ') {
            line_ += t_[i_] == '\n' ? 1 : 0;
            ++i_;
        }
        token out;
        out.line = line_;
        if (i_ >= t_.size()) {
            return out;
        }
        const char c = t_[i_];
        if (c == '(' || c == ')') {
            out.k = c == '(' ? kind::open : kind::close;
            ++i_;
            return out;
        }
        if (c == '"') {
            // Up to the quote or the line's end, whichever comes first: a long line of
            // many quoted words is read once.
            const std::size_t close = t_.find_first_of("\"\n", i_ + 1);
            if (close == std::string_view::npos || t_[close] == '\n') {
                out.k = kind::bad; // a quoted word stays on its line
                return out;
            }
            // The text is without its quotes and may hold spaces and parentheses, or nothing at
            // all. Having no newline in it, it leaves `line_` right.
            out.k = kind::word;
            out.text = t_.substr(i_ + 1, close - i_ - 1);
            i_ = close + 1;
            return out;
        }
        // A bare word also ends at a parenthesis or a quote, so "rom(" is the word "rom" and then
        // an open. The first character is none of these, having been handled above, so the word
        // has at least one character and the lexer moves on.
        const std::size_t start = i_;
        while (i_ < t_.size() && static_cast<unsigned char>(t_[i_]) > ' ' && t_[i_] != '(' &&
               t_[i_] != ')' && t_[i_] != '"') {
            ++i_;
        }
        out.k = kind::word;
        out.text = t_.substr(start, i_ - start);
        return out;
    }

  private:
    std::string_view t_;
    std::size_t i_ = 0;
    std::size_t line_ = 1;
};

// Whether the text starts as the text form does: a word, then "(".
bool looks_like_clrmamepro(std::string_view text) {
    lexer lx(text);
    const lexer::token a = lx.next();
    return a.k == lexer::kind::word && lx.next().k == lexer::kind::open;
}

bool parse_clrmamepro(std::string_view text, datafile& out, std::string& error) {
    using kind = lexer::kind;
    lexer lx(text);
    const auto at = [&](std::size_t line, const std::string& what) {
        error = "line " + std::to_string(line) + ": " + what;
        return false;
    };
    // Reads "key value" pairs up to the ")" that closes the block opened on line
    // `opened`, giving each to `pair` (a block value's "(" has been read when it is
    // called with an open token; it must read up to its ")", or return false).
    const auto block = [&](std::size_t opened, const std::string& of, auto&& pair) {
        // Each turn takes one key and one value, so "name A size 5 )" calls `pair` twice and then
        // returns true. A block that runs into the end of the text is reported on its opening
        // line, since the end says nothing about which block is open.
        for (;;) {
            const lexer::token key = lx.next();
            if (key.k == kind::close) {
                return true;
            }
            if (key.k == kind::end) {
                return at(opened, "the \"(\" of " + of + " is never closed");
            }
            if (key.k == kind::bad) {
                return at(key.line, "a quoted name is not closed on its line");
            }
            if (key.k != kind::word) {
                return at(key.line, "expected a name in " + of + ", found \"(\"");
            }
            const lexer::token value = lx.next();
            if (value.k == kind::bad) {
                return at(value.line, "a quoted name is not closed on its line");
            }
            if (value.k == kind::end || value.k == kind::close) {
                return at(key.line, "\"" + std::string(key.text) + "\" has no value");
            }
            if (!pair(key, value)) {
                return false;
            }
        }
    };
    // Skips a block whose "(" has been read, however deep, without recursion.
    const auto skip = [&](std::size_t opened) {
        // Counts the open parentheses, starting with the one already read: "a ( b ) )" takes the
        // depth from 1 to 2, to 1, to 0. The -1 is converted to the unsigned type and wraps round,
        // which subtracts one. Parentheses inside quoted words are part of a word and are not
        // counted.
        for (std::size_t depth = 1; depth > 0;) {
            const lexer::token t = lx.next();
            if (t.k == kind::end) {
                return at(opened, "a \"(\" that is never closed");
            }
            if (t.k == kind::bad) {
                return at(t.line, "a quoted name is not closed on its line");
            }
            depth += t.k == kind::open ? 1 : t.k == kind::close ? -1 : 0;
        }
        return true;
    };
    // Reads a rom or disk block through its ")" and collects the known keys in any order. Unknown
    // keys are ignored, nested blocks skipped, and the last of a repeated key wins. The views in
    // `f` point into the text being parsed.
    const auto entry = [&](const lexer::token& opened, const std::string& of, fields& f) {
        return block(opened.line, of, [&](const lexer::token& key, const lexer::token& value) {
            if (value.k == kind::open) {
                return skip(value.line);
            }
            const std::string_view k = key.text;
            if (k == "name") {
                f.name = value.text;
            } else if (k == "size") {
                f.size = value.text;
            } else if (k == "crc") {
                f.crc = value.text;
            } else if (k == "md5") {
                f.md5 = value.text;
            } else if (k == "sha1") {
                f.sha1 = value.text;
            } else if ((k == "status" || k == "flags") && value.text == "nodump") {
                f.nodump = true;
            }
            return true;
        });
    };

    builder b(out);
    b.expect(text, "rom (");
    // At the top level each turn takes one word and one whole block, so the next token after a
    // turn is again at the top level.
    for (;;) {
        const lexer::token top = lx.next();
        if (top.k == kind::end) {
            break;
        }
        if (top.k == kind::bad) {
            return at(top.line, "a quoted name is not closed on its line");
        }
        if (top.k != kind::word) {
            return at(top.line, top.k == kind::open ? "a \"(\" without a name before it"
                                                    : "a \")\" without its \"(\"");
        }
        const lexer::token open = lx.next();
        if (open.k != kind::open) {
            return at(top.line, "expected \"(\" after \"" + std::string(top.text) + "\"");
        }
        const std::string_view what = top.text;
        if (what == "clrmamepro") {
            const bool ok = block(open.line, "the header", [&](const auto& key, const auto& value) {
                if (value.k == kind::open) {
                    return skip(value.line);
                }
                if (key.text == "name") {
                    out.name = value.text;
                }
                return true;
            });
            if (!ok) {
                return false;
            }
            continue;
        }
        // A block of a kind not known here is passed over whole, but its parentheses and quotes
        // must still balance.
        if (what != "game" && what != "machine" && what != "resource") {
            if (!skip(open.line)) {
                return false;
            }
            continue;
        }
        std::optional<std::string_view> name;
        std::string why;
        b.start_game();
        const std::string of = "a " + std::string(what);
        const bool ok = block(open.line, of, [&](const auto& key, const auto& value) {
            if (value.k != kind::open) {
                if (key.text == "name") {
                    name = value.text;
                }
                return true;
            }
            if (key.text != "rom" && key.text != "disk") {
                return skip(value.line);
            }
            // The whole entry is read before the builder sees it, as its keys may come in any
            // order. `name` may not have been read yet; it only serves the message, so an empty
            // one will do.
            fields f;
            if (!entry(value, "a " + std::string(key.text), f)) {
                return false;
            }
            const std::string_view game = name.value_or("");
            if (key.text == "rom" ? !b.add_rom(f, game, why) : !b.add_disk(f, game, why)) {
                return at(value.line, why);
            }
            return true;
        });
        if (!ok) {
            return false;
        }
        // Can only be asked once the block is closed, as the name may stand anywhere in it.
        if (!name || name->empty()) {
            return at(top.line, "a " + std::string(what) + " without a name");
        }
        b.end_game(*name);
    }
    b.finish();
    return true;
}

// UTF-16 text (after its byte-order mark) as UTF-8; a lone surrogate becomes U+FFFD.
bool from_utf16(std::string_view in, bool big_endian, std::string& out, std::string& error) {
    if (in.size() % 2 != 0) {
        error = "UTF-16 text of an odd number of bytes";
        return false;
    }
    out.clear();
    // One byte for each unit, as for ASCII, and a quarter more for longer characters: 2000 bytes
    // in reserve 1250. Text that needs more makes the string grow.
    out.reserve(in.size() / 2 + in.size() / 8);
    const auto unit = [&](std::size_t i) {
        const auto a = static_cast<unsigned char>(in[i]);
        const auto b = static_cast<unsigned char>(in[i + 1]);
        return big_endian ? std::uint32_t{a} << 8 | b : std::uint32_t{b} << 8 | a;
    };
    // Appends one code point as one to four bytes, six bits to each byte after the first: U+00E9
    // becomes 0xC3 0xA9.
    const auto put = [&](std::uint32_t c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | c >> 18);
            out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    };
    for (std::size_t i = 0; i < in.size(); i += 2) {
        const std::uint32_t u = unit(i);
        // A high surrogate needs a whole unit after it, hence i + 3. The pair D83D DE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. When the second unit is no low surrogate, only
        // the first is replaced and the second is looked at by itself on the next turn.
        if (u >= 0xD800 && u < 0xDC00 && i + 3 < in.size()) {
            const std::uint32_t v = unit(i + 2);
            if (v >= 0xDC00 && v < 0xE000) {
                put(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                i += 2;
                continue;
            }
        }
        put(u >= 0xD800 && u < 0xE000 ? 0xFFFD : u);
    }
    return true;
}

bool has_mark(std::string_view text) {
    return text.substr(0, 3) == "\xEF\xBB\xBF" || text.substr(0, 2) == "\xFF\xFE" ||
           text.substr(0, 2) == "\xFE\xFF";
}

// Parses a file's bytes: its byte-order mark decides the encoding, UTF-8 without one.
// `text` may be changed.
bool parse_bytes(std::string& text, datafile& out, std::string& error,
                 dialect form = dialect::any) {
    // Gives the builder a fresh store to fill, whatever `out` held or was moved to before.
    out = datafile{};
    const auto starts = [&](std::string_view mark) {
        return std::string_view(text).substr(0, mark.size()) == mark;
    };
    if (starts("\xEF\xBB\xBF")) {
        text.erase(0, 3);
    } else if (starts("\xFF\xFE") || starts("\xFE\xFF")) {
        // Converted into a second string, because `text` is the source until the conversion ends.
        std::string utf8;
        if (!from_utf16(std::string_view(text).substr(2), text[0] == '\xFE', utf8, error)) {
            return false;
        }
        text = std::move(utf8);
    }
    if (form == dialect::clrmamepro || (form == dialect::any && looks_like_clrmamepro(text))) {
        return parse_clrmamepro(text, out, error);
    }
    // `text` is owned here and not needed afterwards, so pugixml may parse it in place, which
    // spares a second copy of a large DAT.
    return parse_xml(text, text.data(), out, error);
}

namespace fs = std::filesystem;

std::string mib(std::uint64_t bytes) {
    // Rounds up, so that a size just over a limit is not shown as the limit: 1048576 bytes are 1
    // MiB, 1048577 are 2 MiB.
    return std::to_string((bytes + (std::uint64_t{1} << 20) - 1) >> 20) + " MiB";
}

const std::string too_large = " is more than a DAT can be (" + mib(max_size) + " at most)";

// What a file that is not a regular one is.
std::string what_it_is(fs::file_type t) {
    switch (t) {
    case fs::file_type::directory:
        return "a folder";
    case fs::file_type::fifo:
        return "a FIFO";
    case fs::file_type::character:
        return "a character device";
    case fs::file_type::block:
        return "a block device";
    case fs::file_type::socket:
        return "a socket";
    default:
        return "not a regular file";
    }
}

bool read_file(const std::string& path, std::uint64_t size, std::string& text, std::string& error) {
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> f{std::fopen(path.c_str(), "rb"),
                                                            std::fclose};
    if (!f) {
        error = std::strerror(errno);
        return false;
    }
    // One byte more than the size told, to see a file that grew meanwhile.
    text.resize(static_cast<std::size_t>(size) + 1);
    // Cuts the string to what was read, which also covers a file that became shorter. A short read
    // is not an error by itself, so ferror() tells a failure from the end of the file.
    text.resize(std::fread(text.data(), 1, text.size(), f.get()));
    if (std::ferror(f.get())) {
        error = std::strerror(errno);
        return false;
    }
    if (text.size() > max_size) {
        error = "the file" + too_large;
        return false;
    }
    return true;
}

struct archive_closer {
    void operator()(struct archive* a) const noexcept { archive_read_free(a); }
};

bool dat_entry(std::string_view name) {
    return has_extension(name, ".dat") || has_extension(name, ".xml");
}

// Every .dat and .xml inside the archive, in archive order.
bool load_archive(const std::string& path, std::vector<loaded>& out, std::string& where,
                  std::string& error) {
    where = path;
    const std::unique_ptr<struct archive, archive_closer> a{archive_read_new()};
    if (!a) {
        error = "out of memory";
        return false;
    }
    // Only the two formats is_archive() recognises are enabled.
    archive_read_support_format_zip(a.get());
    archive_read_support_format_7zip(a.get());
    const auto fail = [&] {
        const char* why = archive_error_string(a.get());
        error = why != nullptr ? why : "the archive cannot be read";
        return false;
    };
    if (archive_read_open_filename(a.get(), path.c_str(), std::size_t{1} << 16) != ARCHIVE_OK) {
        return fail();
    }
    std::size_t found = 0;
    for (;;) {
        struct archive_entry* e = nullptr;
        const int r = archive_read_next_header(a.get(), &e);
        if (r == ARCHIVE_EOF) {
            break;
        }
        // A warning still comes with a usable entry; any other result ends the load. A skipped
        // entry needs no call of its own, as asking for the next header passes over its data.
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            return fail();
        }
        const char* name = archive_entry_pathname(e);
        if (name == nullptr || archive_entry_filetype(e) != AE_IFREG || !dat_entry(name)) {
            continue;
        }
        where = path + "/" + name;
        // Refuses by the declared size before anything is unpacked. An entry may declare none or a
        // wrong one, so the loop below also counts the real bytes, before it appends them.
        if (archive_entry_size_is_set(e) != 0 &&
            static_cast<std::uint64_t>(archive_entry_size(e)) > max_size) {
            error = "the entry" + too_large;
            return false;
        }
        std::string text;
        char buf[1 << 16];
        for (;;) {
            const la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
            if (n < 0) {
                return fail();
            }
            if (n == 0) {
                break;
            }
            if (text.size() + static_cast<std::size_t>(n) > max_size) {
                error = "the entry" + too_large;
                return false;
            }
            text.append(buf, static_cast<std::size_t>(n));
        }
        loaded l;
        l.path = where;
        // One DAT that cannot be parsed fails the whole archive. `where` still names the entry, so
        // the message points at it, and load() removes the entries already added.
        if (!parse_bytes(text, l.data, error)) {
            return false;
        }
        out.push_back(std::move(l));
        ++found;
    }
    if (found == 0) {
        where = path;
        error = "no .dat or .xml file in this archive";
        return false;
    }
    return true;
}

bool is_archive(const std::string& head) {
    return head.rfind("PK\x03\x04", 0) == 0 || head.rfind("PK\x05\x06", 0) == 0 ||
           head.rfind("7z\xBC\xAF\x27\x1C", 0) == 0;
}

// Checks the path in order of cost, and the file type before any open, since opening a FIFO could
// wait for a writer. The kind of file is then judged by its first bytes, not its extension.
bool load_file(const std::string& path, std::vector<loaded>& out, std::string& where,
               std::string& error) {
    where = path;
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec) {
        error = ec.message();
        return false;
    }
    if (st.type() != fs::file_type::regular) {
        error = what_it_is(st.type()) + ", not a DAT";
        return false;
    }
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) {
        error = ec.message();
        return false;
    }
    if (size > max_size) {
        error = "the file (" + mib(size) + ")" + too_large;
        return false;
    }
    std::string text;
    if (!read_file(path, size, text, error)) {
        return false;
    }
    if (is_archive(text.substr(0, 6))) {
        // Frees the bytes read so far: libarchive opens the path again and reads it for itself.
        text = {};
        return load_archive(path, out, where, error);
    }
    loaded l;
    l.path = path;
    if (!parse_bytes(text, l.data, error)) {
        return false;
    }
    out.push_back(std::move(l));
    return true;
}

} // namespace

bool parse(std::string_view text, datafile& out, std::string& error, dialect form) {
    out = datafile{};
    try {
        // `text` belongs to the caller and cannot be changed. Removing a mark needs a copy of its
        // own; without one the text is parsed as it is, and the null buffer makes pugixml work on
        // a copy.
        if (has_mark(text)) {
            std::string copy(text);
            return parse_bytes(copy, out, error, form);
        }
        if (form == dialect::clrmamepro || (form == dialect::any && looks_like_clrmamepro(text))) {
            return parse_clrmamepro(text, out, error);
        }
        return parse_xml(text, nullptr, out, error);
    } catch (const std::bad_alloc&) {
        // The exception may come halfway through the building, so the half-filled result is
        // replaced by an empty one.
        out = datafile{};
        error = "out of memory";
        return false;
    }
}

bool load(const std::string& path, std::vector<loaded>& out, std::string& where,
          std::string& error) {
    const std::size_t before = out.size();
    try {
        if (load_file(path, out, where, error)) {
            return true;
        }
    } catch (const std::bad_alloc&) {
        error = "out of memory";
    } catch (const std::length_error&) {
        // A string or vector throws this when asked for more than it can ever hold, which to the
        // caller is the same as no memory.
        error = "out of memory";
    }
    // All or nothing: entries that an archive added before it failed are dropped, and those the
    // caller had before stay.
    out.resize(before);
    return false;
}

bool has_extension(std::string_view name, std::string_view ext) {
    // `ext` is given with its dot and in lower case. The length test comes first because the
    // subtraction would wrap round for a shorter name.
    return name.size() >= ext.size() && same_word(name.substr(name.size() - ext.size()), ext);
}

bool track_name(std::string_view name) {
    const std::string_view ext = extension(name);
    return same_word(ext, ".bin") || same_word(ext, ".raw") || same_word(ext, ".iso") ||
           same_word(ext, ".img");
}

file_kind kind_of(const rom& r, bool only_track) {
    // A size of 0 is a multiple of everything and would pass the tests below.
    if (!track_name(r.name) || r.size == 0) {
        return file_kind::other;
    }
    // Comes before the test for 2352 because a size can fit both: an .iso of 301056 bytes is 147 *
    // 2048 and 128 * 2352. It is cooked when it is the only track and raw otherwise.
    if (only_track && same_word(extension(r.name), ".iso") && r.size % 2048 == 0) {
        return file_kind::cooked;
    }
    return r.size % 2352 == 0 ? file_kind::raw : file_kind::other;
}

std::optional<unsigned> track_number(std::string_view name) {
    // Reads the number at `at` and sets `end` to just past it. Gives 0, which is no track number,
    // when there is no digit or a fourth one follows; stopping at three also keeps `n` from
    // overflowing.
    const auto digits = [](std::string_view s, std::size_t at, std::size_t& end) {
        unsigned n = 0;
        end = at;
        while (end < s.size() && end - at < 3 && s[end] >= '0' && s[end] <= '9') {
            n = n * 10 + static_cast<unsigned>(s[end] - '0');
            ++end;
        }
        return end == at || (end < s.size() && s[end] >= '0' && s[end] <= '9') ? 0u : n;
    };
    const auto valid = [](unsigned n) {
        return n >= 1 && n <= 99 ? std::optional<unsigned>(n) : std::nullopt;
    };
    // "(Track N)", the last one when a name has several.
    constexpr std::string_view paren = "(track ";
    std::optional<unsigned> found;
    // Written as a sum so that it cannot wrap for a short name. "Game (Track 1) (Track 12).bin"
    // sets `found` twice and ends with 12.
    for (std::size_t i = 0; i + paren.size() < name.size(); ++i) {
        if (same_word(name.substr(i, paren.size()), paren)) {
            std::size_t end = 0;
            const unsigned n = digits(name, i + paren.size(), end);
            if (n != 0 && end < name.size() && name[end] == ')') {
                found = valid(n);
            }
        }
    }
    if (found) {
        return found;
    }
    // "trackNN" right before the extension.
    const std::size_t dot = name.rfind('.');
    // Without a dot, `dot` is npos and the stem is the whole name. The loop then walks back over
    // the digits at its end: for "track02.bin" `start` is 5, with two digits after it.
    const std::string_view stem = name.substr(0, dot);
    std::size_t start = stem.size();
    while (start > 0 && stem[start - 1] >= '0' && stem[start - 1] <= '9') {
        --start;
    }
    constexpr std::string_view word = "track";
    // Refuses a stem with no digits or more than two, such as "track100", and one too short to
    // hold "track" before them. That last test must come before the subtraction in the next line.
    if (start == stem.size() || stem.size() - start > 2 || start < word.size() ||
        !same_word(stem.substr(start - word.size(), word.size()), word)) {
        return std::nullopt;
    }
    std::size_t end = 0;
    return valid(digits(stem, start, end));
}

} // namespace dat
