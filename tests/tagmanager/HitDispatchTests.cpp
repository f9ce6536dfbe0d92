#include "TagManagerServer.h"

#include "TagManager/Library/TAGDataProvider.h"
#include "TagManager/Library/TAGDispatchUtil.h"
#include "TagManager/Library/TAGDispatcher.h"
#include "TagManager/Library/TAGNetworking.h"
#include "cd/ManagedObject.h"
#include "ns/Locale.h"
#include "ns/OperationQueue.h"
#include "support/ClockJumps.h"
#include "support/Ports.h"
#include "support/SQLitePages.h"
#include "support/StoreFileChanges.h"

#include <algorithm>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <set>

using namespace tmtest;

namespace {

class HitTest : public ::testing::Test {
protected:
    // Waits until every block queued on "TAGThread" so far has run.
    static void drainTagThread()
    {
        for (int i = 0; i < 3; ++i)
            TAGDispatchUtil::background([] {}, TAGWait::Yes);
    }
    std::string sqlite(const std::string& sql)
    {
        auto result = test::run({ "sqlite3", (fixture.libraryPath() / kTAGHitStoreName).string(), sql });
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return result.out;
    }
    // The URLs a fetch hands out, in its order.
    static std::vector<std::string> fetch(TAGDataProvider& store, size_t limit)
    {
        std::promise<std::vector<std::string>> urls;
        store.fetchHitsWithLimit(limit, [&](const std::vector<std::shared_ptr<cd::ManagedObject>>& hits) {
            std::vector<std::string> found;
            for (const auto& hit : hits)
                found.push_back(hit->stringValue("dispatchURL"));
            urls.set_value(found);
        });
        auto future = urls.get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return future.get();
    }
    // Each hit a step of the clock after the one before.
    void addHits(TAGDataProvider& store, const std::string& prefix, int count, double step = 1)
    {
        for (int i = 0; i < count; ++i) {
            store.addHitWithURLString(prefix + std::to_string(i));
            drainTagThread();
            fixture.env().clock().advance(step);
        }
    }
    // Turns the virtual clock and waits until the tag thread has reacted.
    void advance(double seconds)
    {
        fixture.env().advance(seconds);
        drainTagThread();
    }

    TMFixture fixture;
};

} // namespace

TEST_F(HitTest, StoreKeepsTheNewestHitsOldestFirst)
{
    auto store = TAGDataProvider::create();
    store->setMaxHitCount(3);
    addHits(*store, "http://h/", 5);
    // sqlite3 reads the file on its own: the two oldest hits went when the fourth and fifth came.
    EXPECT_EQ(sqlite("SELECT dispatchURL FROM TAGHit ORDER BY timestamp"), "http://h/2\nhttp://h/3\nhttp://h/4\n");
    EXPECT_EQ(fetch(*store, 2), (std::vector<std::string> { "http://h/2", "http://h/3" }));
    EXPECT_TRUE(store->hasHits());
    EXPECT_EQ(fetch(*store, 0).size(), 3u);
}

TEST_F(HitTest, StoreDropsHitsOlderThanThirtyDaysAtTheNextSave)
{
    auto store = TAGDataProvider::create();
    addHits(*store, "http://old/", 1);
    fixture.env().clock().advance(TAGDataProvider::kDefaultMaxHitAge - 1);
    // A save with nothing to write trims nothing.
    TAGDispatchUtil::background([&] { store->save(); }, TAGWait::Yes);
    EXPECT_EQ(sqlite("SELECT count(*) FROM TAGHit"), "1\n");
    addHits(*store, "http://new/", 1);
    EXPECT_EQ(sqlite("SELECT dispatchURL FROM TAGHit"), "http://new/0\n");
}

