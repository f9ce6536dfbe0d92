/*
 * Calendar arithmetic over ICU's Gregorian calendar. An operation takes a thread-owned ICU
 * calendar matching the zone and week rules, loads a date or clears the fields, computes, and
 * converts the milliseconds back to a `Date`. That ICU calendar is reused and keeps the fields of
 * the last operation, so nothing may read it before loading or clearing it. Day and week steps go
 * through wall-clock fields, hours and smaller units through elapsed seconds. Day and week starts
 * take a shortcut through integer day counts where the calendar is purely Gregorian, and ask ICU
 * for the fields otherwise.
 */
#include "ns/Calendar.h"

#include "ns/IcuSupport.h"

#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/tztrans.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <map>
#include <mutex>

namespace ns {

namespace {

    // Weekdays count from 1 = Sunday as in ICU. The defaults, Sunday and one day, are also the
    // answer for a locale whose data cannot be read.
    struct WeekRules {
        int firstWeekday { 1 };
        int minimumDays { 1 };
    };

    // The locale's week rules, read from ICU's data once per locale.
    WeekRules sharedWeekRulesForLocale(const Locale& locale)
    {
        // Guards: cache.
        static std::mutex lock;
        // Allocated once and never freed, so a call made while the process shuts down still finds
        // a live map.
        static auto* cache = new std::map<std::string, WeekRules>;
        // Held while ICU loads the data too, so threads asking for the same new locale load it
        // once.
        std::lock_guard guard(lock);
        auto found = cache->find(locale.identifier());
        if (found != cache->end())
            return found->second;
        WeekRules rules;
        UErrorCode error = U_ZERO_ERROR;
        std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(
            icu::TimeZone::getGMT()->clone(), icu::Locale(locale.identifier().c_str()), error));
        if (U_SUCCESS(error) && calendar) {
            rules.firstWeekday = calendar->getFirstDayOfWeek(error);
            rules.minimumDays = calendar->getMinimalDaysInFirstWeek();
            // A failed read or an impossible weekday drops both values together, so rules are
            // never half the locale's and half the defaults.
            if (U_FAILURE(error) || rules.firstWeekday < 1 || rules.firstWeekday > 7)
                rules = WeekRules {};
        }
        // The defaults are stored after a failure as well, so a bad locale is not tried again on
        // each call.
        cache->emplace(locale.identifier(), rules);
        return rules;
    }

    // Calendars are made per operation, nearly always for one locale: the thread's last answer spares
    // the lock and the look-up.
    WeekRules weekRulesForLocale(const Locale& locale)
    {
        // A locale's rules do not change once cached, so this copy needs no invalidation; asking
        // for another locale replaces it.
        thread_local std::optional<std::pair<std::string, WeekRules>> last;
        if (last && last->first == locale.identifier())
            return last->second;
        WeekRules rules = sharedWeekRulesForLocale(locale);
        last.emplace(locale.identifier(), rules);
        return rules;
    }

    // Making an ICU calendar loads locale and zone data; the arithmetic itself is cheap. So each thread
    // keeps a few calendars, keyed by the interned zone and the week rules, and reuses them.
    struct CachedCalendar {
        // Compared by address. Holding a share keeps the zone alive, so its address cannot be
        // taken over by a different zone while the entry exists.
        std::shared_ptr<const TimeZone::Impl> zone;
        // Zero marks an unused entry: real weekdays are 1 to 7, so the look-up cannot match an
        // entry whose calendar is still null.
        int firstWeekday { 0 };
        int minimumDays { 0 };
        std::unique_ptr<icu::GregorianCalendar> calendar;
    };

    // Entries are replaced in turn, whatever their last use: a fifth combination of zone and rules
    // evicts the first one made.
    struct CalendarCache {
        std::array<CachedCalendar, 4> entries;
        size_t nextVictim { 0 };
    };

