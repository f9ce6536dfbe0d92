/*
 * Checks that timetables, courses and exams survive the trip between the database and the
 * encrypted payload, with openssl and a Python script as independent partners at the other end.
 * Going out, objects from the store are archived and encrypted by the application, then decrypted
 * by openssl and walked by the script. Coming in, the script writes an archive, openssl encrypts
 * it and the importer inserts it, mostly through receive(), which answers the importer's question
 * at once. Outcomes are read back with SQL, so the tests make their device, which carries the
 * store, before they call DataHandler or the importer.
 */
#include "AppTestSupport.h"

#include "cd/FetchRequest.h"
#include "exchange/ExchangeImporter.h"
#include "exchange/ExchangePayload.h"
#include "kit/NSData+QVKit.h"
#include "model/ClassTime.h"
#include "model/Course.h"
#include "model/CourseClass.h"
#include "model/DataHandler.h"
#include "model/Exam.h"
#include "model/Veltrane.h"
#include "ns/Bundle.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// AES-256 takes a key of 32 bytes, which openssl reads as 64 hex digits. The 16 zero digits add 8
// zero bytes, so ExchangePayloadKey has to supply the other 24; a key of another length needs
// another padding here.
const std::string kKeyHex = apptest::hex(ExchangePayloadKey) + std::string(16, '0');
// 32 hex digits are 16 bytes, one AES block, which is the size of the initialisation vector in CBC
// mode.
const std::string kZeroIV(32, '0');

std::string payloadsScript() { return (test::sourceDir() / "tests/exchange/payloads.py").string(); }

// The plain text goes in on standard input and the cipher text comes back on standard output.
// openssl pads to whole blocks by default, so any length is accepted. The exit code is tested with
// EXPECT because the ASSERT macros cannot be used in a function that returns a value.
std::string opensslEncrypt(const std::string& plain)
{
    auto result = test::run({ "openssl", "enc", "-aes-256-cbc", "-K", kKeyHex, "-iv", kZeroIV }, plain);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result.out;
}

// Returns the whole result, so that the caller can look at the exit code before using the output:
// openssl exits with an error when the final padding does not fit.
test::ProcessResult opensslDecrypt(const std::string& cipher)
{
    return test::run({ "openssl", "enc", "-d", "-aes-256-cbc", "-K", kKeyHex, "-iv", kZeroIV }, cipher);
}

// An archive authored in Python, as another installation (or an attacker) would send it.
std::string authored(const test::TempDir& folder, const std::string& kind, const std::string& variant = {})
{
    // Kind and variant are both in the name, so different archives get different files in one
    // folder. Asking for the same pair again writes to the same path.
    auto path = folder / ("authored-" + kind + "-" + variant);
    std::vector<std::string> args { "author", kind, path.string() };
    // A plain archive is asked for by leaving the argument out, not by passing an empty one.
    if (!variant.empty())
        args.push_back(variant);
    // The archive comes back through the file, so what the script prints is not used.
    test::python(test::readFile(payloadsScript()), args);
    return test::readFile(path);
}

// Uses one file name for each archive, so a later walk in the same folder replaces the earlier
// file; the result is the text the script prints.
std::string walk(const test::TempDir& folder, const std::string& archive)
{
    auto path = folder / "walked";
    test::writeFile(path, archive);
    return test::python(test::readFile(payloadsScript()), { "walk", path.string() });
}

ns::Data bytes(const std::string& text) { return ns::Data::fromString(text); }

std::string text(const ns::Data& data) { return data.toString(); }

struct Fixture {
    std::shared_ptr<Veltrane> table;
    std::shared_ptr<Course> algebra;
    std::shared_ptr<Course> history;
    std::shared_ptr<Exam> exam;
};

