#pragma once

// How many times slower than a plain build this build runs the application's kind of work, measured
// on this machine now: 1 in a plain build; in a sanitizer's build what a short calibration found
// (allocations, shared objects, virtual calls and strings, each checked by the sanitizer, against
// a loop in registers, which no sanitizer slows, compared with the same ratio in a plain build).
// Measured once, on first use.
double buildSlowness();

// Measures the slowness now, whatever the build (a plain build's is about 1).
double measureBuildSlowness();

// How many times more of its own processor time the application's kind of work takes on this
// thread now than in a plain build on a quiet machine of the project's kind: the build's slowness
// and what the machine's load does to a thread's processor time, in one figure (at least 1). A
// bound on a turn's processor time is scaled by it, so that a machine running many tests at once
// does not pass for an application that holds its main thread.
double measureProcessorSlowness();
