#pragma once

// Internal to the drawing layer: the memory of large pictures.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cg {

// `count` cleared pixels. A picture's pixels are written all over as soon as they are made, so a
// buffer of several megabytes asks the system to back it with huge pages where it can: first
// touching a page costs far more than writing it, and huge pages take one fault per 2 MB
// (ns::reserveLarge).
std::vector<uint32_t> clearedPixelBuffer(size_t count);

} // namespace cg
