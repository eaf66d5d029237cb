// Console output: errors, warnings, information and the in-place progress line.
#pragma once

#include "discconv/discconv.hpp"

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#define DISCCONV_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

// Printf-style lines. Each erases a progress line that is on screen first.
void msg_error(const char* fmt, ...) DISCCONV_PRINTF(1, 2);   // standard error
void msg_warning(const char* fmt, ...) DISCCONV_PRINTF(1, 2); // standard error
void msg_info(const char* fmt, ...) DISCCONV_PRINTF(1, 2);    // standard output

// "Out of memory!\n".
void msg_oom();
// The C library's text for errno, after "path: " when a non-empty path is given.
void msg_perror(const char* path);
// A read of `stream` that came up short: a real I/O error is reported like msg_perror,
// a read that simply hit the end of the file as "path: Unexpected end of file".
void msg_read_failed(const char* path, std::FILE* stream);

// Progress over the sectors of the whole disc.
void msg_progress_register_nr(std::uint8_t nr, std::uint32_t sectors);
void msg_progress_start_nr(std::uint8_t nr);
void msg_progress_update(std::uint32_t done);

// Where console text goes: standard output (information, the progress line) or
// standard error (errors and warnings). The library's own types, under the names the
// rest of the program uses.
using msg_channel = discconv::channel;
using msg_sink = discconv::sink;

class msg_recording;

// One conversion's console: where its text goes, and its progress line. Every msg_*
// call of a thread goes to the console bound to it (msg_scope); a thread with none bound
// has one of its own, on the standard streams.
struct msg_console {
    msg_sink* sink = nullptr;               // null: standard output and standard error
    discconv::progress* progress = nullptr; // told the counts too, when set
    // The progress line, over the sectors of the whole disc.
    std::uint32_t total = 0;      // sum of the registered tracks' sector counts
    std::uint32_t complete = 0;   // sectors converted so far
    std::uint32_t base = 0;       // `complete` when the current track started
    std::uint8_t nr = 0;          // track being converted
    std::uint8_t max_nr = 0;      // highest registered track number
    std::uint8_t percent = 0;     // percentage of the last line drawn
    bool shown = false;           // a progress line is on screen and not yet erased
    std::uint8_t shown_width = 0; // columns the erasing line covers
    // When set, text and progress steps are kept there instead, to be played back later
    // on another console.
    msg_recording* recording = nullptr;
};

// What a step of a conversion run on another thread would have shown, kept in order
// while it runs, for the conversion's own thread to play back on its console as if the
// step had run there. Safe to record on one thread while another plays back.
class msg_recording {
  public:
    enum class kind { out, err, track, progress };

    // Marks the recording complete; `ok` is the step's outcome.
    void finish(bool ok);
    // Plays back on the calling thread's console what was recorded since the last call,
    // waiting for more until the recording is complete; returns the step's outcome.
    bool play_to_end();
    // Called by the msg_* functions on a console that records here.
    void add(kind k, std::uint32_t value, std::string_view text = {});

  private:
    struct event {
        kind k;
        std::uint32_t value; // track number or sectors done
        std::string text;
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<event> events_;
    bool finished_ = false;
    bool ok_ = false;
};

// Binds `console` to the calling thread while it lives; the console bound before comes
// back when it ends. A thread a conversion starts binds the conversion's console too.
class msg_scope {
  public:
    explicit msg_scope(msg_console& console);
    ~msg_scope();
    msg_scope(const msg_scope&) = delete;
    msg_scope& operator=(const msg_scope&) = delete;

  private:
    msg_console* previous_;
};

// The console the calling thread writes to.
msg_console& msg_current();

// Sends the current console's text to `sink` from now on; null restores the standard
// streams. Returns the sink in use before.
msg_sink* msg_set_sink(msg_sink* sink);
// A sink that keeps nothing.
msg_sink& msg_null_sink();

// Returns the current console's progress line to its start (tests and fuzzing run many
// steps of conversions on one console).
void msg_reset();
