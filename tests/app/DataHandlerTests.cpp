/*
 * Exercises DataHandler on a simulated device, and checks each change from two sides: through the
 * main context, and by SQL on the store file, which sees only what was really saved. Timetables,
 * courses and exams are added, edited and deleted this way, with the rows that should disappear
 * along with them. Other tests follow the current timetable's preference and its notification, the
 * overlap rule for class times, and operations that complete later through the device's event
 * loop. The last test makes the store refuse its commits and expects each change to be reported
 * and undone, then repeats the changes on a working store.
 */
#include "AppTestSupport.h"

#include "cd/Coordinator.h"
#include "cd/SQLiteStore.h"
#include "model/ClassTime.h"
#include "model/Course.h"
#include "model/CourseClass.h"
#include "model/DataHandler.h"
#include "model/Exam.h"
#include "model/TimetableModel.h"
#include "model/Veltrane.h"
#include "ns/Log.h"
#include "ns/NotificationCenter.h"
#include "ns/OperationQueue.h"
#include "ns/UserDefaults.h"
#include "ui/AlertView.h"

#include <functional>

#include <gtest/gtest.h>

namespace {

// Counts announcements that the current timetable changed, from its construction on. The observer
// captures `this`, so a counter must stay where it was made: a copy would share the token while
// notifications went on counting in the first one.
struct ChangeCounter {
    ChangeCounter()
        : token(std::make_shared<int>(0))
    {
        ns::NotificationCenter::defaultCenter().addObserver(
            token, [this](const ns::Notification&) { ++count; }, VeltraneCurrentVeltraneDidChangeNotification);
    }
    int count { 0 };
    // Identifies the observer to the notification center; the value it points to is not used.
    std::shared_ptr<int> token;
};

// Saves a course with `classes` classes in `table`, one on each weekday from day 1 on: 2 gives
// classes on days 1 and 2. Each class brings a class time of its own, so both tables grow by the
// same number.
std::shared_ptr<Course> addCourse(
    apptest::Device& device, const std::shared_ptr<Veltrane>& table, const std::string& name, int classes)
{
    auto context = device.delegate->managedObjectContext();
    auto course = context->insertNew<Course>("Course");
    course->setCourseID("id-" + name);
    course->setName(name);
    course->setVeltrane(table);
    for (int i = 0; i < classes; ++i) {
        // Times are seconds into the reference day: 30600 is 8:30 and 36000 is 10:00.
        auto time = DataHandler::newClassTimeOnDayOfWeek(1 + i, ns::Date(30600), ns::Date(36000), context);
        DataHandler::newClassWithClassTime(time, std::nullopt, context)->setCourse(course);
    }
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and do not
    // compile in a function that returns one.
    EXPECT_FALSE(context->save().isError());
    return course;
}

// Reads the current timetable's ID from the preference file on disk. The defaults are synchronized
// first, since a value just set may still be in memory only. "(no file)" and "(absent)" keep a
// file never written apart from a key that was removed.
std::string storedPreference(apptest::Device& device)
{
    ns::UserDefaults::standardUserDefaults().synchronize();
    auto file = device.root / "Applications/com.quorvel.veltrane/Library/Preferences/com.quorvel.veltrane.plist";
    return test::python(R"PY(
import plistlib, sys, os
if not os.path.exists(sys.argv[1]):
    print("(no file)")
else:
    print(plistlib.load(open(sys.argv[1], "rb")).get("VeltraneCurrentVeltraneIDKey", "(absent)"))
)PY",
        { file.string() });
}

} // namespace

