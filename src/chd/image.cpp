// The input file of a CHD: positional reads that never stray outside it.
#include "chd/image.hpp"

#include "fileio/read_at.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace chd {

void input_file::adopt(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
    size_ = 0;
    struct stat st {};
    if (fd_ >= 0 && fstat(fd_, &st) == 0 && st.st_size > 0) {
        size_ = static_cast<std::uint64_t>(st.st_size);
    }
}

input_file::~input_file() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool input_file::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
    if (offset > size_ || out.size() > size_ - offset) {
        return false;
    }
    return fileio::read_exactly(fd_, offset, out);
}

} // namespace chd
