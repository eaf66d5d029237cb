// Which game of the DATs a disc is, as a value: the DATs are loaded once per run; for
// each disc, its tracks give the games whose track files fit them and the stretches of
// sectors to hash; once those are hashed, the verdict names the matching game and the
// layout its files are split in, or the candidate that comes closest, track by track.
// Nothing here reads sectors or prints. Internal to discinfo.
#pragma once

#include "dat/dat.hpp"
#include "discinfo/match.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace discinfo {

// The DATs of a run, parsed once whatever the number of discs.
struct dat_set {
    std::vector<dat::loaded> dats;
    std::size_t games() const;
    // Whether some game lists a CHD (a <disk> entry).
    bool has_disks() const;
};

// Loads every name: a DAT file, a zip or 7z archive of DATs, or a folder standing for
// its .dat, .xml, .zip and .7z files in name order. False, with the file and the
// one-line reason, for the first that cannot be used.
bool load_dats(const std::vector<std::string>& names, dat_set& out, std::string& where,
               std::string& error);

// How a set splits a disc into track files.
enum class layout {
    redump, // each file from the first sector of its track's pregap (a cue sheet's set)
    gdi,    // each file from its track's first stored sector, gaps left out (GDI sets)
    chd,    // the CHD itself, a <disk> entry matched by its data SHA-1
};
const char* layout_name(layout l);

// One file of a candidate game, and what became of it.
struct file_result {
    std::size_t rom = 0; // index in the game's roms
    int track = -1;      // index in the disc's tracks; -1: not a track file
    std::size_t job = 0; // its hash job
    placed_file place;
    bool cooked = false;
    bool sized = true; // false: no place on the disc fits its size (it is not hashed)
    bool crc_ok = true, md5_ok = true, sha1_ok = true;
    bool holes = false;
    bool match() const { return sized && crc_ok && md5_ok && sha1_ok; }
};

struct candidate {
    std::size_t dat = 0;
    std::size_t game = 0;
    layout split = layout::redump;
    std::vector<file_result> files; // track files in track order where the DAT has them
    std::size_t track_files = 0;
    std::size_t matched = 0;
    bool match() const { return matched == track_files; }

    // For a game whose sizes fit no layout: where its files lie if chained from the
    // start (`forward`) or back from the end, each one's job, and whether it fits.
    bool explains = false;
    std::vector<placed_file> forward, backward;
    std::vector<bool> forward_fits, backward_fits;
    std::vector<std::size_t> forward_job, backward_job;
    std::vector<bool> odd_size; // of no whole number of sectors: wrong wherever it goes
};

// What the DATs ask of one disc: the candidates and the stretches to hash.
struct match_plan {
    std::vector<candidate> candidates;
    std::vector<hash_job> jobs; // hashed by the caller, `out` left null
};

// The games whose <disk> entry (a CHD) has the data SHA-1 `sha1`, for a CHD input whose
// reader has checked its data against the SHA-1 its header records: such a disc is that
// game whatever its track files would be.
struct disk_match {
    std::size_t dat = 0;
    std::size_t game = 0;
    const dat::disk* entry = nullptr;
};
std::vector<disk_match> match_disk(const dat_set& dats, const dat::sha1_digest& sha1);

// The games whose track files fit `d`'s tracks: in the Redump split, or, for a game it
// cannot place, the GDI split. When no game fits at all, a few games of the right
// number of track files (those whose sizes come closest) are taken to explain the miss.
// `fills` gives each track's fill_mode. When the DATs list CHDs and `d` is an input, the
// plan also reads `d`'s last stored sector, which makes a CHD's reader check its data
// against the SHA-1 its header records.
match_plan plan_matches(const dat_set& dats, const disc& d, std::span<const int> fills);

// The judgement once the plan's jobs are hashed.
struct verdict {
    bool match = false;
    // Every matching candidate; or the closest one (none when nothing came close).
    std::vector<const candidate*> shown;
    std::size_t candidates = 0; // games placed on the disc
    // When the closest candidate has every data track matching and only audio differing.
    bool audio_only = false;
    // The CHDs the DATs list whose data SHA-1 is the one `d`'s reader has checked; a match
    // too, shown before the track files' games.
    std::vector<disk_match> disks;
    dat::sha1_digest data_sha1{};
};
// A disc matches when some game matches on every track file, or lists the CHD the disc
// was read from.
verdict judge(const dat_set& dats, const disc& d, match_plan& plan);

} // namespace discinfo
