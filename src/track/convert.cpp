// Conversion of one track's stored sectors into raw 2352-byte sectors, appended to the
// output image.
//
// Sectors are read and completed a chunk of 256 at a time and written with one write
// per chunk, straight to the output's descriptor. On a track long enough to matter, a
// second thread reads and converts ahead while this one writes, through a ring of a few
// chunks. Everything the user sees happens on this thread, in the order of a plain
// loop over batches of 16 sectors: the progress line is redrawn batch by batch as the
// chunks are written, and a failure, whichever side met it, is reported at the batch
// it falls in, after the batches before it were written.
#include "fileio/locate.hpp"
#include "fileio/signal_cleanup.hpp"
#include "msg/msg.hpp"
#include "track/formats.hpp"
#include "track/source.hpp"
#include "track/stretch_reader.hpp"
#include "track/track.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Progress is drawn batch by batch.
constexpr std::uint32_t batch_sectors = 16;
// Sectors are read, converted and written a chunk at a time: about 600 KB, below the
// 1 MiB writes that the page cache of some virtual machines handles slowly.
constexpr std::uint32_t chunk_sectors = 16 * batch_sectors;
constexpr std::size_t chunk_bytes = std::size_t{chunk_sectors} * RAW_SECTOR_SIZE;
// Sectors copied file to file in one call, at most: about 19 MB, so that the progress
// line still moves on a slow disk.
constexpr std::uint32_t copy_run_sectors = 32 * chunk_sectors;
// Chunks in flight between the two threads.
constexpr std::size_t ring_chunks = 3;
// Shorter tracks are converted on this thread alone: a thread per track would cost more
// than it saves on discs of many small tracks.
constexpr std::uint32_t threaded_sectors = 4 * chunk_sectors;

// One chunk of converted sectors on its way to the output.
struct chunk {
    std::unique_ptr<std::uint8_t[]> data;
    std::uint32_t wanted = 0; // sectors the chunk should hold
    std::uint32_t filled = 0; // sectors it holds; fewer than wanted after a failed read
    std::string error;        // why it holds fewer
};

// Fills chunks one after another from a track's stretches.
class chunk_producer {
  public:
    // Fills the chunks of sectors `from` to `to` of the track (`from` a chunk's start).
    chunk_producer(std::span<const track_stretch> parts, sector_format own, std::uint32_t fad,
                   std::uint32_t from, std::uint32_t to)
        : reader_(parts, own, fad), total_(to), done_(from) {
        reader_.skip(from);
    }

    // Fills the next chunk; false once the track is done or a read failed.
    bool next(chunk& c) {
        c.wanted = std::min(chunk_sectors, total_ - done_);
        c.error.clear();
        c.filled = reader_.fill({c.data.get(), chunk_bytes}, c.wanted, c.error);
        done_ += c.wanted;
        return c.filled == c.wanted && done_ < total_;
    }

  private:
    stretch_reader reader_;
    std::uint32_t total_;
    std::uint32_t done_;
};

// Writes whole chunks to a descriptor, counting the bytes that reached it.
class chunk_writer {
  public:
    // Writes at the descriptor's position when `at` is negative (a pipe), else from byte
    // `at` on, leaving the position alone.
    chunk_writer(int fd, off_t at) : fd_(fd), at_(at) {}

    // Writes the first `sectors` sectors of `c`; on failure, the number of sectors that
    // were written whole.
    std::optional<std::uint32_t> write(const chunk& c, std::uint32_t sectors) {
        const std::size_t size = std::size_t{sectors} * RAW_SECTOR_SIZE;
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = at_ < 0 ? ::write(fd_, c.data.get() + done, size - done)
                                      : ::pwrite(fd_, c.data.get() + done, size - done,
                                                 at_ + static_cast<off_t>(written_ + done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                // A write that takes nothing and says nothing means a full device.
                errno_ = n < 0 ? errno : ENOSPC;
                written_ += done;
                return static_cast<std::uint32_t>(done / RAW_SECTOR_SIZE);
            }
            done += static_cast<std::size_t>(n);
        }
        written_ += done;
        return std::nullopt;
    }

    // Counts sectors that went to the descriptor by another way.
    void add(std::uint32_t sectors) { written_ += std::uint64_t{sectors} * RAW_SECTOR_SIZE; }
    std::uint64_t written() const { return written_; }
    // The errno value of the write that failed.
    int error() const { return errno_; }

