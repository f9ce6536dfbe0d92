#pragma once

#include <chrono>

namespace ns {

// Whether waiting by looking again and again, instead of sleeping, can pay off: only when the
// process may run on more than one processor, so that what it waits for goes on meanwhile.
bool mayBusyWait();

// Keeps the calling thread's run loop looking for new work for `window` of real time after each
// pass that ran some, before it sleeps. A thread whose callers hand it one request after another
// and wait for each then starts the next one without having to be woken. Descriptors are looked at
// again once the window ends. Zero, the default, sleeps at once.
void setRunLoopBusyWindowForCurrentThread(std::chrono::microseconds window);

} // namespace ns
