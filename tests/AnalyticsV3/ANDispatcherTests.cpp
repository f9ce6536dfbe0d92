/*
 * Drives hits from tracker calls through the stored queue and the batching dispatcher to HTTP
 * requests, and checks what a scripted local collection server decodes from them. A case that
 * needs the server starts it before first touching the shared service, because starting it sets
 * the default collection addresses. Sending then runs on the analytics thread, so the test thread
 * polls for a result or waits for that thread before it checks. Time is mostly the fixture's
 * clock, moved by hand, which lets back-off, queue time and dispatch intervals be tested without
 * waiting. The batch-splitting rules are static functions and are checked directly on made-up
 * records.
 */
#include "Analytics/ANBatchingDispatcher.h"
#include "Analytics/ANDataStore.h"
#include "Analytics/ANDictionaryBuilder.h"
#include "Analytics/ANExceptionHandler.h"
#include "Analytics/ANHitUtil.h"
#include "Analytics/ANService.h"
#include "Analytics/ANThread.h"
#include "AnalyticsTestSupport.h"
#include "net/Connection.h"
#include "ns/Clock.h"
#include "ns/Exception.h"
#include "ns/RunLoopSource.h"
#include "ns/String.h"
#include "ns/UncaughtExceptionHandler.h"
#include "support/ClockJumps.h"
#include "support/Ports.h"
#include "support/TestSupport.h"

#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using antest::AnalyticsFixture;
using antest::CollectServer;
using antest::ReceivedRequest;

// A service whose hits go to a local collection server, sent only when asked.
class DispatcherTest : public ::testing::Test {
protected:
    // The script is a comma-separated list of answers taken in order, as in "500,503,200". A lone
    // "200" also serves cases that send many requests.
    void startServer(const std::string& script, bool tls = false)
    {
        server = CollectServer::start(script, tls);
        ASSERT_TRUE(server);
        // The plain and the secure address are set to the same URL, so a hit reaches the server
        // whichever of the two the dispatcher picks.
        ANBatchingDispatcher::setDefaultCollectionURLs(server->url("/collect"), server->url("/collect"));
    }
    // The first call in a test sets the dispatch interval to 0, so that hits leave when the test
    // asks and not on a timer. A case that needs the default interval must go to
    // ANService::sharedInstance() directly and stay away from this helper, and so from
    // dispatcher() and settled() as well.
    ANService& service()
    {
        auto& service = ANService::sharedInstance();
        if (!m_manual) {
            service.setDispatchInterval(0);
            m_manual = true;
        }
        return service;
    }
    std::shared_ptr<ANBatchingDispatcher> dispatcher() { return service().dispatcher(); }
    // Waits until no hit is pending. Hits that were refused and deleted count as settled too, so a
    // test that cares about delivery must also look at the server's requests.
    bool settled()
    {
        bool done = fixture.waitFor([&] { return !service().hasPendingHits(); });
        if (!done) {
            // Each logged line becomes a failure of its own, which puts the analytics log into the
            // test report when the wait runs out.
            for (const auto& line : fixture.logger().lines())
                ADD_FAILURE() << line;
        }
        return done;
    }
    // A barrier: returns once the analytics thread has run an empty block. Work that an earlier
    // block queues in its turn may still be waiting then, which is why some cases call this twice.
    void idle()
    {
        ANThread::perform([] {}, ns::WaitUntilDone::Yes);
    }

    AnalyticsFixture fixture;
    // Null until startServer() has run. Declared after the fixture, so it is destroyed before it.
    std::unique_ptr<CollectServer> server;

private:
    bool m_manual { false };
};

// One row of the table below: a tracker call, the decoded fields its request must carry, and the
// names that must not appear in it at all.
struct TrackerCall {
    const char* name;
    std::function<void(ANTracker&)> call;
    std::vector<std::pair<std::string, std::string>> expected;
    std::vector<std::string> absent;
};