// A timetable of two courses with everything filled in, and an exam.
Fixture makeFixture(apptest::Device& device)
{
    Fixture fixture;
    auto context = device.delegate->managedObjectContext();
    fixture.table = DataHandler::addVeltraneWithName("Spring");
    // Both courses and the exam share one scheme, taken by position, so colorInfo() must have at
    // least four entries.
    auto scheme = DataHandler::colorInfo()[3];
    int n = 0;
    // Walks over pointers to the two members so that one body fills both: n is 0 for Algebra and 1
    // for History, and it also makes the identifiers and notes differ.
    for (auto* slot : { &fixture.algebra, &fixture.history }) {
        auto course = context->insertNew<Course>("Course");
        course->setCourseID("course-" + std::to_string(n));
        course->setName(n ? "History" : "Algebra");
        course->setNote("Secret notes " + std::to_string(n));
        course->setColor(2);
        course->setColorInfo(scheme);
        course->setShouldAlert(true);
        course->setCreatedAt(ns::Date::now());
        course->setLastModified(ns::Date::now());
        course->setVeltrane(fixture.table);
        // Algebra gets 2 - 0 = 2 classes, on days 1 and 2, and History 2 - 1 = 1, on day 1. The
        // timetable therefore holds two courses, three classes and three times, and the totals
        // expected in other tests build on these numbers.
        for (int i = 0; i < 2 - n; ++i) {
            // 30600 seconds are 8 hours 30 minutes and 36000 are 10 hours, so a class lasts an
            // hour and a half.
            auto time = DataHandler::newClassTimeOnDayOfWeek(1 + i, ns::Date(30600), ns::Date(36000), context);
            auto courseClass = DataHandler::newClassWithClassTime(time, std::string("Room 1"), context);
            courseClass->setCourse(course);
            courseClass->setStartDate(ns::Date::now());
            courseClass->setEndDate(ns::Date::now().addingTimeInterval(86400 * 90));
        }
        *slot = course;
        ++n;
    }
    fixture.exam = context->insertNew<Exam>("Exam");
    fixture.exam->setExamID("exam-0");
    fixture.exam->setName("Final");
    fixture.exam->setPlace("Hall");
    fixture.exam->setDate(ns::Date::now().addingTimeInterval(86400 * 5));
    fixture.exam->setColorInfo(scheme);
    fixture.exam->setCreatedAt(ns::Date::now());
    fixture.exam->setLastModified(ns::Date::now());
    // Saved before the fixture is handed out, so that the SQL queries of the tests find its rows
    // in the store.
    EXPECT_FALSE(context->save().isError());
    return fixture;
}

// What walk() is expected to print for one kind of object: the class name, each archived key with
// the type of its value, then the chain of superclasses. The whole text is compared, so a key that
// is added, dropped or moved fails the test.
const char* kTimetableLine = "Veltrane VeltraneCreatedAt=NSDate VeltraneLastModified=NSDate VeltraneTableName=str "
                             "VeltraneTableID=str VeltraneDisplayOrder=int VeltraneCourses=NSSet "
                             "chain=Veltrane,NSManagedObject,NSObject\n";
// CourseVeltrane is nil here, as are CourseClassCourse and ClassTimeCourseClass below: the links
// back to the owner keep their keys but carry nothing, so a course does not pull its timetable
// into the archive.
const char* kCourseLine
    = "Course CourseColor=int CourseCourseID=str CourseName=str CourseNote=str CourseShouldAlert=bool "
      "CourseVeltrane=nil CourseCourseClasses=NSSet CourseColorInfo=str CourseCreateAt=NSDate "
      "CourseLastModified=NSDate CourseCurrentColor=str chain=Course,NSManagedObject,NSObject\n";
const char* kClassLine = "CourseClass CourseClassClassID=str CourseClassEndDate=NSDate CourseClassNote=str "
                         "CourseClassWeeklyRepeat=int CourseClassStartDate=NSDate CourseClassCourse=nil "
                         "CourseClassTime=ClassTime chain=CourseClass,NSManagedObject,NSObject\n";
const char* kTimeLine
    = "ClassTime ClassTimeBeginAt=NSDate ClassTimeDayOfWeek=int ClassTimeEndAt=NSDate ClassTimeTimeID=str "
      "ClassTimeCourseClass=nil ClassTimeStatus=int ClassTimeNextDueDate=NSDate ClassTimeStatusValid=bool "
      "chain=ClassTime,NSManagedObject,NSObject\n";
