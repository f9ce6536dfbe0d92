/*
 * Exercises fetch requests against a store built from a small timetable model, comparing what
 * comes back with id lists written out by hand or with SQL run directly on the store file. The
 * fixture saves a handful of linked objects, and the tests then open further contexts on the same
 * stack, so that one context can hold unsaved edits while another reads just what was saved.
 * Results are flattened to space-separated strings, which makes order, count and missing values
 * visible in one comparison. Saving comes before any check that uses a second context or raw SQL,
 * since neither sees unsaved objects.
 */
#include "TestModel.h"

#include "cd/Errors.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>

using namespace cdtest;
using P = cd::Predicate;

namespace {

// Objects made here are only inserted and filled in; the caller has to save the context before
// another context or the sqlite3 tool can see them. A null value in the list is passed on like any
// other, which is how addClass hands over missing dates.
cd::ManagedObjectPtr insertFetched(
    cd::Context& context, const char* entity, std::initializer_list<std::pair<const char*, ns::Value>> values)
{
    auto object = context.insertNewObject(entity);
    for (auto& [key, value] : values)
        object->setValue(key, value);
    return object;
}

// Two timetables, four courses (Drama in no timetable), five classes with times and one class
// time that belongs to no class.
struct Timetables : ::testing::Test {
    // Each test gets its own stack, so rows deleted or added directly in the store file by one
    // test do not reach another.
    Stack stack;
    cd::ManagedObjectPtr t1, t2, algebra, biology, chemistry, drama;

    // Inserts and links everything first and saves once at the end, so the tests start from a
    // context without pending changes. A failed save is a fatal failure in SetUp, and GoogleTest
    // then skips the test body.
    void SetUp() override
    {
        auto& c = *stack.context;
        t1 = insertFetched(c, "Veltrane", { { "tableID", "T1" }, { "tableName", "Spring" } });
        t2 = insertFetched(c, "Veltrane", { { "tableID", "T2" }, { "tableName", "Autumn" } });
        algebra = insertFetched(c, "Course", { { "name", "Algebra" } });
        biology = insertFetched(c, "Course", { { "name", "Biology" }, { "shouldAlert", true } });
        chemistry = insertFetched(c, "Course", { { "name", "Chemistry" } });
        drama = insertFetched(c, "Course", { { "name", "Drama" } });
        algebra->setObject("veltrane", t1);
        biology->setObject("veltrane", t1);
        chemistry->setObject("veltrane", t2);
        // a1 has both a start and an end date, so it alone can satisfy a predicate asking for a
        // range around day 5. b1 starts on day 10 and has no end; the other classes have neither.
        addClass(algebra, "a1", 1, day(0, 9), day(0, 10), day(0), day(30));
        addClass(algebra, "a2", 3, day(0, 14), day(0, 15), {}, {});
        addClass(biology, "b1", 1, day(0, 8), day(0, 9), day(10), {});
        addClass(chemistry, "c1", 2, day(0, 9), day(0, 11), {}, {});
        addClass(drama, "d1", 5, day(0, 9, 30), day(0, 10), {}, {});
        // o1 has no beginAt and no class, so it is nil at the first step of a courseClass path,
        // while d1 gets as far as its course and is nil only at the timetable.
        insertFetched(c, "ClassTime", { { "timeID", "o1" }, { "dayOfWeek", 0 } });
        auto saved = c.save();
        ASSERT_FALSE(saved.isError()) << saved.error().localizedDescription();
    }

    // The class and its time share one id, so the lists of timeIDs in the tests also tell which
    // class is meant. Nothing is saved here.
    void addClass(const cd::ManagedObjectPtr& course, const char* id, int weekday, ns::Date begin, ns::Date end,
        ns::Value start, ns::Value finish)
    {
        auto& c = *stack.context;
        auto courseClass
            = insertFetched(c, "CourseClass", { { "classID", id }, { "startDate", start }, { "endDate", finish } });
        auto time = insertFetched(
            c, "ClassTime", { { "timeID", id }, { "dayOfWeek", weekday }, { "beginAt", begin }, { "endAt", end } });
        // Links are set from the class side only. The predicates start at ClassTime and follow
        // courseClass, so they depend on the inverse of "time" being filled in as well.
        courseClass->setObject("course", course);
        courseClass->setObject("time", time);
    }

    // Reading the key loads any object that is still a fault, so a test that looks at isFault has
    // to do so before calling this. A null value is written as "nil", which keeps it apart from an
    // empty string.
    static std::string ids(const std::vector<cd::ManagedObjectPtr>& objects, const char* key = "timeID")
    {
        std::vector<std::string> names;
        for (auto& object : objects)
            names.push_back(object->value(key).isNull() ? "nil" : object->value(key).stringValue());
        std::string out;
        for (size_t i = 0; i < names.size(); ++i)
            out += (i ? " " : "") + names[i];
        return out;
    }

    // Takes the vector by value, so sorting does not disturb the caller's list. It is meant for
    // in-memory results whose input was fetched without a sort.
    static std::string sortedIDs(std::vector<cd::ManagedObjectPtr> objects)
    {
        std::sort(objects.begin(), objects.end(),
            [](auto& a, auto& b) { return a->stringValue("timeID") < b->stringValue("timeID"); });
        return ids(objects);
    }

    // The error text is streamed only when the expectation fails, so a successful result is never
    // asked for its error. The "error" returned after a failure matches none of the expected lists
    // and makes the caller's comparison fail too.
    std::string fetchIDs(cd::Context& context, const cd::FetchRequest& request)
    {
        auto result = context.executeFetchRequest(request);
        EXPECT_TRUE(result.hasValue()) << result.error().localizedDescription();
        return result.hasValue() ? ids(result.value()) : "error";
    }
};

} // namespace

