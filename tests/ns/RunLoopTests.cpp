#include "ns/BusyWait.h"
#include "ns/Clock.h"
#include "ns/Date.h"
#include "ns/RunLoop.h"
#include "ns/RunLoopSource.h"
#include "ns/Thread.h"
#include "ns/Timer.h"
#include "support/ClockJumps.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using ns::RunLoop;
using ns::TestEnvironment;
using ns::Timer;

namespace {

constexpr const char* kPrivateMode = "HTRequestRunLoopMode";
const double kDistantFuture = ns::Date::distantFuture().timeIntervalSinceReferenceDate();

// Waits, without sleeping, until `done` holds or a generous real-time bound passes.
template <typename Predicate> bool waitFor(std::mutex& lock, std::condition_variable& condition, Predicate done)
{
    std::unique_lock guard(lock);
    return condition.wait_for(guard, std::chrono::seconds(10), done);
}

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe()
    {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        read = fds[0];
        write = fds[1];
    }
    ~Pipe()
    {
        if (read >= 0)
            ::close(read);
        if (write >= 0)
            ::close(write);
    }
};

TEST(RunLoop, PrivateModeStarvesDefaultModeWorkUntilItEnds)
{
    TestEnvironment env(100);
    auto loop = RunLoop::main();
    std::vector<std::string> log;

    loop->addTimer(Timer::create(1, Timer::Repeats::No, [&](Timer&) { log.push_back("default timer"); }));
    loop->addTimer(Timer::create(2, Timer::Repeats::No, [&](Timer&) { log.push_back("private timer"); }), kPrivateMode);
    loop->addTimer(
        Timer::create(1.5, Timer::Repeats::No, [&](Timer&) { log.push_back("common timer"); }), ns::RunLoopCommonModes);
    ns::performOnMainThread([&] { log.push_back("main perform"); }, ns::WaitUntilDone::No);

    // Both timers are due, but a run of the private mode serves only the private one, and a run
    // until a date that has passed makes one pass.
    env.clock().set(103);
    EXPECT_EQ(loop->runMode(kPrivateMode, env.now()), RunLoop::RunResult::TimedOut);
    EXPECT_EQ(log, std::vector<std::string> { "private timer" });

    // Nothing is left in the private mode now.
    EXPECT_EQ(loop->runMode(kPrivateMode, kDistantFuture), RunLoop::RunResult::Finished);

    // Back in the default mode the starved work runs: timers in time order, then the perform.
    env.runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string> { "private timer", "default timer", "common timer", "main perform" }));
}

TEST(RunLoop, PrivateModeRunReturnsAfterItsSourceWhileDefaultSourcesWait)
{
    TestEnvironment env;
    auto loop = RunLoop::main();
    std::vector<std::string> log;
    auto defaultSource = ns::SignalSource::create([&] { log.push_back("default source"); });
    auto privateSource = ns::SignalSource::create([&] { log.push_back("private source"); });
    loop->addSource(defaultSource);
    loop->addSource(privateSource, kPrivateMode);

    defaultSource->signal();
    // The private source is signalled from another thread while the main thread waits in the
    // private mode; the wait ends with it and the default source stays pending.
    std::thread worker([&] { privateSource->signal(); });
    EXPECT_EQ(loop->runMode(kPrivateMode, kDistantFuture), RunLoop::RunResult::HandledSource);
    worker.join();
    EXPECT_EQ(log, std::vector<std::string> { "private source" });
    EXPECT_TRUE(defaultSource->isSignalled());

    env.runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string> { "private source", "default source" }));
}

TEST(RunLoop, PerformOnMainThreadWithoutWaitRunsOnALaterTurnEvenOnTheMainThread)
{
    TestEnvironment env;
    std::vector<std::string> log;
    ns::performOnMainThread(
        [&] {
            log.push_back("first");
            ns::performOnMainThread([&] { log.push_back("queued from a perform"); }, ns::WaitUntilDone::No);
            ns::performOnMainThread([&] { log.push_back("inline from a perform"); }, ns::WaitUntilDone::Yes);
        },
        ns::WaitUntilDone::No);
    EXPECT_TRUE(log.empty());

    // One pass runs what was queued before it; what a perform queues waits for the next pass.
    EXPECT_TRUE(RunLoop::main()->runPendingWorkForTesting(ns::RunLoopDefaultMode));
    EXPECT_EQ(log, (std::vector<std::string> { "first", "inline from a perform" }));
    env.runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string> { "first", "inline from a perform", "queued from a perform" }));
}

TEST(RunLoop, PerformOnMainThreadWithWaitBlocksTheWorkerUntilTheMainThreadRanIt)
{
    TestEnvironment env;
    int valueWrittenOnMain = 0; // plain: the wait must order the write before the worker's read
    bool ranOnMainThread = false;
    std::atomic<bool> workerReturned { false };
    int valueSeenByWorker = -1;

    std::thread worker([&] {
        ns::performOnMainThread(
            [&] {
                ranOnMainThread = ns::Thread::isMainThread();
                valueWrittenOnMain = 42;
            },
            ns::WaitUntilDone::Yes);
        valueSeenByWorker = valueWrittenOnMain;
        workerReturned = true;
    });
    // The worker cannot return before the main run loop turns.
    EXPECT_TRUE(env.runUntil([&] { return workerReturned.load(); }));
    worker.join();
    EXPECT_TRUE(ranOnMainThread);
    EXPECT_EQ(valueSeenByWorker, 42);
}

