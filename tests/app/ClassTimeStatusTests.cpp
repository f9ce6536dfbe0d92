/*
 * Checks the status of a class time: how many weeks lie between this week's day of the class and
 * the first day it takes place on from there, or -1 when no such day is left. A Python script
 * finds the expected values by stepping through calendar days, and its rows are compared with the
 * static computation and with model objects given the same dates. A table then covers extreme
 * repeats, weekdays and ranges. The last test follows the cached value as the clock moves, a
 * notice arrives and the class is deleted.
 */
#include "AppTestSupport.h"

#include "cd/Model.h"
#include "model/ClassTime.h"
#include "model/CourseClass.h"
#include "model/TimetableModel.h"
#include "ns/Clock.h"
#include "ns/NotificationCenter.h"
#include "ns/String.h"
#include "ns/TimeZone.h"

#include <gtest/gtest.h>
#include <sstream>

namespace {

// Enumerates the days a class actually takes place on (from its start day, every c weeks, up to
// its end day) and picks the first one not before this week's day of the class.
const char* kOracle = R"(
from datetime import datetime, date, time, timedelta, timezone
from zoneinfo import ZoneInfo

REFERENCE = datetime(2001, 1, 1, tzinfo=timezone.utc)

def seconds(moment):
    return (moment - REFERENCE).total_seconds()

def monday(day):
    return day - timedelta(days=day.weekday())

starts = [None, (2026, 3, 2, 0, 0), (2026, 3, 11, 14, 30), (2026, 3, 18, 23, 0), (2026, 1, 25, 9, 0),
          (2026, 4, 15, 0, 0), (2025, 10, 26, 0, 0)]
ends = [None, (2026, 3, 20, 0, 0), (2026, 3, 29, 18, 0), (2026, 6, 30, 23, 59)]
nows = [(2026, 3, 11, 10, 0), (2026, 3, 15, 20, 0), (2026, 3, 16, 0, 0), (2026, 3, 29, 12, 0),
        (2026, 4, 5, 3, 0), (2026, 5, 20, 8, 0)]
begin = time(8, 30, 15)

for zone in ["Europe/Berlin", "Pacific/Auckland"]:
    tz = ZoneInfo(zone)
    base_day = REFERENCE.astimezone(tz).date()
    begin_at = seconds(datetime.combine(base_day, begin, tzinfo=tz))
    for start in starts:
        start_at = datetime(*start, tzinfo=tz) if start else None
        for end in ends:
            end_at = datetime(*end, tzinfo=tz) if end else None
            for repeat in range(0, 11):
                cycle = repeat + 1
                for weekday in range(7):
                    for now in nows:
                        now_at = datetime(*now, tzinfo=tz)
                        this_week = monday(now_at.date()) + timedelta(days=(weekday - 1) % 7)
                        found = None
                        if start_at is None:
                            if end_at is None or this_week <= end_at.date():
                                found = this_week
                        else:
                            day = monday(start_at.date()) + timedelta(days=(weekday - 1) % 7)
                            while end_at is None or day <= end_at.date():
                                if day >= start_at.date() and day >= this_week:
                                    found = day
                                    break
                                day += timedelta(weeks=cycle)
                        status = (found - this_week).days // 7 if found else -1
                        due = seconds(datetime.combine(found, begin, tzinfo=tz)) if found else "-"
                        print(zone, seconds(start_at) if start_at else "-", seconds(end_at) if end_at else "-",
                              repeat, weekday, seconds(now_at), begin_at, status, due)
)";

// Reads a start or end field of the script's rows. The script prints "-" for a missing date, since
// a blank field would shift the columns when the row is read word by word.
std::optional<ns::Date> optionalDate(const std::string& field)
{
    if (field == "-")
        return std::nullopt;
    return ns::Date(std::stod(field));
}

} // namespace