// Runs every predicate four ways: a fetch in a clean context, a fetch in a context with a pending
// change, a filter over loaded objects, and a count. All four have to agree on the same expected
// ids.
TEST_F(Timetables, PredicatesAgreeInTheStoreAndInMemory)
{
    struct Case {
        const char* name;
        // Nil counts as a value that is merely not equal. "courseClass.course.veltrane" equal to
        // t1 gives a1 a2 b1, and its negation gives c1 d1 o1, with d1 and o1 included although
        // their path ends in nil. Plain SQL would drop them, because NOT NULL is still NULL.
        // Ordered comparisons with nil are false, so "not before 9" takes in o1, which has no
        // beginAt.
        P predicate;
        // The timeIDs in ascending order, separated by single spaces, with an empty string for no
        // match. The count check below derives its number from this text, so the format matters.
        const char* expected;
    } cases[] = {
        { "to-one key path", P::equal("courseClass.course.veltrane", t1), "a1 a2 b1" },
        { "nil anywhere on the path", P::isNil("courseClass.course.veltrane"), "d1 o1" },
        { "negated key path", !P::equal("courseClass.course.veltrane", t1), "c1 d1 o1" },
        { "not equal", P::notEqual("courseClass.course.veltrane", t1), "c1 d1 o1" },
        { "key path to not nil", P::isNotNil("courseClass.course.veltrane"), "a1 a2 b1 c1" },
        { "integer", P::equal("dayOfWeek", 1), "a1 b1" },
        { "integer given as real", P::equal("dayOfWeek", 1.0), "a1 b1" },
        { "in", P::in("dayOfWeek", { 1, 2 }), "a1 b1 c1" },
        { "not in", !P::in("dayOfWeek", { 1, 2 }), "a2 d1 o1" },
        { "in with nil", P::in("beginAt", { ns::Value(), ns::Value(day(0, 8)) }), "b1 o1" },
        { "date before", P::less("beginAt", day(0, 9)), "b1" },
        { "not before, nil included", !P::less("beginAt", day(0, 9)), "a1 a2 c1 d1 o1" },
        { "date range", P::greaterOrEqual("beginAt", day(0, 9)) && P::lessOrEqual("beginAt", day(0, 10)), "a1 c1 d1" },
        { "date compared with nil", P::greater("beginAt", ns::Value()), "" },
        { "nil through the path", P::isNil("courseClass.startDate"), "a2 c1 d1 o1" },
        { "range covers a day",
            P::lessOrEqual("courseClass.startDate", day(5)) && P::greaterOrEqual("courseClass.endDate", day(5)), "a1" },
        { "or", P::equal("courseClass.course.name", "Algebra") || P::equal("dayOfWeek", 5), "a1 a2 d1" },
        { "three steps", P::equal("courseClass.course.veltrane.tableName", "Spring"), "a1 a2 b1" },
        { "to-one is nil", P::isNil("courseClass"), "o1" },
        { "bool", P::equal("courseClass.course.shouldAlert", true), "b1" },
        { "negated bool", !P::equal("courseClass.course.shouldAlert", true), "a1 a2 c1 d1 o1" },
        { "string order", P::greater("courseClass.course.name", "B"), "b1 c1 d1" },
        { "nested",
            (P::equal("dayOfWeek", 1) || P::equal("dayOfWeek", 2)) && !P::equal("courseClass.course.veltrane", t2),
            "a1 b1" },
        { "true", P::truePredicate(), "a1 a2 b1 c1 d1 o1" },
        { "false", P::falsePredicate(), "" },
        { "empty", P(), "a1 a2 b1 c1 d1 o1" },
        { "object never saved",
            P::equal("courseClass.course", cd::ManagedObject::create(*stack.model->entity("Course"))), "" },
    };
    // The second context has an unsaved change on a course, so that every key path through
    // courses is judged in memory.
    auto inMemory = stack.newContext();
    // Has to be this context's own copy of the course; changing the fixture's algebra would dirty
    // stack.context and leave this one clean.
    auto course = inMemory->existingObjectWithID(algebra->objectID()).value();
    course->setValue("note", "unsaved");
    auto reader = stack.newContext();
    // Loaded once and reused for all cases, since filterObjects works on the objects it is given
    // and needs no further fetch.
    auto everything = reader->executeFetchRequest(cd::FetchRequest::withEntityName("ClassTime")).value();
    for (auto& c : cases) {
        // The description goes into the trace so that a failure shows the predicate as built, not
        // just the name of the case.
        SCOPED_TRACE(std::string(c.name) + ": " + c.predicate.description());
        auto request = cd::FetchRequest::withEntityName("ClassTime");
        request.predicate = c.predicate;
        request.sortDescriptors = { { "timeID" } };
        // A new context for each case has no registered objects or pending changes that could
        // influence the answer.
        EXPECT_EQ(fetchIDs(*stack.newContext(), request), c.expected);
        EXPECT_EQ(fetchIDs(*inMemory, request), c.expected);
        EXPECT_EQ(sortedIDs(cd::filterObjects(everything, c.predicate)), c.expected);
        // The expected count is the number of spaces plus one, or zero for an empty list: "a1 a2
        // b1" has two spaces and so three ids. An error becomes 99, which no case can expect with
        // only six times in the store.
        EXPECT_EQ(stack.newContext()->countForFetchRequest(request).valueOr(99),
            std::count(c.expected, c.expected + strlen(c.expected), ' ') + (*c.expected ? 1 : 0));
    }
}

TEST_F(Timetables, UnusableKeyPathsAreErrors)
{
    // Five ways a path can be unusable: an unknown key, a path ending in a to-many relationship, a
    // path continuing through one, a step beyond an attribute, and an empty path. Each is tried as
    // a predicate and then as a sort key.
    for (const char* keyPath : { "nope", "courseClass.course.courseClasses", "courseClass.course.courseClasses.note",
             "dayOfWeek.value", "" }) {
        SCOPED_TRACE(keyPath);
        auto request = cd::FetchRequest::withEntityName("ClassTime");
        request.predicate = P::equal(keyPath, 1);
        auto result = stack.context->executeFetchRequest(request);
        ASSERT_TRUE(result.isError());
        EXPECT_EQ(result.error().code(), cd::kCoreDataError);
        // The predicate is cleared so that the second fetch can fail only because of the sort key.
        request.predicate = P();
        request.sortDescriptors = { { keyPath } };
        EXPECT_TRUE(stack.context->executeFetchRequest(request).isError());
    }
    // currentColor is refused as a predicate key in a fetch, and fetching an entity called
    // "Nothing" is an error as well, not an empty result.
    auto transient = cd::FetchRequest::withEntityName("Course");
    transient.predicate = P::equal("currentColor", "red");
    EXPECT_TRUE(stack.context->executeFetchRequest(transient).isError());
    EXPECT_TRUE(stack.context->executeFetchRequest(cd::FetchRequest::withEntityName("Nothing")).isError());
}

