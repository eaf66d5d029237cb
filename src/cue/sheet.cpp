// Cue sheet parser. One command per line; keywords in any case; names bare or in double
// quotes. Every line is bounded, and the sheet grows by at most one record per line,
// with at most 99 tracks of at most 100 indexes each, so a hostile sheet is read in
// linear time and bounded memory. Nothing here looks at the data files.
#include "cue/sheet.hpp"

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>

namespace cue {

namespace {

// Positions in a sheet are counted in sectors at this rate: one minute is 60 * 75 = 4500 of them.
// parse_time() also uses it as the bound for the ff field, which runs from 00 to 74.
constexpr std::uint32_t frames_per_second = 75;
constexpr std::uint32_t frames_per_minute = 60 * frames_per_second;

// Default gaps between sessions, in sectors.
constexpr std::uint32_t first_lead_out = 6750; // 01:30:00 after session 1
// 30 * 75 = 2250 sectors. open_session() gives this to each session but the first, and a REM
// LEAD-OUT line replaces it.
constexpr std::uint32_t later_lead_out = 2250; // 00:30:00 after later sessions
// One minute, 60 * 75 sectors. REM LEAD-IN overrides it for the session it follows.
constexpr std::uint32_t default_lead_in = 4500;
// Two seconds, 2 * 75 sectors. This is the session's own pregap, changed by REM PREGAP; the PREGAP
// command sets a track's pregap instead.
constexpr std::uint32_t default_pregap = 150;

// These limits also keep the narrowing casts exact: track, index and session numbers are stored as
// std::uint8_t, and 99 fits.
constexpr unsigned max_track = 99;
constexpr unsigned max_index = 99;
constexpr unsigned max_session = 99;

// What the parser does with a line. Several keywords may share one value, as the metadata ones do,
// so a further ignored command needs only a row in `keywords`.
enum class command : std::uint8_t {
    file,
    track,
    index,
    pregap,
    postgap,
    flags,
    rem,
    metadata, // accepted and ignored
};

struct keyword {
    std::string_view name;
    command cmd;
};

// The CD-Text commands of the grammar are kept by burning tools; a converter has no use
// for them.
constexpr std::array<keyword, 22> keywords{{
    {"FILE", command::file},
    {"TRACK", command::track},
    {"INDEX", command::index},
    {"PREGAP", command::pregap},
    {"POSTGAP", command::postgap},
    {"FLAGS", command::flags},
    {"REM", command::rem},
    {"CATALOG", command::metadata},
    {"CDTEXTFILE", command::metadata},
    {"TITLE", command::metadata},
    {"PERFORMER", command::metadata},
    {"SONGWRITER", command::metadata},
    {"ISRC", command::metadata},
    {"ARRANGER", command::metadata},
    {"COMPOSER", command::metadata},
    {"MESSAGE", command::metadata},
    {"DISC_ID", command::metadata},
    {"GENRE", command::metadata},
    {"TOC_INFO1", command::metadata},
    {"TOC_INFO2", command::metadata},
    {"UPC_EAN", command::metadata},
    {"SIZE_INFO", command::metadata},
}};

// A track mode as the sheet spells it. Names are compared whole and in any case, so "mode1/2352"
// matches but "MODE1" alone does not.
struct mode_name {
    std::string_view name;
    track_mode mode;
};

// The CDI names map to the same values as their MODE2 counterparts, so nothing after the parser
// can tell which spelling the sheet used.
constexpr std::array<mode_name, 10> modes{{
    {"AUDIO", track_mode::audio},
    {"CDG", track_mode::cdg},
    {"MODE1/2048", track_mode::mode1_2048},
    {"MODE1/2352", track_mode::mode1_2352},
    {"MODE2/2336", track_mode::mode2_2336},
    {"MODE2/2352", track_mode::mode2_2352},
    {"CDI/2336", track_mode::mode2_2336},
    {"CDI/2352", track_mode::mode2_2352},
    {"MODE2/2048", track_mode::mode2_2048},
    {"MODE2/2324", track_mode::mode2_2324},
}};

// A FLAGS word and the bits it contributes. A row with no bits still makes its word a known one,
// which flags() would otherwise refuse.
struct flag_name {
    std::string_view name;
    std::uint8_t bits;
};

constexpr std::array<flag_name, 4> flag_names{{
    {"PRE", 0x1},
    {"DCP", 0x2},
    {"4CH", 0x8},
    {"SCMS", 0x0}, // serial copy management: no control bit
}};

// The UTF-8 encoding of U+FEFF. Left in place it would become part of the first word, so a leading
// FILE would be taken for an unknown command.
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// Changes ASCII letters only and ignores the locale, so keywords match the same way on every
// system and bytes above 0x7F stay as they are.
char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Equal lengths are required first, so a prefix never matches and b[i] stays in range.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (upper(a[i]) != upper(b[i])) {
            return false;
        }
    }
    return true;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Nothing for an unknown word, the empty word "" included. The caller decides what that means: the
// parser warns and goes on, while looks_like_sheet() answers no.
std::optional<command> find_command(std::string_view word) {
    for (const auto& k : keywords) {
        if (iequals(word, k.name)) {
            return k.cmd;
        }
    }
    return std::nullopt;
}

// A decimal number of 1 to `digits` digits.
std::optional<std::uint32_t> number(std::string_view s, std::size_t digits) {
    // The length limit is also the overflow guard: callers ask for at most 4 digits, so `v` stays
    // below 10000. Leading zeros count as digits, so "001" passes with a limit of 3 and "0001"
    // does not.
    if (s.empty() || s.size() > digits) {
        return std::nullopt;
    }
    std::uint32_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return v;
}

// mm:ss:ff as a count of sectors. Minutes may pass 99 in long files.
std::optional<std::uint32_t> parse_time(std::string_view s) {
    // Finds the two colons that part the three fields. A third colon ends up in the last field,
    // where number() refuses it.
    const std::size_t a = s.find(':');
    const std::size_t b = a == std::string_view::npos ? a : s.find(':', a + 1);
    if (b == std::string_view::npos) {
        return std::nullopt;
    }
    const auto mm = number(s.substr(0, a), 4);
    const auto ss = number(s.substr(a + 1, b - a - 1), 2);
    const auto ff = number(s.substr(b + 1), 2);
    if (!mm || !ss || !ff || *ss >= 60 || *ff >= frames_per_second) {
        return std::nullopt;
    }
    // "01:02:03" gives 1 * 4500 + 2 * 75 + 3 = 4653. The largest time, 9999:59:74, gives
    // 44,999,999, so the sum cannot overflow 32 bits.
    return *mm * frames_per_minute + *ss * frames_per_second + *ff;
}

// Splits one line into words: bare ones end at white space, quoted ones at the next
// double quote.
class words {
  public:
    // Keeps only a view: the line must outlive this object and the words it returns.
    explicit words(std::string_view line) : rest_(line) {}

