/*
 * Checks ns::Calendar first against dates computed by a Python script and then against cases
 * worked out by hand. oracle() runs the script in one of three modes and splits its output into
 * tagged lines; each CalendarOracle test builds a calendar for the line's zone, repeats the
 * calculation and compares. The position of each number in a line is an agreement between script
 * and tests, so both must change together. Instants cross that border as whole Unix seconds
 * through unix() and unixOf(). The tests that replace the default time zone or the clock hold a
 * test::ScopedProcessState while they do so.
 */
#include "ns/Calendar.h"

#include "ns/Clock.h"

#include "support/ScopedProcessState.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>

namespace {

// The oracle: Python's zoneinfo over the system's tz database. Wall-clock arithmetic is done on
// naive local times and resolved with fold=0 (a skipped time moves forward by the gap, a repeated
// one takes the earlier instant); start of day is found by scanning, whole-unit differences by
// counting. None of it shares code or data with ICU.
const char* kOracle = R"PY(
import sys, random
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

mode = sys.argv[1]
zones = ["UTC", "Asia/Shanghai", "Europe/Berlin", "America/New_York", "America/Sao_Paulo"]
rng = random.Random(20140901)

def local(t, z):
    return datetime.fromtimestamp(t, z)

def resolve(naive, z):
    return int(naive.replace(tzinfo=z, fold=0).timestamp())

def add_days(t, n, z):
    return resolve(local(t, z).replace(tzinfo=None) + timedelta(days=n), z)

def start_of_day_of(d, z):
    # The first instant whose local date is d. Offsets change on quarter hours here.
    guess = int(datetime(d.year, d.month, d.day, tzinfo=timezone.utc).timestamp())
    x = guess - 30 * 3600
    while local(x, z).date() < d:
        x += 900
    return x

def week_start_day(d, first):  # first: 1 = Sunday .. 7 = Saturday
    weekday = d.isoweekday() % 7 + 1
    return d - timedelta(days=(weekday - first) % 7)

def week_of_year(d, first, min_days):
    def week1(year):
        jan1 = datetime(year, 1, 1).date()
        start = week_start_day(jan1, first)
        return start if 7 - (jan1 - start).days >= min_days else start + timedelta(days=7)
    y = d.year
    if d >= week1(y + 1):
        y += 1
    elif d < week1(y):
        y -= 1
    return (d - week1(y)).days // 7 + 1, y

def whole(t1, t2, unit, z):
    n = 0
    if t2 >= t1:
        while add_days(t1, (n + 1) * unit, z) <= t2:
            n += 1
    else:
        while add_days(t1, (n - 1) * unit, z) >= t2:
            n -= 1
    return n

def probes(z):
    walls = []
    for year in (2014, 2021, 2026):
        for month, day in ((3, 8), (3, 9), (3, 29), (3, 30), (3, 31), (10, 25), (10, 26), (10, 27), (11, 1), (11, 2), (11, 7)):
            for hour, minute in ((0, 0), (0, 30), (1, 30), (2, 30), (3, 30), (12, 0), (23, 30)):
                walls.append(datetime(year, month, day, hour, minute))
        for delta in range(-4, 5):
            walls.append(datetime(year, 12, 31, 18, 15) + timedelta(days=delta))
            walls.append(datetime(year, 12, 31, 0, 0) + timedelta(days=delta))
    for wall in ((2018, 11, 3, 12), (2018, 11, 4, 0), (2018, 11, 4, 12), (2018, 11, 10, 9), (2019, 2, 16, 23), (2019, 2, 17, 12), (2001, 1, 1, 0),
                 (1969, 12, 29, 12), (1970, 1, 1, 0), (2100, 2, 28, 23), (2100, 3, 1, 0), (2400, 2, 29, 5), (9000, 6, 15, 1)):
        walls.append(datetime(*wall))
    ts = sorted({resolve(w, z) for w in walls})
    ts += [rng.randrange(946684800, 1893456000) for _ in range(40)]
    return ts

out = []
for name in zones:
    z = ZoneInfo(name)
    for t in probes(z):
        l = local(t, z)
        if mode == "components":
            out.append("C %s %d %d %d %d %d %d %d %d" % (name, t, l.year, l.month, l.day, l.hour, l.minute, l.second, l.isoweekday() % 7 + 1))
            for first, min_days in ((2, 4), (1, 1), (2, 1)):
                w, y = week_of_year(l.date(), first, min_days)
                out.append("W %s %d %d %d %d %d" % (name, t, first, min_days, w, y))
        elif mode == "starts":
            out.append("SD %s %d %d" % (name, t, start_of_day_of(l.date(), z)))
            for first in (2, 1):
                out.append("SW %s %d %d %d" % (name, t, first, start_of_day_of(week_start_day(l.date(), first), z)))
        elif mode == "arithmetic":
            for n in (1, -1, 2, 30, -45):
                out.append("AD %s %d %d %d" % (name, t, n, add_days(t, n, z)))
            for n in (1, -1, 4, 52, -3):
                out.append("AW %s %d %d %d" % (name, t, n, add_days(t, 7 * n, z)))
            for t2 in (t + 7 * 86400 - 3600, t + 7 * 86400, t + 7 * 86400 + 3600, t + 13 * 86400 + 7200, t - 7 * 86400 + 1800, t - 20 * 86400, t + 400 * 86400 - 60, t + 3600):
                out.append("DD %s %d %d %d" % (name, t, t2, whole(t, t2, 1, z)))
                out.append("DW %s %d %d %d" % (name, t, t2, whole(t, t2, 7, z)))
print("\n".join(out))
)PY";

