#include "AppTestSupport.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <thread>

// Two runners are two devices in one air: each runs its own script in its own process, and they
// meet only through the air's folder of sockets.

namespace {

const char* const kStore = "Applications/com.quorvel.veltrane/Documents/Veltrane.sqlite";
const char* const kPreferences = "Applications/com.quorvel.veltrane/Library/Preferences/com.quorvel.veltrane.plist";
const char* const kNearbyNow = "2026-03-04 10:30";

class NearbyRunners : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (auto* device : { &a, &b, &c }) {
            std::filesystem::create_directories(*device);
            auto name = device == &a ? "Phone A" : device == &b ? "Phone B" : "Phone C";
            test::writePlistWithPython(*device / "device.plist",
                std::string("{'name': '") + name + "', 'idiom': 'phone', 'nearbyAir': '" + (dir / "air").string()
                    + "'}");
        }
    }

    test::ProcessResult runAlone(const std::filesystem::path& device, const std::string& script)
    {
        return test::run({ test::runnerBinary(), "--device", device.string(), "--now", kNearbyNow, "-" }, script);
    }

    // Runs both scripts at once, A's and B's, and answers both results.
    std::pair<test::ProcessResult, test::ProcessResult> runTogether(
        const std::string& scriptA, const std::string& scriptB)
    {
        auto sender = std::async(std::launch::async, [&] { return runAlone(a, scriptA); });
        auto receiver = runAlone(b, scriptB);
        return { sender.get(), receiver };
    }

    std::string sql(const std::filesystem::path& device, const std::string& query)
    {
        auto result = test::run({ "sqlite3", (device / kStore).string(), query });
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return result.out;
    }

    std::string currentTableID(const std::filesystem::path& device)
    {
        return test::python("import plistlib, sys\n"
                            "print(plistlib.load(open(sys.argv[1], 'rb')).get('VeltraneCurrentVeltraneIDKey'))",
            { (device / kPreferences).string() });
    }

    test::TempDir dir;
    std::filesystem::path a = dir / "A";
    std::filesystem::path b = dir / "B";
    std::filesystem::path c = dir / "C";
};

// Each course with each of its classes and their times, without identifiers, one line each and
// sorted: two stores hold the same set when these lines are equal. A repeat the editor left unset
// travels as the archive's integer 0, which means the same: every week.
std::string contentOf(const std::string& courses)
{
    return "SELECT c.name, c.note, c.color, c.colorInfo, c.shouldAlert, k.note, k.startDate, k.endDate, "
           "ifnull(k.weeklyRepeat, 0), t.dayOfWeek, t.beginAt, t.endAt FROM Course c "
           "LEFT JOIN CourseClass k ON k.course = c._pk LEFT JOIN ClassTime t ON t._pk = k.time WHERE "
        + courses + " ORDER BY 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12;";
}

std::string inTable(const std::string& name)
{
    return "c.veltrane = (SELECT _pk FROM Veltrane WHERE tableName = '" + name + "')";
}

// How many identifiers the courses, classes and times of the courses that match hold, as an SQL
// expression.
std::string identifiersOf(const std::string& courses)
{
    return "((SELECT count(*) FROM Course c WHERE " + courses
        + ") + (SELECT count(*) FROM CourseClass k JOIN Course c ON k.course = c._pk WHERE " + courses
        + ") + (SELECT count(*) FROM CourseClass k JOIN Course c ON k.course = c._pk JOIN ClassTime t ON t._pk = "
          "k.time WHERE "
        + courses + "))";
}

// The identifiers of the receiving store that the sending store also holds.
std::string sharedIdentifiers(const std::filesystem::path& sender)
{
    return "ATTACH '" + (sender / kStore).string()
        + "' AS a; SELECT (SELECT count(*) FROM Veltrane WHERE tableID IN (SELECT tableID FROM a.Veltrane)) + "
          "(SELECT count(*) FROM Course WHERE courseID IN (SELECT courseID FROM a.Course)) + "
          "(SELECT count(*) FROM CourseClass WHERE classID IN (SELECT classID FROM a.CourseClass)) + "
          "(SELECT count(*) FROM ClassTime WHERE timeID IN (SELECT timeID FROM a.ClassTime)) + "
          "(SELECT count(*) FROM Exam WHERE examID IN (SELECT examID FROM a.Exam));";
}

