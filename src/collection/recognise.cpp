#include "collection/recognise.hpp"

#include "archive/archive.hpp"
#include "bare/bare.hpp"
#include "ccd/ccd.hpp"
#include "cdi/cdi.hpp"
#include "chd/chd.hpp"
#include "cue/cue.hpp"
#include "ecm/ecm.hpp"
#include "gdi/gdi.hpp"
#include "mds/mds.hpp"
#include "nrg/nrg.hpp"
#include "platform/paths.hpp"
#include "toc/toc.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <string_view>

namespace collection {

namespace {

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

struct row {
    kind k;
    bool (*check_file)(std::FILE* stream);
};

bool ecm_check(std::FILE* stream) {
    std::array<std::uint8_t, 4> head{};
    return std::fread(head.data(), 1, head.size(), stream) == head.size() && ecm::signature(head);
}

// The converter's input-format order, with the archive row where it sits among them
// (after the image rows, before bare sectors). An ECM file is a disc whatever it packs.
constexpr std::array<row, 13> rows{{
    {kind::image, ecm_check},
    {kind::image, nrg_check_file},
    {kind::image, cdi_check_file},
    {kind::gdi, gdi_check_file},
    {kind::cue, cue_check_file},
    {kind::toc, toc_check_file},
    {kind::image, chd_check_file},
    {kind::archive, archive_check_file},
    {kind::image, iso_check_file},
    {kind::image, udf_check_file},
    {kind::image, raw_check_file},
    {kind::ccd, ccd_check_file},
    {kind::mds, mds_check_file},
}};

// Characters of a descriptor read one at a time; lines and names longer than any real
// one are cut, so memory stays bounded whatever the file holds.
constexpr std::size_t max_word = 4096;

bool is_space(int c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return upper(x) == upper(y); });
}

// Splits text into words: bare ones end at white space (and, when `toc`, at the
// characters that end a TOC token), quoted ones at the next double quote. `quoted` tells
// which. A TOC file's "//" comments are skipped.
class words {
  public:
    words(std::FILE* stream, bool toc) : stream_(stream), toc_(toc) {}

    bool next(std::string& word, bool& quoted, bool& line_start) {
        word.clear();
        line_start = false;
        int c = get();
        for (;;) {
            if (c == EOF) {
                return false;
            }
            if (c == '\n') {
                line_start = true;
            } else if (toc_ && c == '/' && peek() == '/') {
                while (c != EOF && c != '\n') {
                    c = get();
                }
                continue; // at the line end, or the end of the file
            } else if (!is_space(c) && !(toc_ && (c == '{' || c == '}'))) {
                break;
            }
            c = get();
        }
        quoted = c == '"';
        if (quoted) {
            for (c = get(); c != EOF && c != '"'; c = get()) {
                keep(word, c);
            }
            return true;
        }
        for (; c != EOF && !is_space(c) && !(toc_ && (c == '"' || c == '{' || c == '}'));
             c = get()) {
            keep(word, c);
        }
        if (c != EOF) {
            std::ungetc(c, stream_);
        }
        return true;
    }

  private:
    int get() { return std::fgetc(stream_); }
    int peek() {
        const int c = std::fgetc(stream_);
        if (c != EOF) {
            std::ungetc(c, stream_);
        }
        return c;
    }
    static void keep(std::string& word, int c) {
        if (word.size() < max_word) {
            word += static_cast<char>(c);
        }
    }

    std::FILE* stream_;
    bool toc_;
};

// The descriptor's folder, with its '/', or "" for a bare name.
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.find_last_of(platform::folder_separators);
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// `path` without its extension.
std::string without_extension(const std::string& path) {
    const std::size_t dot = path.rfind('.');
    const std::size_t slash = path.find_last_of(platform::folder_separators);
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        return path.substr(0, dot);
    }
    return path;
}

// As cue sheets and media descriptors join a name: Windows separators turned, an
// absolute name kept.
std::string joined(const std::string& descriptor, std::string name) {
    std::replace(name.begin(), name.end(), '\\', '/');
    return platform::is_absolute(name) ? name : folder_of(descriptor) + name;
}

