#include "AnalyticsTestSupport.h"

#include "Analytics/ALErrors.h"
#include "Analytics/ALHitBuilder.h"
#include "Analytics/ALPersistentHitStore.h"
#include "Analytics/ALUtils.h"
#include "ns/DispatchQueue.h"
#include "ns/FileManager.h"
#include "ns/Log.h"
#include "support/SQLitePages.h"
#include "support/TestEnvironment.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <set>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace analytics_test;

namespace {

std::string sql(const std::string& path, const std::string& statement)
{
    auto result = test::run({ "sqlite3", path, statement });
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result.out;
}

std::shared_ptr<ALHitBuilder> builder(std::vector<std::string> accounts = { "UA-1-1" })
{
    auto hitBuilder = std::make_shared<ALHitBuilder>();
    hitBuilder->setAccountIDs(std::move(accounts));
    return hitBuilder;
}

ALEvent event(std::string action)
{
    return ALEvent(ALEventKind::Event, std::nullopt, std::string("c"), std::move(action), std::nullopt, -1);
}

} // namespace

TEST(ALHitStore, AFirstRunCreatesTheSchemaAndTheSessionRow)
{
    Device device;
    ALUtils::setRandomSourceForTesting([] { return 0x80000000u | 4242u; });
    {
        ALPersistentHitStore store(builder());
        ASSERT_TRUE(store.hasDatabase());
        EXPECT_EQ(store.path(), device.storePath());
        EXPECT_EQ(sql(device.storePath(), "SELECT * FROM session;"), "0|0|0|0|4242\n");
        EXPECT_EQ(sql(device.storePath(),
                      "SELECT count(*), min(cv_index), max(cv_index), min(cv_scope) FROM "
                      "custom_var_cache WHERE cv_name = '' AND cv_value = '';"),
            "50|1|50|3\n");
        auto schema = sql(device.storePath(), ".schema");
        for (auto* table : { "session", "hits", "events", "custom_var_cache", "referrer" })
            EXPECT_NE(schema.find(std::string("CREATE TABLE ") + table + " ("), std::string::npos) << table;
        EXPECT_NE(schema.find("'hit_id' INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, 'hit_string' TEXT NOT NULL"),
            std::string::npos);

        store.startNewSession();
        auto first = event("one");
        ASSERT_FALSE(store.persistEvent(first).isError());
    }
    EXPECT_EQ(sql(device.storePath(), "SELECT * FROM session;"), "1386640000|1386640000|1386640000|1|4242\n");
    auto hit = sql(device.storePath(), "SELECT hit_string FROM hits;");
    EXPECT_NE(hit.find("utmcc=__utma%3D1.4242.1386640000.1386640000.1386640000.1%3B"), std::string::npos) << hit;
    ALUtils::setRandomSourceForTesting({});
}

TEST(ALHitStore, VisitsInOneSecondStillMoveOn)
{
    Device device;
    ALPersistentHitStore store(builder());
    for (int visit = 1; visit <= 3; ++visit) {
        store.startNewSession();
        auto e = event("v");
        ASSERT_FALSE(store.persistEvent(e).isError());
    }
    auto id = std::to_string(store.storeID());
    EXPECT_EQ(sql(device.storePath(), "SELECT * FROM session;"), "1386640000|1386640001|1386640002|3|" + id + "\n");
    device.environment().advance(100);
    store.startNewSession();
    auto later = event("v");
    ASSERT_FALSE(store.persistEvent(later).isError());
    EXPECT_EQ(sql(device.storePath(), "SELECT * FROM session;"), "1386640000|1386640002|1386640100|4|" + id + "\n");
    EXPECT_EQ(later.timestampPrevious, 1386640002);
    EXPECT_EQ(*store.visitorIDForAds(), id + ".1386640000");
    EXPECT_EQ(*store.sessionIDForAds(), "1386640100");
}

// The store writes ahead to a log: a hit saved by a process that is killed at once, the log never
// folded back into the database, is what another process reads.
TEST(ALHitStore, AHitSavedInTheLogOutlivesAKilledProcess)
{
    Device device;
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        ALPersistentHitStore store(builder());
        store.startNewSession();
        auto e = event("kept");
        if (store.persistEvent(e).isError())
            _exit(1);
        if (write(pipeFds[1], "x", 1) != 1)
            _exit(2);
        pause();
        _exit(3);
    }
    close(pipeFds[1]);
    char byte = 0;
    ASSERT_EQ(read(pipeFds[0], &byte, 1), 1);
    close(pipeFds[0]);
    EXPECT_TRUE(std::filesystem::exists(device.storePath() + "-wal"));
    kill(child, SIGKILL);
    int status;
    waitpid(child, &status, 0);
    EXPECT_EQ(sql(device.storePath(), "PRAGMA journal_mode;"), "wal\n");
    auto hits = sql(device.storePath(), "SELECT hit_string FROM hits;");
    EXPECT_NE(hits.find("kept"), std::string::npos) << hits;
}

