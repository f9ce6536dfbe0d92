#include "kit/QVDeviceTraits.h"

#include <mutex>

namespace {
std::mutex s_lock;
QVDeviceTraits s_current; // Guarded by s_lock.
} // namespace

QVDeviceTraits QVDeviceTraits::current()
{
    std::lock_guard guard(s_lock);
    return s_current;
}

void QVDeviceTraits::setCurrent(QVDeviceTraits traits)
{
    std::lock_guard guard(s_lock);
    s_current = std::move(traits);
}
