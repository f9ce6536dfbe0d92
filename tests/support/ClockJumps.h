#pragma once

#include "ns/Clock.h"
#include "ns/RunLoop.h"
#include "support/ScopedProcessState.h"

#include <memory>

namespace test {

// The ways a device's clock moves with an answer on its way: on after the device slept (an hour, a
// day), and back when it is set by hand (an hour, a day). Every timer of a time-out or a deadline,
// and every dispatcher of hits, is run through all of them.
struct ClockJump {
    const char* name;
    double seconds;
    // The name as a word, for paths and file names.
    const char* tag;
};
inline constexpr ClockJump kClockJumps[] = {
    { "an hour on", 3600, "hour-on" },
    { "a day on", 86400, "day-on" },
    { "an hour back", -3600, "hour-back" },
    { "a day back", -86400, "day-back" },
};

// Sets the virtual clock `seconds` on (or back), as a device waking or a hand does: no time passes
// on the way and no timer fires in between; every run loop then looks at its timers again.
inline void jumpClock(ns::VirtualClock& clock, double seconds)
{
    clock.set(clock.now() + seconds);
    ns::RunLoop::wakeAll();
}

// For the life of the guard the device's clock stands at the computer's time and moves only when a
// case moves it, while real time runs on: nothing but real time can end a wait then, so a time-out
// measured on the device's clock never ends, and a jump shows at once what reads that clock.
class StillDeviceClock {
public:
    StillDeviceClock()
        : m_clock(std::make_shared<ns::VirtualClock>(ns::SystemClock().now()))
    {
        ns::Clock::install(m_clock);
    }
    ns::VirtualClock& clock() { return *m_clock; }

private:
    ScopedProcessState m_state;
    std::shared_ptr<ns::VirtualClock> m_clock;
};

} // namespace test
