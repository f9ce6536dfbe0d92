#include "ns/Lock.h"

#include <chrono>

namespace ns {

void Condition::wait()
{
    // The caller holds m_mutex through lock(); adopt it for the wait and hand it back held.
    std::unique_lock guard(m_mutex, std::adopt_lock);
    m_condition.wait(guard);
    guard.release();
}

bool Condition::waitFor(double seconds)
{
    std::unique_lock guard(m_mutex, std::adopt_lock);
    auto status = m_condition.wait_for(guard, std::chrono::duration<double>(seconds < 0 ? 0 : seconds));
    guard.release();
    return status == std::cv_status::no_timeout;
}

} // namespace ns
