// FLAC data files: CD audio kept as a FLAC stream, read as the little-endian PCM bytes a
// BINARY file would hold.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

class sector_source;

// A FLAC stream begins with these four bytes.
bool flac_signature(std::span<const std::uint8_t> head);

// Reads the STREAMINFO block of the FLAC file open on `fd`; `pcm_bytes` gets the size of
// its decoded samples. False with `error` set when the stream is damaged or is not CD
// audio (16-bit, 2 channels, 44100 Hz), saying what it is.
bool flac_probe(int fd, std::uint64_t& pcm_bytes, std::string& error);

// Sectors stored every `stride` bytes from `offset` in the decoded samples of the FLAC
// file at `path`. Decoding follows the reads and seeks to the exact sample on a jump.
// When the whole stream was decoded in order and STREAMINFO carries an MD5 signature,
// the samples are checked against it.
std::shared_ptr<sector_source> flac_source(std::string path, std::uint64_t offset,
                                           std::uint32_t stride);
