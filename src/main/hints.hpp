// Lines that point the way after common mistakes: a data file converted alone, an
// image that is already one of ours, a collection whose output looks like one image.
#pragma once

#include <optional>
#include <string>

namespace hints {

// "x.img is already a discconv image (discinfo x.img shows it)" when the file `input`
// is an output image of this program; nothing otherwise.
std::optional<std::string> already_converted(const std::string& input);

// "Game (Track 1).bin is track 1 of 3 in Game.cue: convert Game.cue for the whole
// disc" when a cue sheet or GDI descriptor beside `input` names it as one of several
// data files; nothing otherwise.
std::optional<std::string> part_of_a_disc(const std::string& input);

// True when `destination` does not exist and its name ends in the extension of a disc
// image or descriptor (`Game.img`, `Game.cue`): a folder given as input was probably
// meant as one disc.
bool looks_like_an_image_name(const std::string& destination);

} // namespace hints
