/*
 * Checks how timetables, courses and exams pass through keyed archives, in both directions.
 * Outgoing archives are built from a saved object graph, written to the device's folder and read
 * back by Python's plistlib, so the format is judged by a reader that shares no code with the
 * archiver. Incoming archives are written by a Python script, decoded into objects that belong to
 * no context, handed to DataHandler and then looked up in the store with SQL. Malformed input
 * takes the same route and has to leave the store empty. Each case makes its own Device first,
 * because the context, the store and the files all live in it.
 */
#include "AppTestSupport.h"

#include "cd/Context.h"
#include "model/ClassTime.h"
#include "model/Course.h"
#include "model/CourseClass.h"
#include "model/DataHandler.h"
#include "model/Exam.h"
#include "model/TimetableModel.h"
#include "model/Veltrane.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/String.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>

namespace {

// Prints every archived object as "Class key:kind key:kind ...", keys in the order they were
// written; a reference shows the kind of what it refers to.
const char* kWalker = R"(
import plistlib, sys
from plistlib import UID
archive = plistlib.load(open(sys.argv[1], "rb"))
assert archive["$archiver"] == "NSKeyedArchiver" and archive["$version"] == 100000
objects = archive["$objects"]
assert objects[0] == "$null"
def class_of(value):
    return objects[value["$class"].data]["$classname"]
def kind(value):
    if isinstance(value, UID):
        target = objects[value.data]
        if target == "$null":
            return "null"
        if isinstance(target, dict):
            name = class_of(target)
            if name == "NSSet":
                return "NSSet<" + ",".join(sorted({class_of(objects[m.data]) for m in target["NS.objects"]})) + ">"
            if name == "NSDate":
                assert isinstance(target["NS.time"], float)
            return name
        return "ref-" + type(target).__name__
    return type(value).__name__
root = objects[archive["$top"]["root"].data]
print("root", class_of(root))
seen = set()
for value in objects[1:]:
    if isinstance(value, dict) and "$class" in value:
        name = class_of(value)
        if name in ("NSDate", "NSSet") or name in seen:
            continue
        seen.add(name)
        print(name, " ".join(key + ":" + kind(value[key]) for key in value if key != "$class"))
for value in objects[1:]:
    if isinstance(value, dict) and "$classname" in value and value["$classname"] not in ("NSDate", "NSSet"):
        print("classes", value["$classname"], ",".join(value["$classes"]))
)";

// Holds the objects the cases archive or compare. The classes and their times are not held here;
// they are reached through the courses.
struct Graph {
    std::shared_ptr<Veltrane> table;
    std::shared_ptr<Course> algebra;
    std::shared_ptr<Course> history;
    std::shared_ptr<Exam> exam;
};

// Builds one timetable with two courses, each with one class and one class time, plus an exam
// linked to none of them, and saves it all. The device must outlive the graph's use, since the
// objects are inserted into its delegate's context.
Graph makeGraph(apptest::Device& device)
{
    auto context = device.delegate->managedObjectContext();
    Graph graph;
    graph.table = DataHandler::addVeltraneWithName("Autumn");
    for (auto* name : { "Algebra", "History" }) {
        auto course = context->insertNew<Course>("Course");
        course->setCourseID(std::string("id-") + name);
        course->setName(name);
        course->setNote("bring the book");
        course->setColor(7);
        // Indexes 3 here and 5 for the exam rely on the built-in list being long enough; the
        // colour scheme case pins its size at 15.
        course->setColorInfo(DataHandler::colorInfo()[3]);
        course->setShouldAlert(true);
        course->setCreatedAt(ns::Date(apptest::kWednesdayMorning - 86400));
        course->setLastModified(ns::Date(apptest::kWednesdayMorning));
        // Only the course's side of the relationship is set. The archive cases expect both courses
        // in the timetable's own set, so the inverse side has to be filled in by the model.
        course->setVeltrane(graph.table);
        // The times are seconds into a day: 30600 is 8.5 hours and 36000 is 10 hours, so the
        // lesson runs from 8:30 to 10:00.
        auto time = DataHandler::newClassTimeOnDayOfWeek(2, ns::Date(30600), ns::Date(36000), context);
        auto courseClass = DataHandler::newClassWithClassTime(time, std::string("Room 12"), context);
        // The term runs from 30 days before to 60 days after the device's default clock, so the
        // virtual present falls inside it.
        courseClass->setStartDate(ns::Date(apptest::kWednesdayMorning - 30 * 86400));
        courseClass->setEndDate(ns::Date(apptest::kWednesdayMorning + 60 * 86400));
        courseClass->setWeeklyRepeat(1);
        courseClass->setCourse(course);
        (std::string(name) == "Algebra" ? graph.algebra : graph.history) = course;
    }
    graph.exam = context->insertNew<Exam>("Exam");
    graph.exam->setExamID("exam-1");
    graph.exam->setName("Final");
    graph.exam->setPlace("Hall A");
    graph.exam->setDate(ns::Date(apptest::kWednesdayMorning + 86400 * 10));
    graph.exam->setCreatedAt(ns::Date(apptest::kWednesdayMorning));
    graph.exam->setLastModified(ns::Date(apptest::kWednesdayMorning));
    graph.exam->setTopMost(true);
    graph.exam->setColorInfo(DataHandler::colorInfo()[5]);
    // An ASSERT would return without a value, which a function returning a Graph cannot do, so a
    // failed save is recorded and the case goes on.
    EXPECT_FALSE(context->save().isError());
    return graph;
}

