#pragma once

#include "ns/HugePages.h"

#include <cstdint>
#include <vector>

namespace cg {

// Pixels of pictures and contexts: premultiplied 32-bit words, row by row. They are written all over
// as soon as they are made, and first touching a page of memory costs far more than writing it, so
// large ones take whole huge pages (ns::LargeAllocator).
using PixelVector = std::vector<uint32_t, ns::LargeAllocator<uint32_t>>;

} // namespace cg
