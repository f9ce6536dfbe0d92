#pragma once

#include "ns/Clock.h"
#include "ns/RunLoop.h"

namespace test {

// The ways a device's clock moves with an answer on its way: on after the device slept (an hour, a
// day), and back when it is set by hand. Every dispatcher of hits is run through all of them.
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
};

// Sets the virtual clock `seconds` on (or back), as a device waking or a hand does: no time passes
// on the way and no timer fires in between; every run loop then looks at its timers again.
inline void jumpClock(ns::VirtualClock& clock, double seconds)
{
    clock.set(clock.now() + seconds);
    ns::RunLoop::wakeAll();
}

} // namespace test
