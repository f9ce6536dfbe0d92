// The object store next to raw SQLite prepared statements on the same schema and file settings:
// inserting and saving 10 000 objects, fetching by an indexed attribute, and fetching one
// timetable's class times (a to-one key-path predicate and two sort keys) out of 10 000.

#include "cd/Context.h"
#include "cd/Coordinator.h"
#include "cd/Model.h"
#include "cd/SQLiteStore.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <sqlite3.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kObjects = 10000;
constexpr int kTables = 20;
constexpr int kCoursesPerTable = 25;

std::shared_ptr<cd::Model> timetableModel()
{
    static std::shared_ptr<cd::Model> model = [] {
        auto m = cd::Model::create("Veltrane");
        m->addEntity("Veltrane")
            .addAttribute("tableID", cd::AttributeType::String, { .indexed = true })
            .addAttribute("tableName", cd::AttributeType::String)
            .addToMany("courses", "Course", "veltrane");
        m->addEntity("Course")
            .addAttribute("courseID", cd::AttributeType::String, { .indexed = true })
            .addAttribute("name", cd::AttributeType::String)
            .addAttribute("color", cd::AttributeType::Integer)
            .addToOne("veltrane", "Veltrane", "courses")
            .addToMany("courseClasses", "CourseClass", "course", { .deleteRule = cd::DeleteRule::Cascade });
        m->addEntity("CourseClass")
            .addAttribute("classID", cd::AttributeType::String)
            .addAttribute("weeklyRepeat", cd::AttributeType::Integer)
            .addToOne("course", "Course", "courseClasses")
            .addToOne("time", "ClassTime", "courseClass", { .deleteRule = cd::DeleteRule::Cascade });
        m->addEntity("ClassTime")
            .addAttribute("timeID", cd::AttributeType::String)
            .addAttribute("dayOfWeek", cd::AttributeType::Integer)
            .addAttribute("beginAt", cd::AttributeType::Date)
            .addAttribute("endAt", cd::AttributeType::Date)
            .addToOne("courseClass", "CourseClass", "time");
        if (m->finish().isError())
            std::abort();
        return m;
    }();
    return model;
}

std::string tempPath(const char* name)
{
    static std::string dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "veltrane-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        return pattern;
    }();
    return dir + "/" + name;
}

void check(int rc, sqlite3* db)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::abort();
    }
}

sqlite3* openRaw(const std::string& path)
{
    sqlite3* db = nullptr;
    check(sqlite3_open(path.c_str(), &db), db);
    check(sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr), db);
    return db;
}

// The store's layout for the timetable entities, as the object store writes it.
std::shared_ptr<cd::Context> openStore(const std::string& path)
{
    auto coordinator = cd::Coordinator::create(timetableModel());
    if (coordinator->addSQLiteStore(path).isError())
        std::abort();
    auto context = cd::Context::create();
    context->setPersistentStoreCoordinator(coordinator);
    return context;
}

// A store of 20 timetables, 500 courses and 10 000 classes with their times; both sides of every
// comparison read the same file.
const std::string& timetableStore()
{
    static std::string path = [] {
        auto path = tempPath("timetables.sqlite");
        auto context = openStore(path);
        int serial = 0;
        for (int t = 0; t < kTables; ++t) {
            auto table = context->insertNewObject("Veltrane");
            table->setValue("tableID", "T" + std::to_string(t));
            for (int c = 0; c < kCoursesPerTable; ++c) {
                auto course = context->insertNewObject("Course");
                course->setValue("courseID", "C" + std::to_string(t * kCoursesPerTable + c));
                course->setValue("name", "Course " + std::to_string(c));
                course->setObject("veltrane", table);
                for (int k = 0; k < kObjects / (kTables * kCoursesPerTable); ++k, ++serial) {
                    auto courseClass = context->insertNewObject("CourseClass");
                    courseClass->setValue("classID", "K" + std::to_string(serial));
                    courseClass->setObject("course", course);
                    auto time = context->insertNewObject("ClassTime");
                    time->setValue("timeID", "X" + std::to_string(serial));
                    time->setValue("dayOfWeek", serial % 7);
                    time->setValue("beginAt", ns::Date(((serial * 37) % 48) * 900.0));
                    time->setValue("endAt", ns::Date(((serial * 37) % 48) * 900.0 + 2700));
                    courseClass->setObject("time", time);
                }
            }
        }
        if (context->save().isError())
            std::abort();
        return path;
    }();
    return path;
}

