#include "cg/PixelBuffer.h"

#include "ns/HugePages.h"

namespace cg {

std::vector<uint32_t> clearedPixelBuffer(size_t count)
{
    std::vector<uint32_t> pixels;
    // Reserved and advised first, so nothing is touched before the advice.
    ns::reserveLarge(pixels, count);
    pixels.resize(count);
    return pixels;
}

} // namespace cg
