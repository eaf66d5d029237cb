// Matching an image against a DAT game's track files: where each file lies on the
// image, and the hashes of many stretches of sectors taken together, in a pass over the
// file on each of two cores.
// Internal to discinfo.
#pragma once

#include "discinfo/disc.hpp"

#include "hash/hash.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace discinfo {

// One track file placed on the image: the sectors from `first` on, `pregap` of them
// ahead of its track's INDEX 01.
struct placed_file {
    std::uint32_t first = 0; // FAD
    std::uint32_t sectors = 0;
    std::uint32_t pregap = 0;
};

// Places files of `sectors` sectors each, in track order, on the tracks of `d`. Within
// one session (or one area of a disc with two TOCs) the files follow one another, each
// holding its track's stored pregap ahead of INDEX 01. The first file of the first
// session starts at its INDEX 01; the last session ends at the lead-out, which fixes
// its pregaps from the last file backwards; every other session starts at its first
// INDEX 01 and runs forwards. False when the files do not fit: another count than the
// image's tracks, a negative pregap, a file that does not reach its own INDEX 01 or
// reaches into another's, or one that leaves the addresses a disc can have.
bool place(const disc& d, std::span<const std::uint64_t> sectors, std::vector<placed_file>& out);

// Places files in the GDI split, as GDI sets hold a disc: a GDI descriptor knows no
// pregaps, so each file starts where its track does, at INDEX 01, and may end before the
// next track's first stored sector, the rest being a gap no file stores (the gap ahead
// of a GD-ROM's second track, pauses stripped from audio). False when a file runs into
// the next track or the count is not the image's.
bool place_gdi(const disc& d, std::span<const std::uint64_t> sectors,
               std::vector<placed_file>& out);

// The files of the split above chained one after another from the start of each session
// or area (`backward` false), or, in the last one, back from the lead-out (`backward`
// true), whether or not their sizes fit: where each file would lie if every file before
// it (or after it) had its right size. `fits[i]` says whether file i lies where a file
// can (ahead of its INDEX 01 by less than its size, inside the addresses a disc has).
// What a miss is explained with.
void chain(const disc& d, std::span<const std::uint64_t> sectors, bool backward,
           std::vector<placed_file>& out, std::vector<bool>& fits);

// Sectors of [first, first + count) that the image does not store.
std::uint64_t holes_in(const disc& d, std::uint32_t first, std::uint32_t count);

// What a data track's unstored sectors are made as: 0 silence, 1 empty Mode 1 sectors,
// 2 empty Mode 2 Form 1 sectors; from the mode byte of the track's first stored sector.
int fill_mode(const disc& d, const disc_track& t);

// A stretch of sectors to hash and perhaps write out.
struct hash_job {
    std::uint32_t first = 0; // FAD
    std::uint32_t sectors = 0;
    bool cooked = false;      // the 2048 bytes of user data of each sector, not all 2352
    int fill = 0;             // how unstored sectors are made (see fill_mode)
    std::FILE* out = nullptr; // the hashed bytes are also written here when set

    // Results.
    std::uint32_t crc = 0;
    std::array<std::uint8_t, 16> md5{};
    std::array<std::uint8_t, 20> sha1{};
    bool holes = false; // some sectors were made, not read
};

// Sees stored sectors of the disc in address order, `n` raw sectors from `fad` on, on one
// thread at a time; false stops the pass (with the reason in `error`).
using sector_watch =
    std::function<bool(std::uint32_t fad, const std::uint8_t* sectors, std::uint32_t n)>;

// MD5 of the image's sectors from the first track's INDEX 01 on, taken on a thread of
// its own while the caller does other work (loading DATs). Every game placed on an
// image has its first track file start there, so each job of `hash_jobs` that starts
// there takes over the longest stretch hashed that it holds instead of hashing it
// again. It stops at the next track's INDEX 01 (the first file ends before it), at the
// end of the sectors stored there, or when `hash_jobs` (or the destructor) stops it;
// a reading error just ends it early.
class md5_head_start {
  public:
    explicit md5_head_start(const disc& d);
    ~md5_head_start();
    md5_head_start(const md5_head_start&) = delete;
    md5_head_start& operator=(const md5_head_start&) = delete;

  private:
    friend bool hash_jobs(const disc&, std::vector<hash_job>&, std::string&, md5_head_start*,
                          const sector_watch*);
    void finish();

    std::uint32_t first_ = 0;         // FAD
    std::vector<hashing::md5> steps_; // the state after each step of sectors from `first_` on
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// CRC32, MD5 and SHA-1 of every job: two passes over the image `f`, one on a thread of
// its own, the other on the caller's, the jobs' hashes shared out between them by cost;
// in each pass a stored sector is read once whatever the number of jobs holding it.
// `head`, when given, is stopped and its MD5 taken over. `watch`, when given, is shown
// every stored sector of the data regions in the same passes, so that checking them costs
// no read of its own. False, with the reason in `error`, when reading or writing fails.
bool hash_jobs(const disc& d, std::vector<hash_job>& jobs, std::string& error,
               md5_head_start* head = nullptr, const sector_watch* watch = nullptr);

} // namespace discinfo