// Runs the Python walker on the file and sorts its lines by their first word. The result maps a
// class name to its "key:kind" text; the root's class and the class chains go to the optional out
// parameters, which are left untouched when null. The walker describes only the first object it
// meets of each class, so a difference between two objects of one class does not show.
std::map<std::string, std::string> walk(const std::filesystem::path& file, std::string* root = nullptr,
    std::map<std::string, std::string>* classes = nullptr)
{
    std::map<std::string, std::string> objects;
    for (auto& line : ns::componentsSeparatedByString(test::python(kWalker, { file.string() }), "\n")) {
        auto space = line.find(' ');
        // Skips the empty piece after the last newline. A class without keys still prints a space
        // after its name, so it is kept, with an empty text.
        if (space == std::string::npos)
            continue;
        auto head = line.substr(0, space);
        auto rest = line.substr(space + 1);
        if (head == "root") {
            if (root)
                *root = rest;
        } else if (head == "classes") {
            // Splits once more: "classes ClassTime ClassTime,NSManagedObject,NSObject" has already
            // lost its first word, so the name up to this gap becomes the key and the
            // comma-separated chain the value.
            auto gap = rest.find(' ');
            if (classes)
                (*classes)[rest.substr(0, gap)] = rest.substr(gap + 1);
        } else {
            objects[head] = rest;
        }
    }
    return objects;
}

// On failure this records the error and returns empty data rather than stopping the case, so a
// later failure in reading the file may only be a consequence of this one.
ns::Data archive(const ns::Value& root)
{
    auto data = ns::KeyedArchiver::archivedDataWithRootObject(root);
    EXPECT_FALSE(data.isError()) << (data.isError() ? data.error().description() : "");
    return data.isError() ? ns::Data() : data.value();
}

ns::Data readArchive(const std::filesystem::path& path)
{
    auto text = test::readFile(path);
    return ns::Data::fromString(text);
}

} // namespace

