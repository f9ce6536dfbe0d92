#pragma once

#include "ns/Value.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace cd {
class Context;
}

namespace cd::detail {

// The queue of a private-queue context: one thread running blocks in order.
class SerialQueue : public std::enable_shared_from_this<SerialQueue> {
public:
    static std::shared_ptr<SerialQueue> create(std::string name);
    ~SerialQueue();

    void async(std::function<void()>);
    // Runs the block on the queue and waits for it; inline when already on the queue.
    void sync(const std::function<void()>&);
    bool isCurrent() const;
    // Lets the queued blocks finish and ends the thread (without waiting when called on it).
    void shutdown();

private:
    explicit SerialQueue(std::string name);
    void run();

    std::string m_name;
    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_blocks;
    bool m_stopping { false };
    std::thread m_thread;
    std::thread::id m_threadId;
};

// The main thread: the one that started the process.
bool isMainThread();
// Queues a block for a later turn of the main run loop.
void performOnMainQueue(std::function<void()>);
// Runs a block on the main thread and waits (inline on the main thread).
void performOnMainQueueAndWait(const std::function<void()>&);
// Posts a context's notification through the default notification centre, on this thread.
void postContextNotification(const char* name, const std::shared_ptr<Context>&, ns::Dictionary userInfo);

} // namespace cd::detail
