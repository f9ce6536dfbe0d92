/*
 * Pins down how an Exam, instantiated from the timetable model, derives its day count, overdue
 * state and colour from the values set on it. The day count follows calendar days in the default
 * time zone, while being overdue depends on the time elapsed since the exam's date.
 */
#include "AppTestSupport.h"

#include "cd/Model.h"
#include "model/Exam.h"
#include "model/TimetableModel.h"
#include "ns/TimeZone.h"

#include <gtest/gtest.h>

TEST(Exam, DayCountsAndTheOverdueBoundaryOnAPinnedClock)
{
    // The overdue limit is inclusive: 7199 seconds after the start is not yet overdue, 7200 is. On
    // the spring-forward row the two local midnights lie 455 hours apart, so dividing by 86400
    // seconds and truncating would give 18 days, not 19.
    struct Case {
        const char* name;
        const char* zone;
        double offset; // exam date minus now, in seconds
        int countDown;
        bool overdue;
    } cases[] = {
        // Now is Wednesday 10:00 UTC (11:00 in Berlin).
        { "later today", "UTC", 3600, 0, false },
        { "tomorrow just after midnight", "UTC", 14 * 3600 + 30, 1, false },
        { "tomorrow just before midnight", "UTC", 38 * 3600 - 1, 1, false },
        { "the day after tomorrow", "UTC", 38 * 3600, 2, false },
        { "began 1 h 59 min 59 s ago", "UTC", -7199, 0, false },
        { "began 2 h ago", "UTC", -7200, 0, true },
        { "yesterday evening", "UTC", -12 * 3600, -1, true },
        { "last week", "UTC", -7 * 86400, -7, true },
        { "tomorrow in Berlin, today in UTC", "Europe/Berlin", 13 * 3600 + 60, 1, false },
        // 2026-03-29 is the spring-forward day in Berlin: still whole days.
        { "across the spring-forward day", "Europe/Berlin", 19 * 86400, 19, false },
    };
    test::RegionGuard region;
    ns::TestEnvironment environment(apptest::kWednesdayMorning);
    auto model = TimetableModel::model();
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must precede the reads below: 23:01 UTC counts as 1 day under Berlin but would be 0
        // under UTC.
        ns::TimeZone::setDefaultTimeZone(*ns::TimeZone::named(c.zone));
        auto exam = std::dynamic_pointer_cast<Exam>(model->entity("Exam")->instantiate());
        exam->setDate(ns::Date(apptest::kWednesdayMorning + c.offset));
        EXPECT_EQ(exam->countDown(), c.countDown);
        EXPECT_EQ(exam->absoluteCountDown(), std::abs(c.countDown));
        EXPECT_EQ(exam->isOverdue(), c.overdue);
    }
}

// With neither value set the colour is absent, not an empty string. The value from setColorInfo
// wins over an earlier setCurrentColor.
TEST(Exam, CurrentColorPrefersTheChosenScheme)
{
    auto model = TimetableModel::model();
    auto exam = std::dynamic_pointer_cast<Exam>(model->entity("Exam")->instantiate());
    EXPECT_EQ(exam->currentColor(), std::nullopt);
    exam->setCurrentColor("0x11111164:0x22222264");
    EXPECT_EQ(exam->currentColor(), "0x11111164:0x22222264");
    exam->setColorInfo("0x33333364:0x44444464");
    EXPECT_EQ(exam->currentColor(), "0x33333364:0x44444464");
}
