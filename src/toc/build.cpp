// Disc addresses of a TOC file. A track's sources are concatenated into one stream of
// bytes, cut into blocks of the track's size (with its sub-channel bytes, which are
// dropped); a last partial block is padded with zeros. Track 1 starts at LBA 0, each
// later track where the one before ends; index 1 lies START blocks into the track, and
// the blocks before it are the track's pregap, stored or generated alike.
//
// Blocks that lie whole in one file, or whole in generated zeros, become stretches of
// that file or generated sectors of the track's mode. A block that straddles two sources
// (or ends a track short) is put together from its pieces when it is read. FLAC and ECM
// files are read as the bytes they decode to, whole blocks and pieces alike.
#include "toc/build.hpp"

#include "cue/datafile.hpp"
#include "fileio/locate.hpp"
#include "track/source.hpp"
#include "track/track.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <tuple>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace toc {

namespace {

constexpr std::uint32_t fad_of_lba0 = 150;
// The cursor stays below this, so every address and count fits its 32-bit field.
constexpr std::uint64_t max_lba = 0xFFFFFF;
constexpr std::uint32_t sample_size = 4;

struct mode_layout {
    sector_format stored; // of a block read from a file
    sector_format gap;    // of a generated block
    bool data;
};

mode_layout layout_of(track_mode m) {
    switch (m) {
    case track_mode::audio:
        return {SECTOR_RAW_2352, SECTOR_RAW_2352, false};
    case track_mode::mode0:
    case track_mode::mode1:
        return {SECTOR_MODE_1_2048, SECTOR_MODE_1_2048, true};
    case track_mode::mode1_raw:
        return {SECTOR_RAW_2352, SECTOR_MODE_1_2048, true};
    case track_mode::mode2:
    case track_mode::mode2_form_mix:
        // A mixed-form block holds its subheader, EDC and parity: kept as they are.
        return {SECTOR_MODE_2_2336, SECTOR_MODE_2_2336, true};
    case track_mode::mode2_form1:
        return {SECTOR_XA_FORM_1_2048, SECTOR_XA_FORM_1_2048, true};
    case track_mode::mode2_form2:
        return {SECTOR_XA_FORM_2_2324, SECTOR_XA_FORM_2_2324, true};
    case track_mode::mode2_raw:
        return {SECTOR_RAW_2352, SECTOR_MODE_2_2336, true};
    }
    return {SECTOR_RAW_2352, SECTOR_RAW_2352, false};
}

// A run of a track's byte stream: bytes of a data file, or zeros.
struct piece {
    const cue::data_file* file = nullptr; // null: zeros
    std::uint64_t byte = 0;               // where the run begins in the file
    std::uint64_t size = 0;
    bool swap = false; // audio samples to be byte-swapped into the image's order
};

// Part of a straddling block.
struct fragment {
    std::size_t file = 0; // into the source's files; none (zeros) when beyond them
    std::uint64_t byte = 0;
    std::uint32_t size = 0;
    bool swap = false;
};

// The straddling blocks of one track, numbered in order; each is assembled from its
// fragments, read by position, when it is converted.
class pieced_source final : public sector_source {
  public:
    explicit pieced_source(std::uint32_t stride) : stride_(stride) {}
    pieced_source(const pieced_source&) = delete;
    pieced_source& operator=(const pieced_source&) = delete;
    ~pieced_source() override { close_file(); }

    // Starts a new block; returns its number.
    std::uint64_t begin_block() {
        starts_.push_back(fragments_.size());
        return starts_.size() - 1;
    }
    // Appends `size` bytes of `data` from `byte` (zeros when `data` is null) to the
    // block begun last; true when the source had not read that file before.
    bool add(const cue::data_file* data, std::uint64_t byte, std::uint32_t size, bool swap) {
        std::size_t file = zeros;
        bool added = false;
        if (data != nullptr) {
            const auto [it, fresh] = numbers_.try_emplace(data->path, files_.size());
            if (fresh) {
                files_.push_back(data->path);
                packed_.push_back(data->packed);
                decoded_.emplace_back();
            }
            file = it->second;
            added = fresh;
        }
        fragments_.push_back({file, byte, size, swap});
        return added;
    }

    // A packed file's decoded bytes are read a piece at a time through a source of its
    // own, made when the track opens and dropped when it closes.
    bool open() override {
        for (std::size_t k = 0; k < files_.size(); ++k) {
            if (packed_[k] && !decoded_[k]) {
                decoded_[k] = packed_[k](0, 1);
                if (!decoded_[k]) {
                    return false;
                }
            }
            if (decoded_[k] && !decoded_[k]->open()) {
                return false;
            }
        }
        return true;
    }
    void close() override {
        close_file();
        for (auto& d : decoded_) {
            d.reset();
        }
    }

