// Shared pieces of the fuzz targets: a scratch folder per process, the input written to
// a file in it, and the reset of the console's state between inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// The scratch folder; it also holds small data files that GDI descriptors may name
// ("track01.bin": 4 raw sectors, "track02.iso": 4 Mode 1 user-data sectors), and
// the sector files a CloneCD or media descriptor input finds beside it ("input.img",
// "input.mdf": 256 raw sectors each).
const std::string& scratch();
// Writes the fuzz input to `name` in the scratch folder and returns its path.
std::string write_input(const std::string& name, const std::uint8_t* data, std::size_t size);
// Returns the thread's progress counters to their start so that runs are independent.
void reset();
// Caps the size of files the process writes at 64 MiB and ignores SIGXFSZ, so that an
// input declaring gigabytes of output (hours of gap sectors, an archive that inflates
// far) fails its write quickly instead of filling the scratch folder and the time limit.
// (libFuzzer installs its own handlers after LLVMFuzzerInitialize, so it is called on
// the first input.)
void cap_output_size();

} // namespace fuzz