TEST(RunLoop, TimersFireInTimeOrderUnderTheVirtualClock)
{
    TestEnvironment env(1000);
    std::vector<std::pair<std::string, double>> fired;
    auto record = [&](std::string name) { return [&, name](Timer&) { fired.emplace_back(name, env.now() - 1000); }; };
    auto loop = RunLoop::main();
    loop->addTimer(Timer::create(3, Timer::Repeats::No, record("c")));
    loop->addTimer(Timer::create(1, Timer::Repeats::No, record("a")));
    loop->addTimer(Timer::create(0.75, Timer::Repeats::Yes, record("r")));
    loop->addTimer(Timer::create(2, Timer::Repeats::No, [&](Timer&) {
        fired.emplace_back("b", env.now() - 1000);
        // Scheduled while time moves: falls due within the same advance.
        RunLoop::main()->addTimer(Timer::create(0.6, Timer::Repeats::No, record("b+0.6")));
    }));
    // Same fire date as "a": creation order decides.
    loop->addTimer(Timer::create(1, Timer::Repeats::No, record("a2")));

    env.advance(3.2);

    const std::vector<std::pair<std::string, double>> expected = {
        { "r", 0.75 },
        { "a", 1 },
        { "a2", 1 },
        { "r", 1.5 },
        { "b", 2 },
        { "r", 2.25 },
        { "b+0.6", 2.6 },
        { "c", 3 },
        { "r", 3 },
    };
    ASSERT_EQ(fired.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(fired[i].first, expected[i].first);
        EXPECT_NEAR(fired[i].second, expected[i].second, 1e-9);
    }
    EXPECT_NEAR(env.now(), 1003.2, 1e-9);
}

TEST(RunLoop, RepeatingTimerThatFellBehindFiresOnceAndKeepsItsSchedule)
{
    TestEnvironment env;
    int count = 0;
    auto timer = Timer::create(1, Timer::Repeats::Yes, [&](Timer&) { ++count; });
    RunLoop::main()->addTimer(timer);
    env.clock().set(10.5);
    env.runUntilIdle();
    EXPECT_EQ(count, 1);
    EXPECT_DOUBLE_EQ(timer->fireDate(), 11);
    timer->invalidate();
    env.advance(5);
    EXPECT_EQ(count, 1);
}

// A timer on the monotonic clock, the timer of a time-out, does not move with the clock: setting the
// clock on a day or back an hour neither fires it nor holds it back, on the main run loop and on a
// thread of its own that waits for it; real time fires it.
TEST(RunLoop, TimersOnTheMonotonicClockFireAfterRealTimeWhateverTheClockDoes)
{
    TestEnvironment env(1000);
    std::atomic<int> fired { 0 };
    auto timer = Timer::createOnMonotonicClock(0.2, [&](Timer&) { ++fired; });
    EXPECT_TRUE(timer->isOnMonotonicClock());
    double start = ns::Clock::monotonic();
    RunLoop::main()->addTimer(timer);
    test::jumpClock(env.clock(), 86400);
    env.clock().set(env.now() - 3600);
    env.runUntilIdle();
    if (ns::Clock::monotonic() - start < 0.2) {
        EXPECT_EQ(fired.load(), 0);
    }
    ASSERT_TRUE(env.runUntil([&] { return fired.load() == 1; }));
    EXPECT_GE(ns::Clock::monotonic() - start, 0.2);
    EXPECT_FALSE(timer->isValid());

    // A thread's run loop asleep under the virtual clock wakes for it.
    auto thread = ns::Thread::startRunLoopThread("monotonic");
    std::atomic<bool> threadFired { false };
    thread->runLoop()->performAndWait(
        [&] { RunLoop::current()->addTimer(Timer::createOnMonotonicClock(0.1, [&](Timer&) { threadFired = true; })); });
    env.clock().set(env.now() + 3600);
    RunLoop::wakeAll();
    ASSERT_TRUE(env.runUntil([&] { return threadFired.load(); }));
    thread->cancel();
    EXPECT_TRUE(thread->waitUntilFinished(10));
}

// Time that a virtual clock let pass has passed for the process: installing another clock never
// runs the monotonic clock back, so a moment kept across the change (a throttle's second, a pooled
// connection's keep-alive) never lies far ahead of it.
TEST(RunLoop, TheMonotonicClockNeverRunsBackWhenAClockIsInstalled)
{
    TestEnvironment env(1000);
    env.advance(3600);
    double before = ns::Clock::monotonic();
    {
        TestEnvironment next(500);
        EXPECT_GE(ns::Clock::monotonic(), before);
        next.advance(60);
        before = ns::Clock::monotonic();
    }
    EXPECT_GE(ns::Clock::monotonic(), before);
}

// A repeating timer on the device's clock (a dispatch interval) keeps its beat when the clock is set
// back: it fires one interval on, not after the clock has come back to where it was. Set on, it
// fires once, as a timer that fell behind does.
// Time that passes (the clock advanced) passes for the time-outs too, however the clock was set before.
TEST(RunLoop, TimersOnTheMonotonicClockFallDueAsTimePasses)
{
    TestEnvironment env(1000);
    for (auto& jump : test::kClockJumps) {
        SCOPED_TRACE(jump.name);
        int fired = 0;
        auto timer = Timer::createOnMonotonicClock(30, [&](Timer&) { ++fired; });
        RunLoop::main()->addTimer(timer);
        test::jumpClock(env.clock(), jump.seconds);
        env.advance(20);
        EXPECT_EQ(fired, 0);
        env.advance(20);
        EXPECT_EQ(fired, 1);
    }
}