const char* kExamLine
    = "Exam ExamDate=NSDate ExamCreatedAt=NSDate ExamLastModified=NSDate ExamExamID=str ExamTopMost=bool "
      "ExamName=str ExamPlace=str ExamColorInfo=str ExamCountDown=int ExamAbsoluteCountDown=int "
      "ExamIsOverdue=bool ExamCurrentColor=str chain=Exam,NSManagedObject,NSObject\n";

TEST(ExchangePayload, WhatTheProjectWritesDecryptsWithOpenSSLAndWalksWithPlistlib)
{
    apptest::Device device;
    auto fixture = makeFixture(device);
    test::TempDir folder;
    struct Row {
        const char* name;
        ExchangePayload payload;
        std::string expected;
    };
    // Course, class and time are described once each, although the fixture's timetable holds two
    // courses and three classes: walk() prints a kind's shape a single time.
    std::string courseLines = std::string(kCourseLine) + kClassLine + kTimeLine;
    // The second row passes History before Algebra and expects the names in that order, so an
    // array of courses keeps the sender's sequence.
    const Row rows[] = {
        { "timetable", ExchangePayload::withTimetable(fixture.table),
            "root Veltrane\ncourse-name Algebra\ncourse-name History\n" + std::string(kTimetableLine) + courseLines },
        { "courses", ExchangePayload::withCourses({ fixture.history, fixture.algebra }),
            "root NSArray\ncourse-name History\ncourse-name Algebra\n" + courseLines },
        // One course carries itself only: no timetable, no other course, no other course's notes.
        { "course", ExchangePayload::withCourse(fixture.history), "root Course\ncourse-name History\n" + courseLines },
        { "exam", ExchangePayload::withExam(fixture.exam), "root Exam\n" + std::string(kExamLine) },
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto archive = row.payload.archivedData();
        ASSERT_FALSE(archive.isError()) << archive.error().localizedDescription();
        auto encrypted = ExchangePayload::encrypt(*archive);
        ASSERT_FALSE(encrypted.isError());
        // Whole blocks, and a full block of padding when the archive fills its last one.
        EXPECT_EQ(encrypted->length(), (archive->length() / 16 + 1) * 16);
        auto decrypted = opensslDecrypt(text(*encrypted));
        // Tested before the output is compared, because a failed decryption leaves nothing
        // meaningful to walk.
        ASSERT_EQ(decrypted.exitCode, 0) << decrypted.err;
        EXPECT_EQ(decrypted.out, text(*archive));
        EXPECT_EQ(walk(folder, decrypted.out), row.expected);
    }
    auto course = walk(folder, text(*ExchangePayload::withCourse(fixture.history).archivedData()));
    EXPECT_EQ(course.find("Secret notes 0"), std::string::npos);
}

// Gives the number of rows as one text in the order timetables, courses, classes, times, exams. A
// store with only the fixture reads 1|2|3|3|1 and a newline.
struct Counts {
    std::string operator()(apptest::Device& device) const
    {
        return device.sql("SELECT (SELECT count(*) FROM Veltrane), (SELECT count(*) FROM Course), (SELECT count(*) "
                          "FROM CourseClass), "
                          "(SELECT count(*) FROM ClassTime), (SELECT count(*) FROM Exam)");
    }
};

// Stands in for the person who is asked where an item should go: the answer is given inside the
// callback, naming the current timetable and a name for a new one that depends on the route. asked
// counts the questions and may be null when the caller has no interest in them. The result is what
// the importer returns, false for a refused payload.
bool receive(const std::string& encrypted, ExchangeImporter::Route route = ExchangeImporter::Route::MailFile,
    int* asked = nullptr)
{
    return ExchangeImporter::receive(bytes(encrypted), [&](const ExchangePayload&, ExchangeImporter::Answer answer) {
        if (asked)
            ++*asked;
        answer({ DataHandler::currentTable(), ExchangeImporter::newTimetableName(route, "Ada's phone") });
    });
}

