/*
 * Adapts the version-3 analytics service to the QVAnalyticsTracker interface. The bridge holds no
 * state of its own: start() configures the shared service and trackEvent() looks up that service's
 * default tracker on each call, so start() has to come first.
 */
#include "Analytics/ANUsageTrackerBridge.h"

#include "Analytics/ANDictionaryBuilder.h"
#include "Analytics/ANService.h"
#include "kit/QVTracker.h"

void ANUsageTrackerBridge::registerWithUsageTracker()
{
    QVTracker::registerAnalyticsTracker(QVAnalyticsGeneration::Version3, std::make_shared<ANUsageTrackerBridge>());
}

void ANUsageTrackerBridge::start(const std::string& trackingID, double dispatchInterval)
{
    auto& service = ANService::sharedInstance();
    service.setTrackUncaughtExceptions(true);
    service.setDispatchInterval(dispatchInterval);
    // The service may have no logger, in which case the log level is left alone.
    if (auto logger = service.logger())
        logger->setLogLevel(ANLogger::Error);
    (void)service.trackerWithTrackingId(trackingID);
}

void ANUsageTrackerBridge::stop() { }

ns::ErrorOr<void> ANUsageTrackerBridge::trackEvent(const std::optional<std::string>& category,
    const std::optional<std::string>& action, const std::optional<std::string>& label, int64_t value)
{
    auto tracker = ANService::sharedInstance().defaultTracker();
    // Without a tracker the event would vanish; say so rather than report it sent.
    if (!tracker) {
        return ns::Error::withDescription(
            QVTrackerErrorDomain, QVTrackerErrorNotAvailable, "The version-3 analytics tracker has not been started");
    }
    // Success means that the hit was passed to the tracker; it says nothing about delivery to the
    // server.
    tracker->send(ANDictionaryBuilder::createEventWithCategory(category, action, label, ns::Value(value))->build());
    return {};
}