// What the sender's person does: open the overlay, pick the receiver once it is listed, send, and
// wait until the receiver has taken the item and left the air.
std::string senderScript(const std::string& open)
{
    return open
        + "\nadvance 1\nwait-until Phone B\ntap Phone B\nadvance 1\ntap Send\n"
          "wait-until Looking for phones nearby...\n";
}

// What the receiver's person does: wait for the request, accept it, and leave once it is added.
std::string receiverScript(const std::string& betweenAcceptAndAdded = "")
{
    return "share receive\nadvance 1\nwait-until Accept\nnearby\ntap Accept\n" + betweenAcceptAndAdded
        + "wait-until Added\nadvance 3\nnearby\n";
}

TEST_F(NearbyRunners, TimetableCourseDefaultCoursesAndExamGoFromOneRunnerToTheOther)
{
    // A has two courses in its default timetable, an exam, and a timetable it received by mail,
    // which is current.
    auto seeded = runAlone(a,
        "tap Got It\n"
        // Saving a course without a class adds one and says so; the alert is answered before Save again.
        "tap Add course\nadvance 1\ntap Course name\ntype Chemistry\n"
        "tap Save\nadvance 1\npress OK\ntap Save\nadvance 1\n"
        "tap Add course\nadvance 1\ntap Course name\ntype Drawing\n"
        "tap Save\nadvance 1\npress OK\ntap Save\nadvance 1\n"
        "tap Exams\ntap Add exam\nadvance 1\ntap Exam name\ntype Final\nspin day 14\ntap Save\n"
        "advance 1\ntap Timetable\nadvance 1\n"
        "open "
            + (test::sourceDir() / "samples/spring-term.ivlbak").string() + "\npress Add\nadvance 2\n");
    ASSERT_EQ(seeded.exitCode, 0) << seeded.err;
    ASSERT_EQ(runAlone(b, "tap Got It\n").exitCode, 0);
    ASSERT_EQ(sql(a, "SELECT count(*) FROM Course WHERE veltrane IS NULL; SELECT count(*) FROM Exam;"), "2\n1\n");

    // The week screen sends the current timetable; B accepts and it becomes B's current one.
    auto [sentTable, gotTable] = runTogether(senderScript("share nearby"), receiverScript());
    ASSERT_EQ(sentTable.exitCode, 0) << sentTable.err;
    ASSERT_EQ(gotTable.exitCode, 0) << gotTable.err;
    EXPECT_EQ(gotTable.out,
        "nearby: receive, 0 rows; request: Phone A sends you the timetable \"Spring term\".\nnearby: closed\n");
    auto springOnA = sql(a, contentOf(inTable("Spring term")));
    EXPECT_GE(std::count(springOnA.begin(), springOnA.end(), '\n'), 2) << springOnA;
    EXPECT_EQ(sql(b, contentOf(inTable("Spring term"))), springOnA);
    // Only the timetable's identifier is made anew on B; what is in it keeps A's.
    EXPECT_EQ(sql(b, sharedIdentifiers(a)), sql(a, "SELECT " + identifiersOf(inTable("Spring term")) + ";"));
    EXPECT_EQ(currentTableID(b), sql(b, "SELECT tableID FROM Veltrane WHERE tableName = 'Spring term';"));

    // A course from A goes into the row B's person picks: row 0, the default timetable, although the
    // current timetable's row is ticked first.
    auto picture = std::string(VELTRANE_BINARY_DIR) + "/nearby-chooser-phone.png";
    auto [sentCourse, gotCourse] = runTogether(senderScript("nearby send course Algebra"),
        receiverScript("wait-until Add the course to:\nadvance 1\nnearby\nscreenshot " + picture
            + "\ntap My Timetable\nnearby\ntap Accept\n"));
    ASSERT_EQ(sentCourse.exitCode, 0) << sentCourse.err;
    ASSERT_EQ(gotCourse.exitCode, 0) << gotCourse.err;
    EXPECT_EQ(gotCourse.out,
        "nearby: receive, 0 rows; request: Phone A sends you the course \"Algebra\"\n"
        "nearby: receive, 2 rows: My Timetable, Spring term [x]\n"
        "nearby: receive, 2 rows: My Timetable [x], Spring term\n"
        "nearby: closed\n");
    EXPECT_EQ(test::python("import sys\nfrom PIL import Image\nprint(*Image.open(sys.argv[1]).size)", { picture }),
        "640 1136\n");
    auto algebraOnA = sql(a, contentOf("c.name = 'Algebra'"));
    EXPECT_EQ(sql(b, contentOf("c.name = 'Algebra' AND c.veltrane IS NULL")), algebraOnA);
    EXPECT_EQ(sql(b, "SELECT count(*) FROM Course WHERE name = 'Algebra';"), "2\n") << "once in each timetable";

    // With the default timetable current, the week screen sends its courses; B keeps them in a new
    // timetable named after A.
    auto [sentCourses, gotCourses] = runTogether(
        senderScript("tap Spring term\nadvance 1\ntap 160 105\nadvance 1\nshare nearby"), receiverScript());
    ASSERT_EQ(sentCourses.exitCode, 0) << sentCourses.err;
    ASSERT_EQ(gotCourses.exitCode, 0) << gotCourses.err;
    EXPECT_EQ(sql(b, contentOf(inTable("Timetable from Phone A"))), sql(a, contentOf("c.veltrane IS NULL")));
    EXPECT_EQ(currentTableID(b), sql(b, "SELECT tableID FROM Veltrane WHERE tableName = 'Timetable from Phone A';"));

    // An exam.
    auto [sentExam, gotExam] = runTogether(senderScript("nearby send exam Final"), receiverScript());
    ASSERT_EQ(sentExam.exitCode, 0) << sentExam.err;
    ASSERT_EQ(gotExam.exitCode, 0) << gotExam.err;
    const char* exams = "SELECT name, place, date, topMost, colorInfo FROM Exam ORDER BY 1, 2, 3;";
    EXPECT_EQ(sql(b, exams), sql(a, exams));
    // Each item kept A's identifiers, but the course that B already held in "Spring term": its
    // second copy got identifiers of its own.
    EXPECT_EQ(sql(b, sharedIdentifiers(a)),
        sql(a,
            "SELECT " + identifiersOf(inTable("Spring term")) + " + " + identifiersOf("c.veltrane IS NULL")
                + " + (SELECT count(*) FROM Exam);"));
    // Nothing came twice: A's timetable, the one course and A's default courses, nothing more.
    auto expectedCourses = sql(a,
        "SELECT (SELECT count(*) FROM Course c WHERE " + inTable("Spring term")
            + ") + 1 + (SELECT count(*) FROM Course WHERE veltrane IS NULL);");
    EXPECT_EQ(sql(b, "SELECT count(*) FROM Veltrane;"), "2\n");
    EXPECT_EQ(sql(b, "SELECT count(*) FROM Course;"), expectedCourses);
}