// The script prints 2 zones × 7 starts × 4 ends × 11 repeats × 7 weekdays × 6 moments, 25872 rows.
// For example, with a start on 2026-03-18, no end, repeat 0, weekday 3 and a moment on 2026-03-11,
// this week's day is the 11th and the first class is on the 18th, so the status is 1.
TEST(ClassTimeStatus, MatchesTheClassesActualDatesInTwoTimeZones)
{
    test::RegionGuard region;
    ns::TestEnvironment environment(apptest::kWednesdayMorning);
    auto model = TimetableModel::model();
    ASSERT_TRUE(model);
    auto table = test::python(kOracle);
    std::istringstream rows(table);
    std::string zoneName, start, end, due;
    int repeat = 0, weekday = 0, status = 0;
    double now = 0, beginAt = 0;
    size_t checked = 0;
    std::string currentZone;
    while (rows >> zoneName >> start >> end >> repeat >> weekday >> now >> beginAt >> status >> due) {
        // The default zone has to match the row's before any date is worked out, because the
        // script counts days in that zone. Rows come grouped by zone, so it is set only twice.
        if (zoneName != currentZone) {
            auto zone = ns::TimeZone::named(zoneName);
            ASSERT_TRUE(zone) << zoneName;
            ns::TimeZone::setDefaultTimeZone(*zone);
            currentZone = zoneName;
        }
        // status() and nextDueDate() take no moment and need the clock, while computeStatus() is
        // handed the same moment directly.
        environment.clock().set(now);
        auto startDate = optionalDate(start);
        auto endDate = optionalDate(end);
        std::ostringstream trace;
        trace << zoneName << " start " << start << " end " << end << " repeat " << repeat << " weekday " << weekday
              << " now " << ns::Date(now).description();
        SCOPED_TRACE(trace.str());
        ASSERT_EQ(ClassTime::computeStatus(weekday, startDate, endDate, repeat, ns::Date(now)), status);

        // New objects for each row, so that no status cached for an earlier row can answer for
        // this one.
        auto courseClass = std::dynamic_pointer_cast<CourseClass>(model->entity("CourseClass")->instantiate());
        auto time = std::dynamic_pointer_cast<ClassTime>(model->entity("ClassTime")->instantiate());
        courseClass->setStartDate(startDate);
        courseClass->setEndDate(endDate);
        courseClass->setWeeklyRepeat(repeat);
        time->setDayOfWeek(weekday);
        time->setBeginAt(ns::Date(beginAt));
        courseClass->setTime(time);
        ASSERT_EQ(time->status(), status);
        EXPECT_TRUE(time->isStatusValid());
        // The expected due date joins the found day with the local time of beginAt, which lies on
        // the base day in 2001. In Berlin that is winter time, yet a class in April must still
        // begin at 8:30:15 on the local clock, an hour earlier in UTC.
        auto next = time->nextDueDate();
        if (due == "-")
            EXPECT_FALSE(next);
        else {
            ASSERT_TRUE(next);
            EXPECT_EQ(next->timeIntervalSinceReferenceDate(), std::stod(due));
        }
        ++checked;
    }
    // Reading stops at the first field that does not parse, so output cut short could otherwise
    // pass with few rows or none.
    EXPECT_GT(checked, 10000u);
}

