/*
 * Checks how the store manager copies one store into another and how it merges duplicate objects
 * afterwards. Each test builds a source through the object layer, saves it, runs seedStore or
 * dedupeStore on an open store, and compares what the sqlite3 command reads from the files. The
 * expected result comes from a source the manager did not change: its dump, a window query over a
 * copy, or a copy with rows deleted by SQL. A context must be saved and its store closed before
 * the file is copied, hashed or used as a source.
 */
#include "IcloudTestSupport.h"

#include "cd/Coordinator.h"
#include "cd/SQLiteStore.h"
#include "model/TimetableModel.h"
#include "ns/Data.h"
#include "ns/Date.h"
#include "ns/Log.h"
#include "support/TestSupport.h"
#include "support/UnreadableRow.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>

using namespace icloudtest;

namespace {

// A store file of its own, opened on a coordinator of its own.
struct StoreFile {
    // The parameter hides the member of the same name and is moved from in the initializer list,
    // so the body has to say this->path to get the real path.
    explicit StoreFile(std::string path)
        : path(std::move(path))
        , coordinator(cd::Coordinator::create(TimetableModel::model()))
    {
        auto added = coordinator->addSQLiteStore(this->path);
        EXPECT_FALSE(added.isError()) << added.error().description();
        store = added.value();
        context = cd::Context::create();
        context->setPersistentStoreCoordinator(coordinator);
    }
    // Gives up the context before its store is removed from the coordinator. References taken from
    // the context must not be used afterwards, but the path stays valid for reading the file.
    void close()
    {
        context = nullptr;
        (void)coordinator->removeStore(store);
    }

    std::string path;
    std::shared_ptr<cd::Coordinator> coordinator;
    std::shared_ptr<cd::SQLiteStore> store;
    std::shared_ptr<cd::Context> context;
};

// The command prints 64 hex digits followed by the file name; cutting the name off lets digests be
// compared alone.
std::string sha256(const std::string& path)
{
    auto result = test::run({ "sha256sum", path });
    EXPECT_EQ(result.exitCode, 0);
    return result.out.substr(0, 64);
}

// A date the given number of days after a fixed moment, so that runs are repeatable. Fractions and
// negative values work: at(0.5) is 43200 seconds later, at(-1) a day earlier.
ns::Date at(double days) { return ns::Date(794916000 + days * 86400); }

// Every kind of value the entities hold, in more objects than one batch of a phase.
void fillSource(cd::Context& context)
{
    std::vector<cd::ManagedObjectPtr> photos;
    // The thumbnail bytes start with a zero, so the string is built with an explicit length of 3;
    // without it the literal would end at once and the blob would hold only the digit.
    for (int i = 0; i < 3; ++i) {
        photos.push_back(insert(context, "Photo",
            { { "photoID", "P" + std::to_string(i) }, { "name", "board " + std::to_string(i) },
                { "thumbnailData", ns::Data::fromString(std::string("\x00\x01\xfe", 3) + std::to_string(i)) },
                { "favorited", i == 1 }, { "year", 2026 }, { "month", 3 }, { "day", 10 + i },
                { "createdAt", at(i) } }));
    }
    // The number of courses cycles through 0, 1 and 2, so 55 timetables get 54 courses, and some
    // timetables stay empty.
    for (int t = 0; t < 55; ++t) {
        auto table = insert(context, "Veltrane",
            { { "tableID", "T" + std::to_string(t) }, { "tableName", "Term " + std::to_string(t) },
                { "displayOrder", t % 7 }, { "createdAt", at(-t) }, { "lastModified", at(t * 0.5) } });
        int courses = t % 3;
        for (int c = 0; c < courses; ++c) {
            std::string id = "T" + std::to_string(t) + "C" + std::to_string(c);
            auto course = insert(context, "Course",
                { { "courseID", id }, { "name", "Course " + id }, { "color", (t + c) % 9 },
                    { "colorInfo", "0xff0000ff:0x00ff00ff" }, { "shouldAlert", c == 0 }, { "createdAt", at(-1) },
                    { "lastModified", at(c) } });
            // Set on second courses only, so that the copy has to carry both a text and a missing
            // value for the same attribute.
            if (c == 1)
                course->setValue("note", "bring a calculator");
            // Photos are linked only where t is a multiple of ten and the timetable has courses:
            // 10 and 40 give one link each, 20 and 50 two each, six in all. P1 and P2 are thus
            // shared by several courses, and P0 has none.
            course->setObject("veltrane", table);
            if (t % 10 == 0)
                course->addObject("photos", photos[size_t(t / 10) % photos.size()]);
            // A ranged, every-other-week class, and a weekly one without dates.
            for (int k = 0; k < 2; ++k) {
                auto lesson = insert(context, "CourseClass",
                    { { "classID", id + "K" + std::to_string(k) }, { "weeklyRepeat", k == 0 ? 2 : 0 } });
                if (k == 0) {
                    lesson->setValue("startDate", at(-30));
                    lesson->setValue("endDate", at(60));
                    lesson->setValue("note", "lab");
                }
                lesson->setObject("course", course);
                // These dates count from the date type's zero instead of going through at(): 28800
                // and 36000 seconds, each lasting an hour and a half. The day of the week runs
                // from 1 to 7.
                auto time = insert(context, "ClassTime",
                    { { "timeID", id + "M" + std::to_string(k) }, { "dayOfWeek", 1 + (t + k) % 7 },
                        { "beginAt", ns::Date(8 * 3600 + k * 7200) }, { "endAt", ns::Date(9.5 * 3600 + k * 7200) } });
                // Only this side of the relation is set here, but dump reads it from both tables,
                // so a copy that loses either direction shows up.
                lesson->setObject("time", time);
            }
        }
    }
    // Courses of no timetable: past two batches.
    for (int c = 0; c < 120; ++c) {
        // Together with the 54 courses above this makes 174. Their timetable stays unset, which
        // dump prints as NULL.
        insert(context, "Course",
            { { "courseID", "L" + std::to_string(c) }, { "name", "Loose " + std::to_string(c) }, { "color", c % 5 },
                { "lastModified", at(c) } });
    }
    for (int e = 0; e < 52; ++e) {
        insert(context, "Exam",
            { { "examID", "E" + std::to_string(e) }, { "name", "Exam " + std::to_string(e) },
                { "place", e % 2 ? "Hall A" : "Room 101" }, { "date", at(e) }, { "topMost", e % 4 == 0 },
                { "colorInfo", "0x112233ff:0x445566ff" }, { "createdAt", at(-e) }, { "lastModified", at(e / 2.0) } });
    }
    // A fatal assertion leaves only this function, not the test that called it; a test must still
    // notice an empty source itself.
    ASSERT_FALSE(context.save().isError());
}

} // namespace