// A child forked from a process whose shared queue has a worker waiting for work has none of its
// parent's threads, and that queue's state is its parent's: a store the child opens still records
// and syncs its events without waiting on it.
TEST(ALHitStore, AStoreOpenedInAForkedChildRecordsWithoutTheParentsThreads)
{
    Device device;
    std::promise<void> ran;
    ns::DispatchQueue::global()->async([&] { ran.set_value(); });
    ran.get_future().wait();
    // Gives the worker time to go back to waiting for the next job.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pid_t child = fork();
    if (child == 0) {
        ALPersistentHitStore store(builder());
        store.startNewSession();
        for (int i = 0; i < 3; ++i) {
            auto e = event("child" + std::to_string(i));
            if (store.persistEvent(e).isError())
                _exit(1);
        }
        _exit(store.waitForLogSyncForTesting() ? 0 : 2);
    }
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 200 && ended == 0; ++i) {
        ended = waitpid(child, &status, WNOHANG);
        if (ended == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the child did not finish recording within 10 seconds";
    }
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(sql(device.storePath(), "SELECT count(*) FROM hits WHERE hit_string LIKE '%child%';"), "3\n");
}

// Commits reach the disk through a sync of the log made after them on another thread. Events
// recorded back to back, from two threads, are all covered by a finished sync, however the syncs
// fall between them.
TEST(ALHitStore, EveryCommitIsCoveredByALaterSyncOfTheLog)
{
    Device device;
    ALPersistentHitStore store(builder());
    store.startNewSession();
    std::mutex storeLock;
    auto record = [&](const char* prefix) {
        for (int i = 0; i < 150; ++i) {
            std::lock_guard guard(storeLock);
            auto e = event(prefix + std::to_string(i));
            ASSERT_FALSE(store.persistEvent(e).isError());
        }
    };
    std::thread other(record, "b");
    record("a");
    other.join();
    EXPECT_TRUE(store.waitForLogSyncForTesting());
    EXPECT_EQ(sql(device.storePath(), "SELECT count(*) FROM hits;"), "300\n");
}

// The log is folded back into the database once it holds a thousand pages, as SQLite's own
// checkpoint would: it never grows without end, nor makes every open read all of it.
TEST(ALHitStore, ALongLogIsFoldedBackIntoTheDatabase)
{
    Device device;
    ALPersistentHitStore store(builder());
    store.startNewSession();
    auto databaseBytes = std::filesystem::file_size(device.storePath());
    // Each event writes at least its hit's page and the counter's page to the log.
    for (int i = 0; i < 700; ++i) {
        auto e = event(std::string(600, char('a' + i % 26)));
        ASSERT_FALSE(store.persistEvent(e).isError()) << i;
    }
    EXPECT_GT(std::filesystem::file_size(device.storePath()), databaseBytes + 40 * 4096);
    EXPECT_LE(std::filesystem::file_size(device.storePath() + "-wal"), 1100u * (4096 + 24));
    EXPECT_EQ(sql(device.storePath(), "SELECT count(*) FROM hits;"), "700\n");
}

TEST(ALHitStore, TheThousandHitCap)
{
    Device device;
    {
        ALPersistentHitStore create(builder());
    }
    sql(device.storePath(),
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 999) "
        "INSERT INTO hits (hit_string) SELECT '/__utm.gif?n=' || i FROM n;");
    ALPersistentHitStore store(builder());
    EXPECT_EQ(store.storedHits(), 999u);
    auto last = event("last");
    ASSERT_FALSE(store.persistEvent(last).isError());
    auto refused = event("refused");
    auto result = store.persistEvent(refused);
    ASSERT_TRUE(result.isError());
    EXPECT_EQ(result.error().domain(), kALPersistentEventStoreErrorDomain);
    EXPECT_EQ(result.error().code(), kALErrorInvalidInput);
    EXPECT_EQ(sql(device.storePath(), "SELECT count(*) FROM hits;"), "1000\n");

    auto oldest = store.peekHits(-1);
    ASSERT_EQ(oldest.size(), 1000u);
    EXPECT_EQ(oldest.front().hitString, "/__utm.gif?n=1");
    EXPECT_EQ(store.peekHits(2).size(), 2u);
    ASSERT_TRUE(store.deleteHit(oldest.front().hitId));
    auto again = event("again");
    EXPECT_FALSE(store.persistEvent(again).isError());
}

TEST(ALHitStore, TheCountFollowsTheRowsWithSeveralAccountsAndNeverWraps)
{
    Device device;
    ALPersistentHitStore store(builder({ "UA-1-1", "UA-2-2" }));
    auto e = event("two");
    ASSERT_FALSE(store.persistEvent(e).isError());
    EXPECT_EQ(store.storedHits(), 2u);
    EXPECT_EQ(sql(device.storePath(), "SELECT count(*) FROM hits;"), "2\n");
    auto hits = store.peekHits(-1);
    for (auto& hit : hits)
        EXPECT_TRUE(store.deleteHit(hit.hitId));
    // A hit deleted twice (or one that was never there) changes nothing.
    EXPECT_TRUE(store.deleteHit(hits.front().hitId));
    EXPECT_EQ(store.storedHits(), 0u);
}