// One line of script output. The first number is the Unix time being probed. After it come the
// date fields for C; first weekday, minimum days, week and year for W; the start for SD; first
// weekday and start for SW; the amount and result for AD and AW; and the second time and count for
// DD and DW.
struct OracleLine {
    std::string tag;
    std::string zone;
    std::vector<long long> numbers;
};

// Zone names contain no spaces, so plain extraction splits a line, and the numbers end where
// extraction fails. Bad output gives few or useless lines rather than an error, which is why each
// caller first asserts a minimum count.
std::vector<OracleLine> oracle(const std::string& mode)
{
    std::istringstream in(test::python(kOracle, { mode }));
    std::vector<OracleLine> lines;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        OracleLine l;
        fields >> l.tag >> l.zone;
        long long n;
        while (fields >> n)
            l.numbers.push_back(n);
        lines.push_back(std::move(l));
    }
    return lines;
}

ns::Date unix(long long seconds) { return ns::Date::fromTimeIntervalSince1970(double(seconds)); }

// Rounds instead of truncating, so that a tiny floating-point error from changing epochs, such as
// 1399999999.9999998, still compares as 1400000000.
long long unixOf(ns::Date date) { return std::llround(date.timeIntervalSince1970()); }

// Sets both week rules explicitly so that results do not depend on the current locale. The zone
// check is an EXPECT because an ASSERT cannot be used in a function that returns a value; with an
// unknown zone the test fails but the calendar keeps its own zone.
ns::Calendar calendarIn(const std::string& zone, int firstWeekday = 1, int minimumDays = 1)
{
    ns::Calendar calendar;
    auto tz = ns::TimeZone::named(zone);
    EXPECT_TRUE(tz.has_value()) << zone;
    if (tz)
        calendar.setTimeZone(*tz);
    calendar.setFirstWeekday(firstWeekday);
    calendar.setMinimumDaysInFirstWeek(minimumDays);
    return calendar;
}

// Values are stored as given, even out of range, since the overflow test relies on passing day 32
// or month 13.
ns::DateComponents ymd(int year, int month, int day, int hour = 0, int minute = 0)
{
    ns::DateComponents c;
    c.year = year;
    c.month = month;
    c.day = day;
    c.hour = hour;
    c.minute = minute;
    return c;
}

// Despite the name, weekday 1 is Sunday, and which week is meant depends on the calendar's own
// week rules.
ns::DateComponents isoWeekday(int yearForWeekOfYear, int weekOfYear, int weekday)
{
    ns::DateComponents c;
    c.yearForWeekOfYear = yearForWeekOfYear;
    c.weekOfYear = weekOfYear;
    c.weekday = weekday;
    return c;
}

// Leaves the other fields unset, so adding the result moves the date by days alone.
ns::DateComponents days(int n)
{
    ns::DateComponents c;
    c.day = n;
    return c;
}

std::string trace(const OracleLine& l)
{
    std::string out = l.tag + " " + l.zone;
    for (auto n : l.numbers)
        out += " " + std::to_string(n);
    return out;
}