TEST(DataHandler, AddEditAndDeleteTimetablesOnTheStoreFile)
{
    apptest::Device device;
    auto table = DataHandler::addVeltraneWithName("Autumn");
    ASSERT_TRUE(table);
    EXPECT_FALSE(table->tableID().empty());
    // No save is called in this test before the query, so the row proves that adding saves by
    // itself. 794916000 is 2026-03-11 10:00 UTC, counted in seconds from 2001.
    EXPECT_EQ(device.sql("SELECT tableName, displayOrder, createdAt, lastModified FROM Veltrane"),
        "Autumn|0|794916000.0|794916000.0\n");

    // Moving the clock by a minute tells the two dates apart: lastModified goes from 794916000 to
    // 794916060 while createdAt stays.
    device.environment.clock().advance(60);
    DataHandler::editVeltrane(table, "Autumn term", 3);
    EXPECT_EQ(device.sql("SELECT tableName, displayOrder, createdAt, lastModified FROM Veltrane"),
        "Autumn term|3|794916000.0|794916060.0\n");

    addCourse(device, table, "Algebra", 2);
    addCourse(device, table, "History", 1);
    auto other = DataHandler::addVeltraneWithName("Spring");
    addCourse(device, other, "Kept", 1);
    // Algebra has 2 classes, History 1 and Kept 1: 3 courses with 4 classes and 4 class times.
    EXPECT_EQ(device.sql("SELECT (SELECT count(*) FROM Course), (SELECT count(*) FROM CourseClass), (SELECT count(*) "
                         "FROM ClassTime)"),
        "3|4|4\n");

    DataHandler::deleteVeltrane(table);
    EXPECT_EQ(device.sql("SELECT tableName FROM Veltrane"), "Spring\n");
    EXPECT_EQ(
        device.sql("SELECT c.name, count(cc._pk), count(t._pk) FROM Course c JOIN CourseClass cc ON cc.course = c._pk "
                   "JOIN ClassTime t ON t.courseClass = cc._pk GROUP BY c.name"),
        "Kept|1|1\n");
    // Counted without a join, because the query above would not show a class or a time left
    // without its course.
    EXPECT_EQ(device.sql("SELECT (SELECT count(*) FROM CourseClass), (SELECT count(*) FROM ClassTime)"), "1|1\n");
}

TEST(DataHandler, TheCurrentTimetablePreference)
{
    apptest::Device device;
    ChangeCounter changes;
    EXPECT_EQ(DataHandler::currentTable(), nullptr);
    // nil while nothing is current still removes the key and announces it.
    DataHandler::setCurrentTable(nullptr);
    // The count is kept as a running total: 1 here, 2 after the first timetable is set.
    EXPECT_EQ(changes.count, 1);

    auto first = DataHandler::addVeltraneWithName("First");
    auto second = DataHandler::addVeltraneWithName("Second");
    DataHandler::setCurrentTable(first);
    EXPECT_EQ(changes.count, 2);
    // Setting the timetable that is already current announces nothing, unlike setting nil when
    // nothing is current.
    DataHandler::setCurrentTable(first);
    EXPECT_EQ(changes.count, 2);
    EXPECT_EQ(DataHandler::currentTable(), first);
    EXPECT_EQ(storedPreference(device), first->tableID() + "\n");

    // Deleting another timetable leaves the preference; deleting the current one clears it.
    DataHandler::deleteVeltrane(second);
    EXPECT_EQ(DataHandler::currentTable(), first);
    EXPECT_EQ(changes.count, 2);
    DataHandler::deleteVeltrane(first);
    // Deleting the current timetable announces the change once, with no call to setCurrentTable
    // here.
    EXPECT_EQ(changes.count, 3);
    EXPECT_EQ(DataHandler::currentTable(), nullptr);
    EXPECT_EQ(storedPreference(device), "(absent)\n");
}

TEST(DataHandler, CurrentTableIsNilOnceTheTimetableWasDeletedElsewhere)
{
    apptest::Device device;
    auto table = DataHandler::addVeltraneWithName("Gone");
    DataHandler::setCurrentTable(table);
    // Another coordinator's context deletes it behind the main context's back.
    auto editor = cd::Context::create();
    // This second context works on the delegate's own coordinator, so its save reaches the same
    // store without passing through the main context.
    editor->setPersistentStoreCoordinator(device.delegate->persistentStoreCoordinator());
    auto theirs = editor->existingObjectWithID(table->objectID());
    ASSERT_FALSE(theirs.isError());
    // The object is deleted directly and not by DataHandler::deleteVeltrane, which would clear the
    // preference. The preference thus still names a timetable that is gone, the state this test
    // needs.
    editor->deleteObject(theirs.value());
    ASSERT_FALSE(editor->save().isError());
    ASSERT_FALSE(device.delegate->managedObjectContext()->refreshObject(table, false).isError());
    // The reset makes the main context forget its objects, so that currentTable has to look for
    // the timetable in the store instead of finding the old one in memory.
    device.delegate->managedObjectContext()->reset();
    EXPECT_EQ(DataHandler::currentTable(), nullptr);
}

