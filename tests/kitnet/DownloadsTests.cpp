/*
 * Follows downloads from the connection operation up to the feeds stored by ADHandler. The first
 * tests queue a PMURLConnection, turn the main loop until it is finished and read what its
 * callbacks left in an Outcome. The later ones call a load method of ADHandler, which answers at
 * once with what is kept, or nothing, and starts a refresh whose end is announced by a
 * notification. The tests wait for that notification before they look at files, badges or the
 * in-flight flag, as these settle only when the refresh ends.
 */
#include "FeedServers.h"

#include "kit/ADHandler.h"
#include "kit/CacheManager.h"
#include "kit/PMURLConnection.h"
#include "kit/QVLoadPolicy.h"
#include "net/URLConnection.h"
#include "ns/JSONSerialization.h"
#include "ns/NotificationCenter.h"
#include "ns/OperationQueue.h"
#include "ns/Sandbox.h"
#include "ns/Thread.h"
#include "ns/UserDefaults.h"
#include "support/StrictMainThread.h"
#include "ui/Application.h"

#include <chrono>
#include <cmath>
#include <mutex>

using namespace feeds;

namespace {

// Each test gets its own device root, so no kept file carries over. The observations are declared
// after the directory and so are destroyed before it.
class DownloadsTest : public ::testing::Test {
protected:
    void SetUp() override { ns::Sandbox::setDeviceRoot(m_device.path().string()); }
    std::filesystem::path cachesFile(const std::string& name) const
    {
        return std::filesystem::path(ns::homeDirectory()) / "Library" / "Caches" / name;
    }
    test::TempDir m_device;
    std::shared_ptr<Observed> observe(const char* name) { return m_observations.observe(name); }
    Observations m_observations;
};

// What a connection operation reports.
struct Outcome {
    // Counted and not just flagged, because the rule under test is that a load reports exactly
    // once, however it ends.
    int calls { 0 };
    std::optional<ns::Data> body;
    std::optional<net::HTTPURLResponse> response;
    std::optional<ns::Error> error;
    bool onMainThread { false };
    // The fractions in the order they were reported; infinity when the length of the body is
    // unknown.
    std::vector<float> progress;
};

// The callbacks hold the outcome by reference, so it has to outlive the operation's last report.
// The tests therefore declare the outcome before the operation.
std::shared_ptr<PMURLConnection> connectionFor(const std::string& url, Outcome& outcome)
{
    auto operation = PMURLConnection::create(net::URLRequest::requestWithURL(url),
        [&outcome](const std::optional<ns::Data>& body, const std::optional<net::HTTPURLResponse>& response,
            const std::optional<ns::Error>& error) {
            ++outcome.calls;
            outcome.body = body;
            outcome.response = response;
            outcome.error = error;
            outcome.onMainThread = ns::Thread::isMainThread();
        });
    operation->setReceivingTracker([&outcome](float fraction) { outcome.progress.push_back(fraction); });
    return operation;
}

TEST_F(DownloadsTest, AnErrorPageReachesTheCallerWithItsStatus)
{
    FailureServer server;
    server.setMode("404");
    Outcome outcome;
    auto queue = ns::OperationQueue::create();
    auto operation = connectionFor(server.url("/anything"), outcome);
    queue->addOperation(operation);
    // The checks that follow rely on an order: by the time an operation says it is finished, its
    // completion callback has already run.
    ASSERT_TRUE(runMainUntil([&] { return operation->isFinished(); }));
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_TRUE(outcome.onMainThread);
    // An HTTP error status is not a load error. The caller gets the response and body and has to
    // look at the status itself.
    EXPECT_FALSE(outcome.error);
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.response->statusCode(), 404);
    EXPECT_EQ(outcome.body->toString(), "<html><body><h1>404 Not Found</h1></body></html>");
    EXPECT_EQ(outcome.progress.back(), 1.0f);
}

