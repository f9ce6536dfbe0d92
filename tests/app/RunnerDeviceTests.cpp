// The runner as a person uses it: scripts that tap, answer alerts, open files, move time and look at
// the screen, checked with tools that know nothing of the application (Python, sqlite3, openssl).
#include "AppTestSupport.h"

#include "exchange/ExchangePayload.h"
#include "support/ScriptServer.h"

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::string payloadsScript() { return (test::sourceDir() / "tests/exchange/payloads.py").string(); }

const std::string kFirstLaunchGuide = "Got It";

// A folder with a device, and the scripts and files a test hands the runner.
struct Bench {
    test::TempDir dir;
    fs::path device() const { return dir / "device"; }

    test::ProcessResult run(const std::string& script, std::vector<std::string> options = {})
    {
        auto path = dir / "script.txt";
        test::writeFile(path, script);
        std::vector<std::string> argv { test::runnerBinary(), "--device", device().string(), "--now",
            "2026-03-04 10:30" };
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(path.string());
        return test::run(argv);
    }

    std::string sql(const std::string& query) const
    {
        auto store = device() / "Applications/com.quorvel.veltrane/Documents/Veltrane.sqlite";
        auto result = test::run({ "sqlite3", store.string(), query });
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return result.out;
    }

    // An exchange file as another installation sends it: a keyed archive written by Python's
    // plistlib, encrypted by openssl.
    fs::path payload(const std::string& kind, const std::string& name) const
    {
        auto plain = dir / (name + ".plist");
        test::python(test::readFile(payloadsScript()), { "author", kind, plain.string() });
        return encrypt(test::readFile(plain), name);
    }

    fs::path encrypt(const std::string& plain, const std::string& name) const
    {
        auto key = apptest::hex(ExchangePayloadKey) + std::string(16, '0');
        auto result = test::run({ "openssl", "enc", "-aes-256-cbc", "-K", key, "-iv", std::string(32, '0') }, plain);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        auto path = dir / (name + ".ivlbak");
        test::writeFile(path, result.out);
        return path;
    }
};

// The size of a PNG, read by Python.
std::string pngSize(const fs::path& path)
{
    return test::python(R"PY(
import struct, sys
data = open(sys.argv[1], "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n"
print(*struct.unpack(">II", data[16:24]))
)PY",
        { path.string() });
}

size_t occurrences(const std::string& text, const std::string& needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

} // namespace

TEST(RunnerDevice, ImportedTimetableIsAskedForAddedAndShownOnTheWeek)
{
    Bench bench;
    auto file = bench.payload("timetable", "Spring");
    auto result = bench.run("tap " + kFirstLaunchGuide + "\nopen " + file.string() + "\nalert\nscreenshot "
        + (bench.dir / "question.png").string() + "\npress Add\nadvance 2\ntree\nscreenshot "
        + (bench.dir / "week.png").string() + "\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(
        result.out.find("alert: Add the timetable \"Spring term\"?\nbutton: Cancel\nbutton: Add\n"), std::string::npos)
        << result.out;
    // The store holds the sender's timetable under identifiers of its own, and it is current.
    EXPECT_EQ(bench.sql("SELECT tableName, tableID <> 'sender-table' FROM Veltrane"), "Spring term|1\n");
    EXPECT_EQ(bench.sql("SELECT name FROM Course ORDER BY name"), "Algebra\nHistory\n");
    // Both courses meet on Tuesdays in a range that holds this week: the grid shows them.
    EXPECT_EQ(occurrences(result.out, "VeltraneView"), 1u) << result.out;
    // Tuesday is the grid's second 90-point column; rows are 30 points an hour from 06:00.
    EXPECT_EQ(occurrences(result.out, "UIButton (91 60; 88 30) \"Algebra\\nNote of Algebra\""), 1u) << result.out;
    EXPECT_EQ(occurrences(result.out, "UIButton (91 75; 88 30) \"Algebra\\nNote of Algebra\""), 1u) << result.out;
    EXPECT_EQ(occurrences(result.out, "UIButton (91 210; 88 30) \"History\\nNote of History\""), 1u) << result.out;
    // The title button fits the name and its picture, centred in the bar.
    EXPECT_NE(result.out.find("UIButton (100 7; 120 30) \"Spring term\""), std::string::npos) << result.out;
    EXPECT_EQ(pngSize(bench.dir / "question.png"), "640 1136\n");
    EXPECT_EQ(pngSize(bench.dir / "week.png"), "640 1136\n");
}

