// CloneCD descriptors. The [Entry n] sections are the lead-in TOC: per session, points
// 1-99 give each track's INDEX 01 address and control nibble, point 0xA2 the lead-out.
// [TRACK n] sections add the INDEX 0 and INDEX 1 positions, whose difference is the
// track's stored pregap; the positions themselves are counted from their session's
// start and say nothing about where the sectors are. The .img holds every sector of
// session 1 from LBA 0 on; for later sessions it may hold the whole gap between the
// sessions, only the next session's 150-sector pregap, or nothing of it: the .img's
// size decides, the largest layout it can hold first.
//
// Every number in the file is outside input: each is checked against its range, the
// tracks against each other and against the size of the .img. Time grows with the
// length of the descriptor, never with the counts it declares; memory is bounded by
// the number of [Entry] sections a TOC can have.
#include "ccd/ccd.hpp"

#include "fileio/locate.hpp"
#include "image/image.hpp"
#include "msg/msg.hpp"
#include "platform/paths.hpp"
#include "track/packed.hpp"
#include "track/source.hpp"
#include "track/track.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The count is taken before read_line drops a trailing '\r', so that byte uses up room too: 4096
// characters followed by CR LF are already too long.
constexpr std::size_t max_line = 4096;
// A full TOC has 99 track points and a few more per session (first, last, lead-out,
// and those of recordable discs): far below this.
constexpr std::size_t max_entries = 1024;
// Bytes of one .img sector. Positions in the image are counted in these units, and the image's
// size is divided by this.
constexpr std::uint32_t raw = 2352;
constexpr std::int64_t fad_of_lba0 = 150;
// The highest LBA whose FAD, 150 more, still does not pass image::max_fad. It bounds every TOC
// address and the INDEX positions, so the later additions and casts to 32 bits stay in range.
constexpr std::int64_t max_lba = image::max_fad - fad_of_lba0;
constexpr std::int64_t session_pregap = 150;
constexpr unsigned point_leadout = 0xA2;

// "ccd:line: message", or "ccd: message" for a fault of the whole file (line 0).
void vreport(const char* ccd, unsigned line, const char* fmt, std::va_list args) {
    // vsnprintf cuts a longer message to fit and still ends it with a null, so an overlong name
    // shortens the report and cannot overrun the buffer.
    char text[4096 + 512]; // room for a path and its message
    std::vsnprintf(text, sizeof text, fmt, args);
    if (line == 0) {
        msg_error("%s: %s\n", ccd, text);
    } else {
        msg_error("%s:%u: %s\n", ccd, line, text);
    }
}

// A key's value with the line it came from.
struct value {
    // `set` tells a key that is missing from one given as 0, which is a valid number for PLBA,
    // INDEX and Control. `line` lets the builder point at the faulty key long after parsing is
    // over.
    std::int64_t number = 0;
    unsigned line = 0;
    bool set = false;
};

// One [Entry n] section as read, with no range checks beyond parse_number's. `index` equals its
// position in descriptor::entries, because open_section accepts the sections in counting order
// alone.
struct entry {
    unsigned line = 0; // of its section header
    unsigned index = 0;
    value session, point, adr, control, plba, pmin, psec, pframe;
};

struct track_section {
    unsigned line = 0;
    value mode, index0, index1;
};

// What the parser hands to the builder. The parser checks syntax and numbering; whether the values
// make sense together is tested by the builder, which sees this as const. Slot 0 of `tracks` stays
// empty, since track numbers start at 1.
struct descriptor {
    value toc_entries, sessions, scrambled;
    std::vector<entry> entries;
    std::array<track_section, 100> tracks{}; // by number; line 0 when absent
};