TEST_F(DownloadsTest, WithoutALengthProgressIsInfinite)
{
    FailureServer server;
    // A chunked answer carries no Content-Length, so there is no total to measure the progress
    // against.
    server.setMode("chunked");
    Outcome outcome;
    auto operation = connectionFor(server.url("/feeds-cdn.test/app/ivelt/honored"), outcome);
    ns::OperationQueue::create()->addOperation(operation);
    ASSERT_TRUE(runMainUntil([&] { return operation->isFinished(); }));
    EXPECT_EQ(outcome.body->toString(), fixture("honored.json"));
    ASSERT_FALSE(outcome.progress.empty());
    for (auto fraction : outcome.progress)
        EXPECT_TRUE(std::isinf(fraction) && fraction > 0);
}

// A load that cannot go on still answers, once, so that nothing waits for ever.
TEST_F(DownloadsTest, CancelledAndUnloadableRequestsEndWithOneError)
{
    FailureServer server;
    server.setMode("slow");
    Outcome cancelled;
    auto running = connectionFor(server.url("/feeds-cdn.test/app/ivelt/wtf"), cancelled);
    ns::OperationQueue::create()->addOperation(running);
    // Waits for the connection as well as for the executing state, so that the cancel hits a load
    // that is really under way.
    ASSERT_TRUE(runMainUntil([&] { return running->isExecuting() && running->connection(); }));
    running->cancel();
    ASSERT_TRUE(runMainUntil([&] { return running->isFinished(); }));
    // Lets queued work run, so that a second report would be counted before the check for one.
    drainQueues();
    EXPECT_EQ(cancelled.calls, 1);
    ASSERT_TRUE(cancelled.error);
    EXPECT_EQ(cancelled.error->code(), net::NSURLErrorCancelled);

    Outcome early;
    auto neverStarted = connectionFor(server.url("/feeds-cdn.test/app/ivelt/wtf"), early);
    // Cancelled before it is queued. It must still finish when the queue takes it, and report the
    // same error as a load cancelled midway.
    neverStarted->cancel();
    ns::OperationQueue::create()->addOperation(neverStarted);
    ASSERT_TRUE(runMainUntil([&] { return neverStarted->isFinished(); }));
    EXPECT_EQ(early.calls, 1);
    ASSERT_TRUE(early.error);
    EXPECT_EQ(early.error->code(), net::NSURLErrorCancelled);

    // A scheme that is not HTTP, an address without a host, and text that is no address. Only the
    // presence of an error is checked, not its code.
    for (auto url : { "ftp://127.0.0.1/file", "http:///nohost", "not a url" }) {
        SCOPED_TRACE(url);
        Outcome refused;
        auto operation = connectionFor(url, refused);
        ns::OperationQueue::create()->addOperation(operation);
        ASSERT_TRUE(runMainUntil([&] { return operation->isFinished(); }));
        EXPECT_EQ(refused.calls, 1);
        EXPECT_TRUE(refused.error);
    }
}

// A load cancelled while its operation is being started, on a worker thread, stops there: it
// ends once with a cancelled error, and neither the operation nor its connection lives on.
TEST_F(DownloadsTest, ALoadCancelledAsItStartsStopsAndGoes)
{
    FailureServer server;
    server.setMode("slow");
    auto queue = ns::OperationQueue::create();
    // Many rounds, since the point where the cancel meets the start depends on timing.
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        Outcome outcome;
        auto operation = connectionFor(server.url("/feeds-cdn.test/app/ivelt/wtf"), outcome);
        // Watches the operation without keeping it alive, which is how the end of the round can
        // tell whether something else still holds it.
        std::weak_ptr<PMURLConnection> weakOperation = operation;
        queue->addOperation(operation);
        // The cancel lands at a different point of the start, a worker thread's, in each round.
        while (!operation->isExecuting() && !operation->isFinished()) { }
        // The delay grows by 20 nanoseconds a round, from 0 to 1980, and starts over every hundred
        // rounds: round 150 waits 50 * 20 = 1000.
        auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(round % 100 * 20);
        while (std::chrono::steady_clock::now() < until) { }
        operation->cancel();
        // If the cancel came before a connection was made, this pointer is empty and counts as
        // expired from the start.
        std::weak_ptr<net::URLConnection> weakConnection = operation->connection();
        ASSERT_TRUE(runMainUntil([&] { return operation->isFinished(); }));
        EXPECT_EQ(outcome.calls, 1);
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->code(), net::NSURLErrorCancelled);
        // The test's own reference has to go first, or the weak pointer could not expire.
        operation.reset();
        drainQueues();
        EXPECT_TRUE(runMainUntil([&] { return weakOperation.expired() && weakConnection.expired(); }, 5));
    }
}

