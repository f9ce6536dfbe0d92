/*
 * Ties dates to the installed clock and prints them in UTC.
 */
#include "ns/Date.h"

#include "ns/Clock.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace ns {

Date Date::now() { return Date(Clock::current().now()); }

Date Date::fromTimeIntervalSinceNow(double seconds) { return now().addingTimeInterval(seconds); }

double Date::timeIntervalSinceNow() const { return m_seconds - Clock::current().now(); }

std::string Date::description() const
{
    // gmtime_r takes years that fit an int; anything further out has no calendar form here.
    double since1970 = std::floor(timeIntervalSince1970());
    // The check precedes the cast because converting NaN or an out-of-range double to an integer
    // is undefined.
    if (!std::isfinite(since1970) || std::fabs(since1970) > 6.0e16)
        return "(invalid date)";
    // The value was floored, so half a second before 1970 becomes -1 and prints as 1969-12-31
    // 23:59:59 +0000, not as 1970.
    std::time_t t = static_cast<std::time_t>(since1970);
    std::tm parts {};
    if (!gmtime_r(&t, &parts))
        return "(invalid date)";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d +0000", parts.tm_year + 1900, parts.tm_mon + 1,
        parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return buffer;
}

} // namespace ns