TEST_F(HitTest, FailedHitsKeepTheirFirstFailureTime)
{
    auto store = TAGDataProvider::create();
    addHits(*store, "http://h/", 1);
    double firstFailure = fixture.env().now();
    for (int round = 0; round < 2; ++round) {
        std::promise<void> done;
        store->fetchHitsWithLimit(0, [&](const std::vector<std::shared_ptr<cd::ManagedObject>>& hits) {
            store->updateFailedHits(hits);
            done.set_value();
        });
        done.get_future().wait();
        drainTagThread();
        fixture.env().clock().advance(500);
    }
    EXPECT_DOUBLE_EQ(std::stod(sqlite("SELECT dispatchTime FROM TAGHit")), firstFailure);
}

TEST_F(HitTest, CorruptStoreIsReplacedAndAnUnusableOneReportsLostHits)
{
    std::filesystem::create_directories(fixture.libraryPath());
    test::writeFile(fixture.libraryPath() / kTAGHitStoreName, std::string(4096, 'x'));
    auto store = TAGDataProvider::create();
    addHits(*store, "http://h/", 1);
    EXPECT_EQ(sqlite("SELECT dispatchURL FROM TAGHit"), "http://h/0\n");
}

// "TM.sql" is damaged while the store runs: the hits that can still be read stay (those past the
// damaged pages too), hits handed out and then deleted as sent do not come back, and new hits are
// stored instead of lost.
TEST_F(HitTest, AStoreDamagedWhileRunningIsMadeAgainWithWhatCanBeRead)
{
    auto store = TAGDataProvider::create();
    std::string padding(200, 'p');
    addHits(*store, "http://old/" + padding + "/", 300);
    sqlite("PRAGMA wal_checkpoint(TRUNCATE);");
    std::promise<std::vector<std::shared_ptr<cd::ManagedObject>>> handedOut;
    store->fetchHitsWithLimit(0, [&](const auto& hits) { handedOut.set_value(hits); });
    auto sent = handedOut.get_future().get();
    ASSERT_EQ(sent.size(), 300u);

    auto path = fixture.libraryPath() / kTAGHitStoreName;
    size_t pages = test::sqlitePageCount(path);
    ASSERT_GT(pages, 20u);
    test::overwriteSQLitePages(path, pages / 2, 2);
    sqlite("PRAGMA user_version = 7;");

    // The first half was sent; the dispatcher deletes what it handed out.
    store->deleteHits(std::vector<std::shared_ptr<cd::ManagedObject>>(sent.begin(), sent.begin() + 150));
    addHits(*store, "http://new/", 1);
    drainTagThread();
    EXPECT_EQ(fixture.logger().count("E Hit could not be stored"), 0u);

    auto urls = fetch(*store, 0);
    ASSERT_FALSE(urls.empty());
    EXPECT_EQ(urls.back(), "http://new/0");
    size_t old = 0;
    for (auto& url : urls) {
        if (!url.starts_with("http://old/"))
            continue;
        ++old;
        EXPECT_GE(std::stoi(url.substr(url.rfind('/') + 1)), 150) << url;
    }
    // Two damaged pages (of the table or of an index, which is made again whole) hold far fewer than
    // fifty of these hits; the last one lies past them.
    EXPECT_GT(old, 100u);
    EXPECT_LE(old, 150u);
    EXPECT_EQ(urls.at(urls.size() - 2), "http://old/" + padding + "/299");
    EXPECT_TRUE(store->hasHits());
    EXPECT_EQ(sqlite("PRAGMA integrity_check;"), "ok\n");
    EXPECT_EQ(sqlite("SELECT count(*) FROM TAGHit;"), std::to_string(urls.size()) + "\n");
}

