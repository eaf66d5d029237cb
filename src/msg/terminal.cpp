#include "msg/terminal.hpp"

#include <cstdlib>

#include <sys/ioctl.h>
#include <unistd.h>

namespace terminal {

bool stdout_is_terminal() {
    return isatty(STDOUT_FILENO) == 1;
}

unsigned stdout_columns() {
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col != 0) {
        return ws.ws_col;
    }
    if (const char* columns = std::getenv("COLUMNS"); columns != nullptr) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(columns, &end, 10);
        if (end != columns && *end == '\0' && n > 0 && n <= 10000) {
            return static_cast<unsigned>(n);
        }
    }
    return 80;
}

} // namespace terminal