TEST(ALHitStore, SamplingByStoreId)
{
    struct Case {
        int storeID;
        unsigned rate;
        bool stored;
    } cases[] = {
        { 12345678, 50, false },
        { 12344999, 50, true },
        { 12344999, 0, false },
        { 12345678, 100, true },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.storeID);
        Device device;
        {
            ALPersistentHitStore create(builder());
        }
        sql(device.storePath(), "UPDATE session SET store_id = " + std::to_string(c.storeID) + ";");
        ALPersistentHitStore store(builder());
        store.setSampleRate(c.rate);
        auto e = event("s");
        EXPECT_FALSE(store.persistEvent(e).isError());
        EXPECT_EQ(sql(device.storePath(), "SELECT count(*) FROM hits;"), c.stored ? "1\n" : "0\n");
    }
}

TEST(ALHitStore, Referrers)
{
    Device device;
    ALPersistentHitStore store(builder());
    auto refused = store.setReferrer(std::string("utm_source=a&utm_medium=b"));
    ASSERT_TRUE(refused.isError());
    EXPECT_EQ(refused.error().domain(), kALTrackerErrorDomain);
    EXPECT_EQ(refused.error().code(), kALErrorInvalidInput);
    EXPECT_EQ(ALPersistentHitStore::formatReferrer(std::string("gclid=x")), "utmgclid=x");
    EXPECT_EQ(ALPersistentHitStore::formatReferrer(
                  std::string("utm_campaign=summer sale+1&utm_medium=m&utm_source=s&utm_term=&utm_content")),
        "utmcsr=s|utmccn=summer%20sale%201|utmcmd=m");

    ASSERT_FALSE(store.setReferrer(std::string("utm_campaign=c&utm_medium=m&utm_source=s")).isError());
    ASSERT_FALSE(store.setReferrer(std::string("utm_campaign=d&utm_medium=m&utm_source=s")).isError());
    EXPECT_EQ(sql(device.storePath(), "SELECT * FROM referrer;"), "utmcsr=s|utmccn=d|utmcmd=m|0|0|1\n");

    device.environment().advance(50);
    auto e = event("with referrer");
    ASSERT_FALSE(store.persistEvent(e).isError());
    EXPECT_EQ(sql(device.storePath(), "SELECT * FROM referrer;"), "utmcsr=s|utmccn=d|utmcmd=m|1386640050|1|1\n");
    auto hit = store.peekHits(1).at(0).hitString;
    EXPECT_NE(hit.find("%2B__utmz%3D1.1386640050.1.1.utmcsr%3Ds%7Cutmccn%3Dd%7Cutmcmd%3Dm%3B"), std::string::npos)
        << hit;

    // Sent once: the next referrer takes the next index and opens a new visit.
    ASSERT_FALSE(store.setReferrer(std::string("gclid=g")).isError());
    EXPECT_EQ(sql(device.storePath(), "SELECT * FROM referrer;"), "utmgclid=g|0|0|2\n");
    EXPECT_FALSE(store.sessionStarted());
}

TEST(ALHitStore, VisitorVariablesComeBackAfterEachStart)
{
    Device device;
    ALPersistentHitStore store(builder());
    auto first = event("first");
    first.customVariableBuffer = std::make_shared<ALCustomVariableBuffer>();
    first.customVariableBuffer->addCustomVariable(ALCustomVariable(4, "Grade", "One", 1));
    first.customVariableBuffer->addCustomVariable(ALCustomVariable(5, "Page", "Two", 3));
    ASSERT_FALSE(store.persistEvent(first).isError());
    EXPECT_EQ(sql(device.storePath(),
                  "SELECT cv_scope, cv_name, cv_value FROM custom_var_cache WHERE cv_index IN "
                  "(4, 5) ORDER BY cv_index;"),
        "1|Grade|One\n3|Page|Two\n");
    EXPECT_EQ(store.visitorCustomVarAtIndex(4), "One");
    EXPECT_EQ(store.visitorCustomVarAtIndex(5), std::nullopt);

    auto plain = event("plain");
    ASSERT_FALSE(store.persistEvent(plain).isError());
    EXPECT_FALSE(plain.customVariableBuffer && plain.customVariableBuffer->hasCustomVariables());

    store.startNewSession();
    auto afterStart = event("after start");
    ASSERT_FALSE(store.persistEvent(afterStart).isError());
    ASSERT_TRUE(afterStart.customVariableBuffer);
    EXPECT_EQ(afterStart.customVariableBuffer->customVariableAtIndex(4)->value, "One");
    EXPECT_EQ(afterStart.customVariableBuffer->customVariableAtIndex(5), nullptr);
}

// A first run fills the fifty variable slots in one transaction: the store's log holds a few
// pages, not a commit of the slots' page for each slot.
TEST(ALHitStore, AFirstRunFillsTheVariableSlotsInOneWrite)
{
    Device device;
    ALPersistentHitStore store(builder());
    ASSERT_TRUE(store.hasDatabase());
    auto log = device.storePath() + "-wal";
    ASSERT_TRUE(std::filesystem::exists(log));
    // 32 bytes of header, then a 24-byte header and the page for each page written.
    auto pageSize = std::stoul(sql(device.storePath(), "PRAGMA page_size;"));
    auto pages = (std::filesystem::file_size(log) - 32) / (24 + pageSize);
    EXPECT_LT(pages, 30u);
    EXPECT_EQ(sql(device.storePath(), "SELECT count(*) FROM custom_var_cache;"), "50\n");
}