// "TM.sql" is deleted, emptied or replaced while the store runs: a new hit is stored in a file made
// again at the path, once, not lost (or counted as -1), with the hits still reachable through the
// file the store opened.
TEST_F(HitTest, AStoreFileChangedWhileRunningIsMadeAgain)
{
    auto store = TAGDataProvider::create();
    auto path = fixture.libraryPath() / kTAGHitStoreName;
    int round = 0;
    for (auto& c : test::storeFileChanges()) {
        SCOPED_TRACE(c.name);
        std::string before = "http://before" + std::to_string(round) + "/";
        std::string after = "http://after" + std::to_string(round++) + "/";
        addHits(*store, before, 1);
        drainTagThread();
        size_t reports = fixture.logger().count("Corrupted database");
        c.apply(path);

        addHits(*store, after, 1);
        drainTagThread();
        EXPECT_EQ(fixture.logger().count("E Hit could not be stored"), 0u);
        // Said once, where the store noticed (SQLite may go on through its log over a file rewritten in place).
        EXPECT_LE(fixture.logger().count("Corrupted database"), reports + 1);
        ASSERT_TRUE(std::filesystem::is_regular_file(path));
        auto urls = fetch(*store, 0);
        EXPECT_NE(std::find(urls.begin(), urls.end(), after + "0"), urls.end());
        if (c.rowsReachable) {
            EXPECT_NE(std::find(urls.begin(), urls.end(), before + "0"), urls.end());
        }
        EXPECT_TRUE(store->hasHits());
        EXPECT_EQ(sqlite("SELECT count(*) FROM TAGHit;"), std::to_string(urls.size()) + "\n");
    }
}

