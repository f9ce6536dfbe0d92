#include "Analytics/ANDataStore.h"
#include "Analytics/ANThread.h"
#include "AnalyticsTestSupport.h"
#include "cd/Context.h"
#include "cd/Coordinator.h"
#include "cd/Model.h"
#include "ns/KeyedArchiver.h"
#include "ns/Sandbox.h"
#include "ns/String.h"
#include "support/FaultFileSystem.h"
#include "support/SQLitePages.h"
#include "support/SmallDisk.h"
#include "support/StoreFileChanges.h"
#include "support/TestEnvironment.h"
#include "support/TestSupport.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using antest::AnalyticsFixture;
using antest::drainAnalyticsThread;

constexpr double kDay = 86400;

ns::Dictionary fields(std::initializer_list<std::pair<std::string, std::string>> pairs)
{
    ns::Dictionary dictionary;
    for (const auto& [key, value] : pairs)
        dictionary.set(key, value);
    return dictionary;
}

// Writes hits into an older store ("analytics-v2.sql") as the earlier release left them.
struct OldHit {
    double age;
    ns::Data parametersData;
    std::string dispatchUrl;
};
void writeOlderStore(const std::string& path, const std::vector<OldHit>& hits, std::optional<std::string> clientId)
{
    auto coordinator = cd::Coordinator::create(ANDataStore::oldModel());
    ASSERT_TRUE(coordinator->addSQLiteStore(path).hasValue());
    auto context = cd::Context::create();
    context->setPersistentStoreCoordinator(coordinator);
    for (const auto& hit : hits) {
        auto object = context->insertNewObject("ANHit");
        object->setValue("timestamp", ns::Date::now().addingTimeInterval(-hit.age));
        object->setValue("parametersData", hit.parametersData);
        object->setValue("dispatchUrl", hit.dispatchUrl);
        object->setValue("anVersion", "3.02");
    }
    if (clientId) {
        auto property = context->insertNewObject("ANProperty");
        property->setValue("name", "ClientId");
        property->setValue("string", *clientId);
        property->setValue("anVersion", "3.02");
    }
    ASSERT_TRUE(context->save().hasValue());
}

ns::Data archived(std::initializer_list<std::pair<std::string, std::string>> pairs)
{
    ns::Dictionary dictionary;
    for (const auto& [key, value] : pairs)
        dictionary.set(key, value);
    return ns::KeyedArchiver::archivedDataWithRootObject(ns::Value(dictionary)).value();
}

TEST(ANDataStore, FirstStartMakesBothStoresAndOneClientId)
{
    AnalyticsFixture fixture;
    auto store = ANDataStore::dataStore();
    auto id = store->clientId();
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 36u);
    EXPECT_EQ(*id, ns::lowercaseString(*id));
    EXPECT_FALSE(store->isDrainingOlderStore());
    const char* query = "SELECT string, anVersion FROM ANProperty WHERE name = 'ClientId'";
    EXPECT_EQ(fixture.sqlite(fixture.libraryPath("analytics-v2.sql"), query), *id + "|3.03c\n");
    EXPECT_EQ(fixture.sqlite(fixture.libraryPath("analytics-v3.sql"), query), *id + "|3.03c\n");
}

TEST(ANDataStore, HitsAsSqliteAndPythonReadThem)
{
    AnalyticsFixture fixture;
    auto store = ANDataStore::dataStore();
    ASSERT_TRUE(store->addHit(ns::Date::now(), fields({ { "&t", "event" }, { "&ec", "日本" } })).hasValue());
    fixture.env().advance(1);
    ns::Dictionary second = fields({ { "&t", "appview" }, { "&cd", "Week" } });
    second.set("&el", ns::Value());
    ASSERT_TRUE(store->addHit(ns::Date::now(), second).hasValue());
    ASSERT_TRUE(store->save().hasValue());
    auto path = fixture.libraryPath("analytics-v3.sql");
    auto rows = fixture.sqlite(path, "SELECT timestamp, hex(parameters) FROM ANHit ORDER BY timestamp");
    auto out = test::python(R"(import sys, plistlib, json
for line in sys.stdin.read().splitlines():
    ts, blob = line.split('|')
    print(ts, json.dumps(plistlib.loads(bytes.fromhex(blob)), sort_keys=True, ensure_ascii=False))
)",
        {}, rows);
    EXPECT_EQ(out,
        "400000000.0 {\"&ec\": \"日本\", \"&t\": \"event\"}\n"
        "400000001.0 {\"&cd\": \"Week\", \"&t\": \"appview\"}\n");
    EXPECT_EQ(store->hitCount(), 2);
    auto hits = store->fetchHits(1);
    ASSERT_TRUE(hits.hasValue());
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ(hits->front().parameters.get("&t").string(), "event");
    ASSERT_TRUE(store->deleteHits({ hits->front().objectID, hits->front().objectID }).hasValue());
    ASSERT_TRUE(store->save().hasValue());
    EXPECT_EQ(fixture.sqlite(path, "SELECT count(*) FROM ANHit"), "1\n");
}

