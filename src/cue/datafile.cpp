// Finding and measuring a cue sheet's data files. Sheets made on other systems often
// name their files in another case than the one on disk, or under a name that was
// changed with the sheet's own; both are forgiven where the match is unambiguous.
#include "cue/datafile.hpp"

#include "cue/wave.hpp"
#include "platform/paths.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace cue {

namespace {

using fileio::folder_of;
using fileio::locate;

std::string candidate_path(const char* cue, const std::string& name) {
    // Folder separators of sheets written on Windows.
    std::string relative = name;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    return platform::is_absolute(relative) ? relative : folder_of(cue) + relative;
}

// The sheet's own path with ".bin" in place of its extension.
std::string renamed_path(const char* cue) {
    std::string path = cue;
    const std::size_t dot = path.rfind('.');
    const std::size_t slash = path.find_last_of(platform::folder_separators);
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        path.erase(dot);
    }
    return path + ".bin";
}

} // namespace

std::optional<data_file> find_data_file(const char* cue, const sheet_file& f, bool only_file,
                                        folder_listings& folders) {
    data_file out;
    try {
        const std::string named = candidate_path(cue, f.name);
        int error = 0;
        std::string ambiguous;
        std::optional<std::string> found = locate(named, error, ambiguous, folders);
        if (!found && error == ENOENT && ambiguous.empty()) {
            found = packed_stand_in(named);
        }
        if (!found && only_file && ambiguous.empty()) {
            int ignored = 0;
            found = locate(renamed_path(cue), ignored, ambiguous, folders);
        }
        if (!found) {
            sheet_error(cue, f.line, "%s: %s", named.c_str(),
                        fileio::locate_failure(error, ambiguous).c_str());
            return std::nullopt;
        }
        out.path = std::move(*found);
    } catch (const std::bad_alloc&) {
        msg_oom();
        return std::nullopt;
    }

    std::string failure;
    // Inside an archive only plain data files are read: a WAVE file's header, a FLAC or
    // ECM file would need reading by position in the entry's decoded bytes.
    if (fileio::data_namespace* ns = fileio::data_namespace::current()) {
        if (f.type == file_type::wave || f.type == file_type::flac) {
            sheet_error(cue, f.line, "%s: only BINARY data files are read inside an archive",
                        out.path.c_str());
            return std::nullopt;
        }
        if (!ns->measure(out.path, out.size, failure)) {
            sheet_error(cue, f.line, "%s", failure.c_str());
            return std::nullopt;
        }
        return out;
    }
    const fileio::unique_fd fd(fileio::open_measured(out.path, out.size, failure));
    if (fd.get() < 0) {
        sheet_error(cue, f.line, "%s", failure.c_str());
        return std::nullopt;
    }
    // FLAC and ECM files are known by their content, whatever the sheet calls them.
    std::string packed_error;
    if (auto packed = packed_probe(fd.get(), out.path, packed_error)) {
        // An ECM file decodes to the whole WAVE file, header and all; its samples would
        // have to be found inside the decoded bytes, which is not done.
        if (f.type == file_type::wave && !packed->samples) {
            sheet_error(cue, f.line, "%s: a WAVE file packed with ECM is not read",
                        out.path.c_str());
            return std::nullopt;
        }
        out.size = packed->size;
        out.samples = packed->samples;
        out.packed = std::move(packed->source);
        return out;
    }
    if (!packed_error.empty() || f.type == file_type::flac) {
        sheet_error(cue, f.line, "%s: %s", out.path.c_str(),
                    packed_error.empty() ? "Not a FLAC stream" : packed_error.c_str());
        return std::nullopt;
    }
    if (f.type == file_type::wave) {
        wave_data wave;
        std::string error;
        if (!wave_find_data(fd.get(), out.size, wave, error)) {
            sheet_error(cue, f.line, "%s: %s", out.path.c_str(), error.c_str());
            return std::nullopt;
        }
        out.offset = wave.offset;
        out.size = wave.size;
    }
    return out;
}

} // namespace cue
