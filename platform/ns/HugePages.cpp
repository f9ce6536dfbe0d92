#include "ns/HugePages.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <utility>

namespace ns {

namespace {

    // The huge page of the kernel's page tables on the machines this runs on (x86-64, and arm64 with
    // 4 KiB pages).
    constexpr uintptr_t kHugePage = uintptr_t(2) << 20;

    // Blocks given back, kept for the next block of their size. A block of this size comes from a
    // mapping of its own, and the kernel clears every page of a new mapping when it is first
    // touched: a picture or context made again and again (a grid drawn afresh, say) would otherwise
    // take all its faults and that clearing each time.
    constexpr int kKeptBlocks = 2;
    constexpr size_t kLargestKept = size_t(32) << 20;

    struct KeptBlocks {
        std::mutex lock;
        void* block[kKeptBlocks] {};
        size_t bytes[kKeptBlocks] {};
    };

    KeptBlocks& keptBlocks()
    {
        static auto* kept = new KeptBlocks; // never destroyed: blocks may be given back at exit
        return *kept;
    }

} // namespace

void adviseHugePages(void* begin, size_t bytes)
{
    if (bytes < 2 * kHugePage)
        return;
    uintptr_t first = (reinterpret_cast<uintptr_t>(begin) + kHugePage - 1) & ~(kHugePage - 1);
    uintptr_t last = (reinterpret_cast<uintptr_t>(begin) + bytes) & ~(kHugePage - 1);
    // Advice only: when it is refused, the pages stay small.
    if (first < last)
        madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void* allocateLarge(size_t bytes)
{
    if (bytes < kHugePage)
        return ::operator new(bytes);
    if (bytes > std::numeric_limits<size_t>::max() - kHugePage)
        throw std::bad_alloc();
    size_t rounded = (bytes + kHugePage - 1) & ~(kHugePage - 1);
    {
        auto& kept = keptBlocks();
        std::lock_guard guard(kept.lock);
        for (int i = 0; i < kKeptBlocks; ++i) {
            if (kept.block[i] && kept.bytes[i] == rounded)
                return std::exchange(kept.block[i], nullptr);
        }
    }
    void* block = std::aligned_alloc(kHugePage, rounded);
    if (!block)
        throw std::bad_alloc();
    madvise(block, rounded, MADV_HUGEPAGE);
    return block;
}

void deallocateLarge(void* block, size_t bytes)
{
    if (bytes < kHugePage) {
        ::operator delete(block);
        return;
    }
    size_t rounded = (bytes + kHugePage - 1) & ~(kHugePage - 1);
    if (block && rounded <= kLargestKept) {
        // The block given back last is kept in place of the one kept longest.
        auto& kept = keptBlocks();
        std::unique_lock guard(kept.lock);
        void* oldest = kept.block[0];
        for (int i = 0; i + 1 < kKeptBlocks; ++i) {
            kept.block[i] = kept.block[i + 1];
            kept.bytes[i] = kept.bytes[i + 1];
        }
        kept.block[kKeptBlocks - 1] = block;
        kept.bytes[kKeptBlocks - 1] = rounded;
        guard.unlock();
        std::free(oldest);
        return;
    }
    std::free(block);
}

} // namespace ns
