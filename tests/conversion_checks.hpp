// Helpers shared by the reader tests that convert through the real executable and
// compare the result with the independent image model.
#pragma once

#include "support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

namespace support {

// A track of the expected image: `raw` holds its pregap, then its own sectors.
inline model_track model(unsigned number, std::uint8_t ctrl, std::uint32_t fad, bytes raw,
                         std::uint32_t pregap = 0, std::uint8_t session = 0) {
    model_track m;
    m.number = static_cast<std::uint8_t>(number);
    m.ctrl = ctrl;
    m.fad = fad;
    m.raw = std::move(raw);
    m.pregap = pregap;
    m.session = session;
    return m;
}

// Converts `input` into `dir`/`out`; the run must succeed without a word on stderr.
inline bytes convert_ok(const std::filesystem::path& input, const temp_dir& dir,
                        const std::string& out = "out.img") {
    const auto r = run_discconv({input.string(), (dir / out).string()});
    EXPECT_EQ(r.status, 0) << input;
    EXPECT_EQ(r.err, "") << input;
    return std::filesystem::exists(dir / out) ? read_file(dir / out) : bytes{};
}

} // namespace support