TEST(ExchangePayload, PayloadsAuthoredInPythonImportIntoTheStore)
{
    test::RegionGuard region;
    // The expected names, such as My Timetable, are English texts, so the language is fixed before
    // anything is imported.
    ns::Bundle::setPreferredLanguages({ "en" });
    test::TempDir folder;
    struct Row {
        const char* kind;
        ExchangeImporter::Route route;
        // Veltrane, Course, CourseClass, ClassTime, Exam after the import.
        const char* counts;
        // The current timetable's name and its courses.
        const char* current;
    };
    // The counts include the timetable Mine that each pass starts with. A timetable or an array of
    // courses brings a second one, hence the leading 2, while a single course or an exam adds none
    // and leaves the 1.
    const Row rows[] = {
        { "timetable", ExchangeImporter::Route::MailFile, "2|2|4|4|0\n", "Spring term|Algebra,History\n" },
        { "courses", ExchangeImporter::Route::Messenger, "2|3|6|6|0\n", "My Timetable|Algebra,Art,History\n" },
        { "courses", ExchangeImporter::Route::Nearby, "2|3|6|6|0\n",
            "Timetable from Ada's phone|Algebra,Art,History\n" },
        // An archive of one course with its back-references filled in drags its timetable and the
        // other course along; only the course itself goes in, into the current timetable.
        { "course", ExchangeImporter::Route::MailFile, "1|1|2|2|0\n", "Mine|Algebra\n" },
        { "exam", ExchangeImporter::Route::Nearby, "1|0|0|0|1\n", "Mine|\n" },
    };
    for (auto& row : rows) {
        SCOPED_TRACE(std::string(row.kind) + " " + std::to_string(int(row.route)));
        // A new device for each row gives an empty store, so the counts do not depend on the rows
        // before.
        apptest::Device device;
        DataHandler::setCurrentTable(DataHandler::addVeltraneWithName("Mine"));
        int asked = 0;
        EXPECT_TRUE(receive(opensslEncrypt(authored(folder, row.kind)), row.route, &asked));
        // One question for each item, however many objects it holds.
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(Counts()(device), row.counts);
        auto current = DataHandler::currentTable();
        ASSERT_TRUE(current);
        // The inner SELECT sorts the names before group_concat joins them, so the text does not
        // depend on the order of insertion. With no course group_concat yields NULL, which would
        // turn the whole concatenation into NULL; coalesce makes it an empty text, as in the
        // expected Mine| of the exam row.
        EXPECT_EQ(
            device.sql(
                "SELECT v.tableName || '|' || coalesce((SELECT group_concat(name, ',') FROM (SELECT name FROM Course "
                "WHERE veltrane = v._pk ORDER BY name)), '') FROM Veltrane v WHERE v.tableID = '"
                + current->tableID() + "'"),
            row.current);
        // Everything received keeps the sender's identifier but a timetable, which is made anew.
        const char* senderIdentifiers
            = "SELECT (SELECT count(*) FROM Veltrane WHERE tableID LIKE 'sender-%'), (SELECT count(*) FROM Course "
              "WHERE courseID LIKE 'sender-%'), (SELECT count(*) FROM CourseClass WHERE classID LIKE 'sender-%'), "
              "(SELECT count(*) FROM ClassTime WHERE timeID LIKE 'sender-%'), (SELECT count(*) FROM Exam WHERE examID "
              "LIKE 'sender-%')";
        auto received = device.sql(senderIdentifiers);
        // Replaces the first digit of the expected counts by 0, since no timetable keeps its
        // sender's identifier: 2|2|4|4|0 becomes 0|2|4|4|0. This works while the number of
        // timetables has a single digit.
        EXPECT_EQ(received, "0" + std::string(row.counts).substr(1));
        if (std::string(row.kind) == "exam") {
            EXPECT_EQ(device.sql("SELECT name, place, topMost FROM Exam"), "Final|Hall B|1\n");
        }
        if (std::string(row.kind) == "course") {
            EXPECT_EQ(device.sql("SELECT note, weeklyRepeat FROM CourseClass ORDER BY note"), "Room 0|1\nRoom 1|1\n");
            // The sender's cached next date (three days after its start) is not the receiver's.
            auto fetched = device.delegate->managedObjectContext()->executeFetchRequest(
                cd::FetchRequest::withEntityName("ClassTime"));
            ASSERT_FALSE(fetched.isError());
            for (auto& object : fetched.value()) {
                auto time = std::dynamic_pointer_cast<ClassTime>(object);
                ASSERT_TRUE(time);
                // The date is the sender's start plus 3 * 86400 = 259200 seconds. An empty
                // optional differs from it as well, so a time without a next date passes too.
                EXPECT_NE(time->nextDueDate(), std::optional<ns::Date>(ns::Date(794131200.0 + 86400 * 3)));
            }
        }
        // The same bytes once more: the copies get identifiers of their own, so no identifier names
        // two objects, and the first copy keeps the sender's.
        EXPECT_TRUE(receive(opensslEncrypt(authored(folder, row.kind)), row.route));
        // The rows have doubled, yet as many as before carry a sender's identifier, so the second
        // copies did not take them over.
        EXPECT_EQ(device.sql(senderIdentifiers), received);
        // A difference of 0 means that no identifier occurs twice. count(DISTINCT) leaves out
        // NULL, so a row without an identifier would show up as a difference too.
        EXPECT_EQ(device.sql("SELECT (SELECT count(*) - count(DISTINCT courseID) FROM Course), (SELECT count(*) - "
                             "count(DISTINCT classID) FROM CourseClass), (SELECT count(*) - count(DISTINCT timeID) "
                             "FROM ClassTime), (SELECT count(*) - count(DISTINCT examID) FROM Exam)"),
            "0|0|0|0\n");
    }
}

