#pragma once

#include <atomic>
#include <memory>

namespace ns {

// Where every "now" of the system comes from. The runner uses the system clock; tests install a
// virtual clock and move it forward, so no test sleeps.
class Clock {
public:
    virtual ~Clock();
    // Seconds since 2001-01-01 00:00:00 UTC.
    virtual double now() const = 0;
    virtual bool isVirtual() const { return false; }

    // This clock's reading of the monotonic clock (see monotonic()).
    virtual double monotonicNow() const;

    static const Clock& current();
    // Seconds of real time since an arbitrary start, on a clock that is never set: the device's clock
    // may be set on or back (by hand, by the network, by a device waking), this one only runs. Every
    // time-out and deadline is measured on it, so a clock that was set never ends a wait early or
    // late. Under a virtual clock it runs with real time and with the virtual clock's advance()
    // (time passing), but not with its set() (a hand moving the clock).
    static double monotonic();
    // Replaces the process's clock (tests install a VirtualClock before anything reads the time).
    static void install(std::shared_ptr<Clock>);
    static std::shared_ptr<Clock> installed();
};

class SystemClock final : public Clock {
public:
    double now() const override;
};

// A clock that only moves when told to. The run-loop test environment advances it and fires the
// timers that fall due on the way.
class VirtualClock final : public Clock {
public:
    explicit VirtualClock(double start = 0);
    double now() const override;
    bool isVirtual() const override { return true; }
    double monotonicNow() const override;
    // Sets the clock as a hand does: the monotonic clock does not move.
    void set(double secondsSinceReferenceDate);
    // Lets `seconds` pass: the monotonic clock moves with the clock.
    void advance(double seconds);

private:
    std::atomic<double> m_now;
    std::atomic<double> m_advanced { 0 };
};

} // namespace ns
