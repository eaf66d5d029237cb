// Writes Logiqx XML DAT files for tests, their hashes computed from the files they list
// or given as any text a test wants to try.
#pragma once

#include "support.hpp"

#include <memory>
#include <string>
#include <vector>

namespace support {

struct dat_rom {
    std::string name;
    std::string size;           // as written, so that a test may put anything there
    std::string crc, md5, sha1; // hex; an empty one is left out
};

struct dat_game {
    std::string name;
    std::vector<dat_rom> roms;
    std::string element = "game"; // or "machine"
};

// CRC32, MD5 and SHA-1 of bytes given in pieces, as a rom entry's lower-case hex.
class dat_hasher {
  public:
    dat_hasher();
    ~dat_hasher();
    dat_hasher(const dat_hasher&) = delete;
    dat_hasher& operator=(const dat_hasher&) = delete;
    void update(const std::uint8_t* data, std::size_t size);
    // The rom entry `name` of the bytes given so far.
    dat_rom finish(const std::string& name);

  private:
    struct state;
    std::unique_ptr<state> s_;
};

// A rom entry for a file holding `data`, with its CRC32, MD5 and SHA-1 in lower-case hex.
dat_rom dat_rom_of(const std::string& name, const bytes& data);
// CRC32, MD5 and SHA-1 of `data` in lower-case hex.
void dat_hashes(const bytes& data, std::string& crc, std::string& md5, std::string& sha1);

// The DAT's text, names and values escaped for XML.
std::string dat_text(const std::vector<dat_game>& games, const std::string& name = "Test");
// The same in the clrmamepro text form: names quoted, sizes and hashes bare.
std::string dat_clrmamepro_text(const std::vector<dat_game>& games,
                                const std::string& name = "Test");

} // namespace support
