#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

namespace ns {

// A plain mutual-exclusion lock. Works with std::lock_guard and std::unique_lock.
class Lock {
public:
    Lock() = default;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    void lock() { m_mutex.lock(); }
    void unlock() { m_mutex.unlock(); }
    bool tryLock() { return m_mutex.try_lock(); }
    bool try_lock() { return tryLock(); }

    const std::string& name() const { return m_name; }
    void setName(std::string name) { m_name = std::move(name); }

private:
    // Guards: whatever the lock's owner protects with it.
    std::mutex m_mutex;
    std::string m_name;
};

// A lock the owning thread may take again; each lock() needs its unlock().
class RecursiveLock {
public:
    RecursiveLock() = default;
    RecursiveLock(const RecursiveLock&) = delete;
    RecursiveLock& operator=(const RecursiveLock&) = delete;

    void lock() { m_mutex.lock(); }
    void unlock() { m_mutex.unlock(); }
    bool tryLock() { return m_mutex.try_lock(); }
    bool try_lock() { return tryLock(); }

    const std::string& name() const { return m_name; }
    void setName(std::string name) { m_name = std::move(name); }

private:
    // Guards: whatever the lock's owner protects with it.
    std::recursive_mutex m_mutex;
    std::string m_name;
};

// A lock with a condition to wait on. Waits are always made with the lock held, in a loop over
// the predicate the waiter cares about (wake-ups may be spurious).
class Condition {
public:
    Condition() = default;
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    void lock() { m_mutex.lock(); }
    void unlock() { m_mutex.unlock(); }
    bool tryLock() { return m_mutex.try_lock(); }
    bool try_lock() { return tryLock(); }

    void wait();
    // Waits at most `seconds` of real time; false when the time ran out.
    bool waitFor(double seconds);
    void signal() { m_condition.notify_one(); }
    void broadcast() { m_condition.notify_all(); }

private:
    // Guards: whatever the lock's owner protects with it.
    std::mutex m_mutex;
    std::condition_variable_any m_condition;
};

} // namespace ns
