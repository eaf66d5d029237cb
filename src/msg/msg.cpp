/*
 * Formats messages and a one-line progress display for the calling thread's console, then writes
 * them to a sink or stores them for replay. A call takes the console bound by msg_scope, or else
 * the thread's own; text goes through vprint and emit to that console's recording if it has one,
 * otherwise to its sink. The progress line stays open without a newline, so it is erased before
 * text is written and drawn again by a later update. A recording lets one thread queue events
 * under a mutex while another replays them, in order, with play_to_end.
 */
#include "msg/msg.hpp"

#include "msg/terminal.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

namespace {

class console_sink final : public msg_sink {
  public:
    void write(msg_channel channel, std::string_view text, bool flush) override {
        std::FILE* stream = channel == msg_channel::out ? stdout : stderr;
        std::fwrite(text.data(), 1, text.size(), stream);
        // Written by length, because a string_view need not end in a NUL.
        if (flush) {
            std::fflush(stream);
        }
    }
};

class null_sink final : public msg_sink {
  public:
    void write(msg_channel, std::string_view, bool) override {}
};

// Stateless: shared by every thread.
console_sink console;
null_sink none;

// The console of a thread that has none bound, and the one bound to it.
thread_local msg_console own;
thread_local msg_console* bound = nullptr;

msg_sink& sink_of(const msg_console& c) {
    return c.sink != nullptr ? *c.sink : console;
}

constexpr int bar_width = 50;
// Longest progress line after its leading carriage return: "[99/99] [" + bar + "] 100%".
constexpr int progress_line_width = 7 + 2 + bar_width + 2 + 4;
// A bar narrower than this is left out: "[03/12] 10%".
constexpr int narrowest_bar = 10;

// The console's own streams draw the progress line only on a terminal, fitted to its
// width (one column is left free, so that the cursor never wraps); a sink gets it as on
// an 80-column terminal.
struct progress_shape {
    bool drawn = true;
    int bar = bar_width; // 0: no bar
};

// The terminal test is made once per process, but the width is asked for at each draw, so a
// resized window is followed. The text around the bar takes 15 columns and one stays free: 80
// columns leave room for 64, cut to a bar of 50; 40 columns give a bar of 24; 25 columns leave 9,
// too few, so no bar.
progress_shape shape_of(const msg_console& c) {
    if (c.sink != nullptr) {
        return {};
    }
    static const bool on_terminal = terminal::stdout_is_terminal();
    if (!on_terminal) {
        return {false, 0};
    }
    const int room =
        static_cast<int>(terminal::stdout_columns()) - 1 - (progress_line_width - bar_width);
    return {true, room >= bar_width ? bar_width : room >= narrowest_bar ? room : 0};
}

void msg_hide_progress(msg_console& c) {
    if (!c.shown) {
        return;
    }
    std::array<char, progress_line_width + 2> erase{};
    erase.fill(' ');
    // Two more than the line's width, for the carriage returns at both ends: a full line of 65 is
    // erased with 67 characters, one without a bar with 14. The last return puts the cursor back
    // at column 0 for the text that follows.
    const std::size_t size = std::min<std::size_t>(c.shown_width + 2, erase.size());
    erase[0] = '\r';
    erase[size - 1] = '\r';
    sink_of(c).write(msg_channel::out, std::string_view(erase.data(), size), true);
    c.shown = false;
}

void msg_show_progress(msg_console& c, bool force) {
    // Formed in 64 bits so that no sector count can overflow the product.
    const std::uint32_t percent =
        c.total == 0 ? 100 : static_cast<std::uint32_t>(std::uint64_t{c.complete} * 100 / c.total);
    // An unchanged percentage is not redrawn, unless a message has erased the line since.
    if (!force && c.shown && percent == c.percent) {
        return;
    }
    const progress_shape shape = shape_of(c);
    if (!shape.drawn) {
        return;
    }
    std::array<char, 2 * progress_line_width> line{}; // room for numbers beyond 99 too
    int n = 0;
    if (shape.bar == 0) {
        n = std::snprintf(line.data(), line.size(), "\r[%02d/%02d] %d%%", c.nr, c.max_nr,
                          static_cast<int>(percent));
    } else {
        std::array<char, bar_width + 1> bar{};
        const auto width = static_cast<std::uint32_t>(shape.bar);
        // Rounds down: 37% of a 50-wide bar fills 18 cells, and only 100% fills them all.
        const std::uint32_t filled = std::min(percent * width / 100, width);
        for (std::uint32_t i = 0; i < width; ++i) {
            bar[i] = i < filled ? '=' : '-';
        }
        n = std::snprintf(line.data(), line.size(), "\r[%02d/%02d] [%s] %d%%", c.nr, c.max_nr,
                          bar.data(), static_cast<int>(percent));
    }
    // Flushed because the line has no newline that would push it out of stdout's buffer.
    sink_of(c).write(msg_channel::out, std::string_view(line.data(), static_cast<std::size_t>(n)),
                     true);
    c.percent = static_cast<std::uint8_t>(percent);
    c.shown = true;
    // The erasing line covers the widest line this shape can draw (at full width, the
    // same as ever).
    c.shown_width = static_cast<std::uint8_t>(
        shape.bar == 0 ? 12 : progress_line_width - bar_width + shape.bar);
}

// Text of one msg_* call, to its console's sink or recording.
void emit(msg_console& c, msg_channel channel, std::string_view text) {
    // Nothing is erased or written while recording; the replaying console does both when it emits
    // the text.
    if (c.recording != nullptr) {
        c.recording->add(channel == msg_channel::out ? msg_recording::kind::out
                                                     : msg_recording::kind::err,
                         0, text);
        return;
    }
    msg_hide_progress(c);
    sink_of(c).write(channel, text, false);
}

void vprint(msg_channel channel, const char* fmt, std::va_list args) {
    msg_console& c = msg_current();
    std::array<char, 512> small{};
    // The first vsnprintf uses up args, so a second pass over a long message needs its own copy,
    // ended on every path out.
    std::va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(small.data(), small.size(), fmt, args);
    if (n < 0) {
        if (c.recording == nullptr) {
            msg_hide_progress(c);
        }
        va_end(again);
        return;
    }
    const auto size = static_cast<std::size_t>(n);
    // The result excludes the NUL, so 511 characters still fit the small buffer and 512 do not.
    if (size < small.size()) {
        emit(c, channel, std::string_view(small.data(), size));
    } else {
        // A long path in the message: format it again into a buffer of its size.
        std::string large(size + 1, '\0');
        std::vsnprintf(large.data(), large.size(), fmt, again);
        emit(c, channel, std::string_view(large.data(), size));
    }
    va_end(again);
}

} // namespace

