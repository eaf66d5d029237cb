// Runs the conversions of a collection on worker threads, each through the in-process
// interface with its own message sink, and reports on standard output: one line per
// disc, a progress line on a terminal, a summary at the end.
//
// A signal that ends the run is left to the conversions' record of temporary files
// (fileio::signal_cleanup): the workers block it, the main thread takes it, the handler
// removes every temporary output and the process ends as the signal would end it.
// Finished outputs are complete files, so a later run skips them and resumes.
#include "collection/collection.hpp"

#include "archive/archive.hpp"
#include "collection/scan.hpp"
#include "discconv/discconv.hpp"
#include "fileio/locate.hpp"
#include "fileio/signal_cleanup.hpp"
#include "msg/terminal.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace collection {

namespace {

using clock_type = std::chrono::steady_clock;

// Keeps the lines a conversion wrote to standard error: its warnings, and the failure's
// own message last. Bounded, whatever the conversion prints.
class error_lines final : public discconv::sink {
  public:
    void write(discconv::channel c, std::string_view text, bool) override {
        if (c != discconv::channel::err) {
            return;
        }
        for (const char ch : text) {
            if (ch == '\n') {
                if (!current_.empty()) {
                    keep(std::move(current_));
                }
                current_.clear();
            } else if (current_.size() < max_line) {
                current_ += ch;
            }
        }
    }
    // The last line: the failure's message.
    std::string last() const {
        if (!current_.empty()) {
            return current_;
        }
        return lines_.empty() ? "conversion failed" : lines_.back();
    }
    // Every line, or every line before the last one.
    std::vector<std::string> all(bool but_last) const {
        std::vector<std::string> out = lines_;
        if (!current_.empty()) {
            out.push_back(current_);
        }
        if (but_last && !out.empty()) {
            out.pop_back();
        }
        if (dropped_ != 0) {
            std::string note = std::to_string(dropped_);
            note.append(" more lines");
            out.insert(out.begin() +
                           static_cast<std::ptrdiff_t>(std::min(out.size(), max_lines / 2)),
                       std::move(note));
        }
        return out;
    }

  private:
    // The first lines and the last ones are kept; the middle of a long run is counted.
    void keep(std::string line) {
        if (lines_.size() == max_lines) {
            lines_.erase(lines_.begin() + max_lines / 2);
            ++dropped_;
        }
        lines_.push_back(std::move(line));
    }
    static constexpr std::size_t max_line = 4096;
    static constexpr std::size_t max_lines = 32;
    std::string current_;
    std::vector<std::string> lines_;
    std::size_t dropped_ = 0;
};

std::string size_text(std::uint64_t bytes) {
    char text[32];
    if (bytes >= std::uint64_t{1} << 30) {
        std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1 << 30));
    } else {
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    }
    return text;
}

std::string duration_text(std::uint64_t seconds) {
    char text[32];
    if (seconds >= 3600) {
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu",
                      static_cast<unsigned long long>(seconds / 3600),
                      static_cast<unsigned long long>(seconds / 60 % 60),
                      static_cast<unsigned long long>(seconds % 60));
    } else {
        std::snprintf(text, sizeof text, "%llu:%02llu",
                      static_cast<unsigned long long>(seconds / 60),
                      static_cast<unsigned long long>(seconds % 60));
    }
    return text;
}

// Everything written to standard output, under one lock.
class reporter {
  public:
    reporter(std::size_t discs, std::uint64_t bytes, bool terminal, bool quiet)
        : discs_(discs), bytes_total_(bytes), terminal_(terminal && !quiet), quiet_(quiet),
          start_(clock_type::now()) {}

    struct running {
        std::uint64_t bytes;
        discconv::progress progress;
    };

    // A conversion begins; its entry lives until finished().
    std::list<running>::iterator started(std::uint64_t bytes) {
        const std::lock_guard lock(m_);
        running_.emplace_back();
        running_.back().bytes = bytes;
        return std::prev(running_.end());
    }

