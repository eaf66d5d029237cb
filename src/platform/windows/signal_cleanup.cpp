// Windows: the run ends on a console event (Ctrl-C, Ctrl-Break, the console window
// closed, logoff, shutdown), which the system delivers on a thread of its own. The
// handler removes what is recorded, then lets the event end the process as it would
// have. No signal is blocked: a change of a file and its record only makes the handler
// wait for its end.
#include "fileio/signal_cleanup.hpp"

#include "platform/windows/wide.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include <windows.h>

namespace fileio {

namespace {

struct slot {
    std::atomic<const char*> paths{nullptr};
    std::atomic<bool> folders{false};
};

std::array<slot, signal_cleanup::capacity> slots;
std::mutex record_keeping;
std::array<std::unique_ptr<char[]>, signal_cleanup::capacity> storage;
std::size_t records = 0;
bool installed = false;
std::atomic<bool> handler_running{false};
std::atomic<int> changing{0};
thread_local int held_depth = 0;
constexpr DWORD change_wait_ms = 5000;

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
    auto out = std::make_unique<char[]>(size);
    char* at = out.get();
    for (const std::string& p : paths) {
        at = std::copy(p.begin(), p.end(), at) + 1;
    }
    return out;
}

BOOL WINAPI remove_recorded(DWORD) {
    handler_running.store(true);
    for (DWORD waited = 0; changing.load() != 0 && waited < change_wait_ms; ++waited) {
        Sleep(1);
    }
    for (const bool folders : {false, true}) {
        for (const slot& s : slots) {
            const char* p = s.paths.load();
            if (p == nullptr || s.folders.load() != folders) {
                continue;
            }
            while (*p != '\0') {
                const std::wstring name = platform::wide(p);
                if (folders) {
                    RemoveDirectoryW(name.c_str());
                } else {
                    DeleteFileW(name.c_str());
                }
                while (*p++ != '\0') {
                }
            }
        }
    }
    return FALSE; // the next handler, in the end the system's, ends the process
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
    if (records++ == 0 && !installed) {
        installed = SetConsoleCtrlHandler(remove_recorded, TRUE) != 0;
    }
    slots[i].paths.store(storage[i].get());
    return i;
}

} // namespace

signals_held::signals_held() {
    if (held_depth++ == 0) {
        changing.fetch_add(1);
        if (handler_running.load()) {
            changing.fetch_sub(1);
            for (;;) {
                Sleep(INFINITE);
            }
        }
    }
}

signals_held::~signals_held() {
    if (--held_depth == 0) {
        changing.fetch_sub(1);
    }
}

void leave_ending_signals_to_other_threads() {
    // Console events come on a thread of their own.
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
    --records; // the handler stays: with nothing recorded it removes nothing
}

} // namespace fileio