// The status bar's activity indicator shows from a load's start to its end, whether it ends with
// an answer or is cancelled.
TEST_F(DownloadsTest, TheActivityIndicatorShowsWhileALoadRuns)
{
    // A failed ASSERT returns from the test at once, so the observer and the indicator are reset
    // in a destructor, which runs on that way out too.
    struct IndicatorGuard {
        ~IndicatorGuard()
        {
            ui::Application::setNetworkActivityIndicatorObserver(nullptr);
            ui::Application::setNetworkActivityIndicatorVisible(false);
        }
    } guard;
    // A request of an earlier test hides the indicator a moment after it ends, to spare the status
    // bar a flicker between loads: this test starts once that has happened.
    ASSERT_TRUE(runMainUntil([] { return !ui::Application::isNetworkActivityIndicatorVisible(); }, 5));
    std::mutex lock;
    std::vector<bool> changes; // Guarded by lock.
    ui::Application::setNetworkActivityIndicatorObserver([&](bool visible) {
        std::lock_guard hold(lock);
        changes.push_back(visible);
    });
    FailureServer server;
    server.setMode("slow");
    Outcome cancelled;
    auto running = connectionFor(server.url("/feeds-cdn.test/app/ivelt/wtf"), cancelled);
    // Making an operation shows nothing yet; the indicator belongs to the running load.
    EXPECT_FALSE(ui::Application::isNetworkActivityIndicatorVisible());
    ns::OperationQueue::create()->addOperation(running);
    ASSERT_TRUE(runMainUntil([&] { return running->isExecuting() && running->connection(); }));
    EXPECT_TRUE(ui::Application::isNetworkActivityIndicatorVisible());
    running->cancel();
    ASSERT_TRUE(runMainUntil([&] { return running->isFinished(); }));
    EXPECT_FALSE(ui::Application::isNetworkActivityIndicatorVisible());

    // The second load ends with an answer, so the two ways to end are both seen to hide the
    // indicator.
    server.setMode("404");
    Outcome answered;
    auto operation = connectionFor(server.url("/anything"), answered);
    ns::OperationQueue::create()->addOperation(operation);
    ASSERT_TRUE(runMainUntil([&] { return operation->isFinished(); }));
    EXPECT_EQ(answered.calls, 1);
    EXPECT_FALSE(ui::Application::isNetworkActivityIndicatorVisible());
    std::lock_guard hold(lock);
    // One change on and one off for each of the two loads. A repeated true or a second false would
    // mean that showing and hiding are not paired.
    EXPECT_EQ(changes, (std::vector<bool> { true, false, true, false }));
}