// Queues one hit for each row and dispatches once. Request i is compared with row i, so the case
// also checks that hits leave in the order they were queued. No batching strategy is set, and each
// hit travels alone as a GET.
TEST_F(DispatcherTest, TrackerCallsArriveAsTheServerDecodesThem)
{
    // The service is a process-wide singleton and the collection addresses are static, so each
    // case needs a process of its own to start from a clean state. When this gives false the body
    // must be left before it touches the service.
    if (!test::runInOwnProcess())
        return;
    startServer("200");
    auto tracker = service().trackerWithTrackingId("UA-12345678-1");
    const std::vector<TrackerCall> calls {
        { "screen",
            [](ANTracker& t) {
                // A field set on the tracker itself joins the hits sent after it, so it must be
                // taken off again with nullopt or "cd" would turn up in the rows below.
                t.set("&cd", "Week view");
                t.send(ANDictionaryBuilder::createAppView()->build());
                t.set("&cd", std::nullopt);
            },
            { { "t", "appview" }, { "cd", "Week view" } }, {} },
        { "event",
            [](ANTracker& t) {
                // The "&" in the label would split the field in two if it were not escaped, and -1
                // checks that the sign survives.
                t.send(ANDictionaryBuilder::createEventWithCategory("App", "version", "1.2 & more", ns::Value(-1))
                           ->build());
            },
            { { "t", "event" }, { "ec", "App" }, { "ea", "version" }, { "el", "1.2 & more" }, { "ev", "-1" } }, {} },
        { "event without label",
            [](ANTracker& t) {
                // A missing label or value leaves its field out of the request. An empty string is
                // different: the batch test below passes "" and gets an empty "el".
                t.send(ANDictionaryBuilder::createEventWithCategory("c", "a", std::nullopt, ns::Value())->build());
            },
            { { "t", "event" } }, { "el", "ev" } },
        { "timing",
            [](ANTracker& t) {
                // The arguments are category, time, variable and label, so the number comes
                // second: 1234 arrives as "utt", "store" as "utv".
                t.send(
                    ANDictionaryBuilder::createTimingWithCategory("load", ns::Value(1234), "store", "cold")->build());
            },
            { { "t", "timing" }, { "utc", "load" }, { "utt", "1234" }, { "utv", "store" }, { "utl", "cold" } }, {} },
        { "exception",
            [](ANTracker& t) {
                // The line feeds must survive the encoding, and the boolean false is sent as "0"
                // instead of being left out.
                t.send(ANDictionaryBuilder::createExceptionWithDescription("Range\nTrace:\n-[A b]", ns::Value(false))
                           ->build());
            },
            { { "t", "exception" }, { "exd", "Range\nTrace:\n-[A b]" }, { "exf", "0" } }, {} },
        { "social",
            [](ANTracker& t) {
                t.send(ANDictionaryBuilder::createSocialWithNetwork("Weibo", "share", "http://x/?a=1")->build());
            },
            { { "t", "social" }, { "sn", "Weibo" }, { "sa", "share" }, { "st", "http://x/?a=1" } }, {} },
        { "transaction",
            [](ANTracker& t) {
                // The three amounts are told apart by position alone: 9.99 goes to "tr", 0.5 to
                // "tt" and 2 to "ts". The whole number arrives as "2", with no decimals.
                t.send(ANDictionaryBuilder::createTransactionWithId(
                    "T-1", "Store", ns::Value(9.99), ns::Value(0.5), ns::Value(2), "CNY")
                           ->build());
            },
            { { "t", "transaction" }, { "ti", "T-1" }, { "ta", "Store" }, { "tr", "9.99" }, { "tt", "0.5" },
                { "ts", "2" }, { "cu", "CNY" } },
            {} },
        { "item",
            [](ANTracker& t) {
                // The code comes before the category: "P-9" arrives as "ic" and "Office" as "iv".
                t.send(ANDictionaryBuilder::createItemWithTransactionId(
                    "T-1", "Pen", "P-9", "Office", ns::Value(1.25), ns::Value(4), "CNY")
                           ->build());
            },
            { { "t", "item" }, { "ti", "T-1" }, { "in", "Pen" }, { "ic", "P-9" }, { "iv", "Office" }, { "ip", "1.25" },
                { "iq", "4" }, { "cu", "CNY" } },
            {} },
        { "custom dimension and metric",
            [](ANTracker& t) {
                auto builder = ANDictionaryBuilder::createEventWithCategory("c", "a", "l", ns::Value(1));
                // The builder takes the value first and the field name second, the reverse of the
                // tracker's set(). Index 3 gives the field "cd3", and the text checks that
                // characters outside ASCII and a space are escaped correctly.
                builder->set("学期 2", ANFields::customDimensionForIndex(3));
                builder->set("42", ANFields::customMetricForIndex(1));
                t.send(builder->build());
            },
            { { "cd3", "学期 2" }, { "cm1", "42" } }, {} },
        { "campaign",
            [](ANTracker& t) {
                auto builder = ANDictionaryBuilder::createAppView();
                // Both "%20" and "+" must be read as a space. The URL has no parameter for "ck",
                // "cc", "ci" or "dclid", and those fields must then be missing, not empty.
                builder->setCampaignParametersFromUrl(
                    "veltrane://open?utm_source=mail%20list&utm_medium=email&utm_campaign=spring+term&gclid=G1");
                t.send(builder->build());
            },
            { { "cs", "mail list" }, { "cm", "email" }, { "cn", "spring term" }, { "gclid", "G1" } },
            { "ck", "cc", "ci", "dclid" } },
    };
    for (const auto& call : calls)
        call.call(*tracker);
    service().dispatch();
    ASSERT_TRUE(settled());
    auto requests = server->requests(calls.size());
    ASSERT_EQ(requests.size(), calls.size());
    auto clientId = service().clientId();
    ASSERT_TRUE(clientId);
    // A set drops duplicates, so its size matches the number of calls only if no two hits share a
    // "z".
    std::set<std::string> cacheBusters;
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(calls[i].name);
        const auto& request = requests[i];
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.path, "/collect");
        EXPECT_EQ(request.contentType, "application/x-www-form-urlencoded; charset=UTF-8");
        EXPECT_TRUE(
            ns::hasPrefix(request.userAgent, "Analytics/3.03c (iPhone; U; CPU iPhone OS 7.0 like Mac OS X; en-gb-"))
            << request.userAgent;
        // Fatal on failure, since the checks below index into hits[0].
        ASSERT_EQ(request.hits.size(), 1u);
        for (const auto& [name, value] : calls[i].expected)
            EXPECT_EQ(request.field(0, name), value) << name;
        for (const auto& name : calls[i].absent)
            EXPECT_EQ(request.field(0, name), "<absent>") << name;
        EXPECT_EQ(request.field(0, "v"), "1");
        EXPECT_EQ(request.field(0, "_v"), "mi3.0.3c");
        EXPECT_EQ(request.field(0, "tid"), "UA-12345678-1");
        EXPECT_EQ(request.field(0, "cid"), *clientId);
        // The fixture's device is the default phone.
        EXPECT_EQ(request.field(0, "sr"), "320x568");
        EXPECT_EQ(request.field(0, "ul"), "en-gb");
        // The time of the hit in milliseconds on the fixture's clock. That clock is not moved
        // between queueing and dispatch, so the queue time is zero and "qt" is left out instead of
        // being sent as 0.
        EXPECT_EQ(request.field(0, "ht"), "1378307200000");
        EXPECT_EQ(request.field(0, "qt"), "<absent>");
        EXPECT_EQ(request.field(0, "anVersion"), "<absent>");
        // The cache buster has to be the last field of the request.
        EXPECT_EQ(request.hits[0].back().first, "z");
        cacheBusters.insert(request.field(0, "z"));
    }
    EXPECT_EQ(cacheBusters.size(), calls.size());
    EXPECT_EQ(requests[0].field(0, "_u"), ".tnK-L");
    // The event follows the screen hit, so this shows that setting "&cd" to nullopt really removed
    // it from the tracker.
    EXPECT_EQ(requests[1].field(0, "cd"), "<absent>");
}

