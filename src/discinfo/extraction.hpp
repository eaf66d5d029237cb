// The files one extraction writes, plain or under a DAT's names: each under a hidden
// temporary name beside its final one until all are complete, then all renamed into
// place, never over an existing file. A run that fails removes whatever it wrote and the
// folders it made, and so does a signal that ends the process on the way. Internal to
// discinfo.
#pragma once

#include "fileio/signal_cleanup.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace discinfo {

class extraction {
  public:
    extraction() = default;
    extraction(const extraction&) = delete;
    extraction& operator=(const extraction&) = delete;
    // Removes what is left undone unless committed.
    ~extraction();

    // Makes `dir` and the folders above it that are missing; false with the reason.
    bool make_folder(const std::filesystem::path& dir, std::string& why);
    // Creates the hidden file that becomes `final_name`, for writing. Null with errno set.
    std::FILE* create(const std::filesystem::path& final_name);
    // Renames every file into place; false, with the file and the reason, when one
    // cannot be.
    bool commit(std::string& path, std::string& why);

  private:
    struct file {
        std::filesystem::path temp;
        std::filesystem::path final_name;
        fileio::signal_cleanup::id record;
        bool renamed = false;
    };

    std::vector<file> files_;
    std::vector<std::filesystem::path> folders_; // made by this run, the deepest first
    std::optional<fileio::signal_cleanup::id> folders_record_;
    fileio::signal_cleanup cleanup_;
    bool done_ = false;
};

} // namespace discinfo