TEST(CalendarOracle, ComponentsAndWeekNumbers)
{
    auto lines = oracle("components");
    ASSERT_GT(lines.size(), 1000u);
    using U = ns::CalendarUnit;
    for (auto& l : lines) {
        SCOPED_TRACE(trace(l));
        if (l.tag == "C") {
            auto c = calendarIn(l.zone).components(
                U::Year | U::Month | U::Day | U::Hour | U::Minute | U::Second | U::Weekday, unix(l.numbers[0]));
            // The fields are optional, and an empty optional equals no number, so a requested unit
            // that was not filled in fails here too.
            EXPECT_EQ(c.year, l.numbers[1]);
            EXPECT_EQ(c.month, l.numbers[2]);
            EXPECT_EQ(c.day, l.numbers[3]);
            EXPECT_EQ(c.hour, l.numbers[4]);
            EXPECT_EQ(c.minute, l.numbers[5]);
            EXPECT_EQ(c.second, l.numbers[6]);
            EXPECT_EQ(c.weekday, l.numbers[7]);
            // Units that were not asked for must stay unset.
            EXPECT_FALSE(c.weekOfYear.has_value());
        } else {
            // The week rules decide both week and year. Saturday 2022-01-01 is in week 52 of 2021
            // with Monday first and four days minimum, as only two days of that week lie in 2022,
            // but in week 1 of 2022 with Sunday first and one day minimum.
            auto c = calendarIn(l.zone, int(l.numbers[1]), int(l.numbers[2]))
                         .components(U::WeekOfYear | U::YearForWeekOfYear, unix(l.numbers[0]));
            EXPECT_EQ(c.weekOfYear, l.numbers[3]);
            EXPECT_EQ(c.yearForWeekOfYear, l.numbers[4]);
        }
    }
}

TEST(CalendarOracle, StartOfDayAndWeek)
{
    auto lines = oracle("starts");
    ASSERT_GT(lines.size(), 1000u);
    for (auto& l : lines) {
        SCOPED_TRACE(trace(l));
        if (l.tag == "SD") {
            // A day need not start at 00:00. In America/Sao_Paulo the clocks skipped that hour on
            // 2018-11-04, one of the probed days, so it starts at 01:00.
            EXPECT_EQ(unixOf(calendarIn(l.zone).startOfDayForDate(unix(l.numbers[0]))), l.numbers[1]);
        } else {
            auto calendar = calendarIn(l.zone, int(l.numbers[1]));
            // The minimum days setting does not matter here: it changes the number of a week, not
            // the day it starts on.
            EXPECT_EQ(unixOf(calendar.startOfWeekForDate(unix(l.numbers[0]))), l.numbers[2]);
        }
    }
}

TEST(CalendarOracle, AddingAndCountingDaysAndWeeks)
{
    auto lines = oracle("arithmetic");
    ASSERT_GT(lines.size(), 5000u);
    for (auto& l : lines) {
        SCOPED_TRACE(trace(l));
        auto calendar = calendarIn(l.zone, 2, 4);
        ns::Date from = unix(l.numbers[0]);
        if (l.tag == "AD") {
            // A day is a calendar day, not 86400 seconds. From noon on 2014-03-29 in Berlin, one
            // day later is only 82800 seconds away, because an hour is skipped that night. The
            // general component route below has to agree.
            EXPECT_EQ(unixOf(calendar.dateByAddingDays(int(l.numbers[1]), from)), l.numbers[2]);
            EXPECT_EQ(unixOf(*calendar.dateByAddingComponents(days(int(l.numbers[1])), from)), l.numbers[2]);
        } else if (l.tag == "AW") {
            EXPECT_EQ(unixOf(calendar.dateByAddingWeeks(int(l.numbers[1]), from)), l.numbers[2]);
        } else if (l.tag == "DD") {
            // Only completed days count, toward zero in both directions. A span of seven times
            // 86400 seconds less one hour is normally 6 days, but 7 when a skipped hour falls
            // inside it; the probes an hour either side of a week are there for this.
            EXPECT_EQ(calendar.wholeDaysBetween(from, unix(l.numbers[1])), l.numbers[2]);
            EXPECT_EQ(calendar.components(ns::CalendarUnit::Day, from, unix(l.numbers[1])).day, l.numbers[2]);
        } else {
            // Going back 20 days gives -2 weeks, not -3, since the third week is not complete.
            EXPECT_EQ(calendar.wholeWeeksBetween(from, unix(l.numbers[1])), l.numbers[2]);
        }
    }
}