// A hit fetched before it was saved is sent and then deleted by the ID it was fetched with, after
// saves in between; that ID must still name it, or the hit would be sent again.
TEST(ANDataStore, AnUnsavedHitFetchedAndSavedIsStillDeletedByItsID)
{
    AnalyticsFixture fixture;
    auto store = ANDataStore::dataStore();
    ASSERT_TRUE(store->clientId().has_value());
    ASSERT_TRUE(store->isSetUp());
    ASSERT_TRUE(store->addHit(ns::Date::now(), fields({ { "&t", "event" }, { "&ec", "first" } })).hasValue());
    auto hits = store->fetchHits(0);
    ASSERT_TRUE(hits.hasValue());
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ(hits->front().parameters.get("&ec").string(), "first");
    ASSERT_TRUE(store->save().hasValue());
    auto path = fixture.libraryPath("analytics-v3.sql");
    EXPECT_EQ(fixture.sqlite(path, "SELECT count(*) FROM ANHit"), "1\n");

    ASSERT_TRUE(store->deleteHits({ hits->front().objectID }).hasValue());
    ASSERT_TRUE(store->save().hasValue());
    EXPECT_EQ(store->hitCount(), 0);
    EXPECT_EQ(fixture.sqlite(path, "SELECT count(*) FROM ANHit"), "0\n");
}

TEST(ANDataStore, ClientIdSurvivesARestart)
{
    AnalyticsFixture fixture;
    std::optional<std::string> first;
    {
        auto store = ANDataStore::dataStore();
        first = store->clientId();
        ASSERT_TRUE(store->addHit(ns::Date::now(), fields({ { "&t", "event" } })).hasValue());
        ASSERT_TRUE(store->save().hasValue());
    }
    drainAnalyticsThread();
    auto again = ANDataStore::dataStore();
    EXPECT_EQ(again->clientId(), first);
    EXPECT_EQ(again->hitCount(), 1);
}

// Either file may be lost or damaged; the other one gives the id back.
TEST(ANDataStore, AnUnreadableStoreFileIsRecreatedAndTheClientIdKept)
{
    for (const char* damaged : { "analytics-v2.sql", "analytics-v3.sql" }) {
        SCOPED_TRACE(damaged);
        AnalyticsFixture fixture;
        std::optional<std::string> id;
        {
            auto store = ANDataStore::dataStore();
            id = store->clientId();
        }
        drainAnalyticsThread();
        auto path = fixture.libraryPath(damaged);
        for (const char* suffix : { "-wal", "-shm" })
            std::filesystem::remove(path + suffix);
        test::writeFile(path, std::string(4096, 'Z'));
        auto store = ANDataStore::dataStore();
        EXPECT_EQ(store->clientId(), id);
        EXPECT_TRUE(store->isSetUp());
        EXPECT_EQ(fixture.logger().count("Corrupted database with URL"), 1u);
        ASSERT_TRUE(store->addHit(ns::Date::now(), fields({ { "&t", "event" } })).hasValue());
        EXPECT_TRUE(store->save().hasValue());
        EXPECT_EQ(fixture.sqlite(path, "SELECT string FROM ANProperty"), *id + "\n");
        store.reset();
        drainAnalyticsThread();
    }
}

