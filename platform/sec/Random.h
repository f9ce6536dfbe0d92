#pragma once

#include "ns/Data.h"

#include <cstddef>
#include <cstdint>

namespace sec {

// The cryptographic random source.
class Random {
public:
    static ns::Data bytes(size_t count);
    static uint32_t uniform32();
    // Uniform in [0, upperBound), without modulo bias; 0 for an upper bound of 0.
    static uint32_t uniform(uint32_t upperBound);
};

} // namespace sec
