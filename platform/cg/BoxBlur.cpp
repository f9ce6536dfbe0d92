#include "cg/BoxBlur.h"

#include <algorithm>
#include <cstring>

namespace cg {

BoxDivider::BoxDivider(uint32_t count)
    : m_count(count)
    , m_narrowMagic(count < 256 ? (uint32_t(1) << 24) / count + 1 : 0)
    , m_wideMagic((uint64_t(1) << 32) / count + 1)
{
}

namespace {

    // One pass along every row and one down every column, each output level the rounded mean of
    // the window around it. The loops carry no test per level: each row is read from a copy with
    // the radius of zeros on either side, and the column sums take a row of zeros where the window
    // reaches past the top or bottom.
    // Columns are stepped in blocks of a fixed count, which the compiler turns into vector
    // instructions; the pointers never overlap.
    constexpr uint32_t kColumnBlock = 16;

    template <uint32_t count, typename Divide>
    inline void columnStep(uint8_t* __restrict out, uint32_t* __restrict sums, const uint8_t* __restrict add,
        const uint8_t* __restrict remove, uint32_t half, Divide divide)
    {
        for (uint32_t x = 0; x < count; ++x) {
            out[x] = uint8_t(divide(sums[x] + half));
            sums[x] = sums[x] + add[x] - remove[x];
        }
    }

    template <typename Divide>
    void blurPasses(std::vector<uint8_t>& plane, std::vector<uint8_t>& spare, uint32_t width, uint32_t height,
        uint32_t radius, Divide divide)
    {
        uint32_t window = 2 * radius + 1;
        uint32_t half = window / 2;
        std::vector<uint8_t> padded(size_t(width) + window, 0);
        std::vector<uint8_t> zeros(width, 0);
        std::vector<uint32_t> columns(width);
        for (int pass = 0; pass < 3; ++pass) {
            // Along the rows: the window of out[i] is padded[i, i + window).
            for (uint32_t y = 0; y < height; ++y) {
                std::memcpy(padded.data() + radius, plane.data() + size_t(y) * width, width);
                const uint8_t* in = padded.data();
                uint8_t* out = spare.data() + size_t(y) * width;
                uint32_t sum = 0;
                for (uint32_t i = 0; i < window; ++i)
                    sum += in[i];
                for (uint32_t i = 0; i < width; ++i) {
                    out[i] = uint8_t(divide(sum + half));
                    sum += in[i + window];
                    sum -= in[i];
                }
            }
            // Down the columns, all of them a row at a time, so that rows are read in order.
            std::fill(columns.begin(), columns.end(), 0);
            for (uint32_t j = 0; j <= radius && j < height; ++j) {
                const uint8_t* in = spare.data() + size_t(j) * width;
                for (uint32_t x = 0; x < width; ++x)
                    columns[x] += in[x];
            }
            uint32_t* sums = columns.data();
            for (uint32_t y = 0; y < height; ++y) {
                uint8_t* out = plane.data() + size_t(y) * width;
                const uint8_t* add
                    = y + radius + 1 < height ? spare.data() + size_t(y + radius + 1) * width : zeros.data();
                const uint8_t* remove = y >= radius ? spare.data() + size_t(y - radius) * width : zeros.data();
                uint32_t x = 0;
                for (; x + kColumnBlock <= width; x += kColumnBlock)
                    columnStep<kColumnBlock>(out + x, sums + x, add + x, remove + x, half, divide);
                for (; x < width; ++x)
                    columnStep<1>(out + x, sums + x, add + x, remove + x, half, divide);
            }
        }
    }

} // namespace

void boxBlur(std::vector<uint8_t>& plane, std::vector<uint8_t>& spare, uint32_t width, uint32_t height, int radius)
{
    if (width == 0 || height == 0 || radius <= 0)
        return;
    BoxDivider divider(uint32_t(2 * radius + 1));
    if (divider.isNarrow())
        blurPasses(plane, spare, width, height, uint32_t(radius), [divider](uint32_t n) { return divider.narrow(n); });
    else if (divider.multiplies())
        blurPasses(plane, spare, width, height, uint32_t(radius), [divider](uint32_t n) { return divider.wide(n); });
    else
        blurPasses(
            plane, spare, width, height, uint32_t(radius), [&](uint32_t n) { return n / (2 * uint32_t(radius) + 1); });
}

} // namespace cg