TEST(ExchangePayload, TheSameTimetableTwiceMakesTwoTimetablesWithTheirOwnIdentifiers)
{
    apptest::Device device;
    auto fixture = makeFixture(device);
    // Encrypted once and received twice, so both imports get identical bytes. The originals are
    // still in the store, so even the first import meets identifiers that are taken.
    auto payload = text(*ExchangePayload::withTimetable(fixture.table).encryptedData());
    ASSERT_TRUE(receive(payload));
    ASSERT_TRUE(receive(payload));
    // The fixture's 1|2|3|3|1 plus twice the timetable's 1|2|3|3|0.
    EXPECT_EQ(Counts()(device), "3|6|9|9|1\n");
    // Three identifiers but one name: the copies are also called Spring, and nothing is appended
    // to tell them apart.
    EXPECT_EQ(device.sql("SELECT count(DISTINCT tableID), count(DISTINCT tableName) FROM Veltrane"), "3|1\n");
    EXPECT_EQ(device.sql("SELECT count(DISTINCT courseID) FROM Course"), "6\n");
    EXPECT_EQ(device.sql("SELECT count(DISTINCT classID) FROM CourseClass"), "9\n");
    EXPECT_EQ(device.sql("SELECT count(DISTINCT timeID) FROM ClassTime"), "9\n");
    // A course sent back to its sender is a new course next to the original.
    auto course = text(*ExchangePayload::withCourse(fixture.algebra).encryptedData());
    // receive() answers with the current timetable, and importing a timetable makes the new one
    // current. Without this the course would land in the last copy. The query is limited to this
    // timetable because each copy has an Algebra of its own.
    DataHandler::setCurrentTable(fixture.table);
    ASSERT_TRUE(receive(course));
    EXPECT_EQ(device.sql("SELECT count(*), count(DISTINCT courseID) FROM Course WHERE name = 'Algebra' AND veltrane = "
                         "(SELECT _pk FROM Veltrane WHERE tableID = '"
                  + fixture.table->tableID() + "')"),
        "2|2\n");
    auto exam = text(*ExchangePayload::withExam(fixture.exam).encryptedData());
    ASSERT_TRUE(receive(exam));
    EXPECT_EQ(device.sql("SELECT count(*), count(DISTINCT examID) FROM Exam"), "2|2\n");
}

