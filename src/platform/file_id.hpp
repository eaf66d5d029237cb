// Which file a name leads to: two names lead to the same file when their identities are
// equal. POSIX gives the device and inode; Windows the volume serial number and the file
// index (src/platform/windows/file_id.cpp).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

struct file_id {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    auto operator<=>(const file_id&) const = default;
};

// The identity of the file or folder `path` names, links followed; none when it cannot
// be had.
std::optional<file_id> identify(const std::string& path);

} // namespace platform