TEST(ALHitStore, OpeningRefillsOnlyTheMissingVariableSlots)
{
    Device device;
    {
        ALPersistentHitStore store(builder());
        ASSERT_TRUE(store.hasDatabase());
    }
    // Kept slots hold values of their own; the first, a run in the middle and the last are gone.
    sql(device.storePath(),
        "UPDATE custom_var_cache SET cv_scope = 1, cv_name = 'n' || cv_index, cv_value = 'v' || cv_index; "
        "DELETE FROM custom_var_cache WHERE cv_index IN (1, 20, 21, 22, 50);");
    {
        ALPersistentHitStore store(builder());
        ASSERT_TRUE(store.hasDatabase());
        EXPECT_EQ(store.visitorCustomVarAtIndex(19), "v19");
        EXPECT_EQ(store.visitorCustomVarAtIndex(20), std::nullopt);
    }
    EXPECT_EQ(sql(device.storePath(),
                  "SELECT count(*), count(DISTINCT cv_index), min(cv_index), max(cv_index) FROM custom_var_cache;"),
        "50|50|1|50\n");
    EXPECT_EQ(sql(device.storePath(),
                  "SELECT group_concat(cv_index) FROM (SELECT cv_index FROM custom_var_cache WHERE cv_scope = 3 "
                  "AND cv_name = '' AND cv_value = '' ORDER BY cv_index);"),
        "1,20,21,22,50\n");
    EXPECT_EQ(sql(device.storePath(),
                  "SELECT count(*) FROM custom_var_cache WHERE cv_scope = 1 AND cv_name = 'n' || cv_index AND "
                  "cv_value = 'v' || cv_index;"),
        "45\n");
}

TEST(ALHitStore, AnOlderDatabaseInDocumentsMovesToLibrary)
{
    for (bool libraryExists : { false, true }) {
        SCOPED_TRACE(libraryExists);
        Device device;
        if (libraryExists)
            ALPersistentHitStore create(builder());
        auto documents = ns::searchPathForDirectoriesInDomains(
                             ns::SearchPathDirectory::Document, ns::UserDomainMask, ns::ExpandTilde::Yes)
                             .front()
            + "/analytics.sql";
        sql(documents,
            "CREATE TABLE hits ( 'hit_id' INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, 'hit_string' TEXT "
            "NOT NULL); INSERT INTO hits (hit_string) VALUES ('/__utm.gif?old=1');");
        ns::LogCapture capture;
        ALPersistentHitStore store(builder());
        EXPECT_FALSE(ns::FileManager::defaultManager().fileExistsAtPath(documents));
        EXPECT_EQ(store.storedHits(), libraryExists ? 0u : 1u);
        auto messages = capture.messages();
        EXPECT_EQ(messages.at(0),
            libraryExists ? "Deleted hit store database in Documents."
                          : "Moved hit store database from Documents to Library.");
    }
}

TEST(ALHitStore, TheOlderLayoutIsConvertedAndDropped)
{
    Device device;
    sql(device.storePath(),
        std::string(kOlderLayoutEventsTable)
            + "CREATE TABLE items (item_id INTEGER PRIMARY KEY, event_id INTEGER, order_id TEXT, sku TEXT, name TEXT, "
              "category TEXT, price TEXT, count TEXT);"
              "CREATE TABLE transactions (tran_id INTEGER PRIMARY KEY, event_id INTEGER, order_id TEXT, store TEXT, "
              "total "
              "TEXT, tax TEXT, shipping TEXT);"
              "CREATE TABLE custom_variables (cv_id INTEGER PRIMARY KEY, event_id INTEGER, scope INTEGER, cv_index "
              "INTEGER, "
              "name TEXT, value TEXT);"
              "INSERT INTO events VALUES (1, 5, 1, 1, 1, 1, 'App', 'old', NULL, -1);"
              "INSERT INTO events VALUES (2, 6, 1, 1, 1, 1, '__##ITEM##__', '', '', -1);"
              "INSERT INTO items VALUES (1, 2, 'o', 's', 'n', 'c', '1.5', '2');"
              "INSERT INTO custom_variables VALUES (1, 1, 1, 3, 'n', 'v');");
    ALPersistentHitStore store(builder());
    ASSERT_TRUE(store.hasDatabase());
    EXPECT_EQ(sql(device.storePath(),
                  "SELECT name FROM sqlite_master WHERE type = 'table' AND name IN ('events', "
                  "'items', 'transactions', 'custom_variables') ORDER BY name;"),
        "events\n");
    EXPECT_EQ(sql(device.storePath(), "SELECT count(*) FROM events;"), "0\n");
}

TEST(ALHitStore, AFailedOpenLeavesNoConnectionAndSaysWhy)
{
    Device device;
    test::writeFile(device.root() / "plain-file", "x");
    ns::LogCapture capture;
    ALPersistentHitStore store(builder(), (device.root() / "plain-file" / "analytics.sql").string());
    EXPECT_FALSE(store.hasDatabase());
    ASSERT_TRUE(store.openError().has_value());
    EXPECT_EQ(store.openError()->domain(), kALPersistentEventStoreErrorDomain);
    auto e = event("nowhere");
    auto result = store.persistEvent(e);
    ASSERT_TRUE(result.isError());
    EXPECT_EQ(result.error().code(), kALErrorNoDatabase);
    EXPECT_TRUE(store.peekHits(-1).empty());
    EXPECT_EQ(capture.messages().at(0), "Unable to open analytics database");
}