    // A converted disc, with the warnings its conversion printed.
    void converted(std::list<running>::iterator r, const disc& d,
                   const std::vector<std::string>& warnings) {
        finish(r, d.bytes, "converted  " + named(d) + " -> " + printable(d.output), warnings, false,
               counts_.converted);
    }
    void failed(std::list<running>::iterator r, const disc& d, const std::string& why,
                const std::vector<std::string>& before) {
        finish(r, d.bytes, "failed     " + named(d) + ": " + printable(why), before, true,
               counts_.failed);
    }
    // A disc that failed before its conversion started.
    void failed(const disc& d, const std::string& why) {
        finish(std::nullopt, d.bytes, "failed     " + named(d) + ": " + printable(why), {}, true,
               counts_.failed);
    }
    // A disc the scan found unusable, never counted in the bytes to convert.
    void refused(const disc& d) {
        finish(std::nullopt, 0, "failed     " + named(d) + ": " + printable(d.failure), {}, true,
               counts_.failed);
    }
    // A file that is no disc (shown with --verbose).
    void ignored(const std::string& path) {
        const std::lock_guard lock(m_);
        if (!quiet_) {
            line_locked("ignored    " + printable(path), stdout);
        }
    }
    void skipped(const disc& d) {
        const std::lock_guard lock(m_);
        bytes_total_ -= d.bytes; // takes no time: left out of the estimate
        if (!quiet_) {
            line_locked("skipped    " + named(d) + " -> " + printable(d.output) +
                            " (output exists)",
                        stdout);
        }
        ++counts_.skipped;
        ++done_;
        changed_.notify_all();
    }

    // Redraws the progress line until every disc is done.
    void wait_for_all() {
        std::unique_lock lock(m_);
        while (done_ < discs_) {
            if (terminal_) {
                draw_locked();
            }
            changed_.wait_for(lock, std::chrono::milliseconds(250));
        }
        erase_locked();
    }

    int summary(std::uint64_t ignored) {
        const std::lock_guard lock(m_);
        if (quiet_) {
            return counts_.failed == 0 ? 0 : 1;
        }
        std::printf("Summary: %zu converted, %zu skipped, %zu failed, %llu ignored\n",
                    counts_.converted, counts_.skipped, counts_.failed,
                    static_cast<unsigned long long>(ignored));
        std::fflush(stdout);
        return counts_.failed == 0 ? 0 : 1;
    }

  private:
    static std::string named(const disc& d) { return printable(shown(d)); }

    // The disc's line and, indented under it, the lines its conversion printed. Quiet,
    // only a failure is shown, on standard error.
    void finish(std::optional<std::list<running>::iterator> r, std::uint64_t bytes,
                const std::string& text, const std::vector<std::string>& under, bool failure,
                std::size_t& count) {
        const std::lock_guard lock(m_);
        if (r) {
            running_.erase(*r);
        }
        bytes_done_ += bytes;
        if (!quiet_ || failure) {
            std::FILE* const stream = quiet_ ? stderr : stdout;
            line_locked(text, stream);
            for (const std::string& line : under) {
                line_locked(std::string(11, ' ') + printable(line), stream);
            }
        } else {
            for (const std::string& line : under) {
                line_locked(printable(line), stderr);
            }
        }
        ++count;
        ++done_;
        changed_.notify_all();
    }

    void line_locked(const std::string& text, std::FILE* stream) {
        erase_locked();
        std::fwrite(text.data(), 1, text.size(), stream);
        std::fputc('\n', stream);
        std::fflush(stream);
    }

    void erase_locked() {
        if (shown_ == 0) {
            return;
        }
        std::string blank(shown_ + 2, ' ');
        blank.front() = '\r';
        blank.back() = '\r';
        std::fwrite(blank.data(), 1, blank.size(), stdout);
        std::fflush(stdout);
        shown_ = 0;
    }

    void draw_locked() {
        std::uint64_t done = bytes_done_;
        for (const running& r : running_) {
            const std::uint64_t total = r.progress.sectors_total.load();
            const std::uint64_t part = r.progress.sectors_done.load();
            if (total != 0) {
                done += static_cast<std::uint64_t>(static_cast<double>(r.bytes) *
                                                   static_cast<double>(std::min(part, total)) /
                                                   static_cast<double>(total));
            }
        }
        const double elapsed = std::chrono::duration<double>(clock_type::now() - start_).count();
        std::string left = "--:--";
        if (done > 0 && elapsed >= 1 && bytes_total_ > done) {
            left = duration_text(static_cast<std::uint64_t>(
                elapsed * static_cast<double>(bytes_total_ - done) / static_cast<double>(done)));
        }
        std::string text = std::to_string(done_) + "/" + std::to_string(discs_) + " discs, " +
                           size_text(done) + " of " + size_text(bytes_total_) + ", " + left +
                           " left";
        // One column is left free, so that the cursor never wraps.
        const std::size_t room = std::max(terminal::stdout_columns(), 2u) - 1;
        if (text.size() > room) {
            text.resize(room);
        }
        std::string line = "\r" + text;
        if (text.size() < shown_) {
            line.append(shown_ - text.size(), ' '); // cover a longer line drawn before
        }
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        shown_ = std::max(shown_, text.size());
    }