    // The next word; nothing at the end of the line or after an unclosed quote (then
    // `unclosed()` is true).
    std::optional<std::string_view> next() {
        // Blanks are skipped before the end test, so trailing spaces or tabs do not count as
        // another word.
        std::size_t i = 0;
        while (i < rest_.size() && is_blank(rest_[i])) {
            ++i;
        }
        rest_.remove_prefix(i);
        if (rest_.empty()) {
            return std::nullopt;
        }
        // A quote is special only at the start of a word: ab"c is one bare word. The text between
        // the quotes may hold blanks or be empty, so "" gives an empty word rather than nothing.
        if (rest_.front() == '"') {
            const std::size_t close = rest_.find('"', 1);
            if (close == std::string_view::npos) {
                unclosed_ = true;
                return std::nullopt;
            }
            const std::string_view word = rest_.substr(1, close - 1);
            // Drops the closing quote too. No blank is needed after it: "a"b gives the words a and
            // b.
            rest_.remove_prefix(close + 1);
            return word;
        }
        std::size_t end = 0;
        while (end < rest_.size() && !is_blank(rest_[end])) {
            ++end;
        }
        const std::string_view word = rest_.substr(0, end);
        rest_.remove_prefix(end);
        return word;
    }

    // To be asked once next() has returned nothing, since that result alone does not tell a
    // finished line from a broken one.
    bool unclosed() const { return unclosed_; }