// A damaged file is replaced by a new store at once, said once in the log, instead of failing every
// event from then on; sqlite3 reads the new file.
TEST(ALHitStore, ADamagedFileIsRecreated)
{
    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
    };
    const Case cases[] = {
        { "not a database", [](std::string& file) { file = std::string(4096, 'x'); } },
        { "header overwritten", [](std::string& file) { file.replace(0, 16, "not SQLite here!"); } },
        { "schema page overwritten", [](std::string& file) { file.replace(100, 3996, std::string(3996, '\xA5')); } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        {
            ALPersistentHitStore store(builder());
            store.startNewSession();
            auto before = event("before");
            ASSERT_FALSE(store.persistEvent(before).isError());
        }
        auto file = test::readFile(device.storePath());
        c.damage(file);
        test::writeFile(device.storePath(), file);

        ns::LogCapture capture;
        ALPersistentHitStore store(builder());
        ASSERT_TRUE(store.hasDatabase()) << store.openError()->description();
        EXPECT_FALSE(store.openError());
        store.startNewSession();
        auto after = event("after");
        ASSERT_FALSE(store.persistEvent(after).isError());
        auto hits = sql(device.storePath(), "SELECT hit_string FROM hits;");
        EXPECT_NE(hits.find("after"), std::string::npos) << hits;
        EXPECT_EQ(hits.find("before"), std::string::npos) << hits;
        size_t reports = 0;
        for (const auto& message : capture.messages())
            reports += message.starts_with("Corrupted analytics database " + device.storePath());
        EXPECT_EQ(reports, 1u);
    }
}

// A child stores events one by one and reports each success; it is killed by its pid mid-stream.
// The reopened store has every reported event once and at most the one in flight besides.
TEST(ALHitStore, AStoreKilledMidWriteLosesAndDuplicatesNothing)
{
    Device device;
    {
        ALPersistentHitStore create(builder());
    }
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        ALPersistentHitStore store(builder());
        for (int i = 0;; ++i) {
            auto e = event("e" + std::to_string(i));
            if (store.persistEvent(e).isError())
                _exit(1);
            if (write(pipeFds[1], "x", 1) != 1)
                _exit(2);
        }
    }
    close(pipeFds[1]);
    size_t reported = 0;
    char byte;
    while (reported < 60 && read(pipeFds[0], &byte, 1) == 1)
        ++reported;
    kill(child, SIGKILL);
    int status;
    waitpid(child, &status, 0);
    while (read(pipeFds[0], &byte, 1) == 1)
        ++reported;
    close(pipeFds[0]);

    ALPersistentHitStore store(builder());
    ASSERT_TRUE(store.hasDatabase());
    auto hits = store.peekHits(-1);
    EXPECT_TRUE(hits.size() == reported || hits.size() == reported + 1) << hits.size() << " vs " << reported;
    std::set<std::string> actions;
    for (size_t i = 0; i < hits.size(); ++i) {
        auto utme = parameter(hits[i].hitString, "utme");
        EXPECT_EQ(utme, "5(c*e" + std::to_string(i) + ")");
        actions.insert(utme);
    }
    EXPECT_EQ(actions.size(), hits.size());
    EXPECT_EQ(store.storedHits(), hits.size());
}

// A file that cannot grow (a full disk, made with a file-size limit in a child) fails the event
// that does not fit, with SQLite's code, and keeps every hit stored before it.
TEST(ALHitStore, AFullStoreReportsFailure)
{
    Device device;
    {
        ALPersistentHitStore create(builder());
    }
    auto size = std::filesystem::file_size(device.storePath());
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit { size + 16384, size + 16384 };
        setrlimit(RLIMIT_FSIZE, &limit);
        ALPersistentHitStore store(builder());
        for (int i = 0; i < 5000; ++i) {
            auto e = event(std::string(200, 'a') + std::to_string(i));
            auto result = store.persistEvent(e);
            if (result.isError()) {
                std::string report = std::to_string(i) + " " + std::to_string(result.error().code()) + " "
                    + std::to_string(store.storedHits());
                (void)!write(pipeFds[1], report.data(), report.size());
                _exit(0);
            }
        }
        _exit(3);
    }
    close(pipeFds[1]);
    std::string report;
    char buffer[64];
    ssize_t count;
    while ((count = read(pipeFds[0], buffer, sizeof buffer)) > 0)
        report.append(buffer, size_t(count));
    close(pipeFds[0]);
    int status;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
    int stored = 0, code = 0, counted = 0;
    ASSERT_EQ(sscanf(report.c_str(), "%d %d %d", &stored, &code, &counted), 3) << report;
    EXPECT_GT(stored, 0);
    // SQLITE_FULL, or SQLITE_IOERR for a write the file-size limit cut short.
    EXPECT_TRUE((code & 0xff) == 13 || (code & 0xff) == 10) << code;
    EXPECT_EQ(counted, stored);
    EXPECT_EQ(sql(device.storePath(), "PRAGMA integrity_check;"), "ok\n");
    EXPECT_EQ(sql(device.storePath(), "SELECT count(*) FROM hits;"), std::to_string(stored) + "\n");
}

