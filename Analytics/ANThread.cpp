#include "Analytics/ANThread.h"

#include "ns/BusyWait.h"
#include "ns/DispatchQueue.h"

namespace ANThread {

namespace {
    constexpr auto kBusyWindow = std::chrono::microseconds(60);
}

std::shared_ptr<ns::Thread> thread()
{
    static ns::OnceFlag s_once;
    static std::shared_ptr<ns::Thread>* s_thread;
    ns::dispatchOnce(s_once, [] {
        s_thread = new std::shared_ptr<ns::Thread>(ns::Thread::startRunLoopThread("ANThread"));
        // Hits come one after another, each caller waiting for its save: the thread stays awake a
        // little after each, so that the next one starts without a wake-up through the scheduler.
        ns::performOnThread(
            *s_thread, [] { ns::setRunLoopBusyWindowForCurrentThread(kBusyWindow); }, ns::WaitUntilDone::No);
    });
    return *s_thread;
}

bool isCurrent() { return thread()->isCurrent(); }

std::shared_ptr<ns::RunLoop> runLoop() { return thread()->runLoop(); }

void perform(std::function<void()> block, ns::WaitUntilDone wait)
{
    if (wait == ns::WaitUntilDone::Yes && isCurrent()) {
        block();
        return;
    }
    ns::performOnThread(thread(), std::move(block), wait);
}

} // namespace ANThread