// Five hits fit into one body and leave as a single compressed POST. The second half changes the
// compression between two dispatches and checks that a lone hit is compressed as well.
TEST_F(DispatcherTest, BatchesGoCompressedAsPostWithTheQueueTime)
{
    if (!test::runInOwnProcess())
        return;
    startServer("200");
    auto dispatcher = this->dispatcher();
    dispatcher->setBatchingStrategy(ANBatchingDispatcher::FitToBody);
    dispatcher->setCompressionStrategy(ANRequestBuilder::Gzip);
    auto tracker = service().trackerWithTrackingId("UA-1");
    for (int i = 0; i < 5; ++i)
        tracker->send(
            ANDictionaryBuilder::createEventWithCategory("batch", ns::format("%d", i), "", ns::Value(i))->build());
    // The hits must be queued with their time before the clock moves. A hit handled after the
    // advance would report less than the expected 7000 ms.
    idle();
    fixture.env().advance(7);
    service().dispatch();
    ASSERT_TRUE(settled());
    auto requests = server->requests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].encoding, "gzip");
    // Compared with the number of body bytes that arrived, so the header has to give the
    // compressed length.
    EXPECT_EQ(requests[0].contentLength, std::to_string(requests[0].bodyLength));
    ASSERT_EQ(requests[0].hits.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(requests[0].field(i, "ea"), ns::format("%d", i));
        EXPECT_EQ(requests[0].field(i, "qt"), "7000");
        EXPECT_EQ(requests[0].field(i, "el"), "");
    }

    dispatcher->setCompressionStrategy(ANRequestBuilder::Deflate);
    tracker->send(ANDictionaryBuilder::createAppView()->build());
    service().dispatch();
    ASSERT_TRUE(settled());
    requests = server->requests(2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].encoding, "deflate");
    EXPECT_EQ(requests[1].field(0, "t"), "appview");
}

