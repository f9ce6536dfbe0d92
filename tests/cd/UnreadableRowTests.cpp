#include "TestModel.h"

#include "cd/Coordinator.h"
#include "cd/DamagedFile.h"
#include "cd/Errors.h"
#include "cd/SQLiteStore.h"
#include "ns/Log.h"
#include "support/PageDamage.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <set>

using namespace cdtest;
using P = cd::Predicate;

namespace {

std::string numbered(const char* prefix, int i)
{
    char name[32];
    std::snprintf(name, sizeof name, "%s-%03d", prefix, i);
    return name;
}

// A timetable of many courses, each with one class and one class time, a few courses of no
// timetable, and many exams: every table spans many pages of the file, and some rows (every
// seventh) carry a note long enough to run onto overflow pages. A course, its class and its time
// share a name, so what hangs on a row is named by the row's own name.
struct ManyRows : ::testing::Test {
    static constexpr int kCourses = 160;
    static constexpr int kWithoutTable = 8;
    static constexpr int kExams = 300;
    Stack stack;
    cd::ManagedObjectPtr table;

    static std::string noteOf(int i) { return i % 7 == 3 ? std::string(6000, char('a' + i % 26)) : "short"; }

    void SetUp() override
    {
        auto& c = *stack.context;
        table = c.insertNewObject("Veltrane");
        table->setValue("tableID", "T1");
        for (int i = 0; i < kCourses; ++i) {
            auto name = numbered("course", i);
            auto course = c.insertNewObject("Course");
            course->setValue("name", ns::Value(name));
            course->setValue("note", ns::Value(noteOf(i)));
            if (i >= kWithoutTable)
                course->setObject("veltrane", table);
            auto courseClass = c.insertNewObject("CourseClass");
            courseClass->setValue("classID", ns::Value(name));
            courseClass->setValue("note", ns::Value(noteOf(i + 1)));
            courseClass->setValue("startDate", day(1));
            auto time = c.insertNewObject("ClassTime");
            // The time's own name runs onto overflow pages for some rows too.
            time->setValue("timeID", ns::Value(name + (i % 7 == 5 ? std::string(5000, '.') : "")));
            time->setValue("dayOfWeek", 2);
            time->setValue("beginAt", day(0, 9));
            courseClass->setObject("course", course);
            courseClass->setObject("time", time);
        }
        for (int i = 0; i < kExams; ++i) {
            auto exam = c.insertNewObject("Exam");
            exam->setValue("name", ns::Value(numbered("exam", i)));
            exam->setValue("place", ns::Value(noteOf(i + 2)));
            exam->setValue("date", day(20));
        }
        auto saved = c.save();
        ASSERT_FALSE(saved.isError()) << saved.error().localizedDescription();
        c.reset();
    }
};

// The name a row is known by: a time's own name without the dots that make it long.
std::string nameOfRow(const std::string& value) { return value.substr(0, value.find('.')); }

std::multiset<std::string> namesOf(const std::vector<cd::ManagedObjectPtr>& objects, const char* key)
{
    std::multiset<std::string> names;
    for (auto& object : objects)
        names.insert(object->value(key).isNull() ? "nil" : nameOfRow(object->value(key).stringValue()));
    return names;
}

// A page of the file damaged as a disk damages it (zeroed, scrambled, a pointer past the file) while the store has it
// open costs a fetch the rows SQLite cannot read any more, one at a time, and the objects that reach them through the
// predicate or the prefetched key paths: every other object comes back, once, wherever the damage lies in its table and
// however the fetch reads. A count answers too. The damage is reported by the fetch and logged once.
TEST_F(ManyRows, ADamagedPageCostsAFetchOnlyTheRowsItHolds)
{
    struct Request {
        const char* name;
        cd::FetchRequest request;
        const char* nameKey;
        // The tables whose rows the predicate and the prefetched key paths reach.
        std::set<std::string> path;
    };
    auto requestsOf = [](const cd::ManagedObjectPtr& table) {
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
        auto examsByDate = cd::FetchRequest::withEntityName("Exam");
        examsByDate.sortDescriptors = { { "date", true }, { "name", true } };
        return std::vector<Request> {
            { "every class time", classTimes, "timeID", { "ClassTime" } },
            { "the class times of the timetable", ofTheTable, "timeID", { "ClassTime", "CourseClass", "Course" } },
            { "the class times of no timetable", ofNoTable, "timeID", { "ClassTime", "CourseClass", "Course" } },
            { "the courses by name", coursesByName, "name", { "Course" } },
            { "the exams", cd::FetchRequest::withEntityName("Exam"), "name", { "Exam" } },
            { "the exams by date", examsByDate, "name", { "Exam" } },
        };
    };
    std::vector<std::multiset<std::string>> whole;
    for (auto& request : requestsOf(table)) {
        auto fetched = stack.context->executeFetchRequest(request.request);
        ASSERT_FALSE(fetched.isError()) << fetched.error().localizedDescription();
        whole.push_back(namesOf(fetched.value(), request.nameKey));
    }
    ASSERT_EQ(whole[0].size(), size_t(kCourses));
    ASSERT_EQ(whole[1].size(), size_t(kCourses - kWithoutTable));
    ASSERT_EQ(whole[2].size(), size_t(kWithoutTable));
    ASSERT_EQ(whole[4].size(), size_t(kExams));

    struct Table {
        const char* name;
        const char* nameColumn;
    };
    const Table tables[] = {
        { "ClassTime", "timeID" },
        { "CourseClass", "classID" },
        { "Course", "name" },
        { "Exam", "name" },
    };
    std::map<std::string, std::vector<int64_t>> keys;
    for (auto& t : tables)
        keys[t.name] = test::keysOf(stack.storePath(), t.name, "_pk");
    test::checkpointSQLiteFile(stack.storePath());
    auto pages = test::sqlitePages(stack.storePath());
    auto wholeFile = test::readFile(stack.storePath());
    for (auto& damaged : tables) {
        auto& rows = keys[damaged.name];
        // Rows at the start, in the middle and at the end of the table; one whose value runs onto
        // overflow pages, where the chain can break.
        std::vector<int64_t> targets { rows.front(), rows[rows.size() / 2], rows.back() };
        // (A cell offset out of its page is left out: SQLite reads a scan of such a page and a seek
        // into it differently, so "what it can still read" is no one set of rows there.)
        for (auto kind :
            { test::PageDamage::Zeroed, test::PageDamage::Scrambled, test::PageDamage::PointerPastTheFile }) {
            for (int64_t target : targets) {
                auto page = test::pageToDamageForRow(stack.storePath(), damaged.name, target, kind);
                if (!page) {
                    // The chain of a row that has one.
                    for (auto& leaf : pages) {
                        auto overflowing = std::find_if(
                            leaf.overflow.begin(), leaf.overflow.end(), [](uint32_t first) { return first != 0; });
                        if (leaf.tree == damaged.name && overflowing != leaf.overflow.end()) {
                            target = leaf.rowids[size_t(overflowing - leaf.overflow.begin())];
                            page = leaf.number;
                            break;
                        }
                    }
                }
                ASSERT_TRUE(page) << damaged.name << " has no row to damage " << test::nameOf(kind);
                SCOPED_TRACE(std::string(damaged.name) + " row " + std::to_string(target) + ", page "
                    + std::to_string(*page) + " " + test::nameOf(kind));
                // The store opens the whole file, and the damage comes while it runs.
                test::TempDir dir;
                auto path = (dir / "Veltrane.sqlite").string();
                test::writeFile(path, wholeFile);
                auto coordinator = cd::Coordinator::create(stack.model);
                auto added = coordinator->addSQLiteStore(path);
                ASSERT_TRUE(added.hasValue()) << added.error().localizedDescription();
                auto context = cd::Context::create(cd::ConcurrencyType::Confinement);
                context->setPersistentStoreCoordinator(coordinator);
                auto timetables = context->executeFetchRequest(cd::FetchRequest::withEntityName("Veltrane"));
                ASSERT_TRUE(timetables.hasValue() && timetables.value().size() == 1);
                auto requests = requestsOf(timetables.value().front());
                context->reset();
                ns::LogCapture log;
                ASSERT_TRUE(test::damageSQLiteRow(path, damaged.name, target, kind));
                test::makeConnectionsReread(path);
                // What SQLite still reads of each table, one row at a time.
                std::map<std::string, std::set<std::string>> readable;
                for (auto& t : tables) {
                    for (auto& [key, value] : test::readableOneByOne(path, t.name, "_pk", t.nameColumn, keys[t.name]))
                        readable[t.name].insert(nameOfRow(value));
                }
                EXPECT_LT(readable[damaged.name].size(), rows.size()) << "the damage costs no row";
                for (size_t r = 0; r < requests.size(); ++r) {
                    auto& request = requests[r];
                    SCOPED_TRACE(request.name);
                    std::multiset<std::string> expected;
                    for (auto& name : whole[r]) {
                        bool reachable = std::all_of(request.path.begin(), request.path.end(),
                            [&](auto& t) { return readable[t].contains(name); });
                        if (reachable)
                            expected.insert(name);
                    }
                    // Twice: from a context that has read nothing, and again over what it read.
                    for (bool fresh : { true, false }) {
                        if (fresh)
                            context->reset();
                        cd::FetchReport report;
                        auto fetched = context->executeFetchRequest(request.request, &report);
                        ASSERT_FALSE(fetched.isError()) << fetched.error().localizedDescription();
                        auto names = namesOf(fetched.value(), request.nameKey);
                        // Every readable row, and none twice; nothing that was not there.
                        for (auto& name : expected)
                            EXPECT_EQ(names.count(name), 1u) << name;
                        for (auto& name : names)
                            EXPECT_TRUE(whole[r].contains(name)) << name;
                        // A fetch of the damaged table's objects tells of the damage it met.
                        if (request.request.entityName == std::string(damaged.name) && request.path.size() == 1) {
                            EXPECT_TRUE(report.firstError.has_value());
                        }
                        auto counted = context->countForFetchRequest(request.request);
                        ASSERT_FALSE(counted.isError()) << counted.error().localizedDescription();
                        EXPECT_GE(counted.value(), expected.size());
                    }
                }
                // Logged, and no line said twice over the fetches above.
                auto messages = log.messages();
                EXPECT_FALSE(messages.empty());
                EXPECT_EQ(std::set<std::string>(messages.begin(), messages.end()).size(), messages.size())
                    << testing::PrintToString(messages);
                if (HasFatalFailure())
                    return;
            }
        }
    }
}

// A table none of whose rows can be read leaves the fetch nothing to answer with: that is the
// store's failure, not an empty table.
TEST_F(ManyRows, ATableOfNoReadableRowFailsTheFetch)
{
    auto gone = test::run({ "sqlite3", stack.storePath(), "ALTER TABLE Exam RENAME TO Gone" });
    ASSERT_EQ(gone.exitCode, 0) << gone.err;
    cd::FetchReport report;
    auto fetched = stack.context->executeFetchRequest(cd::FetchRequest::withEntityName("Exam"), &report);
    EXPECT_TRUE(fetched.isError());
}

} // namespace