TEST(ANDataStore, OlderStoreIsDrainedFirstAndItsStaleHitsRemoved)
{
    AnalyticsFixture fixture;
    writeOlderStore(fixture.libraryPath("analytics-v2.sql"),
        {
            { 31 * kDay, archived({ { "t", "event" }, { "ec", "stale" } }), "https://x/collect" },
            { 30 * kDay, archived({ { "t", "event" }, { "ec", "exactly thirty days" } }), "https://x/collect" },
            { 2 * kDay, archived({ { "t", "event" }, { "ec", "plain" } }), "http://x/collect" },
            { 1 * kDay, archived({ { "t", "event" }, { "ec", "secure" } }), "https://x/collect" },
        },
        "6f1e2d3c-0000-4000-8000-000000000001");
    auto store = ANDataStore::dataStore();
    EXPECT_EQ(store->clientId(), "6f1e2d3c-0000-4000-8000-000000000001");
    EXPECT_TRUE(store->isDrainingOlderStore());
    ASSERT_TRUE(store->addHit(ns::Date::now(), fields({ { "&t", "event" }, { "&ec", "new" } })).hasValue());
    EXPECT_EQ(store->hitCount(), 3);
    auto hits = store->fetchHits(0);
    ASSERT_TRUE(hits.hasValue());
    ASSERT_EQ(hits->size(), 2u);
    EXPECT_EQ(hits->at(0).parameters.get("&ec").string(), "plain");
    EXPECT_EQ(hits->at(0).parameters.get("useSecure").string(), "0");
    EXPECT_EQ(hits->at(0).parameters.get("anVersion").string(), "3.02");
    EXPECT_EQ(hits->at(1).parameters.get("&ec").string(), "secure");
    EXPECT_FALSE(hits->at(1).parameters.contains("useSecure"));
    ASSERT_TRUE(store->deleteHits({ hits->at(0).objectID, hits->at(1).objectID }).hasValue());
    ASSERT_TRUE(store->save().hasValue());
    EXPECT_FALSE(store->isDrainingOlderStore());
    auto current = store->fetchHits(0);
    ASSERT_EQ(current->size(), 1u);
    EXPECT_EQ(current->front().parameters.get("&ec").string(), "new");
    EXPECT_EQ(store->clientId(), "6f1e2d3c-0000-4000-8000-000000000001");
}

TEST(ANDataStore, DamagedStoredHitsAreSkippedAndRemoved)
{
    AnalyticsFixture fixture;
    writeOlderStore(fixture.libraryPath("analytics-v2.sql"),
        {
            { 3 * kDay, ns::Data::fromString("not an archive"), "https://x/collect" },
            { 2 * kDay, archived({ { "t", "event" }, { "ec", "good" } }), "https://x/collect" },
        },
        std::nullopt);
    {
        auto store = ANDataStore::dataStore();
        auto hits = store->fetchHits(0);
        ASSERT_TRUE(hits.hasValue());
        ASSERT_EQ(hits->size(), 1u);
        EXPECT_EQ(hits->front().parameters.get("&ec").string(), "good");
        EXPECT_EQ(fixture.sqlite(fixture.libraryPath("analytics-v2.sql"), "SELECT count(*) FROM ANHit"), "1\n");
        ASSERT_TRUE(store->deleteHits({ hits->front().objectID }).hasValue());
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(store->addHit(ns::Date::now().addingTimeInterval(i), fields({ { "&ec", ns::format("%d", i) } }))
                            .hasValue());
        ASSERT_TRUE(store->save().hasValue());
    }
    drainAnalyticsThread();
    // A current-store hit whose fields were damaged on disk.
    auto path = fixture.libraryPath("analytics-v3.sql");
    fixture.sqlite(path, "UPDATE ANHit SET parameters = X'62706C6973743030FFFF' WHERE timestamp = 400000000");
    auto store = ANDataStore::dataStore();
    auto hits = store->fetchHits(2);
    ASSERT_TRUE(hits.hasValue());
    ASSERT_EQ(hits->size(), 2u);
    EXPECT_EQ(hits->at(0).parameters.get("&ec").string(), "1");
    EXPECT_EQ(hits->at(1).parameters.get("&ec").string(), "2");
    EXPECT_EQ(fixture.sqlite(path, "SELECT count(*) FROM ANHit"), "2\n");
    EXPECT_EQ(fixture.logger().count("Deleted unreadable stored hit(s)."), 2u);
}

