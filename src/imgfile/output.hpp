// Where the image is written. Internal to the imgfile module.
//
// A regular-file output is written to a temporary file beside it (beside a link's final
// target, for a link) and renamed over it only once every byte is written, flushed and
// closed, so the output path holds either the complete new image or whatever it held
// before the run. The temporary file goes when the run fails, and when any signal whose
// default action ends the process ends it. An existing file that cannot be replaced that
// way is refused, never written in place; a new one in a folder that takes no temporary
// file is written directly and removed on failure. Other outputs (a character device
// such as /dev/null) are written directly. Every message names the path the user gave,
// never the temporary one.
#pragma once

#include "fileio/signal_cleanup.hpp"

#include <cstdio>
#include <optional>
#include <string>

// Refuses, before any input is read, an output that cannot hold an image: a pipe or a
// socket (opening one could wait forever), or the very file that standard output or
// standard error goes to (the console text would land inside the image), or an existing
// file the user may write that cannot be replaced safely (its folder takes no new file,
// or is sticky and the file another user's).
bool imgfile_output_acceptable(const char* path);

class imgfile_output {
  public:
    imgfile_output() = default;
    imgfile_output(const imgfile_output&) = delete;
    imgfile_output& operator=(const imgfile_output&) = delete;
    // Closes the stream and removes the temporary file unless committed.
    ~imgfile_output();

    // Opens the stream the image is written to; false after a reported failure.
    bool open(const char* path);
    std::FILE* stream() const { return stream_; }
    // Flushes and closes the stream and puts the image in place; false after a
    // reported failure.
    bool commit();

  private:
    bool open_stream(const char* path);
    void discard();

    std::string path_;    // as the user gave it, for messages
    std::string target_;  // the file a temporary file replaces (the link's target for a link)
    std::string temp_;    // the file to remove unless committed; empty when there is none
    bool rename_ = false; // temp_ is renamed over target_ (not the output itself)
    fileio::signal_cleanup cleanup_; // temp_, removed if a signal ends the run
    std::optional<fileio::signal_cleanup::id> record_;
    std::FILE* stream_ = nullptr;
    bool committed_ = false;
};
