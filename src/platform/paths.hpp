// How a file name is read on this system: which characters separate folders and which
// names are absolute. The Windows build has its own (src/platform/windows/include).
#pragma once

#include <string_view>

namespace platform {

inline constexpr std::string_view folder_separators = "/";

inline bool is_absolute(std::string_view name) {
    return !name.empty() && name.front() == '/';
}

} // namespace platform
