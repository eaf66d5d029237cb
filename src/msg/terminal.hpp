// Whether standard output is a terminal, and how wide it is: the progress lines of both
// programs are drawn only there, fitted to its width. The platform's calls stay here.
#pragma once

namespace terminal {

// True when standard output is a terminal (not a pipe or a file).
bool stdout_is_terminal();

// The width of the terminal on standard output: the system's window size, else the
// COLUMNS variable, else 80.
unsigned stdout_columns();

} // namespace terminal
