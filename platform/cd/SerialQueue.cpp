/*
 * Runs blocks one at a time, in the order they were queued, on a thread that each queue starts for
 * itself in create. async and sync add to a deque under m_lock, and run takes from it until
 * shutdown has been called and the deque is empty. Blocks run with the lock released, so they may
 * queue more.
 */
#include "cd/SerialQueue.h"

namespace cd::detail {

namespace {
thread_local const SerialQueue* t_currentQueue = nullptr;
const std::thread::id s_mainThreadId = std::this_thread::get_id();
} // namespace

SerialQueue::SerialQueue(std::string name)
    : m_name(std::move(name))
{
}

std::shared_ptr<SerialQueue> SerialQueue::create(std::string name)
{
    std::shared_ptr<SerialQueue> queue(new SerialQueue(std::move(name)));
    // The thread keeps its queue alive, so a queue let go of from one of its own blocks stays
    // valid until that block returns.
    std::lock_guard guard(queue->m_lock);
    // run takes m_lock first, so holding it here keeps the new thread from going on before
    // m_thread is assigned.
    queue->m_thread = std::thread([self = queue] { self->run(); });
    return queue;
}

SerialQueue::~SerialQueue()
{
    if (m_thread.joinable())
        m_thread.detach();
}

void SerialQueue::run()
{
    {
        std::lock_guard guard(m_lock);
        m_threadId = std::this_thread::get_id();
    }
    t_currentQueue = this;
    std::unique_lock guard(m_lock);
    while (true) {
        m_wake.wait(guard, [&] { return m_stopping || !m_blocks.empty(); });
        if (m_blocks.empty())
            break;
        auto block = std::move(m_blocks.front());
        m_blocks.pop_front();
        guard.unlock();
        block();
        // Destroys what the block captured while the lock is still released, as a captured
        // object's destructor may call async on this queue.
        block = nullptr;
        guard.lock();
    }
    t_currentQueue = nullptr;
    // Drops the thread's own reference last; the queue may end here.
    auto thread = std::move(m_thread);
    guard.unlock();
    thread.detach();
}

void SerialQueue::async(std::function<void()> block)
{
    {
        std::lock_guard guard(m_lock);
        m_blocks.push_back(std::move(block));
    }
    m_wake.notify_one();
}

void SerialQueue::sync(const std::function<void()>& block)
{
    // Waiting here for a block of its own queue would never end, as this thread is the one to run
    // it.
    if (isCurrent()) {
        block();
        return;
    }
    std::mutex doneLock;
    std::condition_variable doneSignal;
    bool done = false;
    async([&] {
        block();
        std::lock_guard guard(doneLock);
        done = true;
        doneSignal.notify_one();
    });
    std::unique_lock guard(doneLock);
    doneSignal.wait(guard, [&] { return done; });
}

bool SerialQueue::isCurrent() const
{
    return t_currentQueue == this;
}

void SerialQueue::shutdown()
{
    {
        std::lock_guard guard(m_lock);
        m_stopping = true;
    }
    m_wake.notify_one();
}

bool isMainThread()
{
    return std::this_thread::get_id() == s_mainThreadId;
}

} // namespace cd::detail