TEST(ANDataStore, TheCapDropsTheOldestHits)
{
    AnalyticsFixture fixture;
    auto store = ANDataStore::dataStore();
    store->setMaxHitCount(5);
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(store->addHit(ns::Date::now().addingTimeInterval(i), fields({ { "&ec", ns::format("%d", i) } }))
                        .hasValue());
    }
    ASSERT_TRUE(store->save().hasValue());
    EXPECT_EQ(fixture.logger().count("Deleting excess hits."), 1u);
    auto hits = store->fetchHits(0);
    ASSERT_EQ(hits->size(), 5u);
    EXPECT_EQ(hits->front().parameters.get("&ec").string(), "1");
}

// Hits added by several threads at once are counted and saved, every one of them once.
TEST(ANDataStore, HitsAddedFromSeveralThreadsAreAllSaved)
{
    AnalyticsFixture fixture;
    auto store = ANDataStore::dataStore();
    ASSERT_TRUE(store->clientId().has_value());
    constexpr int kThreads = 4;
    constexpr int kHitsEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&store, t] {
            for (int i = 0; i < kHitsEach; ++i) {
                auto added = store->addHit(ns::Date::now().addingTimeInterval(t * kHitsEach + i),
                    fields({ { "&ec", ns::format("%d", t * kHitsEach + i) } }));
                EXPECT_TRUE(added.hasValue());
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(store->hitCount(), kThreads * kHitsEach);
    ASSERT_TRUE(store->save().hasValue());
    auto path = fixture.libraryPath("analytics-v3.sql");
    EXPECT_EQ(fixture.sqlite(path, "SELECT count(*), count(DISTINCT timestamp) FROM ANHit"), "100|100\n");
    auto hits = store->fetchHits(0);
    ASSERT_TRUE(hits.hasValue());
    ASSERT_EQ(hits->size(), size_t(kThreads * kHitsEach));
    for (size_t i = 0; i < hits->size(); ++i)
        EXPECT_EQ(hits->at(i).parameters.get("&ec").string(), ns::format("%zu", i));
}

// A process killed while it saves hit after hit loses none that it reported saved.
TEST(ANDataStore, AKilledProcessLosesNoSavedHit)
{
    // The writer: this case again in a process of its own, saving hit after hit into the test's
    // device and reporting each save until it is killed.
    if (test::isOwnProcess()) {
        ns::TestEnvironment env(400000000);
        ns::Sandbox::setDeviceRoot(getenv("ANTEST_DEVICE_ROOT"));
        int report = atoi(getenv("ANTEST_REPORT_FD"));
        auto store = ANDataStore::dataStore();
        for (int i = 0;; ++i) {
            if (store->addHit(ns::Date::now().addingTimeInterval(i), fields({ { "&ec", ns::format("%d", i) } }))
                    .isError()
                || store->save().isError())
                _exit(3);
            uint32_t saved = uint32_t(i + 1);
            if (write(report, &saved, sizeof saved) != sizeof saved)
                _exit(4);
        }
    }
    AnalyticsFixture fixture;
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    pid_t child = test::startOwnProcess(
        { { "ANTEST_DEVICE_ROOT", fixture.dir().path().string() }, { "ANTEST_REPORT_FD", std::to_string(report[1]) } },
        report[1]);
    ASSERT_GT(child, 0);
    close(report[1]);
    uint32_t saved = 0;
    uint32_t value = 0;
    while (saved < 150 && read(report[0], &value, sizeof value) == sizeof value)
        saved = value;
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    while (read(report[0], &value, sizeof value) == sizeof value)
        saved = value;
    close(report[0]);
    ASSERT_GE(saved, 150u);
    auto store = ANDataStore::dataStore();
    auto count = store->hitCount();
    EXPECT_GE(count, int64_t(saved));
    auto hits = store->fetchHits(0);
    ASSERT_TRUE(hits.hasValue());
    for (size_t i = 0; i < hits->size(); ++i)
        ASSERT_EQ(hits->at(i).parameters.get("&ec").string(), ns::format("%d", int(i)));
}

TEST(ANDataStore, BeforeItsSetUpAnOperationOnTheThreadDoesNothing)
{
    AnalyticsFixture fixture;
    std::shared_ptr<ANDataStore> store;
    int64_t count = 0;
    // Made on the analytics thread, the set-up waits behind the block that made it.
    ANThread::perform(
        [&] {
            store = ANDataStore::dataStore();
            count = store->hitCount();
        },
        ns::WaitUntilDone::Yes);
    EXPECT_EQ(count, -1);
    EXPECT_EQ(store->hitCount(), 0);
}

} // namespace

