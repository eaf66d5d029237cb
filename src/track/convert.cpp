// Conversion of one track's stored sectors into raw 2352-byte sectors, written to the
// output image in batches of 16.
#include "msg/msg.hpp"
#include "track/formats.hpp"
#include "track/track.hpp"

#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace {

constexpr std::uint32_t batch_sectors = 16;

// Positions the track's data source at its first sector. `own` receives the data file
// when the track names one; a borrowed stream is positioned but stays the caller's.
bool open_source(const track& t, file_ptr& own, std::FILE*& source) {
    source = nullptr;
    if (t.filename) {
        own.reset(std::fopen(t.filename->c_str(), "rb"));
        if (!own) {
            msg_perror(t.filename->c_str());
            return false;
        }
        source = own.get();
    } else if (t.file != nullptr) {
        source = t.file;
    } else {
        return true;
    }
    if (t.offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
        fseeko(source, static_cast<off_t>(t.offset), SEEK_SET) != 0) {
        msg_error("Failed to seek in input file\n");
        return false;
    }
    return true;
}

// Fills one slot with the sector at `fad`; false after a reported failure.
bool fill_sector(const track& t, std::FILE* source, raw_sector slot, std::uint32_t fad) {
    const sector_format_info& fmt = formats[t.format];
    if (source == nullptr) {
        std::memset(slot.data(), 0, slot.size());
    } else if (std::fread(slot.data() + fmt.offset, fmt.size, 1, source) != 1) {
        msg_error("Incomplete read from input file\n");
        return false;
    } else if (t.sector_size > fmt.size &&
               fseeko(source, static_cast<off_t>(t.sector_size - fmt.size), SEEK_CUR) != 0) {
        // Raw sectors stored with extra bytes behind them keep only their first 2352.
        msg_error("Failed to seek in input file\n");
        return false;
    }
    if (fmt.convert != nullptr) {
        fmt.convert(slot, fad);
    }
    return true;
}

} // namespace

bool track_convert(const track& t, std::FILE* out) {
    std::vector<std::uint8_t> buffer;
    try {
        buffer.resize(batch_sectors * RAW_SECTOR_SIZE);
    } catch (const std::bad_alloc&) {
        msg_oom();
        return false;
    }

    file_ptr own;
    std::FILE* source = nullptr;
    if (!open_source(t, own, source)) {
        return false;
    }

    msg_progress_start_nr(t.number);
    std::uint32_t done = 0;
    while (done < t.sectors) {
        msg_progress_update(done);
        const std::uint32_t count = std::min(batch_sectors, t.sectors - done);
        for (std::uint32_t i = 0; i < count; ++i) {
            const raw_sector slot{buffer.data() + i * RAW_SECTOR_SIZE, RAW_SECTOR_SIZE};
            if (!fill_sector(t, source, slot, t.fad + done + i)) {
                return false;
            }
        }
        if (std::fwrite(buffer.data(), RAW_SECTOR_SIZE, count, out) != count) {
            msg_error("Failed to write to output file\n");
            return false;
        }
        done += count;
    }
    msg_progress_update(t.sectors);
    return true;
}