  private:
    std::string_view rest_;
    bool unclosed_ = false;
};

// With `line` the text is complete; with `too_long` it holds the first max_line bytes. `end` means
// that no byte was left to read, so a last line without a line feed still comes back as `line`.
enum class line_status { line, end, too_long, read_error };

// Reads lines of at most `max_line` bytes, without their LF or CRLF; the first line
// loses its byte-order mark.
class line_reader {
  public:
    explicit line_reader(std::FILE* stream) : stream_(stream) {}

    // Reads byte by byte and stores no more than max_line bytes, however long the line is. After
    // `too_long` the rest of the line is still in the stream, and a further call would take it for
    // a new line.
    line_status next(std::string& out) {
        out.clear();
        int c = std::getc(stream_);
        // Tested before the line is counted, so at the end of the stream number() remains that of
        // the last line read.
        if (c == EOF) {
            return std::ferror(stream_) ? line_status::read_error : line_status::end;
        }
        ++number_;
        while (c != EOF && c != '\n') {
            ++consumed_;
            // Tested when one more byte has arrived, so a text of exactly max_line bytes still
            // passes.
            if (out.size() == max_line) {
                // The limit is on the text: a CR that ends the line does not count.
                const int after = c == '\r' ? std::getc(stream_) : c;
                if (c == '\r' && (after == '\n' || after == EOF)) {
                    c = after;
                    break;
                }
                return line_status::too_long;
            }
            out.push_back(static_cast<char>(c));
            c = std::getc(stream_);
        }
        // The loop counts the bytes before the line end; the LF that stopped it is added here. At
        // the end of the stream there is none to add.
        consumed_ += c == '\n';
        // EOF in mid-line is either a last line without a line feed, which is kept, or a failed
        // read, whose partial text must not be parsed as a command.
        if (c == EOF && std::ferror(stream_)) {
            return line_status::read_error;
        }
        // Removes a single CR. One that remains elsewhere in the text is refused later by
        // control_char().
        if (!out.empty() && out.back() == '\r') {
            out.pop_back();
        }
        if (number_ == 1 && out.starts_with(byte_order_mark)) {
            out.erase(0, byte_order_mark.size());
        }
        return line_status::line;
    }

    unsigned number() const { return number_; }
    // Bytes read so far, line endings included.
    std::uint64_t consumed() const { return consumed_; }

  private:
    std::FILE* stream_;
    unsigned number_ = 0;
    std::uint64_t consumed_ = 0;
};

// A byte no text line holds: control characters other than tab.
std::optional<unsigned char> control_char(std::string_view line) {
    // The cast matters where char is signed: bytes from 0x80 up would compare as negative and be
    // refused, and with them names in UTF-8 or an 8-bit code page. NUL is refused, so no word of
    // an accepted line contains one.
    for (const char c : line) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7F) {
            return u;
        }
    }
    return std::nullopt;
}

// Fills the sheet line by line. Files, sessions, tracks and indexes are appended in sheet order,
// and a command applies to the latest of them. Rules that need later lines are checked when the
// next FILE, TRACK or REM SESSION arrives, or in finish(). After a false result the sheet may be
// half filled and parsing must stop.
class parser {
  public:
    parser(const char* cue, sheet& s) : cue_(cue), s_(s) {}