// 5xx answers keep the hit and back off (2 s, then 4 s); the 200 finally takes it, once.
TEST_F(DispatcherTest, ServerErrorsKeepHitsAndBackOff)
{
    if (!test::runInOwnProcess())
        return;
    startServer("500,503,200");
    auto tracker = service().trackerWithTrackingId("UA-1");
    tracker->send(ANDictionaryBuilder::createEventWithCategory("retry", "a", "l", ns::Value(1))->build());
    service().dispatch();
    // The result is dropped: the call is here to wait until the first try has reached the server.
    server->requests(1);
    // The back-off changes on the analytics thread once the answer has been handled, later than
    // the request's arrival, so it has to be polled.
    ASSERT_TRUE(fixture.waitFor([&] { return dispatcher()->currentBackoff() == 2.0; }));
    EXPECT_EQ(dispatcher()->dataStore()->hitCount(), 1);
    // Nothing goes before the back-off has passed, even when asked.
    service().dispatch();
    idle();
    EXPECT_EQ(server->requestCount(), 1u);
    // Moving the clock by the full back-off is enough to start the second try; no dispatch() is
    // called. The 503 then doubles the wait from 2 to 4 seconds, and the next advance starts the
    // third try the same way.
    fixture.env().advance(2);
    server->requests(2);
    ASSERT_TRUE(fixture.waitFor([&] { return dispatcher()->currentBackoff() == 4.0; }));
    fixture.env().advance(4);
    ASSERT_TRUE(settled());
    auto requests = server->requests(3);
    ASSERT_EQ(requests.size(), 3u);
    // "z" stays the same over all three tries, so a retry repeats the stored hit and does not
    // build a new one.
    for (const auto& request : requests)
        EXPECT_EQ(request.field(0, "z"), requests[0].field(0, "z"));
    EXPECT_EQ(fixture.logger().count("HTTP status 500; kept for another try in 2 seconds"), 1u);
    EXPECT_EQ(fixture.logger().count("HTTP status 503; kept for another try in 4 seconds"), 1u);
    EXPECT_EQ(fixture.logger().count("Hit(s) dispatched: HTTP status 200"), 1u);
    // A success resets the back-off to 0, so a later failure would not start from 4 seconds.
    EXPECT_EQ(dispatcher()->currentBackoff(), 0.0);
}

// A 404 means the server will not take the hit, so it is deleted and the queue moves on. A reset
// connection says nothing about the hit, which stays stored for the next dispatch.
TEST_F(DispatcherTest, ClientErrorsDeleteTheHitConnectionFailuresKeepIt)
{
    if (!test::runInOwnProcess())
        return;
    startServer("404,reset,200");
    auto tracker = service().trackerWithTrackingId("UA-1");
    tracker->send(ANDictionaryBuilder::createEventWithCategory("gone", "a", "l", ns::Value(1))->build());
    service().dispatch();
    ASSERT_TRUE(settled());
    EXPECT_EQ(fixture.logger().count("1 hit(s) refused by the server and deleted"), 1u);

    tracker->send(ANDictionaryBuilder::createEventWithCategory("kept", "a", "l", ns::Value(2))->build());
    service().dispatch();
    ASSERT_TRUE(fixture.waitFor([&] { return fixture.logger().count("Dispatch error:") == 1; }));
    EXPECT_EQ(dispatcher()->dataStore()->hitCount(), 1);
    // The clock is not moved before this call: a failed connection, unlike a 5xx answer, leaves no
    // back-off to wait out.
    service().dispatch();
    ASSERT_TRUE(settled());
    auto requests = server->requests(3);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].field(0, "ec"), "kept");
    EXPECT_EQ(requests[2].field(0, "ec"), "kept");
}

TEST_F(DispatcherTest, ASlowServerTimesOutAndTheHitIsSentAgain)
{
    if (!test::runInOwnProcess())
        return;
    startServer("slow,200");
    // The time-out is real time: a short one lets the case end soon.
    ANURLConnection::setTimeout(0.3);
    auto tracker = service().trackerWithTrackingId("UA-1");
    tracker->send(ANDictionaryBuilder::createAppView()->build());
    service().dispatch();
    // Waits for the request to arrive, so that the time-out ends one that was already sent and not
    // one still connecting.
    server->requests(1);
    idle();
    ASSERT_TRUE(fixture.waitFor([&] { return fixture.logger().count("The request timed out.") == 1; }));
    EXPECT_EQ(dispatcher()->dataStore()->hitCount(), 1);
    service().dispatch();
    ASSERT_TRUE(settled());
    // The request that timed out counts as well, since the server did receive it.
    EXPECT_EQ(server->requests(2).size(), 2u);
}

namespace {

    // The collector's script that holds one answer for each way the clock jumps, named after it.
    std::string heldForEveryJump()
    {
        std::string script;
        // With two jumps tagged a and b this gives "held:a,held:b". The server keeps such an
        // answer back until release() is called with its tag.
        for (auto& jump : test::kClockJumps)
            script += std::string(script.empty() ? "" : ",") + "held:" + jump.tag;
        return script;
    }

} // namespace

