// One course with tens of thousands of classes, each with its time, through the store: imported
// (inserted and saved), deleted (the cascade reaches every class and time, then saved) and torn
// down (the context and its objects go). The timetable's own entity classes are used, so every
// class time does what it does in the application. Each case reports the time per class (manual
// time), so that `cd/bigcourse/ours` (80 000 classes) next to `cd/bigcourse/small` (10 000) reads
// as the growth per class from the smallest to the largest course; 1 is linear. The classes and
// times carry globally unique identifiers, as imported payloads do: their indexes then grow in
// random order rather than appending at the end.

#include "cd/Context.h"
#include "cd/Coordinator.h"
#include "cd/SQLiteStore.h"
#include "model/ClassTime.h"
#include "model/Course.h"
#include "model/CourseClass.h"
#include "model/TimetableModel.h"
#include "model/Veltrane.h"
#include "ns/ProcessInfo.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <malloc.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

std::string storePath()
{
    static std::string dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "veltrane-bigcourse-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        return pattern;
    }();
    return dir + "/bigcourse.sqlite";
}

// One course's import, deletion and teardown; adds the three times.
void oneCourse(int classes, double& import, double& remove, double& teardown)
{
    {
        auto path = storePath();
        (void)cd::SQLiteStore::destroyFiles(path);
        auto coordinator = cd::Coordinator::create(TimetableModel::model());
        if (coordinator->addSQLiteStore(path).isError())
            std::abort();
        auto context = cd::Context::create();
        context->setPersistentStoreCoordinator(coordinator);

        // Made before the clock starts: the store's work is measured, not the identifiers'.
        std::vector<std::string> ids(size_t(classes) * 2);
        for (auto& id : ids)
            id = ns::ProcessInfo::processInfo().globallyUniqueString();

        auto start = Clock::now();
        auto table = context->insertNew<Veltrane>("Veltrane");
        table->setValue("tableID", "T");
        auto course = context->insertNew<Course>("Course");
        course->setCourseID("C");
        course->setName("Everything");
        course->setVeltrane(table);
        for (int i = 0; i < classes; ++i) {
            auto courseClass = context->insertNew<CourseClass>("CourseClass");
            auto time = context->insertNew<ClassTime>("ClassTime");
            if (!courseClass || !time)
                std::abort();
            courseClass->setClassID(ids[size_t(i) * 2]);
            time->setTimeID(ids[size_t(i) * 2 + 1]);
            time->setDayOfWeek(i % 7);
            time->setBeginAt(ns::Date((i % 48) * 900.0));
            time->setEndAt(ns::Date((i % 48) * 900.0 + 2700));
            courseClass->setTime(time);
            courseClass->setCourse(course);
        }
        if (context->save().isError())
            std::abort();
        auto imported = Clock::now();

        context->deleteObject(course);
        if (context->save().isError())
            std::abort();
        auto deleted = Clock::now();

        course.reset();
        table.reset();
        context.reset();
        coordinator.reset();
        auto gone = Clock::now();

        import += seconds(start, imported);
        remove += seconds(imported, deleted);
        teardown += seconds(deleted, gone);
    }
    // Every course starts from a heap that has handed its free pages back, as an application
    // importing one course does. Otherwise the later rounds of the smaller courses would reuse the
    // pages the first round had faulted in, while the largest course faults in all of its own,
    // and the comparison would weigh page faults rather than the work per class.
    malloc_trim(0);
}

// Every case handles 80 000 classes in all (eight courses of 10 000, ..., one of 80 000), so the
// smaller sizes are measured as often as the largest.
void bigCourse(benchmark::State& state, int classes)
{
    TimetableModel::registerModel();
    int rounds = 80000 / classes;
    double import = 0, remove = 0, teardown = 0;
    for (auto _ : state) {
        double before = import + remove + teardown;
        for (int round = 0; round < rounds; ++round)
            oneCourse(classes, import, remove, teardown);
        state.SetIterationTime((import + remove + teardown - before) / (double(classes) * rounds));
    }
    double runs = double(state.iterations()) * rounds;
    state.counters["classes"] = classes;
    state.counters["import_ms"] = import / runs * 1e3;
    state.counters["delete_ms"] = remove / runs * 1e3;
    state.counters["teardown_ms"] = teardown / runs * 1e3;
    state.counters["total_ms"] = (import + remove + teardown) / runs * 1e3;
}

} // namespace

int main(int argc, char** argv)
{
    const std::pair<const char*, int> sizes[] = {
        { "small", 10000 },
        { "20000", 20000 },
        { "40000", 40000 },
        { "ours", 80000 },
    };
    for (auto& [name, classes] : sizes) {
        benchmark::RegisterBenchmark((std::string("cd/bigcourse/") + name).c_str(), bigCourse, classes)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code error;
    std::filesystem::remove_all(std::filesystem::path(storePath()).parent_path(), error);
    return 0;
}
