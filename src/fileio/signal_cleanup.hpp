// Files and folders a run is making, removed if a signal whose default action ends the
// process (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, the real-time signals, ...) ends
// it, so that no half-written file outlives the run.
//
// The record is process-wide and bounded, so that the handler only reads a fixed table
// of atomic pointers: it removes every recorded file, then every recorded folder that is
// empty, and lets the signal end the process as it would have. The handler is installed
// only while something is recorded, and only for signals left at their default action:
// an ignored signal stays ignored and a handler the embedding program set stays in
// place. Whoever changes the file system and the record together (creates a file and
// records it, renames it and records the new name, removes it and forgets it) holds the
// signals back meanwhile (`signals_held`), so that neither is seen without the other.
//
// Records may be kept from several threads at once (conversions running side by side);
// worker threads that keep none leave the signals to the others
// (`leave_ending_signals_to_other_threads`). A handler running on one thread first lets
// the changes under way on the others finish (a file being created and recorded at that
// instant is then removed too), and a thread that begins a change after that waits for
// the end instead. Paths a record drops while the handler runs are not freed under it.
#pragma once

#include <csignal>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace fileio {

// Holds back, in the calling thread, the signals that end the process, while a file and
// its record change together; one that came meanwhile is delivered when the scope ends.
// A handler running on another thread waits for the scope to end. Keep it short.
class signals_held {
  public:
    signals_held();
    ~signals_held();
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;

  private:
    sigset_t old_{};
};

// Blocks for good, in the calling thread, the signals that end the process (all but the
// ones a fault raises in the thread itself), so that they are handled by the thread that
// keeps the record. A worker thread calls it first.
void leave_ending_signals_to_other_threads();

// The paths one part of a run records. It forgets them when it goes (the files stay
// where they are: removing them is the owner's choice).
class signal_cleanup {
  public:
    // Records kept at once across the process.
    static constexpr std::size_t capacity = 256;
    using id = std::size_t;

    signal_cleanup() = default;
    ~signal_cleanup();
    signal_cleanup(const signal_cleanup&) = delete;
    signal_cleanup& operator=(const signal_cleanup&) = delete;

    // Records a file to remove. Nothing when `capacity` records are already kept.
    std::optional<id> add_file(const std::string& path);
    // Records folders to remove, each only if empty, in the order given (the deepest
    // first). Nothing when `capacity` records are already kept.
    std::optional<id> add_folders(const std::vector<std::string>& deepest_first);
    // The file a record names, once it has been renamed.
    void rename_file(id record, const std::string& path);
    // Drops a record (the files and folders stay).
    void forget(id record);

  private:
    std::vector<id> ids_;
};

} // namespace fileio
