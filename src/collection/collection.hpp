// The collection mode: every disc under a folder converted into a mirror of that folder,
// several at once.
#pragma once

#include <string>
#include <string_view>

namespace collection {

struct settings {
    unsigned jobs = 0;    // conversions at once; 0: one per online core
    bool quiet = false;   // nothing on standard output
    bool verbose = false; // name every ignored file too
    // Only share `shard` of `shards`: the discs in path order, disc k (from 0) in share
    // k % shards + 1.
    unsigned shard = 1;
    unsigned shards = 1;
};

// Converts every disc under `source` into `destination`. Reports each disc on standard
// output (its warnings indented under it) and returns the exit status: 0 when nothing
// failed.
int run(const std::string& source, const std::string& destination, const settings& s);

// `name` with each control character written as JSON writes it (`\u001b`), so that a
// file name cannot drive the terminal.
std::string printable(std::string_view name);

} // namespace collection
