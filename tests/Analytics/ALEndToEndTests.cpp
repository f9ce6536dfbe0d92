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

#include <algorithm>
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
    EXPECT_EQ(tracker.persistentHitStoreForTesting()->storedHits(), 0u);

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
    EXPECT_EQ(tracker.persistentHitStoreForTesting()->storedHits(), 0u);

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
    ASSERT_EQ(tracker.persistentHitStoreForTesting()->storedHits(), 300u);

    auto path = device.storePath();
    test::overwriteSQLitePages(path, test::sqlitePageCount(path) / 2, 2);
    ASSERT_EQ(test::run({ "sqlite3", path, "PRAGMA user_version = 7;" }).exitCode, 0);
    for (auto* action : { "new 1", "new 2", "new 3" })
        ASSERT_FALSE(tracker.trackEvent("c", action, std::nullopt, -1).isError());

    // A dispatch confirms at most 150 hits; a few rounds send everything.
    for (int round = 0; round < 6 && tracker.persistentHitStoreForTesting()->storedHits() > 0; ++round) {
        device.environment().advance(10);
        ASSERT_TRUE(device.environment().runUntil([&] { return !tracker.getDispatcher()->isDispatching(); }));
    }
    EXPECT_EQ(tracker.persistentHitStoreForTesting()->storedHits(), 0u);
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

namespace {

// Stores `count` events ("old 0" ...) through the tracker and stops it: the file as a device left it.
void leaveOldEvents(ALTracker& tracker, int count)
{
    tracker.startTrackerWithAccountID("UA-1-1", 0);
    for (int i = 0; i < count; ++i)
        ASSERT_FALSE(
            tracker.trackEvent("c", "old " + std::to_string(i) + std::string(200, '.'), std::nullopt, -1).isError());
    stopTrackerAndStore();
}

// Comes to the foreground: the tracker starts sending to the collector every ten seconds.
void foreground(ALTracker& tracker, Collector& collector)
{
    tracker.setDestinationHost("127.0.0.1");
    tracker.setDestinationPort(collector.port());
    tracker.startTrackerWithAccountID("UA-1-1", 10);
}

// Lets the tracker send for a few rounds (a dispatch confirms at most 150 hits).
void sendRounds(Device& device, ALTracker& tracker, int rounds = 4)
{
    for (int round = 0; round < rounds; ++round) {
        device.environment().advance(10);
        ASSERT_TRUE(device.environment().runUntil([&] { return !tracker.getDispatcher()->isDispatching(); }));
    }
}

struct Delivered {
    std::multiset<std::string> actions;
    size_t twice() const { return actions.size() - std::set<std::string>(actions.begin(), actions.end()).size(); }
    size_t of(const std::string& prefix) const
    {
        auto encoded = ALUtils::urlEncodeString(std::string_view("5(c*" + prefix));
        std::set<std::string> distinct(actions.begin(), actions.end());
        return size_t(std::count_if(
            distinct.begin(), distinct.end(), [&](const std::string& action) { return action.starts_with(encoded); }));
    }
};

Delivered deliveredTo(Collector& collector)
{
    Delivered delivered;
    for (auto& hit : collector.delivered())
        delivered.actions.insert(parameter(hit, "utme"));
    return delivered;
}

} // namespace

// A full disk: the collector confirms hits that the store then cannot delete. They are not sent again
// at the next foreground, and once the disk has room they leave the store.
TEST(ALEndToEnd, HitsSentOnAFullDiskAreNotSentAgain)
{
    Device device;
    auto collector = Collector::start("ok");
    ASSERT_TRUE(collector);
    auto& tracker = ALTracker::sharedTracker();
    leaveOldEvents(tracker, 40);
    auto path = device.storePath();
    {
        test::FileSizeLimit full(test::FileSizeLimit::noGrowthOf({ path, path + "-wal", path + "-shm" }));
        for (int foregrounds = 0; foregrounds < 3; ++foregrounds) {
            foreground(tracker, *collector);
            sendRounds(device, tracker, 2);
            stopTrackerAndStore();
        }
    }
    auto delivered = deliveredTo(*collector);
    EXPECT_EQ(delivered.of("old "), 40u);
    EXPECT_EQ(delivered.twice(), 0u);
    foreground(tracker, *collector);
    sendRounds(device, tracker, 2);
    EXPECT_EQ(deliveredTo(*collector).twice(), 0u);
    EXPECT_EQ(tracker.persistentHitStoreForTesting()->storedHits(), 0u);
    tracker.stopTracker();
}

// The file is made read-only: the store, which could neither delete a sent hit nor keep a new
// event, sets it aside at the next start and goes on in a file made again with its hits.
TEST(ALEndToEnd, AReadOnlyFileIsMadeAgainWithItsHits)
{
    Device device;
    auto collector = Collector::start("ok");
    ASSERT_TRUE(collector);
    auto& tracker = ALTracker::sharedTracker();
    leaveOldEvents(tracker, 40);
    {
        test::ReadOnlyFile readOnly(device.storePath());
        if (!readOnly.works())
            GTEST_SKIP() << "no read-only file here: " << readOnly.reason();
        for (int foregrounds = 0; foregrounds < 3; ++foregrounds) {
            foreground(tracker, *collector);
            ASSERT_FALSE(tracker.trackEvent("c", "new " + std::to_string(foregrounds), std::nullopt, -1).isError());
            sendRounds(device, tracker, 2);
            stopTrackerAndStore();
        }
    }
    auto delivered = deliveredTo(*collector);
    EXPECT_EQ(delivered.of("old "), 40u);
    EXPECT_EQ(delivered.of("new "), 3u);
    EXPECT_EQ(delivered.twice(), 0u);
}
