#include "TestModel.h"

#include "cd/SQLiteStore.h"
#include "ns/Log.h"
#include "support/UnreadableRow.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <set>

using namespace cdtest;
using P = cd::Predicate;

namespace {

// One timetable of three courses, a course of no timetable, each course with one class and one
// class time, and three exams. A course, its class and its time share a name, so what hangs on a
// row is named by the row's own name.
struct OneTimetable : ::testing::Test {
    Stack stack;
    cd::ManagedObjectPtr table;
    const std::vector<std::string> courses { "Anatomy", "Botany", "Chemistry", "Drama" };
    const std::vector<std::string> exams { "Xenology", "Yachting", "Zoology" };

    void SetUp() override
    {
        auto& c = *stack.context;
        table = c.insertNewObject("Veltrane");
        table->setValue("tableID", "T1");
        for (auto& name : courses) {
            auto course = c.insertNewObject("Course");
            course->setValue("name", ns::Value(name));
            if (name != "Drama")
                course->setObject("veltrane", table);
            auto courseClass = c.insertNewObject("CourseClass");
            courseClass->setValue("classID", ns::Value(name));
            courseClass->setValue("startDate", day(1));
            auto time = c.insertNewObject("ClassTime");
            time->setValue("timeID", ns::Value(name));
            time->setValue("dayOfWeek", 2);
            time->setValue("beginAt", day(0, 9));
            courseClass->setObject("course", course);
            courseClass->setObject("time", time);
        }
        for (auto& name : exams) {
            auto exam = c.insertNewObject("Exam");
            exam->setValue("name", ns::Value(name));
            exam->setValue("date", day(20));
        }
        auto saved = c.save();
        ASSERT_FALSE(saved.isError()) << saved.error().localizedDescription();
        c.reset();
    }
};

std::set<std::string> namesOf(const std::vector<cd::ManagedObjectPtr>& objects, const char* key)
{
    std::set<std::string> names;
    for (auto& object : objects)
        names.insert(object->value(key).isNull() ? "nil" : object->value(key).stringValue());
    return names;
}

// A row that cannot be read costs the fetch that row and the objects that reach it through the
// predicate or the prefetched key paths, wherever the row lies in its table and however the fetch reads: every other
// object comes back, the row is reported by the fetch and logged once.
TEST_F(OneTimetable, AnUnreadableRowCostsAFetchOnlyWhatHangsOnIt)
{
    struct Request {
        const char* name;
        cd::FetchRequest request;
        const char* nameKey;
        // The tables whose rows the prefetched key paths reach: a damaged row there costs the
        // objects that reach it.
        std::set<std::string> path;
    };
    auto classTimes = cd::FetchRequest::withEntityName("ClassTime");
    classTimes.sortDescriptors = { { "timeID", true } };
    auto ofTheTable = cd::FetchRequest::withEntityName("ClassTime");
    ofTheTable.predicate = P::equal("courseClass.course.veltrane", ns::Value(table));
    ofTheTable.relationshipKeyPathsForPrefetching = { "courseClass", "courseClass.course" };
    auto ofNoTable = cd::FetchRequest::withEntityName("ClassTime");
    ofNoTable.predicate = P::isNil("courseClass.course.veltrane");
    ofNoTable.relationshipKeyPathsForPrefetching = { "courseClass", "courseClass.course" };
    auto coursesByName = cd::FetchRequest::withEntityName("Course");
    coursesByName.sortDescriptors = { { "name", false } };
    coursesByName.relationshipKeyPathsForPrefetching = { "veltrane" };
    auto allExams = cd::FetchRequest::withEntityName("Exam");
    const Request requests[] = {
        { "every class time", classTimes, "timeID", {} },
        { "the class times of the timetable", ofTheTable, "timeID", { "CourseClass", "Course" } },
        { "the class times of no timetable", ofNoTable, "timeID", { "CourseClass", "Course" } },
        { "the courses by name", coursesByName, "name", {} },
        { "the exams", allExams, "name", {} },
    };
    auto& context = *stack.context;
    std::vector<std::set<std::string>> whole;
    for (auto& request : requests) {
        auto fetched = context.executeFetchRequest(request.request);
        ASSERT_FALSE(fetched.isError()) << fetched.error().localizedDescription();
        whole.push_back(namesOf(fetched.value(), request.nameKey));
    }
    ASSERT_EQ(whole[0].size(), 4u);
    ASSERT_EQ(whole[1].size(), 3u);
    ASSERT_EQ(whole[2], std::set<std::string> { "Drama" });

    struct Table {
        const char* name;
        const char* column;
        const char* nameColumn;
    };
    const Table tables[] = {
        { "ClassTime", "beginAt", "timeID" },
        { "CourseClass", "startDate", "classID" },
        { "Course", "name", "name" },
        { "Exam", "date", "name" },
    };
    auto path = stack.storePath();
    for (auto& table : tables) {
        auto keys = test::rowKeysOf(path, table.name);
        ASSERT_GE(keys.size(), 3u);
        // The first, a middle and the last row; one value of it unreadable, then all of them.
        for (size_t position : { size_t(0), keys.size() / 2, keys.size() - 1 }) {
            auto rowName = sqlite(path,
                std::string("SELECT ") + table.nameColumn + " FROM " + table.name + " WHERE _pk = " + keys[position]);
            rowName.erase(rowName.find_last_not_of('\n') + 1);
            SCOPED_TRACE(std::string(table.name) + " row " + keys[position] + " (" + rowName + ")");
            auto* entity = stack.model->entity(table.name);
            ASSERT_TRUE(entity);
            auto uri = cd::ObjectID::permanent(*entity, stack.store->token(), std::stoll(keys[position]))
                           .uriRepresentation();
            ns::LogCapture log;
            for (std::string column : { std::string(table.column), std::string() }) {
                SCOPED_TRACE(column.empty() ? "every column" : column);
                test::UnreadableRow damage(path, table.name, keys[position], column);
                ASSERT_TRUE(damage.works());
                for (size_t r = 0; r < std::size(requests); ++r) {
                    auto& request = requests[r];
                    SCOPED_TRACE(request.name);
                    bool hangs = request.request.entityName == table.name || request.path.contains(table.name);
                    auto expected = whole[r];
                    if (hangs)
                        expected.erase(rowName);
                    // Twice: from a context that has read nothing, and again over what it read.
                    for (bool fresh : { true, false }) {
                        if (fresh)
                            context.reset();
                        cd::FetchReport report;
                        auto fetched = context.executeFetchRequest(request.request, &report);
                        ASSERT_FALSE(fetched.isError()) << fetched.error().localizedDescription();
                        EXPECT_EQ(namesOf(fetched.value(), request.nameKey), expected);
                        if (request.request.entityName == table.name && whole[r].contains(rowName)) {
                            EXPECT_TRUE(std::any_of(report.leftOut.begin(), report.leftOut.end(),
                                [&](auto& id) { return id.uriRepresentation() == uri; }));
                        }
                        if (hangs && fresh && whole[r].contains(rowName)) {
                            EXPECT_FALSE(report.leftOut.empty());
                        }
                        // A count need not read the rows' values, but it still answers.
                        auto counted = context.countForFetchRequest(request.request);
                        ASSERT_FALSE(counted.isError()) << counted.error().localizedDescription();
                        EXPECT_GE(counted.value(), expected.size());
                    }
                }
            }
            // Named in the log, by itself or by what reaches it, and no line said twice over the
            // fetches above.
            auto messages = log.messages();
            EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](auto& message) {
                return message.find(uri) != std::string::npos;
            })) << testing::PrintToString(messages);
            EXPECT_EQ(std::set<std::string>(messages.begin(), messages.end()).size(), messages.size())
                << testing::PrintToString(messages);
        }
    }
}

// A table none of whose rows can be read leaves the fetch nothing to answer with: that is the
// store's failure, not an empty table.
TEST_F(OneTimetable, ATableOfNoReadableRowFailsTheFetch)
{
    auto gone = test::run({ "sqlite3", stack.storePath(), "ALTER TABLE Exam RENAME TO Gone" });
    ASSERT_EQ(gone.exitCode, 0) << gone.err;
    cd::FetchReport report;
    auto fetched = stack.context->executeFetchRequest(cd::FetchRequest::withEntityName("Exam"), &report);
    EXPECT_TRUE(fetched.isError());
}

} // namespace
