#pragma once

#include "ns/Clock.h"
#include "ns/ProcessInfo.h"
#include "ns/TimeZone.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace test {

// Puts back, when it goes, what a case may change of the process as a whole: the TZ variable and
// the system zone read from it, the default zone (following the system's again), the installed
// clock and the process name.
class ScopedProcessState {
public:
    ScopedProcessState()
        : m_clock(ns::Clock::installed())
        , m_processName(ns::ProcessInfo::processInfo().processName())
    {
        if (const char* tz = getenv("TZ"))
            m_tz = tz;
    }
    ~ScopedProcessState()
    {
        if (m_tz)
            setenv("TZ", m_tz->c_str(), 1);
        else
            unsetenv("TZ");
        ns::TimeZone::resetSystemTimeZone();
        ns::TimeZone::resetDefaultTimeZone();
        ns::Clock::install(m_clock);
        ns::ProcessInfo::processInfo().setProcessName(m_processName);
    }
    ScopedProcessState(const ScopedProcessState&) = delete;
    ScopedProcessState& operator=(const ScopedProcessState&) = delete;

private:
    std::optional<std::string> m_tz;
    std::shared_ptr<ns::Clock> m_clock;
    std::string m_processName;
};

} // namespace test