TEST(DataHandler, VeltraneWithIDAnswersTheLastOfDuplicates)
{
    apptest::Device device;
    auto first = DataHandler::addVeltraneWithName("One");
    auto second = DataHandler::addVeltraneWithName("Two");
    second->setTableID(first->tableID());
    ASSERT_FALSE(device.delegate->managedObjectContext()->save().isError());
    // The request has no sort order, so the test does not assume that `second` comes last; it
    // takes the last object of an equal fetch as the answer to expect.
    auto request = cd::FetchRequest::withEntityName("Veltrane");
    request.predicate = cd::Predicate::equal("tableID", first->tableID());
    auto fetched = device.delegate->managedObjectContext()->executeFetchRequest(request).value();
    ASSERT_EQ(fetched.size(), 2u);
    EXPECT_EQ(DataHandler::veltraneWithID(first->tableID()), fetched.back());
    EXPECT_EQ(DataHandler::veltraneWithID("no such table"), nullptr);
}

TEST(DataHandler, CoursesOutsideATimetableAndCourseDeletion)
{
    apptest::Device device;
    auto model = TimetableModel::model();
    // The objects are made from the model alone, outside a context, as a course that arrives from
    // elsewhere would be. insertCourse has to bring in the class and its time along with the
    // course.
    auto course = std::dynamic_pointer_cast<Course>(model->entity("Course")->instantiate());
    course->setCourseID("loose");
    course->setName("Loose");
    auto courseClass = std::dynamic_pointer_cast<CourseClass>(model->entity("CourseClass")->instantiate());
    courseClass->setClassID("loose-class");
    auto time = std::dynamic_pointer_cast<ClassTime>(model->entity("ClassTime")->instantiate());
    time->setTimeID("loose-time");
    time->setDayOfWeek(5);
    courseClass->setTime(time);
    course->setObjects("courseClasses", { courseClass });
    // With no timetable given, the course is stored with an empty `veltrane`, and the very object
    // passed in is returned, not a copy.
    EXPECT_EQ(DataHandler::insertCourse(course, nullptr), course);
    EXPECT_EQ(device.sql("SELECT c.courseID, c.veltrane IS NULL, cc.classID, t.timeID, t.dayOfWeek FROM Course c "
                         "JOIN CourseClass cc ON cc.course = c._pk JOIN ClassTime t ON t.courseClass = cc._pk"),
        "loose|1|loose-class|loose-time|5\n");

    DataHandler::deleteSchedulesOfCourse(course);
    EXPECT_EQ(device.sql("SELECT (SELECT count(*) FROM Course), (SELECT count(*) FROM CourseClass), (SELECT count(*) "
                         "FROM ClassTime)"),
        "0|0|0\n");
}

TEST(DataHandler, ExamsAndTheTopMostOnes)
{
    apptest::Device device;
    auto model = TimetableModel::model();
    std::vector<std::shared_ptr<Exam>> exams;
    for (int i = 0; i < 3; ++i) {
        auto exam = std::dynamic_pointer_cast<Exam>(model->entity("Exam")->instantiate());
        exam->setExamID("exam-" + std::to_string(i));
        exam->setName("Exam " + std::to_string(i));
        // The first and the last exam are top-most and the middle one is not, so a fetch that
        // ignored the flag would give 3 instead of 2.
        exam->setTopMost(i != 1);
        DataHandler::insertExam(exam);
        exams.push_back(exam);
    }
    EXPECT_EQ(device.sql("SELECT examID, topMost FROM Exam ORDER BY examID"), "exam-0|1\nexam-1|0\nexam-2|1\n");
    auto top = DataHandler::topMostExamsInContext(device.delegate->managedObjectContext());
    ASSERT_TRUE(top);
    EXPECT_EQ(top->size(), 2u);
    DataHandler::deleteExam(exams[0]);
    EXPECT_EQ(device.sql("SELECT examID FROM Exam ORDER BY examID"), "exam-1\nexam-2\n");
    // Without a context the answer is empty, which differs from a list with no exams in it.
    EXPECT_FALSE(DataHandler::topMostExamsInContext(nullptr));
}

