#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

namespace ns {

namespace detail {
    // Tells the strict main thread that it is about to wait for a lock another thread holds.
    void noteLockWait(const std::string& what);

    // Takes the mutex, reporting a wait only when another thread holds it.
    template <typename Mutex> void lockNotingWait(Mutex& mutex, const std::string& what)
    {
        if (mutex.try_lock())
            return;
        noteLockWait(what);
        mutex.lock();
    }
} // namespace detail

// The lock operations every lock of this file offers over its mutex. Works with std::lock_guard
// and std::unique_lock.
template <typename Mutex> class BasicLock {
public:
    BasicLock() = default;
    BasicLock(const BasicLock&) = delete;
    BasicLock& operator=(const BasicLock&) = delete;

    void lock() { detail::lockNotingWait(m_mutex, kUnnamed); }
    void unlock() { m_mutex.unlock(); }
    bool tryLock() { return m_mutex.try_lock(); }
    bool try_lock() { return tryLock(); }

protected:
    inline static const std::string kUnnamed = "a lock";
    // Guards: whatever the lock's owner protects with it.
    Mutex m_mutex;
};

// A lock that carries a name for debugging.
template <typename Mutex> class NamedLock : public BasicLock<Mutex> {
public:
    // The name says what was waited for; it is set before the lock is shared.
    void lock() { detail::lockNotingWait(this->m_mutex, m_name.empty() ? this->kUnnamed : m_name); }
    const std::string& name() const { return m_name; }
    void setName(std::string name) { m_name = std::move(name); }

private:
    std::string m_name;
};

// A plain mutual-exclusion lock.
class Lock : public NamedLock<std::mutex> { };

// A lock the owning thread may take again; each lock() needs its unlock().
class RecursiveLock : public NamedLock<std::recursive_mutex> { };

// A lock with a condition to wait on. Waits are always made with the lock held, in a loop over
// the predicate the waiter cares about (wake-ups may be spurious).
class Condition : public BasicLock<std::mutex> {
public:
    void wait();
    // Waits at most `seconds` of real time; false when the time ran out.
    bool waitFor(double seconds);
    void signal() { m_condition.notify_one(); }
    void broadcast() { m_condition.notify_all(); }

private:
    std::condition_variable_any m_condition;
};

} // namespace ns