// Two senders ask one receiver at once: it takes one item, stores it, then tells the sender it
// kept waiting that it is free; that sender asks again by itself, and its item goes in too.
TEST_F(NearbyRunners, TwoSendersQueueAtOneReceiverAndBothAreAnswered)
{
    auto seededA = runAlone(a,
        "tap Got It\nopen " + (test::sourceDir() / "samples/spring-term.ivlbak").string() + "\npress Add\nadvance 2\n");
    ASSERT_EQ(seededA.exitCode, 0) << seededA.err;
    auto seededC = runAlone(c,
        "tap Got It\ntap Exams\ntap Add exam\nadvance 1\ntap Exam name\ntype Final\nspin day 14\n"
        "tap Save\nadvance 1\ntap Timetable\nadvance 1\n");
    ASSERT_EQ(seededC.exitCode, 0) << seededC.err;
    ASSERT_EQ(runAlone(b, "tap Got It\n").exitCode, 0);

    auto fromA = std::async(std::launch::async, [&] { return runAlone(a, senderScript("share nearby")); });
    auto fromC = std::async(std::launch::async, [&] { return runAlone(c, senderScript("nearby send exam Final")); });
    // Both senders are in the air before the receiver comes, so both ask it while it is still busy
    // with the first: otherwise a slow start would let the first exchange end, and the receiver
    // leave, before the second sender even saw it.
    auto inAir = [&] {
        size_t sockets = 0;
        std::error_code error;
        for (auto& entry : std::filesystem::recursive_directory_iterator(dir / "air", error))
            sockets += entry.path().extension() == ".sock";
        return sockets;
    };
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (inAir() < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(inAir(), 2u);
    // The receiver lets the second sender's request come in (it is put off as busy) before it takes
    // the first: a loaded machine may be slow to deliver it.
    auto got = runAlone(b,
        "share receive\nadvance 1\n"
        "wait-until Accept\nwait 3\nnearby\ntap Accept\nwait-until Added\nadvance 3\n"
        "wait-until Accept\nnearby\ntap Accept\nwait-until Added\nadvance 3\nnearby\n");
    auto sentA = fromA.get();
    auto sentC = fromC.get();
    ASSERT_EQ(got.exitCode, 0) << got.err << "\nA: " << sentA.err << "\nC: " << sentC.err;
    EXPECT_EQ(sentA.exitCode, 0) << sentA.err;
    EXPECT_EQ(sentC.exitCode, 0) << sentC.err;
    // One request on screen at a time, each sender's once, in whichever order they came.
    const std::string fromPhoneA
        = "nearby: receive, 0 rows; request: Phone A sends you the timetable \"Spring term\".\n";
    const std::string fromPhoneC = "nearby: receive, 0 rows; request: Phone C sends you the exam \"Final\"\n";
    EXPECT_TRUE(got.out == fromPhoneA + fromPhoneC + "nearby: closed\n"
        || got.out == fromPhoneC + fromPhoneA + "nearby: closed\n")
        << got.out;
    EXPECT_EQ(
        sql(b, "SELECT count(*) FROM Veltrane WHERE tableName = 'Spring term'; SELECT name FROM Exam;"), "1\nFinal\n");
}

} // namespace