    // The reference belongs to the calling thread's cache and must not be kept: later calls with
    // other settings may destroy the calendar behind it. The calendar still holds the time and
    // fields of its previous user.
    icu::GregorianCalendar& cachedCalendar(const TimeZone& zone, int firstWeekday, int minimumDays)
    {
        thread_local CalendarCache cache;
        for (auto& entry : cache.entries) {
            if (entry.zone == zone.impl() && entry.firstWeekday == firstWeekday && entry.minimumDays == minimumDays)
                return *entry.calendar;
        }
        auto& entry = cache.entries[cache.nextVictim];
        cache.nextVictim = (cache.nextVictim + 1) % cache.entries.size();
        UErrorCode error = U_ZERO_ERROR;
        // ICU adopts the zone it is given, hence the clone. The fixed locale does not influence
        // results, because its week rules are overwritten just below.
        auto calendar
            = std::make_unique<icu::GregorianCalendar>(zone.impl()->zone->clone(), icu::Locale("en_US"), error);
        calendar->setFirstDayOfWeek(UCalendarDaysOfWeek(firstWeekday));
        calendar->setMinimalDaysInFirstWeek(uint8_t(minimumDays));
        // Lets out-of-range fields carry over, which the day arithmetic relies on: January 32
        // becomes February 1.
        calendar->setLenient(true);
        // With clocks set back from 2:00 to 1:00, 1:30 happens twice and means the earlier one.
        calendar->setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
        // With clocks set forward from 2:00 to 3:00, the missing 2:30 is read with the offset
        // before the change and becomes 3:30.
        calendar->setSkippedWallTimeOption(UCAL_WALLTIME_LAST);
        entry.zone = zone.impl();
        entry.firstWeekday = firstWeekday;
        entry.minimumDays = minimumDays;
        entry.calendar = std::move(calendar);
        return *entry.calendar;
    }

    // Months are 0-based. The year is ICU's extended year, which runs through zero into negative
    // numbers, so no era is needed to restore it.
    struct WallTime {
        int year, month, day, hour, minute, second, millisecond;
    };

    // Loads `date` into the calendar; false when ICU cannot hold it. The fraction of a millisecond
    // that ICU's fields drop is handed back to be added to results.
    bool load(icu::Calendar& calendar, Date date, double* fraction = nullptr)
    {
        if (!isCalendarRepresentable(date))
            return false;
        double millis = icuMillis(date);
        // Rounding down, not toward zero, keeps the fraction non-negative before 1970 too: -0.25
        // ms becomes -1 with a fraction of 0.75.
        double whole = std::floor(millis);
        if (fraction)
            *fraction = millis - whole;
        UErrorCode error = U_ZERO_ERROR;
        calendar.setTime(whole, error);
        return U_SUCCESS(error);
    }

    // Expects a calendar that `load` or `setTime` has just filled. `resolve` takes the same fields
    // back.
    WallTime wallTime(icu::Calendar& calendar)
    {
        UErrorCode error = U_ZERO_ERROR;
        WallTime w {};
        w.year = calendar.get(UCAL_EXTENDED_YEAR, error);
        w.month = calendar.get(UCAL_MONTH, error);
        w.day = calendar.get(UCAL_DATE, error);
        w.hour = calendar.get(UCAL_HOUR_OF_DAY, error);
        w.minute = calendar.get(UCAL_MINUTE, error);
        w.second = calendar.get(UCAL_SECOND, error);
        w.millisecond = calendar.get(UCAL_MILLISECOND, error);
        return w;
    }

    // Resolves a wall time (fields may overflow) to an instant, with the gap and overlap rules set on
    // the calendar.
    std::optional<double> resolve(icu::Calendar& calendar, const WallTime& w)
    {
        // Without this, a weekday or week number left by an earlier operation could compete with
        // the date fields set here.
        calendar.clear();
        calendar.set(UCAL_EXTENDED_YEAR, w.year);
        calendar.set(UCAL_MONTH, w.month);
        calendar.set(UCAL_DATE, w.day);
        calendar.set(UCAL_HOUR_OF_DAY, w.hour);
        calendar.set(UCAL_MINUTE, w.minute);
        calendar.set(UCAL_SECOND, w.second);
        calendar.set(UCAL_MILLISECOND, w.millisecond);
        UErrorCode error = U_ZERO_ERROR;
        double millis = calendar.getTime(error);
        if (U_FAILURE(error) || !std::isfinite(millis))
            return std::nullopt;
        return millis;
    }