// An item that names one identifier for several of its objects keeps it for the first and gives
// the others their own, on every route's insert.
TEST(ExchangePayload, OneIdentifierNamedTwiceInAnItemNamesOneObject)
{
    test::TempDir folder;
    auto payload = opensslEncrypt(authored(folder, "timetable", "one-identifier"));
    // Each pass has its own device, so the second starts from an empty store, where the sender's
    // identifiers are free again.
    for (bool background : { false, true }) {
        SCOPED_TRACE(background ? "in the background" : "on the main thread");
        apptest::Device device;
        // Decodes without receive(), so no question is asked and the test can pick the way of
        // inserting itself.
        auto decoded = ExchangeImporter::payloadFromData(bytes(payload));
        ASSERT_TRUE(decoded);
        if (background) {
            bool done = false;
            // The payload moves into a shared pointer because the work goes on after the call
            // returns; decoded is not used again after that. The callback only sets done, and
            // runUntil() keeps the environment going until it has, with a limit of 10.
            ExchangeImporter::insertInBackground(
                std::make_shared<ExchangePayload>(std::move(*decoded)), {}, [&](const std::optional<ns::Error>& error) {
                    EXPECT_FALSE(error);
                    done = true;
                });
            ASSERT_TRUE(device.environment.runUntil([&] { return done; }, 10));
        } else {
            ExchangeImporter::insert(*decoded, {});
        }
        // A comparison in SQLite is 0 or 1, so sum() counts the rows with the sender's identifier.
        // 4|4|1 reads as four classes with four identifiers, one of them the sender's.
        EXPECT_EQ(
            device.sql("SELECT count(*), count(DISTINCT courseID), sum(courseID = 'sender-course') FROM Course; "
                       "SELECT count(*), count(DISTINCT classID), sum(classID = 'sender-class') FROM CourseClass; "
                       "SELECT count(*), count(DISTINCT timeID), sum(timeID = 'sender-time') FROM ClassTime;"),
            "2|2|1\n4|4|1\n4|4|1\n");
    }
}

TEST(ExchangePayload, AnEmptyTimetableImportsAsAnEmptyCurrentTimetable)
{
    apptest::Device device;
    auto empty = DataHandler::addVeltraneWithName("Empty");
    auto payload = text(*ExchangePayload::withTimetable(empty).encryptedData());
    test::TempDir folder;
    // The first 14 characters are exactly the words root Veltrane and the newline, so only the
    // kind of the root is compared here.
    EXPECT_EQ(walk(folder, opensslDecrypt(payload).out).substr(0, 14), "root Veltrane\n");
    ASSERT_TRUE(receive(payload));
    EXPECT_EQ(device.sql("SELECT count(*) FROM Veltrane WHERE tableName = 'Empty'"), "2\n");
    // Both timetables are called Empty, so the identifier has to show that the imported one became
    // current and not the original.
    EXPECT_NE(DataHandler::currentTable()->tableID(), empty->tableID());
    EXPECT_EQ(DataHandler::currentTable()->tableName(), "Empty");
}

// Wrong-key ciphertexts that our key decrypts with valid padding (about 1 in 256 do).
std::vector<std::string> wrongKeyPassingPadding(const std::string& archive, size_t wanted)
{
    std::vector<std::string> found;
    // At about 1 in 256, three finds take some 770 keys. The limit of 100000 keeps the loop from
    // running forever if decryption stopped accepting them, and the expectation after the loop
    // then reports it.
    for (int attempt = 0; found.size() < wanted && attempt < 100000; ++attempt) {
        auto cipher = qv_AES256EncryptWithKey(bytes(archive), "wrong key " + std::to_string(attempt));
        if (cipher && qv_AES256DecryptWithKey(*cipher, ExchangePayloadKey))
            found.push_back(text(*cipher));
    }
    EXPECT_EQ(found.size(), wanted);
    return found;
}

