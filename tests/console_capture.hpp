// Captures the program's console text through the message sink, for tests that call
// the library in process.
#pragma once

#include "msg/msg.hpp"

#include <string>

namespace support {

class capture_sink final : public msg_sink {
  public:
    void write(msg_channel channel, std::string_view text, bool) override {
        (channel == msg_channel::out ? out : err).append(text);
    }
    std::string out;
    std::string err;
};

inline capture_sink& console_capture() {
    static capture_sink sink;
    return sink;
}

// Starts capturing both channels, dropping anything captured before.
inline void capture_console() {
    console_capture().out.clear();
    console_capture().err.clear();
    msg_set_sink(&console_capture());
}

// The text captured for one channel; the console is restored, and the other channel's
// text stays available.
inline std::string captured_out() {
    msg_set_sink(nullptr);
    return std::move(console_capture().out);
}
inline std::string captured_err() {
    msg_set_sink(nullptr);
    return std::move(console_capture().err);
}

} // namespace support
