#pragma once

#include "ns/Date.h"
#include "ns/Locale.h"
#include "ns/TimeZone.h"

#include <optional>

namespace ns {

// The platform's calendar units (NSCalendarUnit values), combinable with "|".
enum class CalendarUnit : unsigned {
    Era = 1 << 1,
    Year = 1 << 2,
    Month = 1 << 3,
    Day = 1 << 4,
    Hour = 1 << 5,
    Minute = 1 << 6,
    Second = 1 << 7,
    Weekday = 1 << 9,
    WeekdayOrdinal = 1 << 10,
    WeekOfMonth = 1 << 12,
    WeekOfYear = 1 << 13,
    YearForWeekOfYear = 1 << 14,
};

constexpr CalendarUnit operator|(CalendarUnit a, CalendarUnit b) { return CalendarUnit(unsigned(a) | unsigned(b)); }
constexpr bool hasUnit(CalendarUnit set, CalendarUnit unit) { return (unsigned(set) & unsigned(unit)) != 0; }

// Calendar fields; an absent field is "undefined". Weekdays count 1 = Sunday .. 7 = Saturday.
struct DateComponents {
    std::optional<int> era;
    std::optional<int> year;
    std::optional<int> month;
    std::optional<int> day;
    std::optional<int> hour;
    std::optional<int> minute;
    std::optional<int> second;
    std::optional<int> weekday;
    std::optional<int> weekdayOrdinal;
    std::optional<int> weekOfMonth;
    std::optional<int> weekOfYear;
    std::optional<int> yearForWeekOfYear;

    bool operator==(const DateComponents&) const = default;
};

// The Gregorian calendar in a time zone, with the locale's week rules unless set otherwise. A
// cheap value: the ICU calendars behind it are cached per thread and shared by equal settings, so
// making one per operation (as the system's date helpers do) costs nothing heavy.
//
// Arithmetic keeps the wall-clock time: adding a day across a daylight-saving change lands on the
// same hour of the next day. A wall time that does not exist (inside a spring-forward gap) moves
// forward by the gap; one that exists twice resolves to the earlier instant. Dates the calendar
// cannot represent (not finite, or millions of years away) come back unchanged, and their
// components are all undefined.
class Calendar {
public:
    // Gregorian, in the default time zone and the current locale.
    Calendar();
    static Calendar current() { return Calendar(); }
    // A calendar whose time zone follows the default zone as it changes.
    static Calendar autoupdatingCurrent();

    TimeZone timeZone() const;
    void setTimeZone(const TimeZone&);
    const Locale& locale() const { return m_locale; }
    // Also takes the locale's first weekday and minimum days unless they were set explicitly.
    void setLocale(const Locale&);
    int firstWeekday() const { return m_firstWeekday; }
    // 1 = Sunday .. 7 = Saturday; other values are ignored.
    void setFirstWeekday(int);
    int minimumDaysInFirstWeek() const { return m_minimumDaysInFirstWeek; }
    void setMinimumDaysInFirstWeek(int);

    DateComponents components(CalendarUnit, Date) const;
    // The value of one unit; 0 when the date cannot be represented.
    int component(CalendarUnit, Date) const;
    // Fields out of range carry over (day 32 of January is February 1). Missing fields take their
    // smallest value (year 1, January, day 1, midnight). Nothing when no date can be made.
    std::optional<Date> dateFromComponents(const DateComponents&) const;
    // Adds each present field (years, months, weeks of year, days, hours, minutes, seconds) in
    // turn, keeping the wall-clock time for the calendar fields.
    std::optional<Date> dateByAddingComponents(const DateComponents&, Date) const;
    Date dateByAddingDays(int days, Date) const;
    Date dateByAddingWeeks(int weeks, Date) const;
    // The first instant of the date's day: local midnight, or, on a day whose midnight was skipped
    // by a daylight-saving change, the instant of that change.
    Date startOfDayForDate(Date) const;
    // The first instant of the first day (by firstWeekday) of the date's week.
    Date startOfWeekForDate(Date) const;
    bool isDateInToday(Date) const;
    bool isDate(Date, Date inSameDayAsDate) const;
    // Whole units from `from` to `to`, as the platform's components:fromDate:toDate: counts them:
    // the largest count whose addition to `from` does not pass `to` (negative when `to` is earlier).
    DateComponents components(CalendarUnit, Date from, Date to) const;
    int wholeDaysBetween(Date from, Date to) const;
    int wholeWeeksBetween(Date from, Date to) const;

    bool operator==(const Calendar&) const;

private:
    TimeZone m_timeZone;
    Locale m_locale;
    int m_firstWeekday { 1 };
    int m_minimumDaysInFirstWeek { 1 };
    bool m_weekRulesSet { false };
    bool m_followsDefaultTimeZone { false };
};

} // namespace ns