// The expected texts are compared whole, so the order in which a class encodes its keys matters as
// much as their names and kinds. Adding, renaming or moving a key in an encoder means changing the
// text here.
TEST(Archive, ATimetableWalkedByPlistlibShowsTheClassNamesKeysAndKinds)
{
    apptest::Device device;
    auto graph = makeGraph(device);
    auto file = device.root / "timetable.archive";
    test::writeFile(file, archive(ns::Value(graph.table)).toString());
    std::string root;
    std::map<std::string, std::string> classes;
    auto objects = walk(file, &root, &classes);
    EXPECT_EQ(root, "Veltrane");
    // "ref-int" is a number stored as an object of its own and referred to, while a bare "int"
    // sits directly in the owner's dictionary. The set lists each member class once, so two
    // courses still read NSSet<Course>.
    EXPECT_EQ(objects["Veltrane"],
        "VeltraneCreatedAt:NSDate VeltraneLastModified:NSDate VeltraneTableName:ref-str VeltraneTableID:ref-str "
        "VeltraneDisplayOrder:ref-int VeltraneCourses:NSSet<Course>");
    EXPECT_EQ(objects["Course"],
        "CourseColor:ref-int CourseCourseID:ref-str CourseName:ref-str CourseNote:ref-str CourseShouldAlert:ref-bool "
        "CourseVeltrane:Veltrane CourseCourseClasses:NSSet<CourseClass> CourseColorInfo:ref-str CourseCreateAt:NSDate "
        "CourseLastModified:NSDate CourseCurrentColor:ref-str");
    // makeGraph gives the class no identifier, yet a string is expected rather than "null", so one
    // must exist by the time the object is archived. The same holds for ClassTimeTimeID below.
    EXPECT_EQ(objects["CourseClass"],
        "CourseClassClassID:ref-str CourseClassEndDate:NSDate CourseClassNote:ref-str CourseClassWeeklyRepeat:ref-int "
        "CourseClassStartDate:NSDate CourseClassCourse:Course CourseClassTime:ClassTime");
    // The status, its validity flag and the next due date are archived along with the stored
    // attributes; the flag matters again when a decoded timetable is inserted.
    EXPECT_EQ(objects["ClassTime"],
        "ClassTimeBeginAt:NSDate ClassTimeDayOfWeek:ref-int ClassTimeEndAt:NSDate ClassTimeTimeID:ref-str "
        "ClassTimeCourseClass:CourseClass ClassTimeStatus:int ClassTimeNextDueDate:NSDate ClassTimeStatusValid:bool");
    EXPECT_EQ(classes["Veltrane"], "Veltrane,NSManagedObject,NSObject");
    EXPECT_EQ(classes["ClassTime"], "ClassTime,NSManagedObject,NSObject");

    auto examFile = device.root / "exam.archive";
    test::writeFile(examFile, archive(ns::Value(graph.exam)).toString());
    // The root string is reused: it still holds "Veltrane" from the first walk, so the next check
    // also fails if the walker reports no root.
    auto exams = walk(examFile, &root);
    EXPECT_EQ(root, "Exam");
    EXPECT_EQ(exams["Exam"],
        "ExamDate:NSDate ExamCreatedAt:NSDate ExamLastModified:NSDate ExamExamID:ref-str ExamTopMost:ref-bool "
        "ExamName:ref-str "
        "ExamPlace:ref-str ExamColorInfo:ref-str ExamCountDown:int ExamAbsoluteCountDown:int ExamIsOverdue:bool "
        "ExamCurrentColor:ref-str");
}

// Encoding a course follows its link to the timetable and from there to every sibling course, so
// the archive is larger than the one course. Decoding still answers a course whose timetable is
// null, while its own classes and times are there.
TEST(Archive, ACourseArchiveCarriesItsWholeTimetableButDecodesWithoutIt)
{
    apptest::Device device;
    auto graph = makeGraph(device);
    auto file = device.root / "course.archive";
    test::writeFile(file, archive(ns::Value(graph.algebra)).toString());
    auto summary = test::python(R"(
import plistlib, sys
archive = plistlib.load(open(sys.argv[1], "rb"))
objects = archive["$objects"]
def name(o): return objects[o["$class"].data]["$classname"] if isinstance(o, dict) and "$class" in o else None
counts = {}
for o in objects:
    counts[name(o)] = counts.get(name(o), 0) + 1
root_ref = archive["$top"]["root"]
root = objects[root_ref.data]
table = objects[root["CourseVeltrane"].data]
members = objects[table["VeltraneCourses"].data]["NS.objects"]
names = sorted(objects[objects[m.data]["CourseName"].data] for m in members)
print(name(root), name(table), counts.get("Veltrane"), counts.get("Course"), ",".join(names), root_ref in members)
)",
        { file.string() });
    // Read in order: the root is a Course, its table a Veltrane, the archive holds one Veltrane
    // and two Courses, their names are Algebra and History, and the table's set refers to the root
    // object itself rather than to a second copy.
    EXPECT_EQ(summary, "Course Veltrane 1 2 Algebra,History True\n");

    auto decoded
        = ns::KeyedUnarchiver::unarchivedObjectOfClass<Course>(readArchive(file), TimetableModel::archiveClasses());
    // The streamed message is evaluated only when the assertion fails, so error() is not asked of
    // a good result.
    ASSERT_FALSE(decoded.isError()) << decoded.error().description();
    auto course = decoded.value();
    EXPECT_EQ(course->managedObjectContext(), nullptr);
    EXPECT_EQ(course->name(), "Algebra");
    EXPECT_EQ(course->veltrane(), nullptr);
    ASSERT_EQ(course->courseClasses().size(), 1u);
    EXPECT_EQ(course->courseClasses()[0]->time()->dayOfWeek(), 2);
}