// The current store's file is damaged while the store runs: the hits that can still be read stay
// (those past the damaged pages too), hits deleted as sent do not come back, new hits are saved and
// the count reads again.
TEST(ANDataStore, AFileDamagedWhileRunningIsMadeAgainWithWhatCanBeRead)
{
    AnalyticsFixture fixture;
    auto store = ANDataStore::dataStore();
    ASSERT_TRUE(store->clientId().has_value());
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(
            store
                ->addHit(ns::Date::now().addingTimeInterval(i),
                    fields({ { "&t", "event" }, { "&ec", "old " + std::to_string(i) + std::string(200, '.') } }))
                .hasValue());
    ASSERT_TRUE(store->save().hasValue());
    auto path = fixture.libraryPath("analytics-v3.sql");
    fixture.sqlite(path, "PRAGMA wal_checkpoint(TRUNCATE);");
    auto sent = store->fetchHits(0);
    ASSERT_TRUE(sent.hasValue());
    ASSERT_EQ(sent->size(), 300u);

    size_t pages = test::sqlitePageCount(path);
    ASSERT_GT(pages, 20u);
    test::overwriteSQLitePages(path, pages / 2, 2);
    fixture.sqlite(path, "PRAGMA user_version = 7;");

    // The first half was sent before the damage showed.
    std::vector<cd::ObjectID> sentIDs;
    for (size_t i = 0; i < 150; ++i)
        sentIDs.push_back((*sent)[i].objectID);
    ASSERT_TRUE(store->deleteHits(sentIDs).hasValue());
    ASSERT_TRUE(store->addHit(ns::Date::now().addingTimeInterval(1000), fields({ { "&t", "event" }, { "&ec", "new" } }))
                    .hasValue());
    auto saved = store->save();
    ASSERT_TRUE(saved.hasValue()) << saved.error().description();
    EXPECT_EQ(fixture.logger().count("Corrupted database with URL"), 1u);

    auto hits = store->fetchHits(0);
    ASSERT_TRUE(hits.hasValue()) << hits.error().description();
    EXPECT_EQ(store->hitCount(), int64_t(hits->size()));
    ASSERT_FALSE(hits->empty());
    EXPECT_EQ(hits->back().parameters.get("&ec").string(), "new");
    size_t old = 0;
    for (auto& hit : *hits) {
        auto category = hit.parameters.get("&ec").string();
        if (category == "new")
            continue;
        ++old;
        int number = std::stoi(category.substr(4));
        EXPECT_GE(number, 150) << category;
    }
    // Two damaged pages (of the table or of an index, which is made again whole) hold far fewer than
    // fifty of these hits; the last one lies past them.
    EXPECT_GT(old, 100u);
    EXPECT_LE(old, 150u);
    EXPECT_EQ(hits->at(hits->size() - 2).parameters.get("&ec").string(), "old 299" + std::string(200, '.'));
    EXPECT_EQ(fixture.sqlite(path, "PRAGMA integrity_check;"), "ok\n");
    EXPECT_EQ(fixture.sqlite(path, "SELECT string FROM ANProperty"), *store->clientId() + "\n");
    store.reset();
    drainAnalyticsThread();
}

