/*
 * Resolves zone names to shared ICU rule sets and answers offset and daylight saving questions
 * from them. Lookups go through one locked registry that keeps a single Impl per name; ICU builds
 * zones outside that lock, and intern() settles races. The system zone is detected on first use
 * and cached, and a default zone overrides it while one is set. Queries pass dates to ICU as
 * milliseconds and turn its millisecond offsets into seconds.
 */
#include "ns/TimeZone.h"

#include "ns/IcuSupport.h"

#include <unicode/simpletz.h>
#include <unicode/tztrans.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

namespace ns {

namespace {

    // Zones are interned by name, so that equal zones share one rule set and the calendar's caches can
    // recognise them by identity.
    struct Registry {
        // Guards: zones, system, defaultZone.
        std::mutex lock;
        std::map<std::string, std::shared_ptr<const TimeZone::Impl>, std::less<>> zones;
        std::shared_ptr<const TimeZone::Impl> system;
        std::shared_ptr<const TimeZone::Impl> defaultZone;
    };

    Registry& registry()
    {
        static Registry* r = new Registry;
        return *r;
    }

    std::shared_ptr<const TimeZone::Impl> intern(std::string name, std::unique_ptr<icu::TimeZone> zone)
    {
        auto& r = registry();
        std::lock_guard guard(r.lock);
        // Two threads may have built the same zone at once; the first one stored stays, and this
        // caller's copy is freed.
        auto found = r.zones.find(name);
        if (found != r.zones.end())
            return found->second;
        auto impl = std::make_shared<TimeZone::Impl>(TimeZone::Impl { name, std::move(zone) });
        r.zones.emplace(std::move(name), impl);
        return impl;
    }

    std::shared_ptr<const TimeZone::Impl> lookup(std::string_view name)
    {
        if (name.empty() || name.size() > 128 || name.find('\0') != std::string_view::npos)
            return nullptr;
        {
            auto& r = registry();
            std::lock_guard guard(r.lock);
            auto found = r.zones.find(name);
            if (found != r.zones.end())
                return found->second;
        }
        std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(fromUtf8(name)));
        // ICU answers an id it cannot resolve with its unknown zone, not with null.
        if (!zone || *zone == icu::TimeZone::getUnknown())
            return nullptr;
        return intern(std::string(name), std::move(zone));
    }

    std::shared_ptr<const TimeZone::Impl> detectSystemZone()
    {
        if (const char* tz = std::getenv("TZ"); tz && *tz) {
            std::string_view name = tz;
            if (name.front() == ':')
                name.remove_prefix(1);
            // ":/usr/share/zoneinfo/Europe/Berlin" loses its colon, then the 11 characters before
            // "zoneinfo/" and the 9 of that part, leaving "Europe/Berlin".
            if (auto at = name.find("zoneinfo/"); at != std::string_view::npos)
                name.remove_prefix(at + 9);
            if (auto impl = lookup(name))
                return impl;
        }
        // POSIX rule strings and the host's /etc/localtime are left to ICU's own detection.
        std::unique_ptr<icu::TimeZone> host(icu::TimeZone::detectHostTimeZone());
        if (host && *host != icu::TimeZone::getUnknown()) {
            icu::UnicodeString id;
            host->getID(id);
            // Looked up by name first, to share the entry named() uses; ICU's own object is kept
            // if that fails.
            if (auto impl = lookup(toUtf8(id)))
                return impl;
            return intern(toUtf8(id), std::move(host));
        }
        return lookup("GMT");
    }

} // namespace

std::optional<TimeZone> TimeZone::named(std::string_view name)
{
    if (auto impl = lookup(name))
        return TimeZone(std::move(impl));
    return std::nullopt;
}

TimeZone TimeZone::forSecondsFromGMT(int seconds)
{
    // Offsets are whole minutes (as the zone's name shows them) within +-18 hours.
    seconds = std::clamp(seconds, -18 * 3600, 18 * 3600);
    // Half a minute is added away from zero because integer division truncates: 19829 becomes
    // 19800 and -90 becomes -120, while 29 becomes 0 and so plain GMT.
    seconds = (seconds >= 0 ? seconds + 30 : seconds - 30) / 60 * 60;
    if (seconds == 0)
        return TimeZone(lookup("GMT"));
    int magnitude = seconds < 0 ? -seconds : seconds;
    char name[32];
    // 19800 gives "GMT+0530" and -12600 gives "GMT-0330".
    std::snprintf(name, sizeof name, "GMT%c%02d%02d", seconds < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60);
    {
        auto& r = registry();
        std::lock_guard guard(r.lock);
        auto found = r.zones.find(name);
        if (found != r.zones.end())
            return TimeZone(found->second);
    }
    return TimeZone(intern(name, std::make_unique<icu::SimpleTimeZone>(seconds * 1000, fromUtf8(name))));
}

