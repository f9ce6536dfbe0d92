// The object store next to raw SQLite prepared statements on the same schema and file settings:
// inserting and saving 10 000 objects, fetching by an indexed attribute, fetching one timetable's
// class times (a to-one key-path predicate and two sort keys) out of 10 000, fetching 10 000 class
// times and touching each one's class and course, fetching 10 000 objects and reading every
// attribute, refetching 10 000 objects after a save that changed one, and the memory that loading
// 10 000 objects takes next to the size of their rows.

#include "cd/Context.h"
#include "cd/Coordinator.h"
#include "cd/Model.h"
#include "cd/SQLiteStore.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <malloc.h>
#include <new>
#include <sqlite3.h>
#include <string>
#include <unistd.h>
#include <vector>

// Counts the bytes the program holds through operator new, and the most it held, for the
// memory cases.
std::atomic<size_t> s_heapBytes { 0 };
// Highest value s_heapBytes has reached since a memory case last stored its starting level here.
// It only climbs between those stores, so a case has to set it before the work it measures.
std::atomic<size_t> s_heapPeak { 0 };

// Replaces the global operator new for the whole program; the standard array form forwards here as
// well. SQLite takes its memory from malloc by default, so its page cache and statements stay out
// of the count, and the memory cases compare only what the C++ side holds.
void* operator new(size_t size)
{
    // malloc(0) may return null, which the next test would take for exhausted memory, while
    // operator new must give a real pointer even for size 0.
    void* pointer = std::malloc(size ? size : 1);
    if (!pointer)
        throw std::bad_alloc();
    // The usable size of the block is counted, not the requested one, because operator delete gets
    // only the pointer and has to subtract exactly what was added. fetch_add returns the total
    // before the addition, hence the size is added once more to get the new total.
    size_t now
        = s_heapBytes.fetch_add(malloc_usable_size(pointer), std::memory_order_relaxed) + malloc_usable_size(pointer);
    size_t peak = s_heapPeak.load(std::memory_order_relaxed);
    // Raises the peak without a lock. A failed exchange loads the current peak into `peak`, so the
    // loop ends either when `now` is stored or when another thread has already recorded at least
    // as much. With a peak of 500 and now at 700 it stores 700; if another thread stored 800 in
    // between, it stops and leaves 800.
    while (now > peak && !s_heapPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) { }
    return pointer;
}

void operator delete(void* pointer) noexcept
{
    if (!pointer)
        return;
    // Must come before the free: the block's usable size can't be asked for once it has been
    // handed back.
    s_heapBytes.fetch_sub(malloc_usable_size(pointer), std::memory_order_relaxed);
    std::free(pointer);
}

// The size passed here is the requested one, while the count uses the usable size, so it is
// ignored and the plain form does the bookkeeping.
void operator delete(void* pointer, size_t) noexcept { operator delete(pointer); }

namespace {

// These three numbers belong together: 20 timetables of 25 courses make 500 courses, and 10 000 /
// 500 gives 20 classes per course. The division has to come out even, because several cases abort
// unless the filled store holds exactly kObjects class times.
constexpr int kObjects = 10000;
constexpr int kTables = 20;
constexpr int kCoursesPerTable = 25;

// Built on the first call and shared by every store opened here. The raw SQL below spells out
// these entity and attribute names as table and column names, so renaming one here means changing
// those statements too.
std::shared_ptr<cd::Model> timetableModel()
{
    static std::shared_ptr<cd::Model> model = [] {
        auto m = cd::Model::create("Veltrane");
        // The last name given to a relationship is its inverse on the other entity: `courses` here
        // pairs with `veltrane` in Course.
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
        // Comes only after the last entity, since relationships name entities that are added
        // later, as Veltrane does with Course.
        if (m->finish().isError())
            std::abort();
        return m;
    }();
    return model;
}

// Gives a path in one directory per process, made on the first call. Every call with the same name
// yields the same path, so a case that runs again meets its own earlier file and has to remove or
// overwrite it.
std::string tempPath(const char* name)
{
    static std::string dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "veltrane-bench-XXXXXX").string();
        // mkdtemp writes the chosen letters over the X's in place, so it needs the string's own
        // buffer, and `pattern` is the real name afterwards.
        if (!mkdtemp(pattern.data()))
            std::abort();
        return pattern;
    }();
    return dir + "/" + name;
}