// Equal dumps show that the content arrived, whatever row keys the target gave out. The hash is
// stricter than a dump: it would also notice a write to the source that leaves its rows the same.
TEST(Seeding, EveryRowAndAttributeOfTheSourceArrivesAndTheSourceIsUntouched)
{
    // Declared first, so it is destroyed last, after the stores whose files lie in it.
    test::TempDir dir;
    StoreFile source((dir / "local.sqlite").string());
    fillSource(*source.context);
    source.close();
    auto expected = dump(source.path);
    // Guards against two empty or failed dumps that would compare equal. The source gives 506
    // lines: 55 timetables, 174 courses, 108 classes, 108 times, 52 exams, 3 photos and 6 photo
    // links.
    ASSERT_GT(expected.size(), 400u);
    auto hash = sha256(source.path);

    StoreFile target((dir / "target.sqlite").string());
    auto manager = UbiquityStoreManager::create(TimetableModel::model(), source.path);
    auto seeded = manager->seedStore(target.coordinator, target.store, source.path);
    ASSERT_FALSE(seeded.isError()) << seeded.error().description();
    target.close();

    auto copied = dump(target.path);
    EXPECT_EQ(copied, expected);
    EXPECT_EQ(sha256(source.path), hash);
}

// Seeding adds to whatever the target holds, so running it twice doubles each object, and merging
// must lead back to exactly one copy. Comparing full dumps also covers photos, classes, times and
// the links between them, not just the two tables counted halfway.
TEST(Seeding, AStoreWithRowsAlreadyHoldsTwoCopiesUntilDeDuplicated)
{
    test::TempDir dir;
    StoreFile source((dir / "local.sqlite").string());
    fillSource(*source.context);
    source.close();
    auto expected = dump(source.path);

    StoreFile target((dir / "target.sqlite").string());
    auto manager = UbiquityStoreManager::create(TimetableModel::model(), source.path);
    ASSERT_FALSE(manager->seedStore(target.coordinator, target.store, source.path).isError());
    ASSERT_FALSE(manager->seedStore(target.coordinator, target.store, source.path).isError());
    // Twice the 55 timetables and twice the 174 courses. The count is read while the target is
    // still open, so the seeding must already have saved its rows.
    EXPECT_EQ(sqlite(target.path, "SELECT count(*) FROM Veltrane; SELECT count(*) FROM Course"),
        "110\n"
        "348\n");
    ASSERT_FALSE(manager->dedupeStore(target.coordinator, target.store).isError());
    target.close();
    EXPECT_EQ(dump(target.path), expected);
}

