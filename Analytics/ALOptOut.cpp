/*
 * Answers whether the opt-out application is installed. An injected function, when set, replies on
 * each call and bypasses the cache; otherwise a URL probe runs and its answer is kept in atomics
 * that threads read without locking.
 */
#include "Analytics/ALOptOut.h"

#include "ns/Clock.h"
#include "ui/URLRouter.h"

#include <atomic>
#include <mutex>

namespace {
std::mutex s_probeLock;
ALOptOutImpl::URLProbe s_urlProbe; // Guarded by s_probeLock.
std::atomic<bool> s_cachedResult { false };
std::atomic<double> s_lastProbe { 0 };
std::atomic<bool> s_probed { false };

std::mutex s_injectionLock;
std::function<bool()> s_injected; // Guarded by s_injectionLock.
} // namespace

void ALOptOutImpl::setURLProbe(URLProbe probe)
{
    std::lock_guard guard(s_probeLock);
    s_urlProbe = std::move(probe);
    // The cached answer was another probe's; the next question asks the new one.
    s_probed.store(false);
}

bool ALOptOutImpl::isOptOutAppPresent()
{
    auto due = [] { return !s_probed.load() || ns::Clock::current().now() - s_lastProbe.load() >= kProbeInterval; };
    // Tested again under the lock, so threads that waited out another's probe reuse its answer:
    // one taken at 1000 serves until 1600.
    if (due()) {
        std::lock_guard guard(s_probeLock);
        if (due()) {
            // Runs with s_probeLock held, so a probe must not call setURLProbe.
            bool present = s_urlProbe ? s_urlProbe(kProbeURL) : ui::URLRouter::shared().canOpenURL(kProbeURL);
            s_cachedResult.store(present);
            s_lastProbe.store(ns::Clock::current().now());
            // Set last: whoever sees it true finds the answer and time already stored.
            s_probed.store(true);
        }
    }
    return s_cachedResult.load();
}

bool ALOptOut::isOptOutAppPresent()
{
    std::function<bool()> injected;
    {
        std::lock_guard guard(s_injectionLock);
        // Copied so the function runs unlocked and may itself call injectOptOutProbe.
        injected = s_injected;
    }
    return injected ? injected() : ALOptOutImpl::isOptOutAppPresent();
}

void ALOptOut::injectOptOutProbe(std::function<bool()> probe)
{
    std::lock_guard guard(s_injectionLock);
    s_injected = std::move(probe);
}
