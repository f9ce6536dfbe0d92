/*
 * Answers day, week and time-of-day questions by splitting dates into calendar components and
 * joining them again, or by stepping whole days and weeks through the calendar. Functions that put
 * one date's time on another day share onDay(). Only beginningOfWeek() keeps a result between
 * calls, separately for each thread.
 */
#include "model/NSDate+Dovetta.h"

#include "ns/Calendar.h"
#include "ns/TimeZone.h"

#include <memory>

namespace Dovetta {

namespace {

    ns::Calendar mondayCalendar()
    {
        auto calendar = ns::Calendar::current();
        // Weekday 2 is Monday, which makes weeks start there whatever the user's locale prefers.
        calendar.setFirstWeekday(2);
        return calendar;
    }

    constexpr auto kDayUnits = ns::CalendarUnit::Year | ns::CalendarUnit::Month | ns::CalendarUnit::Day;
    constexpr auto kTimeUnits = ns::CalendarUnit::Hour | ns::CalendarUnit::Minute | ns::CalendarUnit::Second;

    // The day of `day` with the given wall-clock time; `day` itself when the calendar cannot say.
    ns::Date onDay(const ns::Calendar& calendar, ns::Date day, int hour, int minute, int second)
    {
        auto components = calendar.components(kDayUnits, day);
        if (!components.year)
            return day;
        components.hour = hour;
        components.minute = minute;
        components.second = second;
        return calendar.dateFromComponents(components).value_or(day);
    }

} // namespace

bool isToday(ns::Date date)
{
    auto calendar = ns::Calendar::current();
    return calendar.components(kDayUnits, date) == calendar.components(kDayUnits, ns::Date::now());
}

ns::Date dateWithoutTime(ns::Date date) { return ns::Calendar::current().startOfDayForDate(date); }

ns::Date timeWithoutDate(ns::Date date)
{
    auto calendar = ns::Calendar::current();
    auto time = calendar.components(kTimeUnits, date);
    // Seconds are kept here, while dateFromTime() sets them to 0, so the two can give different
    // results for the same time.
    return onDay(calendar, ns::Date(0), time.hour.value_or(0), time.minute.value_or(0), time.second.value_or(0));
}

int numberOfDaysToCome(ns::Date date)
{
    auto calendar = ns::Calendar::autoupdatingCurrent();
    // Both ends are cut to the start of their day first: from 23:00 today to 01:00 tomorrow is 1
    // day, although only two hours pass.
    return calendar.wholeDaysBetween(calendar.startOfDayForDate(ns::Date::now()), calendar.startOfDayForDate(date));
}

ns::Date dateByAddingWeeks(ns::Date date, int weeks) { return ns::Calendar::current().dateByAddingWeeks(weeks, date); }

ns::Date dateByAddingDays(ns::Date date, int days) { return ns::Calendar::current().dateByAddingDays(days, date); }

ns::Date beginningOfWeek(ns::Date date)
{
    // Screens ask for the week of the present moment at every refresh: the week found last, from
    // its first instant to the next week's, answers every date within it while the zone is the same.
    struct KeptWeek {
        // Holding the zone keeps its address from being reused, so equal pointers below mean the
        // same zone object.
        std::shared_ptr<const ns::TimeZone::Impl> zone;
        ns::Date start, next;
    };
    static thread_local KeptWeek s_kept;
    auto zone = ns::TimeZone::defaultTimeZone();
    if (s_kept.zone == zone.impl() && s_kept.start <= date && date < s_kept.next)
        return s_kept.start;
    auto calendar = mondayCalendar();
    ns::Date start = calendar.startOfWeekForDate(date);
    // The calendar adds the seven days because a week with a clock change does not last 7 * 86400
    // seconds.
    ns::Date next = calendar.startOfWeekForDate(calendar.dateByAddingDays(7, start));
    // Dates the calendar cannot represent come back unchanged, and are not kept.
    if (start <= date && date < next)
        s_kept = { zone.impl(), start, next };
    return start;
}

ns::Date weekdayOfWeek(ns::Date date, int weekday)
{
    auto calendar = ns::Calendar::current();
    // A Wednesday (4) asked for weekday 2 moves back two days to Monday. A Sunday (1) moves
    // forward one day to Monday, whereas beginningOfWeek() goes back six.
    return calendar.dateByAddingDays(weekday - calendar.component(ns::CalendarUnit::Weekday, date), date);
}

bool isSameInTime(ns::Date date, ns::Date other)
{
    auto calendar = ns::Calendar::current();
    // Seconds are left out, so 09:30:05 and 09:30:50 count as the same time.
    auto units = ns::CalendarUnit::Hour | ns::CalendarUnit::Minute;
    return calendar.components(units, date) == calendar.components(units, other);
}

// The day is taken from the clock at the call, so a result kept past midnight lies on yesterday.
ns::Date dateFromReferenceDate(ns::Date date) { return dateFromTime(ns::Date::now(), date); }

ns::Date referenceDateWithDate(ns::Date date) { return dateFromTime(ns::Date(0), date); }

ns::Date dateFromTime(ns::Date date, ns::Date time)
{
    auto calendar = ns::Calendar::current();
    auto components = calendar.components(ns::CalendarUnit::Hour | ns::CalendarUnit::Minute, time);
    // The day comes from `date` and the hour and minute from `time`; if the calendar cannot split
    // or join them, `date` comes back with its own time.
    return onDay(calendar, date, components.hour.value_or(0), components.minute.value_or(0), 0);
}

ns::Date tomorrow(ns::Date date) { return dateByAddingDays(date, 1); }

ns::Date yesterday(ns::Date date) { return dateByAddingDays(date, -1); }

} // namespace Dovetta