void insertOurs(benchmark::State& state)
{
    auto path = tempPath("insert-ours.sqlite");
    for (auto _ : state) {
        state.PauseTiming();
        (void)cd::SQLiteStore::destroyFiles(path);
        auto context = openStore(path);
        state.ResumeTiming();
        for (int i = 0; i < kObjects; ++i) {
            auto time = context->insertNewObject("ClassTime");
            time->setValue("timeID", "X" + std::to_string(i));
            time->setValue("dayOfWeek", i % 7);
            time->setValue("beginAt", ns::Date(i * 60.0));
            time->setValue("endAt", ns::Date(i * 60.0 + 2700));
        }
        if (context->save().isError())
            std::abort();
        state.PauseTiming();
        context.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kObjects);
}

void insertSQLite(benchmark::State& state)
{
    auto path = tempPath("insert-sqlite.sqlite");
    for (auto _ : state) {
        state.PauseTiming();
        (void)cd::SQLiteStore::destroyFiles(path);
        openStore(path); // the same schema
        sqlite3* db = openRaw(path);
        state.ResumeTiming();
        sqlite3_stmt* insert = nullptr;
        check(sqlite3_prepare_v2(db,
                  "INSERT INTO ClassTime (_pk, _opt, timeID, dayOfWeek, beginAt, endAt, courseClass) VALUES (?, 1, ?, "
                  "?, ?, ?, NULL)",
                  -1, &insert, nullptr),
            db);
        check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db);
        for (int i = 0; i < kObjects; ++i) {
            std::string id = "X" + std::to_string(i);
            sqlite3_bind_int64(insert, 1, i + 1);
            sqlite3_bind_text(insert, 2, id.c_str(), int(id.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int64(insert, 3, i % 7);
            sqlite3_bind_double(insert, 4, i * 60.0);
            sqlite3_bind_double(insert, 5, i * 60.0 + 2700);
            check(sqlite3_step(insert), db);
            sqlite3_reset(insert);
        }
        check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
        sqlite3_finalize(insert);
        state.PauseTiming();
        sqlite3_close(db);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kObjects);
}

void fetchIndexedOurs(benchmark::State& state)
{
    auto context = openStore(timetableStore());
    int i = 0;
    for (auto _ : state) {
        auto request = cd::FetchRequest::withEntityName("Course");
        request.predicate = cd::Predicate::equal("courseID", "C" + std::to_string(i++ % (kTables * kCoursesPerTable)));
        auto courses = context->executeFetchRequest(request);
        if (courses.isError() || courses->size() != 1)
            std::abort();
        benchmark::DoNotOptimize(courses->front()->stringValue("name"));
        // Each fetch starts from a context that knows nothing, so every object is made anew.
        context->reset();
    }
}

struct RawCourse {
    int64_t key, version;
    std::string courseID, name;
    int64_t color, veltrane;
};

void fetchIndexedSQLite(benchmark::State& state)
{
    sqlite3* db = openRaw(timetableStore());
    sqlite3_stmt* select = nullptr;
    check(sqlite3_prepare_v2(db, "SELECT _pk, _opt, courseID, name, color, veltrane FROM Course WHERE courseID = ?", -1,
              &select, nullptr),
        db);
    int i = 0;
    for (auto _ : state) {
        std::string id = "C" + std::to_string(i++ % (kTables * kCoursesPerTable));
        sqlite3_bind_text(select, 1, id.c_str(), int(id.size()), SQLITE_TRANSIENT);
        std::vector<RawCourse> courses;
        while (sqlite3_step(select) == SQLITE_ROW) {
            courses.push_back({ sqlite3_column_int64(select, 0), sqlite3_column_int64(select, 1),
                reinterpret_cast<const char*>(sqlite3_column_text(select, 2)),
                reinterpret_cast<const char*>(sqlite3_column_text(select, 3)), sqlite3_column_int64(select, 4),
                sqlite3_column_int64(select, 5) });
        }
        sqlite3_reset(select);
        if (courses.size() != 1)
            std::abort();
        benchmark::DoNotOptimize(courses.front().name);
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
}

void weekOurs(benchmark::State& state)
{
    auto context = openStore(timetableStore());
    auto tables = context->executeFetchRequest(cd::FetchRequest::withEntityName("Veltrane")).value();
    std::vector<cd::ObjectID> ids;
    for (auto& table : tables)
        ids.push_back(table->objectID());
    context->reset();
    int i = 0;
    size_t found = 0;
    for (auto _ : state) {
        auto request = cd::FetchRequest::withEntityName("ClassTime");
        request.predicate
            = cd::Predicate::equal("courseClass.course.veltrane", context->objectWithID(ids[i++ % ids.size()]));
        request.sortDescriptors = { { "dayOfWeek" }, { "beginAt" } };
        auto times = context->executeFetchRequest(request);
        if (times.isError())
            std::abort();
        found = times->size();
        benchmark::DoNotOptimize(times->back()->value("beginAt"));
        context->reset();
    }
    state.counters["objects"] = double(found);
}

struct RawTime {
    int64_t key, version;
    std::string timeID;
    int64_t dayOfWeek;
    double beginAt, endAt;
    int64_t courseClass;
};

void weekSQLite(benchmark::State& state)
{
    sqlite3* db = openRaw(timetableStore());
    sqlite3_stmt* select = nullptr;
    check(sqlite3_prepare_v2(db,
              "SELECT t._pk, t._opt, t.timeID, t.dayOfWeek, t.beginAt, t.endAt, t.courseClass FROM ClassTime t "
              "JOIN CourseClass k ON k._pk = t.courseClass JOIN Course c ON c._pk = k.course WHERE c.veltrane = ? "
              "ORDER BY t.dayOfWeek, t.beginAt",
              -1, &select, nullptr),
        db);
    int i = 0;
    size_t found = 0;
    for (auto _ : state) {
        sqlite3_bind_int64(select, 1, (i++ % kTables) + 1);
        std::vector<RawTime> times;
        while (sqlite3_step(select) == SQLITE_ROW) {
            times.push_back({ sqlite3_column_int64(select, 0), sqlite3_column_int64(select, 1),
                reinterpret_cast<const char*>(sqlite3_column_text(select, 2)), sqlite3_column_int64(select, 3),
                sqlite3_column_double(select, 4), sqlite3_column_double(select, 5), sqlite3_column_int64(select, 6) });
        }
        sqlite3_reset(select);
        found = times.size();
        benchmark::DoNotOptimize(times.back().beginAt);
    }
    state.counters["objects"] = double(found);
    sqlite3_finalize(select);
    sqlite3_close(db);
}

} // namespace

BENCHMARK(insertOurs)->Name("cd/insert10k/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(insertSQLite)->Name("cd/insert10k/sqlite")->Unit(benchmark::kMillisecond);
BENCHMARK(fetchIndexedOurs)->Name("cd/fetchIndexed/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(fetchIndexedSQLite)->Name("cd/fetchIndexed/sqlite")->Unit(benchmark::kMicrosecond);
BENCHMARK(weekOurs)->Name("cd/weekFetch/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(weekSQLite)->Name("cd/weekFetch/sqlite")->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