// Pins the rule that a new span conflicts when its begin or its end lies strictly between an
// existing time's begin and end on the same weekday. Against 10 to 12, the span 11 to 13 conflicts
// since 10 < 11 < 12. For 10 to 12 itself, and for 9 to 13, neither end lies strictly inside, so
// the answer is false.
TEST(DataHandler, AvailabilityReportsOnlyClassTimesThatStrictlyEncloseAnEnd)
{
    apptest::Device device;
    auto context = device.delegate->managedObjectContext();
    // Turns hours into seconds of the reference day; 10.5 becomes 37800, which is 10:30.
    auto hour = [](double h) { return ns::Date(h * 3600); };
    DataHandler::newClassTimeOnDayOfWeek(2, hour(10), hour(12), context); // Tuesday 10-12
    ASSERT_FALSE(context->save().isError());
    struct Case {
        const char* name;
        int weekday;
        double begin, end;
        bool conflict;
    } cases[] = {
        { "begins inside", 2, 11, 13, true },
        { "ends inside", 2, 9, 11, true },
        { "same span", 2, 10, 12, false },
        { "existing lies strictly inside", 2, 9, 13, false },
        { "touches at the start", 2, 8, 10, false },
        { "touches at the end", 2, 12, 14, false },
        { "another day", 3, 11, 13, false },
        { "inside", 2, 10.5, 11.5, true },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            DataHandler::checkAvailibilityOnOnDayOfWeek(c.weekday, hour(c.begin), hour(c.end), context), c.conflict);
    }
}

TEST(DataHandler, ForegroundAndBackgroundOperationsCompleteOnceThroughTheirSave)
{
    apptest::Device device;
    std::vector<std::string> completions;
    DataHandler::performOperationInForeground(
        [](const std::shared_ptr<cd::Context>& context) {
            context->insertNew<Exam>("Exam")->setValue("name", "foreground");
        },
        [&](const std::optional<ns::Error>& error) { completions.push_back(error ? "error" : "foreground done"); });
    // Even in the foreground the completion does not run inside the call; it waits until the event
    // loop is run.
    EXPECT_TRUE(completions.empty());
    device.environment.runUntilIdle();
    EXPECT_EQ(completions, std::vector<std::string> { "foreground done" });

    DataHandler::performOperationInBackground(
        [](const std::shared_ptr<cd::Context>& context) {
            context->insertNew<Exam>("Exam")->setValue("name", "background");
        },
        [&](const std::optional<ns::Error>& error) { completions.push_back(error ? "error" : "background done"); });
    // The completions write to a local vector by reference, so the test waits for each before it
    // goes on and leaves the function.
    ASSERT_TRUE(device.environment.runUntil([&] { return completions.size() == 2; }));
    EXPECT_EQ(completions.back(), "background done");
    // Asking the main context as well as the file shows that what the background context saved
    // reaches the objects the screens use.
    auto names = DataHandler::applicationMainContext()->executeFetchRequest(cd::FetchRequest::withEntityName("Exam"));
    EXPECT_EQ(names->size(), 2u);
    EXPECT_EQ(device.sql("SELECT name FROM Exam ORDER BY name"), "background\nforeground\n");

    // An operation that changes nothing still completes, and without an error, so callers can rely
    // on their completion to go on.
    DataHandler::performOperationInBackground([](const std::shared_ptr<cd::Context>&) {},
        [&](const std::optional<ns::Error>& error) { completions.push_back(error ? "error" : "nothing to save"); });
    ASSERT_TRUE(device.environment.runUntil([&] { return completions.size() == 3; }));
    EXPECT_EQ(completions.back(), "nothing to save");
    DataHandler::releaseDataOperationQueue();
}

