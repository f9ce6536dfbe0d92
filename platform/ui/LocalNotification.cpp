/*
 * Works out when a notification fires, derives its next occurrence, and converts it to a property
 * list and back. The date methods share one approach: a calendar set to a chosen zone does the
 * arithmetic, so the result follows wall-clock time and not a fixed number of seconds. Nothing
 * here changes an existing notification; a repeat or a parsed entry comes back as a new value, and
 * failure comes back as nothing. The writer and the reader must agree on keys and on the numbers
 * of the repeat intervals.
 */
#include "ui/LocalNotification.h"

#include "ns/Calendar.h"
#include "ns/Format.h"
#include "ns/PropertyListFiles.h"

#include <cmath>

namespace ui {

namespace {

    // Stops at whole seconds, so whoever rebuilds a date from these units has to add the fraction
    // back.
    constexpr ns::CalendarUnit kWallClockUnits = ns::CalendarUnit::Year | ns::CalendarUnit::Month
        | ns::CalendarUnit::Day | ns::CalendarUnit::Hour | ns::CalendarUnit::Minute | ns::CalendarUnit::Second;

    ns::Calendar calendarIn(const ns::TimeZone& zone)
    {
        ns::Calendar calendar;
        calendar.setTimeZone(zone);
        return calendar;
    }

    // Accepts single intervals: 4 is Year and passes, while 12, Year and Month combined, matches
    // no case and is refused. A new enumerator needs its case here, or stored entries that use it
    // no longer load.
    bool isKnownInterval(uint64_t raw)
    {
        switch (RepeatInterval(raw)) {
        case RepeatInterval::None:
        case RepeatInterval::Year:
        case RepeatInterval::Month:
        case RepeatInterval::Day:
        case RepeatInterval::Hour:
        case RepeatInterval::Minute:
        case RepeatInterval::Week:
            return true;
        }
        return false;
    }

    void setOptional(ns::Dictionary& dictionary, const char* key, const std::optional<std::string>& text)
    {
        if (text)
            dictionary.set(key, ns::Value(*text));
    }

