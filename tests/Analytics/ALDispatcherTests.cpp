#include "AnalyticsTestSupport.h"

#include "Analytics/ALPersistentHitStore.h"
#include "Analytics/ALTracker.h"
#include "Analytics/ALUtils.h"
#include "ns/Clock.h"
#include "ns/RunLoop.h"
#include "support/ClockJumps.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>
#include <set>

using namespace analytics_test;

namespace {

class RecordingDelegate : public ALTrackerDelegate {
public:
    std::function<void(const std::string&)> onHit;
    void hitDispatched(const std::string& hit) override
    {
        hits.push_back(hit);
        if (onHit)
            onHit(hit);
    }
    void trackerDispatchDidComplete(ALTracker&, unsigned dispatched, unsigned failed) override
    {
        completions.emplace_back(dispatched, failed);
    }
    std::vector<std::string> hits;
    std::vector<std::pair<unsigned, unsigned>> completions;
};

// The event texts ("5(c*e<i>)") of the hits the collector answered with 200, in arrival order.
std::vector<std::string> deliveredEvents(const Collector& collector)
{
    std::vector<std::string> events;
    for (auto& target : collector.delivered())
        events.push_back(parameter(target, "utme"));
    return events;
}

std::vector<std::string> expectedEvents(int count, int from = 0)
{
    std::vector<std::string> events;
    for (int i = from; i < from + count; ++i)
        events.push_back("5(c*e" + std::to_string(i) + ")");
    return events;
}

class ALDispatch : public ::testing::Test {
protected:
    void startTracker(const std::string& script, int period = 0)
    {
        collector = Collector::start(script);
        ASSERT_TRUE(collector);
        tracker().setDestinationHost("127.0.0.1");
        tracker().setDestinationPort(collector->port());
        tracker().startTrackerWithAccountID("UA-1-1", period, delegate);
        // The store is open, so that a dispatch finds out at once whether it has anything to send.
        tracker().waitForStoreForTesting();
    }
    static ALTracker& tracker() { return ALTracker::sharedTracker(); }
    void track(int count, int from = 0)
    {
        for (int i = from; i < from + count; ++i)
            ASSERT_FALSE(tracker().trackEvent("c", "e" + std::to_string(i), std::nullopt, -1).isError());
    }
    unsigned stored() { return tracker().persistentHitStoreForTesting()->storedHits(); }
    // Dispatches, and lets the store's answer reach the dispatcher (it sends, or waits for a retry)
    // before the virtual clock moves on.
    bool dispatch()
    {
        bool began = tracker().dispatch();
        tracker().waitForStoreForTesting();
        device.environment().runUntilIdle();
        return began;
    }
    // Turns the main run loop until the running dispatch has ended.
    bool finishDispatch()
    {
        return device.environment().runUntil([] { return !sharedDispatcher()->isDispatching(); }, 20);
    }
    static ALDataDispatcher* sharedDispatcher() { return ALTracker::sharedTracker().getDispatcher(); }
    // Dispatches until the store is empty (or `rounds` dispatches ran).
    void dispatchAll(int rounds = 80)
    {
        for (int round = 0; round < rounds && stored() > 0; ++round) {
            dispatch();
            ASSERT_TRUE(finishDispatch());
        }
    }