// The current store's file is deleted, emptied or replaced while the store runs. The next save does
// not go into a file nobody reads again: the store is made again at its path, once, with the hits it
// can still read through the file it opened, and keeps its client id.
TEST(ANDataStore, AFileChangedWhileRunningIsMadeAgain)
{
    AnalyticsFixture fixture;
    auto store = ANDataStore::dataStore();
    ASSERT_TRUE(store->clientId().has_value());
    auto path = fixture.libraryPath("analytics-v3.sql");
    for (auto& c : test::storeFileChanges()) {
        SCOPED_TRACE(c.name);
        std::string before = std::string("before, ") + c.name;
        std::string after = std::string("after, ") + c.name;
        ASSERT_TRUE(store->addHit(ns::Date::now(), fields({ { "&t", "event" }, { "&ec", before } })).hasValue());
        ASSERT_TRUE(store->save().hasValue());
        size_t reports = fixture.logger().count("Corrupted database with URL");
        c.apply(path);

        ASSERT_TRUE(store->addHit(ns::Date::now(), fields({ { "&t", "event" }, { "&ec", after } })).hasValue());
        auto saved = store->save();
        ASSERT_TRUE(saved.hasValue()) << saved.error().description();
        // Said once, where the store noticed (SQLite may go on through its log over a file rewritten in place).
        EXPECT_LE(fixture.logger().count("Corrupted database with URL"), reports + 1);
        ASSERT_TRUE(std::filesystem::is_regular_file(path));
        auto hits = store->fetchHits(0);
        ASSERT_TRUE(hits.hasValue()) << hits.error().description();
        std::set<std::string> categories;
        for (auto& hit : *hits)
            categories.insert(hit.parameters.get("&ec").string());
        EXPECT_TRUE(categories.contains(after));
        if (c.rowsReachable) {
            EXPECT_TRUE(categories.contains(before));
        }
        EXPECT_EQ(store->hitCount(), int64_t(hits->size()));
        EXPECT_EQ(fixture.sqlite(path, "SELECT count(*) FROM ANHit;"), std::to_string(hits->size()) + "\n");
        EXPECT_EQ(fixture.sqlite(path, "SELECT string FROM ANProperty"), *store->clientId() + "\n");
    }
    store.reset();
    drainAnalyticsThread();
}

// The file can no longer be written: made read-only, or the disk is full. Sent hits (deleted) never
// come back to be sent again and new hits are kept: a read-only file is set aside at the next start
// and the store made again with its hits; on a full disk the deletions wait in memory until a save
// can write them.
TEST(ANDataStore, AnUnwritableFileSendsNoHitTwiceAndKeepsNewOnes)
{
    for (const char* condition : { "read-only", "disk full" }) {
        SCOPED_TRACE(condition);
        AnalyticsFixture fixture;
        auto path = fixture.libraryPath("analytics-v3.sql");
        {
            auto store = ANDataStore::dataStore();
            for (int i = 0; i < 10; ++i)
                ASSERT_TRUE(
                    store->addHit(ns::Date::now(), fields({ { "&t", "event" }, { "&ec", "old " + std::to_string(i) } }))
                        .hasValue());
            ASSERT_TRUE(store->save().hasValue());
            store.reset();
            drainAnalyticsThread();
        }
        std::set<std::string> sent;
        size_t sentTwice = 0;
        // On a full disk the store runs on (the deletions it could not save are in memory).
        std::shared_ptr<ANDataStore> running;
        {
            test::UnwritableStore unwritable(condition, path, { path + "-wal", path + "-shm" });
            if (!unwritable.works())
                GTEST_SKIP() << "no read-only file here: " << unwritable.reason();
            // Three foregrounds: each sends what the store hands out and deletes it.
            for (int foreground = 0; foreground < 3; ++foreground) {
                auto store = ANDataStore::dataStore();
                (void)store->addHit(
                    ns::Date::now(), fields({ { "&t", "event" }, { "&ec", "new " + std::to_string(foreground) } }));
                auto hits = store->fetchHits(0);
                ASSERT_TRUE(hits.hasValue()) << hits.error().description();
                std::vector<cd::ObjectID> ids;
                for (auto& hit : *hits) {
                    sentTwice += !sent.insert(hit.parameters.get("&ec").string()).second;
                    ids.push_back(hit.objectID);
                }
                (void)store->deleteHits(ids);
                (void)store->save();
                if (!unwritable.isReadOnly()) {
                    // Sent again, the same hits would come back now.
                    auto again = store->fetchHits(0);
                    ASSERT_TRUE(again.hasValue());
                    for (auto& hit : *again)
                        sentTwice += !sent.insert(hit.parameters.get("&ec").string()).second;
                    running = store;
                    break;
                }
                store.reset();
                drainAnalyticsThread();
            }
        }
        auto store = running ? running : ANDataStore::dataStore();
        // With room again, the deletions are saved.
        ASSERT_TRUE(store->save().hasValue());
        auto left = store->fetchHits(0);
        ASSERT_TRUE(left.hasValue());
        for (auto& hit : *left)
            sentTwice += !sent.insert(hit.parameters.get("&ec").string()).second;
        EXPECT_EQ(sentTwice, 0u);
        for (int i = 0; i < 10; ++i)
            EXPECT_TRUE(sent.contains("old " + std::to_string(i))) << i;
        store.reset();
        drainAnalyticsThread();
    }
}