    // False means that the error has been reported and the caller must stop. The words handed to
    // the commands point into `text`, so whatever outlives the call has to be copied, as file()
    // does with the name.
    bool line(std::string_view text, unsigned n) {
        line_ = n;
        if (const auto c = control_char(text)) {
            return fail("Unexpected control character 0x%02X", *c);
        }
        words w(text);
        const auto word = w.next();
        // No word and no open quote means a blank line, which is accepted.
        if (!word) {
            return w.unclosed() ? fail("Missing closing quote") : true;
        }
        const auto cmd = find_command(*word);
        if (!cmd) {
            // Writers add commands of their own; what they say cannot change the sectors.
            msg_warning("%s:%u: ignoring unknown command \"%.*s\"\n", cue_, line_, clip(*word),
                        word->data());
            return true;
        }
        switch (*cmd) {
        case command::file:
            return file(w);
        case command::track:
            return track(w);
        case command::index:
            return index(w);
        case command::pregap:
            return pregap(w);
        case command::postgap:
            return postgap(w);
        case command::flags:
            return flags(w);
        case command::rem:
            return rem(w);
        // The arguments are not looked at, so not even an unclosed quote in a title is an error.
        case command::metadata:
            return true;
        }
        return true;
    }

    // Runs the checks that the end of the sheet leaves open. Problems with an earlier record are
    // reported at the line where it began, not at the last line.
    bool finish(unsigned last_line) {
        line_ = last_line;
        if (s_.tracks.empty()) {
            return fail("No tracks in cue sheet");
        }
        if (hd_pending_) {
            return fail_at(hd_line_, "REM HIGH-DENSITY AREA is not followed by a FILE");
        }
        if (session_pending_) {
            return fail_at(s_.sessions.back().line, "Session %zu has no tracks",
                           s_.sessions.size());
        }
        return track_complete() && file_complete();
    }

  private:
    // Words are views without a terminating NUL, so messages print them with "%.*s" and this
    // length. It also keeps a long word from filling the message buffer.
    static int clip(std::string_view word) {
        return static_cast<int>(std::min<std::size_t>(word.size(), 64));
    }

    // Returns false so that a command can report and stop in one statement, `return fail(...)`. In
    // the attribute the format is argument 2, as the hidden `this` counts as argument 1.
    bool fail(const char* fmt, ...) DISCCONV_PRINTF(2, 3) {
        std::va_list args;
        va_start(args, fmt);
        report(line_, fmt, args);
        va_end(args);
        return false;
    }
    bool fail_at(unsigned line, const char* fmt, ...) DISCCONV_PRINTF(3, 4) {
        std::va_list args;
        va_start(args, fmt);
        report(line, fmt, args);
        va_end(args);
        return false;
    }
    void report(unsigned line, const char* fmt, std::va_list args) {
        std::array<char, 256> text{};
        std::vsnprintf(text.data(), text.size(), fmt, args);
        // The finished text goes through "%s", because a word quoted from the sheet may contain a
        // percent sign. Longer messages are cut to 255 characters.
        sheet_error(cue_, line, "%s", text.data());
    }

    // No words may follow a command's arguments.
    bool at_end(words& w) {
        if (const auto extra = w.next()) {
            return fail("Unexpected \"%.*s\"", clip(*extra), extra->data());
        }
        return !w.unclosed() || fail("Missing closing quote");
    }

    // Reads a time that must be the last word of its line. When it returns nothing the error is
    // already reported, so callers return false without a message of their own.
    std::optional<std::uint32_t> time_argument(words& w) {
        const auto word = w.next();
        if (!word) {
            fail(w.unclosed() ? "Missing closing quote" : "Missing time (mm:ss:ff)");
            return std::nullopt;
        }
        const auto t = parse_time(*word);
        if (!t) {
            fail("Invalid time \"%.*s\" (mm:ss:ff)", clip(*word), word->data());
            return std::nullopt;
        }
        if (!at_end(w)) {
            return std::nullopt;
        }
        return t;
    }

    // Points into the vector of tracks, so it must not be used after another track is appended.
    sheet_track* current_track() { return s_.tracks.empty() ? nullptr : &s_.tracks.back(); }