    std::mutex m_;
    std::condition_variable changed_;
    const std::size_t discs_;
    std::uint64_t bytes_total_;
    std::uint64_t bytes_done_ = 0;
    std::size_t done_ = 0;
    const bool terminal_;
    const bool quiet_;
    const clock_type::time_point start_;
    std::size_t shown_ = 0; // width of the progress line on screen, 0 when none
    std::list<running> running_;
    struct {
        std::size_t converted = 0;
        std::size_t skipped = 0;
        std::size_t failed = 0;
    } counts_;
};

void convert_one(const fs::path& source, const fs::path& destination, const disc& d,
                 reporter& report) {
    const fs::path out = destination / d.output;
    struct stat st {};
    if (::lstat(out.string().c_str(), &st) == 0) {
        report.skipped(d);
        return;
    }
    std::error_code ec;
    fs::create_directories(out.parent_path(), ec);
    if (ec) {
        report.failed(d, out.parent_path().string() + ": " + ec.message());
        return;
    }
    error_lines messages;
    const auto r = report.started(d.bytes);
    discconv::request request;
    request.input = (source / d.input).string();
    request.output = out.string();
    request.messages = &messages;
    request.progress = &r->progress;
    request.disc = d.entry;
    // Whatever a descriptor names, the conversion opens nothing outside the source.
    const std::string root = source.string();
    const fileio::confinement_scope confined(&root);
    if (discconv::convert(request)) {
        report.converted(r, d, messages.all(false));
    } else {
        report.failed(r, d, messages.last(), messages.all(true));
    }
}

} // namespace

std::string printable(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", u);
            out += esc;
        } else {
            out += c;
        }
    }
    return out;
}

int run(const std::string& source, const std::string& destination, const settings& s) {
    unsigned jobs = s.jobs;
    std::error_code ec;
    if (fs::exists(destination, ec) && !fs::is_directory(destination, ec)) {
        std::fprintf(stderr, "Output folder \"%s\": %s\n", destination.c_str(),
                     std::strerror(ENOTDIR));
        return 1;
    }
    if (fs::equivalent(source, destination, ec)) {
        std::fprintf(stderr, "Output folder \"%s\" is the input folder\n", destination.c_str());
        return 1;
    }
    fs::create_directories(destination, ec);
    if (ec) {
        std::fprintf(stderr, "Output folder \"%s\": %s\n", destination.c_str(),
                     ec.message().c_str());
        return 1;
    }

    // Each archive is listed once, by the scan; its discs' conversions reuse that.
    archive::listing_scope listed_once;
    inventory found = scan(source, destination);
    if (s.shards > 1) {
        std::vector<disc> share;
        for (std::size_t k = 0; k < found.discs.size(); ++k) {
            if (k % s.shards + 1 == s.shard) {
                share.push_back(std::move(found.discs[k]));
            }
        }
        found.discs = std::move(share);
    }
    // The discs of one archive go to one worker, one after another in archive order (the
    // scan's), so that an archive whose entries share a solid block is walked once.
    std::vector<std::vector<const disc*>> work;
    std::uint64_t bytes = 0;
    for (const disc& d : found.discs) {
        if (d.failure.empty()) {
            if (work.empty() || d.entry.empty() || work.back().front()->input != d.input) {
                work.emplace_back();
            }
            work.back().push_back(&d);
            bytes += d.bytes;
        }
    }
    reporter report(found.discs.size(), bytes, terminal::stdout_is_terminal(), s.quiet);
    if (s.verbose) {
        for (const std::string& path : found.ignored_files) {
            report.ignored(path);
        }
    }
    for (const disc& d : found.discs) {
        if (!d.failure.empty()) {
            report.refused(d);
        }
    }

    if (jobs == 0) {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        jobs = online > 0 ? static_cast<unsigned>(online) : 1;
    }
    jobs = static_cast<unsigned>(std::min<std::size_t>(jobs, work.size()));
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < jobs; ++i) {
        workers.emplace_back([&] {
            fileio::leave_ending_signals_to_other_threads();
            for (std::size_t k = next++; k < work.size(); k = next++) {
                for (const disc* d : work[k]) {
                    convert_one(source, destination, *d, report);
                }
                if (!work[k].front()->entry.empty()) {
                    listed_once.done_with((fs::path(source) / work[k].front()->input).string());
                }
            }
        });
    }
    report.wait_for_all();
    for (std::thread& t : workers) {
        t.join();
    }
    return report.summary(found.ignored);
}

} // namespace collection