    std::optional<std::string> optionalString(const ns::Value& value)
    {
        if (!value.isString())
            return std::nullopt;
        return value.string();
    }

} // namespace

std::optional<ns::Date> LocalNotification::effectiveFireDate() const
{
    if (!fireDate)
        return std::nullopt;
    // An infinite or NaN date has no calendar components, so it is returned untouched.
    if (!timeZone || !std::isfinite(fireDate->timeIntervalSinceReferenceDate()))
        return fireDate;
    // The wall-clock time in the zone it was written for, read again in the device's zone.
    auto wallClock = calendarIn(*timeZone).components(kWallClockUnits, *fireDate);
    // Example: a date written as 21:00 at UTC+1 is the instant 20:00 UTC; on a device at UTC-5 the
    // same components give 02:00 UTC the next day.
    auto local = calendarIn(ns::TimeZone::defaultTimeZone()).dateFromComponents(wallClock);
    if (!local)
        return fireDate;
    double seconds = fireDate->timeIntervalSinceReferenceDate();
    // Using floor keeps the fraction from going negative before the reference date: -0.25 gives
    // 0.75, as 100.25 gives 0.25.
    return local->addingTimeInterval(seconds - std::floor(seconds));
}

// Moves on by a single step from the stored date, whatever the current time, so the result may
// still lie in the past.
std::optional<LocalNotification> LocalNotification::repeated() const
{
    if (repeatInterval == RepeatInterval::None || !fireDate)
        return std::nullopt;
    ns::DateComponents step;
    switch (repeatInterval) {
    case RepeatInterval::None:
        return std::nullopt;
    case RepeatInterval::Year:
        step.year = 1;
        break;
    case RepeatInterval::Month:
        step.month = 1;
        break;
    case RepeatInterval::Week:
        step.day = 7;
        break;
    case RepeatInterval::Day:
        step.day = 1;
        break;
    case RepeatInterval::Hour:
        step.hour = 1;
        break;
    case RepeatInterval::Minute:
        step.minute = 1;
        break;
    }
    // The step is taken in the notification's own zone, so a daily 21:00 stays 21:00 there across
    // a daylight-saving change.
    auto calendar = calendarIn(timeZone.value_or(ns::TimeZone::defaultTimeZone()));
    auto next = calendar.dateByAddingComponents(step, *fireDate);
    // The date must strictly advance, or a caller that keeps stepping could stay on one instant.
    if (!next || *next <= *fireDate)
        return std::nullopt;
    LocalNotification copy = *this;
    copy.fireDate = next;
    return copy;
}

// Unset optionals leave no key. An entry without a fire date can be written, but fromPropertyList
// refuses it.
ns::Value LocalNotification::propertyList() const
{
    ns::Dictionary entry;
    if (fireDate)
        entry.set("fireDate", ns::Value(*fireDate));
    if (timeZone)
        entry.set("timeZone", ns::Value(timeZone->name()));
    setOptional(entry, "alertBody", alertBody);
    setOptional(entry, "alertAction", alertAction);
    entry.set("hasAction", ns::Value(hasAction));
    setOptional(entry, "soundName", soundName);
    entry.set("applicationIconBadgeNumber", ns::Value(applicationIconBadgeNumber));
    // Stored as the raw enum number, Week as 256, so renumbering the enum changes what existing
    // entries mean.
    entry.set("repeatInterval", ns::Value(unsigned(repeatInterval)));
    // What cannot live in a property list stays with the process.
    if (!userInfo.empty() && ns::isPropertyListValue(ns::Value(userInfo)))
        entry.set("userInfo", ns::Value(userInfo));
    return ns::Value(std::move(entry));
}

std::optional<LocalNotification> LocalNotification::fromPropertyList(const ns::Value& value)
{
    if (!value.isDictionary())
        return std::nullopt;
    LocalNotification notification;
    const auto& fire = value["fireDate"];
    if (!fire.isDate() || !std::isfinite(fire.date().timeIntervalSinceReferenceDate()))
        return std::nullopt;
    notification.fireDate = fire.date();
    if (value["timeZone"].isString()) {
        // An unknown zone name rejects the entry; dropping the zone would turn a wall-clock time
        // into an absolute instant.
        notification.timeZone = ns::TimeZone::named(value["timeZone"].string());
        if (!notification.timeZone)
            return std::nullopt;
    }
    notification.alertBody = optionalString(value["alertBody"]);
    notification.alertAction = optionalString(value["alertAction"]);
    // A missing key counts as true, matching the member's default.
    notification.hasAction = value["hasAction"].isNull() || value["hasAction"].boolValue();
    notification.soundName = optionalString(value["soundName"]);
    notification.applicationIconBadgeNumber = value["applicationIconBadgeNumber"].integerValue();
    uint64_t interval = value["repeatInterval"].unsignedIntegerValue();
    if (!isKnownInterval(interval))
        return std::nullopt;
    notification.repeatInterval = RepeatInterval(interval);
    if (value["userInfo"].isDictionary())
        notification.userInfo = value["userInfo"].dictionary();
    return notification;
}

std::string LocalNotification::description() const
{
    auto when = effectiveFireDate();
    std::string line = "notification " + (when ? when->description() : std::string("(no date)"));
    if (applicationIconBadgeNumber)
        line += ns::format(" badge %lld", static_cast<long long>(applicationIconBadgeNumber));
    if (repeatInterval != RepeatInterval::None)
        line += ns::format(" repeat %u", unsigned(repeatInterval));
    if (alertBody) {
        std::string body;
        // A line break in the body becomes a backslash and an n, keeping the description on one
        // line.
        for (char c : *alertBody)
            body += c == '\n' ? std::string("\\n") : std::string(1, c);
        line += " \"" + body + "\"";
    }
    return line;
}

bool LocalNotification::operator==(const LocalNotification& other) const
{
    // Compares stored fields, not effective instants: the same date with and without a zone
    // differs. A new field belongs here too.
    return fireDate == other.fireDate && timeZone == other.timeZone && alertBody == other.alertBody
        && alertAction == other.alertAction && hasAction == other.hasAction && soundName == other.soundName
        && applicationIconBadgeNumber == other.applicationIconBadgeNumber && repeatInterval == other.repeatInterval
        && ns::Value(userInfo) == ns::Value(other.userInfo);
}

} // namespace ui