// The target is a valid store without rows, so its dump must be empty. A failed query would put
// its error text into the dump, so an unreadable target does not pass as an empty one.
TEST(Seeding, AMissingSourceIsAnErrorAndCopiesNothing)
{
    test::TempDir dir;
    StoreFile target((dir / "target.sqlite").string());
    auto manager = UbiquityStoreManager::create(TimetableModel::model(), (dir / "absent.sqlite").string());
    auto seeded = manager->seedStore(target.coordinator, target.store, (dir / "absent.sqlite").string());
    EXPECT_TRUE(seeded.isError());
    target.close();
    EXPECT_TRUE(dump(target.path).empty());
}

TEST(DeDuplication, SurvivorsAreTheLatestCopiesAsAWindowQueryRanksThem)
{
    test::TempDir dir;
    StoreFile file((dir / "icloud.sqlite").string());
    auto& context = *file.context;
    // The marker is stored as the object's name and is unique, so a test can tell which of several
    // copies with one identifier survived.
    struct Copy {
        const char* marker;
        const char* id;
        double modified;
        double created;
    };
    // Three copies of T1 (the second is the latest), two of T3 with one modification date (the
    // later creation wins), T2 once, and two tables without identifier.
    Copy tables[] = { { "T1 old", "T1", 1, 0 }, { "T1 new", "T1", 3, 0 }, { "T1 mid", "T1", 2, 0 },
        { "T2", "T2", 1, 0 }, { "T3 early", "T3", 5, 1 }, { "T3 late", "T3", 5, 2 }, { "nil A", nullptr, 1, 0 },
        { "nil B", nullptr, 1, 0 } };
    // Courses are attached through the marker because the identifier is ambiguous: T1 alone stands
    // for three objects.
    std::map<std::string, cd::ManagedObjectPtr> byMarker;
    for (auto& table : tables) {
        auto object = insert(context, "Veltrane",
            { { "tableName", table.marker }, { "lastModified", at(table.modified) },
                { "createdAt", at(table.created) } });
        object->setValue("tableID", table.id ? ns::Value(table.id) : ns::Value());
        byMarker[table.marker] = object;
    }
    struct CourseCopy {
        const char* marker;
        const char* id;
        const char* table;
        double modified;
    };
    // C1 in every copy of T1; C9 only in the oldest copy (it must not go with that copy); C1 also in
    // T2, which is another timetable and keeps its own.
    CourseCopy courses[] = { { "C1 in old", "C1", "T1 old", 5 }, { "C9 only in old", "C9", "T1 old", 1 },
        { "C1 in new", "C1", "T1 new", 7 }, { "C2 in new", "C2", "T1 new", 1 }, { "C1 in mid", "C1", "T1 mid", 6 },
        { "C1 in T2", "C1", "T2", 1 }, { "C5 twice a", "C5", "T3 early", 2 }, { "C5 twice b", "C5", "T3 late", 3 },
        { "loose L1 a", "L1", nullptr, 1 }, { "loose L1 b", "L1", nullptr, 4 } };
    for (auto& course : courses) {
        auto object = insert(context, "Course",
            { { "courseID", course.id }, { "name", course.marker }, { "lastModified", at(course.modified) } });
        if (course.table)
            object->setObject("veltrane", byMarker[course.table]);
        // The class is named after its course copy, so it can still be recognised after the course
        // has moved to another timetable.
        auto lesson = insert(context, "CourseClass", { { "classID", std::string(course.marker) + " class" } });
        lesson->setObject("course", object);
    }
    Copy exams[] = { { "E1 a", "E1", 1, 0 }, { "E1 b", "E1", 9, 0 }, { "E1 c", "E1", 4, 0 }, { "E2", "E2", 1, 0 } };
    for (auto& exam : exams)
        insert(
            context, "Exam", { { "examID", exam.id }, { "name", exam.marker }, { "lastModified", at(exam.modified) } });
    ASSERT_FALSE(context.save().isError());
    // Closed before copying, so that the copy holds the saved state. The copy is taken before
    // merging, because the queries below need the duplicates that merging removes.
    file.close();
    std::filesystem::copy_file(file.path, dir / "before.sqlite");
    std::string before = (dir / "before.sqlite").string();

    // The oracle ranks the copies of the untouched file.
    auto survivingTables = sqlite(before,
        "SELECT tableName FROM (SELECT tableName, tableID, ROW_NUMBER() OVER (PARTITION BY tableID ORDER BY "
        "lastModified DESC, createdAt DESC) AS rank FROM Veltrane) WHERE rank = 1 OR tableID IS NULL ORDER BY "
        "tableName");
    // Courses compete only within one timetable identifier. Under T1 the copies of C1 have dates
    // 5, 7 and 6, so "C1 in new" wins, while the C1 of T2 stays. PARTITION BY treats nulls as
    // equal, so the two loose L1 courses form one group and the later, "loose L1 b", is kept.
    auto survivingCourses = sqlite(before,
        "SELECT name || ' @ ' || IFNULL(tableID, '-') FROM (SELECT c.name, v.tableID, ROW_NUMBER() OVER (PARTITION BY "
        "v.tableID, c.courseID ORDER BY c.lastModified DESC, c.createdAt DESC) AS rank FROM Course c LEFT JOIN "
        "Veltrane v ON v._pk = c.veltrane) WHERE rank = 1 ORDER BY 1");
    auto survivingExams = sqlite(before,
        "SELECT name FROM (SELECT name, ROW_NUMBER() OVER (PARTITION BY examID ORDER BY lastModified DESC, createdAt "
        "DESC) AS rank FROM Exam) WHERE rank = 1 ORDER BY name");
    // Pins the query itself to a result worked out by hand. T3 is a tie on modification date 5,
    // decided by creation date 2 over 1. Both timetables without identifier fall into one
    // partition, and the extra condition on NULL keeps the second as well.
    ASSERT_EQ(survivingTables, "T1 new\nT2\nT3 late\nnil A\nnil B\n");

    // Opened again on a new coordinator and context, so the merge works from what is in the file
    // and not from objects still in memory.
    StoreFile again(file.path);
    auto manager = UbiquityStoreManager::create(TimetableModel::model(), before);
    auto deduped = manager->dedupeStore(again.coordinator, again.store);
    ASSERT_FALSE(deduped.isError()) << deduped.error().description();
    again.close();
    EXPECT_EQ(sqlite(file.path, "SELECT tableName FROM Veltrane ORDER BY tableName"), survivingTables);
    EXPECT_EQ(sqlite(file.path,
                  "SELECT c.name || ' @ ' || IFNULL(v.tableID, '-') FROM Course c LEFT JOIN Veltrane v ON v._pk = "
                  "c.veltrane ORDER BY 1"),
        survivingCourses);
    EXPECT_EQ(sqlite(file.path, "SELECT name FROM Exam ORDER BY name"), survivingExams);
    // The course only the dropped copy had now belongs to the surviving copy, with its class.
    EXPECT_EQ(sqlite(file.path,
                  "SELECT v.tableName, k.classID FROM Course c JOIN Veltrane v ON v._pk = c.veltrane JOIN CourseClass "
                  "k ON k.course = c._pk WHERE c.courseID = 'C9'"),
        "T1 new|C9 only in old class\n");
    // Classes go with their courses; none is left without one.
    EXPECT_EQ(sqlite(file.path,
                  "SELECT count(*) FROM CourseClass WHERE course IS NULL OR course NOT IN (SELECT _pk "
                  "FROM Course)"),
        "0\n");
}

