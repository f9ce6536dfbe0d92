#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace ns {

// Dispatch-style queues: the main queue (blocks run on the main run loop, in its common modes,
// always on a later turn for async), the global concurrent queue and named serial queues (FIFO,
// one block at a time, on worker threads).
class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
public:
    enum class Kind { Main, Global, Serial };

    static std::shared_ptr<DispatchQueue> main();
    static std::shared_ptr<DispatchQueue> global();
    static std::shared_ptr<DispatchQueue> createSerial(std::string label);

    ~DispatchQueue();
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    void async(std::function<void()>);
    // Runs the block on the queue and returns when it ran. Called on the queue itself (or on the
    // main thread for the main queue) it runs inline instead of deadlocking.
    void sync(std::function<void()>);
    // Enqueues the block after `delay` seconds on ns::Clock.
    void after(double delay, std::function<void()>);

    Kind kind() const { return m_kind; }
    const std::string& label() const { return m_label; }
    // True when the calling thread is running a block of this queue (for the main queue: it is
    // the main thread).
    bool isCurrent() const;

private:
    DispatchQueue(Kind, std::string label);
    void drain();

    const Kind m_kind;
    const std::string m_label;
    // Guards: m_blocks, m_draining.
    std::mutex m_lock;
    std::deque<std::function<void()>> m_blocks;
    bool m_draining { false };
};

using OnceFlag = std::once_flag;

// Runs `block` once per flag for the life of the process; callers that race wait for it.
template <typename Block> void dispatchOnce(OnceFlag& flag, Block&& block)
{
    std::call_once(flag, std::forward<Block>(block));
}

} // namespace ns
