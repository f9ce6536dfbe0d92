#pragma once

#include "ns/RunLoop.h"

#include <functional>
#include <memory>

namespace ns {

class Clock;
class VirtualClock;

// Time for tests. Installs a virtual clock and makes the calling thread the main thread; the test
// then moves time with advance() and drains the main run loop with runUntilIdle(). Work falls due
// in time order and runs deterministically on the test's thread. Restores the previous clock when
// it goes.
class TestEnvironment {
public:
    // `start`: the virtual "now", in seconds since the reference date.
    explicit TestEnvironment(double start = 0);
    ~TestEnvironment();
    TestEnvironment(const TestEnvironment&) = delete;
    TestEnvironment& operator=(const TestEnvironment&) = delete;

    VirtualClock& clock() { return *m_clock; }
    double now() const;

    // Lets `seconds` pass, stopping at each fire date of the main run loop's timers on the way (in
    // the order they fall due) and running everything due there before moving on. The monotonic
    // clock moves along, so time-outs fall due too. Other threads' run loops are woken at every
    // step. (To set the clock without time passing, as a hand does, set the clock itself.)
    void advance(double seconds);
    // Runs the main run loop in `mode` (default mode unless told) without waiting and without
    // moving time, until no timer is due, no perform is queued and no source is ready.
    static void runUntilIdle(std::string_view mode = RunLoopDefaultMode);
    // Turns the main run loop, waiting for wake-ups from other threads, until `condition` holds or
    // `realTimeout` seconds of real time passed. For tests whose work happens on other threads. The
    // default bound only ends a case that hangs; it says nothing of how long the work may take,
    // which a sanitizer build or a busy machine stretches.
    bool runUntil(
        const std::function<bool()>& condition, double realTimeout = 600, std::string_view mode = RunLoopDefaultMode);

private:
    std::shared_ptr<VirtualClock> m_clock;
    std::shared_ptr<Clock> m_previousClock;
};

} // namespace ns