// With no identifier to go by, name and classes decide whether two courses are the same. All seven
// courses lie in one timetable, so nothing else separates them.
TEST(DeDuplication, SameNamedCoursesWithoutIdentifierAreComparedByTheirClasses)
{
    test::TempDir dir;
    StoreFile file((dir / "icloud.sqlite").string());
    auto& context = *file.context;
    auto table = insert(context, "Veltrane", { { "tableID", "T" } });
    struct Case {
        const char* name;
        std::vector<std::string> classes;
        double modified;
    };
    // "Same": equal classes, one goes. "Differ": another count. "Chain": the second differs from
    // the first, the third equals the second and goes.
    Case cases[] = { { "Same", { "a", "b" }, 2 }, { "Same", { "a", "b" }, 1 }, { "Differ", { "a" }, 2 },
        { "Differ", { "a", "b" }, 1 }, { "Chain", { "x" }, 3 }, { "Chain", { "y" }, 2 }, { "Chain", { "y" }, 1 } };
    // Class identifiers repeat across courses on purpose: two courses are equal here when their
    // sets of identifiers are. The modification dates fall within each name, which fixes the order
    // in which the copies rank.
    for (auto& item : cases) {
        auto course = insert(context, "Course", { { "name", item.name }, { "lastModified", at(item.modified) } });
        course->setObject("veltrane", table);
        for (auto& id : item.classes) {
            auto lesson = insert(context, "CourseClass", { { "classID", id } });
            lesson->setObject("course", course);
        }
    }
    ASSERT_FALSE(context.save().isError());
    auto manager = UbiquityStoreManager::create(TimetableModel::model(), file.path);
    ASSERT_FALSE(manager->dedupeStore(file.coordinator, file.store).isError());
    file.close();
    // Two Chain, two Differ and one Same remain. The courses were saved without identifiers, yet
    // none is NULL afterwards and the distinct count equals the row count, so each survivor must
    // have been given its own.
    EXPECT_EQ(sqlite(file.path,
                  "SELECT name, count(*), count(DISTINCT courseID), sum(courseID IS NULL) FROM Course "
                  "GROUP BY name ORDER BY name"),
        "Chain|2|2|0\nDiffer|2|2|0\nSame|1|1|0\n");
}