// FILE "name" TYPE, the first word of a line (after a byte-order mark on the first).
void cue_names(std::FILE* stream, const std::string& path, named_files& out) {
    std::array<unsigned char, 3> bom{};
    if (std::fread(bom.data(), 1, bom.size(), stream) != bom.size() ||
        bom != std::array<unsigned char, 3>{0xEF, 0xBB, 0xBF}) {
        std::rewind(stream);
    }
    words in(stream, false);
    std::string word;
    bool quoted = false;
    bool line_start = false;
    bool first = true;
    bool after_file = false;
    while (in.next(word, quoted, line_start)) {
        if (after_file && !line_start && !word.empty()) {
            out.paths.push_back(joined(path, word));
            out.written.push_back(word);
        }
        after_file = (first || line_start) && !quoted && iequals(word, "FILE");
        first = false;
    }
    if (out.paths.size() == 1) {
        out.single_fallback = without_extension(path) + ".bin";
    }
}

// FILE, AUDIOFILE and DATAFILE each followed by a quoted name.
void toc_names(std::FILE* stream, const std::string& path, named_files& out) {
    words in(stream, true);
    std::string word;
    bool quoted = false;
    bool line_start = false;
    bool after_file = false;
    while (in.next(word, quoted, line_start)) {
        if (after_file && quoted) {
            out.paths.push_back(joined(path, word));
            out.written.push_back(word);
        }
        after_file = !quoted && (word == "FILE" || word == "AUDIOFILE" || word == "DATAFILE");
    }
}

// A count, then per entry: number, LBA, control, sector size, name, offset. Names are
// taken as written after the descriptor's folder, as the GDI reader does.
void gdi_names(std::FILE* stream, const std::string& path, named_files& out) {
    words in(stream, false);
    std::string word;
    bool quoted = false;
    bool line_start = false;
    if (!in.next(word, quoted, line_start)) {
        return;
    }
    for (unsigned field = 0; in.next(word, quoted, line_start); field = (field + 1) % 6) {
        if (field == 4) {
            out.paths.push_back(folder_of(path) + word);
            out.written.push_back(word);
        }
    }
}

} // namespace

bool is_descriptor(kind k) {
    return k == kind::cue || k == kind::gdi || k == kind::toc || k == kind::ccd || k == kind::mds;
}

kind recognise(const std::string& path) {
    // As the converter does: an archive's first bytes in a file that opens as no archive
    // leave it to the later rows, and it is an archive only if none takes it.
    bool unopened_archive = false;
    for (const row& r : rows) {
        const file_ptr f(std::fopen(path.c_str(), "rb"));
        if (!f) {
            return kind::none;
        }
        if (r.check_file(f.get())) {
            if (r.k != kind::archive || archive::opens(path)) {
                return r.k;
            }
            unopened_archive = true;
        }
    }
    return unopened_archive ? kind::archive : kind::none;
}

named_files data_files_named(kind k, const std::string& path) {
    named_files out;
    const std::string stem = without_extension(path);
    switch (k) {
    case kind::ccd:
        out.paths = {stem + ".img", stem + ".sub"};
        break;
    case kind::mds:
        out.paths = {stem + ".mdf"};
        break;
    case kind::cue:
    case kind::toc:
    case kind::gdi:
        break;
    default:
        return out;
    }
    if (!out.paths.empty()) {
        for (const std::string& p : out.paths) {
            out.written.push_back(p.substr(folder_of(p).size()));
        }
        return out;
    }
    const file_ptr f(std::fopen(path.c_str(), "rb"));
    return f ? data_files_in(k, f.get(), path) : out;
}

named_files data_files_in(kind k, std::FILE* stream, const std::string& path) {
    named_files out;
    if (k == kind::cue) {
        cue_names(stream, path, out);
    } else if (k == kind::toc) {
        toc_names(stream, path, out);
    } else if (k == kind::gdi) {
        gdi_names(stream, path, out);
    }
    return out;
}

} // namespace collection