// Makes an update, an insert and a delete without saving, and checks that the fetch in the same
// context reflects all three while another context still gets the saved state.
TEST_F(Timetables, FetchesSeeUnsavedChangesOfTheContext)
{
    auto& context = *stack.context;
    auto request = cd::FetchRequest::withEntityName("ClassTime");
    request.predicate = P::equal("courseClass.course.veltrane", t1);
    // b1 and a1 both fall on day 1, so the second key decides: b1 begins at 8 and a1 at 9. a2
    // follows on day 3.
    request.sortDescriptors = { { "dayOfWeek" }, { "beginAt" } };
    EXPECT_EQ(fetchIDs(context, request), "b1 a1 a2");

    // Chemistry's class moves to Algebra, a new class arrives, Biology's class goes.
    auto chemistryClass = chemistry->objects("courseClasses").front();
    // c1 now reaches t1 through Algebra. Its stored row still leads to t2, so a fetch that trusted
    // the store alone would leave it out.
    chemistryClass->setObject("course", algebra);
    addClass(biology, "n1", 1, day(0, 7), day(0, 8), {}, {});
    // Biology holds both b1 and the new n1 at this point, and the order of a to-many relationship
    // is not relied on, so the class to delete is picked by its classID.
    context.deleteObject(biology->objects("courseClasses").front()->stringValue("classID") == "b1"
            ? biology->objects("courseClasses").front()
            : biology->objects("courseClasses").back());
    // n1 on day 1 at 7, a1 on day 1 at 9, c1 on day 2, a2 on day 3. The unsaved objects are sorted
    // in among the stored ones, not appended.
    EXPECT_EQ(fetchIDs(context, request), "n1 a1 c1 a2");
    EXPECT_EQ(context.countForFetchRequest(request).valueOr(0), 4u);
    // The limit has to be applied after the unsaved changes are merged. Cutting the stored rows
    // first would give b1 and a1, and b1 is deleted.
    request.fetchLimit = 2;
    EXPECT_EQ(fetchIDs(context, request), "n1 a1");
    // Counting respects the limit too: four objects match, but the answer is 2.
    EXPECT_EQ(context.countForFetchRequest(request).valueOr(0), 2u);
    // Another context sees only what is saved.
    request.fetchLimit = 0;
    // The limit is back to 0, which means no limit, so this is again the full list from before the
    // edits.
    EXPECT_EQ(fetchIDs(*stack.newContext(), request), "b1 a1 a2");
    ASSERT_FALSE(context.save().isError());
    EXPECT_EQ(fetchIDs(*stack.newContext(), request), "n1 a1 c1 a2");
}

// Uses SQLite's own ORDER BY as the reference for the order of a fetch, once for a clean context
// and once for a context with an unsaved exam.
TEST_F(Timetables, SortsPutNilFirstAscendingAndLastDescendingLikeSQLite)
{
    auto& context = *stack.context;
    // Upper and lower case, an accented letter and an empty string are where a string comparison
    // in memory could most easily part from the store's.
    const char* names[] = { "zeta", "Zeta", "alpha", "Émile", "", "beta" };
    double dates[] = { 5, 5, -1, 2, 2, -1 }; // -1: no date
    // Only the values 0 and 1 occur, so sorting by topMost leaves large groups for the second key
    // to order.
    int top[] = { 1, 0, 1, 0, 1, 0 };
    for (int i = 0; i < 6; ++i) {
        auto exam = insertFetched(context, "Exam", { { "name", names[i] }, { "topMost", top[i] } });
        if (dates[i] >= 0)
            exam->setValue("date", ns::Date(dates[i]));
    }
    // Has no name, date or topMost, so it is nil under each sort key and shows at which end nil is
    // placed.
    insertFetched(context, "Exam", { { "place", "nameless" } });
    ASSERT_FALSE(context.save().isError());

    struct Case {
        std::vector<cd::SortDescriptor> sorts;
        // Must state the same keys and directions as sorts, because the two are written by hand
        // and nothing else ties them together.
        const char* sql;
    } cases[] = {
        { { { "date" }, { "name" } }, "date, name" },
        { { { "date", false }, { "name", false } }, "date DESC, name DESC" },
        { { { "topMost", false }, { "name" } }, "topMost DESC, name" },
        { { { "name" } }, "name" },
        { { { "name", false } }, "name DESC" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.sql);
        auto request = cd::FetchRequest::withEntityName("Exam");
        request.sortDescriptors = c.sorts;
        // Missing names are printed as 'nil' to match what ids() writes. The _pk at the end
        // settles ties by ascending row key, even where the other keys descend, and the fetch is
        // expected to do the same.
        auto oracle = sqlite(
            stack.storePath(), std::string("SELECT coalesce(name, 'nil') FROM Exam ORDER BY ") + c.sql + ", _pk");
        std::string expected;
        for (char ch : oracle)
            expected += ch == '\n' ? ' ' : ch;
        // The output has a newline after every row, so once newlines have become spaces the last
        // one is surplus.
        expected.pop_back();
        EXPECT_EQ(ids(stack.newContext()->executeFetchRequest(request).value(), "name"), expected);
        // In memory (an unsaved exam forces it) the order is the same.
        auto dirty = stack.newContext();
        // Stays unsaved on purpose: its presence is what makes the fetch sort in memory, and
        // saving it would change the SQL answers of the following cases.
        auto extra = insertFetched(*dirty, "Exam", { { "name", "~unsaved" } });
        // Takes the extra exam out of the result again, so the same expected string applies. The
        // exam without a name remains, because nil counts as not equal.
        request.predicate = P::notEqual("name", "~unsaved");
        EXPECT_EQ(ids(dirty->executeFetchRequest(request).value(), "name"), expected);
    }
}

