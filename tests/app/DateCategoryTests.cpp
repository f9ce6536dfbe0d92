/*
 * Checks the Dovetta date helpers under a pinned clock, with the default time zone as the state
 * that decides where days and weeks begin. Two tests let a Python script compute the expected
 * instants and print one row per case; the C++ side reads the columns in the same order, switches
 * the default zone to the row's and compares exact seconds since 2001-01-01 UTC. The last test
 * works through the helpers by hand on one Wednesday in Berlin.
 */
#include "AppTestSupport.h"

#include "model/NSDate+Dovetta.h"
#include "ns/TimeZone.h"

#include <gtest/gtest.h>
#include <sstream>

// Week starts, day counts and base-day times against zoneinfo, in zones with daylight saving.
TEST(DateCategory, WeekStartsDayCountsAndBaseDayTimesMatchZoneinfo)
{
    // The base day is the local date of the reference instant, so it differs by zone: 2001-01-01
    // 00:00 UTC is still 31 December 2000 in Sao Paulo. The reference has to stay in UTC, because
    // Python ignores offsets when it subtracts two datetimes that share one tzinfo.
    auto table = test::python(R"(
from datetime import datetime, timedelta, timezone, time
from zoneinfo import ZoneInfo
REFERENCE = datetime(2001, 1, 1, tzinfo=timezone.utc)
def seconds(moment):
    return int((moment - REFERENCE).total_seconds())
moments = [(2026, 3, 15, 21, 0), (2026, 3, 16, 0, 0), (2026, 3, 29, 23, 30), (2026, 3, 30, 8, 30, 15),
           (2026, 10, 25, 1, 59), (2026, 4, 5, 2, 30), (2026, 12, 31, 23, 59), (2027, 1, 3, 12, 0)]
now = (2026, 3, 11, 10, 0)
for zone in ["Europe/Berlin", "Pacific/Auckland", "America/Sao_Paulo"]:
    tz = ZoneInfo(zone)
    today = datetime(*now, tzinfo=timezone.utc).astimezone(tz).date()
    base_day = REFERENCE.astimezone(tz).date()
    for parts in moments:
        moment = datetime(*parts, tzinfo=tz)
        day = moment.date()
        week = datetime.combine(day - timedelta(days=day.weekday()), time(0), tzinfo=tz)
        midnight = datetime.combine(day, time(0), tzinfo=tz)
        base = datetime.combine(base_day, moment.time(), tzinfo=tz)
        print(zone, seconds(moment), seconds(week), seconds(midnight), (day - today).days, seconds(base))
)");
    test::RegionGuard region;
    ns::TestEnvironment environment(apptest::kWednesdayMorning);
    std::istringstream rows(table);
    std::string zone;
    double moment = 0, week = 0, midnight = 0, base = 0;
    int days = 0;
    int checked = 0;
    while (rows >> zone >> moment >> week >> midnight >> days >> base) {
        SCOPED_TRACE(zone + " " + ns::Date(moment).description());
        ns::TimeZone::setDefaultTimeZone(*ns::TimeZone::named(zone));
        EXPECT_EQ(Dovetta::beginningOfWeek(ns::Date(moment)).timeIntervalSinceReferenceDate(), week);
        EXPECT_EQ(Dovetta::dateWithoutTime(ns::Date(moment)).timeIntervalSinceReferenceDate(), midnight);
        // The count starts from the pinned 11 March, the local date in all three zones at that
        // instant (23:00 in Auckland), so 15 March gives 4.
        EXPECT_EQ(Dovetta::numberOfDaysToCome(ns::Date(moment)), days);
        EXPECT_EQ(Dovetta::timeWithoutDate(ns::Date(moment)).timeIntervalSinceReferenceDate(), base);
        ++checked;
    }
    // Three zones by eight moments. A row that fails to parse ends the loop quietly, as empty
    // output would, so only this count shows that the cases ran.
    EXPECT_EQ(checked, 24);
}

