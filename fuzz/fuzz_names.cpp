// The collection mode's scan of the data-file names in a cue sheet, TOC file or GDI
// descriptor (the first byte picks which). Every name found lies in the descriptor's
// folder or is absolute, is bounded in length, and there are never more names than
// bytes.
#include "collection/recognise.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    using collection::kind;
    constexpr kind kinds[] = {kind::cue, kind::toc, kind::gdi};
    const kind k = kinds[data[0] % 3];
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream(
        fmemopen(text.empty() ? nullptr : text.data(), text.size(), "rb"), std::fclose);
    if (!stream) {
        return 0;
    }
    const std::string path = "dir/disc";
    const collection::named_files named = collection::data_files_in(k, stream.get(), path);
    if (named.paths.size() != named.written.size() || named.paths.size() > size) {
        std::abort();
    }
    for (std::size_t i = 0; i < named.paths.size(); ++i) {
        const std::string& p = named.paths[i];
        if (named.written[i].size() > 4096 || (!p.starts_with("dir/") && !p.starts_with("/"))) {
            std::abort();
        }
    }
    return 0;
}
