#pragma once

// A PNG the runner or a screen saved, read back as 8-bit RGB by libpng itself (not by the
// application's own decoder, which the pictures are checked against), for checks that look at
// every pixel of a screenshot.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace test {

struct RGB {
    uint8_t red { 0 };
    uint8_t green { 0 };
    uint8_t blue { 0 };
    bool operator==(const RGB&) const = default;
};

class Picture {
public:
    // An empty picture (no pixels) when `path` is no readable PNG; `error()` says why.
    explicit Picture(const std::filesystem::path& path);

    bool empty() const { return m_pixels.empty(); }
    const std::string& error() const { return m_error; }
    uint32_t width() const { return m_width; }
    uint32_t height() const { return m_height; }
    // The colour channels as stored; alpha is left out, as PIL's conversion to RGB leaves it. A
    // pixel outside the picture is black, as in a PIL crop reaching past the picture.
    RGB at(int64_t x, int64_t y) const
    {
        if (x < 0 || y < 0 || x >= int64_t(m_width) || y >= int64_t(m_height))
            return {};
        const uint8_t* p = &m_pixels[(size_t(y) * m_width + size_t(x)) * 3];
        return { p[0], p[1], p[2] };
    }
    // How many pixels are exactly `colour`.
    uint64_t count(RGB colour) const;
    // How many pixels of the box from (x0, y0) up to (x1, y1), not included, `matches`.
    template <typename Match> uint64_t countIn(int64_t x0, int64_t y0, int64_t x1, int64_t y1, Match&& matches) const
    {
        uint64_t found = 0;
        for (int64_t y = y0; y < y1; ++y) {
            for (int64_t x = x0; x < x1; ++x)
                found += matches(at(x, y)) ? 1 : 0;
        }
        return found;
    }

private:
    uint32_t m_width { 0 };
    uint32_t m_height { 0 };
    std::vector<uint8_t> m_pixels;
    std::string m_error;
};

// "2a8ed0" as a colour.
RGB colourOf(const std::string& hex);

} // namespace test