TEST_F(DownloadsTest, SynchronousLoadsFollowRedirectsAndTimeOut)
{
    FeedNginx nginx;
    auto result = net::URLConnection::sendSynchronousRequest(net::URLRequest::requestWithURL(nginx.url("/redirect")));
    ASSERT_FALSE(result.error);
    EXPECT_EQ(result.response->statusCode(), 200);
    // After a redirect the response names the address that finally answered, not the one asked
    // for.
    EXPECT_EQ(result.response->URL(), nginx.url("/feeds-cdn.test/app/ivelt/wtf"));
    EXPECT_EQ(result.data.toString(), fixture("wtf.json"));
    EXPECT_EQ(result.response->valueForHTTPHeaderField("ETag").has_value(), true);

    FailureServer server;
    server.setMode("slow");
    // The timeout of 0.3 seconds is meant to run out while the slow server is still holding back
    // its answer.
    auto slow = net::URLRequest::requestWithURL(
        server.url("/feeds-cdn.test/app/ivelt/wtf"), net::URLRequest::CachePolicy::ReloadIgnoringLocalCacheData, 0.3);
    auto timedOut = net::URLConnection::sendSynchronousRequest(slow);
    ASSERT_TRUE(timedOut.error);
    EXPECT_EQ(timedOut.error->code(), net::NSURLErrorTimedOut);

    // A port just found free has no listener, so the connection is refused.
    auto refused = net::URLConnection::sendSynchronousRequest(
        net::URLRequest::requestWithURL("http://127.0.0.1:" + std::to_string(servers::freePort()) + "/"));
    EXPECT_TRUE(refused.error);
}

TEST_F(DownloadsTest, TwoLoadsInARowStartOneTestListDownload)
{
    if (!test::runInOwnProcess())
        return;
    FeedNginx nginx;
    configureKit(nginx.host());
    auto updates = observe(ADHandlerTestListDidUpdateNotification);
    // Nothing is kept yet, so both calls answer with nothing. The second finds the first one's
    // download in flight and starts none of its own, as the single line in the access log shows.
    EXPECT_FALSE(ADHandler::loadTestList());
    EXPECT_FALSE(ADHandler::loadTestList());
    ASSERT_TRUE(runMainUntil([&] { return updates->size() == 1; }));
    EXPECT_EQ((*updates)[0].object, parsed(fixture("testlist.json")));
    EXPECT_TRUE(sameBytes(cachesFile("testlist"), fixtures() / "testlist.json"));
    // The date is stored with a successful download; the next test shows that failures leave it
    // unset.
    EXPECT_TRUE(ns::UserDefaults::standardUserDefaults().objectForKey(ADHandlerTestListLastUpdatedKey).isDate());
    EXPECT_FALSE(ADHandler::isTestListInFlightForTesting());
    EXPECT_EQ(nginx.accessLog(1), std::vector<std::string> { "GET /feeds-cdn.test/api/list/testlist 200" });

    // The next load answers from the file and refreshes again.
    auto cached = ADHandler::loadTestList();
    ASSERT_TRUE(cached);
    EXPECT_EQ(*cached, parsed(fixture("testlist.json")));
    // An answer from the kept list does not stop the refresh: a second update arrives.
    ASSERT_TRUE(runMainUntil([&] { return updates->size() == 2; }));
}