namespace {

// The two-device example of the README works as written: two device folders that name one air
// (and themselves) in their device.plist, each running its sample script from the top of a
// checkout at the same time; the receiver ends with the sender's timetable.
TEST(NearbyRunnerSamples, TheReadmesPairSendsATimetable)
{
    test::TempDir dir;
    auto top = dir / "checkout";
    std::filesystem::create_directories(top);
    std::filesystem::copy(test::sourceDir() / "samples", top / "samples", std::filesystem::copy_options::recursive);
    auto air = dir / "air";
    for (auto [folder, name] : { std::pair { "phone-a", "Phone A" }, std::pair { "phone-b", "Phone B" } }) {
        std::filesystem::create_directories(dir / folder);
        test::writePlistWithPython(dir / folder / "device.plist",
            std::string("{'name': '") + name + "', 'nearbyAir': '" + air.string() + "'}");
    }
    auto runSample = [&](const char* folder, const char* script) {
        return test::run(
            { "/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", top.string(), test::runnerBinary(),
                "--device", (dir / folder).string(), "--now", "2026-03-04 10:30", std::string("samples/") + script });
    };
    auto receiving = std::async(std::launch::async, [&] { return runSample("phone-b", "nearby-receive.txt"); });
    auto sent = runSample("phone-a", "nearby-send.txt");
    auto received = receiving.get();
    ASSERT_EQ(sent.exitCode, 0) << sent.err;
    ASSERT_EQ(received.exitCode, 0) << received.err;
    EXPECT_EQ(received.out,
        "nearby: receive, 0 rows; request: Phone A sends you the timetable \"Spring term\".\nnearby: closed\n");
    auto stores = [&](const char* folder) {
        auto result = test::run({ "sqlite3", (dir / folder / kStore).string(),
            "SELECT c.name FROM Course c JOIN Veltrane v ON c.veltrane = v._pk WHERE v.tableName = 'Spring term' "
            "ORDER BY 1;" });
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return result.out;
    };
    EXPECT_FALSE(stores("phone-a").empty());
    EXPECT_EQ(stores("phone-b"), stores("phone-a"));
    EXPECT_TRUE(std::filesystem::exists(top / "received-week.png"));
}

} // namespace