// "TM.sql" can no longer be written: made read-only, or the disk is full. A hit sent (deleted) never
// comes back to be sent again and a new hit is kept: a read-only file is set aside when the store
// opens and made again with its hits; on a full disk the deletions wait in memory until a save can
// write them.
TEST_F(HitTest, AnUnwritableStoreSendsNoHitTwiceAndKeepsNewOnes)
{
    auto path = fixture.libraryPath() / kTAGHitStoreName;
    for (const char* condition : { "read-only", "disk full" }) {
        SCOPED_TRACE(condition);
        std::filesystem::remove(path);
        {
            auto store = TAGDataProvider::create();
            addHits(*store, "http://old/", 10);
            drainTagThread();
        }
        drainTagThread();
        std::set<std::string> sent;
        size_t sentTwice = 0;
        auto send = [&](TAGDataProvider& store) {
            std::vector<std::shared_ptr<cd::ManagedObject>> hits;
            std::promise<void> fetched;
            store.fetchHitsWithLimit(0, [&](const std::vector<std::shared_ptr<cd::ManagedObject>>& found) {
                hits = found;
                fetched.set_value();
            });
            ASSERT_EQ(fetched.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
            for (auto& hit : hits)
                sentTwice += !sent.insert(hit->stringValue("dispatchURL")).second;
            store.deleteHits(hits);
            drainTagThread();
        };
        std::shared_ptr<TAGDataProvider> running;
        {
            test::UnwritableStore unwritable(condition, path.string(), { path.string() + "-wal" });
            if (!unwritable.works())
                GTEST_SKIP() << "no read-only file here: " << unwritable.reason();
            running = TAGDataProvider::create();
            addHits(*running, "http://new/", 1);
            send(*running);
            send(*running);
            if (unwritable.isReadOnly()) {
                running.reset();
                drainTagThread();
            }
        }
        auto store = running ? running : TAGDataProvider::create();
        addHits(*store, "http://later/", 1);
        send(*store);
        EXPECT_EQ(sentTwice, 0u);
        for (int i = 0; i < 10; ++i)
            EXPECT_TRUE(sent.contains("http://old/" + std::to_string(i))) << i;
        EXPECT_TRUE(sent.contains("http://later/0"));
        store.reset();
        drainTagThread();
    }
}

TEST_F(HitTest, HitThatCannotBeStoredIsReported)
{
    // The Library folder is a file: the store can neither open nor be made.
    std::filesystem::remove_all(fixture.libraryPath());
    test::writeFile(fixture.libraryPath(), "not a folder");
    ASSERT_TRUE(std::filesystem::is_regular_file(fixture.libraryPath()));
    auto store = TAGDataProvider::create();
    addHits(*store, "http://h/", 1);
    EXPECT_EQ(fixture.logger().count("E Hit could not be stored: http://h/0"), 1u);
    EXPECT_TRUE(fetch(*store, 0).empty());
    EXPECT_FALSE(store->hasHits());
}

TEST(TAGDispatchUtil, UserAgent)
{
    EXPECT_EQ(TAGDispatchUtil::userAgentStringWithProduct("TagManager", "3.03c", "iPad", "iPhone OS", "7.1",
                  TAGDispatchUtil::systemLanguageFromLanguages({ "zh-Hans", "en" }),
                  TAGDispatchUtil::systemCountryFromLocale(ns::Locale("zh_CN"))),
        "TagManager/3.03c (iPad; U; CPU iPhone OS 7.1 like Mac OS X; zh-hans-cn)");
    EXPECT_EQ(TAGDispatchUtil::systemLanguageFromLanguages({}), "en");
}

TEST_F(HitTest, RateLimiterAdmitsABurstThenOneHitPerTwoSeconds)
{
    auto dispatcher = TAGDispatcher::create();
    dispatcher->setLogger(fixture.sharedLogger());
    for (int i = 0; i < 61; ++i)
        dispatcher->sendHitToUrl("http://h/" + std::to_string(i));
    drainTagThread();
    EXPECT_EQ(sqlite("SELECT count(*) FROM TAGHit"), "60\n");
    EXPECT_EQ(fixture.logger().count("W Excessive tracking detected and throttled."), 1u);
    fixture.env().clock().advance(1.9);
    EXPECT_FALSE(dispatcher->rateLimiter()->tokenAvailable());
    fixture.env().clock().advance(2);
    EXPECT_TRUE(dispatcher->rateLimiter()->tokenAvailable());
    EXPECT_FALSE(dispatcher->rateLimiter()->tokenAvailable());
}

TEST_F(HitTest, WrapperRequestCarriesTheHitUrl)
{
    auto dispatcher = TAGDispatcher::create();
    dispatcher->setWrapperUrl("http://127.0.0.1/base");
    dispatcher->setWrapperQueryParameter("u");
    dispatcher->sendHitToUrl("a?b=c");
    drainTagThread();
    EXPECT_EQ(sqlite("SELECT dispatchURL FROM TAGHit"), "http://127.0.0.1/base?u=a%3Fb%3Dc\n");
}

TEST_F(HitTest, BatchesOfFortySendEveryHitOnce)
{
    auto server = TMServer::start();
    ASSERT_TRUE(server);
    server->setScript({ { "/p", { "204" } } });
    auto dispatcher = TAGDispatcher::create();
    addHits(*dispatcher->store(), server->base() + "/p?n=", 100, 0.005);
    EXPECT_EQ(dispatcher->timerInterval(), 120);

    // The first batch follows one second after the dispatcher was made.
    size_t expected[] = { 40, 80, 100 };
    for (size_t total : expected) {
        advance(total == 40 ? 1 : 120);
        ASSERT_EQ(server->requests(total).size(), total);
        ASSERT_TRUE(fixture.waitFor([&] { return dispatcher->operationCount() == 0; }));
        drainTagThread();
        EXPECT_EQ(server->requestCount(), total);
    }
    auto requests = server->requests(100);
    std::set<std::string> paths;
    for (size_t i = 0; i < requests.size(); ++i) {
        paths.insert(requests[i].path);
        EXPECT_EQ(requests[i].cacheControl, "no-cache");
        EXPECT_EQ(requests[i].userAgent.rfind("TagManager/3.03c (", 0), 0u);
    }
    EXPECT_EQ(paths.size(), 100u);
    EXPECT_EQ(requests[0].path, "/p?n=0");
    EXPECT_EQ(requests[39].path, "/p?n=39");
    EXPECT_EQ(sqlite("SELECT count(*) FROM TAGHit"), "0\n");
    // The empty store stops the timer; the next hit starts it again.
    EXPECT_FALSE(dispatcher->store()->hasHits());
    EXPECT_EQ(dispatcher->timerInterval(), 0);
    dispatcher->store()->addHitWithURLString(server->base() + "/p?n=again");
    drainTagThread();
    EXPECT_EQ(dispatcher->timerInterval(), 120);
}

TEST_F(HitTest, RetryAndExpiryOfFailedHits)
{
    auto server = TMServer::start();
    ASSERT_TRUE(server);
    server->setScript({ { "/fail", { "500" } }, { "/ok", { "204" } }, { "/moved", { "redirect:/ok?from=moved" } } });
    auto dispatcher = TAGDispatcher::create();
    auto store = dispatcher->store();
    for (const char* path : { "/fail", "/ok", "/moved" }) {
        store->addHitWithURLString(server->base() + path);
        fixture.env().clock().advance(1);
    }
    store->addHitWithURLString("not a url at all");
    drainTagThread();
    double firstFailure = fixture.env().now() + 1;
    advance(1);
    server->requests(4);
    ASSERT_TRUE(fixture.waitFor([&] { return dispatcher->operationCount() == 0; }));
    drainTagThread();
    // Sent or not, every hit that failed has its first failure time; the others are gone.
    EXPECT_EQ(sqlite("SELECT dispatchURL, dispatchTime IS NOT NULL FROM TAGHit ORDER BY timestamp"),
        server->base() + "/fail|1\nnot a url at all|1\n");
    EXPECT_DOUBLE_EQ(std::stod(sqlite("SELECT dispatchTime FROM TAGHit ORDER BY timestamp LIMIT 1")), firstFailure);

    // Failing again within four hours keeps the hit and its first failure time.
    advance(120);
    server->requests(5);
    ASSERT_TRUE(fixture.waitFor([&] { return dispatcher->operationCount() == 0; }));
    drainTagThread();
    EXPECT_EQ(sqlite("SELECT count(*) FROM TAGHit"), "2\n");
    EXPECT_DOUBLE_EQ(std::stod(sqlite("SELECT dispatchTime FROM TAGHit ORDER BY timestamp LIMIT 1")), firstFailure);

    // A failure more than four hours after the first one gives the hit up.
    advance(4 * 3600);
    server->requests(6);
    ASSERT_TRUE(fixture.waitFor([&] { return dispatcher->operationCount() == 0; }));
    drainTagThread();
    EXPECT_EQ(sqlite("SELECT count(*) FROM TAGHit"), "0\n");

    std::multiset<std::string> paths;
    for (const auto& request : server->requests())
        paths.insert(request.path);
    EXPECT_EQ(paths.count("/fail"), 3u);
    EXPECT_EQ(paths.count("/ok"), 1u);
    EXPECT_EQ(paths.count("/moved"), 1u);
    EXPECT_EQ(paths.count("/ok?from=moved"), 1u);
}

TEST_F(HitTest, DispatchIntervalAndReachabilityStartAndStopTheTimer)
{
    auto dispatcher = TAGDispatcher::create();
    addHits(*dispatcher->store(), "http://127.0.0.1:9/p?n=", 1);
    drainTagThread();
    EXPECT_EQ(dispatcher->timerInterval(), 120);
    dispatcher->setDispatchInterval(0);
    drainTagThread();
    EXPECT_EQ(dispatcher->timerInterval(), 0);
    dispatcher->setDispatchInterval(60);
    drainTagThread();
    EXPECT_EQ(dispatcher->timerInterval(), 60);
    dispatcher->network()->reachability()->reachabilityFlagsChanged(0);
    drainTagThread();
    EXPECT_FALSE(dispatcher->network()->isReachable());
    EXPECT_EQ(dispatcher->timerInterval(), 0);
    dispatcher->network()->reachability()->reachabilityFlagsChanged(TAGNetReachability::Reachable);
    drainTagThread();
    EXPECT_EQ(dispatcher->timerInterval(), 60);
}

TEST_F(HitTest, TickWhileABatchIsInFlightSendsNothing)
{
    auto server = TMServer::start();
    ASSERT_TRUE(server);
    server->setScript({ { "/p", { "slow" } } });
    auto dispatcher = TAGDispatcher::create();
    dispatcher->setDispatchInterval(10);
    addHits(*dispatcher->store(), server->base() + "/p?n=", 1);
    advance(1);
    EXPECT_EQ(server->requests(1).size(), 1u);
    EXPECT_EQ(dispatcher->operationCount(), 1u);
    advance(10);
    advance(10);
    EXPECT_EQ(dispatcher->operationCount(), 1u);
    EXPECT_EQ(server->requestCount(), 1u);
}

// The device sleeps with a hit sent: the server's answer arrives meanwhile, and on waking the clock
// is far on (or, set by hand, back), past the connection's time-out and the dispatch timer. The
// answer waiting in the socket settles the hit; each hit reaches the server once.
TEST_F(HitTest, AClockJumpingPastTheTimeOutSendsNoHitTwice)
{
    auto server = TMServer::start();
    ASSERT_TRUE(server);
    const std::string answer = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
    auto dispatcher = TAGDispatcher::create();
    size_t sent = 0;
    for (auto& clockJump : test::kClockJumps) {
        SCOPED_TRACE(clockJump.name);
        std::string name = clockJump.tag;
        double jump = clockJump.seconds;
        server->setScript({ { "/p", { std::string("held:") + name } } });
        addHits(*dispatcher->store(), server->base() + "/p?" + name + "=", 1);
        advance(120);
        ++sent;
        ASSERT_EQ(server->requests(sent).size(), sent);
        // The tag thread sleeps while the server answers, and wakes to the moved clock.
        TAGDispatchUtil::background(
            [&, name, jump] {
                server->release(name);
                EXPECT_TRUE(test::waitForUnreadBytesFrom(server->port(), answer.size()));
                fixture.env().clock().set(fixture.env().now() + jump);
            },
            TAGWait::No);
        drainTagThread();
        ASSERT_TRUE(fixture.waitFor([&] { return dispatcher->operationCount() == 0; }));
        advance(120);
        ASSERT_TRUE(
            fixture.waitFor([&] { return dispatcher->operationCount() == 0 && !dispatcher->store()->hasHits(); }));
        drainTagThread();
        EXPECT_EQ(server->requestCount(), sent);
    }
}

// The device wakes with the clock moved (on past the connection's time-out and the dispatch timer,
// or back) while the server's answer is still on its way: the time-out is real time, so the answer
// that comes after the jump settles the hit, which reaches the server once.
TEST_F(HitTest, AClockJumpingWithTheAnswerOnItsWaySendsNoHitTwice)
{
    auto server = TMServer::start();
    ASSERT_TRUE(server);
    auto dispatcher = TAGDispatcher::create();
    size_t made = 0;
    for (auto& jump : test::kClockJumps) {
        SCOPED_TRACE(jump.name);
        server->setScript({ { "/p", { std::string("held:") + jump.tag } } });
        addHits(*dispatcher->store(), server->base() + "/p?" + jump.tag + "=", 1);
        advance(120);
        ++made;
        ASSERT_EQ(server->requests(made).size(), made);
        test::jumpClock(fixture.env().clock(), jump.seconds);
        // Every timer the jump made due on the tag thread fires before the answer leaves.
        drainTagThread();
        server->release(jump.tag);
        ASSERT_TRUE(
            fixture.waitFor([&] { return dispatcher->operationCount() == 0 && !dispatcher->store()->hasHits(); }));
        advance(120);
        drainTagThread();
        EXPECT_EQ(server->requestCount(), made);
    }
}

TEST(TAGNetworking, ReachabilityReports)
{
    struct Case {
        uint32_t flags;
        int32_t status;
    };
    using R = TAGNetReachability;
    const Case cases[] = {
        { 0, R::NotReachable },
        { R::Reachable, R::ReachableViaWiFi },
        { R::Reachable | R::IsWWAN, R::ReachableViaWWAN },
        { R::Reachable | R::ConnectionRequired, R::NotReachable },
        { R::Reachable | R::ConnectionRequired | R::ConnectionOnTraffic, R::ReachableViaWiFi },
        { R::Reachable | R::ConnectionRequired | R::ConnectionOnDemand | R::InterventionRequired, R::NotReachable },
    };
    for (const auto& c : cases)
        EXPECT_EQ(R::statusForFlags(c.flags), c.status) << c.flags;

    auto network = TAGNetworking::create();
    int changes = 0;
    network->setIsReachableObserver([&] { ++changes; });
    EXPECT_TRUE(network->isReachable());
    network->reachability()->reachabilityFlagsChanged(0);
    EXPECT_FALSE(network->isReachable());
    network->reachability()->reachabilityFlagsChanged(0);
    EXPECT_EQ(changes, 1);
    network->reachability()->reachabilityFlagsChanged(R::Reachable | R::IsWWAN);
    EXPECT_TRUE(network->isReachable());
    EXPECT_EQ(changes, 2);

    // With a platform service, the queue watches its host from creation until it goes.
    std::function<void(uint32_t)> report;
    std::string watched;
    TAGNetReachability::setPlatformWatchForTesting([&](const std::string& host, std::function<void(uint32_t)> flags) {
        watched = host;
        report = std::move(flags);
        return true;
    });
    auto watching = TAGNetworking::create();
    EXPECT_TRUE(watching->reachability()->isStarted());
    EXPECT_EQ(watched, TAGNetworking::kReachabilityHost);
    report(R::Reachable | R::ConnectionRequired);
    EXPECT_FALSE(watching->isReachable());
    report(R::Reachable);
    EXPECT_TRUE(watching->isReachable());
    watching.reset();
    TAGNetReachability::setPlatformWatchForTesting(nullptr);
    report(0);
}

TEST_F(HitTest, OperationCancelledBeforeItStartsSendsNothing)
{
    auto server = TMServer::start();
    ASSERT_TRUE(server);
    server->setScript({ { "/p", { "204" } } });
    auto network = TAGNetworking::create();
    network->queue()->setSuspended(true);
    std::promise<bool> completed;
    int calls = 0;
    auto operation = network->sendURL(server->base() + "/p", [&](TAGNetOperation& finished) {
        ++calls;
        completed.set_value(finished.isCancelled());
    });
    operation->cancel();
    auto cancelled = completed.get_future();
    ASSERT_EQ(cancelled.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(cancelled.get());
    network->queue()->setSuspended(false);
    network->queue()->waitUntilAllOperationsAreFinished();
    drainTagThread();
    EXPECT_TRUE(operation->isFinished());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(server->requestCount(), 0u);
}

TEST_F(HitTest, RedirectIsFollowedAndOnlyTheFinalBodyIsKept)
{
    auto server = TMServer::start();
    ASSERT_TRUE(server);
    server->setScript({ { "/moved", { "redirect:/final" } }, { "/final", { "200:6869" } } });
    auto network = TAGNetworking::create();
    std::promise<std::pair<int, std::string>> outcome;
    network->sendURL(server->base() + "/moved", [&](TAGNetOperation& finished) {
        outcome.set_value({ finished.responseStatusCode().value_or(0), finished.data().toString() });
    });
    auto result = outcome.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(result.get(), std::make_pair(200, std::string("hi")));
    auto requests = server->requests(2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, "/final");
    EXPECT_EQ(requests[1].userAgent, requests[0].userAgent);
}
