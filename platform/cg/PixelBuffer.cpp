#include "cg/PixelBuffer.h"

#include <sys/mman.h>

namespace cg {

std::vector<uint32_t> clearedPixelBuffer(size_t count)
{
    constexpr size_t kHugePage = size_t(2) << 20;
    std::vector<uint32_t> pixels;
    if (count * sizeof(uint32_t) > kHugePage) {
        // Reserved first, so nothing is touched before the advice; only the whole huge pages
        // inside the buffer can take it.
        pixels.reserve(count);
        auto begin = reinterpret_cast<uintptr_t>(pixels.data());
        auto end = begin + count * sizeof(uint32_t);
        uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
        uintptr_t last = end & ~(kHugePage - 1);
        if (last > first)
            ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
    pixels.resize(count);
    return pixels;
}

} // namespace cg
