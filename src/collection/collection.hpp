// The collection mode: every disc under a folder converted into a mirror of that folder,
// several at once.
#pragma once

#include <string>

namespace collection {

// Converts every disc under `source` into `destination` with up to `jobs` conversions at
// once (0: one per online core). Reports each disc on standard output and returns the
// exit status: 0 when nothing failed.
int run(const std::string& source, const std::string& destination, unsigned jobs);

} // namespace collection