namespace {

// A store of `count` stored events ("old 0" ...), its log folded back into the file, the way a
// device left it.
void storeOldEvents(int count)
{
    ALPersistentHitStore store(builder());
    store.startNewSession();
    for (int i = 0; i < count; ++i) {
        auto e = event("old " + std::to_string(i) + std::string(200, '.'));
        ASSERT_FALSE(store.persistEvent(e).isError()) << i;
    }
}

// Damages the middle pages of the store's file while a store has it open, and makes that store read
// the file again (another connection's write, as sqlite3 makes it, ends what it had cached).
void damageWhileOpen(const std::string& path)
{
    size_t pages = test::sqlitePageCount(path);
    ASSERT_GT(pages, 20u);
    test::overwriteSQLitePages(path, pages / 2, 2);
    auto result = test::run({ "sqlite3", path, "PRAGMA user_version = 7;" });
    ASSERT_EQ(result.exitCode, 0) << result.err;
}

std::string action(const ALHit& hit) { return parameter(hit.hitString, "utme"); }

} // namespace

// The file is damaged while the store runs. Whatever meets the damage first, the store is set
// aside and made again with every hit still readable (those past the damaged pages too), new events
// are stored, and a hit deleted as sent is gone for good.
TEST(ALHitStore, DamageWhileRunningMakesTheStoreAgainWithWhatCanBeRead)
{
    enum class First { Event, Reading, Deleting, Counting };
    const std::pair<const char*, First> cases[] = {
        { "an event", First::Event },
        { "reading the hits", First::Reading },
        { "deleting sent hits", First::Deleting },
        { "counting", First::Counting },
    };
    for (auto& [name, first] : cases) {
        SCOPED_TRACE(name);
        Device device;
        storeOldEvents(300);
        ALPersistentHitStore store(builder());
        store.startNewSession();
        auto before = store.peekHits(-1);
        ASSERT_EQ(before.size(), 300u);
        ns::LogCapture capture;
        damageWhileOpen(device.storePath());

        std::set<uint64_t> sent;
        switch (first) {
        case First::Event: {
            auto e = event("new");
            ASSERT_FALSE(store.persistEvent(e).isError());
            break;
        }
        case First::Reading:
            (void)store.peekHits(-1);
            break;
        case First::Deleting:
            // The tracker read these before the damage and sent them.
            for (size_t i = 0; i < before.size(); i += 2) {
                EXPECT_TRUE(store.deleteHit(before[i].hitId)) << i;
                sent.insert(before[i].hitId);
            }
            break;
        case First::Counting:
            EXPECT_TRUE(store.countHits());
            break;
        }
        auto after = event("after");
        ASSERT_FALSE(store.persistEvent(after).isError());

        auto hits = store.peekHits(-1);
        EXPECT_EQ(store.storedHits(), hits.size());
        ASSERT_FALSE(hits.empty());
        EXPECT_EQ(action(hits.back()), "5(c*after)");
        std::set<uint64_t> ids;
        size_t old = 0;
        for (auto& hit : hits) {
            EXPECT_FALSE(sent.contains(hit.hitId)) << action(hit);
            ids.insert(hit.hitId);
            old += action(hit).starts_with("5(c*old");
        }
        EXPECT_EQ(ids.size(), hits.size());
        // Two damaged pages hold far fewer than fifty of these hits; the last ones lie past them.
        size_t expected = first == First::Deleting ? 150 : 300;
        EXPECT_GT(old, expected - 50);
        EXPECT_LT(old, expected);
        EXPECT_TRUE(ids.contains(before.back().hitId) || sent.contains(before.back().hitId));
        EXPECT_EQ(sql(device.storePath(), "PRAGMA integrity_check;"), "ok\n");
        EXPECT_TRUE(std::filesystem::exists(device.storePath() + ".damaged"));
        size_t reports = 0;
        for (const auto& message : capture.messages())
            reports += message.starts_with("Corrupted analytics database " + device.storePath());
        EXPECT_EQ(reports, 1u);
        // The visitor of the damaged file is the visitor of the new one.
        EXPECT_EQ(parameter(hits.back().hitString, "utmcc").substr(0, 30),
            parameter(before.front().hitString, "utmcc").substr(0, 30));
    }
}

// A file that cannot be this store (tables of the same names laid out otherwise, a folder) no longer
// switches the tracker off at every start: it is set aside and the store is made again.
TEST(ALHitStore, AFileOfOtherTablesOrAFolderIsMadeAgain)
{
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
    };
    const Case cases[] = {
        { "a session table of other columns",
            [](const std::string& path) { sql(path, "CREATE TABLE session (visitor TEXT);"); } },
        { "a hits table of other columns",
            [](const std::string& path) { sql(path, "CREATE TABLE hits (id INTEGER PRIMARY KEY, url TEXT);"); } },
        { "a custom variable table of other columns",
            [](const std::string& path) { sql(path, "CREATE TABLE custom_var_cache (slot INTEGER);"); } },
        { "a folder", [](const std::string& path) { std::filesystem::create_directories(path + "/inside"); } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        c.make(device.storePath());
        ALPersistentHitStore store(builder());
        ASSERT_TRUE(store.hasDatabase()) << store.openError()->description();
        store.startNewSession();
        auto e = event("stored");
        ASSERT_FALSE(store.persistEvent(e).isError());
        auto hits = sql(device.storePath(), "SELECT hit_string FROM hits;");
        EXPECT_NE(hits.find("stored"), std::string::npos) << hits;
        EXPECT_TRUE(std::filesystem::exists(device.storePath() + ".damaged"));
    }
}

