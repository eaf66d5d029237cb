// Disc addresses of a cue sheet. The stored sectors of all data files, in sheet order,
// are cut at every INDEX into runs; each run belongs to the track of the INDEX that
// starts it (sectors of a file ahead of its first INDEX go with that INDEX), and lies
// before or after that track's INDEX 01. Walking the tracks in order, a disc address
// cursor then lays out, per track: its PREGAP (generated), its runs, its POSTGAP
// (generated). The cursor jumps at a session's first track (lead-out, lead-in and
// pregap) and at the file that opens a GD-ROM's high-density area (LBA 45000).
#include "cue/build.hpp"

#include "cue/datafile.hpp"
#include "track/source.hpp"
#include "track/track.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <vector>

namespace cue {

namespace {

constexpr std::uint32_t fad_of_lba0 = 150;
constexpr std::uint64_t high_density_lba = 45000;
// The cursor stays below this, so every address and count fits its 32-bit field.
constexpr std::uint64_t max_lba = 0xFFFFFF;

struct mode_layout {
    sector_format format; // of a stored sector
    std::uint32_t stride; // bytes one stored sector occupies in its file
    sector_format gap;    // of a generated sector
    bool data;
};

// By track_mode. Generated sectors of a data track are empty sectors of its mode;
// those of an audio track are silence.
constexpr std::array<mode_layout, 8> layouts{{
    {SECTOR_RAW_2352, 2352, SECTOR_RAW_2352, false},            // AUDIO
    {SECTOR_RAW_2352, 2448, SECTOR_RAW_2352, false},            // CDG: subcode dropped
    {SECTOR_MODE_1_2048, 2048, SECTOR_MODE_1_2048, true},       // MODE1/2048
    {SECTOR_RAW_2352, 2352, SECTOR_MODE_1_2048, true},          // MODE1/2352
    {SECTOR_MODE_2_2336, 2336, SECTOR_MODE_2_2336, true},       // MODE2/2336
    {SECTOR_RAW_2352, 2352, SECTOR_MODE_2_2336, true},          // MODE2/2352
    {SECTOR_XA_FORM_1_2048, 2048, SECTOR_XA_FORM_1_2048, true}, // MODE2/2048
    {SECTOR_XA_FORM_2_2324, 2324, SECTOR_XA_FORM_2_2324, true}, // MODE2/2324
}};

static_assert(layouts[static_cast<std::size_t>(track_mode::mode2_2324)].stride == 2324);
static_assert(layouts[static_cast<std::size_t>(track_mode::cdg)].stride == 2352 + 96);

const mode_layout& layout_of(track_mode m) {
    return layouts[static_cast<std::size_t>(m)];
}

// Stored sectors of a run in one file: the format depends on the file as well, since a
// MOTOROLA file holds its audio samples big-endian.
sector_format stored_format(track_mode m, file_type type) {
    const mode_layout& l = layout_of(m);
    return !l.data && type == file_type::motorola ? SECTOR_SWAP_2352 : l.format;
}

struct run {
    std::size_t track = 0;
    std::size_t file = 0;
    std::uint64_t byte = 0; // position of its first sector in the data file
    std::uint64_t sectors = 0;
    bool pregap = false;  // lies before the track's INDEX 01
    bool index01 = false; // begins at the track's INDEX 01
};

// Cuts the files into runs; checks every INDEX against the size of its file.
bool cut_runs(const char* cue, const sheet& s, const std::vector<data_file>& files,
              std::vector<run>& runs) {
    std::uint64_t byte = 0; // where the next run of the current file begins
    std::vector<bool> warned(files.size());
    for (std::size_t i = 0; i < s.indexes.size(); ++i) {
        const sheet_index& x = s.indexes[i];
        const data_file& f = files[x.file];
        const std::uint64_t end = f.offset + f.size;
        const std::uint32_t stride = layout_of(s.tracks[x.track].mode).stride;
        if (i == 0 || s.indexes[i - 1].file != x.file) {
            byte = f.offset;
            if (x.position != 0) {
                // The sectors ahead of a file's first INDEX go with it.
                runs.push_back({x.track, x.file, byte, x.position, x.number <= 1, false});
                byte += std::uint64_t{x.position} * stride;
            }
        }
        if (byte > end) {
            sheet_error(cue, x.line, "INDEX %02u lies beyond the end of its FILE (%s)", x.number,
                        f.path.c_str());
            return false;
        }
        const bool last_in_file = i + 1 == s.indexes.size() || s.indexes[i + 1].file != x.file;
        const std::uint64_t sectors =
            last_in_file ? (end - byte) / stride : s.indexes[i + 1].position - x.position;
        runs.push_back({x.track, x.file, byte, sectors, x.number == 0, x.number == 1});
        byte += sectors * stride;
        // Bytes behind the last whole sector: a cut copy or a padded one; the sectors
        // before them are still good.
        if (last_in_file && byte != end && !warned[x.file]) {
            warned[x.file] = true;
            msg_warning("%s:%u: %s: ignoring %llu bytes after the last whole sector\n", cue,
                        s.files[x.file].line, f.path.c_str(),
                        static_cast<unsigned long long>(end - byte));
        }
    }
    return true;
}

// Sources of stored sectors, shared by the runs of one data file read at one stride
// (whichever FILE lines name it), so that a file is opened once however many runs it
// holds.
class source_cache {
  public:
    // The source that holds the sector at `byte` of the file at `path`, and that
    // sector's number in it.
    std::shared_ptr<sector_source> get(const data_file& f, std::uint64_t byte, std::uint32_t stride,
                                       std::uint64_t& first) {
        entry& e = open_[f.path];
        if (!e.source || e.stride != stride || byte < e.base || (byte - e.base) % stride != 0) {
            e = {f.packed ? f.packed(byte, stride) : source_from_path(f.path, byte, stride), byte,
                 stride};
        }
        first = (byte - e.base) / stride;
        return e.source;
    }

