// Finding the discs of a folder tree: every file recognised by its content, descriptors
// claiming the data files they name, each disc given its output path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace collection {

struct disc {
    std::string input;       // relative to the source folder, '/' between folders
    std::string output;      // relative to the destination folder; empty for a folder
    std::uint64_t bytes = 0; // the input's size with the data files it names
    std::string failure;     // why it fails before any conversion, or empty
    // For one of several discs in an archive: its descriptor's or image's entry name.
    std::string entry;
};

// How a report line names the disc: its input, and the entry for a disc in an archive
// of several.
std::string shown(const disc& d);

struct inventory {
    std::vector<disc> discs;                // in path order
    std::uint64_t ignored = 0;              // files that are neither a disc nor a part of one
    std::vector<std::string> ignored_files; // their paths, in path order
};

// Walks `source` (folder links are not followed; a folder that is `destination` is left
// out, so that outputs inside the source are never read as inputs). `also_image`, when
// given, makes an image of each file it accepts that no input format claims, and the
// walk is then only read: outputs are not checked against each other.
inventory scan(const std::filesystem::path& source, const std::filesystem::path& destination,
               bool (*also_image)(const std::string& path) = nullptr);

// "sub/Game.cue" -> "sub/Game.img"; a packed "Game.bin.ecm" -> "Game.img".
std::string output_name(const std::string& input);

} // namespace collection