// The device sleeps with a hit sent: the collector's answer arrives meanwhile, and on waking the
// clock is far on (or, set by hand, back), past the connection's time-out. The answer waiting in
// the socket settles the hit: it is not kept to be sent again.
TEST_F(DispatcherTest, AClockJumpingPastTheTimeOutSendsNoHitTwice)
{
    if (!test::runInOwnProcess())
        return;
    startServer(heldForEveryJump());
    // The collector's whole answer, 38 bytes. The handler below waits for that many unread bytes,
    // so this text must match what the server sends.
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    auto tracker = service().trackerWithTrackingId("UA-1");
    size_t sent = 0;
    for (auto& jump : test::kClockJumps) {
        SCOPED_TRACE(jump.name);
        std::string name = jump.tag;
        tracker->send(ANDictionaryBuilder::createAppView()->build());
        service().dispatch();
        ++sent;
        // The request has to be at the server before the thread is put to sleep, or there would be
        // no answer to hold back for this jump.
        ASSERT_EQ(server->requests(sent).size(), sent);
        // The analytics thread sleeps while the collector answers, and wakes to the moved clock. It
        // sleeps inside a descriptor's handler, as in a wait: the sockets it looked at were silent.
        int wake[2];
        ASSERT_EQ(pipe2(wake, O_CLOEXEC), 0);
        std::atomic<bool> woke { false };
        // The locals captured by reference live in this loop pass, so the source has to be removed
        // before the pass ends.
        auto sleeper = ns::FileDescriptorSource::create(
            wake[0], ns::FileDescriptorSource::Readable, [&, name, seconds = jump.seconds, fd = wake[0]](unsigned) {
                char byte;
                // Takes the byte out of the pipe, so the descriptor is no longer readable and the
                // handler does not run a second time for it.
                if (read(fd, &byte, 1) != 1)
                    return;
                // The order matters: the answer is let go, it lies complete in the socket, and
                // only then does the clock jump. When the handler returns, the run loop finds the
                // answer and the overdue timers at the same moment.
                server->release(name);
                EXPECT_TRUE(test::waitForUnreadBytesFrom(server->port(), answer.size()));
                fixture.env().clock().set(fixture.env().now() + seconds);
                woke = true;
            });
        ANThread::runLoop()->addSource(sleeper, ns::RunLoopDefaultMode);
        ASSERT_EQ(write(wake[1], "z", 1), 1);
        ASSERT_TRUE(fixture.waitFor([&] { return woke.load(); }));
        // "woke" is set while the handler is still running. This waits until it has returned,
        // before its source is removed and its descriptors are closed.
        idle();
        ANThread::runLoop()->removeSource(sleeper, ns::RunLoopDefaultMode);
        close(wake[0]);
        close(wake[1]);
        ASSERT_TRUE(fixture.waitFor([&] { return dispatcher()->dataStore()->hitCount() == 0; }))
            << dispatcher()->dataStore()->hitCount() << " hit(s) kept to be sent again";
        EXPECT_EQ(fixture.logger().count("The request timed out."), 0u);
        // Gives a hit that was wrongly kept the chance to go out again; the request count must not
        // grow.
        service().dispatch();
        ASSERT_TRUE(settled());
        EXPECT_EQ(server->requestCount(), sent);
    }
}

// The device wakes with the clock moved while the collector's answer is still on its way: the
// connection's time-out is real time, so the answer that comes after the jump settles the hit, which
// reaches the collector once.
TEST_F(DispatcherTest, AClockJumpingWithTheAnswerOnItsWaySendsNoHitTwice)
{
    if (!test::runInOwnProcess())
        return;
    startServer(heldForEveryJump());
    auto tracker = service().trackerWithTrackingId("UA-1");
    size_t made = 0;
    for (auto& jump : test::kClockJumps) {
        SCOPED_TRACE(jump.name);
        tracker->send(ANDictionaryBuilder::createAppView()->build());
        service().dispatch();
        ++made;
        // The connection must already be waiting for its answer when the clock jumps, so the
        // request has to arrive first.
        ASSERT_EQ(server->requests(made).size(), made);
        test::jumpClock(fixture.env().clock(), jump.seconds);
        // Every timer the jump made due on the analytics thread fires before the answer leaves.
        idle();
        server->release(jump.tag);
        ASSERT_TRUE(fixture.waitFor([&] { return dispatcher()->dataStore()->hitCount() == 0; }))
            << dispatcher()->dataStore()->hitCount() << " hit(s) kept to be sent again";
        EXPECT_EQ(fixture.logger().count("The request timed out."), 0u);
        service().dispatch();
        ASSERT_TRUE(settled());
        EXPECT_EQ(server->requestCount(), made);
    }
}

