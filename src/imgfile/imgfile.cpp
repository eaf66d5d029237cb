// The conversion driver: recognises the input through the input format table, lets
// the matching reader fill the track list, plans the layout and writes the image.
#include "imgfile/imgfile.hpp"

#include "archive/archive.hpp"
#include "bare/bare.hpp"
#include "ccd/ccd.hpp"
#include "cdi/cdi.hpp"
#include "chd/chd.hpp"
#include "cue/cue.hpp"
#include "ecm/ecm.hpp"
#include "gdi/gdi.hpp"
#include "imgfile/layout.hpp"
#include "imgfile/output.hpp"
#include "imgfile/planned.hpp"
#include "mds/mds.hpp"
#include "msg/msg.hpp"
#include "nrg/nrg.hpp"
#include "toc/toc.hpp"
#include "track/source.hpp"
#include "track/track.hpp"

#include <array>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

struct input_format {
    const char* name;
    bool binary; // "rb" when true, text mode "r" otherwise
    bool (*check_file)(std::FILE* stream);
    bool (*parse_and_add_tracks)(track_list& tracks, std::FILE* stream, const char* path);
};

// Tried in this order: the two image layouts by their trailing bytes, the text
// descriptors by their first bytes, a CHD and then a zip or 7z archive by their magic,
// then bare sectors by their size and content. A TOC file comes after the cue sheet: one
// that opens with a cue command stays the cue reader's. Descriptors added later come last, so that
// nothing an earlier row recognises changes hands.
constexpr std::array<input_format, 12> formats{{
    {"Nero", true, nrg_check_file, nrg_parse_and_add_tracks},
    {"DiscJuggler", true, cdi_check_file, cdi_parse_and_add_tracks},
    {"GDI", false, gdi_check_file, gdi_parse_and_add_tracks},
    {"CUE", false, cue_check_file, cue_parse_and_add_tracks},
    {"TOC", false, toc_check_file, toc_parse_and_add_tracks},
    {"CHD", true, chd_check_file, chd_parse_and_add_tracks},
    {"zip or 7z archive", true, archive_check_file, archive_parse_and_add_tracks},
    {"plain ISO 9660", true, iso_check_file, iso_parse_and_add_tracks},
    {"plain UDF", true, udf_check_file, iso_parse_and_add_tracks},
    {"raw sector", true, raw_check_file, raw_parse_and_add_tracks},
    {"CloneCD", false, ccd_check_file, ccd_parse_and_add_tracks},
    {"Media Descriptor", true, mds_check_file, mds_parse_and_add_tracks},
}};

// Empties the track list however the run ends, closing no stream before its tracks go.
struct track_list_guard {
    explicit track_list_guard(track_list& list) : tracks(list) {}
    track_list_guard(const track_list_guard&) = delete;
    track_list_guard& operator=(const track_list_guard&) = delete;
    ~track_list_guard() { track_delete_all(tracks); }
    track_list& tracks;
};

// Opening the output with "wb" empties it: refuse an output that is the input image
// or one of the data files it names, under whatever path or link it is reached.
bool output_spares_inputs(const track_list& tracks, const char* inpath, const char* outpath) {
    // In reading order, each once.
    std::vector<std::string> inputs{inpath};
    std::set<std::string> seen{inpath};
    const auto add = [&](const std::string& path) {
        if (seen.insert(path).second) {
            inputs.push_back(path);
        }
    };
    for (const track* t = tracks.first(); t != nullptr; t = t->next) {
        for (const auto& s : t->stretches) {
            if (const std::string* path = s.source ? s.source->data_file() : nullptr) {
                add(*path);
            }
        }
    }
    for (const auto& input : inputs) {
        std::error_code ec;
        if (std::filesystem::equivalent(outpath, input, ec)) {
            msg_error("Output file \"%s\" is the input file \"%s\"; refusing to overwrite it\n",
                      outpath, input.c_str());
            return false;
        }
    }
    return true;
}

// Whether the input given as an ECM file opens with the ECM magic. Unreadable
// files are left to the format table, which reports them.
bool packed_as_ecm(const char* inpath) {
    const file_ptr f(std::fopen(inpath, "rb"));
    std::array<std::uint8_t, 4> head{};
    return f && std::fread(head.data(), 1, head.size(), f.get()) == head.size() &&
           ecm::signature(head);
}

