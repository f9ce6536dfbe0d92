#include "ns/HugePages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <new>
#include <vector>

namespace {

constexpr size_t kHugePageBytes = size_t(2) << 20;

bool startsOnHugePage(const void* block) { return reinterpret_cast<uintptr_t>(block) % kHugePageBytes == 0; }

// Each byte of a block written with a pattern of its own, so that blocks that overlap or are cut
// short read back wrong.
uint8_t largeBlockByte(size_t index, uint8_t seed) { return uint8_t(index * 131 + (index >> 12) + seed); }

} // namespace

TEST(HugePages, LargeBlocksStartOnHugePagesAndHoldEveryByteAskedFor)
{
    const size_t sizes[] = { 1, 4096, kHugePageBytes - 1, kHugePageBytes, kHugePageBytes + 1, 5'898'240 };
    for (size_t bytes : sizes) {
        SCOPED_TRACE(bytes);
        // Two at once: neither may reach into the other.
        auto* first = static_cast<uint8_t*>(ns::allocateLarge(bytes));
        auto* second = static_cast<uint8_t*>(ns::allocateLarge(bytes));
        ASSERT_TRUE(first && second);
        if (bytes >= kHugePageBytes) {
            EXPECT_TRUE(startsOnHugePage(first));
            EXPECT_TRUE(startsOnHugePage(second));
        }
        for (size_t i = 0; i < bytes; ++i) {
            first[i] = largeBlockByte(i, 1);
            second[i] = largeBlockByte(i, 2);
        }
        size_t wrong = 0;
        for (size_t i = 0; i < bytes; ++i)
            wrong += (first[i] != largeBlockByte(i, 1)) + (second[i] != largeBlockByte(i, 2));
        EXPECT_EQ(wrong, 0u);
        ns::deallocateLarge(first, bytes);
        ns::deallocateLarge(second, bytes);
    }
}

// A picture made again and again gets the block of the last one back, not a new mapping whose every
// page must be faulted in and cleared again; a block of another size is not handed out for it.
TEST(HugePages, ABlockGivenBackIsHandedOutAgainForItsSize)
{
    const size_t bytes = 7 * kHugePageBytes - 100;
    auto* first = static_cast<uint8_t*>(ns::allocateLarge(bytes));
    first[bytes - 1] = 7;
    ns::deallocateLarge(first, bytes);
    auto* again = static_cast<uint8_t*>(ns::allocateLarge(bytes - 5000));
    EXPECT_EQ(again, first);
    auto* other = static_cast<uint8_t*>(ns::allocateLarge(3 * kHugePageBytes));
    EXPECT_NE(other, first);
    EXPECT_TRUE(startsOnHugePage(other));
    ns::deallocateLarge(other, 3 * kHugePageBytes);
    ns::deallocateLarge(again, bytes - 5000);
}

TEST(HugePages, ABlockTooLargeToRoundUpIsRefused)
{
    const size_t sizes[] = { std::numeric_limits<size_t>::max(), std::numeric_limits<size_t>::max() - 4096 };
    for (size_t bytes : sizes) {
        SCOPED_TRACE(bytes);
        EXPECT_THROW(ns::allocateLarge(bytes), std::bad_alloc);
    }
}

TEST(HugePages, AVectorKeepsItsElementsAsItGrowsOntoHugePagesAndIsCopied)
{
    std::vector<uint32_t, ns::LargeAllocator<uint32_t>> grown;
    const uint32_t count = uint32_t(3 * kHugePageBytes / sizeof(uint32_t)) + 17;
    for (uint32_t i = 0; i < count; ++i)
        grown.push_back(i * 2654435761u);
    EXPECT_TRUE(startsOnHugePage(grown.data()));
    auto copy = grown;
    EXPECT_TRUE(startsOnHugePage(copy.data()));
    size_t wrong = 0;
    for (uint32_t i = 0; i < count; ++i)
        wrong += (grown[i] != i * 2654435761u) + (copy[i] != grown[i]);
    EXPECT_EQ(wrong, 0u);
    // Shrunk below a huge page, it goes back to the heap with its elements.
    grown.resize(100);
    grown.shrink_to_fit();
    ASSERT_EQ(grown.size(), 100u);
    for (uint32_t i = 0; i < 100; ++i)
        EXPECT_EQ(grown[i], i * 2654435761u);
}
