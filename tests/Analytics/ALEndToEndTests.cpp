#include "AnalyticsTestSupport.h"

#include "Analytics/ALPersistentHitStore.h"
#include "Analytics/ALTracker.h"
#include "Analytics/ALUsageTrackerBridge.h"
#include "Analytics/ALUtils.h"
#include "kit/QVConfig.h"
#include "kit/QVTracker.h"
#include "ns/Bundle.h"
#include "support/SQLitePages.h"
#include "support/TestEnvironment.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <set>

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

// A device updated from a release that kept events (the store's older layout) starts the application
// as usual: the store opens before the tracker knows its account, and the old events wait for it
// instead of becoming hits for no account. They reach the collector first, each once, with their
// custom variables, and only then do the old tables go.
TEST(ALEndToEnd, OlderLayoutEventsReachTheCollectorThroughTheApplicationsStart)
{
    Device device;
    std::filesystem::create_directories(device.libraryPath());
    auto made = test::run({ "sqlite3", device.storePath(),
        std::string(kOlderLayoutEventsTable)
            + "CREATE TABLE custom_variables (cv_id INTEGER PRIMARY KEY, event_id INTEGER, scope INTEGER, cv_index "
              "INTEGER, name TEXT, value TEXT);"
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5) "
              "INSERT INTO events SELECT i, 5, 1386000000, 1386000000, 1386000000, 1, 'Old', 'event ' || i, NULL, -1 "
              "FROM n;"
              "INSERT INTO custom_variables VALUES (1, 2, 3, 1, 'term', 'spring');" });
    ASSERT_EQ(made.exitCode, 0) << made.err;
    auto collector = Collector::start("ok");
    ASSERT_TRUE(collector);
    QVConfig::defaultConfig().setConfigs({ { QVAnalyticsUsingVersion, 0u }, { QVAnalyticsDispatchInterval, 10 },
        { QVAnalyticsTrackingID, "UA-12345678-1" } });
    ALUsageTrackerBridge::registerWithUsageTracker();
    auto& tracker = ALTracker::sharedTracker();
    tracker.setDestinationHost("127.0.0.1");
    tracker.setDestinationPort(collector->port());

    QVTracker::buildAnalyticsTracker();
    device.environment().advance(10);
    ASSERT_TRUE(device.environment().runUntil([&] { return !tracker.getDispatcher()->isDispatching(); }));
    EXPECT_EQ(tracker.persistentHitStore()->storedHits(), 0u);

    std::vector<std::string> actions;
    for (auto& hit : collector->delivered()) {
        EXPECT_EQ(parameter(hit, "utmac"), "UA-12345678-1") << hit;
        actions.push_back(parameter(hit, "utme"));
    }
    auto encoded = [](const std::string& text) { return ALUtils::urlEncodeString(std::string_view(text)); };
    ASSERT_EQ(actions.size(), 7u) << testing::PrintToString(actions);
    for (size_t i = 0; i < 5; ++i)
        EXPECT_TRUE(actions[i].starts_with(encoded("5(Old*event " + std::to_string(i + 1) + ")"))) << actions[i];
    EXPECT_NE(actions[1].find(encoded("8(1!term)9(1!spring)")), std::string::npos) << actions[1];
    EXPECT_EQ(actions[5], encoded("5(App*OSversion*7.100000)"));
    auto tables = test::run({ "sqlite3", device.storePath(),
        "SELECT name, (SELECT count(*) FROM events) FROM sqlite_master WHERE type = 'table' AND name IN ('events', "
        "'custom_variables');" });
    EXPECT_EQ(tables.out, "events|0\n");
}

// The store's file is damaged while the tracker runs. Every hit still readable reaches the collector
// once, and the events tracked after the damage reach it too: no hit goes round again.
TEST(ALEndToEnd, AStoreDamagedWhileRunningSendsEachHitOnceAndKeepsNewOnes)
{
    Device device;
    auto collector = Collector::start("ok");
    ASSERT_TRUE(collector);
    auto& tracker = ALTracker::sharedTracker();
    tracker.startTrackerWithAccountID("UA-1-1", 0);
    for (int i = 0; i < 300; ++i)
        ASSERT_FALSE(
            tracker.trackEvent("c", "old " + std::to_string(i) + std::string(200, '.'), std::nullopt, -1).isError());
    // The file as a device left it; the next start reads it.
    tracker.stopTracker();
    tracker.setDestinationHost("127.0.0.1");
    tracker.setDestinationPort(collector->port());
    tracker.startTrackerWithAccountID("UA-1-1", 10);
    ASSERT_EQ(tracker.persistentHitStore()->storedHits(), 300u);

    auto path = device.storePath();
    test::overwriteSQLitePages(path, test::sqlitePageCount(path) / 2, 2);
    ASSERT_EQ(test::run({ "sqlite3", path, "PRAGMA user_version = 7;" }).exitCode, 0);
    for (auto* action : { "new 1", "new 2", "new 3" })
        ASSERT_FALSE(tracker.trackEvent("c", action, std::nullopt, -1).isError());

    // A dispatch confirms at most 150 hits; a few rounds send everything.
    for (int round = 0; round < 6 && tracker.persistentHitStore()->storedHits() > 0; ++round) {
        device.environment().advance(10);
        ASSERT_TRUE(device.environment().runUntil([&] { return !tracker.getDispatcher()->isDispatching(); }));
    }
    EXPECT_EQ(tracker.persistentHitStore()->storedHits(), 0u);
    std::multiset<std::string> actions;
    for (auto& hit : collector->delivered())
        actions.insert(parameter(hit, "utme"));
    std::set<std::string> distinct(actions.begin(), actions.end());
    EXPECT_EQ(distinct.size(), actions.size()) << "hits sent again";
    for (auto* action : { "5(c*new 1)", "5(c*new 2)", "5(c*new 3)" })
        EXPECT_TRUE(distinct.contains(ALUtils::urlEncodeString(std::string_view(action)))) << action;
    // The hits of the two damaged pages are lost; all the others arrive.
    EXPECT_GT(actions.size(), 250u);
    tracker.stopTracker();
}