TEST_F(Timetables, SortedRowsFollowTheStoresOrderOfMixedValuesAndKeys)
{
    // Values of every storage class in one column, numbers that only compare right exactly (the
    // largest integer against 2^63 as a real), signed zeros and many ties. Row keys run against the
    // order of the timeID index, so rows the store hands out by that index come in neither order.
    const char* days[] = { "9223372036854775807", "9223372036854775808.0", "9223372036854775806", "1", "1.0", "0.5",
        "-0.0", "0", "NULL", "'1'", "'abc'", "'Abc'", "X'00'", "X''", "1", "NULL", "2.5", "-1e300" };
    // Repeats 0.5 four times and 2.5 three times and has several zeros of either sign, so many
    // rows tie and the next key must decide. The values 1e-300 and -1e-300 lie just beside zero
    // and must not be taken for ties with it.
    const char* begins[] = { "-0.0", "0.0", "-2.5", "1e300", "0.5", "2.5", "-1e300", "0.5", "0", "1.5", "-0.0", "2.5",
        "0.5", "0.5", "1e-300", "-1e-300", "0.0", "2.5" };
    std::string insert;
    // Row i gets key 100 + i and id m(100 - i), so key 100 is m100 and key 117 is m83. As text
    // m100 comes before m83, and m83 before m99, so the index order is neither the key order nor
    // its exact reverse.
    for (int i = 0; i < 18; ++i) {
        insert += "INSERT INTO ClassTime (_pk, timeID, dayOfWeek, beginAt) VALUES (" + std::to_string(100 + i) + ", 'm"
            + std::to_string(100 - i) + "', " + days[i] + ", " + begins[i] + ");";
    }
    // The rows are written with the sqlite3 tool because the test needs exact literals, among them
    // text and blobs in the dayOfWeek column. The exit code is checked since a failed insert would
    // leave just the fixture's rows to sort.
    ASSERT_EQ(test::run({ "sqlite3", stack.storePath(), insert }).exitCode, 0);

    struct Filter {
        const char* name;
        cd::Predicate predicate;
        std::string sql;
    };
    // Builds the predicate and the WHERE clause from one list, so both sides select the same rows.
    // Ids m99 and m95, for example, become IN ('m99', 'm95'). The name is left empty for the
    // caller to fill in.
    auto among = [](std::vector<const char*> timeIDs) {
        ns::Array values;
        std::string sql;
        for (auto* id : timeIDs) {
            values.push_back(ns::Value(id));
            sql += std::string(sql.empty() ? "" : ", ") + "'" + id + "'";
        }
        return Filter { "", P::in("timeID", values), " WHERE timeID IN (" + sql + ")" };
    };
    // The ids translate back to indexes in days as 100 minus the number: m96 is index 4, written
    // 1.0, m94 is index 6, -0.0, and m91 is index 9, the text '1'. The list holds whole numbers in
    // their various spellings, together with the fixture's plain integers.
    Filter wholeDays = among({ "a1", "a2", "b1", "c1", "d1", "m100", "m98", "m97", "m96", "m94", "m93", "m91", "m86" });
    wholeDays.name = "whole days";
    // Indexes 1, 5, 16 and 17 of days: 2^63 written as a real, 0.5, 2.5 and -1e300. No NULL, text
    // or blob is among them.
    Filter realDays = among({ "m99", "m95", "m84", "m83" });
    realDays.name = "real days";
    Filter filters[] = {
        { "every row", cd::Predicate::truePredicate(), "" },
        { "by the timeID index", P::greater("timeID", ""), " WHERE timeID > ''" },
        wholeDays,
        realDays,
    };
    struct Case {
        std::vector<cd::SortDescriptor> sorts;
        const char* sql;
    } cases[] = {
        { { { "dayOfWeek" } }, "dayOfWeek" },
        { { { "dayOfWeek", false } }, "dayOfWeek DESC" },
        { { { "beginAt", false }, { "dayOfWeek" } }, "beginAt DESC, dayOfWeek" },
        { { { "dayOfWeek", false }, { "beginAt" } }, "dayOfWeek DESC, beginAt" },
        { { { "beginAt" } }, "beginAt" },
        { { { "timeID" } }, "timeID" },
        // No sort at all: the order of the row keys, whatever order the store reads the rows in.
        { {}, "_pk" },
    };
    // Every sort is combined with every filter, because the filter influences which values meet in
    // the sort and in what order the rows are read.
    for (auto& c : cases) {
        for (auto& filter : filters) {
            SCOPED_TRACE(std::string(c.sql) + ", " + filter.name);
            auto request = cd::FetchRequest::withEntityName("ClassTime");
            request.sortDescriptors = c.sorts;
            request.predicate = filter.predicate;
            // SQLite orders the same rows of the same file, with _pk as the last key. In the case
            // without a sort this yields "_pk, _pk", where the repetition has no effect.
            auto oracle = sqlite(
                stack.storePath(), "SELECT timeID FROM ClassTime" + filter.sql + " ORDER BY " + c.sql + ", _pk");
            std::string expected;
            for (char ch : oracle)
                expected += ch == '\n' ? ' ' : ch;
            expected.pop_back();
            EXPECT_EQ(fetchIDs(*stack.newContext(), request), expected);
        }
    }
}

// First sorts a fetch by a key two relationships away, then sorts and filters loaded objects by
// isMorning, a key the fixture never sets.
TEST_F(Timetables, SortsFollowKeyPathsAndDerivedKeysInMemory)
{
    auto request = cd::FetchRequest::withEntityName("ClassTime");
    request.sortDescriptors = { { "courseClass.course.name", false }, { "timeID" } };
    // Course names descend from Drama to Algebra, a1 and a2 share a course and fall back to
    // timeID, and o1 has no course, so its nil name comes last in descending order.
    EXPECT_EQ(fetchIDs(*stack.context, request), "d1 c1 b1 a1 a2 o1");
    auto all = stack.context->executeFetchRequest(cd::FetchRequest::withEntityName("ClassTime")).value();
    // The four morning times come first, by beginAt. If isMorning were false for o1, its nil
    // beginAt would put it ahead of a2; it is expected last, so its isMorning has to sort as nil.
    // a1 and c1 tie on both keys, and the expected list fixes their order too.
    cd::sortObjects(all, { { "isMorning", false }, { "beginAt" } });
    EXPECT_EQ(ids(all), "b1 a1 c1 d1 a2 o1");
    // Filtering keeps the order of its input, so no second sort is needed here.
    EXPECT_EQ(ids(cd::filterObjects(all, P::equal("isMorning", true))), "b1 a1 c1 d1");
}