TEST_F(DownloadsTest, ATestListOfTheWrongKindIsNotStored)
{
    if (!test::runInOwnProcess())
        return;
    FailureServer server;
    configureKit(server.host());
    auto updates = observe(ADHandlerTestListDidUpdateNotification);
    std::string kept = "[{\"title\": \"cached\"}]";
    // Put there directly, as if left by an earlier run, so that the list exists on disk but has
    // not been decoded.
    test::writeFile(cachesFile("testlist"), kept);
    // Not decoded yet, the kept list is read off the main thread and handed on by notification.
    auto keptReads = observe(ADHandlerKeptTestListReadNotification);
    server.setMode("404");
    EXPECT_FALSE(ADHandler::loadTestList());
    // Two things end on their own here: the reading of the kept file and the refresh that gets the
    // 404. Both must be over before the loop below counts updates afresh.
    ASSERT_TRUE(runMainUntil([&] { return keptReads->size() == 1 && updates->size() == 1; }));
    EXPECT_EQ((*keptReads)[0].object, parsed(kept));
    // An object and an empty list are valid JSON but no usable test list, so they are treated like
    // the error page.
    for (auto mode : { "object", "emptylist", "404", "html" }) {
        SCOPED_TRACE(mode);
        server.setMode(mode);
        updates->clear();
        // The list was decoded by the read above, so it is now returned by the call itself.
        EXPECT_EQ(ADHandler::loadTestList(), parsed(kept));
        ASSERT_TRUE(runMainUntil([&] { return updates->size() == 1; }));
        // A failed refresh is announced too, with a null object, so that a screen waiting for it
        // is not left hanging.
        EXPECT_TRUE((*updates)[0].object.isNull());
        EXPECT_EQ(test::readFile(cachesFile("testlist")), kept);
    }
    // A kept file that is no list is not handed to the screens.
    test::writeFile(cachesFile("testlist"), "{\"cached\": true}");
    EXPECT_FALSE(ADHandler::loadTestList());
    // The call also started a refresh, which is let finish before the test goes on.
    ASSERT_TRUE(runMainUntil([&] { return !ADHandler::isTestListInFlightForTesting(); }));
    // No download in this test succeeded, so no update time may have been recorded.
    EXPECT_TRUE(ns::UserDefaults::standardUserDefaults().objectForKey(ADHandlerTestListLastUpdatedKey).isNull());
}

TEST_F(DownloadsTest, TodayInHistoryIsStoredAsAPropertyListAndBadgedOnceADay)
{
    if (!test::runInOwnProcess())
        return;
    FailureServer server;
    configureKit(server.host());
    // The host may carry a path: with "/history" the today feed gets a place of its own on the
    // same server.
    ADHandler::setTodayInHistoryHostForTesting(server.host() + "/history");
    auto updates = observe(ADHandlerTodayInHistoryDidUpdateNotification);
    auto badges = observe(CacheManagerUpdateTabBadgeNotification);

    // A failed download is announced, but raises no badge.
    server.setMode("502");
    EXPECT_FALSE(ADHandler::loadTodayInHistory());
    ASSERT_TRUE(runMainUntil([&] { return updates->size() == 1; }));
    // An empty userInfo is how observers recognize a failed download; a good one carries the feed
    // itself.
    EXPECT_TRUE((*updates)[0].userInfo.empty());
    EXPECT_TRUE(badges->empty());
    EXPECT_FALSE(std::filesystem::exists(cachesFile("today.plist")));

    server.setMode("good");
    ADHandler::loadTodayInHistory();
    ASSERT_TRUE(runMainUntil([&] { return updates->size() == 2; }));
    EXPECT_EQ(ns::Value((*updates)[1].userInfo), parsed(fixture("on_this_day.json")));
    ASSERT_EQ(badges->size(), 1u);
    // The count is the number 1 here, while updateLastUpdatedBadge posts its count as text.
    // Observers of this notification have to cope with both.
    EXPECT_EQ((*badges)[0].object, ns::Value::dictionary({ { "category", "today" }, { "badgeNum", 1 } }));
    // The stored property list, as plistlib reads it, is the feed's JSON.
    auto same = test::python(
        "import json, plistlib, sys; print(plistlib.load(open(sys.argv[1], 'rb')) == json.load(open(sys.argv[2])))",
        { cachesFile("today.plist").string(), (fixtures() / "on_this_day.json").string() });
    EXPECT_EQ(same, "True\n");

    // Later the same day: no second badge; the cached copy answers.
    EXPECT_EQ(ns::Value(*ADHandler::loadTodayInHistory()), parsed(fixture("on_this_day.json")));
    // The refresh does run and is announced a third time; only the badge is held back.
    ASSERT_TRUE(runMainUntil([&] { return updates->size() == 3; }));
    EXPECT_EQ(badges->size(), 1u);
}