// Takes the results of prepare and exec (OK) as well as those of step (ROW or DONE), so one helper
// serves them all. Anything else ends the program, as a time measured over a failed statement
// would mean nothing.
void check(int rc, sqlite3* db)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::abort();
    }
}

// The caller owns the connection and has to finalize its statements before sqlite3_close, which
// otherwise refuses to close. WAL mode stays recorded in the file, but the synchronous setting
// belongs to the connection and is therefore set at each opening.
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
    // Filled once, on the first call. The cases call this before their timing loop, so the filling
    // is never part of a measured time. The cases that write work on a copy, which leaves this
    // file the same for all the others.
    static std::string path = [] {
        auto path = tempPath("timetables.sqlite");
        auto context = openStore(path);
        int serial = 0;
        for (int t = 0; t < kTables; ++t) {
            auto table = context->insertNewObject("Veltrane");
            table->setValue("tableID", "T" + std::to_string(t));
            for (int c = 0; c < kCoursesPerTable; ++c) {
                auto course = context->insertNewObject("Course");
                // Numbered across all timetables, so each ID from C0 to C499 occurs once:
                // timetable 3, course 4 gives 3 * 25 + 4 = C79. The indexed fetches rely on
                // finding exactly one course per ID. The names, in contrast, repeat in every
                // timetable.
                course->setValue("courseID", "C" + std::to_string(t * kCoursesPerTable + c));
                course->setValue("name", "Course " + std::to_string(c));
                course->setObject("veltrane", table);
                // `serial` runs on over all courses and timetables, from 0 to 9999, and so keeps
                // the class and time IDs distinct; `k` only counts the 20 classes of one course.
                for (int k = 0; k < kObjects / (kTables * kCoursesPerTable); ++k, ++serial) {
                    auto courseClass = context->insertNewObject("CourseClass");
                    courseClass->setValue("classID", "K" + std::to_string(serial));
                    courseClass->setObject("course", course);
                    auto time = context->insertNewObject("ClassTime");
                    time->setValue("timeID", "X" + std::to_string(serial));
                    time->setValue("dayOfWeek", serial % 7);
                    // Spreads the beginnings over 48 quarter-hour slots in mixed order. As 37 and
                    // 48 share no factor, 48 classes in a row use every slot once: serial 1 gets
                    // slot 37 (33 300 s), serial 2 gets 74 % 48 = 26 (23 400 s). Insertion order
                    // is thus not sorted order, and the sorted fetches have real sorting to do.
                    time->setValue("beginAt", ns::Date(((serial * 37) % 48) * 900.0));
                    time->setValue("endAt", ns::Date(((serial * 37) % 48) * 900.0 + 2700));
                    // Only the class's side is set here, yet the raw queries join on
                    // ClassTime.courseClass. They count on the store filling in the inverse.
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

// Times making 10 000 objects, setting their attributes and saving them in one go, into a new file
// each round.
void insertOurs(benchmark::State& state)
{
    auto path = tempPath("insert-ours.sqlite");
    for (auto _ : state) {
        // Removing the old file and creating the schema are left out of the time.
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
        // Releases the context and its objects while the clock stands. Left to the end of the loop
        // body, this would count as insertion time, and the next round needs the file closed
        // before it destroys it.
        context.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kObjects);
}

// The raw counterpart of insertOurs, writing the same values. Preparing the statement falls inside
// the timed part; opening and closing the database don't.
void insertSQLite(benchmark::State& state)
{
    auto path = tempPath("insert-sqlite.sqlite");
    for (auto _ : state) {
        state.PauseTiming();
        (void)cd::SQLiteStore::destroyFiles(path);
        // Opened only so that the store creates its tables, which the INSERT below needs. The
        // returned context is let go at the end of this statement, before the raw connection
        // opens.
        openStore(path); // the same schema
        sqlite3* db = openRaw(path);
        state.ResumeTiming();
        sqlite3_stmt* insert = nullptr;
        check(sqlite3_prepare_v2(db,
                  "INSERT INTO ClassTime (_pk, _opt, timeID, dayOfWeek, beginAt, endAt, courseClass) VALUES (?, 1, ?, "
                  "?, ?, ?, NULL)",
                  -1, &insert, nullptr),
            db);
        // One transaction around all rows, matching the single save on the other side. Without it,
        // each INSERT would be a commit of its own.
        check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db);
        for (int i = 0; i < kObjects; ++i) {
            std::string id = "X" + std::to_string(i);
            // SQLite numbers its parameters from 1. The keys start at 1 too, hence i + 1.
            sqlite3_bind_int64(insert, 1, i + 1);
            // SQLITE_TRANSIENT makes SQLite copy the text, as `id` is gone at the end of each
            // round.
            sqlite3_bind_text(insert, 2, id.c_str(), int(id.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int64(insert, 3, i % 7);
            sqlite3_bind_double(insert, 4, i * 60.0);
            sqlite3_bind_double(insert, 5, i * 60.0 + 2700);
            check(sqlite3_step(insert), db);
            // A statement that has been stepped takes no new bindings until it is reset.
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

// Walks through the 500 course IDs in turn and starts over after the last, so successive rounds
// ask for different rows.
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

// One row of the Course table as plain data: `key` holds _pk and `version` holds _opt. Serves both
// the indexed fetch and the three-table join.
struct RawCourse {
    int64_t key, version;
    std::string courseID, name;
    int64_t color, veltrane;
};

// The statement is prepared once and then only bound and reset, so the loop measures the lookup
// and the copying of the row, not the parsing of SQL.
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
            // The strings are built straight from the column pointers, which must not be null;
            // timetableStore sets courseID and name on every course. A NULL in a number column
            // would simply read as 0.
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

// Fetches the class times of one timetable per round, taking the 20 timetables in turn. The object
// IDs are gathered up front because they outlast the reset below, whereas each round has to ask
// its context for the timetable object again.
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
        // back() needs at least one result; every timetable has 25 * 20 = 500 class times.
        benchmark::DoNotOptimize(times->back()->value("beginAt"));
        context->reset();
    }
    state.counters["objects"] = double(found);
}

// One ClassTime row as plain data, its members in the column order of the SELECT statements that
// fill it. The members are filled by position, so the two must change together.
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
    // The two joins follow the key path courseClass.course.veltrane of the other side, from the
    // time to its class to that class's course.
    check(sqlite3_prepare_v2(db,
              "SELECT t._pk, t._opt, t.timeID, t.dayOfWeek, t.beginAt, t.endAt, t.courseClass FROM ClassTime t "
              "JOIN CourseClass k ON k._pk = t.courseClass JOIN Course c ON c._pk = k.course WHERE c.veltrane = ? "
              "ORDER BY t.dayOfWeek, t.beginAt",
              -1, &select, nullptr),
        db);
    int i = 0;
    size_t found = 0;
    for (auto _ : state) {
        // Goes through the primary keys 1 to 20, which presumes the store numbered the timetables
        // from 1 without gaps. An unknown key would give no rows, and times.back() below needs
        // one.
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

// Fetching every class time and touching each one's class and course.
void touchOurs(benchmark::State& state)
{
    auto context = openStore(timetableStore());
    size_t touched = 0;
    for (auto _ : state) {
        auto request = cd::FetchRequest::withEntityName("ClassTime");
        // Names the paths the loop below walks, so that the classes and courses are loaded along
        // with the times rather than one by one as they are touched.
        request.relationshipKeyPathsForPrefetching = { "courseClass", "courseClass.course" };
        auto times = context->executeFetchRequest(request);
        if (times.isError())
            std::abort();
        touched = 0;
        for (auto& time : times.value()) {
            auto courseClass = time->object("courseClass");
            auto course = courseClass->object("course");
            benchmark::DoNotOptimize(course->value("name"));
            ++touched;
        }
        context->reset();
    }
    // `touched` starts from 0 in every round, so this checks the last one.
    if (touched != size_t(kObjects))
        std::abort();
}

// One CourseClass row as plain data; `course` and `time` are the primary keys of the related rows.
struct RawClass {
    int64_t key, version;
    std::string classID;
    int64_t weeklyRepeat, course, time;
};

// The same with one join: each row carries the time's, the class's and the course's columns.
void touchSQLite(benchmark::State& state)
{
    sqlite3* db = openRaw(timetableStore());
    sqlite3_stmt* select = nullptr;
    // Columns are read by position: 0 to 6 belong to the time, 7 to 12 to the class and 13 to 18
    // to the course. A column added in the middle shifts all the later indexes. The left joins
    // keep a time even when it has no class or course.
    check(sqlite3_prepare_v2(db,
              "SELECT t._pk, t._opt, t.timeID, t.dayOfWeek, t.beginAt, t.endAt, t.courseClass, k._pk, k._opt, "
              "k.classID, k.weeklyRepeat, k.course, k.time, c._pk, c._opt, c.courseID, c.name, c.color, c.veltrane "
              "FROM ClassTime t LEFT JOIN CourseClass k ON k._pk = t.courseClass LEFT JOIN Course c ON c._pk = "
              "k.course",
              -1, &select, nullptr),
        db);
    // Turns a NULL column, which a left join can yield, into an empty string. The text is asked
    // for before its length, because sqlite3_column_text may convert the value and the byte count
    // must be that of the converted text.
    auto text = [&](int column) {
        auto* value = reinterpret_cast<const char*>(sqlite3_column_text(select, column));
        return std::string(value ? value : "", size_t(sqlite3_column_bytes(select, column)));
    };
    for (auto _ : state) {
        std::vector<RawTime> times;
        std::vector<RawClass> classes;
        std::vector<RawCourse> courses;
        while (sqlite3_step(select) == SQLITE_ROW) {
            times.push_back({ sqlite3_column_int64(select, 0), sqlite3_column_int64(select, 1), text(2),
                sqlite3_column_int64(select, 3), sqlite3_column_double(select, 4), sqlite3_column_double(select, 5),
                sqlite3_column_int64(select, 6) });
            classes.push_back({ sqlite3_column_int64(select, 7), sqlite3_column_int64(select, 8), text(9),
                sqlite3_column_int64(select, 10), sqlite3_column_int64(select, 11), sqlite3_column_int64(select, 12) });
            // One entry per row, not per course: the 500 courses appear 20 times each, which is
            // why the check below expects 10 000.
            courses.push_back({ sqlite3_column_int64(select, 13), sqlite3_column_int64(select, 14), text(15), text(16),
                sqlite3_column_int64(select, 17), sqlite3_column_int64(select, 18) });
        }
        sqlite3_reset(select);
        if (courses.size() != size_t(kObjects))
            std::abort();
        benchmark::DoNotOptimize(courses.back().name);
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
}

// Fetching 10 000 objects and reading every attribute of each.
void readAllOurs(benchmark::State& state)
{
    auto context = openStore(timetableStore());
    for (auto _ : state) {
        auto times = context->executeFetchRequest(cd::FetchRequest::withEntityName("ClassTime"));
        if (times.isError() || times->size() != size_t(kObjects))
            std::abort();
        for (auto& time : times.value()) {
            // The attribute list comes from the model, so an attribute added to ClassTime in
            // timetableModel is read here as well.
            for (auto& attribute : time->entity().attributes())
                benchmark::DoNotOptimize(time->value(attribute));
        }
        context->reset();
    }
}

void readAllSQLite(benchmark::State& state)
{
    sqlite3* db = openRaw(timetableStore());
    sqlite3_stmt* select = nullptr;
    check(sqlite3_prepare_v2(db, "SELECT _pk, _opt, timeID, dayOfWeek, beginAt, endAt, courseClass FROM ClassTime", -1,
              &select, nullptr),
        db);
    for (auto _ : state) {
        std::vector<RawTime> times;
        while (sqlite3_step(select) == SQLITE_ROW) {
            times.push_back({ sqlite3_column_int64(select, 0), sqlite3_column_int64(select, 1),
                reinterpret_cast<const char*>(sqlite3_column_text(select, 2)), sqlite3_column_int64(select, 3),
                sqlite3_column_double(select, 4), sqlite3_column_double(select, 5), sqlite3_column_int64(select, 6) });
        }
        sqlite3_reset(select);
        if (times.size() != size_t(kObjects))
            std::abort();
        // The columns were already read and copied above; this pass only keeps the compiler from
        // dropping the rows as unused.
        for (auto& time : times) {
            benchmark::DoNotOptimize(time.timeID);
            benchmark::DoNotOptimize(time.beginAt);
        }
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
}

// A screen's list of every class time, sorted, fetched again after a save that changed one.
void refetchOurs(benchmark::State& state)
{
    // Works on its own copy because every round writes. Only the main database file is copied, so
    // the shared store's contents must have been moved there from its write-ahead log by then.
    auto path = tempPath("refetch-ours.sqlite");
    std::filesystem::copy_file(timetableStore(), path, std::filesystem::copy_options::overwrite_existing);
    auto context = openStore(path);
    auto request = cd::FetchRequest::withEntityName("ClassTime");
    request.sortDescriptors = { { "dayOfWeek" }, { "beginAt" } };
    // The first fetch is not timed. The context is never reset in this case: `shown` keeps the
    // objects of the last fetch alive, as a screen would, and the next fetch meets objects it
    // already knows.
    auto shown = context->executeFetchRequest(request).value();
    int i = 0;
    for (auto _ : state) {
        ++i;
        // Each round changes the next object in the list, wrapping around after 10 000, and gives
        // it an end one minute later than the round before gave its own.
        shown[size_t(i) % shown.size()]->setValue("endAt", ns::Date(i * 60.0));
        if (context->save().isError())
            std::abort();
        auto again = context->executeFetchRequest(request);
        if (again.isError() || again->size() != size_t(kObjects))
            std::abort();
        shown = std::move(again.value());
        benchmark::DoNotOptimize(shown.back()->value("endAt"));
    }
}

void refetchSQLite(benchmark::State& state)
{
    auto path = tempPath("refetch-sqlite.sqlite");
    std::filesystem::copy_file(timetableStore(), path, std::filesystem::copy_options::overwrite_existing);
    sqlite3* db = openRaw(path);
    sqlite3_stmt* select = nullptr;
    sqlite3_stmt* update = nullptr;
    // Days and slots make 7 * 48 = 336 combinations, so about 30 rows share each pair of sort
    // values. _pk as the last key gives those a fixed order.
    check(sqlite3_prepare_v2(db,
              "SELECT _pk, _opt, timeID, dayOfWeek, beginAt, endAt, courseClass FROM ClassTime ORDER BY dayOfWeek, "
              "beginAt, _pk",
              -1, &select, nullptr),
        db);
    // Changes the row only if its version is still the one that was read, and raises the version
    // by one. A row at version 1 becomes 2, and a second update that still carries 1 would match
    // nothing.
    check(sqlite3_prepare_v2(
              db, "UPDATE ClassTime SET _opt = _opt + 1, endAt = ? WHERE _pk = ? AND _opt = ?", -1, &update, nullptr),
        db);
    auto read = [&] {
        std::vector<RawTime> times;
        while (sqlite3_step(select) == SQLITE_ROW) {
            times.push_back({ sqlite3_column_int64(select, 0), sqlite3_column_int64(select, 1),
                reinterpret_cast<const char*>(sqlite3_column_text(select, 2)), sqlite3_column_int64(select, 3),
                sqlite3_column_double(select, 4), sqlite3_column_double(select, 5), sqlite3_column_int64(select, 6) });
        }
        sqlite3_reset(select);
        return times;
    };
    auto shown = read();
    int i = 0;
    for (auto _ : state) {
        // Refers into `shown`, so it may be used only until the list is replaced below. `i` goes
        // up later, when the new end is bound.
        auto& changed = shown[size_t(i) % shown.size()];
        check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db);
        sqlite3_bind_double(update, 1, ++i * 60.0);
        sqlite3_bind_int64(update, 2, changed.key);
        sqlite3_bind_int64(update, 3, changed.version);
        check(sqlite3_step(update), db);
        sqlite3_reset(update);
        check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
        // Also brings in the raised _opt of the changed row, which a later update of that row has
        // to carry.
        shown = read();
        if (shown.size() != size_t(kObjects))
            std::abort();
        benchmark::DoNotOptimize(shown.back().endAt);
    }
    sqlite3_finalize(update);
    sqlite3_finalize(select);
    sqlite3_close(db);
}

// The heap that 10 000 loaded class times hold at most while they are fetched and read, next to
// the size of their rows as SQLite hands them over (8 bytes a number, the text's bytes).
void memoryOurs(benchmark::State& state)
{
    auto context = openStore(timetableStore());
    (void)context->executeFetchRequest(cd::FetchRequest::withEntityName("Veltrane")); // statements warm
    context->reset();
    size_t peak = 0, held = 0;
    for (auto _ : state) {
        // All figures are taken relative to this level, so whatever the program already holds
        // doesn't count. Setting the peak to the same level wipes out higher marks left by earlier
        // work, such as filling the store.
        size_t base = s_heapBytes.load();
        s_heapPeak.store(base);
        {
            auto times = context->executeFetchRequest(cd::FetchRequest::withEntityName("ClassTime"));
            if (times.isError() || times->size() != size_t(kObjects))
                std::abort();
            for (auto& time : times.value())
                benchmark::DoNotOptimize(time->value("timeID"));
            // Measured while `times` still holds the objects; after the block the result list is
            // gone.
            held = s_heapBytes.load() - base;
        }
        peak = s_heapPeak.load() - base;
        // Drops the loaded objects so that the next round's base doesn't include them and the
        // fetch has to make them again.
        context->reset();
    }
    sqlite3* db = openRaw(timetableStore());
    sqlite3_stmt* size = nullptr;
    // Six number columns (_pk, _opt, dayOfWeek, beginAt, endAt, courseClass) at 8 bytes make 480
    // 000 bytes for 10 000 rows; the IDs X0 to X9999 add 48 890, together 528 890. The cast to
    // BLOB makes length() count bytes instead of characters.
    check(sqlite3_prepare_v2(
              db, "SELECT 8 * 6 * count(*) + sum(length(CAST(timeID AS BLOB))) FROM ClassTime", -1, &size, nullptr),
        db);
    check(sqlite3_step(size), db);
    double rows = double(sqlite3_column_int64(size, 0));
    sqlite3_finalize(size);
    sqlite3_close(db);
    state.counters["peak_bytes"] = double(peak);
    state.counters["held_bytes"] = double(held);
    state.counters["row_bytes"] = rows;
    state.counters["peak_per_object"] = double(peak) / kObjects;
}

// The same rows read into plain structures.
void memorySQLite(benchmark::State& state)
{
    sqlite3* db = openRaw(timetableStore());
    sqlite3_stmt* select = nullptr;
    check(sqlite3_prepare_v2(db, "SELECT _pk, _opt, timeID, dayOfWeek, beginAt, endAt, courseClass FROM ClassTime", -1,
              &select, nullptr),
        db);
    size_t peak = 0;
    for (auto _ : state) {
        size_t base = s_heapBytes.load();
        s_heapPeak.store(base);
        {
            std::vector<RawTime> times;
            while (sqlite3_step(select) == SQLITE_ROW) {
                // The vector isn't given its size beforehand, so its growth shapes the peak: while
                // it moves to a larger buffer, the old and the new one are both allocated. The
                // peak per object therefore lies above the size of one RawTime.
                times.push_back({ sqlite3_column_int64(select, 0), sqlite3_column_int64(select, 1),
                    reinterpret_cast<const char*>(sqlite3_column_text(select, 2)), sqlite3_column_int64(select, 3),
                    sqlite3_column_double(select, 4), sqlite3_column_double(select, 5),
                    sqlite3_column_int64(select, 6) });
            }
            sqlite3_reset(select);
            benchmark::DoNotOptimize(times);
        }
        peak = s_heapPeak.load() - base;
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
    state.counters["peak_bytes"] = double(peak);
    state.counters["peak_per_object"] = double(peak) / kObjects;
}

} // namespace

// Both sides of a comparison share the name up to the last part, so a filter on that prefix runs
// them together.
BENCHMARK(insertOurs)->Name("cd/insert10k/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(insertSQLite)->Name("cd/insert10k/sqlite")->Unit(benchmark::kMillisecond);
BENCHMARK(fetchIndexedOurs)->Name("cd/fetchIndexed/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(fetchIndexedSQLite)->Name("cd/fetchIndexed/sqlite")->Unit(benchmark::kMicrosecond);
BENCHMARK(weekOurs)->Name("cd/weekFetch/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(weekSQLite)->Name("cd/weekFetch/sqlite")->Unit(benchmark::kMicrosecond);
BENCHMARK(touchOurs)->Name("cd/touchClassAndCourse10k/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(touchSQLite)->Name("cd/touchClassAndCourse10k/sqlite")->Unit(benchmark::kMillisecond);
BENCHMARK(readAllOurs)->Name("cd/readEveryAttribute10k/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(readAllSQLite)->Name("cd/readEveryAttribute10k/sqlite")->Unit(benchmark::kMillisecond);
BENCHMARK(refetchOurs)->Name("cd/refetchAfterSave10k/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(refetchSQLite)->Name("cd/refetchAfterSave10k/sqlite")->Unit(benchmark::kMillisecond);
// Three fixed rounds are enough here, as the counters matter rather than the time; peak and held
// bytes are those of the last round.
BENCHMARK(memoryOurs)->Name("cd/memory10k/ours")->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(memorySQLite)->Name("cd/memory10k/sqlite")->Iterations(3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
