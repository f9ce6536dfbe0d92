// The class list of a timetable with 10 000 class times. First display: a fresh main context
// fetches every class time, works out each one's week status, groups them by weekday and lays
// out the first cells; next to it a plain SQLite program reading the same rows in the same order.
// One scroll step (a screen down, cells laid out and drawn) at 10 000 and at 100 class times.
#include "app/VLAppDelegate.h"
#include "cd/Context.h"
#include "cg/Context.h"
#include "dev/Device.h"
#include "model/ClassTime.h"
#include "model/Course.h"
#include "model/CourseClass.h"
#include "model/DataHandler.h"
#include "model/Veltrane.h"
#include "ns/Calendar.h"
#include "ns/Sandbox.h"
#include "ns/TimeZone.h"
#include "screens/timetable/ClassesViewController.h"
#include "support/TestEnvironment.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <unistd.h>

namespace {

// The store shared by this program's benchmarks. device() fills it once, on the first call, and
// the environment and delegate then live until the process ends.
struct Device {
    std::unique_ptr<ns::TestEnvironment> environment;
    std::shared_ptr<VLAppDelegate> delegate;
    // Table identifiers by size: the objects themselves go with every reset of the context.
    std::map<int, std::string> tables;
};

// Gives each class time its own CourseClass, while twenty in a row share one Course. Only the
// courses point at the table, so a class time reaches its timetable through its class and course.
// device() sets up the store before calling this.
std::shared_ptr<Veltrane> fill(const std::string& name, int classTimes)
{
    auto context = DataHandler::applicationMainContext();
    auto table = DataHandler::addVeltraneWithName(name);
    auto base = ns::Calendar::current().startOfDayForDate(ns::Date(0));
    constexpr int kPerCourse = 20;
    std::shared_ptr<Course> course;
    // Read once, so the term dates of the whole table are offsets from the same instant.
    double now = ns::Date::now().timeIntervalSinceReferenceDate();
    for (int i = 0; i < classTimes; ++i) {
        // True at i = 0, 20, 40 and so on: 500 courses for 10 000 class times, 5 for 100.
        if (i % kPerCourse == 0) {
            course = context->insertNew<Course>("Course");
            course->setCourseID(name + "-course-" + std::to_string(i));
            course->setName("Course " + std::to_string(i / kPerCourse));
            // i is a multiple of 20 here, so the test passes at 0, 60, 120: every third course has
            // a note and the others leave it unset. Course 3 (i = 60) gets "Room 160".
            if (i % 3 == 0)
                course->setNote(std::string("Room ") + std::to_string(100 + i % 400));
            course->setVeltrane(table);
        }
        // Starts run from 06:00 to 19:00 and last 45 minutes. As 7 divides 14, a weekday has just
        // two start hours: weekday 3 gets 09:00 (i = 3) and 16:00 (i = 10), so many rows tie on
        // day and time.
        double begin = 6 * 3600 + (i % 14) * 3600;
        auto time = DataHandler::newClassTimeOnDayOfWeek(
            i % 7, base.addingTimeInterval(begin), base.addingTimeInterval(begin + 2700), context);
        auto courseClass = DataHandler::newClassWithClassTime(time, std::nullopt, context);
        courseClass->setCourse(course);
        courseClass->setWeeklyRepeat(i % 3);
        // Past, current and future terms, so every status occurs.
        double shift = double(i % 5 - 2) * 30 * 86400;
        // The shift is -60, -30, 0, 30 or 60 days and the term reaches 60 days either side of it.
        // With i % 5 == 0 it runs from 120 days ago to now, with 2 from 60 days ago to 60 days
        // ahead, with 4 from now to 120 days ahead.
        courseClass->setStartDate(ns::Date(now + shift - 60 * 86400));
        courseClass->setEndDate(ns::Date(now + shift + 60 * 86400));
    }
    (void)context->save();
    return table;
}

// One device with two timetables, of 10 000 and of 100 class times; `classTimes` picks the current one.
Device& device(int classTimes)
{
    static Device s_device;
    // The delegate doubles as the mark that the store has been built, so later calls go straight
    // to choosing the table.
    if (!s_device.delegate) {
        // Set before fill() asks the calendar for the start of a day, from which it counts its
        // class times.
        ns::TimeZone::setDefaultTimeZone(ns::TimeZone::utc());
        s_device.environment = std::make_unique<ns::TestEnvironment>(796125600);
        // The process id gives runs that overlap a store of their own.
        auto root = std::filesystem::temp_directory_path() / ("classlist-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(root);
        ns::Sandbox::setDeviceRoot(root.string());
        dev::Device::setCurrentForTesting(dev::Device::defaults());
        s_device.delegate = VLAppDelegate::create();
        s_device.delegate->setUpTimetableStore();
        s_device.tables[10000] = fill("Big", 10000)->tableID();
        s_device.tables[100] = fill("Small", 100)->tableID();
    }
    // Looked up by identifier on each call, since a table object kept from before would not
    // outlast a reset. at() throws for a size other than 10 000 or 100.
    DataHandler::setCurrentTable(DataHandler::veltraneWithID(s_device.tables.at(classTimes)));
    return s_device;
}

// Times the controller from its creation through both layouts. Building the store happens in
// device(), ahead of the loop.
void openOurs(benchmark::State& state)
{
    auto& d = device(10000);
    auto context = d.delegate->managedObjectContext();
    size_t rows = 0;
    for (auto _ : state) {
        // Nothing of an earlier round stays in memory: every object comes from the store again.
        // Tearing the earlier round down is not part of a first display.
        state.PauseTiming();
        context->reset();
        state.ResumeTiming();
        auto list = ui::ViewController::create<ClassesViewController>();
        list->view()->layoutIfNeeded();
        list->tableView()->layoutIfNeeded();
        // Cleared each round, so the counter gives the rows of one display, not a sum over all
        // rounds.
        rows = 0;
        for (auto& day : list->contents())
            rows += day.size();
        benchmark::DoNotOptimize(rows);
    }
    state.counters["rows"] = double(rows);
}

// The baseline. Opening the file, preparing the query, copying the rows and closing again are all
// timed in each round; device() has filled the store before.
void openSQLite(benchmark::State& state)
{
    auto& d = device(10000);
    auto path
        = (std::filesystem::path(d.delegate->applicationDocumentsDirectory().path()) / "Veltrane.sqlite").string();
    // The fields stand in the order of the SELECT columns, because push_back below fills them by
    // position.
    struct Row {
        int64_t day;
        double begin, end;
        std::string name, note;
        double start, finish;
        int64_t repeat;
    };
    size_t rows = 0;
    for (auto _ : state) {
        sqlite3* db = nullptr;
        // Read-only mode creates no file, so a wrong path ends in the abort instead of an empty
        // result.
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
            std::abort();
        sqlite3_stmt* statement = nullptr;
        // The inner joins keep only class times that have a class, a course and a table, which
        // fill() gives to each. Both timetables share one database, so the tableID condition is
        // what leaves out the 100 small rows.
        const char* query = "SELECT t.dayOfWeek, t.beginAt, t.endAt, co.name, co.note, c.startDate, c.endDate, "
                            "c.weeklyRepeat FROM ClassTime t JOIN CourseClass c ON t.courseClass = c._pk JOIN Course "
                            "co ON c.course = co._pk JOIN Veltrane v ON co.veltrane = v._pk WHERE v.tableID = ? "
                            "ORDER BY t.dayOfWeek, t.beginAt";
        if (sqlite3_prepare_v2(db, query, -1, &statement, nullptr) != SQLITE_OK)
            std::abort();
        // SQLITE_STATIC makes SQLite use these bytes without copying them, so the string has to
        // outlive the statement.
        auto tableID = d.tables.at(10000);
        sqlite3_bind_text(statement, 1, tableID.c_str(), -1, SQLITE_STATIC);
        std::vector<Row> read;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            // SQLite's text pointer is good only until the next step, hence the copy. A NULL
            // column, such as the note of a course without one, becomes an empty string.
            auto text = [&](int column) {
                auto* bytes = sqlite3_column_text(statement, column);
                return bytes ? std::string(reinterpret_cast<const char*>(bytes)) : std::string();
            };
            read.push_back({ sqlite3_column_int64(statement, 0), sqlite3_column_double(statement, 1),
                sqlite3_column_double(statement, 2), text(3), text(4), sqlite3_column_double(statement, 5),
                sqlite3_column_double(statement, 6), sqlite3_column_int64(statement, 7) });
        }
        // The statement goes first: sqlite3_close refuses to close a connection that still has one
        // open.
        sqlite3_finalize(statement);
        sqlite3_close(db);
        rows = read.size();
        benchmark::DoNotOptimize(read.data());
    }
    state.counters["rows"] = double(rows);
}

void scroll(benchmark::State& state, int classTimes)
{
    // Picks the current timetable before the controller is created; everything up to the loop is
    // untimed.
    device(classTimes);
    auto list = ui::ViewController::create<ClassesViewController>();
    list->view()->layoutIfNeeded();
    auto& table = *list->tableView();
    table.layoutIfNeeded();
    double height = table.bounds().height();
    cg::RecordingContext context;
    double bottom = table.maximumContentOffset().y;
    double y = 0;
    for (auto _ : state) {
        // Goes back to the top when a full screen more would pass the end. With a height of 500
        // and a bottom of 1200, y runs 500, 1000, 0. If bottom is less than one height, y stays 0.
        y = y + height > bottom ? 0 : y + height;
        table.setContentOffset({ 0, y });
        // Laid out after the offset changes and before the cells are asked for, so that the cells
        // drawn belong to the new position.
        table.layoutIfNeeded();
        for (auto& cell : table.visibleCells())
            cell->renderInContext(context);
        // One context serves all steps; without this the recording would grow from step to step.
        context.clear();
    }
    state.counters["live_cells"] = double(table.liveCellCount());
}

} // namespace

BENCHMARK(openOurs)->Name("classlist/open10k/ours")->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(openSQLite)->Name("classlist/open10k/sqlite")->Unit(benchmark::kMillisecond)->Iterations(20);
// The second argument only labels the case; the third arrives as classTimes. Equal iteration
// counts give both sizes the same number of steps.
BENCHMARK_CAPTURE(scroll, ours, 10000)->Name("classlist/scroll/ours")->Iterations(2000);
BENCHMARK_CAPTURE(scroll, rows100, 100)->Name("classlist/scroll/rows100")->Iterations(2000);
BENCHMARK_MAIN();