// Section names and keys are compared in lower case. The cast to unsigned char is needed because
// std::tolower is undefined for the negative values a plain char can hold.
std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// The result is a view into the caller's bytes, valid no longer than they are. A string of blanks
// alone gives an empty view.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// Decimal with an optional '-', or hexadecimal after "0x"; nothing when malformed or
// beyond 32 bits.
std::optional<std::int64_t> parse_number(std::string_view s) {
    // The sign comes before the base prefix, so "-0x10" is read as -16. A leading '+' is refused
    // as a non-digit.
    bool negative = false;
    if (!s.empty() && s.front() == '-') {
        negative = true;
        s.remove_prefix(1);
    }
    unsigned base = 10;
    // At least one digit must follow the prefix: a bare "0x" stays decimal and fails at the 'x'.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    if (s.empty()) {
        return std::nullopt;
    }
    std::int64_t n = 0;
    for (const char c : s) {
        // Letters count as digits in base 16 alone: 'F' becomes 'f' - 'a' + 10 = 15, while in
        // decimal it gives -1 and the whole number is refused.
        const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                          : base == 16 && std::isxdigit(static_cast<unsigned char>(c))
                              ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                              : -1;
        if (digit < 0) {
            return std::nullopt;
        }
        n = n * base + digit;
        // Testing after each digit keeps n at 32 bits before the next multiplication, so a very
        // long run of digits is refused before the 64-bit value could overflow. The limit applies
        // to the magnitude: -4294967295 is accepted.
        if (n > 0xFFFFFFFF) {
            return std::nullopt;
        }
    }
    return negative ? -n : n;
}

