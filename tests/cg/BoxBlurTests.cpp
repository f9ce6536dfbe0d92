#include "cg/BoxBlur.h"

#include <gtest/gtest.h>

#include <random>

using namespace cg;

namespace {

// A box pass written from its definition: every level is the mean, rounded to nearest with halves
// rounding down, of the window around it, counting levels outside the plane as zero.
std::vector<uint8_t> referenceBlur(std::vector<uint8_t> plane, uint32_t width, uint32_t height, int radius)
{
    uint32_t window = uint32_t(2 * radius + 1);
    std::vector<uint8_t> next(plane.size());
    auto level = [&](const std::vector<uint8_t>& p, int64_t x, int64_t y) -> uint32_t {
        if (x < 0 || y < 0 || x >= int64_t(width) || y >= int64_t(height))
            return 0;
        return p[size_t(y) * width + size_t(x)];
    };
    for (int pass = 0; pass < 3; ++pass) {
        for (int64_t y = 0; y < int64_t(height); ++y) {
            for (int64_t x = 0; x < int64_t(width); ++x) {
                uint32_t sum = 0;
                for (int64_t d = -radius; d <= radius; ++d)
                    sum += level(plane, x + d, y);
                next[size_t(y) * width + size_t(x)] = uint8_t((sum + window / 2) / window);
            }
        }
        for (int64_t y = 0; y < int64_t(height); ++y) {
            for (int64_t x = 0; x < int64_t(width); ++x) {
                uint32_t sum = 0;
                for (int64_t d = -radius; d <= radius; ++d)
                    sum += level(next, x, y + d);
                plane[size_t(y) * width + size_t(x)] = uint8_t((sum + window / 2) / window);
            }
        }
    }
    return plane;
}

} // namespace

TEST(BoxBlur, DividerMatchesDivisionForEverySumOfItsBox)
{
    // Every count a blur can use the multiply for, every sum a box of that count can hold (with
    // the half added for rounding), and a few counts past that which divide plainly.
    std::vector<uint32_t> counts;
    for (uint32_t count = 1; count <= 300; ++count)
        counts.push_back(count);
    for (uint32_t count : { 511u, 1023u, 1024u, 1501u, 2045u, 2046u, 2047u, 2048u, 2049u, 3001u })
        counts.push_back(count);
    for (uint32_t count : counts) {
        BoxDivider divide(count);
        uint32_t limit = 255 * count + count / 2;
        for (uint32_t n = 0; n <= limit; ++n) {
            if (divide(n) != n / count) {
                ADD_FAILURE() << n << " / " << count << " gave " << divide(n) << ", not " << n / count;
                return;
            }
        }
    }
}

TEST(BoxBlur, MatchesTheBlurWrittenFromItsDefinition)
{
    struct Case {
        uint32_t width, height;
        int radius;
        bool solid;
    };
    // Planes narrower and shorter than the window, equal to it, and larger; solid planes, whose
    // sums reach the largest the box can hold, and noise.
    const Case cases[] = {
        { 1, 1, 1, true },
        { 3, 2, 2, false },
        { 5, 5, 2, true },
        { 5, 9, 4, false },
        { 17, 4, 3, false },
        { 4, 23, 5, true },
        { 40, 31, 7, false },
        { 64, 48, 12, true },
        { 37, 29, 40, false },
        { 300, 3, 130, true },
        { 3, 300, 130, false },
    };
    std::mt19937 random(7);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " radius " << c.radius);
        std::vector<uint8_t> plane(size_t(c.width) * c.height);
        for (auto& level : plane)
            level = c.solid ? 255 : uint8_t(random() % 256);
        auto expected = referenceBlur(plane, c.width, c.height, c.radius);
        std::vector<uint8_t> spare(plane.size());
        boxBlur(plane, spare, c.width, c.height, c.radius);
        size_t firstDifference = 0;
        while (firstDifference < plane.size() && plane[firstDifference] == expected[firstDifference])
            ++firstDifference;
        EXPECT_EQ(firstDifference, plane.size())
            << "first difference at (" << firstDifference % c.width << ", " << firstDifference / c.width
            << "): " << int(plane[firstDifference]) << " instead of " << int(expected[firstDifference]);
    }
}
