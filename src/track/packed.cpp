// Recognising packed data files by their first bytes.
#include "track/packed.hpp"

#include "ecm/ecm.hpp"
#include "fileio/locate.hpp"
#include "fileio/read_at.hpp"
#include "flac/flac.hpp"

#include <array>
#include <new>

#include <sys/stat.h>

// Tells packed data files from plain ones by four leading bytes, and supplies the decoded size
// with a factory for sector sources. The probe tries FLAC first, then ECM; a file matching neither
// leaves error untouched, which is how a caller tells plain from unreadable. For a path that is
// missing, the second function looks on disk for the same name with .ecm added.
std::optional<packed_file> packed_probe(int fd, const std::string& path, std::string& error) {
    std::array<std::uint8_t, 4> head{};
    const auto got = fileio::read_upto(fd, 0, head);
    if (!got || *got < head.size()) {
        return std::nullopt;
    }
    try {
        if (flac_signature(head)) {
            packed_file out;
            if (!flac_probe(fd, out.size, error)) {
                return std::nullopt;
            }
            out.samples = true;
            out.source = [path](std::uint64_t offset, std::uint32_t stride) {
                return flac_source(path, offset, stride);
            };
            return out;
        }
        if (ecm::signature(head)) {
            auto idx = std::make_shared<ecm::index>();
            if (!ecm::build_index(fd, *idx, error)) {
                return std::nullopt;
            }
            packed_file out;
            // Read before the move below, which leaves idx null.
            out.size = idx->size;
            // The closure owns its path and shares one read-only index among the sources it makes,
            // so it can outlive this call.
            out.source = [path, idx = std::shared_ptr<const ecm::index>(std::move(idx))](
                             std::uint64_t offset, std::uint32_t stride) {
                return ecm::source(path, idx, offset, stride);
            };
            return out;
        }
    } catch (const std::bad_alloc&) {
        error = "Out of memory!";
    }
    return std::nullopt;
}

std::optional<std::string> packed_stand_in(const std::string& path) {
    if (fileio::data_namespace::current() != nullptr) {
        return std::nullopt; // only the disk has files beside others
    }
    std::string ecm = path + ".ecm";
    struct stat st {};
    if (::stat(ecm.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return ecm;
}