    std::uint32_t read(std::uint64_t first, std::span<std::uint8_t> slots,
                       const sector_placement& p, std::string& error) override {
        const auto count = static_cast<std::uint32_t>(slots.size() / RAW_SECTOR_SIZE);
        if (block_.size() != stride_) {
            block_.resize(stride_);
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            if (first + i >= starts_.size() || !assemble(first + i, error)) {
                if (error.empty()) {
                    error = "Incomplete read from input file";
                }
                return i;
            }
            std::memcpy(slots.data() + std::size_t{i} * RAW_SECTOR_SIZE + p.offset, block_.data(),
                        std::min(p.size, stride_));
        }
        return count;
    }

  private:
    bool assemble(std::uint64_t n, std::string& error) {
        std::fill(block_.begin(), block_.end(), std::uint8_t{0});
        const std::size_t end = n + 1 < starts_.size() ? starts_[n + 1] : fragments_.size();
        std::uint32_t at = 0;
        for (std::size_t k = starts_[n]; k < end; ++k) {
            const fragment& f = fragments_[k];
            if (f.file != zeros && !read_fragment(f, block_.data() + at, error)) {
                return false;
            }
            if (f.swap) {
                for (std::uint32_t b = at & ~1U; b + 1 < at + f.size; b += 2) {
                    std::swap(block_[b], block_[b + 1]);
                }
            }
            at += f.size;
        }
        return true;
    }

    bool read_fragment(const fragment& f, std::uint8_t* out, std::string& error) {
        if (packed_[f.file]) {
            if (!decoded_[f.file]) {
                error = files_[f.file] + ": read before it was opened";
                return false;
            }
            return read_decoded(*decoded_[f.file], f, out, error);
        }
        if (open_ != f.file) {
            close_file();
            const std::string& path = files_[f.file];
            if (std::string reason; !fileio::confined(path, reason)) {
                error = path + ": " + reason;
                return false;
            }
            fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd_ < 0) {
                error = path + ": " + std::strerror(errno);
                return false;
            }
            open_ = f.file;
        }
        std::uint32_t done = 0;
        while (done < f.size) {
            const ssize_t r =
                ::pread(fd_, out + done, f.size - done, static_cast<off_t>(f.byte + done));
            if (r < 0 && errno == EINTR) {
                continue;
            }
            if (r <= 0) {
                return false;
            }
            done += static_cast<std::uint32_t>(r);
        }
        return true;
    }

    // A fragment of a packed file: its decoded bytes, read as sectors of one byte into
    // a slot at a time.
    bool read_decoded(sector_source& decoded, const fragment& f, std::uint8_t* out,
                      std::string& error) {
        if (slot_.size() != RAW_SECTOR_SIZE) {
            slot_.resize(RAW_SECTOR_SIZE);
        }
        std::uint32_t done = 0;
        while (done < f.size) {
            const std::uint32_t n = std::min<std::uint32_t>(f.size - done, RAW_SECTOR_SIZE);
            if (decoded.read(f.byte + done, slot_, {n, 0}, error) != 1) {
                return false;
            }
            std::memcpy(out + done, slot_.data(), n);
            done += n;
        }
        return true;
    }

    void close_file() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = -1;
        open_ = zeros;
    }

    static constexpr std::size_t zeros = SIZE_MAX;

    std::uint32_t stride_;
    std::vector<std::string> files_;
    std::vector<decltype(cue::data_file::packed)> packed_; // of each file in files_
    std::vector<std::shared_ptr<sector_source>> decoded_;  // while open, of each packed one
    std::map<std::string, std::size_t> numbers_;           // into files_
    std::vector<std::size_t> starts_;                      // first fragment of each block
    std::vector<fragment> fragments_;
    std::vector<std::uint8_t> block_;
    std::vector<std::uint8_t> slot_;
    std::size_t open_ = zeros; // the file open in fd_
    int fd_ = -1;
};

class builder {
  public:
    builder(track_list& tracks, const char* path, const sheet& s,
            const std::vector<cue::data_file>& files)
        : tracks_(tracks), path_(path), s_(s), files_(files) {}

    bool build() {
        for (std::size_t k = 0; k < s_.tracks.size(); ++k) {
            if (!add_track(k)) {
                return false;
            }
        }
        return true;
    }

  private:
    unsigned number(std::size_t k) const { return s_.first_number + static_cast<unsigned>(k); }

    // Bytes an amount stands for; false after "Length too large".
    bool bytes_of(const amount& a, std::uint64_t block, std::uint64_t unit, unsigned line,
                  std::uint64_t& out) {
        if (__builtin_mul_overflow(a.value, a.blocks ? block : unit, &out)) {
            sheet_error(path_, line, "Length too large");
            return false;
        }
        return true;
    }