TEST_F(DispatcherTest, RedirectsAreFollowed)
{
    if (!test::runInOwnProcess())
        return;
    startServer("200");
    // Replaces the addresses startServer() has just set, before the service is first used. The
    // server redirects /moved to /collect, and the one request it lists is the one that arrived
    // there.
    ANBatchingDispatcher::setDefaultCollectionURLs(server->url("/moved"), server->url("/moved"));
    service().trackerWithTrackingId("UA-1")->send(ANDictionaryBuilder::createAppView()->build());
    service().dispatch();
    ASSERT_TRUE(settled());
    auto requests = server->requests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/collect");
    EXPECT_EQ(requests[0].field(0, "t"), "appview");
}

TEST_F(DispatcherTest, SecureAddressWithTheServersOwnCertificate)
{
    if (!test::runInOwnProcess())
        return;
    startServer("200", true);
    // Must come before the first connection: the certificate is the server's own, and without this
    // the client has no reason to accept it.
    ASSERT_TRUE(net::TLSSettings::addTrustedCertificateFile(server->certificatePath().string()));
    service().trackerWithTrackingId("UA-1")->send(ANDictionaryBuilder::createAppView()->build());
    service().dispatch();
    ASSERT_TRUE(settled());
    auto requests = server->requests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].field(0, "t"), "appview");
}

// An oldest hit larger than any request may be sends alone (and is dropped as too large) instead of
// holding every later hit back.
TEST_F(DispatcherTest, AnOversizedOldestHitNeverBlocksTheQueue)
{
    if (!test::runInOwnProcess())
        return;
    startServer("200");
    auto dispatcher = this->dispatcher();
    dispatcher->setBatchingStrategy(ANBatchingDispatcher::FitToBody);
    dispatcher->setMaxBodySize(1500);
    // With the limit for a single hit off, the hit of more than 2000 characters gets into the
    // store, where the body limit of 1500 is what stops it.
    dispatcher->setMaxHitSize(0);
    auto tracker = service().trackerWithTrackingId("UA-1");
    auto huge = ANDictionaryBuilder::createEventWithCategory(std::string(2000, 'h'), "a", "l", ns::Value(1));
    tracker->send(huge->build());
    for (int i = 0; i < 2; ++i)
        tracker->send(ANDictionaryBuilder::createEventWithCategory("small", "a", "l", ns::Value(i))->build());
    // One dispatch does it all: the large hit is tried alone and deleted, then the two small ones
    // follow together. The server sees just one request.
    service().dispatch();
    ASSERT_TRUE(settled());
    auto requests = server->requests(1);
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_EQ(requests[0].hits.size(), 2u);
    EXPECT_EQ(requests[0].field(0, "ec"), "small");
    EXPECT_EQ(fixture.logger().count("Failed to generate request for hit(s)."), 1u);
    EXPECT_EQ(fixture.logger().count("1 unsendable hit(s) deleted unsent"), 1u);

    // A limit of 0 is no limit.
    dispatcher->setMaxBodySize(0);
    tracker->send(huge->build());
    tracker->send(ANDictionaryBuilder::createAppView()->build());
    service().dispatch();
    ASSERT_TRUE(settled());
    requests = server->requests(2);
    ASSERT_EQ(requests.size(), 2u);
    ASSERT_EQ(requests[1].hits.size(), 2u);
    EXPECT_EQ(requests[1].field(0, "ec"), std::string(2000, 'h'));
}

TEST_F(DispatcherTest, AHitQueuedIntoAnEmptyStoreLeavesOnTheNextTick)
{
    if (!test::runInOwnProcess())
        return;
    startServer("200");
    // Goes around the service() helper, which would set the interval to 0; this case is about the
    // default of 120 seconds.
    auto& service = ANService::sharedInstance();
    auto dispatcher = service.dispatcher();
    EXPECT_EQ(dispatcher->dispatchInterval(), 120.0);
    idle();
    fixture.env().advance(1);
    ASSERT_TRUE(fixture.waitFor([&] { return !dispatcher->hasHits(); }));
    service.trackerWithTrackingId("UA-1")->send(ANDictionaryBuilder::createAppView()->build());
    // The hit is stored on the analytics thread. Moving the clock sooner would give it a later
    // time than the test counts from.
    ASSERT_TRUE(fixture.waitFor([&] { return dispatcher->hasHits(); }));
    idle();
    // 119 seconds after the hit was queued nothing may have left; the one second added below
    // completes the 120 and the hit goes without a dispatch() call.
    fixture.env().advance(119);
    idle();
    idle();
    EXPECT_EQ(server->requestCount(), 0u);
    fixture.env().advance(1);
    ASSERT_TRUE(fixture.waitFor([&] { return !service.hasPendingHits(); }));
    EXPECT_EQ(server->requests(1).size(), 1u);
}

