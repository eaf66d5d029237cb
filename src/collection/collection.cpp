// Runs the conversions of a collection on worker threads, each through the in-process
// interface with its own message sink, and reports on standard output: one line per
// disc, a progress line on a terminal, a summary at the end.
//
// A signal that ends the run is left to the conversions' record of temporary files
// (fileio::signal_cleanup): the workers block it, the main thread takes it, the handler
// removes every temporary output and the process ends as the signal would end it.
// Finished outputs are complete files, so a later run skips them and resumes.
#include "collection/collection.hpp"

#include "collection/scan.hpp"
#include "discconv/discconv.hpp"
#include "fileio/signal_cleanup.hpp"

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

// Keeps the last line a conversion wrote to standard error: the failure's own message.
class last_error_line final : public discconv::sink {
  public:
    void write(discconv::channel c, std::string_view text, bool) override {
        if (c != discconv::channel::err) {
            return;
        }
        for (const char ch : text) {
            if (ch == '\n') {
                if (!current_.empty()) {
                    last_ = std::move(current_);
                }
                current_.clear();
            } else if (current_.size() < max_line) {
                current_ += ch;
            }
        }
    }
    std::string line() const {
        const std::string& l = current_.empty() ? last_ : current_;
        return l.empty() ? "conversion failed" : l;
    }

  private:
    static constexpr std::size_t max_line = 4096;
    std::string current_;
    std::string last_;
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
    reporter(std::size_t discs, std::uint64_t bytes, bool terminal)
        : discs_(discs), bytes_total_(bytes), terminal_(terminal), start_(clock_type::now()) {}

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

    void converted(std::list<running>::iterator r, const disc& d) {
        finish(r, d.bytes, "converted  " + shown(d) + " -> " + d.output, counts_.converted);
    }
    void failed(std::list<running>::iterator r, const disc& d, const std::string& why) {
        finish(r, d.bytes, "failed     " + shown(d) + ": " + why, counts_.failed);
    }
    // A disc that failed before its conversion started.
    void failed(const disc& d, const std::string& why) {
        finish(std::nullopt, d.bytes, "failed     " + shown(d) + ": " + why, counts_.failed);
    }
    // A disc the scan found unusable, never counted in the bytes to convert.
    void refused(const disc& d) {
        finish(std::nullopt, 0, "failed     " + shown(d) + ": " + d.failure, counts_.failed);
    }
    void skipped(const disc& d) {
        const std::lock_guard lock(m_);
        bytes_total_ -= d.bytes; // takes no time: left out of the estimate
        line_locked("skipped    " + shown(d) + " -> " + d.output + " (output exists)");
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
        std::printf("Summary: %zu converted, %zu skipped, %zu failed, %llu ignored\n",
                    counts_.converted, counts_.skipped, counts_.failed,
                    static_cast<unsigned long long>(ignored));
        std::fflush(stdout);
        return counts_.failed == 0 ? 0 : 1;
    }

  private:
    void finish(std::optional<std::list<running>::iterator> r, std::uint64_t bytes,
                const std::string& text, std::size_t& count) {
        const std::lock_guard lock(m_);
        if (r) {
            running_.erase(*r);
        }
        bytes_done_ += bytes;
        line_locked(text);
        ++count;
        ++done_;
        changed_.notify_all();
    }

    void line_locked(const std::string& text) {
        erase_locked();
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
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
        const std::string text = std::to_string(done_) + "/" + std::to_string(discs_) + " discs, " +
                                 size_text(done) + " of " + size_text(bytes_total_) + ", " + left +
                                 " left";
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
    last_error_line messages;
    const auto r = report.started(d.bytes);
    discconv::request request;
    request.input = (source / d.input).string();
    request.output = out.string();
    request.messages = &messages;
    request.progress = &r->progress;
    request.disc = d.entry;
    if (discconv::convert(request)) {
        report.converted(r, d);
    } else {
        report.failed(r, d, messages.line());
    }
}

} // namespace

int run(const std::string& source, const std::string& destination, unsigned jobs) {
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

    const inventory found = scan(source, destination);
    std::vector<const disc*> work;
    std::uint64_t bytes = 0;
    for (const disc& d : found.discs) {
        if (d.failure.empty()) {
            work.push_back(&d);
            bytes += d.bytes;
        }
    }
    reporter report(found.discs.size(), bytes, isatty(STDOUT_FILENO) == 1);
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
                convert_one(source, destination, *work[k], report);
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
