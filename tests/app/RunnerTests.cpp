/*
 * Launches the runner as a separate process and judges it from outside, by its exit code, its two
 * output streams and the files it leaves in a device folder. Each test works in a temporary folder
 * of its own. Commands reach the runner through a script file or through standard input, and the
 * JSON it prints is read back by Python. Several tests launch once with `quit` to get a sound
 * store, spoil the store or its surroundings, then launch again to see the explanation. Exit code
 * 0 is a run without errors, 1 a failure while starting or running commands, 2 an unusable command
 * line.
 */
#include "AppTestSupport.h"

#include "model/ClassTime.h"
#include "model/Course.h"
#include "model/CourseClass.h"
#include "model/DataHandler.h"
#include "model/Exam.h"
#include "model/Veltrane.h"
#include "ns/Sandbox.h"
#include "ns/UserDefaults.h"

#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Reads the runner's JSON with Python and answers a summary of it.
std::string summarise(const std::string& json)
{
    // The assertion holds the top level to exactly three keys, so a new or missing one is noticed.
    // Table identifiers are reduced to "not empty" because the tests do not choose them, and
    // `status` to its type. Default courses are not listed, and an empty store prints nothing at
    // all.
    return test::python(R"PY(
import json, sys
store = json.loads(sys.stdin.read())
assert sorted(store) == ["defaultCourses", "exams", "timetables"]
for table in store["timetables"]:
    print("table", table["tableName"], table["displayOrder"], table["current"], len(table["tableID"]) > 0)
    for course in table["courses"]:
        print(" course", course["courseID"], course["name"], course["colorInfo"], course["shouldAlert"])
        for item in course["classes"]:
            time = item["time"]
            print("  class", item["classID"], item["weeklyRepeat"], item["startDate"], time["timeID"], time["dayOfWeek"],
                  time["beginAt"], type(time["status"]).__name__)
for exam in store["exams"]:
    print("exam", exam["examID"], exam["name"], exam["place"], exam["date"], exam["topMost"])
)PY",
        {}, json);
}

} // namespace

// The launch itself has to make the device: nothing exists at the folder's path beforehand.
TEST(Runner, PrintsAnEmptyStoreOfAFreshDeviceAsJSON)
{
    test::TempDir dir;
    auto device = dir / "phone";
    auto script = dir / "script.txt";
    // The second `store` comes after `quit` and must not run: two JSON documents in one output
    // would make `json.loads` fail below.
    test::writeFile(script, "# a fresh device\nstore\nquit\nstore\n");
    auto result = test::run({ test::runnerBinary(), "--device", device.string(), script.string() });
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(summarise(result.out), "");
    // An empty summary does not tell whether there are default courses, so the whole document is
    // compared as well.
    EXPECT_EQ(test::python("import json,sys; print(json.loads(sys.stdin.read()))", {}, result.out),
        "{'defaultCourses': [], 'exams': [], 'timetables': []}\n");
    EXPECT_TRUE(std::filesystem::exists(device / "Applications/com.quorvel.veltrane/Documents/Veltrane.sqlite"));
    EXPECT_TRUE(std::filesystem::is_directory(device / "Applications/com.quorvel.veltrane/Library/Preferences"));
}

