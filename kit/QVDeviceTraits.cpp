/*
 * Keeps one process-wide set of device traits behind a mutex and hands out copies of it. The first
 * call of current() fills it from the device, unless setCurrent() or useCurrentDevice() did so
 * earlier; a later call of either replaces it whole.
 */
#include "kit/QVDeviceTraits.h"

#include "dev/Device.h"
#include "dev/SystemInfo.h"

#include <mutex>

namespace {

std::mutex s_lock;
std::optional<QVDeviceTraits> s_current; // Guarded by s_lock.

// Leaves the two notification fields empty, so useCurrentDevice() also drops values that
// setCurrent() had put there.
QVDeviceTraits traitsOf(dev::Device& device)
{
    auto system = dev::SystemInfo::current();
    QVDeviceTraits traits;
    traits.idiom = device.isPad() ? QVDeviceTraits::Idiom::Pad : QVDeviceTraits::Idiom::Phone;
    traits.model = system.model;
    traits.systemName = system.systemName;
    traits.systemVersion = system.systemVersion;
    traits.screenWidth = system.screenWidth;
    traits.screenHeight = system.screenHeight;
    traits.screenScale = system.screenScale;
    traits.vendorIdentifier = device.identifierForVendor();
    return traits;
}

} // namespace

QVDeviceTraits QVDeviceTraits::current()
{
    std::lock_guard guard(s_lock);
    // Read once: the reports that ask run on other threads than the device's own.
    if (!s_current)
        s_current = traitsOf(dev::Device::current());
    return *s_current;
}

void QVDeviceTraits::setCurrent(QVDeviceTraits traits)
{
    std::lock_guard guard(s_lock);
    s_current = std::move(traits);
}

void QVDeviceTraits::useCurrentDevice()
{
    // Read before locking, so callers of current() wait for the assignment and not for the device.
    auto traits = traitsOf(dev::Device::current());
    std::lock_guard guard(s_lock);
    s_current = std::move(traits);
}
