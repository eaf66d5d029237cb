// The command line as UTF-8 strings, whatever the system's own code page.
#pragma once

namespace platform {

// The arguments main() received, as UTF-8; valid until the process ends.
char** utf8_arguments(int argc, char** argv);

} // namespace platform
