#pragma once

#include <compare>
#include <string>

namespace ns {

// A point in time: seconds since 2001-01-01 00:00:00 UTC (the reference date). A value.
class Date {
public:
    static constexpr double kTimeIntervalSince1970 = 978307200.0;

    constexpr Date() = default;
    constexpr explicit Date(double secondsSinceReferenceDate)
        : m_seconds(secondsSinceReferenceDate)
    {
    }

    // Reads ns::Clock, so tests see their virtual clock.
    static Date now();
    static constexpr Date fromTimeIntervalSince1970(double seconds) { return Date(seconds - kTimeIntervalSince1970); }
    static Date fromTimeIntervalSinceNow(double seconds);
    static constexpr Date distantPast() { return Date(-63114076800.0); }
    static constexpr Date distantFuture() { return Date(63113904000.0); }

    constexpr double timeIntervalSinceReferenceDate() const { return m_seconds; }
    constexpr double timeIntervalSince1970() const { return m_seconds + kTimeIntervalSince1970; }
    double timeIntervalSinceNow() const;
    constexpr double timeIntervalSinceDate(Date other) const { return m_seconds - other.m_seconds; }
    constexpr Date addingTimeInterval(double seconds) const { return Date(m_seconds + seconds); }

    constexpr Date earlierDate(Date other) const { return other.m_seconds < m_seconds ? other : *this; }
    constexpr Date laterDate(Date other) const { return other.m_seconds > m_seconds ? other : *this; }

    // "2001-01-01 00:00:00 +0000", the platform's description of a date (always UTC).
    std::string description() const;

    constexpr auto operator<=>(const Date&) const = default;

private:
    double m_seconds { 0 };
};

} // namespace ns