void msg_error(const char* fmt, ...) {
    std::va_list args;
    va_start(args, fmt);
    vprint(msg_channel::err, fmt, args);
    va_end(args);
}

void msg_warning(const char* fmt, ...) {
    std::va_list args;
    va_start(args, fmt);
    vprint(msg_channel::err, fmt, args);
    va_end(args);
}

void msg_info(const char* fmt, ...) {
    std::va_list args;
    va_start(args, fmt);
    vprint(msg_channel::out, fmt, args);
    va_end(args);
}

void msg_oom() {
    msg_error("Out of memory!\n");
}

void msg_perror(const char* path) {
    // Taken first, before formatting or output can change errno.
    const char* text = std::strerror(errno);
    if (path != nullptr && path[0] != '\0') {
        msg_error("%s: %s\n", path, text);
    } else {
        msg_error("%s\n", text);
    }
}

// Without a stream, or with no error flagged on it, the short read is reported as an early end of
// file. With an error flagged, errno must still be the one the read left.
void msg_read_failed(const char* path, std::FILE* stream) {
    if (stream != nullptr && std::ferror(stream)) {
        msg_perror(path);
    } else {
        msg_error("%s: %s\n", path, "Unexpected end of file");
    }
}

// Adds to the console's total even when it has a recording, since registration is not an event.
void msg_progress_register_nr(std::uint8_t nr, std::uint32_t sectors) {
    msg_console& c = msg_current();
    if (nr > c.max_nr) {
        c.max_nr = nr;
    }
    c.total += sectors;
    if (c.progress != nullptr) {
        c.progress->sectors_total.store(c.total, std::memory_order_relaxed);
    }
}

