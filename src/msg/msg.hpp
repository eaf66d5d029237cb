// Console output: errors, warnings, information and the in-place progress line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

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
// standard error (errors and warnings).
enum class msg_channel { out, err };

// Receives the console text in order. The default sink writes it to standard output
// and standard error; tests capture it and fuzzing drops it.
class msg_sink {
  public:
    virtual ~msg_sink() = default;
    // `flush`: the text should reach the terminal now (the progress line).
    virtual void write(msg_channel channel, std::string_view text, bool flush) = 0;
};

// Sends console text to `sink` from now on; null restores the standard streams.
// Returns the sink in use before.
msg_sink* msg_set_sink(msg_sink* sink);
// A sink that keeps nothing.
msg_sink& msg_null_sink();

// Returns every counter to its start-of-process state (tests and fuzzing run many
// conversions in one process).
void msg_reset();