// Creates the output, writes the image and puts it in place once every byte is written
// and the input was found whole (`unpacked`, when the input is an ECM file, checks
// what it decoded against its checksum).
bool write_output(const conversion& c, const char* outpath, ecm::stream* unpacked) {
    const stream_buffer buffer = stream_buffer_create();
    if (!buffer) {
        return false;
    }
    imgfile_output out; // declared after its buffer, so closed before the buffer goes
    if (!out.open(outpath)) {
        return false;
    }
    std::setvbuf(out.stream(), buffer.get(), _IOFBF, stream_buffer_size);
    if (!imgfile_convert(c.tracks, out.stream(), c.layout, outpath) ||
        (unpacked != nullptr && !unpacked->verify()) || !out.commit()) {
        return false;
    }
    msg_info("Conversion complete\n");
    return true;
}

// The conversion itself, on the console bound to the calling thread.
bool convert_bound(conversion& c, const char* inpath, const char* outpath) {
    if (!imgfile_seekable_input(inpath) || !imgfile_output_acceptable(outpath)) {
        return false;
    }
    input_hold h; // declared before the tracks' guard, so closed after the tracks go
    const track_list_guard guard{c.tracks};
    return imgfile_read_input(c, inpath, h) && output_spares_inputs(c.tracks, inpath, outpath) &&
           write_output(c, outpath, h.unpacked.get());
}

} // namespace

// Opening a pipe would wait for a writer that may never come, and every layout needs
// to seek anyway.
bool imgfile_seekable_input(const char* inpath) {
    std::error_code ec;
    const auto type = std::filesystem::status(inpath, ec).type();
    if (type == std::filesystem::file_type::fifo || type == std::filesystem::file_type::socket) {
        msg_error("%s: %s\n", inpath, "Not a seekable file");
        return false;
    }
    return true;
}

// Recognises the input, lets its reader fill `c.tracks` and plans the layout. The
// streams the tracks read stay open in `h`.
bool imgfile_read_input(conversion& c, const char* inpath, input_hold& h) {
    h.buffer = stream_buffer_create();
    if (!h.buffer) {
        return false;
    }
    // An ECM file is decoded on the fly, and its content recognised as any input is.
    if (packed_as_ecm(inpath)) {
        h.unpacked = ecm::stream::open(inpath);
        if (!h.unpacked) {
            return false;
        }
    }
    const auto open_for = [&](const input_format& row) {
        h.in.reset(h.unpacked ? h.unpacked->make_stream()
                              : std::fopen(inpath, row.binary ? "rb" : "r"));
        if (!h.in) {
            msg_perror(inpath);
            return false;
        }
        std::setvbuf(h.in.get(), h.buffer.get(), _IOFBF, stream_buffer_size);
        return true;
    };
    const input_format* format = nullptr;
    // An input with an archive's first bytes that opens as no archive is left to the
    // later rows, and read as an archive (to report why it fails) only if none takes it.
    const input_format* unopened_archive = nullptr;
    for (const auto& row : formats) {
        if (!open_for(row)) {
            return false;
        }
        if (row.check_file(h.in.get())) {
            if (row.parse_and_add_tracks != archive_parse_and_add_tracks || h.unpacked ||
                archive::opens(inpath)) {
                format = &row;
                break;
            }
            unopened_archive = &row;
        }
        h.in.reset();
    }
    if (format == nullptr && unopened_archive != nullptr) {
        if (!open_for(*unopened_archive)) {
            return false;
        }
        format = unopened_archive;
    }
    if (format == nullptr) {
        msg_error("Unrecognized input file \"%s\"\n", inpath);
        return false;
    }

    std::rewind(h.in.get());
    msg_info("Input appears to be a %s file%s\n", format->name,
             h.unpacked ? " packed with ECM" : "");
    if (!c.archive_disc.empty() && format->parse_and_add_tracks != archive_parse_and_add_tracks) {
        msg_error("%s: not a zip or 7z archive, so it holds no disc \"%s\"\n", inpath,
                  c.archive_disc.c_str());
        return false;
    }
    const bool parsed = c.archive_disc.empty()
                            ? format->parse_and_add_tracks(c.tracks, h.in.get(), inpath)
                            : archive_parse_disc(c.tracks, inpath, c.archive_disc);
    return parsed && imgfile_plan_layout(c.tracks, c.layout);
}

bool imgfile_create_from_source(conversion& c, const char* inpath, const char* outpath) {
    const msg_scope bind(c.console);
    return convert_bound(c, inpath, outpath);
}

bool imgfile_create_from_source(const char* inpath, const char* outpath) {
    conversion c;
    c.console.sink = msg_current().sink;
    return imgfile_create_from_source(c, inpath, outpath);
}
