/*
 * Times the writing and reading of a keyed archive, and of the binary property list beneath it,
 * next to libplist on the same bytes. timetable() builds the object graph, and archiveBytes()
 * archives it once and keeps the result for the process; the readers take those bytes, and their
 * length is the basis of the throughput figures. The two model classes encode and decode
 * themselves by key, and unarchiving creates them through the factories in allowed(). libplist
 * knows only the property-list tree, so its side never builds model objects.
 */
#include "ns/Coding.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/PropertyListSerialization.h"

#include <benchmark/benchmark.h>
#include <plist/plist.h>

#include <cstdlib>

namespace {

// A timetable-sized graph: 200 courses, each with 5 classes that point back at their course.
class BenchClass final : public ns::Object, public ns::Coding {
public:
    std::string className() const override { return "BenchClass"; }
    // The keys and their types must stay in step with initWithCoder below.
    void encodeWithCoder(ns::KeyedArchiver& coder) const override
    {
        coder.encodeObject(ns::Value(classID), "BenchClassID");
        coder.encodeObject(ns::Value(ns::Date(start)), "BenchClassStart");
        coder.encodeObject(ns::Value(note), "BenchClassNote");
        coder.encodeInt32(day, "BenchClassDay");
        coder.encodeBool(valid, "BenchClassValid");
        // The weak pointer is locked to give the archiver a real reference. The courses must
        // therefore be alive while archiving, which the root array sees to.
        coder.encodeObject(ns::Value(course.lock()), "BenchClassCourse");
    }
    // A missing string reads as empty and a missing date as 0, the reference date. The course key
    // is not asked for, so `course` stays empty in a decoded class.
    ns::ErrorOr<void> initWithCoder(ns::KeyedUnarchiver& coder) override
    {
        classID = NS_TRY(coder.decodeString("BenchClassID")).value_or("");
        auto date = NS_TRY(coder.decodeDate("BenchClassStart"));
        start = date ? date->timeIntervalSinceReferenceDate() : 0;
        note = NS_TRY(coder.decodeString("BenchClassNote")).value_or("");
        day = NS_TRY(coder.decodeInt32("BenchClassDay"));
        valid = NS_TRY(coder.decodeBool("BenchClassValid"));
        return {};
    }

    std::string classID, note;
    double start { 0 };
    int32_t day { 0 };
    bool valid { false };
    // Weak because the course owns its classes through shared pointers; a strong pointer back
    // would form a cycle and the graph would never be freed.
    std::weak_ptr<ns::Object> course;
};

class BenchCourse final : public ns::Object, public ns::Coding {
public:
    std::string className() const override { return "BenchCourse"; }
    void encodeWithCoder(ns::KeyedArchiver& coder) const override
    {
        coder.encodeObject(ns::Value(courseID), "BenchCourseID");
        coder.encodeObject(ns::Value(name), "BenchCourseName");
        coder.encodeObject(ns::Value(ns::Date(created)), "BenchCourseCreated");
        coder.encodeObject(ns::Value(alert), "BenchCourseAlert");
        ns::Array members;
        for (auto& c : classes)
            members.push_back(ns::Value(c));
        coder.encodeSet(members, "BenchCourseClasses");
    }
    ns::ErrorOr<void> initWithCoder(ns::KeyedUnarchiver& coder) override
    {
        courseID = NS_TRY(coder.decodeString("BenchCourseID")).value_or("");
        name = NS_TRY(coder.decodeString("BenchCourseName")).value_or("");
        auto date = NS_TRY(coder.decodeDate("BenchCourseCreated"));
        created = date ? date->timeIntervalSinceReferenceDate() : 0;
        alert = NS_TRY(coder.decodeNumber("BenchCourseAlert")).boolValue();
        // Emptied first, so that decoding replaces the classes instead of adding to them; a
        // missing set then leaves none.
        classes.clear();
        for (auto& member : NS_TRY(coder.decodeSet("BenchCourseClasses")).value_or(ns::Array {}))
            classes.push_back(member.objectAs<BenchClass>());
        return {};
    }

