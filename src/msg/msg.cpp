#include "msg/msg.hpp"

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
        if (flush) {
            std::fflush(stream);
        }
    }
};

class null_sink final : public msg_sink {
  public:
    void write(msg_channel, std::string_view, bool) override {}
};

console_sink console;
msg_sink* sink = &console;

// Progress over the whole disc, in sectors.
std::uint32_t prog_total = 0;    // sum of the registered tracks' sector counts
std::uint32_t prog_complete = 0; // sectors converted so far
std::uint32_t prog_base = 0;     // prog_complete when the current track started
std::uint8_t prog_nr = 0;        // track being converted
std::uint8_t prog_max_nr = 0;    // highest registered track number
std::uint8_t prog_percent = 0;   // percentage of the last line drawn
bool progress_shown = false;     // a progress line is on screen and not yet erased

constexpr int bar_width = 50;
// Longest progress line after its leading carriage return: "[99/99] [" + bar + "] 100%".
constexpr int progress_line_width = 7 + 2 + bar_width + 2 + 4;

void msg_hide_progress() {
    if (!progress_shown) {
        return;
    }
    std::array<char, progress_line_width + 2> erase{};
    erase.fill(' ');
    erase.front() = '\r';
    erase.back() = '\r';
    sink->write(msg_channel::out, std::string_view(erase.data(), erase.size()), true);
    progress_shown = false;
}

void msg_show_progress(bool force) {
    // Formed in 64 bits so that no sector count can overflow the product.
    const std::uint32_t percent =
        prog_total == 0
            ? 100
            : static_cast<std::uint32_t>(std::uint64_t{prog_complete} * 100 / prog_total);
    if (!force && progress_shown && percent == prog_percent) {
        return;
    }
    std::array<char, bar_width + 1> bar{};
    const std::uint32_t filled = percent / 2 < bar_width ? percent / 2 : bar_width;
    for (std::uint32_t i = 0; i < bar_width; ++i) {
        bar[i] = i < filled ? '=' : '-';
    }
    std::array<char, 2 * progress_line_width> line{}; // room for numbers beyond 99 too
    const int n = std::snprintf(line.data(), line.size(), "\r[%02d/%02d] [%s] %d%%", prog_nr,
                                prog_max_nr, bar.data(), static_cast<int>(percent));
    sink->write(msg_channel::out, std::string_view(line.data(), static_cast<std::size_t>(n)), true);
    prog_percent = static_cast<std::uint8_t>(percent);
    progress_shown = true;
}

void vprint(msg_channel channel, const char* fmt, std::va_list args) {
    msg_hide_progress();
    std::array<char, 512> small{};
    std::va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(small.data(), small.size(), fmt, args);
    if (n < 0) {
        va_end(again);
        return;
    }
    const auto size = static_cast<std::size_t>(n);
    if (size < small.size()) {
        sink->write(channel, std::string_view(small.data(), size), false);
    } else {
        // A long path in the message: format it again into a buffer of its size.
        std::string large(size + 1, '\0');
        std::vsnprintf(large.data(), large.size(), fmt, again);
        sink->write(channel, std::string_view(large.data(), size), false);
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
    const char* text = std::strerror(errno);
    if (path != nullptr && path[0] != '\0') {
        msg_error("%s: %s\n", path, text);
    } else {
        msg_error("%s\n", text);
    }
}

void msg_read_failed(const char* path, std::FILE* stream) {
    if (stream != nullptr && std::ferror(stream)) {
        msg_perror(path);
    } else {
        msg_error("%s: %s\n", path, "Unexpected end of file");
    }
}

void msg_progress_register_nr(std::uint8_t nr, std::uint32_t sectors) {
    if (nr > prog_max_nr) {
        prog_max_nr = nr;
    }
    prog_total += sectors;
}

void msg_progress_start_nr(std::uint8_t nr) {
    prog_nr = nr;
    prog_base = prog_complete;
    msg_show_progress(true);
}

void msg_progress_update(std::uint32_t done) {
    prog_complete = prog_base + done;
    msg_show_progress(false);
}

void msg_reset() {
    progress_shown = false;
    prog_total = prog_complete = prog_base = 0;
    prog_nr = prog_max_nr = prog_percent = 0;
}

msg_sink* msg_set_sink(msg_sink* s) {
    msg_sink* const before = sink;
    sink = s != nullptr ? s : &console;
    return before;
}

msg_sink& msg_null_sink() {
    static null_sink none;
    return none;
}