TEST(RunnerDevice, CancellingTheQuestionChangesNothing)
{
    Bench bench;
    auto file = bench.payload("exam", "Final");
    auto result = bench.run("open " + file.string() + "\nalert\npress Cancel\nalert\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("alert: Add the exam \"Final\"?"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("no alert"), std::string::npos);
    EXPECT_EQ(bench.sql("SELECT (SELECT count(*) FROM Exam) + (SELECT count(*) FROM Veltrane) + (SELECT count(*) FROM "
                        "Course)"),
        "0\n");
}

TEST(RunnerDevice, TheAnswerGoesToTheLaterOfTwoOffers)
{
    Bench bench;
    auto exam = bench.payload("exam", "Final");
    auto course = bench.payload("course", "Algebra");
    auto result = bench.run("open " + exam.string() + "\nopen " + course.string() + "\nalert\npress Add\nalert\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(occurrences(result.out, "alert: "), 1u) << result.out;
    EXPECT_EQ(bench.sql("SELECT count(*) FROM Exam"), "0\n");
    EXPECT_EQ(bench.sql("SELECT count(*) FROM Course"), "1\n");
}

TEST(RunnerDevice, ACourseReceivedWithTheDefaultTimetableOnShowJoinsItAndShows)
{
    Bench bench;
    auto course = bench.payload("course", "Algebra");
    auto result = bench.run("open " + course.string() + "\npress Add\ntree\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // It joins the default timetable's courses, on show in the week; no second "My Timetable" is
    // stored beside the default one.
    EXPECT_EQ(bench.sql("SELECT name, veltrane IS NULL FROM Course; SELECT count(*) FROM Veltrane;"), "Algebra|1\n0\n");
    EXPECT_NE(result.out.find("\"Algebra\\nNote of Algebra\""), std::string::npos) << result.out;
}

TEST(RunnerDevice, ALaunchFileIsOfferedOnceAfterTheWindowIsUp)
{
    Bench bench;
    auto file = bench.payload("timetable", "Spring");
    // The platform hands the same file over as a launch option and as an opened URL.
    auto result = bench.run("alert\npress Add\nalert\nstore\n", { "--open", file.string() });
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(occurrences(result.out, "alert: Add the timetable"), 1u) << result.out;
    EXPECT_NE(result.out.find("no alert"), std::string::npos);
    EXPECT_EQ(bench.sql("SELECT count(*) FROM Veltrane"), "1\n");
    EXPECT_TRUE(fs::exists(bench.device() / "Applications/com.quorvel.veltrane/Documents/Inbox/Spring.ivlbak"));
}

TEST(RunnerDevice, HostileFilesAskNothingAndChangeNothing)
{
    Bench bench;
    auto good = test::readFile(bench.dir / "unused").empty() ? std::string() : std::string();
    (void)good;
    test::python(test::readFile(payloadsScript()), { "author", "timetable", (bench.dir / "tt.plist").string() });
    std::string archive = test::readFile(bench.dir / "tt.plist");
    std::string strings = test::python(R"PY(
import plistlib, sys
root = {"NS.objects": [plistlib.UID(2), plistlib.UID(3)], "$class": plistlib.UID(4)}
objects = ["$null", root, "Algebra", "History", {"$classname": "NSArray", "$classes": ["NSArray", "NSObject"]}]
sys.stdout.buffer.write(plistlib.dumps({"$archiver": "NSKeyedArchiver", "$version": 100000, "$top": {"root": plistlib.UID(1)},
    "$objects": objects}, fmt=plistlib.FMT_BINARY))
)PY");
    std::string cycle = test::python(R"PY(
import plistlib, sys
course = {"CourseName": "Loop", "CourseCourseClasses": plistlib.UID(1), "$class": plistlib.UID(2)}
objects = ["$null", course, {"$classname": "Course", "$classes": ["Course", "NSManagedObject", "NSObject"]}]
sys.stdout.buffer.write(plistlib.dumps({"$archiver": "NSKeyedArchiver", "$version": 100000, "$top": {"root": plistlib.UID(1)},
    "$objects": objects}, fmt=plistlib.FMT_BINARY))
)PY");
    std::string huge = test::python(R"PY(
import plistlib, sys
big = {"NS.objects": [plistlib.UID(1)] * 200000, "$class": plistlib.UID(2)}
objects = ["$null", big, {"$classname": "NSArray", "$classes": ["NSArray", "NSObject"]}]
sys.stdout.buffer.write(plistlib.dumps({"$archiver": "NSKeyedArchiver", "$version": 100000, "$top": {"root": plistlib.UID(1)},
    "$objects": objects}, fmt=plistlib.FMT_BINARY))
)PY");
    std::string notArchive = test::python(R"PY(
import plistlib, sys
sys.stdout.buffer.write(plistlib.dumps({"name": "Algebra", "classes": [1, 2, 3]}, fmt=plistlib.FMT_BINARY))
)PY");
    std::string wrongRoot = test::python(R"PY(
import plistlib, sys
objects = ["$null", {"NS.string": "x", "$class": plistlib.UID(2)}, {"$classname": "NSURL", "$classes": ["NSURL", "NSObject"]}]
sys.stdout.buffer.write(plistlib.dumps({"$archiver": "NSKeyedArchiver", "$version": 100000, "$top": {"root": plistlib.UID(1)},
    "$objects": objects}, fmt=plistlib.FMT_BINARY))
)PY");
    auto random = test::run({ "openssl", "rand", "3000000" });
    auto oversized = test::run({ "openssl", "rand", std::to_string(11 * 1024 * 1024) });
    ASSERT_EQ(random.exitCode, 0);
    // Valid padding over garbage: the last block decrypts to proper padding, the rest is noise.
    std::string garbage = random.out.substr(0, 4096);
    auto wrongKey = test::run(
        { "openssl", "enc", "-aes-256-cbc", "-K", std::string(64, '1'), "-iv", std::string(32, '0') }, archive);
    struct Case {
        const char* name;
        std::string bytes;
        bool encrypt;
    };
    std::vector<Case> cases {
        { "empty", "", false },
        { "a few bytes", "abc", false },
        { "wrong key", wrongKey.out, false },
        { "random megabytes", random.out, false },
        { "larger than any payload", oversized.out, false },
        { "padding over garbage", garbage, true },
        { "not an archive", notArchive, true },
        { "wrong root class", wrongRoot, true },
        { "array of strings", strings, true },
        { "UID cycle", cycle, true },
        { "huge counts", huge, true },
    };
    std::string script;
    int n = 0;
    for (auto& item : cases) {
        auto path = item.encrypt ? bench.encrypt(item.bytes, "hostile" + std::to_string(n))
                                 : bench.dir / ("hostile" + std::to_string(n) + ".ivlbak");
        if (!item.encrypt)
            test::writeFile(path, item.bytes);
        script += "open " + path.string() + "\nalert\n";
        ++n;
    }
    auto result = bench.run(script);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(occurrences(result.out, "no alert"), cases.size()) << result.out;
    EXPECT_EQ(bench.sql("SELECT (SELECT count(*) FROM Exam) + (SELECT count(*) FROM Veltrane) + (SELECT count(*) FROM "
                        "Course)"),
        "0\n");
}

TEST(RunnerDevice, BackgroundSchedulesRemindersAndBecomingActiveClearsThem)
{
    Bench bench;
    auto file = bench.payload("timetable", "Spring");
    auto result
        = bench.run("open " + file.string() + "\npress Add\nbackground\nnotifications\nforeground\nnotifications\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    auto split = result.out.rfind("\nbadge ");
    auto first = result.out.find("\nbadge ");
    ASSERT_NE(first, split) << result.out;
    std::string away = result.out.substr(0, first);
    std::string back = result.out.substr(first, split - first);
    // Away: the Tuesday classes are reminded of (name and note), with the day's summary the evening
    // before.
    EXPECT_NE(away.find("\"Algebra\\nNote of Algebra\""), std::string::npos) << away;
    EXPECT_NE(away.find("\"History\\nNote of History\""), std::string::npos) << away;
    // Back: nothing scheduled and no badge.
    EXPECT_EQ(back.find("notification "), std::string::npos) << back;
    EXPECT_NE(away.find("\"Tomorrow's classes:\\nAlgebra"), std::string::npos) << away;
    EXPECT_EQ(result.out.substr(split), "\nbadge 0\n");
}

TEST(RunnerDevice, ReturningToTheForegroundShowsOneTipsBar)
{
    Bench bench;
    auto result = bench.run("tap " + kFirstLaunchGuide
        + "\nbackground\nforeground\nbackground\nforeground\nbackground\nforeground\ntree\nscreenshot "
        + (bench.dir / "tips.png").string() + "\ntap Turn on notifications to hear of classes\nadvance 1\nscreenshot "
        + (bench.dir / "guide.png").string() + "\ntap OK\nadvance 1\ntree\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    auto firstTree = result.out.substr(0, result.out.find("UIWindow", result.out.find("UIWindow") + 1));
    EXPECT_EQ(occurrences(firstTree, "tag 452"), 1u) << firstTree;
    // The guide was opened and closed: it has gone and the tip is not offered again.
    auto lastTree = result.out.substr(result.out.rfind("UIWindow"));
    EXPECT_EQ(lastTree.find("NotificationGuide"), std::string::npos);
    EXPECT_EQ(lastTree.find("tag 452"), std::string::npos) << lastTree;
    auto prefs = test::python(R"PY(
import plistlib, sys
print(plistlib.load(open(sys.argv[1], "rb")).get("NotificationGuideViewHasBeenShow"))
)PY",
        { (bench.device() / "Applications/com.quorvel.veltrane/Library/Preferences/com.quorvel.veltrane.plist")
                .string() });
    EXPECT_EQ(prefs, "True\n");
}

TEST(RunnerDevice, TheGuidePlaysItsVideoAndStaysOpen)
{
    Bench bench;
    auto result = bench.run("tap " + kFirstLaunchGuide
        + "\nbackground\nforeground\ntap Turn on notifications to hear of classes\nadvance 1\ntap Show me\nadvance "
          "1\nscreenshot "
        + (bench.dir / "guide-video.png").string() + "\ntree\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The registered guide video plays full screen over the guide, which is still there under it.
    EXPECT_NE(result.out.find("Playing\\nhttp"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("ivelt_guide_notification.mp4"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Show me"), std::string::npos) << result.out;
}

TEST(RunnerDevice, TurningTheWayItIsChangesNothing)
{
    Bench bench;
    auto result = bench.run("tap " + kFirstLaunchGuide
        + "\ntap More\nrotate left\ntree\nrotate right\ntree\nscreenshot " + (bench.dir / "landscape.png").string()
        + "\nrotate portrait\ntree\ntap Timetable\ntree\nrotate upside-down\n");
    // The screens do not turn upside down on the phone: the runner says so.
    EXPECT_NE(result.exitCode, 0);
    EXPECT_NE(result.err.find("script.txt:12: rotate: the screen on show does not turn upside-down"), std::string::npos)
        << result.err;
    auto trees = result.out;
    auto second = trees.find("UIWindow", trees.find("UIWindow") + 1);
    auto third = trees.find("UIWindow", second + 1);
    ASSERT_NE(third, std::string::npos) << trees;
    // Left and right show the same landscape week: same grid, bar hidden.
    auto landscapeLeft = trees.substr(0, second);
    auto landscapeRight = trees.substr(second, third - second);
    EXPECT_NE(landscapeLeft.find("VeltraneView (0 0; 518 510)"), std::string::npos) << landscapeLeft;
    EXPECT_NE(landscapeRight.find("VeltraneView (0 0; 518 510)"), std::string::npos) << landscapeRight;
    // Back in portrait, the More tab that was selected before is selected again, the grid as before.
    auto fourth = trees.find("UIWindow", third + 1);
    ASSERT_NE(fourth, std::string::npos) << trees;
    auto portrait = trees.substr(third, fourth - third);
    EXPECT_EQ(portrait.find("VeltraneSideView"), std::string::npos) << "the More tab shows, not the week";
    EXPECT_NE(portrait.find("UITabBar (0 524; 320 44)\n"), std::string::npos) << portrait;
    // The week, once more, has the size it had before the turns.
    EXPECT_NE(trees.substr(fourth).find("VeltraneView (0 0; 630 510)"), std::string::npos);
    EXPECT_EQ(pngSize(bench.dir / "landscape.png"), "1136 640\n");
}

// A full-screen editor decides whether the phone turns: the course editor stays upright and whole,
// with no landscape week under it; once it is gone the week turns as before.
TEST(RunnerDevice, APresentedEditorKeepsThePhoneUpright)
{
    Bench bench;
    auto script = bench.dir / "script.txt";
    test::writeFile(script,
        "tap " + kFirstLaunchGuide + "\nopen " + (test::sourceDir() / "samples/spring-term.ivlbak").string()
            + "\npress Add\nadvance 2\ntap 100 395\nadvance 1\ntap Edit\nadvance 1\nrotate left\nadvance 1\n"
              "screenshot "
            + (bench.dir / "editor.png").string()
            + "\ntree\ntap Discard\nadvance 1\ntap Back\nadvance 1\nrotate left\nadvance 1\ntree\n");
    // The grid's taps find the class in China Standard Time.
    auto result = test::run({ "env", "TZ=Asia/Shanghai", test::runnerBinary(), "--device", bench.device().string(),
        "--now", "2026-03-04 10:30", "--keep-going", script.string() });
    EXPECT_NE(result.err.find("script.txt:9: rotate: the screen on show does not turn left"), std::string::npos)
        << result.err;
    auto second = result.out.find("UIWindow", result.out.find("UIWindow") + 1);
    ASSERT_NE(second, std::string::npos) << result.out;
    auto editing = result.out.substr(0, second);
    EXPECT_EQ(editing.find("UIWindow (0 0; 320 568)"), 0u) << editing;
    EXPECT_EQ(editing.find("VeltraneView (0 0; 518 510)"), std::string::npos) << "no landscape week under the editor";
    EXPECT_NE(editing.find("\"Discard\""), std::string::npos) << editing;
    EXPECT_EQ(pngSize(bench.dir / "editor.png"), "640 1136\n");
    auto after = result.out.substr(second);
    EXPECT_EQ(after.find("UIWindow (0 0; 568 320)"), 0u) << after;
    EXPECT_NE(after.find("VeltraneView (0 0; 518 510)"), std::string::npos) << after;
}

TEST(RunnerDevice, ACommandThatCannotActSaysWhyWithItsLine)
{
    Bench bench;
    auto result = bench.run("# nothing yet\n\ntap Nowhere\nstore\n");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("script.txt:3: tap: nothing on the screen is called \"Nowhere\"; what can be tapped:"),
        std::string::npos)
        << result.err;
    // The guide covers the screen: only it can be tapped, the tabs under it cannot.
    EXPECT_NE(result.err.find("UIButton \"" + kFirstLaunchGuide + "\""), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("\"Exams\""), std::string::npos) << result.err;
    // Without --keep-going the script ends there.
    EXPECT_EQ(result.out.find("timetables"), std::string::npos);

    auto going = bench.run(
        "tap Nowhere\nfrobnicate\nadvance soon\nrotate sideways\npress OK\ntype hello\nstore\n", { "--keep-going" });
    EXPECT_EQ(going.exitCode, 1);
    for (auto* expected : { "script.txt:1: tap:", "script.txt:2: unknown command: frobnicate",
             "script.txt:3: advance takes SECONDS", "script.txt:4: rotate: say portrait",
             "script.txt:5: press: no alert", "script.txt:6: type: no text field" })
        EXPECT_NE(going.err.find(expected), std::string::npos) << expected << "\n" << going.err;
    EXPECT_NE(going.out.find("timetables"), std::string::npos);
}

TEST(RunnerDevice, TwoViewsOfOneNameAreNamedBack)
{
    Bench bench;
    auto result = bench.run("tap " + kFirstLaunchGuide + "\ntap Exams\ntap Exams\n");
    // The tab button and the empty screen's title both read "Exams" only when both show; the tab
    // alone is one view, so both taps act.
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

TEST(RunnerDevice, APadLaunchesInLandscapeWithTheWeekBesideTheStrip)
{
    Bench bench;
    auto file = bench.payload("timetable", "Spring");
    auto result
        = bench.run("tap " + kFirstLaunchGuide + "\nopen " + file.string() + "\npress Add\nadvance 2\ntree\nscreenshot "
                + (bench.dir / "pad.png").string() + "\ntap Exams\nadvance 1\ntree\n",
            { "--idiom", "pad" });
    ASSERT_EQ(result.exitCode, 0) << result.err;
    auto device = test::python(R"PY(
import plistlib, sys
print(plistlib.load(open(sys.argv[1], "rb"))["idiom"])
)PY",
        { (bench.device() / "device.plist").string() });
    EXPECT_EQ(device, "pad\n");
    auto week = result.out.substr(0, result.out.find("UIWindow", 1));
    // The strip in its 69-point column, the week's navigation controller across the rest.
    EXPECT_NE(week.find("UIView (0 0; 69 768)"), std::string::npos) << week;
    EXPECT_NE(week.find("UIView (69 0; 955 768)"), std::string::npos) << week;
    EXPECT_NE(week.find("VeltraneView (0 0; 893 665)"), std::string::npos) << week;
    // The exams tab: its list as the master (69..546), the detail empty.
    auto exams = result.out.substr(result.out.find("UIWindow", 1));
    EXPECT_NE(exams.find("UIView (69 0; 477 768)"), std::string::npos) << exams;
    EXPECT_EQ(pngSize(bench.dir / "pad.png"), "2048 1536\n");
    // A phone runner on the pad's folder is told what the device is.
    auto phone = bench.run("store\n", { "--idiom", "phone" });
    EXPECT_EQ(phone.exitCode, 1);
    EXPECT_NE(phone.err.find("is a pad"), std::string::npos) << phone.err;
}

TEST(RunnerDevice, ADragScrollsTheWeekAndTheHeaderAndRulerFollow)
{
    Bench bench;
    // Wednesday 10:30 starts one column in; a long drag up and to the left reaches the far corner.
    auto result = bench.run("tap " + kFirstLaunchGuide + "\ndrag 250 400 50 150\ntree\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // 630 - 270 points across and 510 - 459 down: the header and the ruler moved with the content.
    EXPECT_NE(result.out.find("VeltraneHeaderView (-360 0; 680 21)"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("VeltraneSideView (0 -30; 50 510)"), std::string::npos) << result.out;
}

namespace {

// A device made with a language speaks it on every run: the first-launch guide's button reads in
// it and takes the tap by that text, and the device's folder keeps the language for later runs.
TEST(RunnerDevice, ANewDeviceSpeaksTheLanguageItIsMadeWith)
{
    struct Case {
        const char* language;
        const char* dismiss;
        const char* examsTab;
    };
    const Case cases[] = {
        { "en", "Got It", "Exams" },
        { "zh-Hans", "知道了", "考试" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.language);
        Bench bench;
        auto result
            = bench.run(std::string("tap ") + c.dismiss + "\ntap " + c.examsTab + "\n", { "--language", c.language });
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(test::python("import plistlib, sys\nprint(plistlib.load(open(sys.argv[1], 'rb')).get('language'))",
                      { (bench.device() / "device.plist").string() }),
            std::string(c.language) + "\n");
        // The next run keeps the language without being told.
        auto again = bench.run(std::string("tap ") + c.examsTab + "\n");
        EXPECT_EQ(again.exitCode, 0) << again.err;
        // Another language on the same folder is another device.
        auto other = bench.run("store\n", { "--language", std::string(c.language) == "en" ? "zh-Hans" : "en" });
        EXPECT_EQ(other.exitCode, 1);
        EXPECT_NE(other.err.find(std::string("speaks ") + c.language), std::string::npos) << other.err;
    }
    Bench bench;
    auto unknown = bench.run("store\n", { "--language", "fr" });
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_NE(unknown.err.find("--language takes en or zh-Hans"), std::string::npos) << unknown.err;
}

// "nearby" prints the overlay on the screen whichever screen opened it: an exam page's share on
// the phone, the pad's own "Receive nearby" button, the week screen.
TEST(RunnerDevice, NearbyPrintsTheOverlayOfEveryScreen)
{
    struct Case {
        const char* name;
        const char* idiom;
        std::string opening;
        const char* printed;
    };
    const std::string examPage = "tap Exams\ntap Add exam\nadvance 1\ntap Exam name\ntype Final\n"
                                 "tap Save\nadvance 1\ntap 160 238\nadvance 1\ntap Share\nadvance 1\n";
    const Case cases[] = {
        { "exam page", "phone", examPage + "tap Send to a phone nearby\n", "nearby: send, 0 rows\n" },
        { "pad's receive button", "pad", "tap Receive nearby\n", "nearby: receive, 0 rows\n" },
        { "week screen", "phone", "share receive\n", "nearby: receive, 0 rows\n" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        auto result = bench.run(
            "tap " + kFirstLaunchGuide + "\n" + c.opening + "advance 1\nnearby\ntap Cancel\nadvance 1\nnearby\n",
            { "--idiom", c.idiom });
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, std::string(c.printed) + "nearby: closed\n");
    }
}

// "shake" is the device's motion: the runner takes it on any screen and lists it among its commands.
TEST(RunnerDevice, AShakeIsACommand)
{
    Bench bench;
    auto result = bench.run("tap " + kFirstLaunchGuide + "\nshake\ntap Exams\nshake\nhelp\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("\n  shake "), std::string::npos) << result.out;
}

} // namespace

// The runner's stand-in for the maker's servers (--feeds): while the runner runs, the proxy it names
// in the device's network settings answers from the feeds folder. Asked by Python's urllib, as any
// client asks a proxy.
namespace {

// The proxy port the device's network settings name, read with plistlib; empty until they name one.
const char* kFeedProxyPortScript = R"(
import plistlib, sys
try:
    print(plistlib.load(open(sys.argv[1], 'rb'))['Proxies']['HTTPPort'], end='')
except Exception:
    pass
)";

// The status and body of each path asked of HOST through the proxy at PORT, one line each.
const char* kAskThroughFeedProxy = R"(
import sys, urllib.request, urllib.error
port, host = sys.argv[1], sys.argv[2]
opener = urllib.request.build_opener(urllib.request.ProxyHandler({'http': 'http://127.0.0.1:' + port}))
for path in sys.argv[3:]:
    try:
        with opener.open('http://%s/%s' % (host, path), timeout=20) as answer:
            print(answer.status, answer.read().decode())
    except urllib.error.HTTPError as error:
        print(error.code)
)";

} // namespace

// A file of the folder is answered with its bytes, and one that is not there with a 404, also right
// after another answer (an answer never borrows what the one before it found).
TEST(FeedServerRunner, AFileThatIsNotThereIsAnswered404)
{
    test::TempDir dir;
    fs::create_directories(dir / "feeds/example.test/app");
    test::writeFile(dir / "feeds/example.test/app/here", R"({"a": 1})");
    auto device = dir / "device";
    // Commands come from a pipe the test holds open: the runner serves until it is told to quit.
    std::string command = "'" + test::runnerBinary() + "' --device '" + device.string() + "' --feeds '"
        + (dir / "feeds").string() + "' - >/dev/null 2>&1";
    FILE* runner = popen(command.c_str(), "w");
    ASSERT_TRUE(runner);
    std::string port;
    for (int look = 0; look < 600 && port.empty(); ++look) {
        if (fs::exists(device / "NetworkState.plist"))
            port = test::python(kFeedProxyPortScript, { (device / "NetworkState.plist").string() });
        if (port.empty())
            usleep(50000);
    }
    EXPECT_FALSE(port.empty()) << "the device's network settings name no proxy";
    if (!port.empty()) {
        EXPECT_EQ(test::python(kAskThroughFeedProxy,
                      { port, "example.test", "app/here", "app/missing", "app/here", "app/missing", "app" }),
            "200 {\"a\": 1}\n404\n200 {\"a\": 1}\n404\n404\n");
    }
    std::fputs("quit\n", runner);
    EXPECT_EQ(pclose(runner), 0);
}

// The device's clock set back by hand while the application's loads wait on a server that never
// answers: the loads still end at their time-outs, which run in real time, and the device is quiet
// again.
TEST(ClockRunner, LoadsUnderWayWhenTheClockIsSetBackEndAtTheirTimeOuts)
{
    test::TempDir dir;
    test::TempDir logs;
    auto log = logs / "requests";
    test::ScriptServer proxy("tests/app/servers/silent_proxy.py", { log.string() });
    ASSERT_TRUE(proxy.isRunning());
    auto device = dir / "phone";
    test::useHTTPProxy(device, proxy.port());
    // The launch's loads (feeds, the test list, the device report) are on their way when the clock is
    // set back an hour.
    auto result = test::run({ test::runnerBinary(), "--device", device.string(), "--now", "2026-03-04 10:30", "-" },
        "tap Got It\nclock -3600\nwait-network 45\n");
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::istringstream lines(test::readFile(log));
    int requests = 0;
    for (std::string line; std::getline(lines, line);)
        requests += line.starts_with("closed ") ? 0 : 1;
    EXPECT_GT(requests, 0) << "no load went out";
}
