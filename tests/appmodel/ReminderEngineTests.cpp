/*
 * Fills a timetable store with classes and exams, has ReminderEngine turn them into local
 * notifications and checks what comes out. The table-driven cases give every set of rows to both
 * sides: the store for the engine, and JSON for a Python script that works out the notes on its
 * own. Both answers are then compared as sorted text. The later tests build rows by hand and look
 * at single behaviours: replacing what was scheduled, a changed time zone, settings from the user
 * defaults, and rows that cannot be read. Rows are saved before the build that is to see them, and
 * the zone and languages are set before it too. The last test needs no store: it compares the
 * format strings of the two languages.
 */
#include "AppTestSupport.h"

#include "cd/Coordinator.h"
#include "cd/SQLiteStore.h"
#include "model/ClassTime.h"
#include "model/Course.h"
#include "model/CourseClass.h"
#include "model/DataHandler.h"
#include "model/Exam.h"
#include "model/ReminderEngine.h"
#include "model/Veltrane.h"
#include "ns/Bundle.h"
#include "ns/Calendar.h"
#include "ns/Locale.h"
#include "ns/StringsFile.h"
#include "ns/TimeZone.h"
#include "ns/UserDefaults.h"
#include "support/UnreadableRow.h"
#include "ui/Application.h"
#include "ui/LocalNotification.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace {

// One class of a case, which becomes a Course, a ClassTime and a CourseClass row of its own. The
// cases fill it by position, so a new field belongs at the end and needs a default.
struct ClassSpec {
    std::string course;
    std::string note;
    bool alert;
    int weekday; // 0 Sunday .. 6 Saturday
    // "HH:MM" in the case's zone, read by timeOfDay for the store and passed as text to the
    // script.
    std::string begin;
    std::string end;
    std::string startDate; // "YYYY-MM-DD HH:MM" local, or empty
    std::string endDate;
    // Weeks left out between two meetings: 0 is every week, 1 every other week, 3 every fourth.
    int repeat;
    // Puts the course in the timetable that is not current. The row is stored but kept from the
    // script, so a note the engine makes for it shows up as a difference.
    bool inOtherTimetable { false };
};

// One exam of a case. The date is a local time in the case's zone.
struct ExamSpec {
    std::string name;
    std::string date; // "YYYY-MM-DD HH:MM" local
    // The exam is pinned. More than one exam of a case may be.
    bool topMost;
};

// One row of the table: a moment, a zone, the settings, and what the store holds at that moment.
// The name becomes part of the gtest name, so it must be unique and made of letters, digits or
// underscores.
struct Case {
    const char* name;
    const char* zone;
    std::string now;
    ReminderSettings settings;
    std::vector<ClassSpec> classes;
    std::vector<ExamSpec> exams;
    // Both timetables are still made, but neither is set as current, and courses not marked
    // inOtherTimetable then belong to no timetable at all.
    bool noCurrentTimetable { false };
};

// A calendar bound to the named zone, so that the dates worked out with it do not depend on the
// default zone, which the tests change. The name must be one that TimeZone::named knows, as the
// result is dereferenced unchecked.
ns::Calendar calendarIn(const char* zone)
{
    ns::Calendar calendar;
    calendar.setTimeZone(*ns::TimeZone::named(zone));
    return calendar;
}

// The instant at which clocks in the zone show the text. The calendar applies the offset of that
// day: "2026-03-25 10:00" in Berlin is 09:00 UTC, while the same hour on 30 March, in summer time,
// is 08:00 UTC.
ns::Date localDate(const char* zone, const std::string& text)
{
    ns::DateComponents components;
    int y, mo, d, h, mi;
    // All five numbers have to be there; a date without a time gives 3 and fails, with the text in
    // the message.
    EXPECT_EQ(std::sscanf(text.c_str(), "%d-%d-%d %d:%d", &y, &mo, &d, &h, &mi), 5) << text;
    components.year = y;
    components.month = mo;
    components.day = d;
    components.hour = h;
    components.minute = mi;
    return *calendarIn(zone).dateFromComponents(components);
}

// A time of day on the base day, as the editors store it.
ns::Date timeOfDay(const char* zone, const std::string& hhmm)
{
    // The base day is the one that holds ns::Date(0) in this zone. Its midnight is the start, and
    // "08:00" adds 8 * 3600 = 28800 seconds to it.
    auto calendar = calendarIn(zone);
    auto base = calendar.startOfDayForDate(ns::Date(0));
    int h, m;
    EXPECT_EQ(std::sscanf(hhmm.c_str(), "%d:%d", &h, &m), 2);
    return base.addingTimeInterval(h * 3600 + m * 60);
}