TEST_F(DispatcherTest, OptOutDeletesStoredHitsAndDropsNewOnes)
{
    if (!test::runInOwnProcess())
        return;
    startServer("200");
    auto tracker = service().trackerWithTrackingId("UA-1");
    tracker->send(ANDictionaryBuilder::createAppView()->build());
    // Two rounds, so that work which the first one queues on the analytics thread is done too
    // before the store is counted.
    idle();
    idle();
    EXPECT_EQ(dispatcher()->dataStore()->hitCount(), 1);
    service().setOptOut(true);
    idle();
    EXPECT_EQ(dispatcher()->dataStore()->hitCount(), 0);
    tracker->send(ANDictionaryBuilder::createAppView()->build());
    idle();
    idle();
    EXPECT_EQ(dispatcher()->dataStore()->hitCount(), 0);
    // Even an explicit dispatch must send nothing after the opt-out.
    service().dispatch();
    idle();
    EXPECT_EQ(server->requestCount(), 0u);
}

TEST_F(DispatcherTest, SamplingByTheClientIdHash)
{
    if (!test::runInOwnProcess())
        return;
    AnalyticsFixture& f = fixture;
    auto dispatcher = this->dispatcher();
    // Client ids whose hash lands just below and at the cut of a 50% sample.
    std::optional<std::string> kept;
    std::optional<std::string> dropped;
    // The bucket is the hash modulo 10000, in hundredths of a percent. A rate of 50 keeps buckets
    // 0 to 4999, so 4999 is the last one kept and 5000 the first one dropped. The upper bound ends
    // the search if either bucket is not found.
    for (int i = 0; (!kept || !dropped) && i < 2000000; ++i) {
        auto id = ns::format("client-%d", i);
        auto bucket = ANHitUtil::gaHash(id) % 10000;
        if (bucket == 4999 && !kept)
            kept = id;
        if (bucket == 5000 && !dropped)
            dropped = id;
    }
    ASSERT_TRUE(kept && dropped);
    // The last two rates are not plain numbers, and such a rate samples nothing out: the id that
    // "50" drops is kept with "fifty" and "50.0x". Three of the four hits are therefore saved.
    for (const auto& [id, rate] : std::vector<std::pair<std::string, std::string>> {
             { *kept, "50" }, { *dropped, "50" }, { *dropped, "fifty" }, { *dropped, "50.0x" } }) {
        ns::Dictionary fields;
        fields.set("&t", "event");
        fields.set("&cid", id);
        fields.set("&sf", rate);
        dispatcher->queueDispatch(fields);
    }
    idle();
    EXPECT_EQ(f.logger().count("Saved hit:"), 3u);
    EXPECT_EQ(dispatcher->dataStore()->hitCount(), 3);
}

TEST(ANBatching, TimeGapAndSessionSplit)
{
    if (!test::runInOwnProcess())
        return;
    // Makes one record for each time. Controls are matched by index; a missing or empty one leaves
    // "&sc" unset, so the list may be shorter than the times.
    auto hits = [](std::vector<double> times, std::vector<std::string> controls = {}) {
        std::vector<ANHitRecord> records;
        for (size_t i = 0; i < times.size(); ++i) {
            ANHitRecord record;
            record.timestamp = ns::Date(times[i]);
            if (i < controls.size() && !controls[i].empty())
                record.parameters.set("&sc", controls[i]);
            records.push_back(record);
        }
        return records;
    };
    // The batch ends before the widest gap: the times 1 and 5 lie furthest apart, which leaves 2
    // hits. With equal gaps the last one counts, so 0, 2, 4, 6 gives 3. Times that run backwards
    // have no gap to cut at, and the limit of 3 stands.
    EXPECT_EQ(ANBatchingDispatcher::batchByTimeGap(hits({ 0, 1, 5, 6, 7 }), 4), 2u);
    EXPECT_EQ(ANBatchingDispatcher::batchByTimeGap(hits({ 0, 2, 4, 6 }), 4), 3u);
    EXPECT_EQ(ANBatchingDispatcher::batchByTimeGap(hits({ 0, 1 }), 1), 1u);
    EXPECT_EQ(ANBatchingDispatcher::batchByTimeGap(hits({ 5, 4, 3 }), 3), 3u);
    std::vector<double> eight { 0, 1, 2, 3, 4, 5, 6, 7 };
    // A "start" at index 3 opens a new session, so the batch ends before it with 3 hits, while an
    // "end" belongs to the old one and is included, giving 4. A "start" on the first hit does not
    // cut, as the batch would be empty, and the limit of 6 applies.
    EXPECT_EQ(ANBatchingDispatcher::batchBySessionSplit(hits(eight, { "", "", "", "start" }), 6), 3u);
    EXPECT_EQ(ANBatchingDispatcher::batchBySessionSplit(hits(eight, { "", "", "", "end" }), 6), 4u);
    EXPECT_EQ(ANBatchingDispatcher::batchBySessionSplit(hits(eight, { "start" }), 6), 6u);
    EXPECT_EQ(ANBatchingDispatcher::batchByHalfSize({ 100, 200, 300, 400 }, 250, 3), 2u);
    // The first hit alone (300) is over the 250 passed in, and the answer is still 1: an empty
    // batch would hold up the queue.
    EXPECT_EQ(ANBatchingDispatcher::batchByHalfSize({ 300, 400 }, 250, 1), 1u);
}