TEST(RunLoop, RepeatingTimersKeepTheirBeatWhenTheClockIsSetBack)
{
    TestEnvironment env(1000);
    int fired = 0;
    auto timer = Timer::create(10, Timer::Repeats::Yes, [&](Timer&) { ++fired; });
    RunLoop::main()->addTimer(timer);
    for (auto& jump : test::kClockJumps) {
        SCOPED_TRACE(jump.name);
        env.advance(10);
        int before = fired;
        test::jumpClock(env.clock(), jump.seconds);
        env.runUntilIdle();
        EXPECT_LE(fired, before + 1);
        env.advance(10);
        EXPECT_GE(fired, before + 1) << "no beat within an interval of the jump";
        EXPECT_LE(fired, before + 2);
    }
    // Before its first firing too.
    auto fresh = Timer::create(10, Timer::Repeats::Yes, [&](Timer&) { ++fired; });
    RunLoop::main()->addTimer(fresh);
    timer->invalidate();
    int before = fired;
    test::jumpClock(env.clock(), -86400);
    env.advance(10);
    EXPECT_EQ(fired, before + 1);
    fresh->invalidate();
}

// A repeating timer on the monotonic clock, the watch over a load's time-out, keeps beating in real
// time whichever way the clock jumps: set back, it does not fall silent until the clock catches up;
// set on, it does not fire the beats the jump skipped.
TEST(RunLoop, RepeatingTimersOnTheMonotonicClockKeepTheirBeatWhateverTheClockDoes)
{
    TestEnvironment env(1000);
    std::atomic<int> fired { 0 };
    auto timer = Timer::createOnMonotonicClock(0.02, Timer::Repeats::Yes, [&](Timer&) { ++fired; });
    EXPECT_TRUE(timer->isOnMonotonicClock());
    EXPECT_TRUE(timer->repeats());
    RunLoop::main()->addTimer(timer);
    for (auto& jump : test::kClockJumps) {
        SCOPED_TRACE(jump.name);
        test::jumpClock(env.clock(), jump.seconds);
        int before = fired.load();
        env.runUntilIdle();
        EXPECT_LE(fired.load(), before + 1) << "the jump fired the beats it skipped";
        ASSERT_TRUE(env.runUntil([&] { return fired.load() >= before + 3; }));
        EXPECT_TRUE(timer->isValid());
    }
    timer->invalidate();
}

TEST(RunLoop, InvalidateStopsTimersAndReleasesTheirCallbacks)
{
    TestEnvironment env;
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> weakToken = token;
    int count = 0;
    auto timer = Timer::create(1, Timer::Repeats::Yes, [&count, token](Timer& self) {
        if (++count == 3)
            self.invalidate();
    });
    token.reset();
    RunLoop::main()->addTimer(timer);
    env.advance(10);
    EXPECT_EQ(count, 3);
    EXPECT_FALSE(timer->isValid());
    EXPECT_TRUE(weakToken.expired());

    // A one-shot timer is invalid after it fired.
    auto once = Timer::create(1, Timer::Repeats::No, [](Timer&) {});
    RunLoop::main()->addTimer(once);
    env.advance(1);
    EXPECT_FALSE(once->isValid());
}

TEST(RunLoop, PerformAfterDelayAndCancellationPerTarget)
{
    TestEnvironment env;
    std::vector<std::string> log;
    int targetA = 0;
    int targetB = 0;
    ns::performAfterDelay(
        0.5, [&] { log.push_back("a1"); }, &targetA);
    ns::performAfterDelay(
        0.1, [&] { log.push_back("b"); }, &targetB);
    ns::performAfterDelay(
        0.2, [&] { log.push_back("a2"); }, &targetA);
    ns::performAfterDelay(0.3, [&] { log.push_back("untargeted"); });
    env.advance(0.15);
    EXPECT_EQ(log, std::vector<std::string> { "b" });
    ns::cancelPreviousPerformRequests(&targetA);
    env.advance(1);
    EXPECT_EQ(log, (std::vector<std::string> { "b", "untargeted" }));
}

TEST(RunLoop, RunModeIsFinishedForAnEmptyModeAndStopEndsARun)
{
    TestEnvironment env;
    auto loop = RunLoop::main();
    EXPECT_EQ(loop->runMode("NothingHere", kDistantFuture), RunLoop::RunResult::Finished);

    // A stop from inside the run (here: a timer callback) ends it; timers alone do not.
    loop->addTimer(Timer::create(0, Timer::Repeats::No, [&](Timer&) { loop->stop(); }), kPrivateMode);
    loop->addSource(ns::SignalSource::create(), kPrivateMode);
    EXPECT_EQ(loop->runMode(kPrivateMode, kDistantFuture), RunLoop::RunResult::Stopped);

    // A stop while not running ends the next run at once.
    loop->stop();
    EXPECT_EQ(loop->runMode(kPrivateMode, kDistantFuture), RunLoop::RunResult::Stopped);
    EXPECT_EQ(loop->currentMode(), "");
}

