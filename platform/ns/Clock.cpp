#include "ns/Clock.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

namespace ns {

namespace {

    // Seconds between 1970-01-01 and 2001-01-01, both UTC.
    constexpr double kReferenceDateOffset = 978307200.0;

    // Guards: clockSlot().
    std::mutex& clockLock()
    {
        static std::mutex* s_lock = new std::mutex;
        return *s_lock;
    }

    std::shared_ptr<Clock>& clockSlot()
    {
        static auto* s_clock = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
        return *s_clock;
    }

    // The time that the clocks install() replaced let pass (a virtual clock's advance()). The
    // monotonic clock of the process keeps it, so that it never runs back when a clock is installed.
    std::atomic<double> s_passedOnReplacedClocks { 0 };

    // The slot's clock, for readers of the time: asked for on every "now", so without the lock.
    std::atomic<const Clock*>& currentClock()
    {
        static auto* s_current = new std::atomic<const Clock*>(clockSlot().get());
        return *s_current;
    }

} // namespace

Clock::~Clock() = default;

const Clock& Clock::current()
{
    // The installed clock lives for the process: install() keeps every clock it replaced alive, so
    // a reference handed out here never dangles.
    if (auto* clock = currentClock().load(std::memory_order_acquire))
        return *clock;
    std::lock_guard guard(clockLock());
    return *clockSlot();
}

void Clock::install(std::shared_ptr<Clock> clock)
{
    static auto* s_retired = new std::vector<std::shared_ptr<Clock>>;
    std::lock_guard guard(clockLock());
    auto previous = clockSlot();
    if (double passed = previous->monotonicNow() - previous->Clock::monotonicNow(); passed > 0)
        s_passedOnReplacedClocks.fetch_add(passed);
    s_retired->push_back(previous);
    clockSlot() = std::move(clock);
    currentClock().store(clockSlot().get(), std::memory_order_release);
}

std::shared_ptr<Clock> Clock::installed()
{
    std::lock_guard guard(clockLock());
    return clockSlot();
}

double Clock::monotonicNow() const
{
    using namespace std::chrono;
    return duration_cast<duration<double>>(steady_clock::now().time_since_epoch()).count()
        + s_passedOnReplacedClocks.load();
}

double Clock::monotonic() { return current().monotonicNow(); }

double SystemClock::now() const
{
    using namespace std::chrono;
    auto since1970 = duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
    return since1970 - kReferenceDateOffset;
}

VirtualClock::VirtualClock(double start)
    : m_now(start)
{
}

double VirtualClock::now() const { return m_now.load(); }

void VirtualClock::set(double secondsSinceReferenceDate) { m_now.store(secondsSinceReferenceDate); }

double VirtualClock::monotonicNow() const { return Clock::monotonicNow() + m_advanced.load(); }

void VirtualClock::advance(double seconds)
{
    m_advanced.fetch_add(seconds);
    set(now() + seconds);
}

} // namespace ns