    // The latest track has the INDEX 01 every track needs.
    bool track_complete() {
        const sheet_track* t = current_track();
        return t == nullptr || t->has_index01 ||
               fail_at(t->line, "Track %02u has no INDEX 01", t->number);
    }
    // The latest file holds an index, so that its sectors belong to some track.
    bool file_complete() {
        return s_.files.empty() || s_.files.back().has_index ||
               fail_at(s_.files.back().line, "FILE has no INDEX");
    }

    // Opens the file that the following INDEX lines refer to. The latest track may still lack
    // INDEX 01 here, so a track can have INDEX 00 in one file and INDEX 01 in the next.
    bool file(words& w) {
        const auto name = w.next();
        if (!name) {
            return fail(w.unclosed() ? "Missing closing quote" : "Missing file name");
        }
        if (name->empty()) {
            return fail("Empty file name");
        }
        const auto type = w.next();
        if (!type) {
            return fail(w.unclosed() ? "Missing closing quote" : "Missing file type");
        }
        sheet_file f;
        if (iequals(*type, "BINARY")) {
            f.type = file_type::binary;
        } else if (iequals(*type, "MOTOROLA")) {
            f.type = file_type::motorola;
        } else if (iequals(*type, "WAVE")) {
            f.type = file_type::wave;
        } else if (iequals(*type, "FLAC")) {
            f.type = file_type::flac;
        } else if (iequals(*type, "AIFF") || iequals(*type, "MP3")) {
            return fail("Unsupported FILE type %.*s: only BINARY, MOTOROLA, WAVE and FLAC files "
                        "hold sectors",
                        clip(*type), type->data());
        } else {
            return fail("Unknown FILE type \"%.*s\"", clip(*type), type->data());
        }
        if (!at_end(w) || !file_complete()) {
            return false;
        }
        f.line = line_;
        // The first FILE after REM HIGH-DENSITY AREA marks where that area starts; clearing the
        // flag leaves later files unmarked.
        f.high_density = hd_pending_;
        hd_pending_ = false;
        try {
            f.name.assign(*name);
            s_.files.push_back(std::move(f));
        } catch (const std::bad_alloc&) {
            msg_oom();
            return false;
        }
        return true;
    }

    // The new track is appended only when the whole line has been accepted. Before that the
    // previous track must have its INDEX 01, since no later line could add it.
    bool track(words& w) {
        if (s_.files.empty()) {
            return fail("TRACK before FILE");
        }
        if (hd_pending_) {
            return fail_at(hd_line_, "REM HIGH-DENSITY AREA is not followed by a FILE");
        }
        if (!track_complete()) {
            return false;
        }
        const auto word = w.next();
        const auto n = word ? number(*word, 3) : std::nullopt;
        if (!n || *n < 1 || *n > max_track) {
            return fail("Invalid track number \"%.*s\"", word ? clip(*word) : 0,
                        word ? word->data() : "");
        }
        const sheet_track* prev = current_track();
        // Numbers must rise but may skip: track 03 can follow 01, and a sheet need not start at
        // 01. A duplicate is refused here too.
        if (prev != nullptr && *n <= prev->number) {
            return fail("Track %02u follows track %02u", *n, prev->number);
        }
        const auto mode_word = w.next();
        if (!mode_word) {
            return fail("Missing track mode");
        }
        std::optional<track_mode> mode;
        for (const auto& m : modes) {
            if (iequals(*mode_word, m.name)) {
                mode = m.mode;
            }
        }
        if (!mode) {
            return fail("Unknown track mode \"%.*s\"", clip(*mode_word), mode_word->data());
        }
        if (!at_end(w)) {
            return false;
        }
        // A sheet without REM SESSION gets its session 1 here, at its first track.
        if (s_.sessions.empty() && !open_session(1)) {
            return false;
        }
        session_pending_ = false;
        sheet_track t;
        t.number = static_cast<std::uint8_t>(*n);
        t.mode = *mode;
        // Sessions are numbered from 1 without gaps, so the count is the number of the latest one.
        t.session = static_cast<std::uint8_t>(s_.sessions.size());
        t.high_density = hd_seen_;
        t.line = line_;
        try {
            s_.tracks.push_back(t);
        } catch (const std::bad_alloc&) {
            msg_oom();
            return false;
        }
        return true;
    }