// The file is deleted, emptied or replaced while the store runs. Instead of taking every later event
// into a file nobody reads again, the store is made again at its path, once, with the events it
// could still read through the file it opened, or held from it (it read them all at its start).
TEST(ALHitStore, AFileChangedUnderTheRunningStoreIsMadeAgain)
{
    for (const auto& c : test::storeFileChanges()) {
        SCOPED_TRACE(c.name);
        Device device;
        storeOldEvents(20);
        ALPersistentHitStore store(builder());
        store.startNewSession();
        ASSERT_EQ(store.peekHits(-1).size(), 20u);
        ns::LogCapture capture;
        c.apply(device.storePath());

        for (int i = 0; i < 3; ++i) {
            auto e = event("after " + std::to_string(i));
            ASSERT_FALSE(store.persistEvent(e).isError()) << i;
        }
        ASSERT_TRUE(std::filesystem::is_regular_file(device.storePath()));
        // The hits' texts are URL-encoded: a space is "%20".
        auto stored = sql(device.storePath(), "SELECT hit_string FROM hits ORDER BY hit_id;");
        for (int i = 0; i < 3; ++i)
            EXPECT_NE(stored.find("c*after%20" + std::to_string(i)), std::string::npos) << i;
        EXPECT_NE(stored.find("c*old%200"), std::string::npos);
        EXPECT_EQ(store.peekHits(-1).size(), 23u);
        EXPECT_EQ(store.storedHits(), 23u);
        size_t reports = 0;
        for (const auto& message : capture.messages())
            reports += message.starts_with("Corrupted analytics database " + device.storePath());
        EXPECT_EQ(reports, 1u);
    }
}

// Another store of the same tables (another device's, or a backup) is written over the file in place
// while the store runs: no table goes missing, so only the file's own mark in its header tells. The
// store notices it before its next write, as it notices a file replaced, instead of writing its log
// over a file that is not the one it opened.
TEST(ALHitStore, AnotherStoreWrittenOverTheFileInPlaceIsNoticed)
{
    Device device;
    storeOldEvents(20);
    test::TempDir elsewhere;
    auto otherPath = (elsewhere / "analytics.sql").string();
    {
        ALPersistentHitStore other(builder(), otherPath);
        other.startNewSession();
        for (int i = 0; i < 7; ++i) {
            auto e = event("foreign " + std::to_string(i));
            ASSERT_FALSE(other.persistEvent(e).isError());
        }
    }
    ALPersistentHitStore store(builder());
    store.startNewSession();
    ASSERT_EQ(store.peekHits(-1).size(), 20u);
    ns::LogCapture capture;
    std::filesystem::copy_file(otherPath, device.storePath(), std::filesystem::copy_options::overwrite_existing);
    for (int i = 0; i < 3; ++i) {
        auto e = event("after " + std::to_string(i));
        ASSERT_FALSE(store.persistEvent(e).isError()) << i;
    }
    size_t reports = 0;
    for (const auto& message : capture.messages())
        reports += message.find("changed while open") != std::string::npos;
    EXPECT_EQ(reports, 1u);
    EXPECT_EQ(sql(device.storePath(), "PRAGMA integrity_check;"), "ok\n");
    auto stored = sql(device.storePath(), "SELECT hit_string FROM hits ORDER BY hit_id;");
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(stored.find("c*after%20" + std::to_string(i)), std::string::npos) << i;
    // The file written over it is set aside whole, not mixed with this store's log.
    EXPECT_EQ(sql(device.storePath() + ".damaged", "SELECT count(*) FROM hits;"), "7\n");
}

// The conversion of the older layout moves each event it can; an event that does not fit into the
// store yet stays in the old table for a later start, and the old tables go only once every event
// moved.
TEST(ALHitStore, TheOlderLayoutLosesNoEventThatCouldNotMoveYet)
{
    Device device;
    sql(device.storePath(),
        std::string(kOlderLayoutEventsTable)
            + "CREATE TABLE custom_variables (cv_id INTEGER PRIMARY KEY, event_id INTEGER, scope INTEGER, cv_index "
              "INTEGER, "
              "name TEXT, value TEXT);"
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1005) "
              "INSERT INTO events SELECT i, 5, 1, 1, 1, 1, 'App', 'old ' || i, NULL, -1 FROM n;");
    auto oldTables = [&] {
        return sql(device.storePath(),
            "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type = 'table' AND name IN "
            "('events', 'custom_variables') ORDER BY name);");
    };
    {
        ALPersistentHitStore store(builder());
        ASSERT_TRUE(store.hasDatabase());
        EXPECT_EQ(store.storedHits(), ALPersistentHitStore::kMaxStoredHits);
        // The store is full: five events wait.
        EXPECT_EQ(sql(device.storePath(), "SELECT min(event_id), count(*) FROM events;"), "1001|5\n");
        EXPECT_EQ(oldTables(), "custom_variables,events\n");
        auto hits = store.peekHits(10);
        for (auto& hit : hits)
            ASSERT_TRUE(store.deleteHit(hit.hitId));
    }
    ALPersistentHitStore store(builder());
    ASSERT_TRUE(store.hasDatabase());
    EXPECT_EQ(store.storedHits(), 995u);
    EXPECT_EQ(oldTables(), "events\n");
    EXPECT_EQ(sql(device.storePath(), "SELECT count(*) FROM events;"), "0\n");
    auto hits = store.peekHits(-1);
    ASSERT_EQ(hits.size(), 995u);
    EXPECT_EQ(action(hits.back()), "5(App*old%201005)");
}

