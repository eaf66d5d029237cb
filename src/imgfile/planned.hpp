// A disc as the converter plans it, held open: the layout it would write and its raw
// sectors read by address, with nothing written anywhere. The image writer consumes the
// same tracks and layout; the companion reads inputs through this.
#pragma once

#include "ecm/ecm.hpp"
#include "image/image.hpp"
#include "imgfile/imgfile.hpp"
#include "track/track.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

// The streams a read input's tracks borrow, closed in the reverse order of opening.
struct input_hold {
    stream_buffer buffer;
    std::unique_ptr<ecm::stream> unpacked; // an ECM file decoded on the fly
    file_ptr in;                           // the input as the format table opened it
};

// Refuses a pipe or socket as input (opening one could wait forever); false after the
// message.
bool imgfile_seekable_input(const char* inpath);
// Recognises the input, lets its reader fill `c.tracks` and plans the layout into
// `c.layout`; the streams the tracks read stay open in `h`. False after the messages.
bool imgfile_read_input(conversion& c, const char* inpath, input_hold& h);

class planned_disc {
  public:
    planned_disc() = default;
    planned_disc(const planned_disc&) = delete;
    planned_disc& operator=(const planned_disc&) = delete;
    ~planned_disc();

    // Reads `inpath` (for an archive of several discs, the disc whose entry is `entry`)
    // through the input formats and plans it. Errors go to the console bound to the
    // calling thread, as a conversion's do; the information lines too. Null on failure.
    static std::unique_ptr<planned_disc> open(const char* inpath, const std::string& entry);

    // The image the converter would write: its header and TOC blocks and its size.
    std::span<const std::uint8_t> head() const { return head_; }
    std::uint64_t image_size() const { return image_size_; }

    // Reads out.size() / 2352 raw sectors from `fad` on; they must lie within one
    // region's sectors. False, with the reason in `error`, when a source fails. Reads are
    // serialised: the sources keep positions of their own.
    bool read(std::uint32_t fad, std::span<std::uint8_t> out, std::string& error);
    // How many of the sectors of [fad, fad + count) are rebuilt from cooked data or
    // generated, rather than stored as they stand.
    std::uint64_t rebuilt(std::uint32_t fad, std::uint32_t count);

    // The SHA-1 of the data a CHD input records, once reading has checked it (after every
    // sector was read once); nothing otherwise.
    std::optional<std::array<std::uint8_t, 20>> checked_sha1();

  private:
    const track* track_at(std::uint32_t fad) const;
    bool select(const track* t, std::string& error);

    input_hold hold_;
    conversion c_;
    std::vector<std::uint8_t> head_;
    std::uint64_t image_size_ = 0;
    std::mutex mutex_;
    const track* open_ = nullptr; // the track whose sources are open
};
