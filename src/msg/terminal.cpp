/*
 * Asks the system about standard output afresh on each call and keeps no state, so a resized
 * window shows at the next call.
 */
#include "msg/terminal.hpp"

#include <cstdio>
#include <cstdlib>

// The one place that asks the platform about the console.
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace terminal {

namespace {

// The width the console itself reports, or 0.
unsigned console_columns() {
#ifdef _WIN32
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info) != 0) {
        // Both window edges are inclusive, hence the + 1: Left 0 and Right 79 give 80.
        const int width = info.srWindow.Right - info.srWindow.Left + 1;
        return width > 0 ? static_cast<unsigned>(width) : 0;
    }
    return 0;
#else
    winsize ws{};
    // The call can succeed with ws_col 0, which stdout_columns takes as unknown.
    return ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
#endif
}

} // namespace

bool stdout_is_terminal() {
#ifdef _WIN32
    return _isatty(_fileno(stdout)) != 0;
#else
    return isatty(STDOUT_FILENO) == 1;
#endif
}

unsigned stdout_columns() {
    if (const unsigned columns = console_columns(); columns != 0) {
        return columns;
    }
    if (const char* columns = std::getenv("COLUMNS"); columns != nullptr) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(columns, &end, 10);
        // The whole text must be a number: "80x" stops at the x, and "-1" wraps to a huge value
        // that the upper bound refuses.
        if (end != columns && *end == '\0' && n > 0 && n <= 10000) {
            return static_cast<unsigned>(n);
        }
    }
    return 80;
}

} // namespace terminal
