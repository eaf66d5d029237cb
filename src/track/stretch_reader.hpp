// Raw sectors out of a track's stretches: stored sectors read from their sources and
// completed by their format's converter, unstored ones generated. The converter writes
// what it fills; a planned disc's reader hands it out by address.
#pragma once

#include "track/track.hpp"

#include <cstdint>
#include <span>
#include <string>

// Walks a track's stretches in order, filling consecutive slots.
class stretch_reader {
  public:
    stretch_reader(std::span<const track_stretch> parts, sector_format own, std::uint32_t fad)
        : parts_(parts), own_(own), fad_(fad) {}

    // Fills `count` slots from the current position and completes each sector with its
    // format's converter. Returns the sectors filled; fewer with `error` set when a read
    // fell short.
    std::uint32_t fill(std::span<std::uint8_t> slots, std::uint32_t count, std::string& error);
    // Moves the position `count` sectors on without reading them.
    void skip(std::uint32_t count);
    // Whether the sector at the position is stored whole (2352 bytes, as they stand)
    // rather than rebuilt from fewer bytes or generated; and how many sectors from the
    // position on are of the same stretch.
    bool raw_here() const;
    std::uint32_t run_here() const;

  private:
    std::uint32_t fill_within_stretch(std::span<std::uint8_t> slots, std::uint32_t count,
                                      std::string& error);
    sector_format last_format() const;

    std::span<const track_stretch> parts_;
    sector_format own_; // the track's format, for a track of no stretches
    std::size_t part_ = 0;
    std::uint32_t within_ = 0; // sectors of the current stretch already filled
    std::uint32_t fad_;
};
