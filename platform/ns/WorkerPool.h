#pragma once

#include <functional>

namespace ns {

// The threads behind the operation and dispatch queues. A job never waits for a busy pool: when no
// thread is idle a new one starts (up to a generous cap), because queued work often waits on other
// queued work (a sync hop, a dependency), and a fixed pool would deadlock on it.
class WorkerPool {
public:
    static WorkerPool& shared();
    void submit(std::function<void()> job);

private:
    WorkerPool() = default;
    void work();
};

} // namespace ns
