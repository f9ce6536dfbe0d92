#pragma once

#include "kit/QVAnalyticsTracker.h"
#include "ns/Data.h"
#include "ns/Error.h"
#include "ns/Value.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ns {
class OperationQueue;
}

inline constexpr const char* QVTrackerErrorDomain = "QVTrackerErrorDomain";
// The configuration selects an analytics generation that no tracker was registered for.
inline constexpr int64_t QVTrackerErrorNotAvailable = 1;

inline constexpr const char* QVUserDeviceTokenKey = "UserDeviceToken";
inline constexpr const char* QVNotifyMessageKey = "NotifyMessage";
inline constexpr const char* QVNotifyBadgeKey = "NotifyBadge";

// The system's one entry for usage reporting: the device report to the push-registration server,
// the server-driven tracking URLs of the feed's sections, and analytics events sent to the
// generation the configuration selects. Network work runs on the tracker's own queue.
class Reachability;

class QVTracker {
public:
    static QVTracker& sharedTracker();
    // The width of the tracker's queue, fixed when the tracker is made: wide on the local Wi-Fi
    // network, narrow off it.
    static int sendingQueueWidth();
    static int sendingQueueWidthFor(const Reachability& localWiFi);

    // Registers the tracker of a generation (the analytics layer does so at start).
    static void registerAnalyticsTracker(QVAnalyticsGeneration, std::shared_ptr<QVAnalyticsTracker>);
    static std::shared_ptr<QVAnalyticsTracker> analyticsTracker(QVAnalyticsGeneration);

    // Device report.
    void startStatsWithURL(const std::string& url);
    void updateStatsForceUpdate(bool force);
    void updateDeviveToken(const ns::Data& token);
    // Builds and sends the report on the calling thread (the tracker queue runs it).
    void updateStatsWithDeviceToken(const std::optional<ns::Data>& token);
    // The report's form fields, in the order they are added.
    ns::Dictionary deviceReportFields(const std::optional<ns::Data>& token) const;

    // Section tracking.
    void startTrackerWithSectionSet(const ns::Value&);
    void trackWithSection(const std::string& name);
    void trackPageViewWithURLs(const ns::Array& urls, bool encrypted);
    // One tracking GET on the calling thread; "{timestamp}" becomes the UNIX time in seconds.
    void performGetRequestWithURL(const std::string& url);
    static std::optional<std::string> decryptUseDES(std::string_view base64, std::string_view key);

    // Analytics.
    static unsigned currentAnalyticsVersion();
    static void buildAnalyticsTracker();
    static void stopAnalyticsTracker();
    ns::ErrorOr<void> trackEvent(const std::optional<std::string>& category, const std::optional<std::string>& action,
        const std::optional<std::string>& label, int64_t value);
    static std::string trackerUA();

    std::optional<ns::Dictionary> sectionSets() const;
    void setSectionSets(std::optional<ns::Dictionary>);
    std::optional<std::string> statsURL() const;
    void setStatsURL(std::optional<std::string>);
    bool isStatsUpdated() const;

    // Runs the device reports and tracking GETs.
    const std::shared_ptr<ns::OperationQueue>& trackerQueue() const { return m_trackerQueue; }
    // Waits until the queued reports and tracking GETs have ended.
    void waitUntilAllOperationsAreFinishedForTesting();

private:
    QVTracker();

    std::shared_ptr<ns::OperationQueue> m_trackerQueue;
    mutable std::mutex m_lock;
    bool m_isStatsUpdated { false }; // Guarded by m_lock.
    std::optional<ns::Dictionary> m_sectionSets; // Guarded by m_lock.
    std::optional<std::string> m_statsURL; // Guarded by m_lock.
};