TEST_F(DispatcherTest, MixedAddressesGoInSeparateRequestsOldestGroupFirst)
{
    if (!test::runInOwnProcess())
        return;
    startServer("200");
    auto dispatcher = this->dispatcher();
    dispatcher->setBatchingStrategy(ANBatchingDispatcher::FitToBody);
    // The first address is for plain hits and the second for secure ones. They differ here, so the
    // path shows which one was picked.
    dispatcher->setCollectionURLs(server->url("/plain"), server->url("/collect"));
    for (const char* secure : { "0", "1", "0" }) {
        ns::Dictionary fields;
        fields.set("&t", "event");
        fields.set("useSecure", secure);
        dispatcher->queueDispatch(fields);
    }
    idle();
    service().dispatch();
    ASSERT_TRUE(settled());
    auto requests = server->requests(2);
    ASSERT_EQ(requests.size(), 2u);
    // The oldest hit has "useSecure" 0 and decides the first address. The third hit joins it,
    // passing the second, which follows in a request of its own.
    EXPECT_EQ(requests[0].path, "/plain");
    EXPECT_EQ(requests[0].hits.size(), 2u);
    EXPECT_EQ(requests[1].path, "/collect");
    // The field only picks the address and is not sent to the server.
    EXPECT_EQ(requests[1].field(0, "useSecure"), "<absent>");
}

TEST_F(DispatcherTest, AnUncaughtExceptionSendsOneFatalHitThenCallsThePreviousHandler)
{
    if (!test::runInOwnProcess())
        return;
    startServer("200");
    // Static because the handler is a plain function pointer, so the lambda given to it cannot
    // capture anything.
    static std::atomic<int> s_previousCalls { 0 };
    ns::setUncaughtExceptionHandler([](const ns::Exception*) { ++s_previousCalls; });
    // Turned on twice on purpose: the second call must not take the handler just installed for the
    // previous one, and the earlier handler must still be called exactly once.
    service().setTrackUncaughtExceptions(true);
    service().setTrackUncaughtExceptions(true);
    service().trackerWithTrackingId("UA-1");
    ns::Dictionary info;
    info.set(kANCallStackSymbolsKey,
        ns::Value::array({ "0 CoreFoundation 0x1 __exceptionPreprocess + 1", "1 libobjc 0x2 objc_exception_throw + 2",
            "2 CoreFoundation 0x3 +[NSException raise:format:] + 3", "3 Veltrane 0x4 -[VLWeekView layout] + 4",
            "4 Veltrane 0x5 main + 5" }));
    // No dispatch() is called: the handler has to send the fatal hit itself before it passes the
    // exception on.
    ns::reportUncaughtException(ns::Exception(ns::NSRangeException, "index 3 beyond bounds", info));
    EXPECT_EQ(s_previousCalls.load(), 1);
    auto requests = server->requests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].field(0, "t"), "exception");
    EXPECT_EQ(requests[0].field(0, "exf"), "1");
    // The first three frames belong to the raising of the exception and are left out. The others
    // lose their number, image, address and offset, so "4 ... 0x5 main + 5" becomes "main".
    EXPECT_EQ(requests[0].field(0, "exd"), "NSRangeException\nTrace:\n-[VLWeekView layout]\nmain");
    // A second exception is only logged: no call reaches the previous handler, so its count stays
    // at 1.
    ns::reportUncaughtException(ns::Exception(ns::NSRangeException, "again"));
    EXPECT_EQ(s_previousCalls.load(), 1);
    EXPECT_EQ(fixture.logger().count("Bailing on multiple uncaught exceptions:"), 1u);
    service().setTrackUncaughtExceptions(false);
    EXPECT_NE(ns::getUncaughtExceptionHandler(), &ANUncaughtExceptionHandler);
}

} // namespace