    std::string courseID, name;
    double created { 0 };
    bool alert { false };
    std::vector<std::shared_ptr<BenchClass>> classes;
};

// Makes 200 courses and 1000 classes, 1200 objects in all, with the same values on every call.
// unarchiveOurs checks for the 200, so the two numbers change together.
ns::Value timetable()
{
    ns::Array courses;
    for (int i = 0; i < 200; ++i) {
        auto course = std::make_shared<BenchCourse>();
        // The prefix has 24 characters and the number always 12, so each ID has the 36 characters
        // of a UUID.
        course->courseID = "C0FFEE00-0000-4000-8000-" + std::to_string(100000000000 + i);
        course->name = "Course " + std::to_string(i);
        course->created = 400000000.0 + i;
        course->alert = i % 2;
        for (int k = 0; k < 5; ++k) {
            auto c = std::make_shared<BenchClass>();
            c->classID = course->courseID + "-" + std::to_string(k);
            // Classes 1 and 3 of a course get a note, \"Room 101\" and \"Room 103\"; the other
            // three have an empty one.
            c->note = k % 2 ? "Room " + std::to_string(100 + k) : "";
            c->start = 400000000.0 + 86400.0 * k;
            c->day = k;
            // False for k = 0 and 3, true for 1, 2 and 4.
            c->valid = k % 3;
            c->course = course;
            course->classes.push_back(c);
        }
        courses.push_back(ns::Value(course));
    }
    return ns::Value(std::move(courses));
}

const ns::KeyedUnarchiver::AllowedClasses& allowed()
{
    // Made on first use and deliberately kept until the process ends, so no destructor runs at
    // exit. The names must equal what className() returns, since each one selects the factory for
    // its type.
    static const auto* s_allowed = [] {
        auto* a = new ns::KeyedUnarchiver::AllowedClasses;
        a->allowFoundation();
        a->allow("BenchCourse", [] { return std::make_shared<BenchCourse>(); });
        a->allow("BenchClass", [] { return std::make_shared<BenchClass>(); });
        return a;
    }();
    return *s_allowed;
}

const ns::Data& archiveBytes()
{
    static const auto* s_bytes = new ns::Data(ns::KeyedArchiver::archivedDataWithRootObject(timetable()).value());
    return *s_bytes;
}

void archiveOurs(benchmark::State& state)
{
    // Built before the loop, so only archiving is timed.
    ns::Value root = timetable();
    for (auto _ : state) {
        auto data = ns::KeyedArchiver::archivedDataWithRootObject(root);
        benchmark::DoNotOptimize(data);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(archiveBytes().length()));
}

// libplist writing the same archive from its own tree of it.
void archiveLibplist(benchmark::State& state)
{
    // The tree is parsed before the loop, which leaves only the writing to be timed.
    plist_t tree = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(archiveBytes().bytes()), uint32_t(archiveBytes().length()), &tree);
    for (auto _ : state) {
        char* out = nullptr;
        uint32_t length = 0;
        plist_to_bin(tree, &out, &length);
        benchmark::DoNotOptimize(out);
        // plist_to_bin allocates a new buffer on each call, so it has to be released in each turn.
        plist_to_bin_free(out);
    }
    plist_free(tree);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(archiveBytes().length()));
}

void unarchiveOurs(benchmark::State& state)
{
    for (auto _ : state) {
        auto root = ns::KeyedUnarchiver::unarchivedObject(archiveBytes(), allowed());
        // Stops the run if decoding fails or the root does not hold 200 courses; otherwise an
        // early failure would show up as a very fast read.
        if (!root || root->count() != 200)
            std::abort();
        benchmark::DoNotOptimize(root);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(archiveBytes().length()));
}

void parseLibplist(benchmark::State& state)
{
    for (auto _ : state) {
        plist_t tree = nullptr;
        plist_from_bin(reinterpret_cast<const char*>(archiveBytes().bytes()), uint32_t(archiveBytes().length()), &tree);
        benchmark::DoNotOptimize(tree);
        // Freeing the tree is part of the timed work, as it is on our side, where the value is
        // destroyed at the end of each turn.
        plist_free(tree);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(archiveBytes().length()));
}

// The property-list layer alone, on the same bytes.
void parseOurs(benchmark::State& state)
{
    for (auto _ : state) {
        auto value = ns::PropertyListSerialization::propertyListWithData(archiveBytes());
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(archiveBytes().length()));
}

void writeOurs(benchmark::State& state)
{
    // Starts from the parsed archive, as libplist does, so both writers put out the same content.
    ns::Value tree = ns::PropertyListSerialization::propertyListWithData(archiveBytes()).value();
    for (auto _ : state) {
        auto data = ns::PropertyListSerialization::dataWithPropertyList(tree, ns::PropertyListFormat::Binary);
        benchmark::DoNotOptimize(data);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(archiveBytes().length()));
}

} // namespace

BENCHMARK(archiveOurs)->Name("plist/archive/ours");
BENCHMARK(archiveLibplist)->Name("plist/archive/libplist");
BENCHMARK(unarchiveOurs)->Name("plist/unarchive/ours");
// The two libplist functions are each registered twice. Here parsing stands beside full
// unarchiving, which also creates the objects; under plist/parse the two sides do like work.
BENCHMARK(parseLibplist)->Name("plist/unarchive/libplist");
BENCHMARK(parseOurs)->Name("plist/parse/ours");
BENCHMARK(parseLibplist)->Name("plist/parse/libplist");
BENCHMARK(writeOurs)->Name("plist/write/ours");
BENCHMARK(archiveLibplist)->Name("plist/write/libplist");

BENCHMARK_MAIN();
