#include "ns/Lock.h"

#include "ns/MainThreadChecker.h"

#include <chrono>

namespace ns {

void detail::noteLockWait(const std::string& what) { MainThreadChecker::check(MainThreadWork::LockWait, what); }

void Condition::wait()
{
    MainThreadChecker::check(MainThreadWork::LockWait, "a condition");
    // The caller holds m_mutex through lock(); adopt it for the wait and hand it back held.
    std::unique_lock guard(m_mutex, std::adopt_lock);
    m_condition.wait(guard);
    guard.release();
}

bool Condition::waitFor(double seconds)
{
    MainThreadChecker::check(MainThreadWork::LockWait, "a condition");
    std::unique_lock guard(m_mutex, std::adopt_lock);
    auto status = m_condition.wait_for(guard, std::chrono::duration<double>(seconds < 0 ? 0 : seconds));
    guard.release();
    return status == std::cv_status::no_timeout;
}

} // namespace ns