TEST(RunLoop, CurrentModeNamesTheInnermostRun)
{
    TestEnvironment env;
    auto loop = RunLoop::main();
    std::vector<std::string> modes;
    auto privateSource = ns::SignalSource::create([&] { modes.push_back(loop->currentMode()); });
    loop->addSource(privateSource, kPrivateMode);
    ns::performOnMainThread(
        [&] {
            modes.push_back(loop->currentMode());
            privateSource->signal();
            loop->runMode(kPrivateMode, kDistantFuture);
            modes.push_back(loop->currentMode());
        },
        ns::WaitUntilDone::No);
    env.runUntilIdle();
    EXPECT_EQ(modes, (std::vector<std::string> { ns::RunLoopDefaultMode, kPrivateMode, ns::RunLoopDefaultMode }));
}

TEST(RunLoop, FileDescriptorSourcesReportReadableAndWritableInTheirMode)
{
    TestEnvironment env;
    auto loop = RunLoop::main();
    Pipe pipe;
    std::string received;
    unsigned writableEvents = 0;
    auto reader = ns::FileDescriptorSource::create(pipe.read, ns::FileDescriptorSource::Readable, [&](unsigned events) {
        EXPECT_TRUE(events & ns::FileDescriptorSource::Readable);
        char buffer[64];
        auto got = ::read(pipe.read, buffer, sizeof buffer);
        if (got > 0)
            received.append(buffer, static_cast<size_t>(got));
    });
    std::shared_ptr<ns::FileDescriptorSource> writer;
    writer = ns::FileDescriptorSource::create(pipe.write, ns::FileDescriptorSource::Writable, [&](unsigned events) {
        writableEvents |= events;
        ASSERT_EQ(::write(pipe.write, "hello", 5), 5);
        writer->setInterest(0);
    });
    loop->addSource(reader, kPrivateMode);
    loop->addSource(writer, kPrivateMode);

    // Not served by the default mode.
    env.runUntilIdle();
    EXPECT_EQ(writableEvents, 0u);

    EXPECT_EQ(loop->runMode(kPrivateMode, kDistantFuture), RunLoop::RunResult::HandledSource);
    EXPECT_EQ(writableEvents, unsigned(ns::FileDescriptorSource::Writable));
    EXPECT_EQ(loop->runMode(kPrivateMode, kDistantFuture), RunLoop::RunResult::HandledSource);
    EXPECT_EQ(received, "hello");

    // The peer goes: the reader hears of it.
    unsigned lastEvents = 0;
    reader->invalidate();
    auto hangUp = ns::FileDescriptorSource::create(
        pipe.read, ns::FileDescriptorSource::Readable, [&](unsigned events) { lastEvents = events; });
    loop->addSource(hangUp, kPrivateMode);
    ::close(pipe.write);
    pipe.write = -1;
    writer->invalidate();
    EXPECT_EQ(loop->runMode(kPrivateMode, kDistantFuture), RunLoop::RunResult::HandledSource);
    EXPECT_TRUE(lastEvents & ns::FileDescriptorSource::HungUp);
    hangUp->invalidate();
    EXPECT_EQ(loop->runMode(kPrivateMode, kDistantFuture), RunLoop::RunResult::Finished);
}

// Work that keeps coming (a perform that queues itself again, a source that signals itself
// again) never keeps a ready descriptor waiting for more than a pass or two.
TEST(RunLoop, ReadyDescriptorsAreServedWhileWorkKeepsComing)
{
    enum class Work { Perform, Signal, PerformAndSignal };
    for (auto work : { Work::Perform, Work::Signal, Work::PerformAndSignal }) {
        SCOPED_TRACE(int(work));
        TestEnvironment env;
        auto loop = RunLoop::main();
        bool keepGoing = true;
        int workDone = 0;
        std::function<void()> requeue = [&] {
            ++workDone;
            if (keepGoing)
                loop->perform(requeue, { kPrivateMode });
        };
        std::shared_ptr<ns::SignalSource> signal;
        signal = ns::SignalSource::create([&] {
            ++workDone;
            if (keepGoing)
                signal->signal();
        });
        loop->addSource(signal, kPrivateMode);
        if (work != Work::Signal)
            loop->perform(requeue, { kPrivateMode });
        if (work != Work::Perform)
            signal->signal();

        Pipe pipe;
        int served = 0;
        auto reader = ns::FileDescriptorSource::create(pipe.read, ns::FileDescriptorSource::Readable, [&](unsigned) {
            char buffer[8];
            if (::read(pipe.read, buffer, sizeof buffer) > 0)
                ++served;
        });
        loop->addSource(reader, kPrivateMode);
        // Let the loop settle into serving the work alone, then make the descriptor ready.
        for (int run = 0; run < 5; ++run)
            EXPECT_EQ(loop->runMode(kPrivateMode, kDistantFuture), RunLoop::RunResult::HandledSource);
        EXPECT_EQ(served, 0);
        for (int round = 0; round < 3; ++round) {
            ASSERT_EQ(::write(pipe.write, "x", 1), 1);
            int runs = 0;
            while (served == round && runs < 10) {
                loop->runMode(kPrivateMode, kDistantFuture);
                ++runs;
            }
            EXPECT_EQ(served, round + 1);
            EXPECT_LE(runs, 2);
        }
        EXPECT_GE(workDone, 5);
        keepGoing = false;
        reader->invalidate();
        signal->invalidate();
        loop->runPendingWorkForTesting(kPrivateMode);
    }
}

