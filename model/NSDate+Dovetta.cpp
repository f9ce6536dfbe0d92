#include "model/NSDate+Dovetta.h"

#include "ns/Calendar.h"

namespace Dovetta {

namespace {

    ns::Calendar mondayCalendar()
    {
        auto calendar = ns::Calendar::current();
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
    return onDay(calendar, ns::Date(0), time.hour.value_or(0), time.minute.value_or(0), time.second.value_or(0));
}

int numberOfDaysToCome(ns::Date date)
{
    auto calendar = ns::Calendar::autoupdatingCurrent();
    return calendar.wholeDaysBetween(calendar.startOfDayForDate(ns::Date::now()), calendar.startOfDayForDate(date));
}

ns::Date dateByAddingWeeks(ns::Date date, int weeks) { return ns::Calendar::current().dateByAddingWeeks(weeks, date); }

ns::Date dateByAddingDays(ns::Date date, int days) { return ns::Calendar::current().dateByAddingDays(days, date); }

ns::Date beginningOfWeek(ns::Date date) { return mondayCalendar().startOfWeekForDate(date); }

ns::Date weekdayOfWeek(ns::Date date, int weekday)
{
    auto calendar = ns::Calendar::current();
    return calendar.dateByAddingDays(weekday - calendar.component(ns::CalendarUnit::Weekday, date), date);
}

bool isSameInTime(ns::Date date, ns::Date other)
{
    auto calendar = ns::Calendar::current();
    auto units = ns::CalendarUnit::Hour | ns::CalendarUnit::Minute;
    return calendar.components(units, date) == calendar.components(units, other);
}

ns::Date dateFromReferenceDate(ns::Date date) { return dateFromTime(ns::Date::now(), date); }

ns::Date referenceDateWithDate(ns::Date date) { return dateFromTime(ns::Date(0), date); }

ns::Date dateFromTime(ns::Date date, ns::Date time)
{
    auto calendar = ns::Calendar::current();
    auto components = calendar.components(ns::CalendarUnit::Hour | ns::CalendarUnit::Minute, time);
    return onDay(calendar, date, components.hour.value_or(0), components.minute.value_or(0), 0);
}

ns::Date tomorrow(ns::Date date) { return dateByAddingDays(date, 1); }

ns::Date yesterday(ns::Date date) { return dateByAddingDays(date, -1); }

} // namespace Dovetta