// Another program empties the file, writes another over it in place (as cp does) or cuts it to any
// length while the store runs, just before an event or just before the store closes (the
// application goes to the background or quits). The store holds every hit it had: those of an
// earlier launch, which sit in the file itself and were read at this start, and those of this
// launch in its log. Every one of them is there at the next start, with the event stored after the
// change, and none twice.
TEST(ALHitStore, EveryHitItHeldOutlivesItsFileChangedInPlace)
{
    auto changes = test::storeFileChanges();
    auto cuts = test::storeFileCuts();
    changes.insert(changes.end(), cuts.begin(), cuts.end());
    enum class Moment { BeforeAnEvent, BeforeClosing };
    for (const auto& change : changes) {
        for (auto moment : { Moment::BeforeAnEvent, Moment::BeforeClosing }) {
            SCOPED_TRACE(std::string(change.name)
                + (moment == Moment::BeforeAnEvent ? ", before an event" : ", before closing"));
            Device device;
            storeOldEvents(30);
            std::set<std::string> made;
            for (int i = 0; i < 30; ++i)
                made.insert(ALUtils::urlEncodeString(
                    std::string_view("5(c*old " + std::to_string(i) + std::string(200, '.') + ")")));
            {
                ALPersistentHitStore store(builder());
                store.startNewSession();
                for (int i = 0; i < 10; ++i) {
                    auto e = event("now " + std::to_string(i));
                    ASSERT_FALSE(store.persistEvent(e).isError()) << i;
                    made.insert(ALUtils::urlEncodeString(std::string_view("5(c*now " + std::to_string(i) + ")")));
                }
                change.apply(device.storePath());
                if (moment == Moment::BeforeAnEvent) {
                    auto e = event("next");
                    ASSERT_FALSE(store.persistEvent(e).isError());
                    made.insert("5(c*next)");
                }
            }
            ALPersistentHitStore store(builder());
            ASSERT_TRUE(store.hasDatabase());
            std::multiset<std::string> kept;
            for (auto& hit : store.peekHits(-1))
                kept.insert(action(hit));
            size_t found = 0;
            for (auto& name : made)
                found += kept.count(name) > 0;
            EXPECT_EQ(found, made.size());
            EXPECT_EQ(kept.size(), std::set<std::string>(kept.begin(), kept.end()).size());
            EXPECT_EQ(store.storedHits(), kept.size());
        }
    }
}

// The disk is full from before a dispatch until the application quits, and through the start after
// it: the hits sent meanwhile could not be deleted. No later start sends them again, full disk or
// not, and once there is room they leave the store; the hits not sent are still handed out.
TEST(ALHitStore, HitsSentOnAFullDiskAreNeverSentAgain)
{
    Device device;
    storeOldEvents(300);
    std::set<uint64_t> sent;
    {
        ALPersistentHitStore store(builder());
        store.startNewSession();
        auto hits = store.peekHits(-1);
        ASSERT_EQ(hits.size(), 300u);
        auto path = device.storePath();
        test::FileSizeLimit full(test::FileSizeLimit::noGrowthOf({ path, path + "-wal", path + "-shm" }));
        // Deleting takes room in the log: once it has none, deletions fail.
        size_t failed = 0;
        for (size_t i = 0; i < 297; ++i) {
            failed += !store.deleteHit(hits[i].hitId);
            sent.insert(hits[i].hitId);
        }
        ASSERT_GT(failed, 0u) << "the disk never filled";
        EXPECT_EQ(store.peekHits(-1).size(), 3u);
    }
    for (bool diskFull : { true, false }) {
        SCOPED_TRACE(diskFull ? "a start on a full disk" : "a start with room");
        auto path = device.storePath();
        std::optional<test::FileSizeLimit> full;
        if (diskFull)
            full.emplace(test::FileSizeLimit::noGrowthOf({ path, path + "-wal", path + "-shm" }));
        ALPersistentHitStore store(builder());
        store.startNewSession();
        auto hits = store.peekHits(-1);
        EXPECT_EQ(hits.size(), 3u);
        for (auto& hit : hits)
            EXPECT_FALSE(sent.contains(hit.hitId)) << action(hit);
    }
    EXPECT_EQ(sql(device.storePath(), "SELECT count(*) FROM hits;"), "3\n");
}
