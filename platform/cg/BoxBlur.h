#pragma once

#include <cstdint>
#include <vector>

namespace cg {

// Divides the sums of a box of `count` levels (each below 256) by `count`, rounding down, with a
// multiplication wherever one is exact for every such sum.
class BoxDivider {
public:
    explicit BoxDivider(uint32_t count);

    // Whether sums of this box are divided by a 32-bit multiply (boxes below 256 levels).
    bool isNarrow() const { return m_count < 256; }
    // Whether sums of this box are divided by a multiply at all (boxes below 2048 levels).
    bool multiplies() const { return m_count < 2048; }

    // For boxes below 256 levels. A sum n is below 256 * count; with m = 2^24 / count + 1 (rounded
    // down), m * count = 2^24 + e with 0 < e <= count, and n * m / 2^24 = n / count + n * e /
    // (count * 2^24). Since n * e < 256 * count^2 < 2^24, the excess stays below 1 / count and the
    // quotient rounds down to n / count; n * m stays below 2^32 while count^2 < 2^16.
    uint32_t narrow(uint32_t n) const { return (n * m_narrowMagic) >> 24; }
    // For boxes below 2048 levels, by the same argument with 2^32: n * e < 256 * count^2 < 2^32.
    uint32_t wide(uint32_t n) const { return uint32_t((n * m_wideMagic) >> 32); }
    uint32_t operator()(uint32_t n) const
    {
        if (isNarrow())
            return narrow(n);
        return multiplies() ? wide(n) : n / m_count;
    }

private:
    uint32_t m_count;
    uint32_t m_narrowMagic;
    uint64_t m_wideMagic;
};

// Three box passes each way over an alpha plane of width * height levels (close to a Gaussian), each
// pass rounded to whole levels; what lies outside the plane counts as transparent. `spare` is a
// buffer of the plane's size.
void boxBlur(std::vector<uint8_t>& plane, std::vector<uint8_t>& spare, uint32_t width, uint32_t height, int radius);

} // namespace cg