    // Adds to the day of the month and lets `resolve` carry it: January 31 plus 1 is day 32,
    // February 1, at the same wall time. Even zero days resolves the wall time anew, which moves
    // an instant in the second pass of a repeated hour to the first.
    std::optional<Date> addDays(icu::Calendar& calendar, Date date, int64_t days)
    {
        double fraction = 0;
        if (!load(calendar, date, &fraction))
            return std::nullopt;
        WallTime w = wallTime(calendar);
        int64_t day = int64_t(w.day) + days;
        // Bounds the sum to about a billion either way, so the narrowing to int below cannot
        // overflow and ICU has headroom for its own sums.
        if (day > INT32_MAX / 2 || day < INT32_MIN / 2)
            return std::nullopt;
        w.day = int(day);
        auto millis = resolve(calendar, w);
        if (!millis)
            return std::nullopt;
        return dateFromIcuMillis(*millis + fraction);
    }

    constexpr double kMillisPerDay = 86400000;

    // The local day of an instant in the calendar's zone, as a day count from 1970-01-01, and the
    // milliseconds into that day: local time is the instant plus the zone's raw and daylight offsets
    // there, just as the calendar's own fields take it. One offset look-up is much cheaper than
    // having the calendar compute every field.
    struct LocalDay {
        int64_t day;
        double millisInDay;
    };

    // Leaves the calendar's time untouched. Rounding down puts instants before local midnight in
    // the previous day: instant 0 at five hours behind GMT is -18000000 local, so day -1 and
    // 68400000 ms into it.
    std::optional<LocalDay> localDay(icu::Calendar& calendar, double millis)
    {
        int32_t raw = 0, dst = 0;
        UErrorCode error = U_ZERO_ERROR;
        calendar.getTimeZone().getOffset(millis, false, raw, dst, error);
        if (U_FAILURE(error))
            return std::nullopt;
        double local = millis + raw + dst;
        double day = std::floor(local / kMillisPerDay);
        return LocalDay { int64_t(day), local - day * kMillisPerDay };
    }

    // Local days from 1583 on: the calendar is Gregorian there, so its year, month and day follow
    // from the day count alone. (Before that it changes to the Julian calendar.)
    constexpr int64_t kFirstGregorianDay = -141349; // 1583-01-01
    // Days outside these two bounds are still handled, by the slower route through the calendar's
    // fields.
    constexpr int64_t kLastPlainDay = 2932896; // 9999-12-31