// The week of one instant asked again and again, as screens ask for the present week: each answer
// holds for its own zone, on both sides of a week's first instant, across a short week of daylight
// saving and when the zone changes between two questions about the same instant.
TEST(DateCategory, WeekStartsAskedAgainFollowTheZoneAndTheWeeksBounds)
{
    // The week from 23 March lasts 167 hours in Berlin, so an end taken as start plus 7 * 86400
    // seconds would fall at 01:00 on 30 March and claim that Monday's first hour. Zones disagree
    // too: 23:59:59 on Sunday 29 March in Berlin is already Monday 10:59:59 in Auckland, whose
    // week starts on 30 March. Appending the first zone again asks Berlin once more after the
    // others have answered.
    auto table = test::python(R"(
from datetime import datetime, timedelta, timezone, time
from zoneinfo import ZoneInfo
REFERENCE = datetime(2001, 1, 1, tzinfo=timezone.utc)
def seconds(moment):
    return int((moment - REFERENCE).total_seconds())
berlin = ZoneInfo("Europe/Berlin")
# Around the first instants of the weeks of 2026-03-23 (a week an hour short) and of 2026-03-30.
instants = [datetime(2026, 3, 25, 10, 0, tzinfo=berlin), datetime(2026, 3, 29, 23, 59, 59, tzinfo=berlin),
            datetime(2026, 3, 30, 0, 0, tzinfo=berlin), datetime(2026, 3, 29, 23, 59, 59, tzinfo=berlin),
            datetime(2026, 3, 23, 0, 0, tzinfo=berlin), datetime(2026, 3, 22, 23, 59, 59, tzinfo=berlin),
            datetime(2026, 3, 25, 10, 0, tzinfo=berlin)]
zones = ["Europe/Berlin", "Pacific/Auckland", "America/Sao_Paulo"]
def row(zone, instant):
    day = instant.astimezone(ZoneInfo(zone)).date()
    week = datetime.combine(day - timedelta(days=day.weekday()), time(0), tzinfo=ZoneInfo(zone))
    print(zone, seconds(instant), seconds(week))
# One zone through all the instants, then every zone in turn at each instant.
for zone in zones:
    for instant in instants:
        row(zone, instant)
for instant in instants:
    for zone in zones + zones[:1]:
        row(zone, instant)
)");
    test::RegionGuard region;
    ns::TestEnvironment environment(apptest::kWednesdayMorning);
    std::istringstream rows(table);
    std::string zone;
    double instant = 0, week = 0;
    int checked = 0;
    while (rows >> zone >> instant >> week) {
        SCOPED_TRACE(zone + " " + ns::Date(instant).description());
        ns::TimeZone::setDefaultTimeZone(*ns::TimeZone::named(zone));
        EXPECT_EQ(Dovetta::beginningOfWeek(ns::Date(instant)).timeIntervalSinceReferenceDate(), week);
        ++checked;
    }
    // 3 zones by 7 instants make 21 rows, then 7 instants by 4 zone turns make 28.
    EXPECT_EQ(checked, 49);
}

TEST(DateCategory, DaysWeeksAndTimesOfDayFollowTheLocalTimeZone)
{
    ns::TestEnvironment environment(apptest::kWednesdayMorning);
    test::RegionGuard region("Europe/Berlin");
    auto wednesday = ns::Date(apptest::kWednesdayMorning);
    EXPECT_TRUE(Dovetta::isToday(wednesday));
    EXPECT_FALSE(Dovetta::isToday(Dovetta::tomorrow(wednesday)));
    EXPECT_EQ(Dovetta::numberOfDaysToCome(wednesday.addingTimeInterval(12 * 3600)), 0); // 23:00 today
    // This is 00:00:01 on Thursday in Berlin but still 23:00:01 on Wednesday in UTC, so only a
    // local midnight gives 1.
    EXPECT_EQ(Dovetta::numberOfDaysToCome(wednesday.addingTimeInterval(13 * 3600 + 1)), 1);
    // Monday 9 March at 00:00 local. Asking again with that first instant must not slip back a
    // week.
    auto monday = Dovetta::beginningOfWeek(wednesday);
    EXPECT_EQ(Dovetta::beginningOfWeek(monday), monday);
    EXPECT_EQ(Dovetta::yesterday(Dovetta::tomorrow(wednesday)), wednesday);
    // Sunday 2026-03-08 weekday 1, Wednesday 4: moves within the Sunday-based week, keeping the time.
    EXPECT_EQ(Dovetta::weekdayOfWeek(wednesday, 1), Dovetta::dateByAddingDays(wednesday, -3));
    // Five weeks on is 15 April, after Berlin's clocks went forward, so keeping 11:00 local takes
    // one hour less than 35 * 86400 seconds.
    EXPECT_TRUE(Dovetta::isSameInTime(wednesday, Dovetta::dateByAddingWeeks(wednesday, 5)));
    // Seconds do not count in a reference date: 11:00:42 and 11:00:00 give the same one.
    EXPECT_EQ(
        Dovetta::referenceDateWithDate(wednesday.addingTimeInterval(42)), Dovetta::referenceDateWithDate(wednesday));
    EXPECT_EQ(Dovetta::dateFromTime(Dovetta::tomorrow(wednesday), wednesday), Dovetta::tomorrow(wednesday));
    // The round trip can return the exact instant only because it lies on a whole minute.
    EXPECT_EQ(Dovetta::dateFromReferenceDate(Dovetta::referenceDateWithDate(wednesday)), wednesday);
}
