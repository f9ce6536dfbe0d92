#include "ns/HugePages.h"

#include <cstdint>
#include <sys/mman.h>

namespace ns {

void adviseHugePages(void* begin, size_t bytes)
{
    // The huge page of the kernel's page tables on the machines this runs on (x86-64, and arm64 with
    // 4 KiB pages).
    constexpr uintptr_t kHugePage = uintptr_t(2) << 20;
    if (bytes < 2 * kHugePage)
        return;
    uintptr_t first = (reinterpret_cast<uintptr_t>(begin) + kHugePage - 1) & ~(kHugePage - 1);
    uintptr_t last = (reinterpret_cast<uintptr_t>(begin) + bytes) & ~(kHugePage - 1);
    // Advice only: when it is refused, the pages stay small.
    if (first < last)
        madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

} // namespace ns