  private:
    struct entry {
        std::shared_ptr<sector_source> source;
        std::uint64_t base = 0;
        std::uint32_t stride = 0;
    };
    std::map<std::string, entry> open_;
};

// Appends sectors to the track, extending its last stretch when they continue it, so
// that a stored pregap and the sectors after it stay one stretch of one file.
bool add_sectors(track* t, sector_format format, const std::shared_ptr<sector_source>& source,
                 std::uint64_t first, std::uint32_t count, bool pregap) {
    if (count == 0) {
        return true;
    }
    if (!t->stretches.empty()) {
        track_stretch& last = t->stretches.back();
        if (last.source == source && last.format == format &&
            (!source || last.first + last.sectors == first)) {
            last.sectors += count;
            (pregap ? t->pregap : t->sectors) += count;
            return true;
        }
    }
    return track_add_stretch(t, format, source, first, count, pregap);
}

class builder {
  public:
    builder(track_list& tracks, const char* cue, const sheet& s,
            const std::vector<data_file>& files, const std::vector<run>& runs)
        : tracks_(tracks), cue_(cue), s_(s), files_(files), runs_(runs) {}

    bool build() {
        std::size_t r = 0;
        for (std::size_t k = 0; k < s_.tracks.size(); ++k) {
            const std::size_t begin = r;
            while (r < runs_.size() && runs_[r].track == k) {
                ++r;
            }
            if (!add_track(k, begin, r)) {
                return false;
            }
        }
        return true;
    }

  private:
    bool advance(const sheet_track& st, std::uint64_t sectors) {
        cursor_ += sectors;
        if (cursor_ > max_lba) {
            sheet_error(cue_, st.line, "Track %02u ends beyond the largest disc address",
                        st.number);
            return false;
        }
        return true;
    }