TEST(RunLoop, CommonModesIncludeAddedModes)
{
    TestEnvironment env;
    auto loop = RunLoop::main();
    int count = 0;
    auto source = ns::SignalSource::create([&] { ++count; });
    loop->addSource(source, ns::RunLoopCommonModes);
    source->signal();
    EXPECT_EQ(loop->runMode("Tracking", env.now()), RunLoop::RunResult::Finished);
    loop->addCommonMode("Tracking");
    EXPECT_EQ(loop->runMode("Tracking", env.now()), RunLoop::RunResult::HandledSource);
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(loop->containsSource(source, "Tracking"));
    EXPECT_FALSE(loop->containsSource(source, kPrivateMode));
}

// A source or timer scheduled in several modes is taken out of one mode at a time; the default and
// common modes behave like any other here.
TEST(RunLoop, ASourceOrTimerLeavesOnlyTheModeItIsRemovedFrom)
{
    TestEnvironment env;
    auto loop = RunLoop::main();
    struct Case {
        const char* first;
        const char* second;
    };
    for (auto c : { Case { ns::RunLoopDefaultMode, kPrivateMode }, Case { kPrivateMode, ns::RunLoopDefaultMode },
             Case { ns::RunLoopCommonModes, kPrivateMode } }) {
        SCOPED_TRACE(std::string(c.first) + " then " + c.second);
        int count = 0;
        auto source = ns::SignalSource::create([&] { ++count; });
        loop->addSource(source, c.first);
        loop->addSource(source, c.second);
        loop->addSource(source, c.first);
        EXPECT_TRUE(loop->containsSource(source, ns::RunLoopDefaultMode));
        EXPECT_TRUE(loop->containsSource(source, kPrivateMode));

        loop->removeSource(source, c.first);
        bool leftInDefault = std::string(c.second) == ns::RunLoopDefaultMode;
        EXPECT_EQ(loop->containsSource(source, ns::RunLoopDefaultMode), leftInDefault);
        EXPECT_EQ(loop->containsSource(source, kPrivateMode), !leftInDefault);
        source->signal();
        const char* other = leftInDefault ? kPrivateMode : ns::RunLoopDefaultMode;
        EXPECT_FALSE(loop->runPendingWorkForTesting(other));
        EXPECT_EQ(count, 0);
        EXPECT_TRUE(loop->runPendingWorkForTesting(c.second));
        EXPECT_EQ(count, 1);

        loop->removeSource(source, c.second);
        EXPECT_FALSE(loop->containsSource(source, c.second));
        source->signal();
        EXPECT_FALSE(loop->runPendingWorkForTesting(c.second));
        EXPECT_EQ(count, 1);
    }

    // A timer added to a second mode fires in both.
    int fired = 0;
    auto timer = Timer::create(1, Timer::Repeats::Yes, [&](Timer&) { ++fired; });
    loop->addTimer(timer, ns::RunLoopDefaultMode);
    loop->addTimer(timer, kPrivateMode);
    // The clock moves by itself here, so only the run below fires what fell due.
    env.clock().advance(1);
    EXPECT_TRUE(loop->runPendingWorkForTesting(kPrivateMode));
    EXPECT_EQ(fired, 1);
    env.clock().advance(1);
    EXPECT_TRUE(loop->runPendingWorkForTesting(ns::RunLoopDefaultMode));
    EXPECT_EQ(fired, 2);
    timer->invalidate();
}

// A callback of a pass may run the loop again (in another mode, say); the pass it came from then
// goes on with the rest of what it found ready: its other descriptors and performs.
TEST(RunLoop, ARunNestedInACallbackLeavesTheOuterPassTheRestOfItsWork)
{
    TestEnvironment env;
    auto loop = RunLoop::main();
    constexpr const char* kNestedMode = "NestedMode";
    std::vector<std::string> served;

    Pipe first;
    Pipe second;
    Pipe nested;
    auto reader = [&](Pipe& pipe, std::string name, bool runsNested) {
        return ns::FileDescriptorSource::create(
            pipe.read, ns::FileDescriptorSource::Readable, [&, fd = pipe.read, name, runsNested](unsigned) {
                char buffer[8];
                if (::read(fd, buffer, sizeof buffer) > 0)
                    served.push_back(name);
                if (runsNested) {
                    EXPECT_EQ(loop->runMode(kNestedMode, kDistantFuture), RunLoop::RunResult::HandledSource);
                }
            });
    };
    auto firstSource = reader(first, "first", true);
    auto secondSource = reader(second, "second", false);
    auto nestedSource = reader(nested, "nested", false);
    loop->addSource(firstSource, kPrivateMode);
    loop->addSource(secondSource, kPrivateMode);
    loop->addSource(nestedSource, kNestedMode);
    for (auto* pipe : { &first, &second, &nested })
        ASSERT_EQ(::write(pipe->write, "x", 1), 1);
    EXPECT_EQ(loop->runMode(kPrivateMode, kDistantFuture), RunLoop::RunResult::HandledSource);
    EXPECT_EQ(served, (std::vector<std::string> { "first", "nested", "second" }));
    for (auto* source : { &firstSource, &secondSource, &nestedSource })
        (*source)->invalidate();

    served.clear();
    loop->perform(
        [&] {
            served.push_back("first");
            EXPECT_EQ(loop->runMode(kNestedMode, kDistantFuture), RunLoop::RunResult::HandledSource);
        },
        { kPrivateMode });
    loop->perform([&] { served.push_back("second"); }, { kPrivateMode });
    loop->perform([&] { served.push_back("nested"); }, { kNestedMode });
    EXPECT_EQ(loop->runMode(kPrivateMode, kDistantFuture), RunLoop::RunResult::HandledSource);
    EXPECT_EQ(served, (std::vector<std::string> { "first", "nested", "second" }));
}

