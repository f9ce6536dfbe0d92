#pragma once

#include "ns/Thread.h"

#include <functional>
#include <memory>

// The analytics thread "ANThread": a run-loop thread made once per process on which every store,
// dispatch and connection operation of the analytics code runs.
namespace ANThread {

std::shared_ptr<ns::Thread> thread();
bool isCurrent();
std::shared_ptr<ns::RunLoop> runLoop();
// Runs the block there: later (in order), or waiting for it (inline when already there).
void perform(std::function<void()>, ns::WaitUntilDone);

} // namespace ANThread
