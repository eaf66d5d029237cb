// Reading a TOC file. Tokens are free-form across lines: words (keywords are upper case
// only), quoted strings with \" \\ and \ooo escapes, decimal integers, MM:SS:FF times,
// '#', braces, commas and colons; "//" starts a comment to the end of the line.
// Everything is read once, a token at a time, and nothing outside input sets a size:
// words, strings and numbers have caps, and a CD-Text block is skipped by counting its
// braces.
#include "toc/sheet.hpp"

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <map>
#include <new>
#include <string_view>

namespace toc {

// Nothing follows a sub-channel suffix here: callers add subchannel_size themselves, as zero()
// does. The switch names every enumerator and has no default, so the last return is reached only
// by a value outside the enum.
std::uint32_t block_size(track_mode m) {
    switch (m) {
    case track_mode::audio:
    case track_mode::mode1_raw:
    case track_mode::mode2_raw:
        return 2352;
    case track_mode::mode1:
    case track_mode::mode2_form1:
        return 2048;
    case track_mode::mode2_form2:
        return 2324;
    case track_mode::mode0:
    case track_mode::mode2:
    case track_mode::mode2_form_mix:
        return 2336;
    }
    return 2352;
}

// The text is formatted into a fixed 512-byte buffer, so vsnprintf cuts a longer message short.
// The result then goes out as an argument of "%s", which keeps a percent sign in a name or path
// from being taken as a conversion.
void sheet_error(const char* path, unsigned line, const char* fmt, ...) {
    std::array<char, 512> text{};
    std::va_list args;
    va_start(args, fmt);
    std::vsnprintf(text.data(), text.size(), fmt, args);
    va_end(args);
    msg_error("%s:%u: %s\n", path, line, text.data());
}

namespace {

// A word of exactly 64 characters is still accepted. looks_like_toc uses the same cap to stop
// collecting.
constexpr std::size_t max_word = 64;
// Counts decoded bytes, so an octal escape such as \101 adds one, not four.
constexpr std::size_t max_string = 4096;
// Integers and the minutes of a time stay below this, so that products of them with a
// block size or a sample size cannot overflow.
constexpr std::uint64_t max_number = std::uint64_t{1} << 40;
// Bounds the number of the last track, not just how many there are: FIRST_TRACK_NO takes from the
// same 99.
constexpr unsigned max_tracks = 99;
constexpr unsigned max_index = 99;

// `other` covers comma, colon and minus. No statement accepts them; they get through only inside a
// CD_TEXT block, where cd_text() ignores everything but braces and the end.
enum class kind : std::uint8_t { end, word, string, number, time, hash, open, close, other };

// The parser keeps one of these and lexer::next refills it, so a text or line needed later must be
// copied out before the next advance.
struct token {
    kind k = kind::end;
    std::string text;        // word or string
    std::uint64_t value = 0; // number, or the blocks of a time
    unsigned line = 1;
};

bool is_digit(int c) {
    return c >= '0' && c <= '9';
}
// The ASCII ranges are spelled out, so the locale plays no part, and EOF or a byte above 0x7F,
// both possible in the int, simply fail the test.
bool is_word_start(int c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool is_word(int c) {
    return is_word_start(c) || is_digit(c);
}
bool is_space(int c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Splits the stream into tokens.
class lexer {
  public:
    explicit lexer(std::FILE* stream) : stream_(stream) {}

    // The next token; false with `error` set on a malformed one, `t.line` its line.
    bool next(token& t, std::string& error) {
        // word() and string() append to the text, so leftovers from the previous token have to go
        // first.
        t.text.clear();
        t.value = 0;
        if (!skip_blanks(error)) {
            // The parser reports lexer errors at `t.line`, so it must be set on this early return
            // too.
            t.line = line_;
            return false;
        }
        // Taken after the blanks and before the first character is consumed, so a token carries
        // the line it starts on. An unclosed string is therefore reported where its opening quote
        // stands, although the newline has been counted by then.
        t.line = line_;
        const int c = get();
        if (c == EOF) {
            t.k = kind::end;
            // getc returns EOF both at the end and on a read error; only the first is a valid end
            // token.
            return !read_failed(error);
        }
        if (is_word_start(c)) {
            return word(c, t, error);
        }
        if (is_digit(c)) {
            return number(c, t, error);
        }
        switch (c) {
        case '"':
            return string(t, error);
        case '#':
            t.k = kind::hash;
            return true;
        case '{':
            t.k = kind::open;
            return true;
        case '}':
            t.k = kind::close;
            return true;
        case ',':
        case ':':
        case '-':
            t.k = kind::other;
            t.text.assign(1, static_cast<char>(c));
            return true;
        default:
            // Only printable ASCII is echoed; other bytes would garble the message.
            error = c >= 0x20 && c < 0x7F
                        ? std::string("Unexpected character '") + static_cast<char>(c) + "'"
                        : "Unexpected byte in text";
            return false;
        }
    }

  private:
    // Consumes one character, from the look-ahead first. Lines are counted here and not in peek(),
    // so a newline that has only been looked at does not move `line_`.
    int get() {
        int c = EOF;
        if (held_ > 0) {
            c = ahead_[0];
            ahead_[0] = ahead_[1];
            --held_;
        } else {
            c = std::getc(stream_);
        }
        if (c == '\n') {
            ++line_;
        }
        return c;
    }
    // The character `k` (0 or 1) places ahead, without consuming it.
    int peek(unsigned k) {
        // Fills just as many slots as asked for, in stream order. Two places are enough for the
        // grammar: "//" and a colon followed by a digit.
        while (held_ <= k) {
            ahead_[held_++] = std::getc(stream_);
        }
        return ahead_[k];
    }

    bool read_failed(std::string& error) const {
        if (std::ferror(stream_)) {
            error = std::strerror(errno);
            return true;
        }
        return false;
    }

    bool skip_blanks(std::string& error) {
        for (;;) {
            const int c = peek(0);
            if (is_space(c)) {
                get();
            } else if (c == '/' && peek(1) == '/') {
                // Takes the first slash; the loop then eats the second one and the rest of the
                // line. The newline goes through get() as well, which keeps the line count right.
                int d = get();
                while (d != '\n' && d != EOF) {
                    d = get();
                }
            } else if (c == '/') {
                error = "Unexpected character '/'";
                return false;
            } else {
                return true;
            }
        }
    }

    bool word(int c, token& t, std::string& error) {
        t.k = kind::word;
        t.text.push_back(static_cast<char>(c));
        while (is_word(peek(0))) {
            // Tested before appending: the 64th character still fits and a 65th fails.
            if (t.text.size() == max_word) {
                error = "Word longer than 64 characters";
                return false;
            }
            t.text.push_back(static_cast<char>(get()));
        }
        return true;
    }

    // Digits, up to `max_number`.
    bool digits(int c, std::uint64_t& value, std::string& error) {
        // `c` must already be known to be a digit.
        value = static_cast<std::uint64_t>(c - '0');
        while (is_digit(peek(0))) {
            value = value * 10 + static_cast<std::uint64_t>(get() - '0');
            // Checked after every digit, so the value is at most 2^40 before the next
            // multiplication by ten, and 64 bits cannot overflow however long the digit run is.
            if (value > max_number) {
                error = "Number too large";
                return false;
            }
        }
        return true;
    }

    bool number(int c, token& t, std::string& error) {
        if (!digits(c, t.value, error)) {
            return false;
        }
        t.k = kind::number;
        // The colon makes a time only when a digit follows directly. In "12 :" or "12: 5" the
        // number 12 ends here and the colon becomes a token of its own.
        if (peek(0) != ':' || !is_digit(peek(1))) {
            return true;
        }
        // MM:SS:FF
        std::uint64_t seconds = 0;
        std::uint64_t frames = 0;
        get();
        // The peek above has shown that this character is a digit, as digits() requires.
        if (!digits(get(), seconds, error)) {
            return false;
        }
        if (peek(0) != ':' || !is_digit(peek(1))) {
            error = "Invalid time: expected MM:SS:FF";
            return false;
        }
        get();
        if (!digits(get(), frames, error)) {
            return false;
        }
        // Minutes have no limit but `max_number`. The count of digits is not checked either: 1:2:3
        // reads the same as 01:02:03.
        if (seconds > 59 || frames > 74) {
            error = "Invalid time: seconds above 59 or frames above 74";
            return false;
        }
        t.k = kind::time;
        // There are 75 frames to a second and 4500 to a minute, one block per frame: 01:02:03
        // gives 4500 + 150 + 3 = 4653. With minutes at `max_number` the result is still below 5 *
        // 10^15.
        t.value = t.value * 4500 + seconds * 75 + frames;
        return true;
    }

    bool string(token& t, std::string& error) {
        t.k = kind::string;
        for (;;) {
            int c = get();
            // A string cannot run over the end of its line, so a forgotten quote is caught at once
            // rather than swallowing the statements after it.
            if (c == EOF || c == '\n') {
                error = "Missing closing quote";
                return false;
            }
            if (c == '"') {
                return true;
            }
            if (c == '\\') {
                c = get();
                if (c >= '0' && c <= '7') {
                    // Exactly three octal digits make one byte.
                    int value = c - '0';
                    for (int i = 0; i < 2; ++i) {
                        const int d = get();
                        // EOF is negative and thus below '0', so a file that ends inside the
                        // escape fails here as well.
                        if (d < '0' || d > '7') {
                            error = "Invalid escape in string: \\ needs three octal digits";
                            return false;
                        }
                        value = value * 8 + (d - '0');
                    }
                    // Three octal digits reach 511: \377 is 255 and passes, \400 is 256 and does
                    // not.
                    if (value > 0xFF) {
                        error = "Invalid escape in string: octal value above 377";
                        return false;
                    }
                    c = value;
                } else if (c != '"' && c != '\\') {
                    error = "Invalid escape in string";
                    return false;
                }
            }
            if (t.text.size() == max_string) {
                error = "String longer than 4096 bytes";
                return false;
            }
            t.text.push_back(static_cast<char>(c));
        }
    }

    std::FILE* stream_;
    // Kept as int, not char, so that EOF can be held and stays distinct from the byte 0xFF.
    std::array<int, 2> ahead_{};
    unsigned held_ = 0;
    // Line of the next character to be consumed, counted from 1.
    unsigned line_ = 1;
};

struct mode_name {
    std::string_view name;
    track_mode mode;
};

// Compared whole and case-sensitively, so MODE1 does not match MODE1_RAW and the order is free.
// MODE0 is listed for ZERO; track() turns it down as a track mode.
constexpr std::array<mode_name, 9> mode_names{{
    {"AUDIO", track_mode::audio},
    {"MODE0", track_mode::mode0},
    {"MODE1", track_mode::mode1},
    {"MODE1_RAW", track_mode::mode1_raw},
    {"MODE2", track_mode::mode2},
    {"MODE2_FORM1", track_mode::mode2_form1},
    {"MODE2_FORM2", track_mode::mode2_form2},
    {"MODE2_FORM_MIX", track_mode::mode2_form_mix},
    {"MODE2_RAW", track_mode::mode2_raw},
}};

std::optional<track_mode> find_mode(std::string_view word) {
    for (const auto& m : mode_names) {
        if (m.name == word) {
            return m.mode;
        }
    }
    return std::nullopt;
}

// The statements a TOC file may open with.
constexpr std::array<std::string_view, 8> opening_words{
    "CD_DA", "CD_ROM", "CD_ROM_XA", "CD_I", "CATALOG", "FIRST_TRACK_NO", "CD_TEXT", "TRACK"};

// Ignores case for ASCII letters only: 'W' is 87, and 87 + 32 = 119 is 'w'. A name that is nothing
// but ".wav" counts too.
bool ends_with_wav(std::string_view name) {
    if (name.size() < 4) {
        return false;
    }
    const std::string_view tail = name.substr(name.size() - 4);
    constexpr std::string_view wav = ".wav";
    for (std::size_t i = 0; i < 4; ++i) {
        const char c = tail[i] >= 'A' && tail[i] <= 'Z' ? static_cast<char>(tail[i] + 32) : tail[i];
        if (c != wav[i]) {
            return false;
        }
    }
    return true;
}

// Recursive descent over the tokens, one token ahead.
class parser {
  public:
    // Path and sheet are held by pointer and reference, so both must outlive the parser. The sheet
    // is filled in place and keeps what was read before an error.
    parser(std::FILE* stream, const char* path, sheet& out) : lex_(stream), path_(path), s_(out) {}

    bool run() {
        // Loads the first token; from here on each statement starts with its own first word in
        // `tok_`.
        if (!advance()) {
            return false;
        }
        while (tok_.k != kind::end) {
            if (!statement()) {
                return false;
            }
        }
        // Needed before finish_track(), which accepts a sheet without tracks.
        if (s_.tracks.empty()) {
            return fail(tok_.line, "No TRACK in the file");
        }
        // track() checks the previous track when a new one begins, so the last one is left to be
        // checked here.
        return finish_track();
    }

  private:
    // Returns false in every case, so that callers can report and leave in one return.
    bool fail(unsigned line, const char* fmt, ...) DISCCONV_PRINTF(3, 4) {
        std::array<char, 512> text{};
        std::va_list args;
        va_start(args, fmt);
        std::vsnprintf(text.data(), text.size(), fmt, args);
        va_end(args);
        sheet_error(path_, line, "%s", text.data());
        return false;
    }

    // Replaces `tok_`, so anything still needed from it must be saved first. A lexer error has
    // been reported when this returns false; callers only pass the false on.
    bool advance() {
        std::string error;
        if (!lex_.next(tok_, error)) {
            return fail(tok_.line, "%s", error.c_str());
        }
        return true;
    }

    bool is_word(std::string_view w) const { return tok_.k == kind::word && tok_.text == w; }

    // What the current token is, for messages.
    std::string shown() const {
        switch (tok_.k) {
        case kind::end:
            return "the end of the file";
        case kind::word:
            return "\"" + tok_.text + "\"";
        case kind::string:
            return "a string";
        case kind::number:
        case kind::time:
            return "a number";
        case kind::hash:
            return "'#'";
        case kind::open:
            return "'{'";
        case kind::close:
            return "'}'";
        case kind::other:
            return "'" + tok_.text + "'";
        }
        return {};
    }

    // Uses the line of the offending token, which may lie below the statement's keyword because
    // statements can span lines.
    bool expected(const char* what) {
        return fail(tok_.line, "Expected %s, found %s", what, shown().c_str());
    }

    // On entry `tok_` is the statement's first word; on success it is the first token after the
    // statement. Every helper keeps to this, as there are no separators to resynchronise on.
    bool statement() {
        if (tok_.k != kind::word) {
            return expected("a statement");
        }
        // Copies, since `tok_` is overwritten by advance() before they are used in the tests and
        // messages below.
        const std::string word = tok_.text;
        const unsigned line = tok_.line;
        if (word == "TRACK") {
            return track();
        }
        if (word == "CD_DA" || word == "CD_ROM" || word == "CD_ROM_XA" || word == "CD_I" ||
            word == "CATALOG" || word == "FIRST_TRACK_NO") {
            if (!s_.tracks.empty()) {
                return fail(line, "%s after the first TRACK", word.c_str());
            }
            if (!advance()) {
                return false;
            }
            if (word == "CATALOG") {
                return catalog();
            }
            if (word == "FIRST_TRACK_NO") {
                std::uint64_t n = 0;
                if (!integer(n)) {
                    return false;
                }
                if (n < 1 || n > max_tracks) {
                    return fail(line, "FIRST_TRACK_NO must be 1 to 99");
                }
                s_.first_number = static_cast<unsigned>(n);
            }
            // For CD_DA, CD_ROM, CD_ROM_XA and CD_I the word is accepted and not stored; each
            // track states its own mode.
            return true;
        }
        // Tested before the check for a first TRACK, so the block is accepted at disc level and
        // within a track.
        if (word == "CD_TEXT") {
            return cd_text();
        }
        if (s_.tracks.empty()) {
            return fail(line, "\"%s\" before the first TRACK", word.c_str());
        }
        return track_statement();
    }

    // Takes a plain number only: a time is a different kind and is refused.
    bool integer(std::uint64_t& n) {
        if (tok_.k != kind::number) {
            return expected("a number");
        }
        n = tok_.value;
        return advance();
    }

    bool time(position& p) {
        if (tok_.k != kind::time) {
            return expected("a time MM:SS:FF");
        }
        p = {tok_.value, tok_.line};
        return advance();
    }

    bool string(std::string& out) {
        if (tok_.k != kind::string) {
            return expected("a quoted string");
        }
        // Moving out of the token is fine because lexer::next clears the text before refilling it.
        out = std::move(tok_.text);
        return advance();
    }

    // A time, or an integer.
    bool length(amount& a) {
        if (tok_.k != kind::time && tok_.k != kind::number) {
            return expected("a length");
        }
        // Both kinds share `value`; the flag records whether it is a count of blocks or an integer
        // whose unit the source decides.
        a = {tok_.value, tok_.k == kind::time};
        return advance();
    }

    // The number is checked for form and then dropped; the sheet has no field for it.
    bool catalog() {
        const unsigned line = tok_.line;
        std::string mcn;
        if (!string(mcn)) {
            return false;
        }
        bool valid = mcn.size() == 13;
        for (const char c : mcn) {
            valid = valid && is_digit(c);
        }
        return valid || fail(line, "CATALOG must be 13 digits");
    }

    // CD_TEXT { ... }: skipped, nested braces and strings included.
    bool cd_text() {
        const unsigned line = tok_.line;
        if (!advance()) {
            return false;
        }
        if (tok_.k != kind::open) {
            return expected("'{' after CD_TEXT");
        }
        // The current token is the opening brace, so the first pass makes the depth 1 before it is
        // tested. For "{ A { } }" it goes 1, 2, 1, 0. The loop stops at zero, so it cannot wrap
        // below, and the last advance leaves `tok_` on the next statement. Braces inside quotes
        // arrive as string tokens and are not counted.
        std::uint64_t depth = 0;
        do {
            if (tok_.k == kind::open) {
                ++depth;
            } else if (tok_.k == kind::close) {
                --depth;
            } else if (tok_.k == kind::end) {
                return fail(line, "CD_TEXT block not closed");
            }
            if (!advance()) {
                return false;
            }
        } while (depth > 0);
        return true;
    }

    // The sub-channel word after a mode, if any.
    bool subchannel(bool& present) {
        // A missing word is no error: nothing is consumed and the current token is left to the
        // caller.
        present = is_word("RW") || is_word("RW_RAW");
        return !present || advance();
    }

    bool track() {
        const unsigned line = tok_.line;
        // Must come before the push below, as finish_track() looks at the last track in the list.
        if (!finish_track()) {
            return false;
        }
        // Before the push the sum is the number the new track will get. Starting at 1, the 99th
        // track gives 1 + 98 = 99 and passes; with FIRST_TRACK_NO 99 only a single track fits.
        if (s_.first_number + s_.tracks.size() > max_tracks) {
            return fail(line, "More than 99 tracks");
        }
        if (!advance()) {
            return false;
        }
        const auto mode = tok_.k == kind::word ? find_mode(tok_.text) : std::nullopt;
        if (!mode || *mode == track_mode::mode0) {
            return tok_.k == kind::word
                       ? fail(tok_.line, "Unknown track mode \"%s\"", tok_.text.c_str())
                       : expected("a track mode");
        }
        sheet_track t;
        t.mode = *mode;
        t.line = line;
        try {
            s_.tracks.push_back(std::move(t));
        } catch (const std::bad_alloc&) {
            msg_oom();
            return false;
        }
        // Steps off the mode word, then lets subchannel() write straight into the stored track.
        return advance() && subchannel(s_.tracks.back().subchannel);
    }

    // Checks what can be checked once a track's statements are all read.
    bool finish_track() {
        if (s_.tracks.empty()) {
            return true;
        }
        const sheet_track& t = s_.tracks.back();
        if (t.sources.empty()) {
            return fail(t.line, "Track %02zu has no data", s_.first_number + s_.tracks.size() - 1);
        }
        return true;
    }

    // Handles statements belonging to the latest track. No track is added in here, so the
    // reference `t` stays valid throughout.
    bool track_statement() {
        sheet_track& t = s_.tracks.back();
        const bool audio = t.mode == track_mode::audio;
        const std::string word = tok_.text;
        const unsigned line = tok_.line;
        // The keyword is consumed up front, so each branch finds its argument in `tok_`. Flags
        // without an argument just return true, being already on the next statement.
        if (!advance()) {
            return false;
        }
        if (word == "NO") {
            if (!is_word("COPY") && !is_word("PRE_EMPHASIS")) {
                return expected("COPY or PRE_EMPHASIS after NO");
            }
            (tok_.text == "COPY" ? t.copy : t.pre_emphasis) = false;
            return advance();
        }
        if (word == "COPY" || word == "PRE_EMPHASIS") {
            (word == "COPY" ? t.copy : t.pre_emphasis) = true;
            return true;
        }
        if (word == "TWO_CHANNEL_AUDIO" || word == "FOUR_CHANNEL_AUDIO") {
            t.four_channels = word == "FOUR_CHANNEL_AUDIO";
            return true;
        }
        if (word == "ISRC") {
            return isrc(line);
        }
        if (word == "FILE" || word == "AUDIOFILE") {
            // Integers count samples only for plain audio. With sub-channel data behind each block
            // the file is no pure run of samples, so they count bytes and no WAVE header is looked
            // for.
            return file(line, audio && !t.subchannel);
        }
        if (word == "DATAFILE") {
            return datafile(line);
        }
        if (word == "ZERO" || word == "SILENCE") {
            return zero(line, word == "SILENCE");
        }
        if (word == "FIFO") {
            return fail(line, "FIFO sources cannot be read again; not supported");
        }
        if (word == "PREGAP" || word == "START") {
            return start(line, word == "PREGAP");
        }
        if (word == "INDEX") {
            position p;
            if (!time(p)) {
                return false;
            }
            // The list starts at INDEX 2, so it holds at most 98 entries: with 97 stored, 98 >= 99
            // is false and index 99 is added; the next one fails.
            if (t.indexes.size() + 1 >= max_index) {
                return fail(line, "More than 99 indexes in a track");
            }
            return add(t.indexes, p);
        }
        if (word == "END") {
            // The start of a post-gap: part of the track's data either way.
            if (tok_.k != kind::time) {
                return true;
            }
            position ignored;
            return time(ignored);
        }
        return fail(line, "Unknown statement \"%s\"", word.c_str());
    }

    // Turns a failed allocation into a message and false, so running out of memory ends the parse
    // like any other error.
    template <typename T> bool add(std::vector<T>& v, T item) {
        try {
            v.push_back(std::move(item));
        } catch (const std::bad_alloc&) {
            msg_oom();
            return false;
        }
        return true;
    }

    bool isrc(unsigned line) {
        std::string code;
        if (!string(code)) {
            return false;
        }
        bool valid = code.size() == 12;
        // The first five characters may be capitals or digits, the other seven digits only:
        // "ABCD12345678" passes. The loop stops at the first bad one. The code is not stored.
        for (std::size_t i = 0; valid && i < code.size(); ++i) {
            const char c = code[i];
            valid = is_digit(c) || (i < 5 && c >= 'A' && c <= 'Z');
        }
        return valid || fail(line, "ISRC must be 12 characters: CCOOOYYSSSSS");
    }

    // The data file's entry, one per name and reading.
    bool name_index(std::string name, bool wave, unsigned line, std::size_t& index) {
        try {
            // The size before the push is the position the new entry will take; for a known key
            // try_emplace leaves the old index alone. The key copies the name, so it can still be
            // moved below. A file read both as WAVE and as plain bytes gets two entries.
            const auto [it, added] = names_.try_emplace({name, wave}, s_.names.size());
            if (added) {
                s_.names.push_back({std::move(name), wave, line});
            }
            index = it->second;
        } catch (const std::bad_alloc&) {
            msg_oom();
            return false;
        }
        return true;
    }

    // Without a '#' nothing is consumed and the offset stays 0.
    bool offset(source& src) {
        if (tok_.k != kind::hash) {
            return true;
        }
        if (!advance()) {
            return false;
        }
        return integer(src.offset);
    }

    bool add_source(source src) {
        sheet_track& t = s_.tracks.back();
        return add(t.sources, std::move(src));
    }

    // FILE "name" [SWAP] [#offset] start [length]. On an audio track integers count
    // samples; anywhere else (which other tools write, though the writer refuses it) the
    // file is read as DATAFILE reads it, with a start.
    bool file(unsigned line, bool audio) {
        source src;
        src.line = line;
        src.samples = audio;
        std::string name;
        if (!string(name)) {
            return false;
        }
        if (is_word("SWAP")) {
            src.swap = true;
            if (!advance()) {
                return false;
            }
        }
        // Must be worked out before the name is moved away in the next call.
        const bool wave = audio && ends_with_wav(name);
        std::size_t index = 0;
        // The || chain runs left to right, which is the order of the tokens, and stops at the
        // first failure, already reported.
        if (!name_index(std::move(name), wave, line, index) || !offset(src) || !length(src.start)) {
            return false;
        }
        src.file = index;
        // The next statement has to begin with a word, so a time or number at this point can only
        // be the length.
        if (tok_.k == kind::time || tok_.k == kind::number) {
            src.length.emplace();
            if (!length(*src.length)) {
                return false;
            }
        }
        return add_source(std::move(src));
    }

    // DATAFILE "name" [#offset] [length]; integers count bytes.
    bool datafile(unsigned line) {
        source src;
        src.line = line;
        std::string name;
        std::size_t index = 0;
        // The start keeps its default of zero, and `samples` stays false so that integers mean
        // bytes.
        if (!string(name) || !name_index(std::move(name), false, line, index) || !offset(src)) {
            return false;
        }
        src.file = index;
        if (tok_.k == kind::time || tok_.k == kind::number) {
            src.length.emplace();
            if (!length(*src.length)) {
                return false;
            }
        }
        return add_source(std::move(src));
    }

    // ZERO [mode [RW|RW_RAW]] length, or SILENCE length.
    bool zero(unsigned line, bool silence) {
        source src;
        src.line = line;
        // `file` is left empty, which marks generated zeros. An integer length counts samples for
        // SILENCE and bytes for ZERO.
        src.samples = silence;
        if (silence && s_.tracks.back().mode != track_mode::audio) {
            return fail(line, "SILENCE in a data track");
        }
        if (!silence && tok_.k == kind::word) {
            const auto mode = find_mode(tok_.text);
            if (!mode) {
                return fail(tok_.line, "Unknown mode \"%s\"", tok_.text.c_str());
            }
            bool sub = false;
            if (!advance() || !subchannel(sub)) {
                return false;
            }
            // Matters for a length given as a time: after MODE1 RW each block counts 2048 + 96 =
            // 2144 bytes. Without a mode word it stays 0, meaning the track's own size.
            src.block = block_size(*mode) + (sub ? subchannel_size : 0);
        }
        src.length.emplace();
        return length(*src.length) && add_source(std::move(src));
    }

    // START [time], or PREGAP time: where index 1 begins.
    bool start(unsigned line, bool pregap) {
        sheet_track& t = s_.tracks.back();
        // At most one of the two is ever set, since either START form or PREGAP fills one and
        // blocks the others.
        if (t.start || t.start_after) {
            return fail(line, "Track start (end of the pregap) given twice");
        }
        // The gap is appended as a source, so it can only lie in front of the data if nothing has
        // been added yet.
        if (pregap && !t.sources.empty()) {
            return fail(line, "PREGAP after the track's data");
        }
        t.start_line = line;
        if (!pregap && tok_.k != kind::time) {
            // Only the number of sources so far is known here, not their sizes: START after two
            // FILE statements stores 2.
            t.start_after = t.sources.size();
            return true;
        }
        position p;
        if (!time(p)) {
            return false;
        }
        t.start = p;
        // START with a time only marks a point in data the track supplies itself, so no source is
        // added for it.
        if (!pregap) {
            return true;
        }
        // PREGAP brings its own zeros: 00:02:00 sets the start to 150 blocks and adds a source of
        // 150 blocks, in the track's block size.
        source gap;
        gap.line = line;
        gap.length = amount{p.blocks, true};
        return add_source(std::move(gap));
    }

    lexer lex_;
    const char* path_;
    sheet& s_;
    // The current token, read but not yet consumed by a statement.
    token tok_;
    // Name and WAVE flag to the position in `s_.names`.
    std::map<std::pair<std::string, bool>, std::size_t> names_;
};

} // namespace

// Reads characters directly, without the lexer, and gives up silently. The stream is left where
// the test stopped, so it must be repositioned before it is read from the start.
bool looks_like_toc(std::FILE* stream) {
    // A few kilobytes of comments may come first; a longer run of them decides nothing.
    constexpr unsigned max_lines = 64;
    constexpr unsigned max_bytes = 64 << 10;
    unsigned lines = 0;
    unsigned bytes = 0;
    const auto get = [&] {
        ++bytes;
        return std::getc(stream);
    };
    int c = get();
    // A UTF-8 byte-order mark.
    if (c == 0xEF) {
        if (get() != 0xBB || get() != 0xBF) {
            return false;
        }
        c = get();
    }
    while (lines < max_lines && bytes < max_bytes) {
        if (c == '\n') {
            ++lines;
            c = get();
        } else if (is_space(c)) {
            c = get();
        } else if (c == '/') {
            if (get() != '/') {
                return false;
            }
            // `c` still holds the first slash, so the loop is entered. It ends with the newline in
            // `c`, unconsumed, for the outer loop to count as a line.
            while (c != '\n' && c != EOF && bytes < max_bytes) {
                c = get();
                // Control characters do not belong in a text comment; this rejects binary data
                // that happens to begin with two slashes.
                if (c != EOF && c < 0x20 && !is_space(c)) {
                    return false;
                }
            }
        } else if (is_word_start(c)) {
            std::string word;
            // Stops after 65 characters, one more than the lexer allows, so a long run of letters
            // cannot grow the string further.
            while (is_word(c) && word.size() <= max_word) {
                word.push_back(static_cast<char>(c));
                c = get();
            }
            // The word must end the way the grammar lets it: CATALOG"..." and CD_TEXT{ pass,
            // "TRACK=" does not. TRACK1 is collected whole and matches no entry.
            const bool ends = c == EOF || is_space(c) || c == '"' || c == '{' || c == '/';
            for (const auto w : opening_words) {
                if (ends && w == word) {
                    return true;
                }
            }
            return false;
        } else {
            return false;
        }
    }
    return false;
}

// Appends to `out`, which should therefore come in empty; after false it holds whatever was read
// up to the error.
bool parse_sheet(std::FILE* stream, const char* path, sheet& out) {
    return parser(stream, path, out).run();
}

} // namespace toc