// Reads one line without its end into `line`; false at the end of the file. A line
// longer than max_line is reported.
enum class line_result { line, end, too_long };
// A last line without '\n' is still returned as a line; `end` comes when not a single byte is
// left. A read error also looks like the end here, so the caller has to ask ferror. After too_long
// the stream stands in the middle of the line, and reading cannot go on from there.
line_result read_line(std::FILE* stream, std::string& line) {
    line.clear();
    // The stream is this thread's alone: no locking per byte.
    int c = getc_unlocked(stream);
    if (c == EOF) {
        return line_result::end;
    }
    for (; c != EOF && c != '\n'; c = getc_unlocked(stream)) {
        if (line.size() == max_line) {
            return line_result::too_long;
        }
        line.push_back(static_cast<char>(c));
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line_result::line;
}

// Decides how the lines below a section header are treated. In `other` anything is skipped, in
// `known` lines must be Key=Value but are not stored, and the last three store the keys they
// recognise.
enum class section { other, known, disc, entry, track };

// Reads the descriptor line by line into `d_`. open_section sets current_ (and track_), and
// set_key uses them to find where a value belongs, so a key's meaning depends on the last header
// seen. The first fault is reported with its line and ends the parse.
class parser {
  public:
    parser(const char* ccd, descriptor& d) : ccd_(ccd), d_(d) {}

    bool parse(std::FILE* stream) {
        std::string line;
        for (;;) {
            const line_result r = read_line(stream, line);
            if (r == line_result::end) {
                break;
            }
            ++line_no_;
            if (r == line_result::too_long) {
                return fail("Line longer than %zu bytes", max_line);
            }
            if (!parse_line(line)) {
                return false;
            }
        }
        // read_line reports a failed read as the end of the file; without this test a partly read
        // descriptor would pass as complete.
        if (std::ferror(stream)) {
            msg_perror(ccd_);
            return false;
        }
        return true;
    }

  private:
    // Returns false so that callers can report and leave in one statement.
    bool fail(const char* fmt, ...) DISCCONV_PRINTF(2, 3) {
        std::va_list args;
        va_start(args, fmt);
        vreport(ccd_, line_no_, fmt, args);
        va_end(args);
        return false;
    }

    bool parse_line(std::string_view text) {
        // A UTF-8 byte order mark can stand in front of the first line. It must go before the
        // tests below, or the first character would not be seen as '['.
        if (line_no_ == 1 && text.starts_with("\xEF\xBB\xBF")) {
            text.remove_prefix(3);
        }
        for (const char c : text) {
            const auto u = static_cast<unsigned char>(c);
            // Also refuses a null byte and a '\r' inside a line, since read_line drops just the
            // one at the end. Bytes from 0x80 up pass, so names in other encodings do no harm.
            if ((u < 0x20 && c != '\t') || u == 0x7F) {
                return fail("Unexpected control character 0x%02x", u);
            }
        }
        text = trimmed(text);
        // A ';' opens a comment at the start of a line alone. After a value it is part of the
        // value, and a numeric key then fails to parse.
        if (text.empty() || text.front() == ';') {
            return true;
        }
        if (text.front() == '[') {
            // A lone "[" fails here as well, its last character being '[', so the size - 2 below
            // cannot wrap around.
            if (text.back() != ']') {
                return fail("Missing ']' after the section name");
            }
            return open_section(lowered(trimmed(text.substr(1, text.size() - 2))));
        }
        const std::size_t eq = text.find('=');
        if (eq == std::string_view::npos) {
            // Lines without '=' are accepted in skipped sections, and before the first header,
            // where current_ is still `other`.
            return current_ == section::other || fail("Expected Key=Value");
        }
        const std::string_view key = trimmed(text.substr(0, eq));
        // The lowered key is for matching; the key as written goes along for the error message.
        return set_key(lowered(key), key, trimmed(text.substr(eq + 1)));
    }

    // The number after a section's name ("entry 3").
    std::optional<std::int64_t> section_number(std::string_view name, std::string_view word) {
        // "entry 3" and "entry3" both give 3. With nothing after the word, or something that is
        // not a number, the result is empty and the section is refused, not skipped.
        return parse_number(trimmed(name.substr(word.size())));
    }

    bool open_section(const std::string& name) {
        // Reset first, so the keys of an unrecognised section are not stored in the section before
        // it.
        current_ = section::other;
        if (name == "disc") {
            current_ = section::disc;
        } else if (name.starts_with("entry")) {
            const auto n = section_number(name, "entry");
            if (!n) {
                return fail("Invalid section name \"%s\"", name.c_str());
            }
            if (d_.entries.size() == max_entries) {
                return fail("More than %zu [Entry] sections", max_entries);
            }
            // Sections must count up from 0 without gaps or repeats: after two of them, [Entry 2]
            // is the one name accepted.
            if (*n != static_cast<std::int64_t>(d_.entries.size())) {
                return fail("[Entry %lld] where [Entry %zu] belongs", static_cast<long long>(*n),
                            d_.entries.size());
            }
            current_ = section::entry;
            d_.entries.push_back({});
            d_.entries.back().line = line_no_;
            d_.entries.back().index = static_cast<unsigned>(*n);
        } else if (name.starts_with("track")) {
            const auto n = section_number(name, "track");
            if (!n || *n < 1 || *n > 99) {
                return fail("Invalid section name \"%s\"", name.c_str());
            }
            // The pointer stays good while parsing goes on, because `tracks` is a fixed array.
            // Entries sit in a vector that may move as it grows, so set_key reaches those through
            // back().
            track_ = &d_.tracks[static_cast<std::size_t>(*n)];
            if (track_->line != 0) {
                return fail("[TRACK %lld] appears twice", static_cast<long long>(*n));
            }
            track_->line = line_no_;
            current_ = section::track;
        } else if (name == "clonecd" || name.starts_with("session") || name == "cdtext") {
            current_ = section::known; // nothing a converter needs, but well-formed
        }
        // Sections of later versions are skipped whatever they hold.
        return true;
    }

    bool store(value& v, std::string_view key_text, std::string_view text) {
        const auto n = parse_number(text);
        if (!n) {
            return fail("Invalid number \"%.*s\" for %.*s", static_cast<int>(text.size()),
                        text.data(), static_cast<int>(key_text.size()), key_text.data());
        }
        // A key repeated within a section overwrites the earlier value and its line.
        v = {*n, line_no_, true};
        return true;
    }

    bool set_key(const std::string& key, std::string_view key_text, std::string_view text) {
        // Stays null for a key that is not used here.
        value* v = nullptr;
        switch (current_) {
        case section::disc:
            v = key == "tocentries"            ? &d_.toc_entries
                : key == "sessions"            ? &d_.sessions
                : key == "datatracksscrambled" ? &d_.scrambled
                                               : nullptr;
            break;
        case section::entry: {
            entry& e = d_.entries.back();
            v = key == "session"   ? &e.session
                : key == "point"   ? &e.point
                : key == "adr"     ? &e.adr
                : key == "control" ? &e.control
                : key == "plba"    ? &e.plba
                : key == "pmin"    ? &e.pmin
                : key == "psec"    ? &e.psec
                : key == "pframe"  ? &e.pframe
                                   : nullptr;
            break;
        }
        case section::track:
            if (key == "mode") {
                v = &track_->mode;
            } else if (key.starts_with("index")) {
                const auto n = parse_number(trimmed(std::string_view(key).substr(5)));
                // An empty optional equals neither 0 nor 1, so "index 2" and an unreadable index
                // number are both ignored.
                v = n == 0 ? &track_->index0 : n == 1 ? &track_->index1 : nullptr;
            }
            break;
        case section::other:
        case section::known:
            break;
        }
        // An unused key is accepted without looking at its value, which need not be a number.
        return v == nullptr || store(*v, key_text, text);
    }

    const char* ccd_;
    descriptor& d_;
    unsigned line_no_ = 0;
    section current_ = section::other;
    // Set by open_section; valid to use while current_ is section::track.
    track_section* track_ = nullptr;
};

// One track of the TOC, as the entries give it.
struct toc_track {
    unsigned number = 0;
    unsigned session = 0; // from 1
    std::uint8_t control = 0;
    std::int64_t lba = 0; // of INDEX 01
    // Stored sectors ahead of INDEX 01. read_pregaps sets it for tracks after a session's first;
    // add_tracks sets it for the first, once the image's layout is known.
    std::int64_t pregap = 0;
    unsigned line = 0;
};

// The session's tracks are the `count` elements of the sorted track list from `first` on. A
// lead-out of -1 means none was seen; no real one can be negative, as address() refuses those.
struct toc_session {
    std::int64_t leadout = -1;
    unsigned leadout_line = 0;
    std::size_t first = 0; // into the tracks
    std::size_t count = 0;
};

// Turns a parsed descriptor into tracks of `list_`. The TOC is checked and sorted first, then the
// image is found and measured, and last the sectors of the image are shared out. No track is
// created before all the checks on the TOC and the image's size have passed.
class builder {
  public:
    builder(track_list& list, const char* ccd, const descriptor& d)
        : list_(list), ccd_(ccd), d_(d) {}

    bool build() {
        // The order matters, each step relying on those before it: check_disc sizes sessions_,
        // read_entries indexes it and fills tracks_, check_order sets each session's range and
        // proves that addresses rise, read_pregaps compares neighbours, and add_tracks needs the
        // size from find_image.
        return check_disc() && read_entries() && check_order() && read_pregaps() && find_image() &&
               add_tracks();
    }

  private:
    bool fail(unsigned line, const char* fmt, ...) DISCCONV_PRINTF(3, 4) {
        std::va_list args;
        va_start(args, fmt);
        vreport(ccd_, line, fmt, args);
        va_end(args);
        return false;
    }

    bool check_disc() {
        if (d_.scrambled.set && d_.scrambled.number != 0) {
            return fail(d_.scrambled.line, "Scrambled data tracks are not supported");
        }
        // TocEntries may be missing, but when given it must agree with the sections found, which
        // catches a descriptor that was cut short.
        if (d_.toc_entries.set &&
            d_.toc_entries.number != static_cast<std::int64_t>(d_.entries.size())) {
            return fail(d_.toc_entries.line,
                        "TocEntries=%lld, but the file has %zu [Entry] sections",
                        static_cast<long long>(d_.toc_entries.number), d_.entries.size());
        }
        if (!d_.sessions.set) {
            return fail(0, "[Disc] has no Sessions");
        }
        if (d_.sessions.number < 1 ||
            d_.sessions.number > static_cast<std::int64_t>(image::max_sessions)) {
            return fail(d_.sessions.line, "Sessions=%lld: a disc has 1 to %zu sessions",
                        static_cast<long long>(d_.sessions.number), image::max_sessions);
        }
        // One slot per declared session, session n at index n - 1. The range test above bounds the
        // allocation.
        sessions_.resize(static_cast<std::size_t>(d_.sessions.number));
        return true;
    }

    // The entry's INDEX 01 or lead-out address: PLBA, else the MSF.
    bool address(const entry& e, std::int64_t& lba) {
        if (e.plba.set) {
            lba = e.plba.number;
        } else if (e.pmin.set && e.psec.set && e.pframe.set) {
            if (e.pmin.number < 0 || e.pmin.number > 255 || e.psec.number < 0 ||
                e.psec.number > 59 || e.pframe.number < 0 || e.pframe.number > 74) {
                return fail(e.line, "[Entry %u] has an invalid PMin/PSec/PFrame", e.index);
            }
            // Minutes and seconds become frames at 75 a second, then the 150 frames before LBA 0
            // come off: 00:02:00 gives 150 - 150 = 0, and 04:30:10 gives 20260 - 150 = 20110.
            lba = (e.pmin.number * 60 + e.psec.number) * 75 + e.pframe.number - fad_of_lba0;
        } else {
            return fail(e.line, "[Entry %u] has neither PLBA nor PMin/PSec/PFrame", e.index);
        }
        // Covers both forms: a negative PLBA, and an MSF before 00:02:00, which comes out below
        // zero.
        if (lba < 0 || lba > max_lba) {
            return fail(e.line, "[Entry %u] lies at LBA %lld, outside the disc", e.index,
                        static_cast<long long>(lba));
        }
        return true;
    }

    bool read_entries() {
        // The entry that gave each track number, kept to find duplicates. Points reach at most 99
        // where it is indexed.
        std::array<const entry*, 100> by_number{};
        for (const entry& e : d_.entries) {
            const char* missing = !e.session.set   ? "Session"
                                  : !e.point.set   ? "Point"
                                  : !e.control.set ? "Control"
                                                   : nullptr;
            if (missing != nullptr) {
                return fail(e.line, "[Entry %u] has no %s", e.index, missing);
            }
            if (e.point.number < 0 || e.point.number > 0xFF) {
                return fail(e.point.line, "Invalid Point %lld",
                            static_cast<long long>(e.point.number));
            }
            if (e.control.number < 0 || e.control.number > 0x0F) {
                return fail(e.control.line, "Invalid Control %lld",
                            static_cast<long long>(e.control.number));
            }
            // A missing ADR is taken as 1, the kind that carries track and lead-out addresses.
            const std::int64_t adr = e.adr.set ? e.adr.number : 1;
            const auto point = static_cast<unsigned>(e.point.number);
            // Skipped entries have still had to name a Session, Point and Control, but their
            // session number and address are not tested, since nothing uses them.
            if (adr != 1 || (point > 99 && point != point_leadout) || point == 0) {
                continue; // first/last track, disc type and recordable-disc points
            }
            // Must come before sessions_ is indexed with the session number less one.
            if (e.session.number < 1 || e.session.number > d_.sessions.number) {
                return fail(e.session.line, "Session %lld is not one of the disc's %lld",
                            static_cast<long long>(e.session.number),
                            static_cast<long long>(d_.sessions.number));
            }
            const auto s = static_cast<unsigned>(e.session.number);
            std::int64_t lba = 0;
            if (!address(e, lba)) {
                return false;
            }
            if (point == point_leadout) {
                toc_session& ts = sessions_[s - 1];
                if (ts.leadout >= 0) {
                    return fail(e.line, "Session %u has two lead-out entries", s);
                }
                ts.leadout = lba;
                ts.leadout_line = e.line;
                continue;
            }
            if (by_number[point] != nullptr) {
                return fail(e.line, "Track %02u appears twice in the TOC", point);
            }
            by_number[point] = &e;
            tracks_.push_back(
                {point, s, static_cast<std::uint8_t>(e.control.number), lba, 0, e.line});
        }
        // Entries may come in any order in the file. Numbers are unique by now, so the order is
        // fully determined, and the later steps can treat neighbours in the list as neighbours on
        // the disc.
        std::sort(tracks_.begin(), tracks_.end(),
                  [](const toc_track& a, const toc_track& b) { return a.number < b.number; });
        return true;
    }

    // Tracks in number order lie in session order and at rising addresses, each
    // session within its lead-out.
    bool check_order() {
        if (tracks_.empty()) {
            return fail(0, "No tracks in the TOC");
        }
        // Numbers may have gaps or start above 1; just the session and the address are compared.
        // As sessions do not fall from one track to the next, each session's tracks are adjacent
        // and `first` with `count` describes them fully.
        for (std::size_t i = 0; i < tracks_.size(); ++i) {
            const toc_track& t = tracks_[i];
            if (i > 0) {
                const toc_track& p = tracks_[i - 1];
                if (t.session < p.session) {
                    return fail(t.line, "Track %02u is in session %u, before track %02u's %u",
                                t.number, t.session, p.number, p.session);
                }
                if (t.lba <= p.lba) {
                    return fail(t.line, "Track %02u starts at LBA %lld, not after track %02u",
                                t.number, static_cast<long long>(t.lba), p.number);
                }
            }
            toc_session& s = sessions_[t.session - 1];
            if (s.count == 0) {
                s.first = i;
            }
            ++s.count;
        }
        std::int64_t previous_end = 0;
        for (std::size_t k = 0; k < sessions_.size(); ++k) {
            const toc_session& s = sessions_[k];
            if (s.count == 0) {
                return fail(0, "Session %zu has no tracks", k + 1);
            }
            if (s.leadout < 0) {
                return fail(0, "Session %zu has no lead-out entry (Point=0xa2)", k + 1);
            }
            const toc_track& first = tracks_[s.first];
            const toc_track& last = tracks_[s.first + s.count - 1];
            // Equality is refused too, so a session's last track has at least one sector.
            if (s.leadout <= last.lba) {
                return fail(s.leadout_line, "Session %zu's lead-out lies before its track %02u",
                            k + 1, last.number);
            }
            // A session may start exactly at the previous lead-out, leaving a gap of 0. Here k,
            // counted from 0, is the number of the previous session counted from 1.
            if (first.lba < previous_end) {
                return fail(first.line, "Track %02u starts inside session %zu", first.number, k);
            }
            previous_end = s.leadout;
        }
        return true;
    }

    // Stored pregaps of the tracks after a session's first, from their INDEX 0 and 1.
    bool read_pregaps() {
        for (std::size_t i = 0; i < tracks_.size(); ++i) {
            toc_track& t = tracks_[i];
            const track_section& ts = d_.tracks[t.number];
            // Without a [TRACK n] section the track keeps a pregap of 0.
            if (ts.line == 0) {
                continue;
            }
            // MODE is checked for range and not carried further: add_track gives every track the
            // raw format, and its control nibble comes from the TOC.
            if (ts.mode.set && (ts.mode.number < 0 || ts.mode.number > 2)) {
                return fail(ts.mode.line, "Unknown MODE %lld (0 audio, 1 Mode 1, 2 Mode 2)",
                            static_cast<long long>(ts.mode.number));
            }
            for (const value* v : {&ts.index0, &ts.index1}) {
                if (v->set && (v->number < 0 || v->number > max_lba)) {
                    return fail(v->line, "INDEX lies outside the disc");
                }
            }
            if (!ts.index0.set || !ts.index1.set) {
                continue;
            }
            if (ts.index0.number > ts.index1.number) {
                return fail(ts.index0.line, "Track %02u: INDEX 0 lies after INDEX 1", t.number);
            }
            // INDEX 0=9850 and INDEX 1=10000 give a pregap of 150 sectors.
            const std::int64_t pregap = ts.index1.number - ts.index0.number;
            const bool first_of_session = i == 0 || tracks_[i - 1].session != t.session;
            if (first_of_session) {
                continue; // where the session begins decides it
            }
            // The previous track must keep at least one sector from its own INDEX 01. With that at
            // LBA 10000 and this track at 10150, a pregap of 150 is refused and 149 is accepted.
            if (pregap >= t.lba - tracks_[i - 1].lba) {
                return fail(ts.index0.line,
                            "Track %02u: its pregap of %lld sectors reaches back over track %02u",
                            t.number, static_cast<long long>(pregap), tracks_[i - 1].number);
            }
            t.pregap = pregap;
        }
        return true;
    }

    // The .img: the descriptor's name with the extension swapped, in the extension's
    // letter case; a name in another case when that is missing.
    bool find_image() {
        std::string path = ccd_;
        const std::size_t slash = path.find_last_of(platform::folder_separators);
        const std::size_t dot = path.rfind('.');
        std::string ext = ".img";
        // A dot in a folder's name is not an extension: the last dot counts only when it lies
        // behind the last separator. Without an extension, ".img" is simply appended.
        if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
            const std::string old = path.substr(dot + 1);
            // "CCD" leads to ".IMG"; "Ccd", or an extension with a digit in it, leads to ".img".
            if (!old.empty() && std::all_of(old.begin(), old.end(), [](char c) {
                    return std::isupper(static_cast<unsigned char>(c));
                })) {
                ext = ".IMG";
            }
            path.erase(dot);
        }
        path += ext;
        fileio::folder_listings folders;
        int error = 0;
        std::string ambiguous;
        auto found = fileio::locate(path, error, ambiguous, folders);
        // A packed image is looked for just when the plain name does not exist. An ambiguous name
        // or another error is reported as it is.
        if (!found && error == ENOENT && ambiguous.empty()) {
            found = packed_stand_in(path);
        }
        if (!found) {
            return fail(0, "%s: %s", path.c_str(),
                        fileio::locate_failure(error, ambiguous).c_str());
        }
        std::error_code ec;
        // A descriptor that itself ends in .img leads back to its own path. With `ec` a failed
        // comparison gives false and does not throw, and opening the file below then reports the
        // trouble.
        if (std::filesystem::equivalent(*found, ccd_, ec)) {
            return fail(0, "%s: the sector image cannot be the descriptor itself", found->c_str());
        }
        std::string failure;
        const fileio::unique_fd fd(fileio::open_measured(*found, img_size_, failure));
        if (fd.get() < 0) {
            return fail(0, "%s", failure.c_str());
        }
        // An ECM-packed image is read as the bytes it decodes to.
        if (auto packed = packed_probe(fd.get(), *found, failure)) {
            // From here on the size is that of the decoded bytes, so add_tracks counts sectors the
            // same way for packed and plain images.
            img_size_ = packed->size;
            img_packed_ = std::move(packed->source);
        } else if (!failure.empty()) {
            // No packed result and no failure text means a plain file; a failure text means the
            // probe itself went wrong.
            return fail(0, "%s: %s", found->c_str(), failure.c_str());
        }
        img_path_ = *found;
        return true;
    }

    // Sectors the .img needs when the gap before a later session keeps `kept` of its
    // sectors: all of them (-1), the session's pregap or none.
    std::int64_t needed(std::int64_t kept) const {
        // With session 1 ending at 1000 and session 2 running from 12400 to 13000, the gap is
        // 11400: keeping all of it needs 13000 sectors, keeping 150 needs 1750, and keeping none
        // needs 1600.
        std::int64_t total = sessions_[0].leadout;
        for (std::size_t k = 1; k < sessions_.size(); ++k) {
            const std::int64_t start = tracks_[sessions_[k].first].lba;
            const std::int64_t gap = start - sessions_[k - 1].leadout;
            // A gap shorter than `kept` counts at its own length, so no layout needs more than the
            // whole-gap one.
            total += (kept < 0 ? gap : std::min(gap, kept)) + sessions_[k].leadout - start;
        }
        return total;
    }

    bool add_tracks() {
        // Division drops a partial sector at the end, which therefore cannot count towards a
        // layout.
        const std::int64_t sectors = static_cast<std::int64_t>(img_size_ / raw);
        std::int64_t kept = -1;
        // A larger layout's image also has room for the smaller ones, so trying those first would
        // hide it and later sessions would be read from the wrong place. With one session there is
        // no gap and all layouts need the same.
        if (needed(kept) > sectors) {
            kept = session_pregap;
            if (sessions_.size() == 1 || needed(kept) > sectors) {
                kept = 0;
            }
        }
        if (needed(kept) > sectors) {
            return fail(0, "%s holds %lld sectors, fewer than the %lld its TOC needs",
                        img_path_.c_str(), static_cast<long long>(sectors),
                        static_cast<long long>(needed(kept)));
        }
        // One source over the whole image, shared by all tracks; each stretch picks its part by
        // sector number.
        const auto source = img_packed_ ? img_packed_(0, raw) : source_from_path(img_path_, 0, raw);
        if (!source) {
            return false;
        }
        std::int64_t img = 0; // .img sector of the session's first stored sector
        for (std::size_t k = 0; k < sessions_.size(); ++k) {
            const toc_session& s = sessions_[k];
            const std::int64_t start = tracks_[s.first].lba;
            // The first track's pregap: from LBA 0 in session 1; in a later one the part
            // of the gap before it that the .img keeps, at most the session's pregap.
            std::int64_t lead = start;
            if (k > 0) {
                const std::int64_t gap = start - sessions_[k - 1].leadout;
                // With the whole gap stored, the part ahead of the pregap is passed over: of 11400
                // sectors, 11250 are skipped and 150 become the lead. In the smaller layouts the
                // stored part of the gap is all lead, so nothing is skipped.
                img += kept < 0 ? gap - std::min(gap, session_pregap) : 0;
                lead = std::min(gap, kept < 0 ? session_pregap : kept);
            }
            // Must be set before the loop, where add_track reads it for the session's first track;
            // read_pregaps left it at 0.
            tracks_[s.first].pregap = lead;
            img += lead; // now the .img sector of the first track's INDEX 01
            for (std::size_t i = s.first; i < s.first + s.count; ++i) {
                const toc_track& t = tracks_[i];
                const bool last = i + 1 == s.first + s.count;
                // A track ends where the next one's pregap begins: with the next INDEX 01 at 10000
                // and a pregap of 150, it ends at 9850. read_pregaps has made sure that this lies
                // after the track's own start.
                const std::int64_t end =
                    last ? s.leadout : tracks_[i + 1].lba - tracks_[i + 1].pregap;
                // Within a session the image has no holes, so its sectors advance one for one with
                // the LBA.
                const std::int64_t at = img + (t.lba - start);
                if (!add_track(t, source, at, end - t.lba)) {
                    return false;
                }
            }
            // Now just past the session's last sector, where any stored part of the next gap
            // begins.
            img += s.leadout - start;
        }
        return true;
    }

    // `at` is the image sector of INDEX 01 and `sectors` the length from there; the pregap lies
    // directly before `at` and is not part of that length.
    bool add_track(const toc_track& x, const std::shared_ptr<sector_source>& source,
                   std::int64_t at, std::int64_t sectors) {
        track* const t = track_create(list_);
        if (t == nullptr) {
            return false;
        }
        t->number = static_cast<std::uint8_t>(x.number);
        t->ctrl = x.control;
        // Sessions count from 1 in the descriptor and from 0 in the track.
        t->session = static_cast<std::uint8_t>(x.session - 1);
        t->fad = static_cast<std::uint32_t>(x.lba + fad_of_lba0);
        t->format = SECTOR_RAW_2352;
        t->sector_size = raw;
        // The pregap goes in first, as it comes first on the disc: at = 10000 with a pregap of 150
        // gives a stretch of 150 sectors from 9850, then the track's data from 10000. A pregap of
        // 0 adds no stretch.
        return (x.pregap == 0 || track_add_stretch(t, SECTOR_RAW_2352, source,
                                                   static_cast<std::uint64_t>(at - x.pregap),
                                                   static_cast<std::uint32_t>(x.pregap), true)) &&
               track_add_stretch(t, SECTOR_RAW_2352, source, static_cast<std::uint64_t>(at),
                                 static_cast<std::uint32_t>(sectors));
    }

    track_list& list_;
    const char* ccd_;
    const descriptor& d_;
    std::vector<toc_track> tracks_;
    std::vector<toc_session> sessions_;
    std::string img_path_;
    // In bytes; for a packed image, the bytes it decodes to.
    std::uint64_t img_size_ = 0;
    decltype(packed_file::source) img_packed_; // set for a packed image
};

} // namespace

