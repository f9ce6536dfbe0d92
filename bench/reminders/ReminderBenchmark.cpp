// Building the reminders when the application goes to the background, from timetables of 100,
// 1 000 and 10 000 class times, next to two peers that compute the same list with a plain
// algorithm (every class's dates over the weeks ahead, sorted once, walked once): one reads the
// rows from the store file with raw SQLite (one join), the other takes them from memory. All run
// in UTC on a virtual clock, and the setup checks that they agree before anything is measured.

#include "app/VLAppDelegate.h"
#include "cd/Context.h"
#include "cd/Coordinator.h"
#include "cd/SQLiteStore.h"
#include "model/ClassTime.h"
#include "model/Course.h"
#include "model/CourseClass.h"
#include "model/DataHandler.h"
#include "model/ReminderEngine.h"
#include "model/Veltrane.h"
#include "ns/Bundle.h"
#include "ns/DateFormatter.h"
#include "ns/Format.h"
#include "ns/Sandbox.h"
#include "ns/TimeZone.h"
#include "support/TestEnvironment.h"
#include "ui/LocalNotification.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <unordered_set>

namespace {

// Wednesday 2026-03-25 10:00 UTC.
constexpr double kNow = 796125600;
// A day can be a fixed number of seconds only because the whole run is in UTC, which has no clock
// changes.
constexpr double kDay = 86400;
constexpr double kWeek = 7 * kDay;

// One weekly class time together with the fields of its class and course. Dates are seconds since
// the start of 2001, weekday 0 is Sunday, and `repeat` is the number of weeks left out between two
// classes: 0 for weekly, 1 for every second week.
struct Row {
    std::string course;
    std::string note;
    bool alert;
    int weekday;
    double begin; // seconds after midnight
    double end;
    std::optional<double> start; // midnight of the start day
    std::optional<double> endDay;
    int repeat;
    std::string timeID;
};

// The same timetable twice: as managed objects for the engine and as plain rows for the peer that
// works from memory.
struct Store {
    std::shared_ptr<Veltrane> table;
    std::vector<Row> rows;
};

std::map<int, Store> s_stores;
std::unique_ptr<ns::TestEnvironment> s_environment;
std::shared_ptr<VLAppDelegate> s_delegate;
std::string s_root;

// Works because the reference date is itself a midnight in UTC. kNow / kDay is 9214.4…, so today
// starts at 9214 * 86400 = 796089600, ten hours before kNow.
double midnight(double t) { return std::floor(t / kDay) * kDay; }

void setUp()
{
    // Each benchmark calls this before its loop, but only the first call builds anything; the time
    // spent is outside the measurement.
    if (s_delegate)
        return;
    // Zone, language, clock and storage folder are set before the application object is created,
    // so the timetables are built under the conditions the peers assume.
    ns::TimeZone::setDefaultTimeZone(ns::TimeZone::utc());
    ns::Bundle::setPreferredLanguages({ "en" });
    s_environment = std::make_unique<ns::TestEnvironment>(kNow);
    // The process ID keeps two runs at the same time from sharing a store.
    s_root = (std::filesystem::temp_directory_path() / ("reminders-bench-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(s_root);
    ns::Sandbox::setDeviceRoot(s_root);
    s_delegate = VLAppDelegate::create();
    s_delegate->setUpTimetableStore();
    auto context = s_delegate->managedObjectContext();
    for (int size : { 100, 1000, 10000 }) {
        Store store;
        store.table = DataHandler::addVeltraneWithName("Term " + std::to_string(size));
        std::shared_ptr<Course> course;
        for (int i = 0; i < size; ++i) {
            Row row;
            row.course = "Course " + std::to_string(i / 4);
            row.note = i % 3 ? "" : "Room " + std::to_string(i);
            row.alert = (i / 4) % 2 == 0;
            // 5 and 7 have no common factor, so seven rows in a row cover all weekdays: 0, 5, 3,
            // 1, 6, 4, 2.
            row.weekday = (i * 5) % 7;
            // Begins lie between 7:00 and 18:45 (i = 11), and a class lasts 90 minutes. None runs
            // past midnight, which the grouping by day relies on.
            row.begin = 7 * 3600 + (i % 12) * 3600 + (i % 4) * 900;
            row.end = row.begin + 5400;
            row.repeat = i % 5 == 0 ? 1 : 0;
            // The remainder by 3 mixes three kinds of row: 0 has a start and an end, 1 only a
            // start, 2 neither. Starts lie today or earlier, ends 1 to 20 weeks ahead.
            if (i % 3 != 2)
                row.start = midnight(kNow) - (i % 6) * kDay - kWeek * (i % 9);
            if (i % 3 == 0)
                row.endDay = midnight(kNow) + kWeek * (1 + i % 20);
            char id[16];
            // Zero padding makes the order of the texts the order of the numbers, which matters
            // where timeID breaks ties in sorting.
            std::snprintf(id, sizeof id, "t%06d", i);
            row.timeID = id;
            // Four class times share a course, so a new one is made at every fourth row and
            // `course` carries it over the next three.
            if (i % 4 == 0) {
                course = context->insertNew<Course>("Course");
                course->setCourseID("c" + std::to_string(i));
                course->setName(row.course);
                if (!row.note.empty())
                    course->setNote(row.note);
                course->setShouldAlert(row.alert);
                course->setVeltrane(store.table);
            }
            // Notes belong to the course, so each row takes the one its course was given. For i =
            // 6 the text \"Room 6\" is dropped, because course 1 was made at i = 4 without a note.
            // The SQL peer reads the course's note as well.
            row.note = course->note().value_or("");
            auto time
                = DataHandler::newClassTimeOnDayOfWeek(row.weekday, ns::Date(row.begin), ns::Date(row.end), context);
            time->setTimeID(row.timeID);
            auto courseClass = DataHandler::newClassWithClassTime(time, std::nullopt, context);
            courseClass->setCourse(course);
            if (row.start)
                courseClass->setStartDate(ns::Date(*row.start));
            if (row.endDay)
                courseClass->setEndDate(ns::Date(*row.endDay));
            courseClass->setWeeklyRepeat(row.repeat);
            store.rows.push_back(std::move(row));
        }
        (void)context->save();
        s_stores.emplace(size, std::move(store));
    }
}

std::string L(const char* key) { return ns::Bundle::mainBundle()->localizedStringForKey(key, ""); }

// The same list from plain rows: due dates enumerated over the weeks ahead, sorted once.
std::vector<ui::LocalNotification> plainNotes(
    const std::vector<Row>& rows, const ReminderSettings& settings, ns::DateFormatter& formatter)
{
    struct Due {
        double when;
        const Row* row;
    };
    // Today is day 9214, and 9214 % 7 = 2, so it is a Wednesday and the week began two days
    // earlier.
    double today = midnight(kNow);
    // Days since the Monday of today's week: 2001-01-01 was a Monday.
    double monday = today - std::fmod(today / kDay, 7) * kDay;
    std::vector<ui::LocalNotification> notes;
    // Looks 2 weeks ahead, then 4, 8 and so on, computing the list anew each time. It stops once
    // the budget is reached, or when all rows have an end date. The timetables here hold rows
    // without an end, so the budget ends the loop.
    for (int weeks = 2;; weeks *= 2) {
        std::vector<Due> dues;
        bool finite = true;
        for (auto& row : rows) {
            // Turns the weekday into days after Monday: Monday (1) gives 0, Sunday (0) gives 6.
            int offset = row.weekday == 0 ? 6 : row.weekday - 1;
            // Without a start date there is no week to count from, so such a row counts as weekly
            // whatever `repeat` says.
            int cycle = row.start ? row.repeat + 1 : 1;
            double startMonday = row.start ? *row.start - std::fmod(*row.start / kDay, 7) * kDay : monday;
            finite = finite && row.endDay;
            for (int w = 0; w < weeks; ++w) {
                double day = monday + w * kWeek + offset * kDay;
                // Skips only this week, since later ones may still qualify.
                if (day < today || (row.start && day < *row.start))
                    continue;
                // The end day itself still counts. Later weeks lie even further past it, so the
                // row is finished.
                if (row.endDay && day > *row.endDay)
                    break;
                // Counts weeks from the Monday of the start week, rounded against floating-point
                // error. Row 10 falls on Mondays, repeats every second week and started on
                // Saturday 14 March, whose Monday is the 9th. 30 March is 3 weeks on and is left
                // out; 6 April is 4 weeks on and is kept.
                if (long(std::llround((day - offset * kDay - startMonday) / kWeek)) % cycle)
                    continue;
                dues.push_back({ day + row.begin, &row });
            }
        }
        // The lists are compared note by note and cut at a budget, so the order of classes that
        // begin together must be fixed; timeID decides it.
        std::sort(dues.begin(), dues.end(), [](const Due& a, const Due& b) {
            return std::tie(a.when, a.row->begin, a.row->timeID) < std::tie(b.when, b.row->begin, b.row->timeID);
        });
        notes.clear();
        std::vector<const Row*> group;
        double groupDay = 0;
        // Rows whose alert already repeats each week. That one note stands for all later weeks, so
        // they get no second one.
        std::unordered_set<const Row*> weekly;
        auto note = [](double when) {
            ui::LocalNotification n;
            n.fireDate = ns::Date(when);
            n.timeZone = ns::TimeZone::defaultTimeZone();
            return n;
        };
        // Closes one day. A summary goes out the evening or other set time of the day before, if
        // that moment is still ahead, and a silent note at midnight sets the badge to the number
        // of classes. Today gets neither.
        auto flush = [&] {
            if (groupDay > today && settings.classNotes && groupDay - kDay + settings.summaryTimeOfDay > kNow) {
                std::string body = L("NotificationDailyClasses");
                for (auto* row : group)
                    body += ns::format("\n%@ %@ - %@", row->course, formatter.stringFromDate(ns::Date(row->begin)),
                        formatter.stringFromDate(ns::Date(row->end)));
                auto n = note(groupDay - kDay + settings.summaryTimeOfDay);
                n.alertBody = body;
                n.soundName = ui::LocalNotificationDefaultSoundName;
                notes.push_back(n);
            }
            if (groupDay != today) {
                auto n = note(groupDay);
                n.hasAction = false;
                n.applicationIconBadgeNumber = int64_t(group.size());
                notes.push_back(n);
            }
            group.clear();
        };
        bool full = false;
        for (auto& due : dues) {
            double day = midnight(due.when);
            // The dates are sorted, so the first one on a later day means that the collected day
            // is complete.
            if (!group.empty() && groupDay < day)
                flush();
            group.push_back(due.row);
            groupDay = day;
            // The test looks at when the class begins, not at the earlier moment when the note
            // fires.
            if (due.row->alert && due.when > kNow && !weekly.contains(due.row)) {
                auto n = note(due.when - settings.classLeadTime);
                n.alertBody = due.row->note.empty() ? due.row->course : due.row->course + "\n" + due.row->note;
                n.soundName = ui::LocalNotificationDefaultSoundName;
                // Only a row with neither start nor end runs every week without limit, so only
                // there can a repeating note replace the single ones.
                if (!due.row->start && !due.row->endDay) {
                    n.repeatInterval = ui::RepeatInterval::Week;
                    weekly.insert(due.row);
                }
                notes.push_back(n);
            }
            // Checked once per class date, which can add a summary, a badge and an alert together,
            // so the list may end up to two notes over the budget.
            if (notes.size() >= ReminderEngine::kNoteBudget) {
                full = true;
                break;
            }
        }
        // A day still open is closed only if the budget did not cut the list short.
        if (full || finite) {
            if (!full && !group.empty())
                flush();
            return notes;
        }
    }
}

// The rows of one timetable, read from the store file with one join.
std::vector<Row> sqliteRows(sqlite3_stmt* select, int64_t tableKey)
{
    std::vector<Row> rows;
    // Parameters count from 1 but columns from 0. The column numbers below follow the order of the
    // SELECT in openRaw().
    sqlite3_bind_int64(select, 1, tableKey);
    auto text = [&](int column) {
        auto* value = reinterpret_cast<const char*>(sqlite3_column_text(select, column));
        return value ? std::string(value, size_t(sqlite3_column_bytes(select, column))) : std::string();
    };
    // NULL must stay apart from 0, because 0 is a real date, the first day of 2001.
    auto date = [&](int column) -> std::optional<double> {
        if (sqlite3_column_type(select, column) == SQLITE_NULL)
            return std::nullopt;
        return sqlite3_column_double(select, column);
    };
    while (sqlite3_step(select) == SQLITE_ROW) {
        Row row;
        row.course = text(0);
        row.note = text(1);
        row.alert = sqlite3_column_int(select, 2) != 0;
        row.weekday = sqlite3_column_int(select, 3);
        row.begin = sqlite3_column_double(select, 4);
        row.end = sqlite3_column_double(select, 5);
        row.start = date(6);
        row.endDay = date(7);
        row.repeat = sqlite3_column_int(select, 8);
        row.timeID = text(9);
        rows.push_back(std::move(row));
    }
    // Lets the same prepared statement be bound and run again in the next turn.
    sqlite3_reset(select);
    return rows;
}

struct RawStore {
    sqlite3* db { nullptr };
    sqlite3_stmt* select { nullptr };
    // The statement has to go first, since SQLite refuses to close a connection that still has
    // one. Both calls accept null.
    ~RawStore()
    {
        sqlite3_finalize(select);
        sqlite3_close(db);
    }
};

std::unique_ptr<RawStore> openRaw()
{
    // Opens a second, read-only connection to the file the application's store uses. The statement
    // is prepared once here, so the timed loop pays for running the query but not for compiling
    // it.
    auto raw = std::make_unique<RawStore>();
    auto path = s_delegate->managedObjectContext()->persistentStoreCoordinator()->stores().front()->path();
    if (sqlite3_open_v2(path.c_str(), &raw->db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK
        || sqlite3_prepare_v2(raw->db,
               "SELECT c.name, c.note, c.shouldAlert, t.dayOfWeek, t.beginAt, t.endAt, k.startDate, k.endDate, "
               "k.weeklyRepeat, t.timeID FROM ClassTime t JOIN CourseClass k ON k._pk = t.courseClass "
               "JOIN Course c ON c._pk = k.course WHERE c.veltrane = ?",
               -1, &raw->select, nullptr)
            != SQLITE_OK)
        std::abort();
    return raw;
}

ReminderSettings settings()
{
    ReminderSettings settings;
    // The peers compute class reminders only, so exam notes are switched off for the engine too;
    // otherwise the lists could not be compared.
    settings.examNotes = false;
    return settings;
}

void ours(benchmark::State& state, int size)
{
    setUp();
    // The engine is not passed a timetable, so the one to use is made current first. The size must
    // be one that setUp() built.
    DataHandler::setCurrentTable(s_stores[size].table);
    for (auto _ : state) {
        std::optional<int64_t> icon;
        auto notes = ReminderEngine::buildNotifications(settings(), icon);
        if (notes.isError())
            std::abort();
        benchmark::DoNotOptimize(notes);
    }
}

void raw(benchmark::State& state, int size)
{
    setUp();
    ns::DateFormatter formatter;
    formatter.setTimeStyle(ns::DateFormatterStyle::Short);
    auto& table = s_stores[size].table;
    DataHandler::setCurrentTable(table);
    auto store = openRaw();
    int64_t key = table->objectID().primaryKey();
    std::optional<int64_t> icon;
    auto engine = ReminderEngine::buildNotifications(settings(), icon);
    // Compares the complete lists before timing and leaves without entering the loop if they
    // differ, so no figure appears for a peer that computes something else.
    if (engine.isError() || !(engine.value() == plainNotes(sqliteRows(store->select, key), settings(), formatter))) {
        state.SkipWithError("the engine and the computation from SQLite rows disagree");
        return;
    }
    for (auto _ : state) {
        // Reading the rows is part of each turn, so this figure covers the query as well as the
        // computation.
        auto notes = plainNotes(sqliteRows(store->select, key), settings(), formatter);
        benchmark::DoNotOptimize(notes);
    }
}

void plain(benchmark::State& state, int size)
{
    setUp();
    ns::DateFormatter formatter;
    formatter.setTimeStyle(ns::DateFormatterStyle::Short);
    auto& rows = s_stores[size].rows;
    // Needed only for the engine's list in the check below; the peer itself works from `rows`.
    DataHandler::setCurrentTable(s_stores[size].table);
    std::optional<int64_t> icon;
    auto engine = ReminderEngine::buildNotifications(settings(), icon);
    if (engine.isError() || !(engine.value() == plainNotes(rows, settings(), formatter))) {
        state.SkipWithError("the engine and the plain computation disagree");
        return;
    }
    for (auto _ : state) {
        auto notes = plainNotes(rows, settings(), formatter);
        benchmark::DoNotOptimize(notes);
    }
}

} // namespace

int main(int argc, char** argv)
{
    // These sizes must match those in setUp(), which looks nothing up for a size it did not build.
    // Registering here lets each size go into the benchmark's name.
    for (int size : { 100, 1000, 10000 }) {
        benchmark::RegisterBenchmark(("reminders/" + std::to_string(size) + "/ours").c_str(), ours, size)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("reminders/" + std::to_string(size) + "/sqlite").c_str(), raw, size)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("reminders/" + std::to_string(size) + "/plain").c_str(), plain, size)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The application object is released before its folder is deleted. The error code keeps a
    // failed deletion from throwing at the end of the run.
    s_delegate.reset();
    std::error_code error;
    std::filesystem::remove_all(s_root, error);
    return 0;
}
