#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

namespace ns {

// The lock operations every lock of this file offers over its mutex. Works with std::lock_guard
// and std::unique_lock.
template <typename Mutex> class BasicLock {
public:
    BasicLock() = default;
    BasicLock(const BasicLock&) = delete;
    BasicLock& operator=(const BasicLock&) = delete;

    void lock() { m_mutex.lock(); }
    void unlock() { m_mutex.unlock(); }
    bool tryLock() { return m_mutex.try_lock(); }
    bool try_lock() { return tryLock(); }

protected:
    // Guards: whatever the lock's owner protects with it.
    Mutex m_mutex;
};

// A lock that carries a name for debugging.
template <typename Mutex> class NamedLock : public BasicLock<Mutex> {
public:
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
