/*
 * Follows usage events from the kit's QVTracker through the bridge into the version-3 service and
 * out to a collection server run by the test. The order of the setup matters: collection addresses
 * and configuration are set first, then the bridge is registered, then the tracker is built. The
 * requests the server received are finally flattened into a list of hits and compared field by
 * field.
 */
#include "Analytics/ANBatchingDispatcher.h"
#include "Analytics/ANService.h"
#include "Analytics/ANUsageTrackerBridge.h"
#include "AnalyticsTestSupport.h"
#include "kit/QVConfig.h"
#include "kit/QVTracker.h"
#include "ns/Bundle.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

// The kit's events reach the collection server through the version-3 tracker the configuration
// selects.
TEST(ANUsageTrackerBridge, UsageTrackerEventsReachTheCollectionServer)
{
    if (!test::runInOwnProcess())
        return;
    antest::AnalyticsFixture fixture;
    auto server = antest::CollectServer::start("200");
    ASSERT_TRUE(server);
    // Both collection addresses are pointed at the test's server, so the hits arrive there
    // whichever of the two the dispatcher picks.
    ANBatchingDispatcher::setDefaultCollectionURLs(server->url("/collect"), server->url("/collect"));
    // The fractional interval shows that the value reaches the service without being cut to whole
    // seconds.
    QVConfig::defaultConfig().setConfigs({ { QVAnalyticsUsingVersion, 3u }, { QVAnalyticsDispatchInterval, 25.5 },
        { QVAnalyticsTrackingID, "UA-12345678-1" } });
    ANUsageTrackerBridge::registerWithUsageTracker();
    auto& service = ANService::sharedInstance();

    // Before the start there is no tracker: the event is refused, not silently dropped.
    auto early = QVTracker::sharedTracker().trackEvent("Exam", "add", std::nullopt, -1);
    ASSERT_TRUE(early.isError());
    EXPECT_EQ(early.error().domain(), QVTrackerErrorDomain);

    // Building the tracker also sends an event of its own, App/version, which is the first of the
    // three hits expected below.
    QVTracker::buildAnalyticsTracker();
    EXPECT_TRUE(service.trackUncaughtExceptions());
    EXPECT_EQ(service.dispatchInterval(), 25.5);
    auto tracker = service.defaultTracker();
    ASSERT_TRUE(tracker);
    EXPECT_EQ(tracker->name(), "UA-12345678-1");
    // Chinese text and an emoji outside the basic plane check that the label survives storage,
    // percent-encoding and parsing.
    ASSERT_FALSE(QVTracker::sharedTracker().trackEvent("Exam", "add", std::string("期末 😀"), -1).isError());
    // Stopping leaves the version-3 tracker running.
    QVTracker::stopAnalyticsTracker();
    ASSERT_FALSE(QVTracker::sharedTracker().trackEvent("Exam", "delete", std::nullopt, 7).isError());

    // A hit is only done once the server has seen it and the service has dropped it from its
    // pending ones, so both are awaited.
    ASSERT_TRUE(fixture.waitFor([&] {
        service.dispatch();
        return server->requestCount() >= 3 && !service.hasPendingHits();
    }));
    std::vector<std::vector<std::pair<std::string, std::string>>> hits;
    // Hits are joined in order of arrival, because the checks below rely on their position.
    for (const auto& request : server->requests(3))
        hits.insert(hits.end(), request.hits.begin(), request.hits.end());
    ASSERT_EQ(hits.size(), 3u);
    // Returns a marker for a missing field, so that a label that was never sent is not mistaken
    // for an empty one.
    auto field = [&](size_t index, const std::string& name) {
        for (const auto& [key, value] : hits[index]) {
            if (key == name)
                return value;
        }
        return std::string("<absent>");
    };
    auto version = ns::Bundle::mainBundle()->objectForInfoDictionaryKey("CFBundleVersion");
    // Field names stand without their ampersand here, as they travel on the wire. The version
    // label is expected only if the test's bundle has one.
    const std::vector<std::vector<std::pair<std::string, std::string>>> expected {
        { { "ec", "App" }, { "ea", "version" }, { "el", version.isNull() ? "<absent>" : version.stringValue() },
            { "ev", "-1" } },
        { { "ec", "Exam" }, { "ea", "add" }, { "el", "期末 😀" }, { "ev", "-1" } },
        { { "ec", "Exam" }, { "ea", "delete" }, { "el", "<absent>" }, { "ev", "7" } },
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(field(i, "t"), "event");
        EXPECT_EQ(field(i, "tid"), "UA-12345678-1");
        for (const auto& [name, value] : expected[i])
            EXPECT_EQ(field(i, name), value) << name;
    }
}

} // namespace
