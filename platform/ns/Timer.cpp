#include "ns/Timer.h"

#include "ns/Clock.h"
#include "ns/RunLoop.h"

#include <algorithm>
#include <cmath>

namespace ns {

namespace {

    // A repeating timer needs a positive interval, or one due firing would be followed by another
    // at the same instant forever.
    constexpr double kMinimumRepeatInterval = 0.0001;

    uint64_t nextTimerSequence()
    {
        static std::atomic<uint64_t> s_sequence { 0 };
        return ++s_sequence;
    }

} // namespace

std::shared_ptr<Timer> Timer::create(double interval, Repeats repeats, Callback callback)
{
    return createWithFireDate(Clock::current().now() + std::max(interval, 0.0), interval, repeats, std::move(callback));
}

std::shared_ptr<Timer> Timer::createWithFireDate(double fireDate, double interval, Repeats repeats, Callback callback)
{
    return std::shared_ptr<Timer>(new Timer(fireDate, interval, repeats, std::move(callback)));
}

std::shared_ptr<Timer> Timer::createOnMonotonicClock(double interval, Callback callback)
{
    return createOnMonotonicClock(interval, Repeats::No, std::move(callback));
}

std::shared_ptr<Timer> Timer::createOnMonotonicClock(double interval, Repeats repeats, Callback callback)
{
    return std::shared_ptr<Timer>(new Timer(
        Clock::monotonic() + std::max(interval, 0.0), interval, repeats, std::move(callback), Base::Monotonic));
}

std::shared_ptr<Timer> Timer::scheduled(double interval, Repeats repeats, Callback callback)
{
    auto timer = create(interval, repeats, std::move(callback));
    RunLoop::current()->addTimer(timer, RunLoopDefaultMode);
    return timer;
}

Timer::Timer(double fireDate, double interval, Repeats repeats, Callback callback, Base base)
    : m_fireDate(fireDate)
    , m_interval(repeats == Repeats::Yes ? std::max(interval, kMinimumRepeatInterval) : std::max(interval, 0.0))
    , m_repeats(repeats == Repeats::Yes)
    , m_monotonic(base == Base::Monotonic)
    , m_sequence(nextTimerSequence())
    , m_lastBeat(base == Base::Clock ? Clock::current().now() : 0)
    , m_callback(std::make_shared<Callback>(std::move(callback)))
{
}

Timer::~Timer() = default;

double Timer::fireDate() const
{
    if (!m_monotonic) {
        double date = m_fireDate.load();
        if (!m_repeats)
            return date;
        double now = Clock::current().now();
        double last = m_lastBeat.load();
        if (now >= last)
            return date;
        // The clock was set back behind the last beat: the next one comes as far from now as it was
        // from that beat, an interval at most.
        date = now + std::clamp(date - last, 0.0, m_interval);
        m_fireDate.store(date);
        m_lastBeat.store(now);
        return date;
    }
    // Read as the time left, so that a run loop (and a test moving a virtual clock) finds the timer
    // due exactly when that much real time has passed.
    return Clock::current().now() + (m_fireDate.load() - Clock::monotonic());
}

void Timer::setFireDate(double date)
{
    m_fireDate.store(m_monotonic ? Clock::monotonic() + (date - Clock::current().now()) : date);
    wakeRunLoop();
}

void Timer::setFireDateFromNow(double seconds)
{
    m_fireDate.store((m_monotonic ? Clock::monotonic() : Clock::current().now()) + std::max(seconds, 0.0));
    wakeRunLoop();
}

void Timer::wakeRunLoop()
{
    std::shared_ptr<RunLoop> loop;
    {
        std::lock_guard guard(m_lock);
        loop = m_runLoop.lock();
    }
    if (loop)
        loop->wakeUp();
}

void Timer::invalidate()
{
    if (!m_valid.exchange(false))
        return;
    std::shared_ptr<RunLoop> loop;
    std::shared_ptr<Callback> callback;
    {
        std::lock_guard guard(m_lock);
        loop = m_runLoop.lock();
        callback = std::move(m_callback);
    }
    if (loop)
        loop->removeTimer(this);
    // The callback's captures go here, outside every lock, unless a firing still holds them.
}

void Timer::fire()
{
    if (!isValid())
        return;
    std::shared_ptr<Callback> callback;
    {
        std::lock_guard guard(m_lock);
        callback = m_callback;
    }
    auto self = shared_from_this();
    if (callback && *callback)
        (*callback)(*this);
    if (!m_repeats)
        invalidate();
}

void Timer::fireFromRunLoop(double now)
{
    if (!isValid())
        return;
    if (m_repeats) {
        // The schedule is kept on the timer's own clock.
        if (m_monotonic)
            now = Clock::monotonic();
        double fireDate = m_fireDate.load();
        double next = fireDate + m_interval;
        if (next <= now)
            next = fireDate + m_interval * (std::floor((now - fireDate) / m_interval) + 1);
        m_fireDate.store(next);
        m_lastBeat.store(now);
    }
    fire();
}

bool Timer::attachTo(const std::shared_ptr<RunLoop>& loop)
{
    std::lock_guard guard(m_lock);
    if (auto current = m_runLoop.lock())
        return current == loop;
    // A timer belongs to one run loop for its whole life.
    if (m_attached)
        return false;
    m_attached = true;
    m_runLoop = loop;
    return true;
}

} // namespace ns
