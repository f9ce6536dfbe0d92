#pragma once

#include "kit/QVAnalyticsTracker.h"

// The version-3 tracker as the usage tracker's second generation.
class ANUsageTrackerBridge final : public QVAnalyticsTracker {
public:
    // Registers the bridge with QVTracker; the application calls it once at start.
    static void registerWithUsageTracker();

    // Uncaught-exception tracking on, the dispatch interval, errors only in the log, and the
    // tracker for the account, which becomes the default tracker.
    void start(const std::string& trackingID, double dispatchInterval) override;
    // The version-3 tracker runs for the whole process: nothing to stop.
    void stop() override;
    // An event hit on the default tracker; fails when no tracker was started.
    ns::ErrorOr<void> trackEvent(const std::optional<std::string>& category, const std::optional<std::string>& action,
        const std::optional<std::string>& label, int64_t value) override;
};