void msg_progress_start_nr(std::uint8_t nr) {
    msg_console& c = msg_current();
    if (c.recording != nullptr) {
        c.recording->add(msg_recording::kind::track, nr);
        return;
    }
    c.nr = nr;
    // Updates count from the start of the current track, so the sum so far becomes their base:
    // after 300 sectors, an update of 50 makes 350 complete.
    c.base = c.complete;
    msg_show_progress(c, true);
}

void msg_progress_update(std::uint32_t done) {
    msg_console& c = msg_current();
    if (c.recording != nullptr) {
        c.recording->add(msg_recording::kind::progress, done);
        return;
    }
    c.complete = c.base + done;
    if (c.progress != nullptr) {
        c.progress->sectors_done.store(c.complete, std::memory_order_relaxed);
    }
    msg_show_progress(c, false);
}

// Forgets a shown line without erasing it, and leaves the sink and recording in place.
void msg_reset() {
    msg_console& c = msg_current();
    c.shown = false;
    c.total = c.complete = c.base = 0;
    c.nr = c.max_nr = c.percent = 0;
}

// Scopes nest by restoring the previous binding, so they must end in reverse order, on the thread
// that made them, and before their console is destroyed.
msg_scope::msg_scope(msg_console& console) : previous_(bound) {
    bound = &console;
}

msg_scope::~msg_scope() {
    bound = previous_;
}

msg_console& msg_current() {
    return bound != nullptr ? *bound : own;
}

// A null sink selects the console's own streams. The returned pointer is never null: the console
// sink stands in where none was set.
msg_sink* msg_set_sink(msg_sink* s) {
    msg_console& c = msg_current();
    msg_sink* const before = &sink_of(c);
    c.sink = s;
    return before;
}

msg_sink& msg_null_sink() {
    return none;
}

void msg_recording::add(kind k, std::uint32_t value, std::string_view text) {
    {
        const std::lock_guard lock(mutex_);
        events_.push_back({k, value, std::string(text)});
    }
    // Notified after unlocking, so the woken thread need not wait for the mutex.
    changed_.notify_all();
}

void msg_recording::finish(bool ok) {
    {
        const std::lock_guard lock(mutex_);
        finished_ = true;
        ok_ = ok;
    }
    changed_.notify_all();
}

// Blocks until finish is called and every queued event has been played.
bool msg_recording::play_to_end() {
    msg_console& c = msg_current();
    std::vector<event> taken;
    for (bool last = false; !last;) {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return finished_ || !events_.empty(); });
            // Takes the whole batch at once, so that recording can go on while it is played
            // without the lock.
            taken.swap(events_);
            // Events queued before finish are still played: the loop ends only on a pass that
            // finds the queue empty.
            last = finished_ && taken.empty();
        }
        for (const event& e : taken) {
            switch (e.k) {
            case kind::out:
            case kind::err:
                emit(c, e.k == kind::out ? msg_channel::out : msg_channel::err, e.text);
                break;
            case kind::track:
                msg_progress_start_nr(static_cast<std::uint8_t>(e.value));
                break;
            case kind::progress:
                msg_progress_update(e.value);
                break;
            }
        }
        // The next swap hands this vector back as the queue, so played events must be gone from
        // it.
        taken.clear();
    }
    const std::lock_guard lock(mutex_);
    return ok_;
}