TEST(Thread, RunLoopThreadServesPerformsInOrderAndInlineOnItself)
{
    auto thread = ns::Thread::startRunLoopThread("TAGThread");
    std::mutex lock;
    std::condition_variable condition;
    std::vector<std::string> log;
    auto append = [&](std::string entry) {
        std::lock_guard guard(lock);
        log.push_back(std::move(entry));
        condition.notify_all();
    };

    bool onThread = false;
    ns::performOnThread(
        thread,
        [&] {
            onThread = thread->isCurrent() && ns::Thread::current() == thread && !ns::Thread::isMainThread();
            ns::performOnThread(
                thread, [&] { append("queued"); }, ns::WaitUntilDone::No);
            ns::performOnThread(
                thread, [&] { append("inline"); }, ns::WaitUntilDone::Yes);
            append("outer");
        },
        ns::WaitUntilDone::Yes);
    EXPECT_TRUE(onThread);
    for (int i = 0; i < 50; ++i)
        ns::performOnThread(
            thread, [&, i] { append(std::to_string(i)); }, ns::WaitUntilDone::No);
    EXPECT_TRUE(waitFor(lock, condition, [&] { return log.size() == 53; }));

    std::vector<std::string> expected { "inline", "outer", "queued" };
    for (int i = 0; i < 50; ++i)
        expected.push_back(std::to_string(i));
    std::lock_guard guard(lock);
    EXPECT_EQ(log, expected);
    EXPECT_EQ(thread->name(), "TAGThread");

    thread->cancel();
    EXPECT_TRUE(thread->waitUntilFinished(10));
}

// Wake-ups coalesce while one is pending; none may be lost. Four threads queue work on a loop that
// keeps falling asleep between bursts; a lost wake-up leaves work queued and the count short.
TEST(Thread, PerformsFromManyThreadsAtOnceAllRun)
{
    auto thread = ns::Thread::startRunLoopThread("target");
    std::mutex lock;
    std::condition_variable condition;
    int done = 0;
    constexpr int kThreads = 4;
    constexpr int kEach = 3000;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                ns::performOnThread(
                    thread,
                    [&] {
                        std::lock_guard guard(lock);
                        ++done;
                        condition.notify_all();
                    },
                    ns::WaitUntilDone::No);
                if ((i + t) % 97 == 0)
                    std::this_thread::yield();
            }
        });
    }
    for (auto& sender : senders)
        sender.join();
    EXPECT_TRUE(waitFor(lock, condition, [&] { return done == kThreads * kEach; }));
    thread->cancel();
    EXPECT_TRUE(thread->waitUntilFinished(10));
}

// Work a run loop thread hands to another loop with performSoon() is never stranded, though the
// target's wake-up waits: the target sleeps in its loop with nothing else to do, so only the owed
// wake-up brings the work in. It is owed after an event's follow-up work, before the sender blocks
// on a waiting perform, and not at all from a thread outside any run loop.
TEST(Thread, PerformSoonNeverStrandsTheWorkItHandsOver)
{
    auto sender = ns::Thread::startRunLoopThread("sender");
    auto target = ns::Thread::startRunLoopThread("target");
    std::mutex lock;
    std::condition_variable condition;
    std::vector<std::string> log;
    auto append = [&](std::string entry) {
        std::lock_guard guard(lock);
        log.push_back(std::move(entry));
        condition.notify_all();
    };

    // An event on the sender (data on a descriptor) hands work over and queues the sender's own
    // follow-up; the sender then goes to sleep.
    Pipe pipe;
    auto event = ns::FileDescriptorSource::create(pipe.read, ns::FileDescriptorSource::Readable, [&](unsigned) {
        char buffer[8];
        [[maybe_unused]] auto got = ::read(pipe.read, buffer, sizeof buffer);
        target->runLoop()->performSoon([&] { append("target ran"); });
        sender->runLoop()->perform([&] { append("sender's follow-up"); });
    });
    ns::performOnThread(
        sender, [&] { sender->runLoop()->addSource(event, ns::RunLoopDefaultMode); }, ns::WaitUntilDone::Yes);
    ASSERT_EQ(::write(pipe.write, "x", 1), 1);
    EXPECT_TRUE(waitFor(lock, condition, [&] { return log.size() == 2; }));
    event->invalidate();
    {
        std::lock_guard guard(lock);
        std::sort(log.begin(), log.end());
        EXPECT_EQ(log, (std::vector<std::string> { "sender's follow-up", "target ran" }));
        log.clear();
    }

    // A sender that then waits for the target must not wait for a wake-up it still owes.
    ns::performOnThread(
        sender,
        [&] {
            target->runLoop()->performSoon([&] { append("soon"); });
            ns::performOnThread(
                target, [&] { append("waited"); }, ns::WaitUntilDone::Yes);
        },
        ns::WaitUntilDone::No);
    EXPECT_TRUE(waitFor(lock, condition, [&] { return log.size() == 2; }));
    {
        std::lock_guard guard(lock);
        EXPECT_EQ(log, (std::vector<std::string> { "soon", "waited" }));
        log.clear();
    }

    // From a thread outside any run loop it is an ordinary perform.
    std::thread plain([&] { target->runLoop()->performSoon([&] { append("from a plain thread"); }); });
    plain.join();
    EXPECT_TRUE(waitFor(lock, condition, [&] { return log.size() == 1; }));

    sender->cancel();
    target->cancel();
    EXPECT_TRUE(sender->waitUntilFinished(10));
    EXPECT_TRUE(target->waitUntilFinished(10));
}

