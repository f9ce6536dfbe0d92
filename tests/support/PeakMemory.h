#pragma once

#include "support/Sanitizers.h"

#include <cstdint>
#include <fstream>
#include <string>

namespace test {

// How far the process's resident memory rose above where it stood when the object was made: the
// kernel's high-water mark is reset first, so earlier work of the process does not count.
class PeakMemoryGrowth {
public:
    PeakMemoryGrowth()
    {
        std::ofstream("/proc/self/clear_refs") << "5";
        m_start = statusField("VmRSS:");
    }
    uint64_t bytes() const
    {
        uint64_t peak = statusField("VmHWM:");
        return peak > m_start ? peak - m_start : 0;
    }

    // A bound that tells a buffer held in place from one that grows with what passes through: under
    // AddressSanitizer freed blocks wait in its quarantine (256 MiB by default) before they are
    // used again, so its resident memory rises that much more whatever the code keeps.
    static constexpr uint64_t boundAbove(uint64_t bytes)
    {
        return bytes + (VELTRANE_TEST_UNDER_SANITIZER ? 320ull << 20 : 0);
    }

private:
    static uint64_t statusField(const std::string& name)
    {
        std::ifstream status("/proc/self/status");
        std::string key;
        while (status >> key) {
            uint64_t kilobytes = 0;
            if (key == name && status >> kilobytes)
                return kilobytes * 1024;
            status.ignore(4096, '\n');
        }
        return 0;
    }

    uint64_t m_start { 0 };
};

} // namespace test