TEST(ExchangePayload, HostilePayloadsInsertNothingAndAskNothing)
{
    apptest::Device device;
    makeFixture(device);
    auto before = Counts()(device);
    test::TempDir folder;
    // A fixed seed gives the same random bytes on each run, so a failure can be repeated.
    std::mt19937 random(11);
    auto randomBytes = [&](size_t size) {
        std::string out(size, '\0');
        for (auto& c : out)
            c = char(random());
        return out;
    };
    // The undamaged payload that the truncated cases are cut from, and that goes in at the end.
    auto valid = opensslEncrypt(authored(folder, "timetable"));

    // The lengths are chosen on purpose. 1000 bytes are 62 blocks and 8 bytes over, while 1024 are
    // 64 whole blocks, so the second gets past a test of the length alone. Cutting 5 bytes breaks
    // the last block and cutting 16 removes it whole; the half is rounded down to a multiple of
    // 16. The entries encrypted with the right key decrypt properly, so they have to be refused
    // for what they contain.
    std::vector<std::pair<std::string, std::string>> cases {
        { "random bytes", randomBytes(1000) },
        { "random whole blocks", randomBytes(1024) },
        { "empty", "" },
        { "truncated ciphertext", valid.substr(0, valid.size() - 5) },
        { "truncated by a block", valid.substr(0, valid.size() - 16) },
        { "cut in half", valid.substr(0, valid.size() / 2 / 16 * 16) },
        { "text inside a valid cipher", opensslEncrypt("Hello, this is not an archive.") },
        { "XML property list",
            opensslEncrypt(
                "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key><string>b</string></dict></plist>") },
        { "binary property list that is no archive",
            opensslEncrypt(test::python(
                "import plistlib,sys; sys.stdout.buffer.write(plistlib.dumps(['a', 1], fmt=plistlib.FMT_BINARY))")) },
        { "dictionary root", opensslEncrypt(authored(folder, "dictionary")) },
        { "string root", opensslEncrypt(authored(folder, "string")) },
        { "photo root", opensslEncrypt(authored(folder, "photo")) },
        { "class time inside a course's classes", opensslEncrypt(authored(folder, "course", "set-holds-a-time")) },
        { "exam inside a timetable's courses", opensslEncrypt(authored(folder, "timetable", "exam-in-courses")) },
        { "exam inside an array of courses", opensslEncrypt(authored(folder, "courses", "exam-in-array")) },
        { "weekday 7", opensslEncrypt(authored(folder, "timetable", "weekday-out-of-range")) },
        { "repeat -1", opensslEncrypt(authored(folder, "course", "negative-repeat")) },
        { "exam date not a number", opensslEncrypt(authored(folder, "exam", "nan-date")) },
        { "colour that is no scheme", opensslEncrypt(authored(folder, "courses", "bad-colour")) },
        { "course name that is a number", opensslEncrypt(authored(folder, "course", "name-is-a-number")) },
        { "class without a time", opensslEncrypt(authored(folder, "timetable", "missing-time")) },
        { "one time claimed by two classes", opensslEncrypt(authored(folder, "timetable", "shared-time")) },
        { "one class claimed by two courses of a timetable",
            opensslEncrypt(authored(folder, "timetable", "shared-class")) },
        { "one class claimed by two courses of an array", opensslEncrypt(authored(folder, "courses", "shared-class")) },
        { "one course twice in an array", opensslEncrypt(authored(folder, "courses", "course-twice")) },
        { "a class that names itself as its time",
            opensslEncrypt(authored(folder, "course", "class-is-its-own-time")) },
        { "a course's classes holding themselves", opensslEncrypt(authored(folder, "timetable", "set-holds-itself")) },
        { "one class 200 000 times in a course's classes",
            opensslEncrypt(authored(folder, "timetable", "class-many-times")) },
    };
    int n = 0;
    for (auto& cipher : wrongKeyPassingPadding(authored(folder, "timetable"), 3))
        cases.emplace_back("wrong key passing the padding check " + std::to_string(n++), cipher);

    // The cases run against one store, and the counts are compared after each, so SCOPED_TRACE
    // names the payload that first left something behind. EXPECT lets the remaining cases run
    // after a failure.
    for (auto& [name, payload] : cases) {
        SCOPED_TRACE(name);
        int asked = 0;
        EXPECT_FALSE(receive(payload, ExchangeImporter::Route::MailFile, &asked));
        // Refused before the question: the person is not asked about an item that cannot be
        // imported.
        EXPECT_EQ(asked, 0);
        EXPECT_EQ(Counts()(device), before);
    }
    // The valid payload the cases were cut from does go in.
    EXPECT_TRUE(receive(valid));
    // The counterpart to the refusals: an importer that turned everything away would pass the loop
    // above but fail here.
    EXPECT_NE(Counts()(device), before);
}