    // Where the track's first sector goes, when a session or the high-density area
    // fixes it rather than the track before.
    bool place(std::size_t k, std::size_t begin, std::size_t end) {
        const sheet_track& st = s_.tracks[k];
        std::uint64_t carried = st.pregap;
        for (std::size_t i = begin; i < end; ++i) {
            carried += runs_[i].pregap ? runs_[i].sectors : 0;
        }
        if (k > 0 && st.session != s_.tracks[k - 1].session) {
            const sheet_session& before = s_.sessions[st.session - 2u];
            const sheet_session& now = s_.sessions[st.session - 1u];
            if (carried > now.pregap) {
                sheet_error(cue_, st.line,
                            "Track %02u: its pregap of %llu sectors is longer than the "
                            "session's pregap of %u",
                            st.number, static_cast<unsigned long long>(carried), now.pregap);
                return false;
            }
            const std::uint64_t gap =
                std::uint64_t{before.lead_out} + now.lead_in + now.pregap - carried;
            if (!advance(st, gap)) {
                return false;
            }
        }
        // The file that opens the high-density area begins there; the tracks after
        // its first follow as usual.
        const bool opens_file =
            begin < end && (begin == 0 || runs_[begin - 1].file != runs_[begin].file);
        if (opens_file && s_.files[runs_[begin].file].high_density) {
            const sheet_file& f = s_.files[runs_[begin].file];
            if (st.pregap > high_density_lba || cursor_ > high_density_lba - st.pregap) {
                sheet_error(cue_, f.line,
                            "The high-density area begins at LBA 45000, but the disc "
                            "before it reaches LBA %llu",
                            static_cast<unsigned long long>(cursor_ + st.pregap));
                return false;
            }
            cursor_ = high_density_lba - st.pregap;
        }
        return true;
    }

    bool add_track(std::size_t k, std::size_t begin, std::size_t end) {
        const sheet_track& st = s_.tracks[k];
        const mode_layout& layout = layout_of(st.mode);
        if (!place(k, begin, end)) {
            return false;
        }
        track* const t = track_create(tracks_);
        if (t == nullptr) {
            return false;
        }
        t->number = st.number;
        t->ctrl = static_cast<std::uint8_t>((layout.data ? 4 : 0) | st.flags);
        t->toc = st.high_density ? 1 : 0;
        t->session = static_cast<std::uint8_t>(st.session - 1);
        t->format = layout.format;
        t->sector_size = layout.stride;

        if (!advance(st, st.pregap) ||
            !add_sectors(t, layout.gap, nullptr, 0, st.pregap, /*pregap=*/true)) {
            return false;
        }
        for (std::size_t i = begin; i < end; ++i) {
            const run& x = runs_[i];
            const data_file& f = files_[x.file];
            if (x.index01) {
                t->fad = static_cast<std::uint32_t>(cursor_) + fad_of_lba0;
            }
            const std::uint64_t before = cursor_;
            if (!advance(st, x.sectors)) {
                return false;
            }
            std::uint64_t first = 0;
            const auto source = sources_.get(f, x.byte, layout.stride, first);
            if (!source ||
                !add_sectors(t, stored_format(st.mode, s_.files[x.file].type), source, first,
                             static_cast<std::uint32_t>(cursor_ - before), x.pregap)) {
                return false;
            }
        }
        return advance(st, st.postgap) &&
               add_sectors(t, layout.gap, nullptr, 0, st.postgap, /*pregap=*/false);
    }

    track_list& tracks_;
    const char* cue_;
    const sheet& s_;
    const std::vector<data_file>& files_;
    const std::vector<run>& runs_;
    source_cache sources_;
    std::uint64_t cursor_ = 0; // LBA of the next sector
};

} // namespace

bool build_tracks(track_list& tracks, const char* cue, const sheet& s) {
    std::vector<data_file> files;
    std::vector<run> runs;
    try {
        files.reserve(s.files.size());
        folder_listings folders;
        for (const auto& f : s.files) {
            auto found = find_data_file(cue, f, s.files.size() == 1, folders);
            if (!found) {
                return false;
            }
            files.push_back(std::move(*found));
        }
        runs.reserve(s.indexes.size() + s.files.size());
        if (!cut_runs(cue, s, files, runs)) {
            return false;
        }
        // Gaps alone make no disc.
        if (std::all_of(runs.begin(), runs.end(), [](const run& r) { return r.sectors == 0; })) {
            sheet_error(cue, s.files.front().line, "The data files hold no sectors");
            return false;
        }
        return builder(tracks, cue, s, files, runs).build();
    } catch (const std::bad_alloc&) {
        msg_oom();
        return false;
    }
}

} // namespace cue