TEST(Archive, ArchivesAuthoredInPythonDecodeIntoFreeObjectsThatDataHandlerInserts)
{
    apptest::Device device;
    test::python(
        test::readFile(test::sourceDir() / "tests/app/timetable_archives.py"), { device.root.path().string() });

    auto decoded = ns::KeyedUnarchiver::unarchivedObjectOfClass<Veltrane>(
        readArchive(device.root / "timetable.archive"), TimetableModel::archiveClasses());
    ASSERT_FALSE(decoded.isError()) << decoded.error().description();
    auto table = decoded.value();
    EXPECT_EQ(table->managedObjectContext(), nullptr);
    EXPECT_EQ(table->tableName(), "Spring 2026");
    EXPECT_EQ(table->displayOrder(), 4);
    ASSERT_EQ(table->courses().size(), 2u);
    // Kept outside the loop so that the very same object can be examined before and after the
    // insertion.
    std::shared_ptr<ClassTime> decodedTime;
    for (auto& course : table->courses()) {
        EXPECT_EQ(course->currentColor(), "0xEF885A64:0xE44C3764:0xffffff64:0x00000010");
        for (auto& courseClass : course->courseClasses()) {
            if (courseClass->classID() == "class-calculus-1")
                decodedTime = courseClass->time();
        }
    }
    ASSERT_TRUE(decodedTime);
    // The flag comes out of the archive as true. After insertVeltrane it must be false on this
    // same object, so a status worked out elsewhere is not taken as current; the timetable
    // likewise gets a new identifier.
    EXPECT_TRUE(decodedTime->isStatusValid());

    DataHandler::insertVeltrane(table);
    EXPECT_NE(table->tableID(), "table-from-elsewhere");
    EXPECT_FALSE(decodedTime->isStatusValid());
    // The third column is a comparison made by SQLite: 0 means the stored identifier is no longer
    // the archived one.
    EXPECT_EQ(device.sql("SELECT tableName, displayOrder, tableID = 'table-from-elsewhere' FROM Veltrane"),
        "Spring 2026|4|0\n");
    EXPECT_EQ(
        device.sql(
            "SELECT c.courseID, c.name, c.shouldAlert, c.color FROM Course c JOIN Veltrane v ON c.veltrane = v._pk "
            "ORDER BY c.courseID"),
        "course-calculus|Calculus|1|3\ncourse-physics|Physics|1|3\n");
    // The inner joins demand both directions of the link between class and time, so a class with
    // either side unset would drop out of the rows. The begin times 28800, 36000 and 50400 are
    // 8:00, 10:00 and 14:00.
    EXPECT_EQ(
        device.sql(
            "SELECT cc.classID, cc.weeklyRepeat, t.timeID, t.dayOfWeek, t.beginAt, co.courseID FROM CourseClass cc "
            "JOIN ClassTime t ON t.courseClass = cc._pk AND cc.time = t._pk JOIN Course co ON cc.course = co._pk "
            "ORDER BY cc.classID"),
        "class-calculus-1|1|time-calculus-1|1|28800.0|course-calculus\n"
        "class-physics-1|0|time-physics-1|2|36000.0|course-physics\n"
        "class-physics-2|0|time-physics-2|4|50400.0|course-physics\n");

    auto exam = ns::KeyedUnarchiver::unarchivedObjectOfClass<Exam>(
        readArchive(device.root / "exam.archive"), TimetableModel::archiveClasses());
    ASSERT_FALSE(exam.isError()) << exam.error().description();
    DataHandler::insertExam(exam.value());
    EXPECT_EQ(device.sql("SELECT examID, name, place, topMost, colorInfo FROM Exam"),
        "exam-linear-algebra|Linear algebra|Hall B|1|0x56B7EC64:0x327CDE64\n");

    // The same file again: a second timetable; the courses keep their identifiers and are duplicates.
    auto again = ns::KeyedUnarchiver::unarchivedObjectOfClass<Veltrane>(
        readArchive(device.root / "timetable.archive"), TimetableModel::archiveClasses());
    ASSERT_FALSE(again.isError());
    DataHandler::insertVeltrane(again.value());
    EXPECT_EQ(device.sql("SELECT count(*), count(DISTINCT tableID) FROM Veltrane"), "2|2\n");
    // Nothing merges courses on courseID: two courses inserted twice make four rows with two
    // identifiers, so a lookup by courseID alone can match more than one row.
    EXPECT_EQ(device.sql("SELECT count(*), count(DISTINCT courseID) FROM Course"), "4|2\n");
}