// Quotes a text as a JSON string for the script's input. Quotes and backslashes get a backslash in
// front and a newline becomes the two characters \n; other characters pass unchanged, so control
// characters such as tabs must not be used in the cases.
std::string json(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// Whole seconds since 1970 as a JSON number, or null for a class without a start or end date.
std::string epoch(std::optional<ns::Date> date)
{
    return date ? std::to_string(int64_t(date->timeIntervalSince1970())) : std::string("null");
}

// The English strings in the source tree. The script gets the path so that it takes its wording
// from the strings file and a reworded text needs no change in the tests.
std::string stringsPath()
{
    return test::sourceDir().string() + "/resources/Veltrane.app/en.lproj/Localizable.strings";
}

// What the engine built, in the oracle's form.
std::string describe(const std::vector<ui::LocalNotification>& notes, std::optional<int64_t> icon)
{
    // Fire time, badge, repeat and body, in the order in which the script prints them. Sorting the
    // tuples makes the comparison independent of the order in which the engine adds its notes.
    std::vector<std::tuple<int64_t, int64_t, unsigned, std::string>> rows;
    for (auto& note : notes) {
        // A newline in a body is written as \n, so each note stays on one line; a note without a
        // body ends in an empty field.
        std::string body;
        for (char c : note.alertBody.value_or(""))
            body += c == '\n' ? std::string("\\n") : std::string(1, c);
        // Every note must have a fire date, as it is dereferenced here. Rounding keeps a tiny
        // floating-point error from moving a time to the second before.
        rows.emplace_back(int64_t(std::llround(note.fireDate->timeIntervalSince1970())),
            note.applicationIconBadgeNumber, unsigned(note.repeatInterval), body);
    }
    std::sort(rows.begin(), rows.end());
    std::ostringstream out;
    for (auto& [fire, badge, repeat, body] : rows)
        out << fire << '|' << badge << '|' << repeat << '|' << body << '\n';
    // The last line is the badge to show at once, "none" when the engine asks for no change. It is
    // there even when no note was built.
    out << "icon|" << (icon ? std::to_string(*icon) : std::string("none")) << '\n';
    return out.str();
}

ReminderSettings defaults() { return ReminderSettings {}; }

// The default settings with a few of them changed, so that a case names only what matters to it.
ReminderSettings with(std::function<void(ReminderSettings&)> change)
{
    auto settings = defaults();
    change(settings);
    return settings;
}

// Runs one Case in a fresh device and compares the engine's notes with the script's, line by line.
class ReminderCases : public ::testing::TestWithParam<Case> { };

TEST_P(ReminderCases, MatchTheNotesWorkedOutFromTheClassesActualDates)
{
    const Case& c = GetParam();
    auto zone = *ns::TimeZone::named(c.zone);
    test::RegionGuard region;
    // The engine is given no zone, so the case's zone has to be the default one before it builds.
    // Locale and language are fixed as well, because the bodies are compared word for word with
    // the English strings.
    ns::TimeZone::setDefaultTimeZone(zone);
    ns::Locale::setCurrent(ns::Locale("en_GB"));
    ns::Bundle::setPreferredLanguages({ "en" });
    ns::Date now = localDate(c.zone, c.now);
    // The device starts at the case's moment, so "today" and "already past" mean the same to the
    // engine as to the script, which gets the same moment as "now".
    apptest::Device device(now.timeIntervalSinceReferenceDate());

    auto context = device.delegate->managedObjectContext();
    // Both timetables exist in every case, so courses of the one that is not current can be stored
    // as well.
    auto table = DataHandler::addVeltraneWithName("Term");
    auto other = DataHandler::addVeltraneWithName("Other");
    if (!c.noCurrentTimetable)
        DataHandler::setCurrentTable(table);

    // The script's input grows along with the store, in the same loops, so that both sides
    // describe the same rows.
    std::ostringstream input;
    input << "{\"zone\": " << json(c.zone) << ", \"now\": " << epoch(now) << ", \"strings\": " << json(stringsPath())
          << ", \"settings\": {\"examNotes\": " << (c.settings.examNotes ? "true" : "false")
          << ", \"classNotes\": " << (c.settings.classNotes ? "true" : "false")
          << ", \"badge\": " << int(c.settings.badge)
          << ", \"automaticTopExam\": " << (c.settings.automaticTopExam ? "true" : "false")
          << ", \"summary\": " << c.settings.summaryTimeOfDay << ", \"examLead\": " << c.settings.examLeadTime
          << ", \"classLead\": " << c.settings.classLeadTime << "}, \"classes\": [";
    // Numbers the classes, including those not passed to the script, so the IDs stay distinct.
    int index = 0;
    for (auto& spec : c.classes) {
        auto course = context->insertNew<Course>("Course");
        course->setCourseID("course-" + std::to_string(index));
        course->setName(spec.course);
        if (!spec.note.empty())
            course->setNote(spec.note);
        course->setShouldAlert(spec.alert);
        if (spec.inOtherTimetable)
            course->setVeltrane(other);
        else if (!c.noCurrentTimetable)
            course->setVeltrane(table);
        auto time = DataHandler::newClassTimeOnDayOfWeek(
            spec.weekday, timeOfDay(c.zone, spec.begin), timeOfDay(c.zone, spec.end), context);
        // Two letters instead of a number keep the text order equal to the order of creation:
        // class 0 is "time-aa", 25 is "time-az", 26 is "time-ba". With plain numbers "time-10"
        // would sort before "time-2".
        std::string timeID = "time-" + std::string(1, char('a' + index / 26)) + std::string(1, char('a' + index % 26));
        time->setTimeID(timeID);
        auto courseClass = DataHandler::newClassWithClassTime(time, std::nullopt, context);
        courseClass->setCourse(course);
        // An empty date in the spec stays unset in the store and goes to the script as null.
        std::optional<ns::Date> start, end;
        if (!spec.startDate.empty())
            start = localDate(c.zone, spec.startDate);
        if (!spec.endDate.empty())
            end = localDate(c.zone, spec.endDate);
        courseClass->setStartDate(start);
        courseClass->setEndDate(end);
        courseClass->setWeeklyRepeat(spec.repeat);
        // The script is told only of the classes that should count; it knows nothing of
        // timetables.
        if (!spec.inOtherTimetable) {
            input << (index ? ", " : "") << "{\"timeID\": " << json(timeID) << ", \"course\": " << json(spec.course)
                  << ", \"note\": " << json(spec.note) << ", \"alert\": " << (spec.alert ? "true" : "false")
                  << ", \"weekday\": " << spec.weekday << ", \"begin\": " << json(spec.begin)
                  << ", \"endAt\": " << json(spec.end) << ", \"start\": " << epoch(start) << ", \"end\": " << epoch(end)
                  << ", \"repeat\": " << spec.repeat << "}";
        }
        ++index;
    }
    input << "], \"exams\": [";
    index = 0;
    for (auto& spec : c.exams) {
        auto exam = context->insertNew<Exam>("Exam");
        exam->setExamID("exam-" + std::to_string(index));
        exam->setName(spec.name);
        exam->setPlace("Hall");
        exam->setDate(localDate(c.zone, spec.date));
        exam->setTopMost(spec.topMost);
        // The exams are numbered and separated by the same counter, as every one of them goes to
        // the script.
        input << (index++ ? ", " : "") << "{\"name\": " << json(spec.name)
              << ", \"date\": " << epoch(localDate(c.zone, spec.date))
              << ", \"topMost\": " << (spec.topMost ? "true" : "false") << "}";
    }
    input << "]}";
    // The notes are built from saved rows, so a failed save ends the case here and not as a
    // puzzling difference in the notes.
    ASSERT_FALSE(context->save().isError());

    // The script reads the JSON as its input and prints the lines that describe makes. The texts
    // are compared as a whole, so a change to the format on one side needs the same change on the
    // other.
    auto expected
        = test::python(test::readFile(test::sourceDir() / "tests/appmodel/reminder_oracle.py"), {}, input.str());
    // Left empty unless the engine wants the icon's badge changed at once; that is separate from
    // the badges that the notes carry.
    std::optional<int64_t> icon;
    auto built = ReminderEngine::buildNotifications(c.settings, icon);
    ASSERT_TRUE(built.hasValue()) << built.error().localizedDescription();
    auto& notes = built.value();
    EXPECT_EQ(describe(notes, icon), expected);

    // Every note carries the local zone; alerts sound, badge notes are silent.
    for (auto& note : notes) {
        EXPECT_EQ(note.timeZone, zone);
        EXPECT_EQ(note.hasAction, note.alertBody.has_value());
        EXPECT_EQ(note.soundName.has_value(), note.alertBody.has_value());
    }
}

// Wednesday 2026-03-25, 10:00 in Berlin; summer time begins on Sunday 29 March.
const std::string kWednesday = "2026-03-25 10:00";

// Four open-ended weekly classes: two on Monday, one on Wednesday and one on Friday. At 10:00 on
// kWednesday the Physics class at 14:00 is still to come that day, and the weekend and two
// weekdays are free. One course has a note, so bodies with and without one occur.
std::vector<ClassSpec> weeklyWithoutDates(bool alert)
{
    return {
        { "Algebra", "", alert, 1, "08:00", "09:30", "", "", 0 },
        { "History", "Bring the atlas", alert, 1, "10:00", "11:30", "", "", 0 },
        { "Physics", "", alert, 3, "14:00", "15:30", "", "", 0 },
        { "Chemistry", "", alert, 5, "09:00", "10:30", "", "", 0 },
    };
}

// Thirty classes, enough for more notes than may be scheduled. The remainders mix the properties:
// half the courses alert, every third has a note and every fourth has no start date. Class 13, for
// example, is on Saturday from 10:31 to 11:31, has no note or alert, and starts on 2 March.
std::vector<ClassSpec> manyClasses()
{
    std::vector<ClassSpec> classes;
    for (int i = 0; i < 30; ++i) {
        // Room for "HH:MM" and the closing zero. The hours stay between 7 and 17, so no class runs
        // past midnight.
        char begin[6], end[6];
        std::snprintf(begin, sizeof begin, "%02d:%02d", 7 + i % 10, (i * 7) % 60);
        std::snprintf(end, sizeof end, "%02d:%02d", 8 + i % 10, (i * 7) % 60);
        classes.push_back({ "Course " + std::to_string(i), i % 3 ? "" : "Room " + std::to_string(i), i % 2 == 0, i % 7,
            begin, end, i % 4 ? "2026-03-02 00:00" : "", "", 0 });
    }
    return classes;
}

// The expected notes are not written here; the script works them out, so a new case needs only its
// rows. The moments are chosen near edges: the two evening cases stand one minute before and one
// minute after 21:00, and several classes begin or end within the current week.
INSTANTIATE_TEST_SUITE_P(Table, ReminderCases,
    ::testing::Values(Case { "NoAlerts", "Europe/Berlin", kWednesday, defaults(), weeklyWithoutDates(false), {} },
        Case { "AlertsOnSomeCourses", "Europe/Berlin", kWednesday, defaults(),
            {
                { "Algebra", "", true, 1, "08:00", "09:30", "", "", 0 },
                { "History", "Bring the atlas", false, 1, "10:00", "11:30", "", "", 0 },
                { "Physics", "Lab coat", true, 4, "14:00", "15:30", "2026-03-01 00:00", "2026-07-01 00:00", 0 },
                { "Today", "", true, 3, "16:00", "17:00", "", "", 0 },
                { "Earlier today", "", true, 3, "08:00", "09:00", "", "", 0 },
            },
            {} },
        Case { "MoreThanSixtyFourCandidates", "Europe/Berlin", kWednesday, defaults(), manyClasses(), {} },
        Case { "EveryNthWeek", "Europe/Berlin", kWednesday, defaults(),
            {
                { "Every other week, started three weeks ago", "", true, 3, "08:00", "09:00", "2026-03-04 00:00", "",
                    1 },
                { "Every other week, started two weeks ago", "", true, 1, "09:00", "10:00", "2026-03-09 00:00", "", 1 },
                { "Every third week, starts later in the week", "", true, 5, "11:00", "12:00", "2026-03-26 12:00", "",
                    2 },
                { "Every fourth week, starts next month", "", true, 2, "13:00", "14:00", "2026-04-08 00:00",
                    "2026-09-01 00:00", 3 },
                { "Repeat without a start date", "", true, 4, "15:00", "16:00", "", "", 1 },
            },
            {} },
        Case { "AClassEndingThisWeek", "Europe/Berlin", kWednesday, defaults(),
            {
                { "Ends Friday", "", true, 5, "08:00", "09:00", "2026-02-01 00:00", "2026-03-27 00:00", 0 },
                { "Ended Monday", "", true, 1, "08:00", "09:00", "2026-02-01 00:00", "2026-03-23 00:00", 0 },
                { "Three more weeks", "Last unit", true, 4, "10:00", "11:00", "2026-02-01 00:00", "2026-04-16 18:00",
                    0 },
                { "Ends today", "", true, 3, "18:00", "19:00", "", "2026-03-25 00:00", 0 },
            },
            {} },
        Case { "EveningBeforeTheSummaryTime", "Europe/Berlin", "2026-03-25 20:59", defaults(), weeklyWithoutDates(true),
            {} },
        Case { "EveningAfterTheSummaryTime", "Europe/Berlin", "2026-03-25 21:01", defaults(),
            {
                { "Tomorrow morning", "", true, 4, "08:00", "09:30", "", "", 0 },
                { "Friday", "", true, 5, "08:00", "09:30", "", "", 0 },
            },
            {} },
        Case { "ExamsWithCountdownBadge", "Europe/Berlin", kWednesday, with([](auto& s) {
                  // The pinned exam is 45 days away on 9 May, while two unpinned ones are nearer
                  // and one is past, so counting down to the wrong exam gives another number.
                  s.badge = ReminderSettings::Badge::ExamCountdown;
                  // One hour and thirty minutes, a lead with both an hour and a minute part.
                  s.examLeadTime = 5400;
              }),
            weeklyWithoutDates(true),
            {
                { "Today's exam", "2026-03-25 14:00", false },
                { "Tomorrow's exam", "2026-03-26 08:00", false },
                { "Pinned", "2026-05-09 09:00", true },
                { "Past", "2026-03-20 09:00", false },
            } },
        Case { "NearestExamCountsDownWithoutAPin", "Europe/Berlin", kWednesday, with([](auto& s) {
                  // No exam is pinned here. The one at 09:00 today has already begun at 10:00,
                  // which leaves 30 March, five days on, as the nearest to come.
                  s.badge = ReminderSettings::Badge::ExamCountdown;
                  s.examLeadTime = 0;
                  // Without class notes, only what comes from the exams is left to compare.
                  s.classNotes = false;
              }),
            weeklyWithoutDates(true),
            {
                { "Far", "2026-06-01 09:00", false },
                { "Near", "2026-03-30 09:00", false },
                { "Today", "2026-03-25 09:00", false },
            } },
        // Imports keep the pin, so two exams may be pinned: the badge takes the one the exams list
        // shows, the first pinned exam in the list's order (here the later-stored, nearer one).
        Case { "TwoPinnedExamsBadgeTheFirstInListOrder", "Europe/Berlin", kWednesday, with([](auto& s) {
                  s.badge = ReminderSettings::Badge::ExamCountdown;
                  s.examLeadTime = 0;
                  s.classNotes = false;
              }),
            weeklyWithoutDates(true),
            {
                { "Far pinned", "2026-05-09 09:00", true },
                { "Near pinned", "2026-04-02 09:00", true },
                { "Nearest", "2026-03-27 09:00", false },
            } },
        Case { "NoBadgeAndNoClassNotes", "Europe/Berlin", kWednesday, with([](auto& s) {
                  // With the badge and the class notes both off, only the exam can still give a
                  // note.
                  s.badge = ReminderSettings::Badge::None;
                  s.classNotes = false;
              }),
            weeklyWithoutDates(true), { { "Tomorrow's exam", "2026-03-26 08:00", false } } },
        Case { "ClassCountBadgesOnly", "Asia/Shanghai", kWednesday, with([](auto& s) { s.classNotes = false; }),
            weeklyWithoutDates(true), {} },
        Case { "NoCurrentTimetable", "Asia/Shanghai", kWednesday, defaults(),
            {
                { "Loose course", "", true, 4, "08:00", "09:30", "", "", 0 },
                { "In another timetable", "", true, 4, "10:00", "11:30", "", "", 0, true },
            },
            {}, true }),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Goes through setupNotification, which takes its settings from the user defaults and schedules
// the result itself, where the cases above only look at what is built.
TEST(ReminderEngine, SetupReplacesTheScheduledNotificationsAndSetsTheBadge)
{
    test::RegionGuard region;
    ns::Locale::setCurrent(ns::Locale("en_GB"));
    ns::Bundle::setPreferredLanguages({ "en" });
    apptest::Device device(localDate("UTC", kWednesday).timeIntervalSinceReferenceDate());
    auto& defaults = ns::UserDefaults::standardUserDefaults();
    defaults.setBool(true, VeltraneSettingsNotificationClassKey);
    defaults.setBool(true, VeltraneSettingsNotificationExamKey);
    // 2 stands for the number of classes per day, as the icon check further down shows.
    defaults.setInteger(2, VeltraneSettingsBadgeKey);
    defaults.setObject(ns::Value(timeOfDay("UTC", "21:00")), VeltraneSettingsNotificationClassTimeKey);
    // Ten minutes in seconds, the source of the 17:50 expected at the end.
    defaults.setDouble(600, VeltraneSettingsNotificationClassBeginTimeKey);
    defaults.setDouble(600, VeltraneSettingsNotificationExamTimeKey);

    auto& application = ui::Application::sharedApplication();
    // A note still an hour ahead, so it can only disappear by being replaced, not by having come
    // due.
    ui::LocalNotification stale;
    stale.fireDate = ns::Date::now().addingTimeInterval(3600);
    stale.alertBody = "stale";
    application.setScheduledLocalNotifications({ stale });

    // Nothing in the store: the old notes go all the same.
    ReminderEngine::setupNotification(application);
    EXPECT_TRUE(application.scheduledLocalNotifications().empty());

    auto context = device.delegate->managedObjectContext();
    auto course = context->insertNew<Course>("Course");
    course->setCourseID("c");
    course->setName("Algebra");
    course->setShouldAlert(true);
    // Two classes on Wednesday, which is today, and one on Thursday. They begin at 18:00, after
    // the device's 10:00, and belong to one course without a timetable, as none is current.
    for (int weekday : { 3, 3, 4 }) {
        auto time = DataHandler::newClassTimeOnDayOfWeek(
            weekday, timeOfDay("UTC", "18:00"), timeOfDay("UTC", "19:00"), context);
        DataHandler::newClassWithClassTime(time, std::nullopt, context)->setCourse(course);
    }
    ASSERT_FALSE(context->save().isError());
    ReminderEngine::setupNotification(application);
    // Two classes today: the icon shows 2 at once.
    EXPECT_EQ(application.applicationIconBadgeNumber(), 2);
    auto scheduled = application.scheduledLocalNotifications();
    // Notes are made for the weeks ahead, so even three classes fill the system's limit exactly.
    EXPECT_EQ(scheduled.size(), ui::Application::kMaxScheduledLocalNotifications);
    ASSERT_FALSE(scheduled.empty());
    // The first note is the reminder for today: 18:00 less the 600 seconds set above is 17:50,
    // which comes before the 21:00 summary.
    EXPECT_EQ(scheduled.front().alertBody, "Algebra");
    EXPECT_EQ(scheduled.front().fireDate, localDate("UTC", "2026-03-25 17:50"));
}

// What one build works out for the next belongs to the time zone it was made in. Lagos and Berlin
// share this week's Monday, but Berlin moves its clocks on Sunday: after the zone changes, the
// class-count badges change at midnight and the reminder fires at the class's time in the new zone.
TEST(ReminderEngine, ABuildAfterTheTimeZoneChangedUsesTheNewZone)
{
    test::RegionGuard region;
    ns::Locale::setCurrent(ns::Locale("en_GB"));
    ns::Bundle::setPreferredLanguages({ "en" });
    ns::TimeZone::setDefaultTimeZone(*ns::TimeZone::named("Africa/Lagos"));
    apptest::Device device(localDate("Africa/Lagos", kWednesday).timeIntervalSinceReferenceDate());
    auto context = device.delegate->managedObjectContext();
    auto table = DataHandler::addVeltraneWithName("Term");
    DataHandler::setCurrentTable(table);
    auto course = context->insertNew<Course>("Course");
    course->setCourseID("course");
    course->setName("Algebra");
    course->setShouldAlert(true);
    course->setVeltrane(table);
    // Stored once and never changed, although the zone does. The checks expect 07:50 in each zone,
    // so the same stored time has to read as 08:00 in both.
    ns::Date beginAt = timeOfDay("Africa/Lagos", "08:00");
    auto time = DataHandler::newClassTimeOnDayOfWeek(4, beginAt, beginAt.addingTimeInterval(5400), context);
    DataHandler::newClassWithClassTime(time, std::nullopt, context)->setCourse(course);
    ASSERT_FALSE(context->save().isError());

    // Only these three are compared, so notes of different weeks can be held against one expected
    // value.
    auto units = ns::CalendarUnit::Weekday | ns::CalendarUnit::Hour | ns::CalendarUnit::Minute;
    // Going back to Lagos checks the other direction too: nothing worked out for Berlin may
    // remain.
    for (const char* zone : { "Africa/Lagos", "Europe/Berlin", "Africa/Lagos" }) {
        SCOPED_TRACE(zone);
        ns::TimeZone::setDefaultTimeZone(*ns::TimeZone::named(zone));
        std::optional<int64_t> icon;
        auto built = ReminderEngine::buildNotifications(defaults(), icon);
        ASSERT_TRUE(built.hasValue()) << built.error().localizedDescription();
        auto calendar = calendarIn(zone);
        ns::DateComponents reminderTime;
        // Calendar weekdays count from Sunday as 1, so Thursday is 5 here but 4 in
        // newClassTimeOnDayOfWeek, which counts from 0. 07:50 is the 08:00 class less the default
        // lead.
        reminderTime.weekday = 5; // Thursday
        reminderTime.hour = 7;
        reminderTime.minute = 50;
        ns::DateComponents midnight;
        midnight.weekday = 5;
        midnight.hour = 0;
        midnight.minute = 0;
        int reminders = 0, badges = 0;
        for (auto& note : built.value()) {
            SCOPED_TRACE(note.fireDate->timeIntervalSince1970());
            // An open-ended class that meets every week needs a single repeating note. Of the
            // others, those without a body are badges; the summaries have a body, do not repeat
            // and are passed over.
            if (note.repeatInterval == ui::RepeatInterval::Week) {
                ++reminders;
                EXPECT_EQ(calendar.components(units, *note.fireDate), reminderTime);
            } else if (!note.alertBody) {
                ++badges;
                EXPECT_EQ(calendar.components(units, *note.fireDate), midnight);
            }
        }
        EXPECT_EQ(reminders, 1);
        // The Thursdays are 26 March, 2 April and so on. With one badge a week, every one after
        // the first falls behind Berlin's change on 29 March, where a midnight kept from Lagos
        // would be an hour off.
        EXPECT_GT(badges, 2);
    }
}

// Writes raw values to the user defaults and reads them back as ReminderSettings, first
// well-formed ones and then ones that do not fit.
TEST(ReminderEngine, SettingsComeFromTheUserDefaults)
{
    apptest::Device device;
    auto& defaults = ns::UserDefaults::standardUserDefaults();
    defaults.setBool(false, VeltraneSettingsNotificationClassKey);
    defaults.setBool(true, VeltraneSettingsNotificationExamKey);
    defaults.setInteger(1, VeltraneSettingsBadgeKey);
    defaults.setBool(false, VeltraneSettingsAutomaticTopExamKey);
    // A summary time stored on some day in the past: only its time of day counts.
    defaults.setObject(ns::Value(localDate("UTC", "2019-06-30 19:45")), VeltraneSettingsNotificationClassTimeKey);
    defaults.setDouble(5400, VeltraneSettingsNotificationExamTimeKey);
    defaults.setDouble(300, VeltraneSettingsNotificationClassBeginTimeKey);
    auto settings = ReminderSettings::fromUserDefaults();
    EXPECT_FALSE(settings.classNotes);
    EXPECT_TRUE(settings.examNotes);
    EXPECT_EQ(settings.badge, ReminderSettings::Badge::ExamCountdown);
    EXPECT_FALSE(settings.automaticTopExam);
    // 19:45 is 68400 + 2700 = 71100 seconds after midnight; the day in 2019 has no part in it.
    EXPECT_EQ(settings.summaryTimeOfDay, 19 * 3600 + 45 * 60);
    EXPECT_EQ(settings.examLeadTime, 5400);
    EXPECT_EQ(settings.classLeadTime, 300);

    // A number that stands for no badge gives None, and a text where a number belongs gives a lead
    // of 0. The settings are a copy made at the time of reading, so they have to be read again to
    // see this.
    defaults.setInteger(7, VeltraneSettingsBadgeKey);
    defaults.setObject(ns::Value("not a number"), VeltraneSettingsNotificationExamTimeKey);
    settings = ReminderSettings::fromUserDefaults();
    EXPECT_EQ(settings.badge, ReminderSettings::Badge::None);
    EXPECT_EQ(settings.examLeadTime, 0);
}

// A repeat of n means every n + 1 weeks, so -1 would be a step of zero weeks, and a walk from
// meeting to meeting by that step would never move on. The build has to treat it as weekly.
TEST(ReminderEngine, ANegativeRepeatInTheStoreStillEnds)
{
    test::RegionGuard region;
    ns::Bundle::setPreferredLanguages({ "en" });
    apptest::Device device(localDate("UTC", kWednesday).timeIntervalSinceReferenceDate());
    auto context = device.delegate->managedObjectContext();
    auto course = context->insertNew<Course>("Course");
    course->setCourseID("c");
    course->setName("Broken");
    course->setShouldAlert(true);
    auto time = DataHandler::newClassTimeOnDayOfWeek(4, timeOfDay("UTC", "08:00"), timeOfDay("UTC", "09:00"), context);
    auto courseClass = DataHandler::newClassWithClassTime(time, std::nullopt, context);
    courseClass->setCourse(course);
    courseClass->setStartDate(localDate("UTC", "2026-03-02 00:00"));
    courseClass->setWeeklyRepeat(-1);
    ASSERT_FALSE(context->save().isError());
    std::optional<int64_t> icon;
    auto built = ReminderEngine::buildNotifications(ReminderSettings {}, icon);
    ASSERT_TRUE(built.hasValue());
    auto& notes = built.value();
    // Weekly: a summary, a badge and a reminder for each of the next weeks until the budget.
    EXPECT_GE(notes.size(), ReminderEngine::kNoteBudget);
    // One week adds up to three notes, so a build that stands one short of the budget can end two
    // above it.
    EXPECT_LE(notes.size(), ReminderEngine::kNoteBudget + 2);
}

// Becoming active cancels every note, so a build that gives up leaves the device without reminders:
// what the store can read is scheduled, what it cannot is logged, and only a store of which nothing
// can be read keeps what was scheduled.
TEST(ReminderEngine, WhatTheStoreCannotReadIsLeftOutAndLogged)
{
    test::RegionGuard region;
    ns::Bundle::setPreferredLanguages({ "en" });
    apptest::Device device(localDate("UTC", kWednesday).timeIntervalSinceReferenceDate());
    auto context = device.delegate->managedObjectContext();
    for (const char* name : { "Optics", "Biology" }) {
        auto course = context->insertNew<Course>("Course");
        course->setCourseID(name);
        course->setName(name);
        course->setShouldAlert(true);
        auto time = DataHandler::newClassTimeOnDayOfWeek(
            4, timeOfDay("UTC", name[0] == 'O' ? "08:00" : "10:00"), timeOfDay("UTC", "09:00"), context);
        DataHandler::newClassWithClassTime(time, std::nullopt, context)->setCourse(course);
    }
    auto exam = context->insertNew<Exam>("Exam");
    exam->setExamID("exam");
    exam->setName("Statistics");
    exam->setPlace("Hall");
    exam->setDate(localDate("UTC", "2026-03-27 09:00"));
    ASSERT_FALSE(context->save().isError());
    // setupNotification reads its settings from here, and both kinds of notes must be on for all
    // three names to appear.
    auto& defaults = ns::UserDefaults::standardUserDefaults();
    defaults.setBool(true, VeltraneSettingsNotificationClassKey);
    defaults.setBool(true, VeltraneSettingsNotificationExamKey);
    auto& application = ui::Application::sharedApplication();
    ReminderEngine::setupNotification(application);
    // Kept as the starting state of every case below.
    auto scheduled = application.scheduledLocalNotifications();
    // Looks for the word in the bodies; badge notes have none and are skipped.
    auto mentions = [](const std::vector<ui::LocalNotification>& notes, const std::string& word) {
        return std::any_of(notes.begin(), notes.end(),
            [&](auto& note) { return note.alertBody && note.alertBody->find(word) != std::string::npos; });
    };
    // All three names must be there before anything is damaged, or their absence later would prove
    // nothing.
    ASSERT_TRUE(mentions(scheduled, "Optics"));
    ASSERT_TRUE(mentions(scheduled, "Biology"));
    ASSERT_TRUE(mentions(scheduled, "Statistics"));

    // The damage is done from outside, with the sqlite3 tool on the store's own file.
    auto store = context->persistentStoreCoordinator()->stores().front()->path();
    // Reading one row fails: the courses' table becomes a view whose name column raises an error on
    // Biology's row alone.
    auto columns = test::run({ "sqlite3", store, "SELECT name FROM pragma_table_info('Course')" });
    ASSERT_EQ(columns.exitCode, 0) << columns.err;
    // The view's columns, in the table's order and under the same names, so that the store's
    // queries fit the view as they did the table.
    std::string list;
    std::istringstream lines(columns.out);
    for (std::string column; std::getline(lines, column);) {
        list += list.empty() ? "" : ", ";
        // abs of the smallest 64-bit integer has no 64-bit result, so SQLite stops with an integer
        // overflow error. The number is written as a subtraction because its digits alone are too
        // large for an integer literal. CASE evaluates the branch only for Biology's row, so the
        // other rows read normally.
        list += column == "name" ? "CASE WHEN name = 'Biology' THEN abs(-9223372036854775807 - 1) ELSE name END AS name"
                                 : "\"" + column + "\"";
    }
    // One way to damage the store: the SQL that does it and the SQL that undoes it, the names that
    // must still be in the notes afterwards, those that must be gone, and a piece of the expected
    // log.
    struct Case {
        const char* name;
        std::string damage;
        std::string repair;
        std::vector<std::string> kept;
        std::vector<std::string> lost;
        const char* logged;
    };
    const Case cases[] = {
        { "one unreadable course",
            "ALTER TABLE Course RENAME TO CourseRows; CREATE VIEW Course AS SELECT " + list + " FROM CourseRows",
            "DROP VIEW Course; ALTER TABLE CourseRows RENAME TO Course", { "Optics", "Statistics" }, { "Biology" },
            "some classes" },
        { "the class times unreadable", "ALTER TABLE ClassTime RENAME TO Damaged",
            "ALTER TABLE Damaged RENAME TO ClassTime", { "Statistics" }, { "Optics", "Biology" }, "the classes" },
        { "the exams unreadable", "ALTER TABLE Exam RENAME TO Damaged", "ALTER TABLE Damaged RENAME TO Exam",
            { "Optics", "Biology" }, { "Statistics" }, "the exams" },
        // Nothing can be read: what was scheduled stays.
        { "nothing readable", "ALTER TABLE ClassTime RENAME TO Damaged; ALTER TABLE Exam RENAME TO Gone",
            "ALTER TABLE Damaged RENAME TO ClassTime; ALTER TABLE Gone RENAME TO Exam",
            { "Optics", "Biology", "Statistics" }, {}, "the exams" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the objects the context holds, so the next build has to go to the damaged file and
        // cannot answer from memory.
        context->reset();
        auto run = test::run({ "sqlite3", store, c.damage });
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // Starts from the full set each time. A lost name is then known to have been removed, and
        // in the last case the names can only come from what was scheduled before.
        application.setScheduledLocalNotifications(scheduled);
        testing::internal::CaptureStderr();
        ReminderEngine::setupNotification(application);
        auto log = testing::internal::GetCapturedStderr();
        auto now = application.scheduledLocalNotifications();
        for (auto& word : c.kept)
            EXPECT_TRUE(mentions(now, word)) << word;
        for (auto& word : c.lost)
            EXPECT_FALSE(mentions(now, word)) << word;
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        // Puts the tables back for the next case. The checks above do not end the test when they
        // fail, so the repair is still reached.
        run = test::run({ "sqlite3", store, c.repair });
        ASSERT_EQ(run.exitCode, 0) << run.err;
    }
}

// One row of the timetable store that cannot be read, of each table and wherever it lies among its
// table's rows: only what hangs on that row is left out (and logged); every readable class keeps its
// reminders, its place in the summaries and in the day's class count, and every readable exam its
// notes and its badge.
TEST(ReminderEngine, OneUnreadableRowCostsOnlyWhatHangsOnIt)
{
    test::RegionGuard region;
    ns::Bundle::setPreferredLanguages({ "en" });
    apptest::Device device(localDate("UTC", kWednesday).timeIntervalSinceReferenceDate());
    auto context = device.delegate->managedObjectContext();
    // The names are in alphabetical order and the rows are made in that order, so an index here is
    // also the position of the course's row in its table.
    const std::vector<std::string> courses = { "Anatomy", "Botany", "Chemistry" };
    for (size_t i = 0; i < courses.size(); ++i) {
        auto course = context->insertNew<Course>("Course");
        course->setCourseID(courses[i]);
        course->setName(courses[i]);
        course->setShouldAlert(true);
        // All on Thursday, tomorrow: the day's badge counts them.
        auto begin = timeOfDay("UTC", std::to_string(8 + 2 * i) + ":00");
        auto time = DataHandler::newClassTimeOnDayOfWeek(4, begin, begin.addingTimeInterval(3600), context);
        DataHandler::newClassWithClassTime(time, std::nullopt, context)->setCourse(course);
    }
    // In order of name and of date alike, and all in the weeks ahead, so each exam has notes to
    // lose.
    const std::vector<std::pair<std::string, std::string>> exams
        = { { "Xenology", "2026-04-01 09:00" }, { "Yachting", "2026-04-10 09:00" }, { "Zoology", "2026-04-20 09:00" } };
    for (auto& [name, date] : exams) {
        auto exam = context->insertNew<Exam>("Exam");
        exam->setExamID(name);
        exam->setName(name);
        exam->setPlace("Hall");
        exam->setDate(localDate("UTC", date));
        // The pinned one is neither the nearest nor the first.
        exam->setTopMost(name == "Yachting");
    }
    ASSERT_FALSE(context->save().isError());
    auto store = device.storePath();

    // Two sets of settings, as a build shows only one kind of badge: the first watches the day's
    // class count, the second the countdown to an exam. With automaticTopExam off, the countdown
    // belongs to the pinned exam.
    auto classSettings = defaults();
    classSettings.badge = ReminderSettings::Badge::ClassesPerDay;
    auto examSettings = defaults();
    examSettings.badge = ReminderSettings::Badge::ExamCountdown;
    examSettings.classNotes = false;
    examSettings.automaticTopExam = false;
    // What one build gave: its notes, the badge for the icon, and what it wrote to stderr
    // meanwhile.
    struct Built {
        std::vector<ui::LocalNotification> notes;
        std::optional<int64_t> icon;
        std::string log;
    };
    // Builds from the file's present state, as the reset drops objects loaded before. A failed
    // build is reported and comes back without notes; the check cannot be an ASSERT, which gtest
    // allows only in functions that return nothing.
    auto build = [&](const ReminderSettings& settings) {
        context->reset();
        Built built;
        testing::internal::CaptureStderr();
        auto notes = ReminderEngine::buildNotifications(settings, built.icon);
        built.log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(notes.hasValue()) << notes.error().localizedDescription();
        if (notes.hasValue())
            built.notes = notes.release();
        return built;
    };
    // Counts the notes instead of only finding one, so a class that loses some of its reminders is
    // noticed too.
    auto mentions = [](const Built& built, const std::string& word) {
        return std::count_if(built.notes.begin(), built.notes.end(),
            [&](auto& note) { return note.alertBody && note.alertBody->find(word) != std::string::npos; });
    };
    // The class-count badge that changes at Thursday's midnight.
    auto thursdayBadge = [](const Built& built) -> std::optional<int64_t> {
        for (auto& note : built.notes) {
            if (!note.alertBody && note.fireDate == localDate("UTC", "2026-03-26 00:00"))
                return note.applicationIconBadgeNumber;
        }
        return std::nullopt;
    };

    // What the undamaged store gives, the measure for every damaged build below.
    auto wholeClasses = build(classSettings);
    auto wholeExams = build(examSettings);
    for (auto& name : courses)
        ASSERT_GT(mentions(wholeClasses, name), 0) << name;
    for (auto& [name, date] : exams)
        ASSERT_GT(mentions(wholeExams, name), 0) << name;
    ASSERT_EQ(thursdayBadge(wholeClasses), 3);
    // The icon is compared with this later; were it empty, two empty values would pass as equal.
    ASSERT_TRUE(wholeExams.icon);

    // The table's rows in the order of their keys, and the column a damaged row fails to read.
    struct Table {
        const char* name;
        const char* column;
        // What the row stands for: the course of a course, class or class time row, or an exam.
        bool isExam;
    };
    // A course's reminders need its rows in the first three tables, so damage to any of these must
    // cost that one course and no other.
    const Table tables[] = {
        { "Course", "name", false },
        { "CourseClass", "startDate", false },
        { "ClassTime", "beginAt", false },
        { "Exam", "name", true },
    };
    const char* positions[] = { "first", "middle", "last" };
    for (auto& table : tables) {
        // One row for each course or exam, so three in each table; the positions below rely on it.
        auto rows = test::rowKeysOf(store, table.name);
        ASSERT_EQ(rows.size(), 3u) << table.name;
        for (size_t position = 0; position < 3; ++position) {
            SCOPED_TRACE(std::string(table.name) + ", the " + positions[position] + " row");
            // The table becomes a view whose column raises an error on that row alone.
            test::UnreadableRow damaged(store, table.name, rows[position], table.column);
            // Makes sure that reading the row really fails, as otherwise the checks would run
            // against a whole store. The damage may last only for this turn of the loop, because
            // the next one expects just its own row to be missing.
            ASSERT_TRUE(damaged.works());
            // Rows were made in the order of the names, so the damaged row is the course or exam of
            // that position.
            auto classNotes = build(classSettings);
            // Both builds run under every damage, to see that a bad exam costs no class and a bad
            // class no exam.
            auto examNotes = build(examSettings);
            for (size_t i = 0; i < 3; ++i) {
                bool lost = i == position;
                auto& name = table.isExam ? exams[i].first : courses[i];
                auto& built = table.isExam ? examNotes : classNotes;
                auto& whole = table.isExam ? wholeExams : wholeClasses;
                // The readable names must keep at least as many notes as before. They may have
                // more, since the notes of the lost row can leave room for others.
                if (lost)
                    EXPECT_EQ(mentions(built, name), 0) << name;
                else
                    EXPECT_GE(mentions(built, name), mentions(whole, name)) << name;
            }
            if (table.isExam) {
                // Every class still comes, and the pinned exam keeps the badge while it can be read.
                for (auto& name : courses)
                    EXPECT_GT(mentions(classNotes, name), 0) << name;
                // Position 1 is Yachting, the pinned exam. When its own row is damaged there is
                // nothing to count down to from it, so the icon is compared only for the other
                // two.
                if (position != 1) {
                    EXPECT_EQ(examNotes.icon, wholeExams.icon);
                }
                EXPECT_NE(examNotes.log.find("left out"), std::string::npos) << examNotes.log;
            } else {
                // Three classes on Thursday less the unreadable one.
                EXPECT_EQ(thursdayBadge(classNotes), 2);
                for (auto& [name, date] : exams)
                    EXPECT_GT(mentions(examNotes, name), 0) << name;
                EXPECT_NE(classNotes.log.find("left out"), std::string::npos) << classNotes.log;
            }
        }
    }
}

// The code fills these formats with arguments in a fixed order, so each language must have the
// same conversions in the same order.
TEST(ReminderStrings, EveryLanguageHasTheKeysWithTheSameConversions)
{
    // Collects the character after each percent sign: "%@ in %@" gives "@@" and "%d" gives "d".
    // The character is then skipped, so the second sign of "%%" does not start another conversion.
    // A width or position would be taken for the kind, so "%1$@" gives "1" and fails.
    auto conversions = [](const std::string& format) {
        std::string kinds;
        // Stops one short of the end, as a sign in the last place has no character after it; an
        // empty format ends at once.
        for (size_t i = 0; i + 1 < format.size(); ++i) {
            if (format[i] == '%') {
                kinds += format[i + 1];
                ++i;
            }
        }
        return kinds;
    };
    // Each key with the conversions it must have; an empty text means that it takes no argument.
    const std::vector<std::pair<std::string, std::string>> keys {
        { "NotificationAlertTomorrow", "@" },
        { "NotificationAlertExam", "@@" },
        { "NotificationAlertHour", "d" },
        { "NotificationAlertMinute", "d" },
        { "NotificationAlertTimesAfter", "@@" },
        { "NotificationDailyClasses", "" },
        { "VeltraneDefaultVeltraneName", "" },
        { "NearbyAnonmousVeltraneName", "@" },
    };
    for (const char* language : { "en", "zh-Hans" }) {
        SCOPED_TRACE(language);
        auto path
            = test::sourceDir() / "resources/Veltrane.app" / (std::string(language) + ".lproj") / "Localizable.strings";
        auto table = ns::parseStringsFile(ns::Data::fromString(test::readFile(path)));
        ASSERT_FALSE(table.isError());
        for (auto& [key, kinds] : keys) {
            SCOPED_TRACE(key);
            // A missing key ends the test here, before its value is read as a string.
            ASSERT_TRUE(table->get(key).isString());
            EXPECT_EQ(conversions(table->get(key).string()), kinds);
        }
    }
}

} // namespace