// This process plays the application and writes the device; the runner, another process, then has
// to read the same data from disk.
TEST(Runner, PrintsWhatTheApplicationStoredOnTheDevice)
{
    test::TempDir dir;
    auto root = dir / "phone";
    {
        // The inner block ends the application's objects here before the runner opens the same
        // folder. The device root is set first, so that what follows is stored under `root`, where
        // the runner will look.
        std::filesystem::create_directories(root);
        ns::Sandbox::setDeviceRoot(root.string());
        ns::TestEnvironment environment(apptest::kWednesdayMorning);
        auto delegate = VLAppDelegate::create();
        delegate->registerNotification();
        auto context = delegate->managedObjectContext();
        auto table = DataHandler::addVeltraneWithName("Autumn");
        // Autumn is added first but gets display order 2, while Spare stays at 0. The expected
        // listing has Spare first, so it follows the display order and not the order of adding.
        DataHandler::editVeltrane(table, "Autumn", 2);
        DataHandler::addVeltraneWithName("Spare");
        DataHandler::setCurrentTable(table);
        auto course = context->insertNew<Course>("Course");
        course->setCourseID("c-1");
        course->setName("Algebra");
        course->setColorInfo(DataHandler::colorInfo()[1]);
        course->setShouldAlert(true);
        course->setVeltrane(table);
        // Dates count seconds from 2001-01-01 00:00 UTC: 30600 is 8 x 3600 + 1800, the 08:30
        // expected in `beginAt` below, and 36000 is 10:00, the end of the class.
        auto time = DataHandler::newClassTimeOnDayOfWeek(2, ns::Date(30600), ns::Date(36000), context);
        time->setTimeID("t-1");
        auto courseClass = DataHandler::newClassWithClassTime(time, std::nullopt, context);
        courseClass->setClassID("k-1");
        courseClass->setWeeklyRepeat(1);
        courseClass->setStartDate(ns::Date(apptest::kWednesdayMorning));
        courseClass->setCourse(course);
        auto exam = context->insertNew<Exam>("Exam");
        exam->setExamID("e-1");
        exam->setName("Final");
        exam->setPlace("Hall A");
        exam->setDate(ns::Date(apptest::kWednesdayMorning));
        // Both the store and the user defaults must be written out now, since the runner sees only
        // what is on the disk.
        delegate->saveContext();
        ns::UserDefaults::standardUserDefaults().synchronize();
    }
    // With no script named, the runner takes its commands from standard input.
    auto result = test::run({ test::runnerBinary(), "--device", root.string() }, "store\nquit\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The exam's `topMost` was not set above and is expected as False. The class and the exam
    // share one moment, `kWednesdayMorning`, which prints as 2026-03-11 10:00 UTC.
    EXPECT_EQ(summarise(result.out),
        "table Spare 0 False True\n"
        "table Autumn 2 True True\n"
        " course c-1 Algebra 0xEF885A64:0xE44C3764:0xffffff64:0x00000010 True\n"
        "  class k-1 1 2026-03-11 10:00:00 +0000 t-1 2 2001-01-01 08:30:00 +0000 int\n"
        "exam e-1 Final Hall A 2026-03-11 10:00:00 +0000 False\n");
}

TEST(Runner, UnknownCommandsAndBadArgumentsAreReported)
{
    test::TempDir dir;
    // With `--keep-going` the `store` after the unknown `dance` still prints its JSON, yet the
    // exit code remembers the failure and is 1.
    auto result
        = test::run({ test::runnerBinary(), "--device", (dir / "d").string(), "--keep-going" }, "dance\nstore\n");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("unknown command: dance"), std::string::npos) << result.err;
    EXPECT_NE(result.out.find("\"timetables\""), std::string::npos);

    // A missing value and an unknown option are errors of the command line and give 2; a script
    // that is not there is met later and gives 1.
    EXPECT_EQ(test::run({ test::runnerBinary(), "--device" }).exitCode, 2);
    EXPECT_EQ(test::run({ test::runnerBinary(), "--bogus" }).exitCode, 2);
    EXPECT_EQ(
        test::run({ test::runnerBinary(), "--device", (dir / "d").string(), (dir / "missing.txt").string() }).exitCode,
        1);
    auto help = test::run({ test::runnerBinary(), "--help" });
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("usage: veltrane [--device DIR]"), std::string::npos);
}

