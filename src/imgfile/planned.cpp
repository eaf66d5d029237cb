// A planned disc read by address: each request finds the track that holds its first
// sector and walks the track's stretches from there, as the converter does.
#include "imgfile/planned.hpp"

#include "imgfile/layout.hpp"
#include "msg/msg.hpp"
#include "track/source.hpp"
#include "track/stretch_reader.hpp"

#include <algorithm>

planned_disc::~planned_disc() {
    if (open_ != nullptr) {
        for (const track_stretch& s : open_->stretches) {
            if (s.source) {
                s.source->close();
            }
        }
    }
    track_delete_all(c_.tracks);
}

std::unique_ptr<planned_disc> planned_disc::open(const char* inpath, const std::string& entry) {
    auto d = std::make_unique<planned_disc>();
    d->c_.archive_disc = entry;
    if (!imgfile_seekable_input(inpath) || !imgfile_read_input(d->c_, inpath, d->hold_)) {
        return nullptr;
    }
    // The header and TOC blocks as the writer lays them out, and the regions after them.
    const image::layout& l = d->c_.layout;
    d->head_.assign(std::size_t{IMG_BLOCK} * (1u + l.header.toc_count), 0);
    const auto header = image::header_bytes(l.header);
    std::copy(header.begin(), header.end(), d->head_.begin());
    for (unsigned j = 0; j < l.header.toc_count; ++j) {
        const auto toc = image::toc_bytes(l.tocs[j]);
        std::copy(toc.begin(), toc.end(), d->head_.begin() + (1 + j) * IMG_BLOCK);
    }
    std::uint64_t size = d->head_.size();
    for (const track* t = d->c_.tracks.first(); t != nullptr; t = t->next) {
        size += (std::uint64_t{t->pregap} + t->sectors) * RAW_SECTOR_SIZE;
        if (t->next == nullptr || t->next->region != t->region) {
            size += (IMG_BLOCK - size % IMG_BLOCK) % IMG_BLOCK;
        }
    }
    d->image_size_ = size;
    return d;
}

const track* planned_disc::track_at(std::uint32_t fad) const {
    for (const track* t = c_.tracks.first(); t != nullptr; t = t->next) {
        if (fad >= t->fad - t->pregap && fad < t->fad + t->sectors) {
            return t;
        }
    }
    return nullptr;
}

// Keeps one track's data files open at a time, as the converter does.
bool planned_disc::select(const track* t, std::string& error) {
    if (t == open_) {
        return true;
    }
    if (open_ != nullptr) {
        for (const track_stretch& s : open_->stretches) {
            if (s.source) {
                s.source->close();
            }
        }
        open_ = nullptr;
    }
    for (const track_stretch& s : t->stretches) {
        if (s.source && !s.source->open()) {
            error = "cannot open a data file of track " + std::to_string(t->number);
            return false;
        }
    }
    open_ = t;
    return true;
}

bool planned_disc::read(std::uint32_t fad, std::span<std::uint8_t> out, std::string& error) {
    const std::lock_guard lock(mutex_);
    const msg_scope bind(c_.console);
    std::uint32_t left = static_cast<std::uint32_t>(out.size() / RAW_SECTOR_SIZE);
    std::size_t at = 0;
    while (left != 0) {
        const track* t = track_at(fad);
        if (t == nullptr) {
            error = "no stored sector at LBA " + std::to_string(static_cast<long long>(fad) - 150);
            return false;
        }
        if (!select(t, error)) {
            return false;
        }
        const std::uint32_t first = t->fad - t->pregap;
        const std::uint32_t n = std::min(left, t->fad + t->sectors - fad);
        stretch_reader r(t->stretches, t->format, first);
        r.skip(fad - first);
        std::string why;
        if (r.fill(out.subspan(at, std::size_t{n} * RAW_SECTOR_SIZE), n, why) != n) {
            error = why.empty() ? "Incomplete read from input file" : why;
            return false;
        }
        fad += n;
        left -= n;
        at += std::size_t{n} * RAW_SECTOR_SIZE;
    }
    return true;
}

std::uint64_t planned_disc::rebuilt(std::uint32_t fad, std::uint32_t count) {
    std::uint64_t made = 0;
    while (count != 0) {
        const track* t = track_at(fad);
        if (t == nullptr) {
            return made;
        }
        const std::uint32_t first = t->fad - t->pregap;
        std::uint32_t n = std::min(count, t->fad + t->sectors - fad);
        stretch_reader r(t->stretches, t->format, first);
        r.skip(fad - first);
        for (std::uint32_t left = n; left != 0;) {
            const std::uint32_t run = std::min(left, r.run_here());
            if (!r.raw_here()) {
                made += run;
            }
            r.skip(run);
            left -= run;
        }
        fad += n;
        count -= n;
    }
    return made;
}

std::optional<std::array<std::uint8_t, 20>> planned_disc::checked_sha1() {
    const std::lock_guard lock(mutex_);
    for (const track* t = c_.tracks.first(); t != nullptr; t = t->next) {
        for (const track_stretch& s : t->stretches) {
            if (s.source) {
                if (auto sha1 = s.source->checked_sha1()) {
                    return sha1;
                }
            }
        }
    }
    return std::nullopt;
}
