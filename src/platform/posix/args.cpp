#include "platform/args.hpp"

namespace platform {

// The bytes the shell passed are the names themselves.
char** utf8_arguments(int, char** argv) {
    return argv;
}

} // namespace platform