    // Ties the latest track to a position in the latest file. Most of the checks keep index
    // numbers rising within a track and positions from going back within a file, so records can be
    // read in order.
    bool index(words& w) {
        sheet_track* t = current_track();
        if (t == nullptr) {
            return fail("INDEX before TRACK");
        }
        if (t->postgap_seen) {
            return fail("INDEX after POSTGAP");
        }
        const auto word = w.next();
        const auto n = word ? number(*word, 3) : std::nullopt;
        if (!n || *n > max_index) {
            return fail("Invalid index number \"%.*s\"", word ? clip(*word) : 0,
                        word ? word->data() : "");
        }
        // `last_index` means nothing until the track has an index, so the first one has its own
        // test: 00 or 01.
        if (t->indexes == 0 && *n > 1) {
            return fail("Track %02u begins with INDEX %02u instead of INDEX 00 or 01", t->number,
                        *n);
        }
        // Gaps are allowed, so 03 may follow 01; a repeated number is refused.
        if (t->indexes != 0 && *n <= t->last_index) {
            return fail("INDEX %02u follows INDEX %02u", *n, t->last_index);
        }
        // Catches INDEX 00 followed directly by INDEX 02, which the two tests above let through.
        if (*n > 1 && !t->has_index01) {
            return fail("INDEX %02u before INDEX 01", *n);
        }
        const auto position = time_argument(w);
        if (!position) {
            return false;
        }
        const std::size_t file = s_.files.size() - 1;
        sheet_file& f = s_.files.back();
        // The last record belongs to this file only if the file already has an index; a new file
        // starts its positions afresh. Equal positions are accepted.
        if (f.has_index && *position < s_.indexes.back().position) {
            return fail("INDEX %02u goes back before the previous INDEX of its FILE", *n);
        }
        // Checked here and not at TRACK, because another FILE may come between a track and its
        // index.
        if (f.type == file_type::wave && t->mode != track_mode::audio) {
            return fail("Only AUDIO tracks can be stored in a WAVE file");
        }
        if (f.high_density && !f.has_index && t->line < f.line) {
            return fail("The high-density area must begin with a new TRACK");
        }
        try {
            // File and track are stored as positions in their vectors, which stay valid when the
            // vectors grow.
            s_.indexes.push_back(
                {file, s_.tracks.size() - 1, *position, static_cast<std::uint8_t>(*n), line_});
        } catch (const std::bad_alloc&) {
            msg_oom();
            return false;
        }
        f.has_index = true;
        t->has_index01 = t->has_index01 || *n == 1;
        t->last_index = static_cast<std::uint8_t>(*n);
        ++t->indexes;
        return true;
    }

    // Must come before the track's first INDEX. The length is only recorded here, as a count of
    // sectors.
    bool pregap(words& w) {
        sheet_track* t = current_track();
        if (t == nullptr) {
            return fail("PREGAP before TRACK");
        }
        if (t->indexes != 0) {
            return fail("PREGAP after INDEX");
        }
        if (t->pregap != 0) {
            return fail("Second PREGAP for track %02u", t->number);
        }
        const auto sectors = time_argument(w);
        if (!sectors) {
            return false;
        }
        t->pregap = *sectors;
        return true;
    }

    bool postgap(words& w) {
        sheet_track* t = current_track();
        if (t == nullptr) {
            return fail("POSTGAP before TRACK");
        }
        if (!t->has_index01) {
            return fail("POSTGAP before INDEX 01");
        }
        if (t->postgap_seen) {
            return fail("Second POSTGAP for track %02u", t->number);
        }
        const auto sectors = time_argument(w);
        if (!sectors) {
            return false;
        }
        t->postgap = *sectors;
        // Kept apart from the length so that a postgap of 00:00:00 counts as well: a second
        // POSTGAP or a later INDEX is then still refused.
        t->postgap_seen = true;
        return true;
    }

