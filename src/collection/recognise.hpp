// What a file of a collection is: a descriptor that names data files, an image that
// stands alone, an archive, or none of these. Recognised by content, in the order the
// converter tries its input formats, so that a file is taken here for what a
// conversion of it would read.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace collection {

enum class kind {
    none,    // not a disc
    cue,     // cue sheet
    gdi,     // GDI descriptor
    toc,     // TOC file
    ccd,     // CloneCD descriptor
    mds,     // media descriptor
    image,   // an image that holds its sectors itself (Nero, DiscJuggler, CHD, ISO, raw, ECM)
    archive, // a zip or 7z archive
};

bool is_descriptor(kind k);

// The kind of the regular file `path`; `none` when it cannot be read.
kind recognise(const std::string& path);

// The data files a descriptor of kind `k` names, as paths a conversion would try first
// (joined to the descriptor's folder unless absolute). `single_fallback` is set to the
// stand-in a cue sheet with a single FILE also accepts (its own name with ".bin").
struct named_files {
    std::vector<std::string> paths;
    std::vector<std::string> written; // each name as the descriptor wrote it
    std::string single_fallback;
};
named_files data_files_named(kind k, const std::string& path);
// The same for a cue sheet, TOC file or GDI descriptor at `path` already open on `stream`.
named_files data_files_in(kind k, std::FILE* stream, const std::string& path);

} // namespace collection