    // Year, month (0-based, as ICU counts) and day of a day count from 1970-01-01 in the proleptic
    // Gregorian calendar, over 400-year eras counted from 0000-03-01.
    WallTime civilDay(int64_t days)
    {
        // Moves the origin to 0000-03-01. Years that begin in March have the leap day at their
        // end, so it does not shift the months before it. For 1970-01-01, `days` goes from 0 to
        // 719468.
        days += 719468;
        // Integer division truncates toward zero, so negative counts are shifted first to round
        // down; the day of the era then lies in 0..146096. 719468 gives era 4 and day 135080.
        int64_t era = (days >= 0 ? days : days - 146096) / 146097;
        auto dayOfEra = unsigned(days - era * 146097);
        // Takes out the leap days before dividing by 365: one per 1460 days, put back per century,
        // and the era's own last day. 135080 - 92 + 3 - 0 = 134991, giving year 369 of the era and
        // day 306 of that year.
        unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
        unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
        // From March on, month lengths repeat in groups of five totalling 153 days. Day 306 gives
        // shifted month 10, January, whose first day is also 306, so the day of the month is 1.
        unsigned shiftedMonth = (5 * dayOfYear + 2) / 153; // 0 = March
        int day = int(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
        int month = shiftedMonth < 10 ? int(shiftedMonth) + 2 : int(shiftedMonth) - 10;
        // January and February close a March-based year but belong to the next civil one: 369 + 4
        // * 400 + 1 = 1970.
        int year = int(int64_t(yearOfEra) + era * 400 + (month <= 1));
        return { year, month, day, 0, 0, 0, 0 };
    }

    // `day` may be zero or negative, as when a week began in the previous month; `resolve` carries
    // it.
    std::optional<Date> startOfDay(icu::Calendar& calendar, const TimeZone& zone, int year, int month, int day)
    {
        auto millis = resolve(calendar, { year, month, day, 0, 0, 0, 0 });
        if (!millis)
            return std::nullopt;
        // Nearly always the resolved instant is that day's midnight, which its offset shows.
        if (auto local = localDay(calendar, *millis); local && local->millisInDay < 1000)
            return dateFromIcuMillis(*millis);
        // The same test by the calendar's own fields, reached when the offset look-up failed or
        // did not show midnight.
        UErrorCode error = U_ZERO_ERROR;
        calendar.setTime(*millis, error);
        if (calendar.get(UCAL_HOUR_OF_DAY, error) == 0 && calendar.get(UCAL_MINUTE, error) == 0
            && calendar.get(UCAL_SECOND, error) == 0)
            return dateFromIcuMillis(*millis);
        // Midnight fell into a gap: the day begins with the change of offset that skipped it.
        int wantedYear = calendar.get(UCAL_EXTENDED_YEAR, error);
        // A skipped midnight resolves forward by the length of the gap, here still within the
        // wanted day, so its year and day number identify that day.
        int wantedDay = calendar.get(UCAL_DAY_OF_YEAR, error);
        auto* basic = dynamic_cast<const icu::BasicTimeZone*>(zone.impl()->zone.get());
        icu::TimeZoneTransition transition;
        // The search includes the resolved instant itself: a gap from 0:00 to 1:00 resolves
        // midnight to 1:00, exactly the change. A gap from 23:30 to 0:30 resolves it to 1:00
        // although the day began at 0:30, so the change has to be looked up.
        if (basic && basic->getPreviousTransition(*millis, true, transition)) {
            calendar.setTime(transition.getTime(), error);
            // Accepts the change only if it lies on the wanted day; an older one has nothing to do
            // with this midnight.
            if (U_SUCCESS(error) && calendar.get(UCAL_EXTENDED_YEAR, error) == wantedYear
                && calendar.get(UCAL_DAY_OF_YEAR, error) == wantedDay)
                return dateFromIcuMillis(transition.getTime());
        }
        return dateFromIcuMillis(*millis);
    }

    // ICU changes this number at local midnight, so two instants have equal numbers when they fall
    // on the same local day.
    std::optional<int64_t> julianDay(icu::Calendar& calendar, Date date)
    {
        if (!load(calendar, date))
            return std::nullopt;
        UErrorCode error = U_ZERO_ERROR;
        int day = calendar.get(UCAL_JULIAN_DAY, error);
        if (U_FAILURE(error))
            return std::nullopt;
        return day;
    }

    // The largest count of `unitDays`-day steps whose addition to `from` does not pass `to` (toward
    // zero when `to` is earlier). The local day numbers give the answer to within one step; adding
    // decides the rest, since a time of day later in `from` than in `to` loses the last step.
    int wholeStepsBetween(icu::Calendar& calendar, Date from, Date to, int unitDays)
    {
        auto a = julianDay(calendar, from);
        auto b = julianDay(calendar, to);
        if (!a || !b)
            return 0;
        // From Monday 10:00 to Wednesday 9:00 this is 2, but two days added give Wednesday 10:00,
        // past the end, so the loop below settles on 1.
        int64_t steps = (*b - *a) / unitDays;
        // A step that cannot be computed counts as passing, so the searches stop at the edge of
        // what the calendar can represent.
        auto passes = [&](int64_t n) {
            auto moved = addDays(calendar, from, n * unitDays);
            if (!moved)
                return true;
            return to >= from ? *moved > to : *moved < to;
        };
        if (to >= from) {
            while (steps > 0 && passes(steps))
                --steps;
            while (!passes(steps + 1))
                ++steps;
        } else {
            while (steps < 0 && passes(steps))
                ++steps;
            while (!passes(steps - 1))
                --steps;
        }
        return int(std::clamp<int64_t>(steps, INT32_MIN, INT32_MAX));
    }

} // namespace

// Takes the default zone and current locale as they are now. The week rules count as not set
// explicitly, so `setLocale` may still replace them.
Calendar::Calendar()
    : m_timeZone(TimeZone::defaultTimeZone())
    , m_locale(Locale::current())
{
    WeekRules rules = weekRulesForLocale(m_locale);
    m_firstWeekday = rules.firstWeekday;
    m_minimumDaysInFirstWeek = rules.minimumDays;
}

// Only the time zone is followed; the locale and its week rules stay as they were at creation.
Calendar Calendar::autoupdatingCurrent()
{
    Calendar calendar;
    calendar.m_followsDefaultTimeZone = true;
    return calendar;
}

// A following calendar asks for the default zone on each call, so an operation has to fetch it
// once and keep that copy to stay consistent.
TimeZone Calendar::timeZone() const { return m_followsDefaultTimeZone ? TimeZone::defaultTimeZone() : m_timeZone; }

void Calendar::setTimeZone(const TimeZone& zone)
{
    m_timeZone = zone;
    m_followsDefaultTimeZone = false;
}

// One flag covers both week rules: after either has been set explicitly, a new locale changes
// neither.
void Calendar::setLocale(const Locale& locale)
{
    m_locale = locale;
    if (m_weekRulesSet)
        return;
    WeekRules rules = weekRulesForLocale(locale);
    m_firstWeekday = rules.firstWeekday;
    m_minimumDaysInFirstWeek = rules.minimumDays;
}

// A rejected value does not count as set either, so the locale's rules still apply.
void Calendar::setFirstWeekday(int weekday)
{
    if (weekday < 1 || weekday > 7)
        return;
    m_firstWeekday = weekday;
    m_weekRulesSet = true;
}

// How many days of the new year its first week must have. With weeks from Monday and a minimum of
// 4, a year starting on Friday has only three days in that week, so they belong to the last week
// of the year before.
void Calendar::setMinimumDaysInFirstWeek(int days)
{
    if (days < 1 || days > 7)
        return;
    m_minimumDaysInFirstWeek = days;
    m_weekRulesSet = true;
}

// Declares `zone` and `calendar` in the calling method. Use it once per operation, so that all its
// steps share one zone even if the default changes meanwhile.
#define NS_CALENDAR()                                                                                                  \
    TimeZone zone = timeZone();                                                                                        \
    icu::GregorianCalendar& calendar = cachedCalendar(zone, m_firstWeekday, m_minimumDaysInFirstWeek)

DateComponents Calendar::components(CalendarUnit units, Date date) const
{
    NS_CALENDAR();
    DateComponents out;
    if (!load(calendar, date))
        return out;
    UErrorCode error = U_ZERO_ERROR;
    // `error` is shared by all fields: once one read fails, the later ones stay undefined as well.
    auto field = [&](CalendarUnit unit, UCalendarDateFields f, std::optional<int>& target, int adjust = 0) {
        if (hasUnit(units, unit)) {
            int value = calendar.get(f, error);
            if (U_SUCCESS(error))
                target = value + adjust;
        }
    };
    field(CalendarUnit::Era, UCAL_ERA, out.era);
    // The year within the era, unlike the extended year used for wall times: the year before 1 is
    // year 1 of era 0.
    field(CalendarUnit::Year, UCAL_YEAR, out.year);
    field(CalendarUnit::Month, UCAL_MONTH, out.month, 1);
    field(CalendarUnit::Day, UCAL_DATE, out.day);
    field(CalendarUnit::Hour, UCAL_HOUR_OF_DAY, out.hour);
    field(CalendarUnit::Minute, UCAL_MINUTE, out.minute);
    field(CalendarUnit::Second, UCAL_SECOND, out.second);
    field(CalendarUnit::Weekday, UCAL_DAY_OF_WEEK, out.weekday);
    field(CalendarUnit::WeekdayOrdinal, UCAL_DAY_OF_WEEK_IN_MONTH, out.weekdayOrdinal);
    field(CalendarUnit::WeekOfMonth, UCAL_WEEK_OF_MONTH, out.weekOfMonth);
    field(CalendarUnit::WeekOfYear, UCAL_WEEK_OF_YEAR, out.weekOfYear);
    // Pairs with the week number, since the days around New Year can belong to a week of the
    // neighbouring year.
    field(CalendarUnit::YearForWeekOfYear, UCAL_YEAR_WOY, out.yearForWeekOfYear);
    return out;
}

// Meant for a single unit. Given a combination, it answers the first in the order listed here:
// month and day together answer the month.
int Calendar::component(CalendarUnit unit, Date date) const
{
    DateComponents c = components(unit, date);
    for (auto* value : { &c.era, &c.year, &c.month, &c.day, &c.hour, &c.minute, &c.second, &c.weekday,
             &c.weekdayOrdinal, &c.weekOfMonth, &c.weekOfYear, &c.yearForWeekOfYear }) {
        if (*value)
            return **value;
    }
    return 0;
}

std::optional<Date> Calendar::dateFromComponents(const DateComponents& c) const
{
    NS_CALENDAR();
    // ICU's lenient arithmetic is exact for fields well inside int32; beyond that nothing sensible
    // can come out.
    for (auto* value : { &c.era, &c.year, &c.month, &c.day, &c.hour, &c.minute, &c.second, &c.weekday,
             &c.weekdayOrdinal, &c.weekOfMonth, &c.weekOfYear, &c.yearForWeekOfYear }) {
        if (*value && (**value > 100000000 || **value < -100000000))
            return std::nullopt;
    }
    // With one of these present, a missing month or day is left unset instead of defaulting to
    // January 1, so that the week fields choose the day.
    bool weekBased = c.weekOfYear || c.weekOfMonth || c.weekday || c.weekdayOrdinal;
    calendar.clear();
    if (c.era)
        calendar.set(UCAL_ERA, *c.era);
    // A plain year takes precedence over the week-based one when both are given.
    if (c.yearForWeekOfYear && !c.year)
        calendar.set(UCAL_YEAR_WOY, *c.yearForWeekOfYear);
    else
        calendar.set(UCAL_YEAR, c.year.value_or(1));
    // ICU counts months from 0; month 13 becomes 12 and carries into January of the next year.
    if (c.month || !weekBased)
        calendar.set(UCAL_MONTH, c.month.value_or(1) - 1);
    if (c.day || !weekBased)
        calendar.set(UCAL_DATE, c.day.value_or(1));
    // When fields disagree, ICU lets the most recently set ones decide, so the order of these
    // calls affects the result.
    if (c.weekOfYear)
        calendar.set(UCAL_WEEK_OF_YEAR, *c.weekOfYear);
    if (c.weekOfMonth)
        calendar.set(UCAL_WEEK_OF_MONTH, *c.weekOfMonth);
    if (c.weekday)
        calendar.set(UCAL_DAY_OF_WEEK, *c.weekday);
    if (c.weekdayOrdinal)
        calendar.set(UCAL_DAY_OF_WEEK_IN_MONTH, *c.weekdayOrdinal);
    calendar.set(UCAL_HOUR_OF_DAY, c.hour.value_or(0));
    calendar.set(UCAL_MINUTE, c.minute.value_or(0));
    calendar.set(UCAL_SECOND, c.second.value_or(0));
    calendar.set(UCAL_MILLISECOND, 0);
    UErrorCode error = U_ZERO_ERROR;
    double millis = calendar.getTime(error);
    if (U_FAILURE(error) || !std::isfinite(millis))
        return std::nullopt;
    return dateFromIcuMillis(millis);
}

// Goes from the largest unit to the smallest, and the order matters: January 31 plus a month and a
// day is first held at February 28 in a common year, then becomes March 1. Any step that fails
// makes the whole result nothing.
std::optional<Date> Calendar::dateByAddingComponents(const DateComponents& c, Date date) const
{
    NS_CALENDAR();
    if (!isCalendarRepresentable(date))
        return std::nullopt;
    Date result = date;
    // Each call reloads the running result, because ICU adds to the time the calendar holds, and
    // puts back the fraction that loading dropped.
    auto addField = [&](UCalendarDateFields field, int amount) -> bool {
        double fraction = 0;
        if (!load(calendar, result, &fraction))
            return false;
        UErrorCode error = U_ZERO_ERROR;
        calendar.add(field, amount, error);
        double millis = calendar.getTime(error);
        if (U_FAILURE(error))
            return false;
        result = dateFromIcuMillis(millis + fraction);
        return true;
    };
    if (c.era && *c.era && !addField(UCAL_ERA, *c.era))
        return std::nullopt;
    if (c.year && *c.year && !addField(UCAL_YEAR, *c.year))
        return std::nullopt;
    if (c.month && *c.month && !addField(UCAL_MONTH, *c.month))
        return std::nullopt;
    // Weeks and weekdays are added as plain days in a single step, in 64 bits so that large counts
    // do not overflow.
    int64_t days = int64_t(c.weekOfYear.value_or(0)) * 7 + c.day.value_or(0) + int64_t(c.weekday.value_or(0));
    // Skipped at zero because even that would resolve the wall time again and could move a time in
    // a repeated hour.
    if (days) {
        auto moved = addDays(calendar, result, days);
        if (!moved)
            return std::nullopt;
        result = *moved;
    }
    // Elapsed time, not wall time: across a spring change of one hour, 24 hours land an hour later
    // on the clock, while one day keeps the hour.
    double seconds = double(c.hour.value_or(0)) * 3600 + double(c.minute.value_or(0)) * 60 + c.second.value_or(0);
    result = result.addingTimeInterval(seconds);
    if (!isCalendarRepresentable(result))
        return std::nullopt;
    return result;
}

Date Calendar::dateByAddingDays(int days, Date date) const
{
    NS_CALENDAR();
    return addDays(calendar, date, days).value_or(date);
}

// Widened before multiplying, since seven times a large int would overflow. A sum out of range
// gives the date back unchanged.
Date Calendar::dateByAddingWeeks(int weeks, Date date) const
{
    NS_CALENDAR();
    return addDays(calendar, date, int64_t(weeks) * 7).value_or(date);
}

Date Calendar::startOfDayForDate(Date date) const
{
    NS_CALENDAR();
    if (!isCalendarRepresentable(date))
        return date;
    if (auto local = localDay(calendar, std::floor(icuMillis(date)));
        local && local->day >= kFirstGregorianDay && local->day <= kLastPlainDay) {
        WallTime w = civilDay(local->day);
        return startOfDay(calendar, zone, w.year, w.month, w.day).value_or(date);
    }
    // Reached for days before 1583 or after 9999, or when the offset look-up failed.
    if (!load(calendar, date))
        return date;
    WallTime w = wallTime(calendar);
    return startOfDay(calendar, zone, w.year, w.month, w.day).value_or(date);
}

Date Calendar::startOfWeekForDate(Date date) const
{
    NS_CALENDAR();
    if (!isCalendarRepresentable(date))
        return date;
    if (auto local = localDay(calendar, std::floor(icuMillis(date)));
        local && local->day >= kFirstGregorianDay && local->day <= kLastPlainDay) {
        // 1970-01-01 was a Thursday (5, counting Sunday as 1).
        int weekday = int((local->day % 7 + 7 + 4) % 7) + 1;
        // Days since the week began, 0 to 6: for a Sunday (1) in weeks starting Monday (2), (1 - 2
        // + 7) % 7 = 6.
        int back = (weekday - m_firstWeekday + 7) % 7;
        WallTime w = civilDay(local->day);
        return startOfDay(calendar, zone, w.year, w.month, w.day - back).value_or(date);
    }
    if (!load(calendar, date))
        return date;
    UErrorCode error = U_ZERO_ERROR;
    int weekday = calendar.get(UCAL_DAY_OF_WEEK, error);
    int back = (weekday - m_firstWeekday + 7) % 7;
    WallTime w = wallTime(calendar);
    return startOfDay(calendar, zone, w.year, w.month, w.day - back).value_or(date);
}

// A date that cannot be represented shares a day with nothing, not even itself.
bool Calendar::isDate(Date a, Date b) const
{
    NS_CALENDAR();
    auto dayA = julianDay(calendar, a);
    auto dayB = julianDay(calendar, b);
    return dayA && dayB && *dayA == *dayB;
}

bool Calendar::isDateInToday(Date date) const { return isDate(date, Date::now()); }

// Each requested unit is counted from a cursor that then moves by that count, so smaller units see
// only the remainder: January 15 to March 20 in months and days gives 2, moves to March 15, then
// gives 5. A unit not requested flows into the next smaller one.
DateComponents Calendar::components(CalendarUnit units, Date from, Date to) const
{
    NS_CALENDAR();
    DateComponents out;
    if (!isCalendarRepresentable(from) || !isCalendarRepresentable(to))
        return out;
    Date cursor = from;
    auto difference = [&](UCalendarDateFields field, std::optional<int>& target) {
        double fraction = 0;
        if (!load(calendar, cursor, &fraction))
            return;
        UErrorCode error = U_ZERO_ERROR;
        // Also moves the calendar forward by the units it counted, which is why its time
        // afterwards is the new cursor.
        int n = calendar.fieldDifference(icuMillis(to), field, error);
        if (U_FAILURE(error))
            return;
        target = n;
        cursor = dateFromIcuMillis(calendar.getTime(error) + fraction);
    };
    if (hasUnit(units, CalendarUnit::Era))
        difference(UCAL_ERA, out.era);
    if (hasUnit(units, CalendarUnit::Year))
        difference(UCAL_YEAR, out.year);
    if (hasUnit(units, CalendarUnit::Month))
        difference(UCAL_MONTH, out.month);
    if (hasUnit(units, CalendarUnit::WeekOfYear)) {
        int weeks = wholeStepsBetween(calendar, cursor, to, 7);
        out.weekOfYear = weeks;
        // Moves by the same addition that the count was tested with, so the cursor does not pass
        // `to`.
        cursor = addDays(calendar, cursor, int64_t(weeks) * 7).value_or(cursor);
    }
    if (hasUnit(units, CalendarUnit::Day)) {
        int days = wholeStepsBetween(calendar, cursor, to, 1);
        out.day = days;
        cursor = addDays(calendar, cursor, days).value_or(cursor);
    }
    double rest = to.timeIntervalSinceDate(cursor);
    auto take = [&](CalendarUnit unit, double size, std::optional<int>& target) {
        if (!hasUnit(units, unit))
            return;
        // Truncation makes counts negative when `to` is earlier. 3725 seconds give 1 hour, 2
        // minutes and 5 seconds; without hours requested, 62 minutes and 5 seconds.
        double n = std::trunc(rest / size);
        target = int(std::clamp(n, double(INT32_MIN), double(INT32_MAX)));
        // Subtracts the unclamped count, so the smaller units stay right even when this one was
        // limited to the int range.
        rest -= n * size;
    };
    take(CalendarUnit::Hour, 3600, out.hour);
    take(CalendarUnit::Minute, 60, out.minute);
    take(CalendarUnit::Second, 1, out.second);
    return out;
}

int Calendar::wholeDaysBetween(Date from, Date to) const
{
    NS_CALENDAR();
    return wholeStepsBetween(calendar, from, to, 1);
}

int Calendar::wholeWeeksBetween(Date from, Date to) const
{
    NS_CALENDAR();
    return wholeStepsBetween(calendar, from, to, 7);
}

// A calendar that follows the default zone differs from one fixed to that same zone, since they
// part when the default changes. Whether the week rules were set explicitly is not compared.
bool Calendar::operator==(const Calendar& other) const
{
    return timeZone() == other.timeZone() && m_locale == other.m_locale && m_firstWeekday == other.m_firstWeekday
        && m_minimumDaysInFirstWeek == other.m_minimumDaysInFirstWeek
        && m_followsDefaultTimeZone == other.m_followsDefaultTimeZone;
}

} // namespace ns
