#include "ns/HugePages.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <sys/mman.h>

namespace ns {

namespace {

    // The huge page of the kernel's page tables on the machines this runs on (x86-64, and arm64 with
    // 4 KiB pages).
    constexpr uintptr_t kHugePage = uintptr_t(2) << 20;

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
    void* block = std::aligned_alloc(kHugePage, rounded);
    if (!block)
        throw std::bad_alloc();
    madvise(block, rounded, MADV_HUGEPAGE);
    return block;
}

void deallocateLarge(void* block, size_t bytes)
{
    if (bytes < kHugePage)
        ::operator delete(block);
    else
        std::free(block);
}

} // namespace ns