TimeZone TimeZone::utc()
{
    // Named "UTC", so it does not equal forSecondsFromGMT(0), which is named "GMT".
    static const TimeZone zone(lookup("UTC"));
    return zone;
}

TimeZone TimeZone::systemTimeZone()
{
    auto& r = registry();
    {
        std::lock_guard guard(r.lock);
        if (r.system)
            return TimeZone(r.system);
    }
    // Runs unlocked because detection takes the registry lock itself; the second check keeps the
    // zone of whichever thread stored first.
    auto detected = detectSystemZone();
    std::lock_guard guard(r.lock);
    if (!r.system)
        r.system = detected;
    return TimeZone(r.system);
}

void TimeZone::resetSystemTimeZone()
{
    auto detected = detectSystemZone();
    auto& r = registry();
    std::lock_guard guard(r.lock);
    // TimeZone values handed out earlier keep the old zone.
    r.system = detected;
}

TimeZone TimeZone::defaultTimeZone()
{
    {
        auto& r = registry();
        std::lock_guard guard(r.lock);
        if (r.defaultZone)
            return TimeZone(r.defaultZone);
    }
    return systemTimeZone();
}

void TimeZone::setDefaultTimeZone(const TimeZone& zone)
{
    auto& r = registry();
    std::lock_guard guard(r.lock);
    r.defaultZone = zone.m_impl;
}

void TimeZone::resetDefaultTimeZone()
{
    auto& r = registry();
    std::lock_guard guard(r.lock);
    // Null rather than a copy of the system zone, so later resets of that zone show through.
    r.defaultZone = nullptr;
}

const std::string& TimeZone::name() const { return m_impl->name; }

int TimeZone::secondsFromGMT(Date date) const
{
    // Outside the range the calendar handles, the standard offset without daylight saving stands
    // in.
    if (!isCalendarRepresentable(date))
        return m_impl->zone->getRawOffset() / 1000;
    int32_t raw = 0, dst = 0;
    UErrorCode error = U_ZERO_ERROR;
    // The false argument marks the time as UTC, not local wall time. Berlin in summer yields
    // 3600000 and 3600000 ms, so 7200 seconds.
    m_impl->zone->getOffset(icuMillis(date), false, raw, dst, error);
    if (U_FAILURE(error))
        return m_impl->zone->getRawOffset() / 1000;
    return (raw + dst) / 1000;
}

bool TimeZone::isDaylightSavingTime(Date date) const { return daylightSavingTimeOffset(date) != 0; }

double TimeZone::daylightSavingTimeOffset(Date date) const
{
    if (!isCalendarRepresentable(date))
        return 0;
    int32_t raw = 0, dst = 0;
    UErrorCode error = U_ZERO_ERROR;
    m_impl->zone->getOffset(icuMillis(date), false, raw, dst, error);
    // Not always an hour: Lord Howe Island shifts by 1800000 ms, giving 1800.
    return U_FAILURE(error) ? 0 : dst / 1000.0;
}

std::optional<Date> TimeZone::nextDaylightSavingTimeTransition(Date after) const
{
    auto* basic = dynamic_cast<const icu::BasicTimeZone*>(m_impl->zone.get());
    if (!basic || !isCalendarRepresentable(after))
        return std::nullopt;
    icu::TimeZoneTransition transition;
    // The false argument leaves out a change exactly at the given date; a zone with no later
    // change yields nothing.
    if (!basic->getNextTransition(icuMillis(after), false, transition))
        return std::nullopt;
    return dateFromIcuMillis(transition.getTime());
}

bool TimeZone::operator==(const TimeZone& other) const
{
    // The pointer test spares the string comparison when both share an Impl.
    return m_impl == other.m_impl || m_impl->name == other.m_impl->name;
}

} // namespace ns
