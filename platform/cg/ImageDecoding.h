#pragma once

// What the picture decoders of cg::Image share: their limits and the reduction of a picture while
// its rows are read. Private to the drawing layer.
#include "cg/Image.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace cg::imagedecoding {

inline ns::Error imageError(ImageError code, const std::string& description)
{
    return ns::Error::withDescription(ImageErrorDomain, int64_t(code), description);
}

// A decoder refuses dimensions that the data cannot describe: deflate expands at most about 1032
// times, so a PNG whose rows would need more bytes than that is lying about its size.
constexpr uint64_t kMaxDeflateRatio = 1040;

inline bool dimensionsAcceptable(uint64_t width, uint64_t height)
{
    return width > 0 && height > 0 && width <= Image::kMaxDimension && height <= Image::kMaxDimension
        && width * height <= Image::kMaxPixels;
}

inline uint32_t premultiply(uint8_t r, uint8_t g, uint8_t b, uint8_t a)
{
    auto mul = [a](uint8_t c) { return uint32_t((c * a + 127) / 255); };
    return (uint32_t(a) << 24) | (mul(r) << 16) | (mul(g) << 8) | mul(b);
}

inline void unpremultiply(uint32_t pixel, uint8_t rgba[4])
{
    uint8_t a = pixel >> 24;
    auto un = [a](uint32_t c) { return a == 0 ? uint8_t(0) : uint8_t(std::min<uint32_t>(255, (c * 255 + a / 2) / a)); };
    rgba[0] = un((pixel >> 16) & 0xff);
    rgba[1] = un((pixel >> 8) & 0xff);
    rgba[2] = un(pixel & 0xff);
    rgba[3] = a;
}

// The largest size within `boxWidth` x `boxHeight` with the proportions of `width` x `height`,
// never larger than the picture itself.
inline void fittedSize(
    uint32_t width, uint32_t height, uint32_t boxWidth, uint32_t boxHeight, uint32_t& outWidth, uint32_t& outHeight)
{
    double factor = std::min({ 1.0, double(std::max(boxWidth, 1u)) / width, double(std::max(boxHeight, 1u)) / height });
    outWidth = std::clamp(uint32_t(std::lround(width * factor)), 1u, width);
    outHeight = std::clamp(uint32_t(std::lround(height * factor)), 1u, height);
}

// What a Downsampler holds to reduce rows `sourceWidth` wide to `width` x `height`: one row of the
// original, the sums and weights of a row of the result, and the result.
inline uint64_t downsamplerBytes(uint64_t sourceWidth, uint32_t width, uint32_t height)
{
    return sourceWidth * 4 + uint64_t(width) * (4 * 8 + 4) + height + uint64_t(width) * height * 4;
}

// The decoders' tables and small buffers, whatever the picture: a generous allowance for what the
// estimates of each format leave out.
constexpr uint64_t kDecoderFixedBytes = 256 * 1024;

// Reduces a picture while its rows arrive, so that only the reduced pixels and one row of the
// original are ever held: each pixel of the result is the mean of the premultiplied pixels that
// fall into it. Rows come top to bottom, possibly with gaps (an interlaced file read from its
// last pass only); a row of the result that no row fell into repeats its nearest neighbour.
class Downsampler {
public:
    void start(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t width, uint32_t height)
    {
        m_sourceWidth = sourceWidth;
        m_sourceHeight = sourceHeight;
        m_width = width;
        m_height = height;
        m_row.assign(sourceWidth, 0);
        m_sums.assign(size_t(width) * 4, 0);
        m_columnWeight.assign(width, 0);
        for (uint32_t x = 0; x < sourceWidth; ++x)
            ++m_columnWeight[uint64_t(x) * width / sourceWidth];
        m_filled.assign(height, false);
        m_pixels = PixelVector(size_t(width) * height, 0);
    }

    // Room for one row of the original, filled by the decoder before addRow.
    uint32_t* row() { return m_row.data(); }

    void addRow(uint32_t y)
    {
        int64_t target = int64_t(uint64_t(y) * m_height / m_sourceHeight);
        if (target != m_current)
            flush();
        m_current = target;
        ++m_rowsInSums;
        uint64_t* sums = m_sums.data();
        for (uint32_t x = 0; x < m_sourceWidth; ++x) {
            uint32_t pixel = m_row[x];
            uint64_t* sum = sums + size_t(uint64_t(x) * m_width / m_sourceWidth) * 4;
            sum[0] += pixel >> 24;
            sum[1] += (pixel >> 16) & 0xff;
            sum[2] += (pixel >> 8) & 0xff;
            sum[3] += pixel & 0xff;
        }
    }

    PixelVector finish()
    {
        flush();
        int64_t last = -1;
        for (uint32_t y = 0; y < m_height; ++y) {
            if (m_filled[y])
                last = y;
            else if (last >= 0)
                copyRow(uint32_t(last), y);
        }
        for (uint32_t y = m_height; y-- > 0;) {
            if (m_filled[y])
                last = y;
            else if (last >= 0)
                copyRow(uint32_t(last), y);
        }
        return std::move(m_pixels);
    }

private:
    void flush()
    {
        if (m_current < 0 || m_rowsInSums == 0)
            return;
        uint32_t* out = m_pixels.data() + size_t(m_current) * m_width;
        for (uint32_t x = 0; x < m_width; ++x) {
            uint64_t count = uint64_t(m_columnWeight[x]) * m_rowsInSums;
            uint64_t* sum = m_sums.data() + size_t(x) * 4;
            auto mean = [count](uint64_t total) { return uint32_t((total + count / 2) / count); };
            out[x] = (mean(sum[0]) << 24) | (mean(sum[1]) << 16) | (mean(sum[2]) << 8) | mean(sum[3]);
            sum[0] = sum[1] = sum[2] = sum[3] = 0;
        }
        m_filled[size_t(m_current)] = true;
        m_rowsInSums = 0;
    }

    void copyRow(uint32_t from, uint32_t to)
    {
        std::memcpy(
            m_pixels.data() + size_t(to) * m_width, m_pixels.data() + size_t(from) * m_width, size_t(m_width) * 4);
    }

    uint32_t m_sourceWidth { 0 };
    uint32_t m_sourceHeight { 0 };
    uint32_t m_width { 0 };
    uint32_t m_height { 0 };
    std::vector<uint32_t> m_row;
    std::vector<uint64_t> m_sums;
    std::vector<uint32_t> m_columnWeight;
    std::vector<bool> m_filled;
    PixelVector m_pixels;
    int64_t m_current { -1 };
    uint64_t m_rowsInSums { 0 };
};

// GIF (GIFCodec.cpp).
bool isGIF(const ns::Data&);

} // namespace cg::imagedecoding