TEST_F(Timetables, FaultsAndBatchesAnswerTheSameObjects)
{
    auto request = cd::FetchRequest::withEntityName("ClassTime");
    request.sortDescriptors = { { "timeID" } };
    // The fetch then returns the matching objects without loading their values; they come as
    // faults.
    request.includesPropertyValues = false;
    auto context = stack.newContext();
    auto faults = context->executeFetchRequest(request).value();
    ASSERT_EQ(faults.size(), 6u);
    EXPECT_TRUE(faults[0]->isFault());
    // Building the string reads timeID from each object, which is what loads them; the next check
    // confirms it.
    EXPECT_EQ(ids(faults), "a1 a2 b1 c1 d1 o1");
    EXPECT_FALSE(faults[0]->isFault());
    request.includesPropertyValues = true;
    request.fetchBatchSize = 2;
    auto batched = context->executeFetchRequest(request).value();
    // Compares pointers, not values: within one context a row is represented by one object,
    // however the request asks for it.
    EXPECT_EQ(batched, faults);
    // In a new context the objects come as faults, and touching one loads its batch only.
    auto other = stack.newContext();
    auto lazy = other->executeFetchRequest(request).value();
    ASSERT_EQ(lazy.size(), 6u);
    for (auto& object : lazy)
        EXPECT_TRUE(object->isFault());
    // With a batch size of 2 the six objects form the pairs 0-1, 2-3 and 4-5. Touching index 3
    // therefore loads index 2 as well, while 1 and 4 stay faults. The isFault checks must come
    // before the others are read.
    EXPECT_EQ(lazy[3]->stringValue("timeID"), "c1");
    EXPECT_TRUE(lazy[1]->isFault());
    EXPECT_FALSE(lazy[2]->isFault());
    EXPECT_TRUE(lazy[4]->isFault());
    // The object at index 2 was loaded through its neighbour, yet its fetches counter reads 1, as
    // for a single load of its own.
    EXPECT_EQ(std::dynamic_pointer_cast<ClassTime>(lazy[2])->fetches, 1);
    EXPECT_EQ(ids(lazy), "a1 a2 b1 c1 d1 o1");
}

TEST_F(Timetables, PrefetchedKeyPathsArriveLoadedAndUnknownOnesAreErrors)
{
    auto fresh = stack.newContext();
    auto request = cd::FetchRequest::withEntityName("ClassTime");
    request.sortDescriptors = { { "timeID" } };
    // The longer path is listed before its own first step, so the result must not depend on the
    // order of the paths.
    request.relationshipKeyPathsForPrefetching = { "courseClass.course", "courseClass" };
    auto times = fresh->executeFetchRequest(request);
    ASSERT_TRUE(times.hasValue()) << times.error().localizedDescription();
    EXPECT_EQ(ids(times.value()), "a1 a2 b1 c1 d1 o1");
    // Every class and course on the way is registered and loaded, each once (Algebra's two
    // classes share it); the time without a class has nothing to follow.
    std::vector<std::string> courses;
    for (auto& time : times.value()) {
        // Asks for the object by id among those registered, and does so before anything else
        // touches it. For o1 an empty id is passed, which finds nothing, and the loop moves on.
        auto courseClass = fresh->objectRegisteredForID(
            time->stringValue("timeID") == "o1" ? cd::ObjectID() : time->object("courseClass")->objectID());
        if (!courseClass)
            continue;
        EXPECT_FALSE(courseClass->isFault()) << time->stringValue("timeID");
        auto course = courseClass->object("course");
        ASSERT_TRUE(course);
        EXPECT_FALSE(course->isFault());
        courses.push_back(course->stringValue("name"));
    }
    // Five classes in timeID order; Algebra appears twice because a1 and a2 both belong to it.
    EXPECT_EQ(courses, (std::vector<std::string> { "Algebra", "Algebra", "Biology", "Chemistry", "Drama" }));
    size_t registeredCourses = 0;
    for (auto& object : fresh->registeredObjects())
        registeredCourses += object->entity().name() == "Course";
    // Four and not five: the two Algebra classes lead to one course object.
    EXPECT_EQ(registeredCourses, 4u);
    EXPECT_FALSE(fresh->takeStoreError());

    // An unknown key, a to-many relationship at the end, an attribute and an empty path. A bad
    // prefetch path fails the whole fetch instead of being ignored.
    for (const char* bad : { "courseClass.nope", "courseClass.course.courseClasses", "timeID", "" }) {
        request.relationshipKeyPathsForPrefetching = { bad };
        auto failed = fresh->executeFetchRequest(request);
        ASSERT_TRUE(failed.isError()) << bad;
        EXPECT_EQ(failed.error().code(), cd::kCoreDataError);
    }
}

