/*
 * Drives the main run loop from a test against a virtual clock. The constructor swaps that clock
 * in and the destructor puts the earlier one back, so environments that overlap must end in
 * reverse order. advance() alternates clock steps with runUntilIdle(), whereas runUntil() takes no
 * clock step itself and is bounded by real time.
 */
#include "support/TestEnvironment.h"

#include "ns/Clock.h"
#include "ns/OperationQueue.h"
#include "ns/Thread.h"

namespace ns {

namespace {

    // A chain of performs that keep queueing each other would never leave the loop idle.
    constexpr int kMaximumIdlePasses = 1000000;

} // namespace

TestEnvironment::TestEnvironment(double start)
    : m_clock(std::make_shared<VirtualClock>(start))
    , m_previousClock(Clock::installed())
{
    Clock::install(m_clock);
    Thread::current()->runLoop()->resetForTesting();
    Thread::makeCurrentThreadMain();
    OperationQueue::main()->resetForTesting();
    RunLoop::wakeAll();
}

TestEnvironment::~TestEnvironment()
{
    // Whatever the test left scheduled may capture the test's locals, which are about to go.
    RunLoop::main()->resetForTesting();
    OperationQueue::main()->resetForTesting();
    Thread::makeCurrentThreadMain();
    Clock::install(m_previousClock);
    RunLoop::wakeAll();
}

double TestEnvironment::now() const { return m_clock->now(); }

void TestEnvironment::runUntilIdle(std::string_view mode)
{
    auto loop = RunLoop::main();
    for (int pass = 0; pass < kMaximumIdlePasses; ++pass) {
        if (!loop->runPendingWorkForTesting(mode))
            return;
    }
}

void TestEnvironment::advance(double seconds)
{
    auto loop = RunLoop::main();
    // Fixed before any work runs, so a callback that moves the clock does not lengthen the span;
    // negative `seconds` count as zero.
    double target = m_clock->now() + std::max(seconds, 0.0);
    runUntilIdle();
    for (;;) {
        auto next = loop->nextTimerDate(RunLoopDefaultMode);
        if (!next || *next > target)
            break;
        // A timer already overdue is run without a clock step.
        if (*next > m_clock->now()) {
            m_clock->advance(*next - m_clock->now());
            RunLoop::wakeAll();
        }
        runUntilIdle();
    }
    // From 0 with timers at 3 and 7, advance(10) steps by 3, then 4, and here by the last 3.
    if (target > m_clock->now())
        m_clock->advance(target - m_clock->now());
    RunLoop::wakeAll();
    runUntilIdle();
}

bool TestEnvironment::runUntil(const std::function<bool()>& condition, double realTimeout, std::string_view mode)
{
    return RunLoop::main()->runUntilForTesting(mode, condition, realTimeout);
}

} // namespace ns