namespace {

// Counts the places where `part` starts in `text`, overlapping ones included, because the search
// resumes one character further on: "aa" occurs twice in "aaa". An empty `part` would count
// `text.size() + 1` times. The tests use it to see that an explanation is given once and not
// repeated.
size_t occurrencesIn(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

} // namespace

TEST(Runner, AStoreThatIsNotAStoreEndsTheProcessWithOneExplanation)
{
    test::TempDir dir;
    auto documents = dir / "d/Applications/com.quorvel.veltrane/Documents";
    std::filesystem::create_directories(documents);
    // The file can be read but lacks the header of an SQLite database, so the failure comes from
    // its content and not from a missing folder or a permission.
    test::writeFile(documents / "Veltrane.sqlite", std::string(4096, 'x'));
    auto result = test::run({ test::runnerBinary(), "--device", (dir / "d").string() }, "store\n");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(
        occurrencesIn(result.err, "cannot open the timetable store " + (documents / "Veltrane.sqlite").string()), 1u)
        << result.err;
    EXPECT_EQ(occurrencesIn(result.err, "Move it away to start with an empty store"), 1u) << result.err;
    // The general error text must not appear beside the explanation, or the person would be told
    // of one failure twice.
    EXPECT_EQ(result.err.find("Unresolved error"), std::string::npos) << result.err;
}

// A launch on a disk with no room left (a small file system of the test's own, mounted in a mount
// namespace and filled to its last byte) names the cause, and does not advise moving the sound
// store away.
TEST(Runner, ALaunchOnAFullDiskSaysTheDiskIsFullAndKeepsTheStore)
{
    test::TempDir dir;
    auto device = dir / "d";
    ASSERT_EQ(test::run({ test::runnerBinary(), "--device", device.string() }, "quit\n").exitCode, 0);
    auto documents = device / "Applications/com.quorvel.veltrane/Documents";
    auto kept = dir / "kept";
    // The copy is needed because the mount below hides what the Documents folder held; the store
    // is put back from here onto the small file system.
    std::filesystem::copy(documents, kept, std::filesystem::copy_options::recursive);
    std::vector<std::string> command { "unshare" };
    // Mounting takes root's rights. Another user gets them only inside a user namespace in which
    // they are mapped to root.
    if (::geteuid() != 0)
        command.push_back("--map-root-user");
    // The "sh" at the end becomes `$0`, so the four paths added next are `$1` to `$4`: documents,
    // kept copy, runner, device. `cat` stops with an error once the disk is full, and the `;`
    // after it lets the script go on. `exec` makes the runner's exit code the one seen here.
    // Private propagation keeps the mount out of the rest of the system.
    for (std::string arg : { "--mount", "--propagation", "private", "/bin/sh", "-c",
             "mount -t tmpfs -o size=1m tmpfs \"$1\" || exit 99; cp -a \"$2\"/. \"$1\"/ || exit 98; "
             "cat /dev/zero > \"$1/filler\" 2>/dev/null; exec \"$3\" --device \"$4\"",
             "sh" })
        command.push_back(arg);
    for (auto arg : { documents.string(), kept.string(), test::runnerBinary(), device.string() })
        command.push_back(arg);
    auto result = test::run(command, "store\n");
    // The script's own codes mark a mount or a copy that failed: the full disk was never set up,
    // so there is nothing to judge.
    if (result.exitCode == 99 || result.exitCode == 98)
        GTEST_SKIP() << "no small file system of its own can be mounted here: " << result.err;
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    EXPECT_EQ(
        occurrencesIn(result.err, "cannot open the timetable store " + (documents / "Veltrane.sqlite").string()), 1u)
        << result.err;
    EXPECT_EQ(occurrencesIn(result.err, "no room left on the disk"), 1u) << result.err;
    EXPECT_EQ(occurrencesIn(result.err, "The disk has no room left"), 1u) << result.err;
    // The search heeds case, so the advice is looked for both inside a sentence and at the start
    // of one.
    EXPECT_EQ(result.err.find("move it away"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("Move it away"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("not a store"), std::string::npos) << result.err;
}

TEST(Runner, AStoreThisUserMayNotOpenOrWriteIsExplainedOnce)
{
    // Root may open anything: the runner runs as an unprivileged user for this.
    if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "needs root and setpriv to run the runner as another user";
    test::TempDir dir;
    auto device = dir / "d";
    // Root makes the store, so the file and its folders belong to root and the unprivileged user
    // is bound by the permissions for others.
    ASSERT_EQ(test::run({ test::runnerBinary(), "--device", device.string() }, "quit\n").exitCode, 0);
    auto documents = device / "Applications/com.quorvel.veltrane/Documents";
    auto store = documents / "Veltrane.sqlite";
    namespace fs = std::filesystem;
    // The other user must be able to pass through every folder on the way to the store. The
    // iterator gives only what lies inside `dir`, so the folder itself is opened separately below.
    for (auto& entry : fs::recursive_directory_iterator(dir.path()))
        fs::permissions(entry.path(), fs::perms::all, fs::perm_options::add);
    fs::permissions(dir.path(), fs::perms::all, fs::perm_options::add);
    struct Case {
        // In the first case the file grants nothing, so it cannot even be opened. In the second,
        // 0644 lets others read the file but not write it, and 0555 lets nobody but root add files
        // beside it.
        fs::perms storePermissions;
        fs::perms folderPermissions;
        const char* advice;
    } cases[] = {
        { fs::perms::none, fs::perms::all, "check that its folder exists and that this user may read and write there" },
        { fs::perms(0644), fs::perms(0555), "The store cannot be written: let this user read and write the file" },
    };
    for (auto& c : cases) {
        // Permissions are replaced here, not added to, so nothing of the previous case or of the
        // opening above remains.
        fs::permissions(store, c.storePermissions);
        fs::permissions(documents, c.folderPermissions);
        // Clearing the supplementary groups matters too: a group kept from root could still grant
        // access to the files.
        auto result = test::run({ "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                    test::runnerBinary(), "--device", device.string() },
            "store\n");
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(occurrencesIn(result.err, "cannot open the timetable store " + store.string()), 1u) << result.err;
        EXPECT_EQ(occurrencesIn(result.err, c.advice), 1u) << result.err;
    }
    fs::permissions(documents, fs::perms::all);
    fs::permissions(store, fs::perms::all);
}

TEST(Runner, AStoreWithADamagedTableIsAnErrorNotAnEmptyStore)
{
    test::TempDir dir;
    auto device = dir / "d";
    // The file stays a valid SQLite database whose table merely has the wrong columns, so the
    // trouble shows when `store` reads it and not when it is opened.
    ASSERT_EQ(test::run({ test::runnerBinary(), "--device", device.string() }, "quit\n").exitCode, 0);
    // The timetable table loses its columns, as a damaged or foreign file may have it.
    test::python(R"PY(
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.executescript('DROP TABLE "Veltrane"; CREATE TABLE "Veltrane" (x);')
db.commit()
)PY",
        { (device / "Applications/com.quorvel.veltrane/Documents/Veltrane.sqlite").string() });
    auto result = test::run({ test::runnerBinary(), "--device", device.string() }, "store\n");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out.find("timetables"), std::string::npos) << result.out;
    EXPECT_NE(result.err.find("veltrane: input:1: store: cannot read the timetable store: "), std::string::npos)
        << result.err;
}

TEST(Runner, DeviceFoldersThatCannotBeMadeSayWhy)
{
    test::TempDir dir;
    test::writeFile(dir / "file", "x");
    // Three ways to fail: the path is itself a file, a folder further up is a file (the message
    // names that one, not the whole path), and a file system that takes no new folders even from
    // root.
    struct Case {
        std::string device;
        std::string message;
    } cases[] = {
        { (dir / "file").string(), "the device folder " + (dir / "file").string() + " is a file, not a folder" },
        { (dir / "file/phone/more").string(), (dir / "file").string() + " is a file, not a folder" },
        { "/proc/veltrane-device", "the folder /proc takes no new folders" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.device);
        auto result = test::run({ test::runnerBinary(), "--device", c.device }, "store\n");
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        // This keeps out the system's own "File exists", which would not tell the person what is
        // wrong.
        EXPECT_EQ(result.err.find("exist"), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
    }
    // An empty folder name is refused as a command line error, with 2, unlike the folders above
    // that are tried and fail with 1.
    auto empty = test::run({ test::runnerBinary(), "--device", "" }, "store\n");
    EXPECT_EQ(empty.exitCode, 2);
    EXPECT_NE(empty.err.find("--device needs a folder"), std::string::npos) << empty.err;
    EXPECT_EQ(empty.out, "");

    auto folderScript = test::run({ test::runnerBinary(), "--device", (dir / "d").string(), dir.path().string() });
    EXPECT_EQ(folderScript.exitCode, 1);
    EXPECT_NE(folderScript.err.find("is a folder, not a file"), std::string::npos) << folderScript.err;
}

TEST(Runner, HelpListsTheCommandsAndAMistypedCommandGetsTheNearest)
{
    test::TempDir dir;
    auto device = (dir / "d").string();
    // The same list must come from the `--help` option and from the `help` command read on
    // standard input.
    for (auto& argv :
        { std::vector<std::string> { test::runnerBinary(), "--help" }, { test::runnerBinary(), "--device", device } }) {
        auto result = test::run(argv, "help\n");
        EXPECT_EQ(result.exitCode, 0) << result.err;
        for (const char* line :
            { "store", "print the timetable store as JSON", "help", "list the commands", "quit", "save and end" })
            EXPECT_NE(result.out.find(line), std::string::npos) << result.out;
    }
    // "stroe" has two letters swapped and "Quit" differs only in case, so both get a suggestion;
    // "fly" is near no command and is sent to `help`. `--keep-going` lets one run report all
    // three.
    auto typo = test::run({ test::runnerBinary(), "--device", device, "--keep-going" }, "stroe\nQuit\nfly\n");
    EXPECT_EQ(typo.exitCode, 1);
    EXPECT_NE(typo.err.find("unknown command: stroe (did you mean store?)"), std::string::npos) << typo.err;
    EXPECT_NE(typo.err.find("unknown command: Quit (did you mean quit?)"), std::string::npos) << typo.err;
    EXPECT_NE(typo.err.find("unknown command: fly; \"help\" lists the commands"), std::string::npos) << typo.err;
}

TEST(Runner, ACommentMayFollowACommand)
{
    test::TempDir dir;
    // The `#` needs no space before it: "quit# done" still quits. Were it not understood, the run
    // would reach `x`, an unknown command, and not end with 0.
    auto result = test::run(
        { test::runnerBinary(), "--device", (dir / "d").string() }, "store   # the whole store\nquit# done\nx\n");
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(test::python("import json,sys; print(json.loads(sys.stdin.read()))", {}, result.out),
        "{'defaultCourses': [], 'exams': [], 'timetables': []}\n");
}

TEST(Runner, PromptsOnlyWhenStandardInputIsATerminal)
{
    test::TempDir dir;
    auto device = (dir / "d").string();
    // A pseudo-terminal stands in for a person typing.
    auto seen = test::python(R"PY(
import os, pty, sys
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], [sys.argv[1], "--device", sys.argv[2]])
os.write(fd, b"quit\n")
out = b""
while True:
    try:
        chunk = os.read(fd, 4096)
    except OSError:
        break
    if not chunk:
        break
    out += chunk
os.waitpid(pid, 0)
print("prompt" if b"veltrane> " in out else "no prompt")
)PY",
        { test::runnerBinary(), device });
    // The terminal carries standard output and standard error in one stream, so the prompt is seen
    // whichever it goes to. Reading ends with an OSError, which is how Linux reports that the
    // child has closed its side, or with an empty read.
    EXPECT_EQ(seen, "prompt\n");
    auto piped = test::run({ test::runnerBinary(), "--device", device }, "quit\n");
    EXPECT_EQ(piped.err.find("veltrane> "), std::string::npos);
}