// Whatever joins the predicate and the sort keys make, and whether the context already holds some
// destinations (one loaded before another context changed its row, one as a fault), the classes and
// courses a fetch prefetches arrive loaded with the rows the store holds, and loaded ones keep their values.
TEST_F(Timetables, PrefetchedObjectsCarryTheirStoredRowsAndLoadedOnesKeepTheirValues)
{
    struct Case {
        const char* name;
        P predicate;
        std::vector<cd::SortDescriptor> sort;
        // The third case names only "courseClass.course", yet the checks below demand that the
        // class is loaded too: each step on the way to a destination is prefetched with it.
        std::vector<std::string> paths;
        // Listed in the order of the case's sort. In the last case o1 leads because it has no
        // course name, and d1 is missing because its dayOfWeek is 5.
        const char* times;
    } cases[] = {
        { "no predicate", P(), { { "timeID" } }, { "courseClass", "courseClass.course" }, "a1 a2 b1 c1 d1 o1" },
        { "predicate through the path", P::equal("courseClass.course.veltrane", t1), { { "timeID" } },
            { "courseClass", "courseClass.course" }, "a1 a2 b1" },
        { "predicate on the class only", P::isNil("courseClass.startDate"), { { "dayOfWeek" } },
            { "courseClass.course" }, "o1 c1 a2 d1" },
        { "sorted by the course's name", P::less("dayOfWeek", 5), { { "courseClass.course.name" }, { "timeID" } },
            { "courseClass.course", "courseClass" }, "o1 a1 a2 b1 c1" },
    };
    int round = 0;
    for (auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto fresh = stack.newContext();
        // Loaded before the other context saves, so from then on this object's name differs from
        // the stored one. The old name and weeklyRepeat are noted for the comparison at the end.
        auto loaded = fresh->existingObjectWithID(biology->objectID()).value();
        auto nameBefore = loaded->stringValue("name");
        auto biologyClass = biology->objects("courseClasses").front();
        auto loadedClass = fresh->existingObjectWithID(biologyClass->objectID()).value();
        auto repeatBefore = std::to_string(loadedClass->integerValue("weeklyRepeat"));
        // Gives an object for the id without reading its row, so the test can see later whether
        // the prefetch loaded it.
        auto fault = fresh->objectWithID(chemistry->objectID());
        ASSERT_TRUE(fault->isFault());
        // Another context changes the course and the class the fresh one has loaded.
        biology->setValue("name", "Biology " + std::to_string(++round));
        biologyClass->setValue("weeklyRepeat", round);
        auto saved = stack.context->save();
        ASSERT_FALSE(saved.isError()) << saved.error().localizedDescription();
        std::map<std::string, std::string> stored;
        // Reads the truth directly from the file after the save. The inner joins drop o1, which
        // has no class, and that is why five rows are expected below.
        auto rows = sqlite(stack.storePath(),
            "SELECT t.timeID, c.classID, c.weeklyRepeat, co.name FROM ClassTime t JOIN CourseClass c ON c._pk = "
            "t.courseClass JOIN Course co ON co._pk = c.course");
        for (size_t start = 0, end; (end = rows.find('\n', start)) != std::string::npos; start = end + 1) {
            auto line = rows.substr(start, end - start);
            // Splits at the first bar only. In the first round the line "b1|b1|1|Biology 1" gives
            // the key "b1" and the value "b1|1|Biology 1", the same form the comparison builds
            // from the objects.
            stored[line.substr(0, line.find('|'))] = line.substr(line.find('|') + 1);
        }
        ASSERT_EQ(stored.size(), 5u);

        auto request = cd::FetchRequest::withEntityName("ClassTime");
        request.predicate = test.predicate;
        request.sortDescriptors = test.sort;
        request.relationshipKeyPathsForPrefetching = test.paths;
        auto times = fresh->executeFetchRequest(request);
        ASSERT_TRUE(times.hasValue()) << times.error().localizedDescription();
        EXPECT_EQ(ids(times.value()), test.times);
        // A course that no fetched time reaches is not loaded.
        EXPECT_EQ(fault->isFault(), std::string_view(test.times).find("c1") == std::string_view::npos);
        for (auto& time : times.value()) {
            auto id = time->stringValue("timeID");
            auto courseClass = time->object("courseClass");
            if (id == "o1") {
                EXPECT_FALSE(courseClass);
                continue;
            }
            ASSERT_TRUE(courseClass) << id;
            ASSERT_FALSE(courseClass->isFault()) << id;
            auto course = courseClass->object("course");
            ASSERT_TRUE(course) << id;
            ASSERT_FALSE(course->isFault()) << id;
            auto expected = stored[id];
            // Only b1's class and its course were loaded before the change, and b1 is Biology's
            // only class, so this one entry is replaced as a whole. In the first round the store
            // says "Biology 1" while the object must still say "Biology".
            if (courseClass == loadedClass)
                expected = "b1|" + repeatBefore + "|" + nameBefore;
            EXPECT_EQ(courseClass->stringValue("classID") + "|"
                    + std::to_string(courseClass->integerValue("weeklyRepeat")) + "|" + course->stringValue("name"),
                expected)
                << id;
            // The inverse has to lead back to the very same time object, not to a second one for
            // the same row.
            EXPECT_EQ(courseClass->object("time"), time);
        }
        EXPECT_FALSE(fresh->takeStoreError());
    }
}

