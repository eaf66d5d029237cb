// What the many-disc mode asks of DAT matching, kept narrow: the DATs loaded once per
// run, each disc's stretches to hash (hashed by the caller, in the same passes as its
// own), and the verdict once they are. Internal to discinfo.
#pragma once

#include "discinfo/match.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace discinfo {

class dat_matcher {
  public:
    // Loads every DAT (files, or folders of them). Null after "discinfo: FILE: reason"
    // on standard error.
    static std::unique_ptr<dat_matcher> load(const std::vector<std::string>& names);
    ~dat_matcher();
    dat_matcher(const dat_matcher&) = delete;
    dat_matcher& operator=(const dat_matcher&) = delete;

    // One disc's candidates; their hash jobs are appended to `jobs`.
    struct plan;
    std::shared_ptr<plan> plan_for(const disc& d, std::vector<hash_job>& jobs) const;

    struct verdict {
        bool match = false;
        std::string game;   // the matching game, or the closest candidate
        std::string layout; // how the matching game's files split the disc: redump, gdi,
                            // or chd for a CHD the DAT lists by its data SHA-1
        std::size_t matched = 0;
        std::size_t files = 0;   // track files of the game shown; 0 when none fits
        bool audio_only = false; // a miss where every data track matches
    };
    // Once `jobs` are hashed.
    verdict judge(const disc& d, plan& p, const std::vector<hash_job>& jobs) const;

  private:
    dat_matcher();
    struct state;
    std::unique_ptr<state> s_;
};

// The many-disc mode: every PATH (an image, an input or a folder of them), each disc
// verified, hashed and matched in one pass, a line per disc. Returns the exit status.
struct audit_options {
    bool verify = false;
    bool hash = false;
    bool json = false;
    std::vector<std::string> dats;
    unsigned jobs = 1;
    unsigned shard = 1, shards = 1; // keep discs k with k mod shards == shard - 1
    std::vector<std::string> paths;
};
int audit(const audit_options& o);

} // namespace discinfo