// A change whose save fails is not left standing as if done: the person is told, the change is
// taken back (the screens read the store again), and quitting has nothing left to save. Once the
// store writes again, the same change goes through.
TEST(DataHandler, ASaveThatFailsIsToldAndTakenBack)
{
    apptest::Device device;
    auto table = DataHandler::addVeltraneWithName("Autumn");
    ASSERT_TRUE(table);
    // The ID is kept as a string because failed changes are taken back and later ones delete the
    // timetable; each step looks the object up again instead of holding on to `table`.
    auto tableID = table->tableID();
    addCourse(device, table, "Algebra", 1);
    auto context = device.delegate->managedObjectContext();
    auto kept = context->insertNew<Exam>("Exam");
    kept->setExamID("exam-kept");
    kept->setName("Statistics");
    ASSERT_FALSE(context->save().isError());
    auto store = context->persistentStoreCoordinator()->stores().front();
    // Reads the file by SQL, past the context, so that unsaved changes in memory cannot pass for
    // stored ones.
    auto stored = [&] {
        return device.sql(
            "SELECT tableName, displayOrder FROM Veltrane; SELECT name FROM Course; SELECT name FROM Exam");
    };
    auto before = stored();
    ASSERT_EQ(before, "Autumn|0\nAlgebra\nStatistics\n");

    // One change, run twice: first with commits failing, when `shown` must not move, and then for
    // real, when it must equal `done`.
    struct Case {
        const char* name;
        std::function<void()> change;
        // What the context shows once the change went through.
        std::function<std::string()> shown;
        std::string done;
    };
    // Name and number of courses together, "Autumn 1" at the start, so that a rollback which lost
    // the course would show too.
    auto shownTable = [&] {
        auto found = DataHandler::veltraneWithID(tableID);
        return found ? found->tableName() + " " + std::to_string(found->courses().size()) : std::string("(none)");
    };
    auto shownExams = [&] {
        auto fetched = context->executeFetchRequest(cd::FetchRequest::withEntityName("Exam"));
        return fetched.isError() ? std::string("(error)") : std::to_string(fetched.value().size());
    };
    // The order matters in the second round, where the changes add up: the rename must come before
    // the deletion of the same timetable. The exam belongs to no timetable and is still there for
    // the last case.
    const Case cases[] = {
        { "add a timetable", [&] { DataHandler::addVeltraneWithName("Spring"); },
            [&] { return device.sql("SELECT count(*) FROM Veltrane"); }, "2\n" },
        { "rename", [&] { DataHandler::editVeltrane(DataHandler::veltraneWithID(tableID), "Winter", 2); }, shownTable,
            "Winter 1" },
        { "delete a timetable", [&] { DataHandler::deleteVeltrane(DataHandler::veltraneWithID(tableID)); }, shownTable,
            "(none)" },
        { "delete an exam",
            [&] {
                auto exams = context->executeFetchRequest(cd::FetchRequest::withEntityName("Exam"));
                // Inside a lambda this assertion leaves only the lambda; the loop goes on with its
                // own checks.
                ASSERT_FALSE(exams.isError());
                DataHandler::deleteExam(std::dynamic_pointer_cast<Exam>(exams.value().front()));
            },
            shownExams, "0" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto shownBefore = c.shown();
        // From here until it is switched back, commits to this store fail. `shown` was read just
        // before, while the store still worked.
        store->setCommitsFailForTesting(true);
        auto alerts = ui::AlertView::visibleAlerts().size();
        // A new capture for each case, opened right before the change, so that a message from an
        // earlier case cannot satisfy the check.
        ns::LogCapture log;
        c.change();
        EXPECT_EQ(ui::AlertView::visibleAlerts().size(), alerts + 1);
        EXPECT_FALSE(log.messages().empty());
        // With no change left pending, a save on quitting cannot bring the failed change back or
        // fail once more.
        EXPECT_FALSE(context->hasChanges());
        EXPECT_EQ(c.shown(), shownBefore);
        EXPECT_EQ(stored(), before);
        // The alerts are dismissed so that none is left over for the next case or for the last
        // check of the test.
        while (ui::AlertView::topAlert())
            ui::AlertView::pressButton(0);
        store->setCommitsFailForTesting(false);
    }
    // The store takes each change again once it writes.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        // The results build on each other: 2 timetables after the addition, then "Winter 1", then
        // "(none)", and at last 0 exams.
        EXPECT_EQ(c.shown(), c.done);
    }
    EXPECT_TRUE(ui::AlertView::visibleAlerts().empty());
}