    bool resolve(const sheet_track& t, const source& src, std::uint32_t stride, piece& out) {
        const std::uint64_t block = src.block != 0 ? src.block : stride;
        const std::uint64_t unit = src.samples ? sample_size : 1;
        if (!src.file) {
            return bytes_of(src.length.value_or(amount{}), block, unit, src.line, out.size);
        }
        const cue::data_file& f = files_[*src.file];
        const data_name& n = s_.names[*src.file];
        std::uint64_t start = 0;
        if (!bytes_of(src.start, block, unit, src.line, start)) {
            return false;
        }
        if (__builtin_add_overflow(start, src.offset, &start)) {
            sheet_error(path_, src.line, "Length too large");
            return false;
        }
        if (start > f.size) {
            sheet_error(path_, src.line, "%s: its data begins at byte %llu, beyond its end",
                        f.path.c_str(), static_cast<unsigned long long>(start));
            return false;
        }
        const std::uint64_t available = f.size - start;
        std::uint64_t size = available;
        if (src.length && src.length->value != 0 &&
            !bytes_of(*src.length, block, unit, src.line, size)) {
            return false;
        }
        if (size > available) {
            sheet_error(
                path_, src.line, "%s: %llu bytes wanted from byte %llu, but only %llu are there",
                f.path.c_str(), static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(start), static_cast<unsigned long long>(available));
            return false;
        }
        out.file = &f;
        out.byte = f.offset + start;
        out.size = size;
        // Audio in a plain file is big-endian, in a WAVE or FLAC file little-endian; SWAP
        // turns either round.
        out.swap = t.mode == track_mode::audio && (!(n.wave || f.samples) != src.swap);
        return true;
    }

    // The source of whole blocks of `f` from `byte`, shared by every run of that file
    // at the same stride and alignment; `first` is the block's number in it.
    std::shared_ptr<sector_source> file_source(const cue::data_file& f, std::uint64_t byte,
                                               std::uint32_t stride, std::uint64_t& first) {
        const std::uint64_t base = byte % stride;
        auto& source = sources_[{f.path, stride, base}];
        if (!source) {
            source = f.packed ? f.packed(base, stride) : source_from_path(f.path, base, stride);
        }
        first = byte / stride;
        return source;
    }

    // Appends blocks, extending the last stretch when they continue it; the blocks
    // before index 1 count as pregap.
    bool emit(track* t, sector_format format, const std::shared_ptr<sector_source>& source,
              std::uint64_t first, std::uint64_t count) {
        while (count > 0) {
            const bool pregap = placed_ < start_;
            const std::uint64_t n = pregap ? std::min(count, start_ - placed_) : count;
            const auto c = static_cast<std::uint32_t>(n);
            if (!t->stretches.empty()) {
                track_stretch& last = t->stretches.back();
                if (last.source == source && last.format == format &&
                    (!source || last.first + last.sectors == first)) {
                    last.sectors += c;
                    (pregap ? t->pregap : t->sectors) += c;
                    placed_ += n;
                    first += n;
                    count -= n;
                    continue;
                }
            }
            if (!track_add_stretch(t, format, source, first, c, pregap)) {
                return false;
            }
            placed_ += n;
            first += n;
            count -= n;
        }
        return true;
    }

    bool add_track(std::size_t k) {
        const sheet_track& st = s_.tracks[k];
        const std::uint32_t stride = block_size(st.mode) + (st.subchannel ? subchannel_size : 0);
        const mode_layout layout = layout_of(st.mode);

        // The byte stream, and where index 1 falls in it.
        std::vector<piece> pieces;
        pieces.reserve(st.sources.size());
        std::uint64_t total = 0;
        std::uint64_t start_bytes = 0;
        for (std::size_t i = 0; i < st.sources.size(); ++i) {
            if (st.start_after && *st.start_after == i) {
                start_bytes = total;
            }
            piece p;
            if (!resolve(st, st.sources[i], stride, p)) {
                return false;
            }
            if (__builtin_add_overflow(total, p.size, &total) ||
                total / stride + cursor_ > max_lba) {
                sheet_error(path_, st.sources[i].line,
                            "Track %02u ends beyond the largest disc address", number(k));
                return false;
            }
            pieces.push_back(p);
        }
        if (st.start_after && *st.start_after == st.sources.size()) {
            start_bytes = total;
        }
        const std::uint64_t blocks = total / stride + (total % stride != 0 ? 1 : 0);
        if (blocks == 0) {
            sheet_error(path_, st.line, "Track %02u has no data", number(k));
            return false;
        }
        start_ = st.start ? st.start->blocks
                          : start_bytes / stride + (start_bytes % stride != 0 ? 1 : 0);
        if (start_ >= blocks) {
            sheet_error(path_, st.start_line, "Track %02u: its start lies at or beyond its end",
                        number(k));
            return false;
        }
        std::uint64_t previous = 0;
        for (const auto& x : st.indexes) {
            if (x.blocks <= previous || x.blocks >= blocks - start_) {
                sheet_error(path_, x.line,
                            x.blocks <= previous
                                ? "Track %02u: INDEX at or before the index before it"
                                : "Track %02u: INDEX at or beyond the end of the track",
                            number(k));
                return false;
            }
            previous = x.blocks;
        }

        track* const t = track_create(tracks_);
        if (t == nullptr) {
            return false;
        }
        t->number = static_cast<std::uint8_t>(number(k));
        t->ctrl = static_cast<std::uint8_t>((layout.data ? 0x4 : 0) | (st.copy ? 0x2 : 0) |
                                            (!layout.data && st.pre_emphasis ? 0x1 : 0) |
                                            (!layout.data && st.four_channels ? 0x8 : 0));
        t->format = layout.stored;
        t->sector_size = stride;
        t->fad = static_cast<std::uint32_t>(cursor_ + start_) + fad_of_lba0;
        placed_ = 0;
        if (!lay_out(t, pieces, stride, layout)) {
            return false;
        }
        cursor_ += blocks;
        return true;
    }