TEST(Calendar, DateFromComponentsCarriesOverflow)
{
    auto calendar = calendarIn("Europe/Berlin");
    // Converts the date back to Berlin wall time and compares text, so a failure shows the date
    // that came out. The assertion leaves only this lambda, and later checks still run.
    auto check = [&](ns::DateComponents c, const char* expected) {
        auto date = calendar.dateFromComponents(c);
        ASSERT_TRUE(date.has_value());
        auto back = calendar.components(ns::CalendarUnit::Year | ns::CalendarUnit::Month | ns::CalendarUnit::Day
                | ns::CalendarUnit::Hour | ns::CalendarUnit::Minute,
            *date);
        char text[64];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", *back.year, *back.month, *back.day, *back.hour,
            *back.minute);
        EXPECT_STREQ(text, expected);
    };
    check(ymd(2014, 1, 32), "2014-02-01 00:00");
    // Day 61 of December is 31 days of December plus 30, so it lands on January 30 of the next
    // year.
    check(ymd(2014, 12, 31 + 30), "2015-01-30 00:00");
    check(ymd(2014, 13, 1), "2015-01-01 00:00");
    check(ymd(2014, 3, 0), "2014-02-28 00:00");
    // Hour 25 carries to 01:00 on the next day, and 61 minutes more make 02:01.
    check(ymd(2014, 3, 1, 25, 61), "2014-03-02 02:01");
    // 02:30 does not exist on 2014-03-30 in Berlin: it moves forward by the hour that was skipped.
    check(ymd(2014, 3, 30, 2, 30), "2014-03-30 03:30");
    // 2015-01-01 is a Thursday. With Sunday first and one day enough, week 1 is the week around
    // it, and its Sunday is 2014-12-28.
    check(isoWeekday(2015, 1, 1), "2014-12-28 00:00");

    // With Monday first and four days minimum, week 1 of 2015 starts on 2014-12-29, which is
    // weekday 2.
    auto monday = calendarIn("Europe/Berlin", 2, 4);
    auto isoWeek = monday.dateFromComponents(isoWeekday(2015, 1, 2));
    ASSERT_TRUE(isoWeek.has_value());
    EXPECT_EQ(unixOf(*isoWeek), unixOf(*monday.dateFromComponents(ymd(2014, 12, 29))));

    // A year too far away must give no date at all rather than a wrapped or clamped one.
    EXPECT_FALSE(calendar.dateFromComponents(ymd(2000000000, 1, 1)).has_value());
}

TEST(Calendar, UnrepresentableDatesComeBackUnchanged)
{
    auto calendar = calendarIn("America/New_York");
    // 1e300 is finite, so a check for NaN and infinity alone would let it through.
    for (double seconds : { std::nan(""), HUGE_VAL, -HUGE_VAL, 1e300 }) {
        ns::Date date(seconds);
        EXPECT_EQ(calendar.components(ns::CalendarUnit::Year | ns::CalendarUnit::Day, date), ns::DateComponents {});
        // component() returns a plain number and has no way to say "unset", so it answers 0.
        EXPECT_EQ(calendar.component(ns::CalendarUnit::Year, date), 0);
        // NaN is not equal to itself, so an unchanged NaN has to be recognized with isnan.
        auto same = [&](ns::Date d) {
            return std::isnan(seconds) ? std::isnan(d.timeIntervalSinceReferenceDate()) : d == date;
        };
        EXPECT_TRUE(same(calendar.dateByAddingDays(1, date)));
        EXPECT_TRUE(same(calendar.startOfDayForDate(date)));
        EXPECT_TRUE(same(calendar.startOfWeekForDate(date)));
        EXPECT_EQ(calendar.wholeDaysBetween(date, ns::Date(0)), 0);
        EXPECT_FALSE(calendar.dateByAddingComponents(days(1), date).has_value());
        // Even compared with itself, such a date falls on no day, so the answer is false.
        EXPECT_FALSE(calendar.isDate(date, date));
    }
}