  private:
    int fd_;
    off_t at_;
    int errno_ = 0;
    std::uint64_t written_ = 0;
};

// The ring between the thread that reads and converts and the one that writes.
class chunk_ring {
  public:
    // Runs `producer` on a thread of its own until the track is done, a read fails or
    // stop() is called.
    explicit chunk_ring(std::array<chunk, ring_chunks>& slots, chunk_producer& producer)
        : slots_(slots),
          thread_([this, &producer, &console = msg_current(),
                   root = fileio::confinement_scope::current()](std::stop_token stop) {
              const msg_scope bind(console);
              const fileio::confinement_scope confined(root);
              run(stop, producer);
          }) {}
    chunk_ring(const chunk_ring&) = delete;
    chunk_ring& operator=(const chunk_ring&) = delete;
    ~chunk_ring() { stop(); }

    // The next filled chunk in order; wait for it.
    chunk& take() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return ready_ > taken_; });
        return slots_[taken_ % ring_chunks];
    }
    // Hands the chunk last taken back for refilling.
    void give_back() {
        {
            const std::lock_guard lock(mutex_);
            ++taken_;
        }
        changed_.notify_all();
    }
    void stop() {
        thread_.request_stop();
        // Taken once, so that a producer between its test and its wait cannot miss it.
        { const std::lock_guard lock(mutex_); }
        changed_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    void run(std::stop_token stop, chunk_producer& producer) {
        fileio::leave_ending_signals_to_other_threads();
        for (std::size_t n = 0;; ++n) {
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock,
                              [&] { return stop.stop_requested() || n - taken_ < ring_chunks; });
                if (stop.stop_requested()) {
                    return;
                }
            }
            const bool more = producer.next(slots_[n % ring_chunks]);
            {
                const std::lock_guard lock(mutex_);
                ++ready_;
            }
            changed_.notify_all();
            if (!more) {
                return;
            }
        }
    }

    std::array<chunk, ring_chunks>& slots_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t ready_ = 0; // chunks filled so far
    std::size_t taken_ = 0; // chunks written and handed back so far
    std::jthread thread_;   // last: started once everything it uses exists
};

// Which chunks of a track go from file to file inside the system: those that lie whole
// in one stretch of raw sectors whose source can copy them.
class copy_plan {
  public:
    explicit copy_plan(std::span<const track_stretch> parts) : parts_(parts) {
        std::uint64_t at = 0;
        for (const track_stretch& s : parts) {
            starts_.push_back(at);
            at += s.sectors;
            any_ = any_ || copies(s);
        }
    }

    bool any() const { return any_; }
    // Where sectors `from` to `from + count` of the track come from, when they can be
    // copied: the source, its stored sector, and the sectors of the stretch from there on.
    struct place {
        sector_source* source;
        std::uint64_t first;
        std::uint64_t left;
    };
    std::optional<place> at(std::uint32_t from, std::uint32_t count) const {
        const auto next = std::upper_bound(starts_.begin(), starts_.end(), std::uint64_t{from});
        if (next == starts_.begin()) {
            return std::nullopt;
        }
        const auto k = static_cast<std::size_t>(next - starts_.begin() - 1);
        const track_stretch& s = parts_[k];
        if (from + std::uint64_t{count} > starts_[k] + s.sectors || !copies(s)) {
            return std::nullopt;
        }
        return place{s.source.get(), s.first + (from - starts_[k]), starts_[k] + s.sectors - from};
    }

  private:
    static bool copies(const track_stretch& s) {
        return s.source && s.format == SECTOR_RAW_2352 && s.source->copies();
    }

    std::span<const track_stretch> parts_;
    std::vector<std::uint64_t> starts_; // each stretch's first sector in the track
    bool any_ = false;
};

} // namespace

std::uint32_t stretch_reader::fill(std::span<std::uint8_t> slots, std::uint32_t count,
                                   std::string& error) {
    std::uint32_t filled = 0;
    while (filled < count && error.empty()) {
        filled += fill_within_stretch(slots.subspan(std::size_t{filled} * RAW_SECTOR_SIZE),
                                      count - filled, error);
    }
    return filled;
}

void stretch_reader::skip(std::uint32_t count) {
    fad_ += count;
    while (count != 0 && part_ < parts_.size()) {
        const std::uint32_t n = std::min(count, parts_[part_].sectors - within_);
        within_ += n;
        count -= n;
        if (within_ == parts_[part_].sectors) {
            ++part_;
            within_ = 0;
        }
    }
}