    bool lay_out(track* t, const std::vector<piece>& pieces, std::uint32_t stride,
                 const mode_layout& layout) {
        std::shared_ptr<pieced_source> pieced;
        std::vector<const cue::data_file*> pieced_files; // read by `pieced`
        std::size_t i = 0;
        std::uint64_t used = 0; // bytes of pieces[i] already laid out
        while (i < pieces.size()) {
            const piece& p = pieces[i];
            if (used == p.size) {
                ++i;
                used = 0;
                continue;
            }
            const std::uint64_t whole = (p.size - used) / stride;
            if (whole > 0) {
                if (p.file == nullptr) {
                    if (!emit(t, layout.gap, nullptr, 0, whole)) {
                        return false;
                    }
                } else {
                    std::uint64_t first = 0;
                    const auto source = file_source(*p.file, p.byte + used, stride, first);
                    if (!source ||
                        !emit(t, p.swap ? SECTOR_SWAP_2352 : layout.stored, source, first, whole)) {
                        return false;
                    }
                }
                used += whole * stride;
                continue;
            }
            // A block that straddles pieces, or ends the track short.
            if (!pieced) {
                pieced = std::make_shared<pieced_source>(stride);
            }
            const std::uint64_t n = pieced->begin_block();
            std::uint32_t need = stride;
            while (need > 0 && i < pieces.size()) {
                const piece& q = pieces[i];
                const auto take =
                    static_cast<std::uint32_t>(std::min<std::uint64_t>(need, q.size - used));
                if (take > 0 && pieced->add(q.file, q.byte + used, take, q.swap)) {
                    pieced_files.push_back(q.file);
                }
                used += take;
                need -= take;
                if (used == q.size) {
                    ++i;
                    used = 0;
                }
            }
            if (!emit(t, layout.stored, pieced, n, 1)) {
                return false;
            }
        }
        // Empty stretches of the files read only through assembled blocks, so that
        // the output is never allowed to replace them.
        for (const cue::data_file* f : pieced_files) {
            std::uint64_t first = 0;
            const auto source = file_source(*f, 0, stride, first);
            if (!source || !track_add_stretch(t, layout.stored, source, 0, 0)) {
                return false;
            }
        }
        return true;
    }

    track_list& tracks_;
    const char* path_;
    const sheet& s_;
    const std::vector<cue::data_file>& files_;
    std::map<std::tuple<std::string, std::uint32_t, std::uint64_t>, std::shared_ptr<sector_source>>
        sources_;
    std::uint64_t cursor_ = 0; // LBA of the next track's first block
    std::uint64_t start_ = 0;  // blocks of the current track before its index 1
    std::uint64_t placed_ = 0; // blocks of the current track laid out so far
};

} // namespace

bool build_tracks(track_list& tracks, const char* path, const sheet& s) {
    try {
        std::vector<cue::data_file> files;
        files.reserve(s.names.size());
        cue::folder_listings folders;
        for (const auto& n : s.names) {
            cue::sheet_file f;
            f.name = n.name;
            f.type = n.wave ? cue::file_type::wave : cue::file_type::binary;
            f.line = n.line;
            auto found = cue::find_data_file(path, f, s.names.size() == 1, folders);
            if (!found) {
                return false;
            }
            files.push_back(std::move(*found));
        }
        return builder(tracks, path, s, files).build();
    } catch (const std::bad_alloc&) {
        msg_oom();
        return false;
    }
}

} // namespace toc
