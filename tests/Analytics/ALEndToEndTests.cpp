#include "AnalyticsTestSupport.h"

#include "Analytics/ALPersistentHitStore.h"
#include "Analytics/ALTracker.h"
#include "Analytics/ALUsageTrackerBridge.h"
#include "Analytics/ALUtils.h"
#include "kit/QVConfig.h"
#include "kit/QVTracker.h"
#include "ns/Bundle.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

using namespace analytics_test;

// The kit's events reach the collector through the legacy tracker the configuration selects, on the
// tracker's own dispatch timer.
TEST(ALEndToEnd, UsageTrackerEventsReachTheCollector)
{
    Device device;
    auto collector = Collector::start("ok");
    ASSERT_TRUE(collector);
    QVConfig::defaultConfig().setConfigs({ { QVAnalyticsUsingVersion, 0u }, { QVAnalyticsDispatchInterval, 10 },
        { QVAnalyticsTrackingID, "UA-12345678-1" } });
    ALUsageTrackerBridge::registerWithUsageTracker();
    auto& tracker = ALTracker::sharedTracker();
    tracker.setDestinationHost("127.0.0.1");
    tracker.setDestinationPort(collector->port());

    QVTracker::buildAnalyticsTracker();
    ASSERT_FALSE(QVTracker::sharedTracker().trackEvent("Exam", "add", std::string("期末 😀"), -1).isError());
    device.environment().advance(10);
    ASSERT_TRUE(device.environment().runUntil([&] { return collector->delivered().size() == 3; }));
    ASSERT_TRUE(device.environment().runUntil([&] { return !tracker.getDispatcher()->isDispatching(); }));

    auto version = ns::Bundle::mainBundle()->objectForInfoDictionaryKey("CFBundleVersion");
    std::string versionText = version.isNull() ? "5(App*version)" : "5(App*version*" + version.stringValue() + ")";
    auto delivered = collector->delivered();
    EXPECT_EQ(parameter(delivered[0], "utme"), "5(App*OSversion*7.100000)");
    EXPECT_EQ(parameter(delivered[1], "utme"), ALUtils::urlEncodeString(std::string_view(versionText)));
    EXPECT_EQ(parameter(delivered[2], "utme"), ALUtils::urlEncodeString(std::string_view("5(Exam*add*期末 😀)")));
    for (auto& hit : delivered)
        EXPECT_EQ(parameter(hit, "utmac"), "UA-12345678-1");
    EXPECT_EQ(tracker.persistentHitStore()->storedHits(), 0u);

    // Entering the background stops the tracker; events then fail until the next start.
    QVTracker::stopAnalyticsTracker();
    EXPECT_TRUE(QVTracker::sharedTracker().trackEvent("Exam", "add", std::nullopt, -1).isError());
}