// One row of the local store that cannot be read, of each table and wherever it lies: the copy
// holds every other row, and neither the unreadable row nor what hangs on it (a timetable's
// courses, a course's classes, a class's time) arrives as a blank object; what was left out is
// logged. The expected copy is the source with those rows deleted by SQL.
TEST(Seeding, AnUnreadableRowIsLeftOutWithWhatHangsOnItAndLogged)
{
    test::TempDir dir;
    StoreFile source((dir / "local.sqlite").string());
    {
        auto& context = *source.context;
        auto term
            = insert(context, "Veltrane", { { "tableID", "T" }, { "tableName", "Term" }, { "createdAt", at(0) } });
        // Courses 0, 2 and 4 belong to the timetable, 1, 3 and 5 to none. Each has one class with
        // one time, so each unreadable row has a known set of dependants.
        for (int c = 0; c < 6; ++c) {
            std::string id = "C" + std::to_string(c);
            auto course = insert(context, "Course", { { "courseID", id }, { "name", "Course " + id } });
            // Courses of the timetable and of none, in turn.
            if (c % 2 == 0)
                course->setObject("veltrane", term);
            auto lesson = insert(context, "CourseClass", { { "classID", id + "K" }, { "startDate", at(-3) } });
            lesson->setObject("course", course);
            auto time = insert(context, "ClassTime",
                { { "timeID", id + "M" }, { "dayOfWeek", 1 + c }, { "beginAt", ns::Date(8 * 3600 + c * 600) } });
            lesson->setObject("time", time);
        }
        // Two more timetables bring that table to three rows, the least for which first, middle
        // and last are different rows.
        insert(context, "Veltrane", { { "tableID", "U" }, { "tableName", "Summer" }, { "createdAt", at(1) } });
        insert(context, "Veltrane", { { "tableID", "V" }, { "tableName", "Autumn" }, { "createdAt", at(2) } });
        for (int e = 0; e < 3; ++e)
            insert(context, "Exam", { { "examID", "E" + std::to_string(e) }, { "name", "Exam" }, { "date", at(e) } });
        ASSERT_FALSE(context.save().isError());
    }
    source.close();

    struct Table {
        const char* name;
        // Deletes the row of key ?1 and what hangs on it.
        const char* removal;
    };
    // Dependants are deleted before the rows they hang on, because the subqueries find them
    // through those rows. An unreadable time is the exception in the other direction: its class
    // stays and only loses the link, so the column is set to NULL.
    const Table tables[] = {
        { "Veltrane",
            "DELETE FROM ClassTime WHERE courseClass IN (SELECT k._pk FROM CourseClass k JOIN Course c ON c._pk = "
            "k.course WHERE c.veltrane = ?1); DELETE FROM CourseClass WHERE course IN (SELECT _pk FROM Course WHERE "
            "veltrane = ?1); DELETE FROM Course WHERE veltrane = ?1; DELETE FROM Veltrane WHERE _pk = ?1;" },
        { "Course",
            "DELETE FROM ClassTime WHERE courseClass IN (SELECT _pk FROM CourseClass WHERE course = ?1); DELETE FROM "
            "CourseClass WHERE course = ?1; DELETE FROM Course WHERE _pk = ?1;" },
        { "CourseClass", "DELETE FROM ClassTime WHERE courseClass = ?1; DELETE FROM CourseClass WHERE _pk = ?1;" },
        { "ClassTime", "UPDATE CourseClass SET time = NULL WHERE time = ?1; DELETE FROM ClassTime WHERE _pk = ?1;" },
        { "Exam", "DELETE FROM Exam WHERE _pk = ?1;" },
    };
    auto manager = UbiquityStoreManager::create(TimetableModel::model(), source.path);
    int run = 0;
    for (auto& table : tables) {
        auto keys = test::rowKeysOf(source.path, table.name);
        // With three keys the positions are 0, 1 and 2, with six they are 0, 3 and 5. With two,
        // the middle and the last would be the same row.
        ASSERT_GE(keys.size(), 3u) << table.name;
        for (size_t position : { size_t(0), keys.size() / 2, keys.size() - 1 }) {
            auto& key = keys[position];
            SCOPED_TRACE(std::string(table.name) + " row " + key);
            auto expectedPath = (dir / ("expected" + std::to_string(run) + ".sqlite")).string();
            // The copy is made while the source is whole; only the SQL below takes rows out of it.
            std::filesystem::copy_file(source.path, expectedPath);
            std::string removal = table.removal;
            // The command line binds no parameters, so the key is written into the text wherever
            // ?1 stands. Here "at" is a position in the string and hides the date helper of that
            // name.
            for (size_t at; (at = removal.find("?1")) != std::string::npos;)
                removal.replace(at, 2, key);
            // Run directly because the sqlite helper opens its file read-only, and these
            // statements delete.
            auto removed = test::run({ "sqlite3", expectedPath, removal });
            ASSERT_EQ(removed.exitCode, 0) << removed.err;
            auto expected = dump(expectedPath);

            // The number goes up only here, after the expected file has used it, so both files of
            // a round carry the same one.
            StoreFile target((dir / ("target" + std::to_string(run++) + ".sqlite")).string());
            ns::LogCapture log;
            {
                // The damage lasts only for this block. The next round copies the source again for
                // its expected store and must find each row readable.
                test::UnreadableRow damage(source.path, table.name, key);
                ASSERT_TRUE(damage.works());
                // An unreadable row does not make seeding fail, unlike a missing source: the call
                // succeeds and the loss shows only in the log.
                auto seeded = manager->seedStore(target.coordinator, target.store, source.path);
                EXPECT_FALSE(seeded.isError()) << seeded.error().description();
            }
            target.close();
            EXPECT_EQ(dump(target.path), expected);
            auto messages = log.messages();
            // The log has to name the very row by table and key, for example /Exam/p2 for key 2,
            // so a general message about a skipped row is not enough.
            auto named = std::string("/") + table.name + "/p" + key;
            EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](auto& message) {
                return message.find(named) != std::string::npos;
            })) << testing::PrintToString(messages);
        }
    }
}