    bool flags(words& w) {
        sheet_track* t = current_track();
        if (t == nullptr) {
            return fail("FLAGS before TRACK");
        }
        // Bits are collected locally and stored once the whole line is accepted: "PRE DCP" gives
        // 0x1 | 0x2 = 0x3. A second FLAGS line replaces the first one's bits instead of adding to
        // them.
        std::uint8_t bits = 0;
        while (const auto word = w.next()) {
            bool known = false;
            for (const auto& f : flag_names) {
                if (iequals(*word, f.name)) {
                    bits |= f.bits;
                    known = true;
                }
            }
            if (!known) {
                return fail("Unknown flag \"%.*s\"", clip(*word), word->data());
            }
        }
        // The loop ends the same way at the end of the line and at an open quote, so the two are
        // told apart here.
        if (w.unclosed()) {
            return fail("Missing closing quote");
        }
        t->flags = bits;
        return true;
    }

    // Appends a session with default gaps, which later REM lines may replace. `n` only selects the
    // lead-out; the session's number is its place in the list.
    bool open_session(std::size_t n) {
        sheet_session s;
        s.lead_out = n == 1 ? first_lead_out : later_lead_out;
        s.lead_in = default_lead_in;
        s.pregap = default_pregap;
        s.line = line_;
        try {
            s_.sessions.push_back(s);
        } catch (const std::bad_alloc&) {
            msg_oom();
            return false;
        }
        return true;
    }

    // REM lines are comments, except for the forms that give sessions, their gaps and
    // the areas of a GD-ROM. Those must be well formed.
    bool rem(words& w) {
        const auto word = w.next();
        if (!word) {
            return true;
        }
        if (iequals(*word, "SESSION")) {
            return session(w);
        }
        if (iequals(*word, "LEAD-OUT")) {
            // Applies to the latest session, which exists after its first TRACK or its REM SESSION
            // line.
            if (s_.sessions.empty()) {
                return fail("REM LEAD-OUT before the first track");
            }
            const auto t = time_argument(w);
            // On a bad time this stores 0, but the false result ends the parse.
            s_.sessions.back().lead_out = t.value_or(0);
            return t.has_value();
        }
        if (iequals(*word, "LEAD-IN") || iequals(*word, "PREGAP")) {
            const bool lead_in = iequals(*word, "LEAD-IN");
            // Allowed only between REM SESSION and that session's first TRACK; a session opened by
            // track() itself keeps its defaults.
            if (!session_pending_) {
                return fail("REM %s must follow REM SESSION", lead_in ? "LEAD-IN" : "PREGAP");
            }
            const auto t = time_argument(w);
            (lead_in ? s_.sessions.back().lead_in : s_.sessions.back().pregap) = t.value_or(0);
            return t.has_value();
        }
        const bool single = iequals(*word, "SINGLE-DENSITY");
        const bool high = iequals(*word, "HIGH-DENSITY");
        if (!single && !high) {
            return true;
        }
        const auto area = w.next();
        // Without the word AREA the line is an ordinary comment. Words after AREA are not looked
        // at.
        if (!area || !iequals(*area, "AREA")) {
            return true;
        }
        if (hd_seen_) {
            return fail(single ? "REM SINGLE-DENSITY AREA after the high-density area"
                               : "Second REM HIGH-DENSITY AREA");
        }
        if (high) {
            // `hd_seen_` stays set and marks the tracks that follow, while `hd_pending_` lasts
            // until the next FILE. A single-density line changes nothing; it only must not come
            // after the high-density one.
            hd_seen_ = true;
            hd_pending_ = true;
            hd_line_ = line_;
        }
        return true;
    }

