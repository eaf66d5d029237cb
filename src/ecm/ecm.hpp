// ECM files: a file (usually a raw disc image) with the sync, address copies, EDC and
// parity of its well-formed Mode 1 and Mode 2 sectors left out, rebuilt here with the
// sector library. The records are walked once into an index; the decoded bytes can then
// be read at any position, as a sector source or as a C stream.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

class sector_source;

namespace ecm {

// An ECM file begins with "ECM" and a zero byte.
bool signature(std::span<const std::uint8_t> head);

// Where every few records begin, in the file and in the decoded bytes: memory grows with
// the number of records, a small fraction of the file's size.
struct index {
    struct mark {
        std::uint64_t in = 0;  // the record's header in the file
        std::uint64_t out = 0; // its first decoded byte
    };
    static constexpr unsigned records_per_mark = 64;
    std::vector<mark> marks;
    std::uint64_t size = 0; // decoded bytes
    std::uint32_t edc = 0;  // of all decoded bytes, stored after the records
};

// Walks the records of the ECM file open on `fd`. False with `error` set when the file
// is no ECM file, is cut short or holds a damaged record header.
bool build_index(int fd, index& out, std::string& error);

// Random access to the decoded bytes. Bytes read in order from the first are summed
// into the EDC that closes the file; finish() checks it.
class decoder {
  public:
    decoder(int fd, std::shared_ptr<const index> idx);
    ~decoder();
    decoder(const decoder&) = delete;
    decoder& operator=(const decoder&) = delete;

    std::uint64_t size() const;
    // Fills `out` with the decoded bytes at `pos`. False with `error` set when they lie
    // beyond the end or the file cannot be read.
    bool read(std::uint64_t pos, std::span<std::uint8_t> out, std::string& error);
    // Bytes not yet summed into the checksum.
    std::uint64_t unchecked() const;
    // Decodes the bytes not yet summed and checks the checksum.
    bool finish(std::string& error);

  private:
    struct state;
    std::unique_ptr<state> s_;
};

// Sectors stored every `stride` bytes from `offset` in the decoded ECM file at `path`,
// whose index is `idx`.
std::shared_ptr<sector_source> source(std::string path, std::shared_ptr<const index> idx,
                                      std::uint64_t offset, std::uint32_t stride);

// The decoded bytes of an ECM file as seekable, read-only C streams, for the readers of
// whole images.
class stream {
  public:
    // Null after a reported failure ("path: ...").
    static std::unique_ptr<stream> open(const char* path);
    ~stream();
    stream(const stream&) = delete;
    stream& operator=(const stream&) = delete;

    // A new stream at the first decoded byte; the caller closes it, before this object
    // goes. Null when the C library refuses one.
    std::FILE* make_stream();
    // Checks the checksum over every decoded byte, decoding what no reader read; false
    // after a reported failure.
    bool verify();

  private:
    stream(int fd, std::string path);
    int fd_;
    std::string path_;
    std::shared_ptr<index> index_;
    std::unique_ptr<decoder> decoder_;
};

} // namespace ecm
