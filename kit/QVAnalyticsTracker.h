#pragma once

#include "ns/Error.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// One analytics generation that the usage tracker can send through. The analytics layer, which
// sits above the kit, registers its trackers with QVTracker::registerAnalyticsTracker().
class QVAnalyticsTracker {
public:
    virtual ~QVAnalyticsTracker() = default;
    // Starts (or restarts) the tracker for the account with the dispatch interval, and sends what
    // the generation sends at each start.
    virtual void start(const std::string& trackingID, double dispatchInterval) = 0;
    virtual void stop() = 0;
    virtual ns::ErrorOr<void> trackEvent(const std::optional<std::string>& category,
        const std::optional<std::string>& action, const std::optional<std::string>& label, int64_t value)
        = 0;
};

// Which tracker the configuration's analytics generation selects: 0 the legacy tracker, any other
// value the version-3 tracker.
enum class QVAnalyticsGeneration { Legacy, Version3 };
