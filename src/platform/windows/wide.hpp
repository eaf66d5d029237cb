// File names and system errors on Windows: the program's strings are UTF-8 (the
// executables declare UTF-8 their code page), the wide file APIs take UTF-16.
#pragma once

#include <string>

namespace platform {

// `path` in UTF-16 for the wide file APIs; a long one is made absolute and given the
// "\\?\" prefix, which lifts the 260-character limit.
std::wstring wide(const std::string& path);
// The errno value closest to a Windows error code.
int errno_of(unsigned long error);
// The system's text for a Windows error code, without the trailing line break.
std::string error_text(unsigned long error);

} // namespace platform
