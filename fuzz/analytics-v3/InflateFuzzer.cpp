// Compressed bodies may come from anywhere; inflating one answers its bytes or nothing, never a
// crash or an unbounded allocation. What inflates must deflate and inflate back to itself.

#include "Analytics/ANCompressionUtil.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    for (bool raw : { false, true }) {
        auto inflated = ANCompressionUtil::inflate(data, size, raw);
        if (!inflated || inflated->isEmpty())
            continue;
        auto again = ANCompressionUtil::compress(inflated->bytes(), inflated->length(), 6,
            raw ? ANCompressionUtil::Mode::Raw : ANCompressionUtil::Mode::Gzip);
        if (!again)
            std::abort();
        auto back = ANCompressionUtil::inflate(again->bytes(), again->length(), raw);
        if (!back || *back != *inflated)
            std::abort();
    }
    return 0;
}
