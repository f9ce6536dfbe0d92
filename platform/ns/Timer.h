#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace ns {

class RunLoop;

// A timer fires on the run loop it was added to, only while that run loop runs one of the timer's
// modes. A one-shot timer invalidates itself after firing. A repeating timer that fell behind
// fires once and then keeps to its schedule (fireDate + k * interval), skipping missed firings.
// One whose clock was set back behind its last firing (or its making) keeps its beat from the new
// time instead of waiting for the clock to come back. Dates are seconds since the reference date on
// ns::Clock.
class Timer : public std::enable_shared_from_this<Timer> {
public:
    enum class Repeats { No, Yes };
    using Callback = std::function<void(Timer&)>;

    // A timer that first fires `interval` seconds from now; not yet on any run loop.
    static std::shared_ptr<Timer> create(double interval, Repeats, Callback);
    static std::shared_ptr<Timer> createWithFireDate(double fireDate, double interval, Repeats, Callback);
    // Creates a timer and adds it to the current thread's run loop in the default mode.
    static std::shared_ptr<Timer> scheduled(double interval, Repeats, Callback);
    // A one-shot timer that fires once `interval` seconds of real time passed (Clock::monotonic()),
    // however the clock is set meanwhile: the timer of a time-out. Its fireDate() is
    // where that moment falls on the clock now.
    static std::shared_ptr<Timer> createOnMonotonicClock(double interval, Callback);
    // The same, repeating every `interval` seconds of real time: the watch over a time-out.
    static std::shared_ptr<Timer> createOnMonotonicClock(double interval, Repeats, Callback);

    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    double fireDate() const;
    // Moves the next firing; a date in the past fires on the next turn. Thread-safe.
    void setFireDate(double);
    // Moves the next firing to `seconds` from now on the timer's own clock. Thread-safe.
    void setFireDateFromNow(double seconds);
    double interval() const { return m_interval; }
    bool repeats() const { return m_repeats; }
    bool isOnMonotonicClock() const { return m_monotonic; }

    bool isValid() const { return m_valid.load(); }
    // Stops the timer for good and takes it off its run loop, releasing its callback's captures
    // when no firing is under way. Thread-safe.
    void invalidate();
    // Runs the callback now; a one-shot timer is invalidated, a repeating one keeps its schedule.
    void fire();

    // Creation order, which breaks ties between timers with the same fire date.
    uint64_t sequence() const { return m_sequence; }

private:
    friend class RunLoop;
    enum class Base { Clock, Monotonic };
    Timer(double fireDate, double interval, Repeats, Callback, Base = Base::Clock);
    // Lets the run loop the timer is on look at its fire date again.
    void wakeRunLoop();
    // Called by the run loop for a due timer.
    void fireFromRunLoop(double now);
    bool attachTo(const std::shared_ptr<RunLoop>&);

    // On Clock::current(), or on Clock::monotonic() for a timer on the monotonic clock. A repeating
    // timer's is moved when read after the clock was set back.
    mutable std::atomic<double> m_fireDate;
    const double m_interval;
    const bool m_repeats;
    const bool m_monotonic;
    const uint64_t m_sequence;
    // When a repeating timer on Clock::current() last fired, or was made.
    mutable std::atomic<double> m_lastBeat;
    std::atomic<bool> m_valid { true };
    std::mutex m_lock; // guards m_runLoop, m_attached and m_callback
    std::weak_ptr<RunLoop> m_runLoop;
    bool m_attached { false };
    std::shared_ptr<Callback> m_callback;
};

} // namespace ns