// A sleeping loop wakes for every perform and signal sent from other threads at once, whether it
// sleeps with descriptors to watch, with none, or goes from one to the other while the work comes.
TEST(Thread, EveryWakeUpFromOtherThreadsReachesASleepingLoop)
{
    enum class Watching { Nothing, ADescriptor, ADescriptorOnAndOff };
    for (auto watching : { Watching::Nothing, Watching::ADescriptor, Watching::ADescriptorOnAndOff }) {
        SCOPED_TRACE(int(watching));
        auto thread = ns::Thread::startRunLoopThread("woken");
        Pipe pipe;
        auto idle = ns::FileDescriptorSource::create(pipe.read, ns::FileDescriptorSource::Readable, [](unsigned) {});
        std::atomic<int> performed { 0 };
        std::atomic<int> signalled { 0 };
        auto signal = ns::SignalSource::create([&] { ++signalled; });
        ns::performOnThread(
            thread,
            [&] {
                RunLoop::current()->addSource(signal, ns::RunLoopDefaultMode);
                if (watching == Watching::ADescriptor)
                    RunLoop::current()->addSource(idle, ns::RunLoopDefaultMode);
            },
            ns::WaitUntilDone::Yes);

        constexpr int kSenders = 3;
        constexpr int kPerSender = 400;
        std::vector<std::thread> senders;
        for (int sender = 0; sender < kSenders; ++sender) {
            senders.emplace_back([&, sender] {
                for (int i = 0; i < kPerSender; ++i) {
                    thread->runLoop()->perform([&] { ++performed; });
                    if (i % 4 == sender)
                        signal->signal();
                    if (watching == Watching::ADescriptorOnAndOff && sender == 0)
                        idle->setInterest(i % 2 ? 0u : unsigned(ns::FileDescriptorSource::Readable));
                    // Let the loop fall asleep now and then between sends.
                    if (i % 16 == 0) {
                        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
                        while (std::chrono::steady_clock::now() < until) { }
                    }
                }
            });
            if (watching == Watching::ADescriptorOnAndOff && sender == 0)
                thread->runLoop()->addSource(idle, ns::RunLoopDefaultMode);
        }
        for (auto& sender : senders)
            sender.join();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (performed.load() < kSenders * kPerSender && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        EXPECT_EQ(performed.load(), kSenders * kPerSender);
        // Signals may merge, but the last one is always served.
        int before = signalled.load();
        signal->signal();
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (signalled.load() == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        EXPECT_GT(signalled.load(), before);

        idle->invalidate();
        signal->invalidate();
        thread->cancel();
        EXPECT_TRUE(thread->waitUntilFinished(10));
    }
}

TEST(Thread, WaitingPerformToAnEndedThreadDoesNotBlock)
{
    auto thread = ns::Thread::detachNew("short", [] {});
    ASSERT_TRUE(thread->waitUntilFinished(10));
    bool ran = false;
    ns::performOnThread(
        thread, [&] { ran = true; }, ns::WaitUntilDone::Yes);
    EXPECT_FALSE(ran);
}

TEST(Thread, SystemClockRunLoopWaitsForItsTimers)
{
    // The system clock, so the thread blocks in poll() until the timer.
    ns::Clock::install(std::make_shared<ns::SystemClock>());
    auto thread = ns::Thread::startRunLoopThread("timers");
    std::mutex lock;
    std::condition_variable condition;
    std::vector<int> order;
    double start = ns::Clock::current().now();
    double firedAt = 0;
    ns::performOnThread(
        thread,
        [&] {
            auto loop = RunLoop::current();
            loop->addTimer(Timer::create(0.02, Timer::Repeats::No, [&](Timer&) {
                std::lock_guard guard(lock);
                order.push_back(2);
                firedAt = ns::Clock::current().now();
                condition.notify_all();
            }));
            loop->addTimer(Timer::create(0.01, Timer::Repeats::No, [&](Timer&) {
                std::lock_guard guard(lock);
                order.push_back(1);
            }));
        },
        ns::WaitUntilDone::Yes);
    EXPECT_TRUE(waitFor(lock, condition, [&] { return order.size() == 2; }));
    std::lock_guard guard(lock);
    EXPECT_EQ(order, (std::vector<int> { 1, 2 }));
    EXPECT_GE(firedAt - start, 0.02);
    thread->cancel();
    EXPECT_TRUE(thread->waitUntilFinished(10));
}

// A loop that keeps looking for work after each perform (a window far longer than the test) still
// fires its timers on time, serves every perform in order, answers waiting callers whether the block
// ends at once or only after the caller stopped looking, and ends when cancelled.
TEST(Thread, ALoopLookingForWorkAfterWorkMissesNoTimerPerformOrStop)
{
    ns::Clock::install(std::make_shared<ns::SystemClock>());
    auto thread = ns::Thread::startRunLoopThread("looking");
    ns::performOnThread(
        thread, [] { ns::setRunLoopBusyWindowForCurrentThread(std::chrono::seconds(60)); }, ns::WaitUntilDone::Yes);

    std::vector<int> order;
    for (int i = 0; i < 200; ++i) {
        ns::performOnThread(
            thread, [&order, i] { order.push_back(2 * i); }, ns::WaitUntilDone::No);
        ns::performOnThread(
            thread, [&order, i] { order.push_back(2 * i + 1); }, ns::WaitUntilDone::Yes);
        ASSERT_EQ(order.size(), size_t(2 * i + 2));
    }
    for (int i = 0; i < 400; ++i)
        ASSERT_EQ(order[i], i);

    // Long enough that the caller gives up looking and sleeps until it is woken.
    bool slowDone = false;
    ns::performOnThread(
        thread,
        [&] {
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
            while (std::chrono::steady_clock::now() < until) { }
            slowDone = true;
        },
        ns::WaitUntilDone::Yes);
    EXPECT_TRUE(slowDone);

    std::mutex lock;
    std::condition_variable condition;
    bool fired = false;
    ns::performOnThread(
        thread,
        [&] {
            RunLoop::current()->addTimer(Timer::create(0.02, Timer::Repeats::No, [&](Timer&) {
                std::lock_guard guard(lock);
                fired = true;
                condition.notify_all();
            }));
        },
        ns::WaitUntilDone::Yes);
    EXPECT_TRUE(waitFor(lock, condition, [&] { return fired; }));

    thread->cancel();
    EXPECT_TRUE(thread->waitUntilFinished(10));
}

TEST(Thread, VirtualClockAdvanceWakesWorkerRunLoops)
{
    TestEnvironment env;
    auto thread = ns::Thread::startRunLoopThread("worker");
    std::atomic<bool> fired { false };
    ns::performOnThread(
        thread,
        [&] { RunLoop::current()->addTimer(Timer::create(5, Timer::Repeats::No, [&](Timer&) { fired = true; })); },
        ns::WaitUntilDone::Yes);
    env.advance(4.9);
    // The worker is woken, sees 4.9 and goes back to waiting.
    ns::performOnThread(
        thread, [] {}, ns::WaitUntilDone::Yes);
    EXPECT_FALSE(fired.load());
    env.advance(0.1);
    EXPECT_TRUE(env.runUntil([&] { return fired.load(); }));
    thread->cancel();
    EXPECT_TRUE(thread->waitUntilFinished(10));
}

TEST(Thread, MainThreadIdentity)
{
    EXPECT_TRUE(ns::Thread::isMainThread());
    EXPECT_EQ(ns::Thread::current(), ns::Thread::main());
    EXPECT_EQ(RunLoop::current(), RunLoop::main());
    bool workerIsMain = true;
    std::shared_ptr<RunLoop> workerLoop;
    std::thread worker([&] {
        workerIsMain = ns::Thread::isMainThread();
        workerLoop = RunLoop::current();
    });
    worker.join();
    EXPECT_FALSE(workerIsMain);
    EXPECT_NE(workerLoop, RunLoop::main());
}

// Whichever thread was made main last is the one that answers to being main, before and after a
// switch, and the one it replaced no longer does.
TEST(Thread, TheThreadMadeMainLastIsTheMainThread)
{
    auto original = ns::Thread::current();
    ASSERT_TRUE(ns::Thread::isMainThread());
    bool workerBefore = true;
    bool workerAfter = false;
    std::shared_ptr<ns::Thread> workerThread;
    std::thread worker([&] {
        workerBefore = ns::Thread::isMainThread();
        ns::Thread::makeCurrentThreadMain();
        workerAfter = ns::Thread::isMainThread();
        workerThread = ns::Thread::current();
    });
    worker.join();
    bool originalWhileReplaced = ns::Thread::isMainThread();
    auto mainWhileReplaced = ns::Thread::main();
    ns::Thread::makeCurrentThreadMain();
    EXPECT_FALSE(workerBefore);
    EXPECT_TRUE(workerAfter);
    EXPECT_FALSE(originalWhileReplaced);
    EXPECT_EQ(mainWhileReplaced, workerThread);
    EXPECT_TRUE(ns::Thread::isMainThread());
    EXPECT_EQ(ns::Thread::main(), original);
}

} // namespace

TEST(RunLoop, ARunBoundedInRealTimeWaitsForWorkFromOtherThreadsEvenWhenTheModeIsEmpty)
{
    // The virtual clock stands still: only the real-time bound can end a run with nothing to do.
    TestEnvironment env;
    auto loop = RunLoop::main();
    EXPECT_EQ(loop->runModeForRealSeconds(ns::RunLoopDefaultMode, 0.02), RunLoop::RunResult::TimedOut);

    std::atomic<bool> ran { false };
    std::thread worker([&] { loop->perform([&] { ran = true; }); });
    auto result = loop->runModeForRealSeconds(ns::RunLoopDefaultMode, 10);
    worker.join();
    EXPECT_EQ(result, RunLoop::RunResult::HandledSource);
    EXPECT_TRUE(ran.load());

    loop->stop();
    EXPECT_EQ(loop->runModeForRealSeconds(ns::RunLoopDefaultMode, 10), RunLoop::RunResult::Stopped);
}
