// An archive entry seen as the readers want it: a C stream for an image read whole
// (Nero, DiscJuggler, ISO, raw), or sectors for a data file a descriptor names.
#pragma once

#include "archive/reader.hpp"
#include "track/source.hpp"

#include <cstdio>
#include <memory>
#include <string>

namespace archive_input {

// Bytes kept from each end of an image entry as they pass: the readers that find their
// layout at the end (Nero, DiscJuggler) read it from the tail without another pass, and
// the checks that look at the start read it from the head.
inline constexpr std::size_t head_cache = std::size_t{256} << 10;
inline constexpr std::size_t tail_cache = std::size_t{4} << 20;

// A read-only, seekable C stream over entry `e`, closed by fclose. A failed read is
// reported to the stream's reader as an error; `last_error` keeps its line.
class entry_stream;
std::shared_ptr<entry_stream> entry_stream_open(std::shared_ptr<archive_file> file, std::size_t e);
std::FILE* entry_stream_file(entry_stream& s);
const std::string& entry_stream_error(const entry_stream& s);

// Sectors stored every `stride` bytes from `offset` in entry `e`.
std::shared_ptr<sector_source> entry_source(std::shared_ptr<archive_file> file, std::size_t e,
                                            std::uint64_t offset, std::uint32_t stride);

// Wraps a source made over an entry stream so that the stream lives as long as it does.
std::shared_ptr<sector_source> keeping(std::shared_ptr<sector_source> inner,
                                       std::shared_ptr<entry_stream> stream);

} // namespace archive_input
