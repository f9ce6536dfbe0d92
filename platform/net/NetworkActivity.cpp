/*
 * Keeps an atomic count that a token's deleter lowers; shared_ptr runs it even for a null pointer.
 */
#include "net/NetworkActivity.h"

#include <atomic>

namespace net {

namespace {

    std::atomic<int> s_loads { 0 };

} // namespace

NetworkActivity::Token NetworkActivity::beginLoad()
{
    ++s_loads;
    return Token(static_cast<void*>(nullptr), [](void*) { --s_loads; });
}

int NetworkActivity::loadsUnderWay() { return s_loads.load(); }

} // namespace net