    bool session(words& w) {
        const auto word = w.next();
        const auto n = word ? number(*word, 3) : std::nullopt;
        if (!n || *n < 1 || *n > max_session) {
            return fail("Invalid session number \"%.*s\"", word ? clip(*word) : 0,
                        word ? word->data() : "");
        }
        if (!at_end(w)) {
            return false;
        }
        // Numbers must be consecutive from 1. If tracks came first, track() has already opened
        // session 1, so the first REM SESSION must then say 02.
        if (*n != s_.sessions.size() + 1) {
            return fail("REM SESSION %02u follows session %zu", *n, s_.sessions.size());
        }
        if (session_pending_) {
            return fail_at(s_.sessions.back().line, "Session %zu has no tracks",
                           s_.sessions.size());
        }
        // The last track of the old session must be complete before the new session is opened.
        if (!track_complete() || !open_session(*n)) {
            return false;
        }
        session_pending_ = true;
        return true;
    }

    const char* cue_;
    sheet& s_;
    unsigned line_ = 0;
    bool hd_seen_ = false;    // REM HIGH-DENSITY AREA met
    bool hd_pending_ = false; // ... and no FILE since
    unsigned hd_line_ = 0;
    bool session_pending_ = false; // REM SESSION met and no TRACK since
};

} // namespace

// Formats the message first and then puts the sheet's path and line in front; text beyond 511
// characters is cut. The file finder reports through it as well, so its errors have the same form.
void sheet_error(const char* cue, unsigned line, const char* fmt, ...) {
    std::array<char, 512> text{};
    std::va_list args;
    va_start(args, fmt);
    std::vsnprintf(text.data(), text.size(), fmt, args);
    va_end(args);
    msg_error("%s:%u: %s\n", cue, line, text.data());
}

// Judges by the first line that is neither blank nor REM: a known keyword means yes. If none turns
// up, one REM line is enough, while blank lines alone are not. The stream is not rewound, so a
// caller that goes on to parse_sheet() must do that itself.
bool looks_like_sheet(std::FILE* stream) {
    // Ripping tools put kilobytes of blank and REM lines first; a longer run of them
    // decides nothing.
    constexpr std::uint64_t max_bytes = std::uint64_t{64} << 10;
    line_reader reader(stream);
    std::string text;
    bool comment = false;
    // Tested between lines, so the last line may run past the limit.
    while (reader.consumed() < max_bytes) {
        const line_status status = reader.next(text);
        // A control character ends the search like the end of the stream does: REM lines already
        // met still count, and the parser then refuses the line by its number.
        if (status == line_status::end || status == line_status::read_error || control_char(text)) {
            break;
        }
        words w(text);
        const auto word = w.next();
        if (!word) {
            if (w.unclosed()) {
                return false;
            }
            continue;
        }
        // An over-long line is judged by its start; the parser then refuses it.
        const auto cmd = find_command(*word);
        if (cmd != command::rem || status == line_status::too_long) {
            return cmd.has_value();
        }
        comment = true;
    }
    // A read error after a REM line must not pass for the end of a sheet made of comments.
    return comment && !std::ferror(stream);
}

// Reads from the stream's current position to its end and stops at the first error. `out` is
// complete only when this returns true.
bool parse_sheet(std::FILE* stream, const char* cue, sheet& out) {
    line_reader reader(stream);
    parser p(cue, out);
    std::string text;
    try {
        // Reserved once, at the longest text the reader stores, so that appending bytes to a line
        // needs no further allocation and running out of memory is caught here.
        text.reserve(max_line);
    } catch (const std::bad_alloc&) {
        msg_oom();
        return false;
    }
    for (;;) {
        switch (reader.next(text)) {
        case line_status::line:
            if (!p.line(text, reader.number())) {
                return false;
            }
            continue;
        case line_status::too_long:
            sheet_error(cue, reader.number(), "Line longer than %zu bytes", max_line);
            return false;
        case line_status::read_error:
            sheet_error(cue, reader.number(), "%s", std::strerror(errno));
            return false;
        case line_status::end:
            // An empty stream has no line yet, and messages count lines from 1.
            return p.finish(reader.number() == 0 ? 1 : reader.number());
        }
    }
}

} // namespace cue
