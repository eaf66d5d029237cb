// TEMPORARY stand-in for the library's discconv::convert, until a conversion owns its own
// state. Delete this file (and its line in CMakeLists.txt) when the library that
// implements include/discconv/discconv.hpp is merged.
//
// Today the driver keeps the track list, the progress counters and the message sink
// process-wide, so conversions here run one at a time under a mutex, each with the
// global sink pointed at its request's sink. Progress is read back from the progress
// line's percentage (total 100, done = percent), the only figure the sink sees.
#include "discconv/discconv.hpp"

#include "imgfile/imgfile.hpp"
#include "msg/msg.hpp"

#include <cstdio>
#include <mutex>

namespace {

std::mutex one_at_a_time;

class forward final : public msg_sink {
  public:
    forward(discconv::sink* to, discconv::progress* progress) : to_(to), progress_(progress) {}

    void write(msg_channel channel, std::string_view text, bool flush) override {
        if (progress_ != nullptr && channel == msg_channel::out && text.starts_with("\r[")) {
            read_percent(text);
        }
        if (to_ != nullptr) {
            to_->write(channel == msg_channel::out ? discconv::channel::out
                                                   : discconv::channel::err,
                       text, flush);
            return;
        }
        std::FILE* stream = channel == msg_channel::out ? stdout : stderr;
        std::fwrite(text.data(), 1, text.size(), stream);
        if (flush) {
            std::fflush(stream);
        }
    }

  private:
    // "\r[01/02] [=====-----] 10%": the digits before the final '%'.
    void read_percent(std::string_view line) {
        if (!line.ends_with('%')) {
            return;
        }
        std::size_t at = line.size() - 1;
        std::uint64_t percent = 0;
        std::uint64_t scale = 1;
        while (at > 0 && line[at - 1] >= '0' && line[at - 1] <= '9' && scale <= 100) {
            percent += static_cast<std::uint64_t>(line[at - 1] - '0') * scale;
            scale *= 10;
            --at;
        }
        progress_->sectors_total.store(100);
        progress_->sectors_done.store(percent);
    }

    discconv::sink* to_;
    discconv::progress* progress_;
};

} // namespace

bool discconv::convert(const request& r) {
    const std::lock_guard lock(one_at_a_time);
    forward messages(r.messages, r.progress);
    msg_reset();
    msg_sink* const before =
        msg_set_sink(r.messages != nullptr || r.progress != nullptr ? &messages : nullptr);
    const bool ok = imgfile_create_from_source(r.input.c_str(), r.output.c_str());
    msg_set_sink(before);
    msg_reset();
    if (ok && r.progress != nullptr) {
        r.progress->sectors_done.store(r.progress->sectors_total.load());
    }
    return ok;
}