// A fetch through the joins of a key path gives the same rows, in the same order, whether most of
// the fetched table matches (then later runs read that table first) or little of it does, as the
// share changes between runs, and with a limit.
TEST(Loading, FetchesThroughJoinsAnswerTheSameRowsWhateverShareOfTheTableMatches)
{
    Stack stack;
    auto& c = *stack.context;
    auto big = insertFetched(c, "Veltrane", { { "tableID", "big" } });
    auto small = insertFetched(c, "Veltrane", { { "tableID", "small" } });
    // Adds count times, each with its own class, and starts a new course at every tenth one; i = 0
    // starts the first, so course is set before it is used. 1500 times make 150 courses. The ids
    // begin with the given name, so each call needs a different prefix.
    auto addTimes = [&](const cd::ManagedObjectPtr& table, const std::string& name, int count) {
        cd::ManagedObjectPtr course;
        for (int i = 0; i < count; ++i) {
            if (i % 10 == 0) {
                course = insertFetched(c, "Course", { { "name", name + std::to_string(i / 10) } });
                course->setObject("veltrane", table);
            }
            auto courseClass = insertFetched(c, "CourseClass", { { "classID", name + std::to_string(i) } });
            courseClass->setObject("course", course);
            // Five times i modulo 7 and three times i modulo 24 repeat together every 56 steps.
            // With 1500 times many share both weekday and hour, so the row key has to break the
            // ties.
            auto time = insertFetched(c, "ClassTime",
                { { "timeID", name + std::to_string(i) }, { "dayOfWeek", (i * 5) % 7 },
                    { "beginAt", day(0, (i * 3) % 24) } });
            courseClass->setObject("time", time);
        }
        auto saved = c.save();
        ASSERT_FALSE(saved.isError()) << saved.error().localizedDescription();
    };
    // The big timetable has 1500 of 1700 times, about 88 percent, and the small one the rest. This
    // is the contrast in shares that the test is about.
    addTimes(big, "b", 1500);
    addTimes(small, "s", 200);

    struct Case {
        const char* name;
        std::vector<cd::SortDescriptor> sort;
        // 0 means no limit. 1200 cuts the 1500 times of the big timetable but not the 200 of the
        // small one, until that grows.
        size_t limit;
        // The same order as sort in SQL, using the aliases of the query below and ending in _pk so
        // that ties have one definite answer.
        const char* order;
    } cases[] = {
        { "sorted in memory", { { "dayOfWeek" }, { "beginAt", false } }, 0, "t.dayOfWeek, t.beginAt DESC, t._pk" },
        { "sorted by the course", { { "courseClass.course.name" }, { "timeID" } }, 0, "co.name, t.timeID, t._pk" },
        { "limited", { { "timeID", false } }, 1200, "t.timeID DESC, t._pk" },
    };
    auto expected = [&](const char* tableID, const Case& test) {
        auto rows = sqlite(stack.storePath(),
            std::string("SELECT t.timeID FROM ClassTime t JOIN CourseClass cc ON cc._pk = t.courseClass JOIN Course co "
                        "ON co._pk = cc.course JOIN Veltrane v ON v._pk = co.veltrane WHERE v.tableID = '")
                + tableID + "' ORDER BY " + test.order + (test.limit ? " LIMIT " + std::to_string(test.limit) : ""));
        std::string ids;
        for (char ch : rows)
            ids += ch == '\n' ? ' ' : ch;
        if (!ids.empty())
            ids.pop_back();
        return ids;
    };
    auto fetched = [&](cd::Context& context, const cd::ManagedObjectPtr& table, const Case& test) {
        auto request = cd::FetchRequest::withEntityName("ClassTime");
        // The timetable objects belong to stack.context, so the predicate gets the fetching
        // context's own object for the same id.
        request.predicate = P::equal("courseClass.course.veltrane", context.objectWithID(table->objectID()));
        request.sortDescriptors = test.sort;
        request.fetchLimit = test.limit;
        request.relationshipKeyPathsForPrefetching = { "courseClass" };
        auto times = context.executeFetchRequest(request);
        // The error text is returned in place of the ids, so a failed fetch shows up in the
        // comparison with its reason.
        if (times.isError())
            return "error: " + times.error().localizedDescription();
        std::string ids;
        for (auto& time : times.value())
            ids += (ids.empty() ? "" : " ") + time->stringValue("timeID");
        return ids;
    };
    for (auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto bigTimes = expected("big", test);
        auto smallTimes = expected("small", test);
        ASSERT_FALSE(bigTimes.empty());
        ASSERT_FALSE(smallTimes.empty());
        // The same fetch runs repeatedly because an earlier run may change how later ones read the
        // tables. Big and small alternate, so each follows a run with a very different share. The
        // contexts are new each time, so anything carried over lives in the stack below them.
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            auto fresh = stack.newContext();
            EXPECT_EQ(fetched(*fresh, big, test), bigTimes);
            EXPECT_EQ(fetched(*fresh, small, test), smallTimes);
        }
    }

    // The small timetable grows past the big one, which then holds a small share of the times.
    addTimes(small, "z", 3500);
    // The small timetable now has 3700 of 5200 times and the big one 1500, about 29 percent, so
    // the shares have swapped sides. The expected lists are computed again, and the limit of 1200
    // now cuts both.
    for (auto& test : cases) {
        SCOPED_TRACE(std::string(test.name) + ", after the small timetable grew");
        auto bigTimes = expected("big", test);
        auto smallTimes = expected("small", test);
        for (int round = 0; round < 2; ++round) {
            auto fresh = stack.newContext();
            EXPECT_EQ(fetched(*fresh, big, test), bigTimes);
            EXPECT_EQ(fetched(*fresh, small, test), smallTimes);
        }
    }
}

