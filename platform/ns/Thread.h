#pragma once

#include "ns/RunLoop.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace ns {

enum class WaitUntilDone { No, Yes };

// A thread of the system, with its own run loop (made on first use). Threads the platform did not
// start (the process's initial thread, worker threads of the queues, threads a test makes) get a
// Thread object the first time they ask for current().
class Thread : public std::enable_shared_from_this<Thread> {
public:
    // A thread that runs `entry` once started and then ends.
    static std::shared_ptr<Thread> create(std::string name, std::function<void()> entry);
    // A started thread that runs its run loop's default mode forever (until cancel()).
    static std::shared_ptr<Thread> startRunLoopThread(std::string name);
    static std::shared_ptr<Thread> detachNew(std::string name, std::function<void()> entry);

    static std::shared_ptr<Thread> current();
    static std::shared_ptr<Thread> main();
    static bool isMainThread();
    // Makes the calling thread the main thread: RunLoop::main() becomes its run loop. For tests,
    // which run outside the process's initial thread only when they choose to.
    static void makeCurrentThreadMain();

    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    void start();
    std::string name() const;
    void setName(std::string);
    bool isMain() const;
    bool isCurrent() const;
    std::shared_ptr<RunLoop> runLoop();

    // Asks the thread to end: a run-loop thread leaves its loop; other entries may poll
    // isCancelled().
    void cancel();
    bool isCancelled() const { return m_cancelled.load(); }
    bool isExecuting() const;
    bool isFinished() const;
    // Waits up to `realTimeout` seconds for the thread's entry to return.
    bool waitUntilFinished(double realTimeout);

private:
    Thread(std::string name, std::function<void()> entry);
    void bindToCurrentThread();
    void runEntry();

    // Guards: m_name, m_entry, m_runLoop, m_started, m_finished.
    mutable std::mutex m_lock;
    std::string m_name;
    std::function<void()> m_entry;
    std::atomic<int> m_threadId { 0 };
    std::shared_ptr<RunLoop> m_runLoop;
    std::atomic<bool> m_cancelled { false };
    bool m_started { false };
    bool m_finished { false };
    std::condition_variable m_finishedCondition;
};

// Runs `block` on the main thread's run loop in `modes`. Without waiting it always enqueues (a
// later turn, also when called on the main thread); with waiting it runs inline on the main thread
// and otherwise blocks the caller until the main thread ran it.
void performOnMainThread(
    std::function<void()> block, WaitUntilDone, const RunLoopModes& modes = runLoopCommonModesList());
void performOnThread(const std::shared_ptr<Thread>&, std::function<void()> block, WaitUntilDone,
    const RunLoopModes& modes = runLoopCommonModesList());
// A later turn of the main run loop (default mode), even when called on the main thread.
void performOnNextTurn(std::function<void()> block);
// On the current thread's run loop, after `delay` seconds, in the default mode.
std::shared_ptr<Timer> performAfterDelay(double delay, std::function<void()> block, const void* target = nullptr);
// Drops the pending delayed performs of `target` on the current thread's run loop.
void cancelPreviousPerformRequests(const void* target);

} // namespace ns
