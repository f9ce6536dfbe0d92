#pragma once

#include "ns/Date.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ns {

// A time zone of the tz database ("Europe/Berlin") or a fixed offset from GMT. A value; copies share
// the zone's rules.
//
// The system zone comes from TZ (or the host's /etc/localtime) and is read once, until
// resetSystemTimeZone(). The default zone is the system zone unless a test or the device set
// another; it is what "local time" means everywhere in the system.
class TimeZone {
public:
    // Nothing for a name the tz database does not know.
    static std::optional<TimeZone> named(std::string_view name);
    // A fixed offset, rounded to whole minutes and limited to 18 hours either way.
    static TimeZone forSecondsFromGMT(int seconds);
    static TimeZone utc();

    static TimeZone systemTimeZone();
    static void resetSystemTimeZone();
    static TimeZone defaultTimeZone();
    static void setDefaultTimeZone(const TimeZone&);
    // Makes the default follow the system zone again.
    static void resetDefaultTimeZone();
    static TimeZone localTimeZone() { return defaultTimeZone(); }

    const std::string& name() const;
    int secondsFromGMT(Date) const;
    int secondsFromGMT() const { return secondsFromGMT(Date::now()); }
    bool isDaylightSavingTime(Date) const;
    double daylightSavingTimeOffset(Date) const;
    // The first change of offset after `date`, if the zone has one.
    std::optional<Date> nextDaylightSavingTimeTransition(Date after) const;

    // Zones are equal when they have the same name.
    bool operator==(const TimeZone& other) const;

    struct Impl;
    const std::shared_ptr<const Impl>& impl() const { return m_impl; }

private:
    explicit TimeZone(std::shared_ptr<const Impl> impl)
        : m_impl(std::move(impl))
    {
    }

    std::shared_ptr<const Impl> m_impl;
};

} // namespace ns
