// Data files kept packed: CD audio as a FLAC stream, or any file as ECM. Each is read as
// the bytes it decodes to, wherever a reader opens a data file.
#pragma once

#include "track/source.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

struct packed_file {
    std::uint64_t size = 0; // decoded bytes
    bool samples = false;   // CD audio samples, little-endian (a FLAC stream)
    // Sectors stored every `stride` bytes from `offset` in the decoded bytes.
    std::function<std::shared_ptr<sector_source>(std::uint64_t offset, std::uint32_t stride)>
        source;
};

// Looks at the data file `path`, open on `fd`: nothing for a plain file, its decoded form
// for a packed one. When a packed file cannot be read, nothing with `error` set.
std::optional<packed_file> packed_probe(int fd, const std::string& path, std::string& error);

// For a data file that is missing: the ECM file beside it ("name.ecm"), if there is one.
std::optional<std::string> packed_stand_in(const std::string& path);
