/*
 * Keeps, for each source, the run loops it is attached to, so that new state can wake them and
 * invalidation can detach it from them. The list holds weak pointers, so a source does not keep a
 * loop alive. signal() and setInterest() both store their state first and then wake the loops in
 * the list.
 */
#include "ns/RunLoopSource.h"

#include "ns/RunLoop.h"

#include <algorithm>

namespace ns {

RunLoopSource::~RunLoopSource() = default;

void RunLoopSource::invalidate()
{
    m_valid.store(false);
    std::vector<std::weak_ptr<RunLoop>> loops;
    {
        std::lock_guard guard(m_loopsLock);
        loops.swap(m_loops);
    }
    // The loops are called after the lock is released, so detached() can take it meanwhile. A
    // second invalidate() finds the list empty.
    for (auto& weakLoop : loops) {
        if (auto loop = weakLoop.lock())
            loop->detachSource(this);
    }
}

void RunLoopSource::wakeRunLoops()
{
    // A wake-up only flags the loop and writes to its descriptor, so it is safe under the lock; a
    // signal thus costs no copy of the list.
    std::lock_guard guard(m_loopsLock);
    for (auto& weakLoop : m_loops) {
        if (auto loop = weakLoop.lock())
            loop->wakeUp();
    }
}

void RunLoopSource::attached(const std::shared_ptr<RunLoop>& loop)
{
    std::lock_guard guard(m_loopsLock);
    std::erase_if(m_loops, [](auto& weakLoop) { return weakLoop.expired(); });
    // A loop is listed once however often it is attached, so one signal wakes it once.
    for (auto& weakLoop : m_loops) {
        if (weakLoop.lock() == loop)
            return;
    }
    m_loops.push_back(loop);
}

void RunLoopSource::detached(const RunLoop* loop)
{
    std::lock_guard guard(m_loopsLock);
    std::erase_if(m_loops, [loop](auto& weakLoop) {
        auto strong = weakLoop.lock();
        return !strong || strong.get() == loop;
    });
}

std::shared_ptr<SignalSource> SignalSource::create(std::function<void()> perform)
{
    return std::shared_ptr<SignalSource>(new SignalSource(std::move(perform)));
}

SignalSource::SignalSource(std::function<void()> perform)
    : RunLoopSource(Kind::Signal)
    , m_perform(std::move(perform))
{
}

void SignalSource::signal()
{
    // Set before the wake-up, so that a woken loop finds the signal.
    m_signalled.store(true);
    wakeRunLoops();
}

std::shared_ptr<FileDescriptorSource> FileDescriptorSource::create(int fd, unsigned interest, Callback callback)
{
    return std::shared_ptr<FileDescriptorSource>(new FileDescriptorSource(fd, interest, std::move(callback)));
}

FileDescriptorSource::FileDescriptorSource(int fd, unsigned interest, Callback callback)
    : RunLoopSource(Kind::FileDescriptor)
    , m_fd(fd)
    , m_interest(interest & (Readable | Writable))
    , m_callback(std::move(callback))
{
}

void FileDescriptorSource::setInterest(unsigned interest)
{
    // Other bits are dropped: Readable | Failed, 5, is stored as 1.
    m_interest.store(interest & (Readable | Writable));
    wakeRunLoops();
}

} // namespace ns