    Device device;
    std::unique_ptr<Collector> collector;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

class ALDispatchScripts : public ALDispatch, public ::testing::WithParamInterface<const char*> { };

} // namespace

// Every hit reaches the collector once, in order, and leaves the store only after its 200, however
// the server frames its answers or ends its connections.
TEST_P(ALDispatchScripts, EveryHitIsDeliveredOnceInOrder)
{
    startTracker(GetParam());
    track(40);
    delegate->onHit = [&](const std::string& hit) {
        auto events = deliveredEvents(*collector);
        EXPECT_NE(std::find(events.begin(), events.end(), parameter(hit, "utme")), events.end())
            << "reported before the collector answered: " << hit;
    };
    dispatchAll();
    EXPECT_EQ(stored(), 0u);
    EXPECT_EQ(deliveredEvents(*collector), expectedEvents(40));
    EXPECT_EQ(delegate->hits.size(), 40u);
    for (auto& hit : delegate->hits)
        EXPECT_FALSE(parameter(hit, "utmqt").empty()) << hit;
}

INSTANTIATE_TEST_SUITE_P(Scripts, ALDispatchScripts,
    ::testing::Values("ok", "split", "chunked", "http10", "close", "nolength", "okx3,closex1,ok", "okx7,http10x1,ok"));

TEST_F(ALDispatch, PipelinedWritesOfThirtyAndFivePerDispatch)
{
    startTracker("ok");
    track(200);
    dispatch();
    ASSERT_TRUE(finishDispatch());
    EXPECT_EQ(stored(), 50u);
    EXPECT_EQ(deliveredEvents(*collector), expectedEvents(150));
    ASSERT_EQ(delegate->completions.size(), 1u);
    EXPECT_EQ(delegate->completions[0], std::make_pair(150u, 50u));
    dispatchAll();
    EXPECT_EQ(deliveredEvents(*collector), expectedEvents(200));
}

TEST_F(ALDispatch, WithoutPipeliningADispatchSendsFive)
{
    startTracker("http10");
    track(12);
    dispatch();
    ASSERT_TRUE(finishDispatch());
    EXPECT_FALSE(sharedDispatcher()->pipelineMode());
    EXPECT_EQ(deliveredEvents(*collector), expectedEvents(5));
    dispatchAll();
    EXPECT_EQ(deliveredEvents(*collector), expectedEvents(12));
}

TEST_F(ALDispatch, ServerErrorsBackOffWithDoublingWaits)
{
    ALUtils::setRandomSourceForTesting([] { return 0xffffffffu; }); // the whole interval
    startTracker("503x9,ok");
    track(3);
    dispatch();
    ASSERT_TRUE(finishDispatch());
    EXPECT_EQ(sharedDispatcher()->lastStatusCode(), 503);
    // Every pipelined request was answered, and refused.
    EXPECT_EQ(collector->lines().size(), 3u);
    EXPECT_EQ(stored(), 3u);

    for (double wait : { 2.0, 4.0 }) {
        SCOPED_TRACE(wait);
        EXPECT_TRUE(dispatch());
        device.environment().runUntilIdle();
        size_t before = collector->lines().size();
        device.environment().advance(wait - 0.01);
        EXPECT_TRUE(sharedDispatcher()->isDispatching());
        EXPECT_EQ(collector->lines().size(), before);
        device.environment().advance(0.01);
        ASSERT_TRUE(finishDispatch());
        EXPECT_EQ(collector->lines().size(), before + 3);
    }
    EXPECT_EQ(sharedDispatcher()->retryInterval(), 8.0);
    // After the last refusal the next dispatch waits 8 seconds and then delivers everything.
    dispatch();
    device.environment().advance(8);
    ASSERT_TRUE(finishDispatch());
    EXPECT_EQ(stored(), 0u);
    EXPECT_EQ(deliveredEvents(*collector), expectedEvents(3));
    // After a success the next dispatch goes at once.
    track(1, 3);
    dispatch();
    ASSERT_TRUE(finishDispatch());
    EXPECT_EQ(sharedDispatcher()->retryInterval(), 2.0);
    EXPECT_EQ(deliveredEvents(*collector), expectedEvents(4));
    ALUtils::setRandomSourceForTesting({});
}

// A refused hit stays for a later dispatch; the hits the server took behind it in the same write are
// confirmed, so none of them is sent twice.
TEST_F(ALDispatch, OtherRefusalsEndTheDispatchWithoutWaiting)
{
    startTracker("404x1,ok");
    track(3);
    dispatch();
    ASSERT_TRUE(finishDispatch());
    EXPECT_EQ(stored(), 1u);
    ASSERT_FALSE(delegate->completions.empty());
    EXPECT_EQ(delegate->completions.back(), std::make_pair(2u, 1u));
    EXPECT_EQ(sharedDispatcher()->lastStatusCode(), 200);
    dispatch();
    EXPECT_TRUE(finishDispatch());
    EXPECT_EQ(stored(), 0u);
    EXPECT_EQ(deliveredEvents(*collector), (std::vector<std::string> { "5(c*e1)", "5(c*e2)", "5(c*e0)" }));
}

// A server that takes the requests and never answers cannot keep the tracker busy for ever: it is
// given up after the time-out, in real time, and the hits wait for a later dispatch.
TEST_F(ALDispatch, AStalledServerEndsTheDispatchAfterItsTimeLimit)
{
    startTracker("stallx1,ok");
    sharedDispatcher()->setDispatchTimeout(0.3);
    track(2);
    EXPECT_TRUE(dispatch());
    ASSERT_TRUE(device.environment().runUntil([&] { return !collector->lines().empty(); }));
    EXPECT_FALSE(dispatch());
    ASSERT_TRUE(finishDispatch());
    EXPECT_EQ(stored(), 2u);
    dispatchAll();
    EXPECT_EQ(deliveredEvents(*collector), expectedEvents(2));
}

// The device sleeps right after the tracker's timer sent a write, and on waking its clock is far on
// (or, set by hand, back), past every stall timer, with the collector's answers still on their way.
// The server's silence is measured in real time: the answers are awaited, and each hit reaches the
// collector once.
TEST_F(ALDispatch, AClockJumpingWithTheAnswersOnTheirWaySendsNoHitTwice)
{
    startTracker("ok", 10);
    int made = 0;
    for (auto& jump : test::kClockJumps) {
        SCOPED_TRACE(jump.name);
        auto held = Collector::start("held");
        ASSERT_TRUE(held);
        tracker().setDestinationPort(held->port());
        // Two pipelined writes: the first is on the wire, unanswered, when the clock jumps.
        track(40, made);
        device.environment().advance(10);
        ASSERT_TRUE(device.environment().runUntil([&] { return !held->lines().empty(); }));
        test::jumpClock(device.environment().clock(), jump.seconds);
        // Every timer the jump made due fires before the answers leave.
        device.environment().runUntilIdle();
        held->release();
        ASSERT_TRUE(finishDispatch());
        // The tracker's timer goes on sending what is left, were anything left.
        for (int round = 0; round < 5 && stored() > 0; ++round) {
            device.environment().advance(10);
            ASSERT_TRUE(finishDispatch());
        }
        EXPECT_EQ(stored(), 0u);
        EXPECT_EQ(held->lines().size(), 40u) << "requests received for 40 hits made";
        EXPECT_EQ(deliveredEvents(*held), expectedEvents(40, made));
        made += 40;
    }
}

TEST_F(ALDispatch, AResetConnectionKeepsTheHitsForTheNextDispatch)
{
    startTracker("resetx1,ok");
    track(3);
    dispatch();
    ASSERT_TRUE(finishDispatch());
    EXPECT_EQ(stored(), 3u);
    dispatchAll();
    EXPECT_EQ(deliveredEvents(*collector), expectedEvents(3));
}

TEST_F(ALDispatch, NoServerAtAll)
{
    startTracker("ok");
    collector.reset();
    track(2);
    dispatch();
    ASSERT_TRUE(finishDispatch());
    EXPECT_EQ(stored(), 2u);
    EXPECT_FALSE(tracker().dispatchSynchronous(1));
}

TEST_F(ALDispatch, SynchronousDispatchReportsWhatItDelivered)
{
    startTracker("ok");
    track(31);
    EXPECT_TRUE(tracker().dispatchSynchronous(10));
    EXPECT_EQ(stored(), 0u);
    EXPECT_EQ(deliveredEvents(*collector), expectedEvents(31));

    track(200, 31);
    EXPECT_FALSE(tracker().dispatchSynchronous(10));
    EXPECT_EQ(stored(), 50u);
    ASSERT_FALSE(delegate->completions.empty());
    EXPECT_EQ(delegate->completions.back(), std::make_pair(150u, 50u));
    EXPECT_EQ(deliveredEvents(*collector), expectedEvents(181));
}

TEST_F(ALDispatch, SynchronousDispatchAcrossClosingConnections)
{
    startTracker("close");
    track(3);
    EXPECT_TRUE(tracker().dispatchSynchronous(10));
    EXPECT_EQ(deliveredEvents(*collector), expectedEvents(3));
}

TEST_F(ALDispatch, DryRunConnectsButWritesNothing)
{
    startTracker("ok");
    tracker().setDryRun(true);
    track(3);
    dispatch();
    ASSERT_TRUE(finishDispatch());
    EXPECT_EQ(stored(), 0u);
    EXPECT_EQ(delegate->hits.size(), 3u);
    EXPECT_TRUE(collector->lines().empty());
}

TEST_F(ALDispatch, ThePowerSavingTimerStopsOnAnEmptyStoreAndComesBack)
{
    startTracker("ok", 10);
    EXPECT_TRUE(tracker().hasDispatchTimer());
    device.environment().advance(10);
    EXPECT_TRUE(tracker().isPowerSaveMode());
    EXPECT_FALSE(tracker().hasDispatchTimer());

    track(1);
    EXPECT_FALSE(tracker().isPowerSaveMode());
    EXPECT_TRUE(tracker().hasDispatchTimer());
    device.environment().advance(10);
    ASSERT_TRUE(finishDispatch());
    EXPECT_EQ(deliveredEvents(*collector), expectedEvents(1));
    EXPECT_EQ(stored(), 0u);
    device.environment().advance(10);
    EXPECT_FALSE(tracker().hasDispatchTimer());

    // Even an event that fails validation wakes the timer.
    EXPECT_TRUE(tracker().trackEvent("c", std::nullopt, std::nullopt, -1).isError());
    EXPECT_TRUE(tracker().hasDispatchTimer());
}

TEST_F(ALDispatch, StoppingDuringADispatchAbandonsIt)
{
    startTracker("stall");
    track(2);
    dispatch();
    ASSERT_TRUE(device.environment().runUntil([&] { return !collector->lines().empty(); }));
    tracker().stopTracker();
    device.environment().advance(ALDataDispatcher::kDefaultDispatchTimeout);
    EXPECT_TRUE(delegate->completions.empty());
    tracker().startTrackerWithAccountID("UA-1-1", 0, delegate);
    EXPECT_EQ(stored(), 2u);
}

TEST_F(ALDispatch, ADelegateMayStopTheTrackerFromItsCallback)
{
    startTracker("ok");
    track(3);
    delegate->onHit = [](const std::string&) { ALTracker::sharedTracker().stopTracker(); };
    dispatch();
    EXPECT_TRUE(device.environment().runUntil([] { return !ALTracker::sharedTracker().isRunning(); }));
    device.environment().runUntilIdle();
    EXPECT_EQ(delegate->hits.size(), 1u);
    tracker().startTrackerWithAccountID("UA-1-1", 0, {});
    EXPECT_EQ(stored(), 2u);
}
