// Shared test support: temporary folders, file helpers, running the real executable,
// and an independent model of the output image used as the expected result.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace support {

using bytes = std::vector<std::uint8_t>;

// A fresh folder under the system temp folder, removed with its contents on destruction.
class temp_dir {
  public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

bytes read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const bytes& data);
void write_text(const std::filesystem::path& p, const std::string& text);
// Deterministic pseudo-random bytes.
bytes pattern(std::size_t size, std::uint32_t seed);

void put_le16(bytes& b, std::uint16_t v);
void put_le32(bytes& b, std::uint32_t v);
void put_be16(bytes& b, std::uint16_t v);
void put_be32(bytes& b, std::uint32_t v);
void put_be64(bytes& b, std::uint64_t v);

struct run_result {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};
// Runs the discconv executable with `args` in folder `cwd` (the current folder when empty).
run_result run_discconv(const std::vector<std::string>& args,
                        const std::filesystem::path& cwd = {});
std::string discconv_path();
// The companion executable, and any program run the same way.
std::string discinfo_path();
run_result run_program(const std::string& exe, const std::vector<std::string>& args,
                       const std::filesystem::path& cwd = {});

// The same with standard output on a pseudo-terminal of `columns` columns (raw: its
// bytes arrive unchanged), where the progress line is drawn; standard error is captured
// apart.
run_result run_on_terminal(const std::string& exe, const std::vector<std::string>& args,
                           const std::filesystem::path& cwd = {}, unsigned columns = 80);
run_result run_discconv_on_terminal(const std::vector<std::string>& args,
                                    const std::filesystem::path& cwd = {}, unsigned columns = 80);

// The progress line drawn for `percent` with track numbers `nr`/`max_nr`.
std::string progress_line(int nr, int max_nr, int percent);
// What erases a shown progress line.
std::string progress_erase();

// Output image model: one entry per track, with the raw sectors it must produce.
struct model_track {
    std::uint8_t number = 1;
    std::uint8_t ctrl = 0;
    std::uint8_t toc = 0;
    std::uint8_t session = 0;
    std::uint32_t fad = 150;
    bytes raw;                // sectors x 2352 bytes, exactly as they must appear in the image
    std::uint32_t pregap = 0; // sectors of `raw` that lie ahead of `fad`
};
// The whole expected output image for a disc whose tracks already satisfy planning
// (no overlaps), built without any of the program's code.
bytes expected_image(const std::vector<model_track>& tracks);

// Standard output of a successful run: the recognition line, the progress line as the
// tracks (track number, sector count, in list order) are converted, and the final line.
std::string expected_stdout(const std::string& layout,
                            const std::vector<std::pair<unsigned, std::uint32_t>>& tracks,
                            const std::string& before_progress = {});

} // namespace support
