// One whole conversion: recognise the input, read its tracks, plan the layout and
// write the output image.
#pragma once

#include "image/image.hpp"
#include "msg/msg.hpp"
#include "track/track.hpp"

// Everything one conversion owns: its tracks, the layout planned for them and its
// console. Two conversions share nothing mutable, so they may run on two threads at once.
struct conversion {
    conversion() = default;
    conversion(const conversion&) = delete;
    conversion& operator=(const conversion&) = delete;

    track_list tracks;
    image::layout layout; // planned from `tracks`
    msg_console console;
    // The disc to read from an archive of several (its entry name); empty for any other
    // input, or an archive of one disc.
    std::string archive_disc;
};

// Runs the conversion of `inpath` into `outpath` on `c`, with `c.console` bound to the
// calling thread meanwhile. The tracks are freed at the end; the layout stays.
bool imgfile_create_from_source(conversion& c, const char* inpath, const char* outpath);
// The same on a conversion of its own, whose text goes to the calling thread's sink.
bool imgfile_create_from_source(const char* inpath, const char* outpath);