std::uint32_t stretch_reader::fill_within_stretch(std::span<std::uint8_t> slots,
                                                  std::uint32_t count, std::string& error) {
    while (part_ < parts_.size() && within_ == parts_[part_].sectors) {
        ++part_;
        within_ = 0;
    }
    // A track whose stretches end early (or that has none) is filled with generated
    // sectors of its last format.
    const track_stretch* s = part_ < parts_.size() ? &parts_[part_] : nullptr;
    const sector_format_info& fmt = formats[s != nullptr ? s->format : last_format()];
    const std::uint32_t n = s != nullptr ? std::min(count, s->sectors - within_) : count;
    const auto area = slots.first(std::size_t{n} * RAW_SECTOR_SIZE);
    std::uint32_t got = n;
    if (s != nullptr && s->source) {
        got = s->source->read(s->first + within_, area, {fmt.size, fmt.offset}, error);
        if (got < n && error.empty()) {
            error = "Incomplete read from input file";
            const std::string why = s->source->short_read_reason(s->first + s->sectors);
            if (!why.empty()) {
                error += "\n" + why;
            }
        }
    } else {
        std::memset(area.data(), 0, area.size());
    }
    if (fmt.convert != nullptr) {
        for (std::uint32_t i = 0; i < got; ++i) {
            fmt.convert(raw_sector{area.data() + std::size_t{i} * RAW_SECTOR_SIZE, RAW_SECTOR_SIZE},
                        fad_ + i);
        }
    }
    within_ += got;
    fad_ += got;
    return got;
}

bool stretch_reader::raw_here() const {
    std::size_t part = part_;
    std::uint32_t within = within_;
    while (part < parts_.size() && within == parts_[part].sectors) {
        ++part;
        within = 0;
    }
    return part < parts_.size() && parts_[part].source && parts_[part].format == SECTOR_RAW_2352;
}

std::uint32_t stretch_reader::run_here() const {
    std::size_t part = part_;
    std::uint32_t within = within_;
    while (part < parts_.size() && within == parts_[part].sectors) {
        ++part;
        within = 0;
    }
    return part < parts_.size() ? parts_[part].sectors - within : UINT32_MAX;
}

sector_format stretch_reader::last_format() const {
    return parts_.empty() ? own_ : parts_.back().format;
}

