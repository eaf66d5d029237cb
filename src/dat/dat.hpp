// DAT files, the form preservation projects publish their reference hashes in: Logiqx
// XML (<datafile> or <mame> holding <game> or <machine> entries, each listing its files
// as <rom name size crc md5 sha1> and its CHDs as <disk name sha1>) and the older
// clrmamepro text form (`game ( name "…" rom ( name "…" size N crc … ) )`). Either may
// start with a UTF-8 or UTF-16 byte-order mark, and may come inside a zip or 7z archive.
// Only what a disc check needs is kept, in a compact model: the names live in one pool
// and every game's roms in one array, so a DAT of tens of thousands of games costs a
// few megabytes. Needs pugixml, libarchive and the standard library.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dat {

using sha1_digest = std::array<std::uint8_t, 20>;

struct rom {
    std::string_view name; // held by the datafile
    std::uint64_t size = 0;
    std::optional<std::uint32_t> crc;
    std::optional<std::array<std::uint8_t, 16>> md5;
    std::optional<sha1_digest> sha1;
};

// A CHD the game lists: matched by the SHA-1 of the data its header records.
struct disk {
    std::string_view name;
    sha1_digest sha1{};
    std::uint32_t game = 0; // index in the datafile's games
};

struct game {
    std::string_view name;
    std::span<const rom> roms;   // in the DAT's order
    std::span<const disk> disks; // in the DAT's order
};

// Which text forms parse() accepts.
enum class dialect {
    any,        // clrmamepro when the text starts with a word and "(", else XML
    xml,        // Logiqx XML only
    clrmamepro, // the text form only
};

class datafile {
  public:
    datafile();
    ~datafile();
    datafile(datafile&&) noexcept;
    datafile& operator=(datafile&&) noexcept;
    datafile(const datafile&) = delete;
    datafile& operator=(const datafile&) = delete;

    std::string name; // the header's name, when it has one
    std::vector<game> games;

    // The games' disks whose data SHA-1 is `sha1`, in DAT order.
    std::vector<const disk*> disks_with(const sha1_digest& sha1) const;

  private:
    friend class builder;
    struct store;
    std::unique_ptr<store> store_;
};

// Parses a DAT's text in the `form` asked for. False, with a one-line reason in `error`
// ("line N: what" when the place is known), for malformed XML or text, a MAME software
// list, a game or rom without a name, a rom without a size or without any hash, a size
// that is not a number or a hash that is not hex of its length. Roms and disks marked
// nodump have no file and are left out, and so are disks without a SHA-1.
bool parse(std::string_view text, datafile& out, std::string& error, dialect form = dialect::any);

// A DAT read from a file: the file itself, or one DAT found inside a zip or 7z archive.
struct loaded {
    std::string path; // the file's, or "ARCHIVE/ENTRY" for a DAT inside an archive
    datafile data;
};

// The largest DAT read, whole or inside an archive: well past the largest published.
inline constexpr std::uint64_t max_size = std::uint64_t{256} << 20;

// Reads the DAT at `path`, or every .dat and .xml inside the zip or 7z archive at
// `path`, and appends them to `out`. False, with the file (or "ARCHIVE/ENTRY") the
// reason is about in `where` and the one-line reason in `error`, for an unreadable file,
// one that is not a regular file, a file (or entry) over max_size, an archive holding
// no DAT, and anything parse() refuses. Never throws: running out of memory is a reason.
bool load(const std::string& path, std::vector<loaded>& out, std::string& where,
          std::string& error);

// How a rom is checked against a disc image.
enum class file_kind {
    raw,    // whole 2352-byte sectors: a track file
    cooked, // whole 2048-byte sectors of user data: a single-track disc's .iso
    other,  // not held in an image (cue sheets, GDI descriptors, anything else)
};

// By name and size: .bin, .raw, .img and .iso files of whole raw sectors are raw track
// files; an .iso of whole 2048-byte sectors is cooked when it is the game's only track
// file (`only_track`); everything else is other.
file_kind kind_of(const rom& r, bool only_track);

// Whether the rom's name has a track file's extension (.bin, .raw, .iso, .img).
bool track_name(std::string_view name);

// Whether the name ends in `ext` (".cue", say), in any case.
bool has_extension(std::string_view name, std::string_view ext);

// The track number a track file's name gives: "(Track N)" anywhere, else "trackNN"
// just ahead of the extension, in any case; none when it has neither or N is 0 or
// past 99.
std::optional<unsigned> track_number(std::string_view name);

} // namespace dat
