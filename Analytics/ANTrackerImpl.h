#pragma once

#include "Analytics/ANTracker.h"
#include "Analytics/ANTrackerModel.h"
#include "Analytics/ANUsageTracker.h"

#include <cstdint>
#include <memory>
#include <mutex>

// The tracker ANService hands out: a field model, a token bucket against runaway sending (60 hits,
// then one every 2 seconds; commerce hits are exempt) and the dispatcher its hits go to.
class ANTrackerImpl final : public ANTracker {
public:
    static constexpr double kMaxCredits = 60.0;
    static constexpr double kCreditsPerSecond = 0.5;

    // Nothing without a dispatcher.
    static std::shared_ptr<ANTrackerImpl> trackerWithDispatcher(std::shared_ptr<ANDispatchSender>, std::string name);

    void set(std::string_view key, const std::optional<std::string>& value) override;
    std::optional<std::string> get(std::string_view key) override;
    void send(const ns::Dictionary& fields) override;
    std::string name() const override { return m_name; }

    void an_set(std::string_view key, const std::optional<std::string>& value) override;
    void an_set(const ns::Dictionary& fields);
    std::optional<std::string> an_get(std::string_view key) override;
    void an_send(const ns::Dictionary& fields) override;

    // Takes one credit; true when none is left and the hit must be dropped.
    bool shouldRateLimit();

    double trackingCredits() const;
    double lastTrackTime() const;
    const std::shared_ptr<ANDispatchSender>& dispatcher() const { return m_dispatcher; }
    ANUsageTracker& usageTracker() { return m_usageTracker; }

    ANTrackerImpl(std::shared_ptr<ANDispatchSender>, std::string name);

private:
    mutable std::recursive_mutex m_lock; // Guards m_model, m_trackingCredits and m_lastTrackTime.
    std::shared_ptr<ANDispatchSender> m_dispatcher;
    const std::string m_name;
    ANTrackerModel m_model;
    ANUsageTracker m_usageTracker;
    double m_trackingCredits { kMaxCredits };
    double m_lastTrackTime { 0 };
};
