/*
 * Fills the identity from one stat call, so a dangling link or unreachable name gives none.
 */
#include "platform/file_id.hpp"

#include <sys/stat.h>

namespace platform {

std::optional<file_id> identify(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return file_id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

} // namespace platform
