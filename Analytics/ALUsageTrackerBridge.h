#pragma once

#include "kit/QVAnalyticsTracker.h"

// The legacy tracker as the usage tracker's generation 0.
class ALUsageTrackerBridge final : public QVAnalyticsTracker {
public:
    // Registers the bridge with QVTracker; the application calls it once at start.
    static void registerWithUsageTracker();

    void start(const std::string& trackingID, double dispatchInterval) override;
    void stop() override;
    ns::ErrorOr<void> trackEvent(const std::optional<std::string>& category, const std::optional<std::string>& action,
        const std::optional<std::string>& label, int64_t value) override;
};
