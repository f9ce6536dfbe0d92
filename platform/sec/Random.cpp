#include "sec/Random.h"

#include "sec/OpenSSL.h"

#include <openssl/rand.h>

#include <cerrno>
#include <climits>
#include <sys/random.h>

namespace sec {

ns::Data Random::bytes(size_t count)
{
    ns::Data out;
    out.setLength(count);
    // The kernel's source first: it needs no set-up, where OpenSSL's generator seeds itself from
    // that same source on its first use, at a cost the first random bytes of a launch would pay.
    size_t filled = 0;
    while (filled < count) {
        ssize_t r = getrandom(out.mutableBytes() + filled, count - filled, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        filled += size_t(r);
    }
    if (filled == count)
        return out;
    // No kernel source (an old kernel, a filter on the call): OpenSSL's generator, which has its
    // own ways to seed.
    ensureProviders();
    if (count - filled <= size_t(INT_MAX))
        (void)RAND_bytes(out.mutableBytes() + filled, int(count - filled));
    return out;
}

uint32_t Random::uniform32()
{
    auto data = bytes(4);
    const uint8_t* p = data.bytes();
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint32_t Random::uniform(uint32_t upperBound)
{
    if (upperBound < 2)
        return 0;
    // Values below this threshold would make the low residues more likely; draw again.
    uint32_t threshold = uint32_t(-upperBound) % upperBound;
    while (true) {
        uint32_t r = uniform32();
        if (r >= threshold)
            return r % upperBound;
    }
}

} // namespace sec