TEST(Calendar, SettingsAndLocaleWeekRules)
{
    // Set before the calendar is constructed, because a new calendar takes its week rules from the
    // current locale.
    ns::Locale::setCurrent(ns::Locale("de_DE"));
    ns::Calendar german;
    EXPECT_EQ(german.firstWeekday(), 2);
    EXPECT_EQ(german.minimumDaysInFirstWeek(), 4);
    // Weekdays run from 1 to 7, so 0 is ignored and the earlier value stays.
    german.setFirstWeekday(0);
    EXPECT_EQ(german.firstWeekday(), 2);
    german.setFirstWeekday(1);
    german.setLocale(ns::Locale("fr_FR"));
    // A first weekday set by hand outlives a change of locale: French weeks start on Monday, which
    // would be 2.
    EXPECT_EQ(german.firstWeekday(), 1);

    // Nothing is set by hand here, so the rules taken from de_DE give way to those of en_US.
    ns::Calendar american;
    american.setLocale(ns::Locale("en_US"));
    EXPECT_EQ(american.firstWeekday(), 1);
    EXPECT_EQ(american.minimumDaysInFirstWeek(), 1);
}

TEST(Calendar, AutoupdatingCalendarFollowsTheDefaultZone)
{
    // Has to come before the default zone is changed, so that the earlier state is what gets
    // restored.
    test::ScopedProcessState restore;
    ns::TimeZone::setDefaultTimeZone(*ns::TimeZone::named("Asia/Shanghai"));
    auto snapshot = ns::Calendar::current();
    auto following = ns::Calendar::autoupdatingCurrent();
    ns::Date instant = ns::Date::fromTimeIntervalSince1970(1400000000); // 2014-05-13 16:53:20 UTC
    // Shanghai is eight hours ahead of UTC, so the local time is 00:53 on the next day. In New
    // York, four hours behind in May, it is 12:53, while the snapshot keeps the zone it was made
    // with.
    EXPECT_EQ(following.component(ns::CalendarUnit::Hour, instant), 0);
    ns::TimeZone::setDefaultTimeZone(*ns::TimeZone::named("America/New_York"));
    EXPECT_EQ(following.component(ns::CalendarUnit::Hour, instant), 12);
    EXPECT_EQ(snapshot.component(ns::CalendarUnit::Hour, instant), 0);
    EXPECT_EQ(following.timeZone().name(), "America/New_York");
}

TEST(Calendar, TodayFollowsTheClock)
{
    test::ScopedProcessState restore;
    // The clock counts from the reference date, not from 1970, so the Unix time is converted
    // first.
    auto clock = std::make_shared<ns::VirtualClock>(
        ns::Date::fromTimeIntervalSince1970(1400000000).timeIntervalSinceReferenceDate());
    ns::Clock::install(clock);
    auto calendar = calendarIn("Asia/Shanghai");
    // The clock stands at 00:53 on May 14 in Shanghai, and six hours later it is 06:53 on the same
    // day.
    ns::Date lateToday = ns::Date::fromTimeIntervalSince1970(1400000000 + 6 * 3600);
    EXPECT_TRUE(calendar.isDateInToday(lateToday));
    clock->advance(86400);
    EXPECT_FALSE(calendar.isDateInToday(lateToday));
    // After the clock has moved a day, now is May 15, so counting from its start to the start of
    // May 14 gives -1.
    EXPECT_EQ(
        calendar.wholeDaysBetween(calendar.startOfDayForDate(ns::Date::now()), calendar.startOfDayForDate(lateToday)),
        -1);
}

TEST(Calendar, DifferencesInSeveralUnits)
{
    auto calendar = calendarIn("Europe/Berlin");
    auto from = *calendar.dateFromComponents(ymd(2013, 12, 30, 8));
    auto to = *calendar.dateFromComponents(ymd(2015, 3, 31, 10, 5));
    using U = ns::CalendarUnit;
    // Units are taken from the largest down. One year leads to 2014-12-30 08:00, three months to
    // 2015-03-30 08:00, one day to 2015-03-31 08:00, and 2 hours 5 minutes remain.
    auto c = calendar.components(U::Year | U::Month | U::Day | U::Hour | U::Minute, from, to);
    EXPECT_EQ(c.year, 1);
    EXPECT_EQ(c.month, 3);
    EXPECT_EQ(c.day, 1);
    EXPECT_EQ(c.hour, 2);
    EXPECT_EQ(c.minute, 5);
    // Backwards, one year and three months lead to 2013-12-31 10:05 and one day to 2013-12-30
    // 10:05. The rest is under a day and is dropped, as no smaller unit was requested.
    auto back = calendar.components(U::Year | U::Month | U::Day, to, from);
    EXPECT_EQ(back.year, -1);
    EXPECT_EQ(back.month, -3);
    EXPECT_EQ(back.day, -1);
}

} // namespace