namespace {

// The terse line scripts match, then one with the output's name and the reason.
void report_write_failure(const char* out_name, int error) {
    msg_error("Failed to write to output file\n");
    if (out_name != nullptr) {
        msg_error("%s: %s\n", out_name, std::strerror(error));
    }
}

// Converts the track to `fd` from byte `at` on (at its position when `at` is negative);
// `out`, when given, is the stream over `fd`, flushed once the progress line starts.
// `written` counts the bytes that reached the output.
bool convert_track(const track& t, int fd, off_t at, std::FILE* out, const char* out_name,
                   const std::atomic<bool>* cancel, std::uint64_t& written) {
    const auto write_failed = [out_name](int error) { report_write_failure(out_name, error); };
    const std::uint32_t total = t.pregap + t.sectors;
    const bool threaded = total >= threaded_sectors;
    std::array<chunk, ring_chunks> slots;
    std::optional<copy_plan> plan;
    try {
        for (std::size_t i = 0; i < (threaded ? ring_chunks : 1); ++i) {
            slots[i].data = std::make_unique_for_overwrite<std::uint8_t[]>(chunk_bytes);
        }
        // Chunks of raw sectors stored in a file go from file to file inside the system
        // when the output is a regular file; the rest are read and converted here, on a
        // second thread as well when the stretch of them is long.
        struct stat st {};
        if (at >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            plan.emplace(t.stretches);
        }
    } catch (const std::bad_alloc&) {
        msg_oom();
        return false;
    }
    const std::span<const track_stretch> parts = t.stretches;
    // The track's data files are closed whichever way it ends.
    const struct closer {
        std::span<const track_stretch> parts;
        ~closer() {
            for (const auto& s : parts) {
                if (s.source) {
                    s.source->close();
                }
            }
        }
    } closer{parts};
    for (const auto& s : parts) {
        if (s.source && !s.source->open()) {
            return false;
        }
    }
    bool copy = plan && plan->any();

    msg_progress_start_nr(t.number);
    if (out != nullptr && std::fflush(out) != 0) {
        write_failed(errno);
        return false;
    }
    chunk_writer writer(fd, at);
    // The bytes that reached the output, whichever way this ends.
    const struct counter {
        const chunk_writer& writer;
        std::uint64_t& written;
        ~counter() { written = writer.written(); }
    } counter{writer, written};
    // Draws the progress of a chunk that started at `done` and reached the output (up to
    // a failure, which is then reported at the batch it falls in); false on a failure.
    const auto finish = [&](const chunk& c, std::uint32_t done, bool written) {
        // The batches the chunk holds whole go out in one write; a read that fell short
        // fails at the batch that holds the missing sector.
        const std::uint32_t whole = c.filled - c.filled % batch_sectors;
        const std::uint32_t writable = c.filled == c.wanted ? c.wanted : whole;
        std::uint32_t reached = writable; // sectors the progress line may count
        const char* failure = nullptr;
        bool write_failure = false;
        if (written) {
            writer.add(writable);
        } else if (const auto cut = writer.write(c, writable)) {
            reached = *cut - *cut % batch_sectors;
            write_failure = true;
        }
        if (!write_failure && writable < c.wanted) {
            failure = c.error.c_str();
        }
        const bool failed = failure != nullptr || write_failure;
        for (std::uint32_t b = 0; b < reached || (failed && b == reached); b += batch_sectors) {
            msg_progress_update(done + b);
        }
        if (write_failure) {
            write_failed(writer.error());
        } else if (failure != nullptr) {
            msg_error("%s\n", failure);
        }
        return !failed;
    };

    const auto cancelled = [cancel] { return cancel != nullptr && cancel->load(); };
    bool ok = true;
    for (std::uint32_t done = 0; done < total && ok;) {
        if (cancelled()) {
            return false;
        }
        if (copy) {
            const std::uint32_t wanted = std::min(chunk_sectors, total - done);
            if (const auto from = plan->at(done, wanted)) {
                // As many whole chunks in one call as the stretch holds: each call
                // costs about as much as a chunk's copy.
                auto run = static_cast<std::uint32_t>(
                    std::min<std::uint64_t>({copy_run_sectors, from->left, total - done}));
                if (run < total - done) {
                    run -= run % chunk_sectors;
                }
                if (from->source->copy_to(fd, at + static_cast<off_t>(writer.written()),
                                          from->first, run)) {
                    for (const std::uint32_t end = done + run; done < end && ok;) {
                        chunk& c = slots[0];
                        c.wanted = c.filled = std::min(chunk_sectors, end - done);
                        ok = finish(c, done, true);
                        done += c.wanted;
                    }
                    continue;
                }
                // Read the usual way from here on; that read tells what went wrong.
                copy = false;
            }
        }
        // Up to the next chunk that is copied, or the track's end.
        std::uint32_t to = total;
        if (copy) {
            to = done;
            while (to < total && !plan->at(to, std::min(chunk_sectors, total - to))) {
                to += std::min(chunk_sectors, total - to);
            }
        }
        chunk_producer producer(parts, t.format, t.fad - t.pregap, done, to);
        std::optional<chunk_ring> ring;
        if (threaded && to - done >= threaded_sectors) {
            ring.emplace(slots, producer);
        }
        while (done < to && ok) {
            if (cancelled()) {
                return false;
            }
            chunk* c = &slots[0];
            if (ring) {
                c = &ring->take();
            } else {
                producer.next(*c);
            }
            ok = finish(*c, done, false);
            done += c->wanted;
            if (ring) {
                ring->give_back();
            }
        }
    }
    if (!ok) {
        return false;
    }
    msg_progress_update(total);
    return true;
}

} // namespace

bool track_convert(const track& t, std::FILE* out, const char* out_name) {
    // What went to the stream before goes out first: the sectors follow it directly.
    // (An output that cannot tell its position, a pipe say, is still written; the region
    // padding after the track is where it fails.)
    const off_t start = ftello(out);
    std::uint64_t written = 0;
    const bool ok = convert_track(t, fileno(out), start, out, out_name, nullptr, written);
    // The stream continues after the sectors written here, at a position counted here.
    if (start >= 0 && fseeko(out, start + static_cast<off_t>(written), SEEK_SET) != 0 && ok) {
        report_write_failure(out_name, errno);
        return false;
    }
    return ok;
}

bool track_convert_at(const track& t, int fd, off_t at, const char* out_name,
                      const std::atomic<bool>* cancel) {
    std::uint64_t written = 0;
    return convert_track(t, fd, at, nullptr, out_name, cancel, written);
}
