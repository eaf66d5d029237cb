// Reading the entries of a zip or 7z archive through libarchive, as streams: an entry's
// bytes are decompressed forward only; going back means opening the archive again and
// walking to the entry. Nothing is ever written out.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace archive_input {

// Bytes of an entry kept whole while the archive is listed, for the descriptors among
// them: a cue sheet or GDI file is far smaller.
inline constexpr std::size_t descriptor_max = std::size_t{1} << 20;
// The bytes of every entry kept as a descriptor, together: past this, the archive is
// refused rather than held in memory.
inline constexpr std::size_t descriptors_max = std::size_t{16} << 20;
// No disc is this large: an entry claiming more is refused before anything is read.
inline constexpr std::uint64_t entry_max = std::uint64_t{1} << 36;

struct entry {
    std::string name;         // as stored, without a leading "./"
    std::uint64_t size = 0;   // as the archive declares it
    std::uint32_t header = 0; // position among all of the archive's headers
    bool encrypted = false;
    // The whole entry, when it may be a descriptor. Larger entries are not read while
    // listing, so that listing costs no pass over them.
    std::vector<std::uint8_t> bytes;
    // Whether listing read it (small entries only; see archive_file::open).
    bool probed = false;
};

// Tells the pass count in force, if any, of a pass over the entry `name`.
void passed(const std::string& name);

// Sees every byte of an entry as it is decompressed, read or skipped, in order.
class byte_observer {
  public:
    virtual void seen(std::uint64_t at, std::span<const std::uint8_t> bytes) = 0;

  protected:
    ~byte_observer() = default;
};

// One archive, opened by path. Reads are serialised: one decompression runs at a time.
class archive_file : public std::enable_shared_from_this<archive_file> {
  public:
    ~archive_file();
    archive_file(const archive_file&) = delete;
    archive_file& operator=(const archive_file&) = delete;

    // Opens the archive and lists its files (folders, "__MACOSX/" and "._" AppleDouble
    // files left out), reading entries of up to descriptor_max bytes whole and keeping
    // them when `keep` says they may be descriptors. Where walking past an entry may
    // decompress it (a 7z), only the small entries ahead of the first large one are
    // read: the others are left to a walk that reads the large ones anyway (see
    // keep_bytes). Null with `error` set to one line on failure.
    static std::shared_ptr<archive_file> open(const std::string& path, std::string& error,
                                              bool (*keep)(std::span<const std::uint8_t>));

    // The archive at `path` with the entries an earlier listing of it found (the bytes
    // it kept included), opened without listing it again. Null with `error` set.
    static std::shared_ptr<archive_file> open_listed(const std::string& path,
                                                     std::vector<entry> entries, bool costly_skips,
                                                     std::string& error);

    // Whether the file at `path` opens as an archive and its first header reads.
    static bool readable(const std::string& path);

    const std::string& path() const { return path_; }
    const std::vector<entry>& entries() const { return entries_; }

    // Fills `out` from byte `pos` of entry `e`: true, or false with `error` set to one
    // line naming the archive and the entry. `observer`, when given, sees every byte of
    // the entry that passes by, skipped or read.
    bool read(std::size_t e, std::uint64_t pos, std::span<std::uint8_t> out, std::string& error,
              byte_observer* observer = nullptr);

    // Keeps the bytes of a small entry read after listing, as listing would have; false
    // with `error` set once the descriptors kept exceed descriptors_max.
    bool keep_bytes(std::size_t e, std::vector<std::uint8_t> bytes, std::string& error);
    // Whether walking past an entry may decompress it (a 7z, whose entries may share a
    // solid block), so that it costs a pass over that entry.
    bool costly_skips() const { return costly_skips_; }

    // Refuses entry `e` when its content turns out packed (ECM or FLAC): a descriptor's
    // data file inside an archive is read as it is stored.
    void require_plain(std::size_t e) { plain_[e] = true; }

    // Times decompression of entry `e` has started from its first byte, or walked past
    // it unread where that decompresses it.
    unsigned passes(std::size_t e) const {
        const std::lock_guard lock(counting_);
        return passes_[e];
    }

    // How entry `e` is read: through libarchive's one handle, which every such entry
    // shares; or by this reader's own lanes, side by side with other members, as stored
    // or as deflate data.
    enum class reading { shared, stored, deflated };
    reading how_read(std::size_t e) const;

  private:
    explicit archive_file(std::string path);
    bool reopen(std::string& error);
    bool list(std::string& error);
    // Moves the handle to entry `e` with nothing of it read; false with `error` set.
    bool seek_entry(std::size_t e, std::string& error);
    // The next block of the current entry's data; false with `error` set, or at its end
    // with `block_` empty.
    bool next_block(std::string& error);
    std::string failure(const char* what) const;
    // read() for an entry whose zip member is decoded here rather than by libarchive.
    bool read_direct(std::size_t e, std::uint64_t pos, std::span<std::uint8_t> out,
                     std::string& error, byte_observer* observer);
    // Matches the zip's own directory to the listing, for read_direct.
    void use_direct();
    void count_pass(std::size_t e);

    std::string path_;
    std::vector<entry> entries_;
    std::vector<unsigned> passes_;
    mutable std::mutex counting_; // over passes_, counted from any lane
    std::vector<bool> plain_;
    std::mutex mutex_;
    // libarchive's reader (a `struct archive*`), kept opaque here: its type's name is
    // taken by the public namespace.
    void* handle_ = nullptr;
    std::int64_t header_ = -1; // header the handle's data belongs to; -1 before the first
    std::size_t current_ = 0;  // entry whose data is being read, valid when `reading_`
    bool reading_ = false;
    std::uint64_t pos_ = 0;               // bytes of the current entry passed
    std::span<const std::uint8_t> block_; // the part of the last block not yet passed

    // The stored and deflate members of a zip, read straight from the file (see zip.hpp);
    // null for a 7z, or a zip that libarchive reads whole.
    struct direct;
    std::unique_ptr<direct> direct_;

    bool costly_skips_ = false;
    std::size_t kept_ = 0; // bytes of the descriptors kept
    bool (*keep_)(std::span<const std::uint8_t>) = nullptr;
};

} // namespace archive_input
