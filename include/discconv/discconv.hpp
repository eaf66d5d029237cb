// Converting one disc image in-process: what `discconv INPUT OUTPUT` does, callable from
// another program. Link the `discconv` static library.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace discconv {

enum class channel { out, err };

// Receives one conversion's console text in order: the same bytes the single-disc
// command prints on an 80-column terminal (information and the progress line on `out`,
// errors and warnings on `err`). `flush`: the text should reach a terminal now. Without
// a sink, the progress line is drawn only when standard output is a terminal.
class sink {
  public:
    virtual ~sink() = default;
    virtual void write(channel c, std::string_view text, bool flush) = 0;
};

// How far a running conversion is, readable from any thread while it runs.
struct progress {
    std::atomic<std::uint64_t> sectors_total{0}; // set once the layout is planned
    std::atomic<std::uint64_t> sectors_done{0};
};

struct request {
    std::string input;
    std::string output;
    sink* messages = nullptr;               // null: standard output and standard error
    discconv::progress* progress = nullptr; // optional (qualified: the member shares its name)
    // When `input` is a zip or 7z archive of several discs: the entry name of the one to
    // convert (its cue sheet, GDI file or image). Empty: the archive must hold one disc.
    std::string disc{};
};

// Recognises, reads, plans and writes one image, exactly as `discconv INPUT OUTPUT`
// does (same checks, same temporary-file-and-rename output, same messages). True on
// success. Several calls may run at once on different threads: they share nothing
// mutable.
bool convert(const request& r);

} // namespace discconv
