// How a file name is read on Windows: '\' and '/' separate folders, and a name is absolute
// from a drive letter ("C:\", "C:/") or a leading separator (the current drive's root, or
// "\\server\share").
#pragma once

#include <string_view>

namespace platform {

inline constexpr std::string_view folder_separators = "/\\";

inline bool is_absolute(std::string_view name) {
    const auto separator = [](char c) { return c == '/' || c == '\\'; };
    if (!name.empty() && separator(name.front())) {
        return true;
    }
    const bool letter = name.size() >= 3 &&
                        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
    return letter && name[1] == ':' && separator(name[2]);
}

} // namespace platform
