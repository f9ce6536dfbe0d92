/*
 * Passes the usage tracker's start, stop and event calls on to the process's one ALTracker and
 * keeps no state of its own. Registration hands QVTracker an instance under the legacy generation.
 * Starting also records the system version as an event, after the tracker has started, since its
 * working state exists only from then on.
 */
#include "Analytics/ALUsageTrackerBridge.h"

#include "Analytics/ALTracker.h"
#include "kit/QVDeviceTraits.h"
#include "kit/QVTracker.h"
#include "ns/Format.h"

#include <cstdlib>
#include <limits>

void ALUsageTrackerBridge::registerWithUsageTracker()
{
    QVTracker::registerAnalyticsTracker(QVAnalyticsGeneration::Legacy, std::make_shared<ALUsageTrackerBridge>());
}

void ALUsageTrackerBridge::start(const std::string& trackingID, double dispatchInterval)
{
    auto& tracker = ALTracker::sharedTracker();
    // The period is whole seconds; intervals beyond int's range are clamped rather than wrapped.
    double clamped = std::max(
        double(std::numeric_limits<int>::min()), std::min(double(std::numeric_limits<int>::max()), dispatchInterval));
    // The cast drops the fraction, so an interval of 0.5 becomes 0, which runs no timer.
    tracker.startTrackerWithAccountID(trackingID, static_cast<int>(clamped));
    // The system version read as a float, as the collector's reports expect it ("7.100000").
    float version = std::strtof(QVDeviceTraits::current().systemVersion.c_str(), nullptr);
    (void)tracker.trackEvent("App", "OSversion", ns::format("%f", double(version)), -1);
}

void ALUsageTrackerBridge::stop() { ALTracker::sharedTracker().stopTracker(); }

ns::ErrorOr<void> ALUsageTrackerBridge::trackEvent(const std::optional<std::string>& category,
    const std::optional<std::string>& action, const std::optional<std::string>& label, int64_t value)
{
    // Clamped first because a bare cast would wrap: 3000000000 becomes 2147483647 here, not
    // -1294967296.
    int clamped = static_cast<int>(
        std::max<int64_t>(std::numeric_limits<int>::min(), std::min<int64_t>(std::numeric_limits<int>::max(), value)));
    return ALTracker::sharedTracker().trackEvent(category, action, label, clamped);
}