TEST(ExchangePayload, ArchivedRootsOfEveryKindDecodeAgain)
{
    apptest::Device device;
    auto fixture = makeFixture(device);
    // One payload for each kind of root; comparing kind() shows that the decoder recognises the
    // root from the archive alone, as nothing else is passed along.
    for (auto payload :
        { ExchangePayload::withTimetable(fixture.table), ExchangePayload::withCourses({ fixture.algebra }),
            ExchangePayload::withCourse(fixture.algebra), ExchangePayload::withExam(fixture.exam) }) {
        auto decoded = ExchangePayload::fromEncryptedData(*payload.encryptedData());
        ASSERT_FALSE(decoded.isError()) << decoded.error().localizedDescription();
        EXPECT_EQ(decoded->kind(), payload.kind());
    }
    auto decoded = ExchangePayload::fromEncryptedData(*ExchangePayload::withCourse(fixture.algebra).encryptedData());
    ASSERT_FALSE(decoded.isError());
    EXPECT_EQ(decoded->course()->name(), "Algebra");
    EXPECT_EQ(decoded->course()->courseClasses().size(), 2u);
    // A decoded course stands by itself: it has its two classes but no timetable, and it belongs
    // to no managed object context, so decoding alone adds nothing to the store.
    EXPECT_FALSE(decoded->course()->veltrane());
    EXPECT_FALSE(decoded->course()->managedObjectContext());
}

} // namespace

// What this installation writes, every installation reads: an archive at the readers' bound is
// encrypted into a file the reader takes past its size check (and decrypts), while one byte more
// is refused before anything is written, with a reason the person can read in either language.
TEST(ExchangePayload, NothingIsWrittenPastWhatTheReadersTake)
{
    apptest::Device device;
    struct Case {
        size_t length;
        bool written;
    };
    // The largest accepted size, the first refused one, and 17 * 1024 * 1024 = 17825792 bytes as a
    // size well past the bound.
    const Case cases[] = { { ExchangePayload::kMaxSize, true }, { ExchangePayload::kMaxSize + 1, false },
        { 17 * 1024 * 1024, false } };
    for (const char* language : { "en", "zh-Hans" }) {
        ns::Bundle::setPreferredLanguages({ language });
        for (auto& c : cases) {
            SCOPED_TRACE(std::string(language) + " " + std::to_string(c.length));
            // The bound is applied to the bytes as they are, so a run of one letter serves as the
            // archive.
            auto encrypted = ExchangePayload::encrypt(ns::Data::fromString(std::string(c.length, 'a')));
            ASSERT_EQ(!encrypted.isError(), c.written);
            if (c.written) {
                // Read back, the size check lets it through: what fails is only that it is no archive.
                auto read = ExchangePayload::fromEncryptedData(encrypted.value());
                ASSERT_TRUE(read.isError());
                // Tells the two refusals apart: a size error would carry another text. The same
                // English words are expected in both languages, so this reason is not translated.
                EXPECT_NE(read.error().localizedDescription().find("not a timetable archive"), std::string::npos)
                    << read.error().localizedDescription();
                continue;
            }
            auto reason = encrypted.error().localizedDescription();
            EXPECT_NE(reason.find("10 MB"), std::string::npos) << reason;
            // A localisation lookup without an entry hands back the key itself, so a key showing
            // up in the reason means that the language has no text for it.
            EXPECT_EQ(reason.find("ExchangePayload"), std::string::npos) << "no text for the key: " << reason;
            // Written as UTF-8 bytes, so the search does not depend on how the compiler reads the
            // source file.
            bool chinese = reason.find("\xe6\x89\x8b\xe6\x9c\xba") != std::string::npos; // 手机
            // Works in both directions: the Chinese reason must contain the word and the English
            // one must not.
            EXPECT_EQ(chinese, std::string(language) == "zh-Hans") << reason;
        }
    }
}