TEST(Archive, ValuesOutsideTheModelsDomainAreRefusedAndNeverReachTheStore)
{
    apptest::Device device;
    test::python(
        test::readFile(test::sourceDir() / "tests/app/timetable_archives.py"), { device.root.path().string() });
    // Counts the files tried, whatever their outcome. Comparing it with 22 afterwards keeps the
    // case from passing on an empty folder, and the number has to follow the script when it gains
    // or loses a "bad-" file.
    int refused = 0;
    for (auto& entry : std::filesystem::directory_iterator(device.root.path())) {
        auto name = entry.path().filename().string();
        if (!ns::hasPrefix(name, "bad-"))
            continue;
        SCOPED_TRACE(name);
        auto data = readArchive(entry.path());
        // No class is asked for here, because the files may hold a timetable or an exam; the casts
        // below sort out which.
        auto decoded = ns::KeyedUnarchiver::unarchivedObject(data, TimetableModel::archiveClasses());
        EXPECT_TRUE(decoded.isError());
        // A file that does decode is inserted all the same, so the row count at the end shows
        // whether its values would get as far as the store.
        if (!decoded.isError()) {
            if (auto table = decoded->objectAs<Veltrane>())
                DataHandler::insertVeltrane(table);
            if (auto exam = decoded->objectAs<Exam>())
                DataHandler::insertExam(exam);
        }
        ++refused;
    }
    EXPECT_EQ(refused, 22);
    // Counts cannot be negative, so a sum of 0 means all five tables are empty.
    EXPECT_EQ(device.sql("SELECT (SELECT count(*) FROM Veltrane) + (SELECT count(*) FROM Course) + (SELECT count(*) "
                         "FROM CourseClass) + "
                         "(SELECT count(*) FROM ClassTime) + (SELECT count(*) FROM Exam)"),
        "0\n");

    // Damaged files: cut short, or with a class nobody allowed.
    auto good = test::readFile(device.root / "timetable.archive");
    // For a file of 1000 bytes the cuts keep 0, 8, 500 and 999 bytes, so even a single missing
    // byte at the end must be refused.
    for (size_t cut : { size_t(0), size_t(8), good.size() / 2, good.size() - 1 }) {
        EXPECT_TRUE(ns::KeyedUnarchiver::unarchivedObject(
            ns::Data::fromString(good.substr(0, cut)), TimetableModel::archiveClasses())
                        .isError());
    }
    // Both names have nine letters, so the lengths and offsets in the file stay right and the
    // refusal comes from the names, not from a broken container. Keys that begin with ClassTime
    // are renamed too.
    auto renamed = ns::stringByReplacingOccurrencesOfString(good, "ClassTime", "ClassTaxi");
    EXPECT_TRUE(ns::KeyedUnarchiver::unarchivedObject(ns::Data::fromString(renamed), TimetableModel::archiveClasses())
                    .isError());
}

TEST(Archive, ColourSchemeFormat)
{
    for (auto& scheme : DataHandler::colorInfo())
        EXPECT_TRUE(isValidColorScheme(scheme)) << scheme;
    EXPECT_EQ(DataHandler::colorInfo().size(), 15u);
    EXPECT_TRUE(isValidColorScheme("0x00000000:0xffffffff"));
    // In turn: nothing, a single colour, an empty colour after or before the colon, seven digits,
    // a capital X, five colours, a digit that is not hexadecimal, and a stray space. Together with
    // the line above, this makes two colours the least a scheme may have.
    for (const char* bad : { "", "0x00000000", "0x00000000:", ":0x00000000", "0x0000000:0x00000000",
             "0X00000000:0x00000000", "0x00000000:0x00000000:0x00000000:0x00000000:0x00000000", "0x0000000g:0x00000000",
             "0x00000000 :0x00000000" })
        EXPECT_FALSE(isValidColorScheme(bad)) << bad;
}
