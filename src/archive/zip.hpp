// The zip container read by ourselves, for speed: its central directory, and the data of
// stored and deflate members decoded straight from the archive file (deflate with ISA-L
// where it is built in, else zlib). Every other method, and anything this reader does not
// understand, stays with libarchive. Internal to the archive reader.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace archive_input::zip {

struct member {
    std::string name;              // as stored
    std::uint64_t header = 0;      // offset of its local header
    std::uint64_t packed_size = 0; // bytes of data in the archive
    std::uint64_t size = 0;        // bytes once decoded
    std::uint32_t crc = 0;
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
};

// The members of the zip open as `fd` (`file_size` bytes), in the order of their local
// headers. Nothing when the file is not a plain single-volume zip laid out as its end
// record says (data ahead of it, say), or its directory does not parse: libarchive then
// reads it, and reports what is wrong.
std::optional<std::vector<member>> read_directory(int fd, std::uint64_t file_size);

// Whether this reader decodes the member's data itself: stored or deflate, unencrypted.
bool decodes(const member& m);
// Whether the member's data is stored as it is (method 0).
bool stored(const member& m);

class member_reader;

// A zip opened for this reader: its members, and a reader of their data.
class zip_file {
  public:
    // Nothing when the file cannot be opened or is not a zip this reader reads.
    static std::unique_ptr<zip_file> open(const std::string& path);
    ~zip_file();
    zip_file(const zip_file&) = delete;
    zip_file& operator=(const zip_file&) = delete;

    const std::vector<member>& members() const { return members_; }
    member_reader& reader() { return *reader_; }
    // Another reader of the same file, to read a second member at the same time.
    std::unique_ptr<member_reader> new_reader() const;

  private:
    zip_file() = default;
    std::FILE* file_ = nullptr;
    std::uint64_t file_size_ = 0;
    std::vector<member> members_;
    std::unique_ptr<member_reader> reader_;
};

// The data of one member at a time, decoded forward, its CRC checked at the end.
class member_reader {
  public:
    member_reader(int fd, std::uint64_t file_size);
    ~member_reader();
    member_reader(const member_reader&) = delete;
    member_reader& operator=(const member_reader&) = delete;

    // Goes to the start of `m`'s data (which must outlive the reads); false with `error`
    // set to a short reason.
    bool start(const member& m, std::string& error);
    // Fills `out` with the next bytes of data: the count, short only at the end of the
    // data; nothing with `error` set to a short reason when the data is damaged or
    // truncated, or its CRC does not match once all of it has been decoded.
    std::optional<std::size_t> read(std::span<std::uint8_t> out, std::string& error);

  private:
    std::optional<std::size_t> read_stored(std::span<std::uint8_t> out, std::string& error);
    std::optional<std::size_t> read_deflated(std::span<std::uint8_t> out, std::string& error);
    // Takes `produced` bytes into the CRC; at the data's end, false with `error` set
    // when the CRC does not match.
    bool account(std::span<const std::uint8_t> produced, std::string& error);

    int fd_;
    std::uint64_t file_size_;
    const member* m_ = nullptr;
    std::uint64_t in_at_ = 0;   // next byte of packed data in the file
    std::uint64_t in_left_ = 0; // packed bytes not yet read
    std::uint64_t out_ = 0;     // bytes given so far
    std::uint32_t crc_ = 0;
    bool ended_ = false; // the data's end was reached (and the CRC checked)
    std::vector<std::uint8_t> in_;
    std::span<const std::uint8_t> in_view_; // read from the file, not yet decoded
    struct inflater;
    std::unique_ptr<inflater> inflater_;
};

} // namespace archive_input::zip