// A download at the feed's whole bound is decoded and written away from the main thread: the
// strict main thread hears of nothing, and the kept list is the feed as plistlib reads it, its
// nulls left out.
struct LargeFeed {
    const char* name;
    // Python writing the feed's JSON to sys.argv[1].
    const char* script;
};
// The first feed has 334 days of 60 entries, 20040 in all. Months of 28 days keep the dates valid
// and distinct, as equal keys would merge in a Python dictionary. The second is mostly nulls,
// "null," 190000 times or about 950000 bytes, which a property list has no way to hold.
const LargeFeed kLargeFeeds[] = {
    { "twenty thousand entries", R"(
import json, sys
days = {"2026-%02d-%02d" % (1 + d // 28, 1 + d % 28): [
    {"year": str(1000 + (d * 60 + e) % 1000), "content": "Event %d." % (d * 60 + e)} for e in range(60)]
    for d in range(334)}
json.dump(days, open(sys.argv[1], "w"), separators=(",", ":"))
)" },
    { "a day of nulls", R"(
import json, sys
json.dump({"2026-12-12": [None] * 190000, "2026-12-13": [{"year": "1577", "content": None}]},
    open(sys.argv[1], "w"), separators=(",", ":"))
)" },
};

TEST_F(DownloadsTest, ATodayInHistoryFeedAtItsBoundIsKeptOffTheMainThread)
{
    if (!test::runInOwnProcess())
        return;
    FeedNginx server;
    // The file the server hands out for the today feed. It is written anew for each large feed, so
    // the server need not be restarted.
    auto feed = server.root() / "history/app/ikaro/on_this_day";
    configureKit(server.host());
    ADHandler::setTodayInHistoryHostForTesting(server.host() + "/history");
    auto updates = observe(ADHandlerTodayInHistoryDidUpdateNotification);
    for (auto& large : kLargeFeeds) {
        SCOPED_TRACE(large.name);
        test::python(large.script, { feed.string() });
        // A feed past the bound would be testing a refusal, so the generated size is checked
        // before the load.
        ASSERT_LE(std::filesystem::file_size(feed), QVLoadPolicy::kMaxFeedLength);
        // Makes the file readable to the server whatever file mode the script's environment gave
        // it.
        std::filesystem::permissions(feed, std::filesystem::perms(0644));
        // Also the index of the notification this round is waiting for, as counting starts at 0.
        size_t before = updates->size();
        {
            // Kept to a scope of its own around the load: the test reads files on the main thread
            // afterwards, and those reads must not be reported.
            test::StrictMainThread strict;
            ADHandler::loadTodayInHistory();
            ASSERT_TRUE(runMainUntil([&] { return updates->size() > before; }, 120));
            EXPECT_TRUE(test::noMainThreadReports());
        }
        // An empty userInfo would mean that the download failed, and then the comparison below
        // would not be about this feed.
        EXPECT_FALSE((*updates)[before].userInfo.empty());
        auto same = test::keptAsJSONWithoutNulls(cachesFile("today.plist").string(), test::readFile(feed));
        EXPECT_EQ(same, "True\n");
    }
}

TEST_F(DownloadsTest, AnUnreachableTodayServerDoesNotLeaveTheFeedInFlight)
{
    // With an empty host no request can succeed. The load must still come to an end, or the flag
    // would hold back later ones.
    ADHandler::setTodayInHistoryHostForTesting("");
    auto updates = observe(ADHandlerTodayInHistoryDidUpdateNotification);
    test::writeFile(cachesFile("today.plist"), "not a property list");
    EXPECT_FALSE(ADHandler::loadTodayInHistory());
    // The flag is up as soon as the call returns, and it is down again once the failure has been
    // announced.
    EXPECT_TRUE(ADHandler::isTodayInHistoryInFlightForTesting());
    ASSERT_TRUE(runMainUntil([&] { return updates->size() == 1; }));
    EXPECT_FALSE(ADHandler::isTodayInHistoryInFlightForTesting());
    // The kept file cannot be read as a property list, yet a failed refresh neither removes nor
    // rewrites it.
    EXPECT_EQ(test::readFile(cachesFile("today.plist")), "not a property list");
}

} // namespace