// Prefetched destinations and batches are read by key, whether the keys lie close together (most
// of a range) or far apart: exactly the asked-for objects arrive, each with its own row, and an
// object whose row went behind the store's back stays a fault that says so when touched.
TEST(Loading, ObjectsReadByKeyArriveWithTheirOwnRowsWhetherTheKeysAreCloseOrScattered)
{
    constexpr int kTimes = 24;
    for (int stride : { 1, 2, 3, 10 }) {
        SCOPED_TRACE("every " + std::to_string(stride) + " class has a time");
        // A new store for each stride, so the class keys of one round do not mix with those of
        // another.
        Stack stack;
        auto& c = *stack.context;
        std::vector<cd::ManagedObjectPtr> classes;
        // With stride 3 there are 72 classes, and numbers 0, 3, 6 and so on get a time. Those
        // carry weeklyRepeat 1 and the rest 2, so a wrongly assigned row shows in the value and a
        // predicate can pick the linked classes later.
        for (int k = 0; k < kTimes * stride; ++k) {
            classes.push_back(insertFetched(c, "CourseClass",
                { { "classID", "k" + std::to_string(k) }, { "weeklyRepeat", k % stride == 0 ? 1 : 2 } }));
        }
        for (int t = 0; t < kTimes; ++t)
            insertFetched(c, "ClassTime", { { "timeID", "t" + std::to_string(t) } })
                ->setObject("courseClass", classes[t * stride]);
        auto saved = c.save();
        ASSERT_FALSE(saved.isError()) << saved.error().localizedDescription();
        // The linked classes' keys are as far apart as the stride says.
        EXPECT_EQ(sqlite(stack.storePath(), "SELECT max(courseClass) - min(courseClass) FROM ClassTime"),
            std::to_string((kTimes - 1) * stride) + "\n");
        // Takes the position in classes, not the number of the time, so callers multiply by the
        // stride. It is used only after the save, when the ids belong to stored rows.
        auto keyOf = [&](int k) { return std::to_string(classes[size_t(k)]->objectID().primaryKey()); };
        // Deletes the class of time 5 with the sqlite3 tool, past all contexts, so the time's row
        // still refers to a key that no longer exists.
        auto removed
            = test::run({ "sqlite3", stack.storePath(), "DELETE FROM CourseClass WHERE _pk = " + keyOf(5 * stride) });
        ASSERT_EQ(removed.exitCode, 0) << removed.err;
        auto registeredClasses = [](cd::Context& context) {
            size_t count = 0;
            for (auto& object : context.registeredObjects())
                count += object->entity().name() == "CourseClass";
            return count;
        };

        auto fresh = stack.newContext();
        auto request = cd::FetchRequest::withEntityName("ClassTime");
        request.relationshipKeyPathsForPrefetching = { "courseClass" };
        auto times = fresh->executeFetchRequest(request);
        ASSERT_TRUE(times.hasValue()) << times.error().localizedDescription();
        ASSERT_EQ(times->size(), size_t(kTimes));
        // All 24 classes are registered, including the one whose row is gone, because the time's
        // reference is enough to create the object.
        EXPECT_EQ(registeredClasses(*fresh), size_t(kTimes));
        cd::ManagedObjectPtr missing;
        for (auto& time : times.value()) {
            int t = std::stoi(time->stringValue("timeID").substr(1));
            auto courseClass = time->object("courseClass");
            ASSERT_TRUE(courseClass) << t;
            // The prefetch finds no row for this class but does not fail; the object is kept
            // aside, and the loss is reported only when it is read.
            if (t == 5) {
                EXPECT_TRUE(courseClass->isFault());
                missing = courseClass;
                continue;
            }
            ASSERT_FALSE(courseClass->isFault()) << t;
            EXPECT_EQ(courseClass->stringValue("classID"), "k" + std::to_string(t * stride));
            EXPECT_EQ(courseClass->integerValue("weeklyRepeat"), 1);
            EXPECT_EQ(courseClass->object("time"), time);
        }
        ASSERT_TRUE(missing);
        // Reading a value cannot return an error, so it gives an empty string and leaves the error
        // with the context, where takeStoreError picks it up.
        EXPECT_EQ(missing->stringValue("classID"), "");
        auto error = fresh->takeStoreError();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), cd::kManagedObjectReferentialIntegrityError);

        // The same classes as one batch of faults; one more row goes after the fetch.
        auto batched = stack.newContext();
        auto classRequest = cd::FetchRequest::withEntityName("CourseClass");
        classRequest.predicate = P::equal("weeklyRepeat", 1);
        // Larger than the number of matches, so all of them form a single batch.
        classRequest.fetchBatchSize = 1000;
        auto linked = batched->executeFetchRequest(classRequest);
        ASSERT_TRUE(linked.hasValue());
        // One less than the number of times, because the class of time 5 was deleted before this
        // fetch.
        ASSERT_EQ(linked->size(), size_t(kTimes - 1));
        // The object for time 7 is already in the result when its row disappears, so the loss can
        // come to light only when the batch is loaded.
        removed
            = test::run({ "sqlite3", stack.storePath(), "DELETE FROM CourseClass WHERE _pk = " + keyOf(7 * stride) });
        ASSERT_EQ(removed.exitCode, 0) << removed.err;
        for (auto& courseClass : linked.value())
            EXPECT_TRUE(courseClass->isFault());
        // Reading the first object loads the whole batch; the loop below then only looks at which
        // objects were filled.
        auto first = linked->front()->stringValue("classID");
        EXPECT_FALSE(first.empty());
        std::vector<std::string> loaded;
        for (auto& courseClass : linked.value()) {
            // Checked before any value is read, since reading would try to load the missing object
            // and blur what the batch itself did.
            if (courseClass->isFault())
                continue;
            EXPECT_EQ(courseClass->integerValue("weeklyRepeat"), 1);
            loaded.push_back(courseClass->stringValue("classID"));
        }
        std::vector<std::string> expected;
        for (int t = 0; t < kTimes; ++t) {
            if (t != 5 && t != 7)
                expected.push_back("k" + std::to_string(t * stride));
        }
        // Both lists are sorted as text, where "k10" comes before "k2"; only the set of ids
        // matters here.
        std::sort(loaded.begin(), loaded.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(loaded, expected);
        // The 23 fetched classes and no others: the neighbours with weeklyRepeat 2 must not be
        // registered even if their keys lie in between. The class of time 7 still counts, as a
        // fault.
        EXPECT_EQ(registeredClasses(*batched), size_t(kTimes - 1));
    }
}

// A row whose key path passes a reference to a row that is not there (a store made again after
// damage keeps a class whose course could not be read) reaches nothing that can be loaded: it is
// left out, in the store's answer as in memory, instead of reading as nil along the path.
TEST_F(Timetables, AKeyPathThroughAReferenceToAMissingRowLeavesTheRowOut)
{
    // Removes only the course's row. The class of d1 still refers to it, unlike o1, which has no
    // reference at all.
    auto removed = test::run({ "sqlite3", "-batch", stack.storePath(), "DELETE FROM Course WHERE name = 'Drama';" });
    ASSERT_EQ(removed.exitCode, 0) << removed.err;
    auto inMemory = stack.newContext();
    auto course = inMemory->existingObjectWithID(algebra->objectID()).value();
    // The pending change makes this context judge the predicates in memory, so both ways of
    // answering are compared.
    course->setValue("note", "unsaved");
    struct Case {
        const char* name;
        P predicate;
        // With Drama present, the first predicate would give d1 and o1; now d1 drops out and o1
        // stays, because its path really ends in nil. In the second case "Drama" would sort before
        // "E", so d1 is missing only because its course cannot be loaded.
        const char* expected;
    } cases[] = {
        { "nil at the end of the path", P::isNil("courseClass.course.veltrane"), "o1" },
        { "a value along the path", P::less("courseClass.course.name", "E"), "a1 a2 b1 c1" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = cd::FetchRequest::withEntityName("ClassTime");
        request.predicate = c.predicate;
        request.sortDescriptors = { { "timeID" } };
        EXPECT_EQ(fetchIDs(*stack.newContext(), request), c.expected);
        EXPECT_EQ(fetchIDs(*inMemory, request), c.expected);
    }
}
