/*
 * Runs submitted jobs on detached threads that share one queue. submit() queues the job under the
 * lock, then starts a thread or wakes a waiting one; work() loops forever, taking jobs from the
 * front and running them unlocked.
 */
#include "ns/WorkerPool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace ns {

namespace {

    constexpr int kMaximumThreads = 128;

    struct PoolState {
        // Guards: jobs, threads, idle.
        std::mutex lock;
        std::condition_variable condition;
        std::deque<std::function<void()>> jobs;
        int threads = 0;
        int idle = 0;
    };

    PoolState& state()
    {
        // Not freed, so detached threads can still use it while the process exits.
        static auto* s_state = new PoolState;
        return *s_state;
    }

} // namespace

WorkerPool& WorkerPool::shared()
{
    static auto* s_pool = new WorkerPool;
    return *s_pool;
}

void WorkerPool::submit(std::function<void()> job)
{
    auto& pool = state();
    bool spawn = false;
    {
        std::lock_guard guard(pool.lock);
        pool.jobs.push_back(std::move(job));
        // Idle threads that were already woken for earlier jobs do not count.
        if (pool.idle < static_cast<int>(pool.jobs.size()) && pool.threads < kMaximumThreads) {
            // Counted under the lock, so concurrent submits respect the cap.
            ++pool.threads;
            spawn = true;
        }
    }
    if (spawn)
        std::thread([this] { work(); }).detach();
    else
        pool.condition.notify_one();
}

void WorkerPool::work()
{
    pthread_setname_np(pthread_self(), "ns.worker");
    auto& pool = state();
    std::unique_lock guard(pool.lock);
    for (;;) {
        ++pool.idle;
        pool.condition.wait(guard, [&] { return !pool.jobs.empty(); });
        --pool.idle;
        auto job = std::move(pool.jobs.front());
        pool.jobs.pop_front();
        guard.unlock();
        job();
        // Destroys the captures while unlocked; a destructor that submits a job would otherwise
        // deadlock.
        job = nullptr;
        guard.lock();
    }
}

} // namespace ns
