/*
 * Builds the model, store and contexts that the Core Data style tests run on, with helpers that
 * read a store from outside and make dates. A Stack goes up in a fixed order: the model is
 * finished, a coordinator takes it, a SQLite store is added, and a context is attached last. The
 * entity classes leave traces of their life-cycle hooks, ClassTime in counters on the object and
 * the other two in one log shared by the whole process.
 */
#include "TestModel.h"

#include <gtest/gtest.h>

namespace cdtest {

using cd::AttributeType;
using cd::DeleteRule;

// The log is created at first use and lives until the process ends. Nothing here empties it, so
// entries of one test are still there in the next unless a test clears them.
std::vector<std::string>& hookLog()
{
    static std::vector<std::string> log;
    return log;
}

// Each of the three hooks bumps its own counter, so a test can tell which event made statusValid
// stale.
void ClassTime::awakeFromInsert()
{
    ++inserts;
    statusValid = false;
}

void ClassTime::awakeFromFetch()
{
    ++fetches;
    statusValid = false;
}

void ClassTime::didTurnIntoFault()
{
    ++faults;
    statusValid = false;
}

ns::Value ClassTime::valueForKey(std::string_view key) const
{
    if (key == "isMorning") {
        auto begin = dateValue("beginAt");
        // A missing beginAt gives an empty value, which stays distinct from false.
        if (!begin)
            return {};
        // An interval of 32400 (09:00) is true and 43200 (noon) is false. 09:00 a day later is
        // 118800 and also false, so the time of day counts on the base day only.
        return ns::Value(begin->timeIntervalSinceReferenceDate() < 12 * 3600);
    }
    return cd::ManagedObject::valueForKey(key);
}

void Veltrane::prepareForDeletion()
{
    // The count is read while the hook runs, so the entry shows how many courses were still
    // related at that moment.
    hookLog().push_back(
        "prepareForDeletion Veltrane " + stringValue("tableID") + " courses=" + std::to_string(countOf("courses")));
}

void Course::prepareForDeletion()
{
    hookLog().push_back(
        "prepareForDeletion Course " + stringValue("name") + " classes=" + std::to_string(countOf("courseClasses")));
}

std::shared_ptr<cd::Model> makeModel(bool extra)
{
    auto model = cd::Model::create("Veltrane");
    model->addEntity("Veltrane")
        .setClass<Veltrane>()
        .addAttribute("tableID", AttributeType::String, { .indexed = true })
        .addAttribute("tableName", AttributeType::String)
        .addAttribute("displayOrder", AttributeType::Integer, {}, 0)
        .addAttribute("createdAt", AttributeType::Date)
        .addAttribute("lastModified", AttributeType::Date)
        .addToMany("courses", "Course", "veltrane", { .deleteRule = DeleteRule::Nullify });
    // Cascade rules chain from here: deleting a course takes its classes, and each class takes its
    // time. The reference is kept so that the optional attribute can be added below.
    auto& course = model->addEntity("Course")
                       .setClass<Course>()
                       .addAttribute("courseID", AttributeType::String, { .indexed = true })
                       .addAttribute("name", AttributeType::String)
                       .addAttribute("note", AttributeType::String)
                       .addAttribute("color", AttributeType::Integer)
                       .addAttribute("shouldAlert", AttributeType::Boolean, {}, false)
                       .addAttribute("createdAt", AttributeType::Date)
                       .addAttribute("currentColor", AttributeType::String, { .transient = true })
                       .addToOne("veltrane", "Veltrane", "courses")
                       .addToMany("courseClasses", "CourseClass", "course", { .deleteRule = DeleteRule::Cascade })
                       .addToMany("photos", "Photo", "course");
    if (extra)
        course.addAttribute("room", AttributeType::String, {}, "TBA");
    model->addEntity("CourseClass")
        .addAttribute("classID", AttributeType::String)
        .addAttribute("note", AttributeType::String)
        .addAttribute("startDate", AttributeType::Date)
        .addAttribute("endDate", AttributeType::Date)
        .addAttribute("weeklyRepeat", AttributeType::Integer, {}, 0)
        .addToOne("course", "Course", "courseClasses")
        .addToOne("time", "ClassTime", "courseClass", { .deleteRule = DeleteRule::Cascade });
    model->addEntity("ClassTime")
        .setClass<ClassTime>()
        .addAttribute("timeID", AttributeType::String, { .indexed = true })
        .addAttribute("dayOfWeek", AttributeType::Integer)
        .addAttribute("beginAt", AttributeType::Date)
        .addAttribute("endAt", AttributeType::Date)
        .addToOne("courseClass", "CourseClass", "time");
    model->addEntity("Exam")
        .addAttribute("examID", AttributeType::String)
        .addAttribute("name", AttributeType::String)
        .addAttribute("place", AttributeType::String)
        .addAttribute("date", AttributeType::Date)
        .addAttribute("topMost", AttributeType::Boolean, {}, false);
    model->addEntity("Photo")
        .addAttribute("photoID", AttributeType::String)
        .addAttribute("thumbnailData", AttributeType::Binary)
        .addAttribute("rating", AttributeType::Real)
        .addToMany("course", "Course", "photos");
    // Relations name entities that are added later, as Veltrane does with Course, so the model is
    // finished only once all are in.
    auto finished = model->finish();
    EXPECT_FALSE(finished.isError()) << finished.error().localizedDescription();
    return model;
}

// Members are initialised in declaration order, so dir exists before storePath() is used in the
// body. If the store can't be added, the test fails but store stays null and a context is still
// made.
Stack::Stack(bool extra)
    : model(makeModel(extra))
    , coordinator(cd::Coordinator::create(model))
{
    auto added = coordinator->addSQLiteStore(storePath());
    EXPECT_TRUE(added.hasValue()) << added.error().localizedDescription();
    if (added.hasValue())
        store = added.value();
    context = newContext();
}

std::shared_ptr<cd::Context> Stack::newContext(cd::ConcurrencyType type) const
{
    auto context = cd::Context::create(type);
    context->setPersistentStoreCoordinator(coordinator);
    return context;
}

std::string sqlite(const std::string& path, const std::string& sql)
{
    // This is a separate process reading the file, so it sees saved rows and not a context's
    // pending changes. Columns come separated by "|" and each row ends with a newline.
    auto result = test::run({ "sqlite3", "-readonly", "-batch", path, sql });
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result.out;
}

ns::Date day(int dayOffset, int hour, int minute)
{
    // day(1, 2, 30) is 86400 + 7200 + 1800 = 95400 seconds.
    return ns::Date(dayOffset * 86400.0 + hour * 3600.0 + minute * 60.0);
}

} // namespace cdtest
