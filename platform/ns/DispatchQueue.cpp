/*
 * Routes blocks to the main run loop or to the shared worker pool, depending on the kind of queue.
 * A serial queue keeps its own list, and at most one drain() job at a time empties it, which gives
 * the order and the exclusion. A thread-local pointer records whose block is running, so that
 * sync() can tell when waiting would deadlock. Delayed blocks wait as timers and then go through
 * async().
 */
#include "ns/DispatchQueue.h"
#include "ns/MainThreadChecker.h"

#include "ns/RunLoop.h"
#include "ns/Thread.h"
#include "ns/Timer.h"
#include "ns/WorkerPool.h"

#include <condition_variable>

namespace ns {

namespace {

    thread_local const DispatchQueue* t_currentQueue = nullptr;

    struct CurrentQueueScope {
        const DispatchQueue* previous;
        explicit CurrentQueueScope(const DispatchQueue* queue)
            : previous(t_currentQueue)
        {
            t_currentQueue = queue;
        }
        // Restoring the earlier value, not null, keeps isCurrent() right after a nested inline
        // sync() on another queue.
        ~CurrentQueueScope() { t_currentQueue = previous; }
    };

    // Delayed blocks for queues other than the main one wait on this thread's run loop.
    std::shared_ptr<Thread> timerThread()
    {
        static auto* s_thread = new std::shared_ptr<Thread>(Thread::startRunLoopThread("ns.dispatch.timers"));
        return *s_thread;
    }

} // namespace

std::shared_ptr<DispatchQueue> DispatchQueue::main()
{
    static auto* s_main = new std::shared_ptr<DispatchQueue>(new DispatchQueue(Kind::Main, "main"));
    return *s_main;
}

std::shared_ptr<DispatchQueue> DispatchQueue::global()
{
    static auto* s_global = new std::shared_ptr<DispatchQueue>(new DispatchQueue(Kind::Global, "global"));
    return *s_global;
}

std::shared_ptr<DispatchQueue> DispatchQueue::createSerial(std::string label)
{
    return std::shared_ptr<DispatchQueue>(new DispatchQueue(Kind::Serial, std::move(label)));
}

DispatchQueue::DispatchQueue(Kind kind, std::string label)
    : m_kind(kind)
    , m_label(std::move(label))
{
}

DispatchQueue::~DispatchQueue() = default;

bool DispatchQueue::isCurrent() const
{
    if (m_kind == Kind::Main)
        return Thread::isMainThread();
    return t_currentQueue == this;
}

void DispatchQueue::async(std::function<void()> block)
{
    if (!block)
        return;
    switch (m_kind) {
    case Kind::Main:
        RunLoop::main()->perform(std::move(block), { RunLoopCommonModes });
        return;
    case Kind::Global:
        // The captured self keeps the queue alive until its block has run, even if the caller
        // drops its last reference.
        WorkerPool::shared().submit([block = std::move(block), self = shared_from_this()] {
            CurrentQueueScope scope(self.get());
            block();
        });
        return;
    case Kind::Serial: {
        bool startDrain = false;
        {
            std::lock_guard guard(m_lock);
            m_blocks.push_back(std::move(block));
            // The flag changes under the same lock as the list. A new block is therefore either
            // seen by the running drain() or finds the flag false and starts another.
            if (!m_draining) {
                m_draining = true;
                startDrain = true;
            }
        }
        if (startDrain)
            WorkerPool::shared().submit([self = shared_from_this()] { self->drain(); });
        return;
    }
    }
}

void DispatchQueue::drain()
{
    CurrentQueueScope scope(this);
    for (;;) {
        std::function<void()> block;
        {
            std::lock_guard guard(m_lock);
            if (m_blocks.empty()) {
                m_draining = false;
                return;
            }
            block = std::move(m_blocks.front());
            m_blocks.pop_front();
        }
        // Runs without the lock, so the block may itself call async() on this queue.
        block();
    }
}

void DispatchQueue::sync(std::function<void()> block)
{
    if (!block)
        return;
    if (isCurrent() || m_kind == Kind::Global) {
        // An inline block on a serial queue runs ahead of those still waiting in m_blocks. For the
        // main queue the thread-local value is left as it was, since isCurrent() goes by the
        // thread there.
        CurrentQueueScope scope(m_kind == Kind::Main ? t_currentQueue : this);
        block();
        return;
    }
    if (m_kind == Kind::Main) {
        RunLoop::main()->performAndWait(std::move(block), { RunLoopCommonModes });
        return;
    }
    MainThreadChecker::check(MainThreadWork::LockWait, "a serial queue");
    struct State {
        // Guards: done.
        std::mutex lock;
        std::condition_variable condition;
        bool done = false;
    };
    // Shared with the worker, which may still be unlocking or notifying when the waiter has woken
    // and returned. The block itself can be captured by reference because this call does not
    // return before it ran.
    auto state = std::make_shared<State>();
    async([&block, state] {
        block();
        std::lock_guard guard(state->lock);
        state->done = true;
        state->condition.notify_all();
    });
    std::unique_lock guard(state->lock);
    state->condition.wait(guard, [&] { return state->done; });
}

void DispatchQueue::after(double delay, std::function<void()> block)
{
    if (!block)
        return;
    if (m_kind == Kind::Main) {
        RunLoop::main()->performAfterDelay(delay, std::move(block), nullptr, { RunLoopCommonModes });
        return;
    }
    // The timer only hands the block to async(), so it does not run on the timer thread. Moving it
    // out is fine because the timer does not repeat.
    auto timer = Timer::create(delay, Timer::Repeats::No,
        [block = std::move(block), self = shared_from_this()](Timer&) mutable { self->async(std::move(block)); });
    timerThread()->runLoop()->addTimer(timer, RunLoopCommonModes);
}

} // namespace ns
