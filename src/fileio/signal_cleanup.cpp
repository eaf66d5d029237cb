#include "fileio/signal_cleanup.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include <time.h>
#include <unistd.h>

namespace fileio {

namespace {

// Signals whose default action leaves the process running (or that cannot be caught);
// every other one ends the run.
constexpr std::array<int, 9> harmless_signals{SIGKILL, SIGSTOP, SIGCHLD, SIGCONT, SIGTSTP,
                                              SIGTTIN, SIGTTOU, SIGURG,  SIGWINCH};

// Signals a fault raises in the thread that made it, whatever that thread blocks.
constexpr std::array<int, 6> fault_signals{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

bool ends_the_run(int sig) {
    return std::find(harmless_signals.begin(), harmless_signals.end(), sig) ==
           harmless_signals.end();
}

// The signals that end a run, as a set.
sigset_t ending_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig = 1; sig <= SIGRTMAX; ++sig) { // up to the last real-time signal
        if (ends_the_run(sig)) {
            sigaddset(&set, sig);
        }
    }
    return set;
}

constexpr int max_signals = 65; // Linux numbers signals 1 to 64

// One record: its paths one after another, each ended by '\0', the list ended by an
// empty one. The handler reads only these.
struct slot {
    std::atomic<const char*> paths{nullptr};
    std::atomic<bool> folders{false};
};
static_assert(std::atomic<const char*>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

std::array<slot, signal_cleanup::capacity> slots;
// Guards everything below, and every change to the slots: several conversions may keep
// records at once, each from its own thread. Never taken by the handler.
std::mutex record_keeping;
// What the slots point to, owned here; changed only outside the handler, a slot cleared
// before what it pointed to goes.
std::array<std::unique_ptr<char[]>, signal_cleanup::capacity> storage;
std::size_t records = 0;
std::array<bool, max_signals> installed{};
// Set by the handler before it reads a slot. A slot is cleared before this is read
// (both sequentially consistent), so a record dropped on another thread while the
// handler runs keeps its paths: the process is ending, and they are not freed under it.
std::atomic<bool> handler_running{false};
// Threads inside a change of a file and its record (an outermost `signals_held`). The
// handler lets these finish before it reads the slots, and none begins once it runs, so
// a file being created on one thread when another takes the signal is still removed.
std::atomic<int> changing{0};
static_assert(std::atomic<int>::is_always_lock_free);
// How deep the calling thread is in `signals_held` scopes.
thread_local int held_depth = 0;
// How long the handler waits for changes under way (a stuck file system must not keep
// the process from ending).
constexpr long change_wait_ms = 5000;

// Clears a slot and lets its paths go, unless the handler may be reading them.
void retire(std::size_t i, std::unique_ptr<char[]> replacement = nullptr) {
    slots[i].paths.store(replacement.get());
    if (handler_running.load()) {
        static_cast<void>(storage[i].release());
    }
    storage[i] = std::move(replacement);
}

std::unique_ptr<char[]> packed(const std::vector<std::string>& paths) {
    std::size_t size = 1;
    for (const std::string& p : paths) {
        size += p.size() + 1;
    }
    auto out = std::make_unique<char[]>(size); // zero-filled: every end is in place
    char* at = out.get();
    for (const std::string& p : paths) {
        at = std::copy(p.begin(), p.end(), at) + 1;
    }
    return out;
}

// Async-signal-safe: removes the recorded files, then the recorded folders left empty,
// then lets the signal end the process as it would have without us.
extern "C" void remove_recorded_and_end(int sig) {
    handler_running.store(true);
    for (long waited = 0; changing.load() != 0 && waited < change_wait_ms; ++waited) {
        const timespec millisecond{0, 1000000};
        nanosleep(&millisecond, nullptr);
    }
    for (const bool folders : {false, true}) {
        for (const slot& s : slots) {
            const char* p = s.paths.load();
            if (p == nullptr || s.folders.load() != folders) {
                continue;
            }
            while (*p != '\0') {
                if (folders) {
                    rmdir(p);
                } else {
                    unlink(p);
                }
                while (*p++ != '\0') {
                }
            }
        }
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// The handler for every ending signal still at its default action.
void install() {
    struct sigaction ours {};
    ours.sa_handler = remove_recorded_and_end;
    ours.sa_mask = ending_set();
    for (int sig = 1; sig <= SIGRTMAX && sig < max_signals; ++sig) {
        struct sigaction old {};
        if (ends_the_run(sig) && sigaction(sig, nullptr, &old) == 0 &&
            (old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_DFL) {
            installed[static_cast<std::size_t>(sig)] = sigaction(sig, &ours, nullptr) == 0;
        }
    }
}

// Puts back the default action where the handler is still ours: one the embedding
// program set meanwhile stays as it set it.
void uninstall() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < max_signals; ++sig) {
        if (installed[static_cast<std::size_t>(sig)]) {
            struct sigaction now {};
            if (sigaction(sig, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 &&
                now.sa_handler == remove_recorded_and_end) {
                sigaction(sig, &dfl, nullptr);
            }
            installed[static_cast<std::size_t>(sig)] = false;
        }
    }
}

std::optional<std::size_t> put(const std::vector<std::string>& paths, bool folders) {
    const signals_held held;
    const std::lock_guard lock(record_keeping);
    std::size_t i = 0;
    while (i < slots.size() && storage[i] != nullptr) {
        ++i;
    }
    if (i == slots.size()) {
        return std::nullopt;
    }
    storage[i] = packed(paths);
    slots[i].folders.store(folders);
    if (records++ == 0) {
        install();
    }
    slots[i].paths.store(storage[i].get());
    return i;
}

} // namespace

signals_held::signals_held() {
    const sigset_t set = ending_set();
    pthread_sigmask(SIG_BLOCK, &set, &old_);
    if (held_depth++ == 0) {
        changing.fetch_add(1);
        if (handler_running.load()) {
            // The run is ending on another thread: change nothing more, and wait for
            // the end (this thread takes none of the ending signals now).
            changing.fetch_sub(1);
            for (;;) {
                pause();
            }
        }
    }
}

signals_held::~signals_held() {
    if (--held_depth == 0) {
        changing.fetch_sub(1);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

void leave_ending_signals_to_other_threads() {
    sigset_t set = ending_set();
    for (const int sig : fault_signals) {
        sigdelset(&set, sig);
    }
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

signal_cleanup::~signal_cleanup() {
    while (!ids_.empty()) {
        forget(ids_.back());
    }
}

std::optional<signal_cleanup::id> signal_cleanup::add_file(const std::string& path) {
    ids_.reserve(ids_.size() + 1);
    const std::optional<id> record = put({path}, false);
    if (record) {
        ids_.push_back(*record);
    }
    return record;
}

std::optional<signal_cleanup::id>
signal_cleanup::add_folders(const std::vector<std::string>& deepest_first) {
    ids_.reserve(ids_.size() + 1);
    const std::optional<id> record = put(deepest_first, true);
    if (record) {
        ids_.push_back(*record);
    }
    return record;
}

void signal_cleanup::rename_file(id record, const std::string& path) {
    if (std::find(ids_.begin(), ids_.end(), record) == ids_.end()) {
        return;
    }
    std::unique_ptr<char[]> renamed = packed({path});
    const signals_held held;
    const std::lock_guard lock(record_keeping);
    retire(record, std::move(renamed));
}

void signal_cleanup::forget(id record) {
    const auto it = std::find(ids_.begin(), ids_.end(), record);
    if (it == ids_.end()) {
        return;
    }
    ids_.erase(it);
    const signals_held held;
    const std::lock_guard lock(record_keeping);
    retire(record);
    if (--records == 0) {
        uninstall();
    }
}

} // namespace fileio
