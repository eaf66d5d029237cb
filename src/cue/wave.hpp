// The sample data of a RIFF WAVE file. Internal to the cue module.
#pragma once

#include <cstdint>
#include <string>

namespace cue {

struct wave_data {
    std::uint64_t offset = 0; // of the data chunk's first byte
    std::uint64_t size = 0;   // bytes of the data chunk present in the file
};

// Finds the data chunk of the WAVE file open on `fd` (`file_size` bytes), checking
// that its samples are CD audio: PCM, 16-bit, 2 channels, 44100 Hz. False with `error`
// set when the file is no such WAVE file.
bool wave_find_data(int fd, std::uint64_t file_size, wave_data& out, std::string& error);

} // namespace cue