// Weekdays, repeats and date ranges at their limits, in UTC, on Wednesday 2026-03-11.
TEST(ClassTimeStatus, WeekdaysRepeatsAndDateRangesAtTheirLimits)
{
    ns::TestEnvironment environment(apptest::kWednesdayMorning);
    auto now = ns::Date(apptest::kWednesdayMorning);
    // kWednesdayMorning is 10:00, so taking off ten hours gives midnight: day(0) is the start of
    // 2026-03-11, day(35) is 2026-04-15 and day(0, 15) is 15:00 today.
    auto day = [](int offsetDays, double hours = 0) {
        return ns::Date(apptest::kWednesdayMorning - 10 * 3600 + offsetDays * 86400.0 + hours * 3600);
    };
    // Weekdays count from Sunday as 0, but a week runs from Monday, so Sunday is its last day.
    const int monday = 1, wednesday = 3, friday = 5;
    struct Case {
        const char* name;
        int weekday;
        std::optional<ns::Date> start;
        std::optional<ns::Date> end;
        int64_t repeat;
        int status;
    } cases[] = {
        { "no dates: every week", monday, std::nullopt, std::nullopt, 4, 0 },
        { "ended before this week's day", friday, std::nullopt, day(1), 0, -1 },
        { "weekly, starting on a Wednesday five weeks ahead, on Mondays", monday, day(35), std::nullopt, 0, 6 },
        { "every other week, started three weeks ago on its day", wednesday, day(-21), std::nullopt, 1, 1 },
        { "every other week, started two weeks ago on its day", wednesday, day(-14), std::nullopt, 1, 0 },
        { "starts this week after this week's day", monday, day(0), std::nullopt, 2, 3 },
        { "starts this week after the day, ends too soon", monday, day(0), day(14), 2, -1 },
        { "starts later today, with a time", wednesday, day(0, 15), std::nullopt, 0, 0 },
        { "a negative repeat counts as weekly", wednesday, day(-21), std::nullopt, -1, 0 },
        { "a very negative repeat", wednesday, day(-14), std::nullopt, INT64_MIN, 0 },
        { "an enormous repeat", wednesday, day(-14), std::nullopt, INT64_MAX, 2147483646 },
        { "a weekday past Saturday wraps", 10, day(-7), std::nullopt, 0, 0 },
        { "a negative weekday wraps", -4, day(7), std::nullopt, 0, 1 },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With repeat 2 and a start on Wednesday the 11th, Monday the 9th is too early and the
        // next turn is Monday the 30th, three weeks on; an end on the 25th leaves none, hence -1.
        // For the enormous repeat, 2147483646 is 2^31 weeks less the two since the start. Weekdays
        // 10 and -4 both wrap to 3.
        EXPECT_EQ(ClassTime::computeStatus(c.weekday, c.start, c.end, c.repeat, now), c.status);
    }
}

TEST(ClassTimeStatus, KeepsItsValueOnceTheClassIsGoneAndRecomputesWhenTimeChanges)
{
    apptest::Device device;
    auto context = device.delegate->managedObjectContext();
    auto time = context->insertNew<ClassTime>("ClassTime");
    auto courseClass = context->insertNew<CourseClass>("CourseClass");
    time->setDayOfWeek(3);
    courseClass->setTime(time);
    courseClass->setStartDate(ns::Date(apptest::kWednesdayMorning + 7 * 86400));
    // The start is next Wednesday, one week away. This read also caches the status that the checks
    // below work on.
    EXPECT_EQ(time->status(), 1);
    ASSERT_FALSE(context->save().isError());

    // A later week: stale at once, before the platform's notice that time moved has reached this
    // class time (the notice goes to its observers one after the other, screens among them).
    device.environment.clock().set(apptest::kWednesdayMorning + 7 * 86400);
    EXPECT_FALSE(time->isStatusValid());
    EXPECT_EQ(time->status(), 0);
    // Within the week, the notice (a zone or clock change) makes it stale too.
    EXPECT_TRUE(time->isStatusValid());
    ns::NotificationCenter::defaultCenter().post(ApplicationSignificantTimeChangeNotification);
    EXPECT_FALSE(time->isStatusValid());
    EXPECT_EQ(time->status(), 0);

    // Back in the first week the status would be 1 again, but a deleted class is not looked at.
    device.environment.clock().set(apptest::kWednesdayMorning);
    // Marked stale by hand, so the read after the deletion cannot be answered from a valid cache;
    // 0 is the value left from the second week.
    time->setIsStatusValid(false);
    context->deleteObject(courseClass);
    EXPECT_EQ(time->status(), 0);
}