TEST(Runner, TwoRunnersStartingOnOneFreshDeviceBothWork)
{
    test::TempDir dir;
    // Only a first launch has the folders and the store to make, so each round takes a new device;
    // four rounds give the two launches more chances to collide.
    for (int round = 0; round < 4; ++round) {
        auto device = (dir / ("phone" + std::to_string(round))).string();
        // `std::launch::async` puts this run on its own thread at once. A deferred one would start
        // only at `get()`, after the second runner had ended, and the two would never meet.
        auto first = std::async(std::launch::async, [&] {
            return test::run({ test::runnerBinary(), "--device", device }, "store\n");
        });
        auto second = test::run({ test::runnerBinary(), "--device", device }, "store\n");
        // The thread uses `device` by reference, so it has to be waited for within the round.
        auto firstResult = first.get();
        EXPECT_EQ(firstResult.exitCode, 0) << firstResult.err;
        EXPECT_EQ(second.exitCode, 0) << second.err;
        EXPECT_NE(firstResult.out.find("\"timetables\""), std::string::npos);
        EXPECT_NE(second.out.find("\"timetables\""), std::string::npos);
    }
}

TEST(Runner, TheDefaultDeviceLivesUnderTheUsersDataDirectory)
{
    test::TempDir dir;
    // No `--device` is given. Setting XDG_DATA_HOME to the temporary folder decides where the
    // default device goes and keeps the test off the user's own one.
    auto result = test::run({ "env", "XDG_DATA_HOME=" + dir.path().string(), test::runnerBinary() }, "quit\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(
        std::filesystem::exists(dir / "veltrane/device/Applications/com.quorvel.veltrane/Documents/Veltrane.sqlite"));
}