namespace {

// The disk a full-disk test fills: the file layer's, which refuses what would grow a file, or a
// small file system of the test's own (tmpfs), filled to its last block as a device's storage is.
enum class FullDisk { FileLayer, SmallDisk };

class FullDiskTest : public ::testing::TestWithParam<FullDisk> { };

std::string fullDiskName(const ::testing::TestParamInfo<FullDisk>& info)
{
    return info.param == FullDisk::FileLayer ? "FileLayer" : "SmallDisk";
}

} // namespace

// Hits of the older store are sent on a full disk and their deletion cannot be saved: each later
// start on the still full disk hands out none of them again, and once the disk has room they are
// deleted, every hit sent once.
TEST_P(FullDiskTest, SentHitsOfTheOlderStoreAreNotSentAgain)
{
    AnalyticsFixture fixture;
    auto older = fixture.libraryPath("analytics-v2.sql");
    std::unique_ptr<test::SmallDisk> disk;
    if (GetParam() == FullDisk::SmallDisk) {
        // Mounted over the folder of the stores before they are made; what it held before stays
        // hidden under it.
        disk = std::make_unique<test::SmallDisk>(std::filesystem::path(older).parent_path(), 4 * 1024 * 1024);
        if (!disk->works())
            GTEST_SKIP() << disk->reason();
    }
    std::vector<OldHit> hits;
    for (int i = 0; i < 5; ++i)
        hits.push_back({ double(10 - i), archived({ { "t", "event" }, { "ec", "old " + std::to_string(i) } }),
            "https://x/collect" });
    writeOlderStore(older, hits, std::nullopt);
    {
        // The files the current store makes at its first start are there before the disk fills.
        auto store = ANDataStore::dataStore();
        ASSERT_TRUE(store->isDrainingOlderStore());
        store.reset();
        drainAnalyticsThread();
    }
    std::multiset<std::string> sent;
    auto send = [&](ANDataStore& store) {
        // A store that cannot be opened on the full disk hands out nothing.
        auto fetched = store.fetchHits(0);
        if (!fetched.hasValue())
            return;
        std::vector<cd::ObjectID> ids;
        for (auto& hit : *fetched) {
            sent.insert(hit.parameters.get("&ec").string());
            ids.push_back(hit.objectID);
        }
        (void)store.deleteHits(ids);
        (void)store.save();
    };
    {
        // The disk fills at the first write that needs room, and stays full over three starts.
        test::FaultFileSystem files;
        if (disk)
            files.fillRealDisk([&] { disk->fill(); }, [&] { disk->makeRoom(); });
        files.arm(test::IOStep::Write, 1, test::IOFault::Full);
        for (int start = 0; start < 3; ++start) {
            SCOPED_TRACE(start);
            auto store = ANDataStore::dataStore();
            send(*store);
            store.reset();
            drainAnalyticsThread();
        }
        EXPECT_TRUE(files.isDiskFull());
        files.makeRoom();
        auto store = ANDataStore::dataStore();
        send(*store);
        store.reset();
        drainAnalyticsThread();
    }
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(sent.count("old " + std::to_string(i)), 1u) << i;
    EXPECT_EQ(sent.size(), 5u);
}

INSTANTIATE_TEST_SUITE_P(
    ANDataStore, FullDiskTest, ::testing::Values(FullDisk::FileLayer, FullDisk::SmallDisk), fullDiskName);