bool ccd_check_file(std::FILE* stream) {
    constexpr std::string_view mark = "[clonecd]";
    // Room for an optional byte order mark, the mark itself and one byte behind it. The read
    // starts at the stream's current position and moves it on; it is not put back here.
    std::array<char, 3 + mark.size() + 1> head{};
    const std::size_t got = std::fread(head.data(), 1, head.size(), stream);
    std::string_view text(head.data(), got);
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3);
    }
    if (text.size() < mark.size() || lowered(text.substr(0, mark.size())) != mark) {
        return false;
    }
    text.remove_prefix(mark.size());
    // The name must end here, so "[CloneCD]x" is refused, while a file that stops right after the
    // mark is accepted.
    return text.empty() || text.front() == '\r' || text.front() == '\n' || text.front() == ' ' ||
           text.front() == '\t';
}

bool ccd_parse_and_add_tracks(track_list& tracks, std::FILE* stream, const char* path) {
    try {
        descriptor d;
        // The whole descriptor is parsed before anything is built, so a syntax fault near its end
        // leaves `tracks` untouched. The builder keeps references to `d` and `path`, both of which
        // outlive it.
        return parser(path, d).parse(stream) && builder(tracks, path, d).build();
    } catch (const std::bad_alloc&) {
        // Strings and vectors grow throughout parsing and building; running out of memory in
        // either becomes an ordinary failure and does not reach the caller as an exception.
        msg_oom();
        return false;
    }
}
