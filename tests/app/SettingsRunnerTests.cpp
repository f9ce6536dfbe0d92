// The settings screens driven by the runner as a person uses them; what they leave in the
// preferences file is read by plistlib after the process was killed in the background.
#include "AppTestSupport.h"

#include "support/ScopedProcessState.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs the runner on `device` with the commands given on its standard input; once it has printed
// `marker` (or ended), kills it by pid as the system kills a suspended application. Answers what
// it printed.
std::string runThenKill(const std::filesystem::path& device, const std::vector<std::string>& arguments,
    const std::string& commands, const std::string& marker)
{
    int in[2];
    int out[2];
    if (pipe(in) || pipe(out))
        return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[1]);
        close(out[0]);
        std::vector<std::string> args { test::runnerBinary(), "--device", device.string() };
        args.insert(args.end(), arguments.begin(), arguments.end());
        args.push_back("-");
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    // The runner reads a line at a time: it stays alive after the last command, waiting for more.
    (void)!write(in[1], commands.data(), commands.size());
    std::string printed;
    char buffer[4096];
    while (printed.find(marker) == std::string::npos) {
        auto n = read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        printed.append(buffer, size_t(n));
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(in[1]);
    close(out[0]);
    return printed;
}

// Each stored setting as "key kind value", read by plistlib; the summary time also as the local
// wall-clock time on its own day, by zoneinfo.
std::string storedSettings(const std::filesystem::path& device, const std::string& zone)
{
    return test::python(R"(
import datetime, plistlib, sys, zoneinfo
path = sys.argv[1] + "/Applications/com.quorvel.veltrane/Library/Preferences/com.quorvel.veltrane.plist"
values = plistlib.load(open(path, "rb"))
prefix = "com.quorvel.veltrane.settings."
for key in sorted(values):
    if not key.startswith(prefix):
        continue
    value = values[key]
    if isinstance(value, datetime.datetime):
        local = value.replace(tzinfo=datetime.timezone.utc).astimezone(zoneinfo.ZoneInfo(sys.argv[2]))
        value = local.strftime("%Y-%m-%d %H:%M")
    print(key[len(prefix):], type(value).__name__, value)
)",
        { device.string(), zone });
}

} // namespace

TEST(SettingsRunner, EverySettingLeavesItsKeyAndKindAfterAKillInTheBackground)
{
    // The zone set for the runners goes back when the case ends.
    test::ScopedProcessState processState;
    test::TempDir dir;
    auto device = dir / "phone";
    setenv("TZ", "Europe/Berlin", 1);
    // The day the clocks go forward: a summary time kept on this day would come an hour off.
    auto printed = runThenKill(device, { "--now", "2026-03-29 10:00" }, R"(
tap Got It                 # past the first launch's guide
settings
advance 1
tap 272 162                # class reminders off
tap 272 206                # exam reminders off
tap 272 294                # the Exams tab's top-exam badge off
tap 272 92                 # automatic top exam off
tap Icon badge
advance 1
tap Days to top exam
advance 1
tap Reminder times
advance 1
tap Exams
advance 1
tap 160 548                # 30 min
advance 1
tap 160 504                # 1 h
advance 1
tap Classes
advance 1
tap 160 416                # on time
advance 1
tap Tomorrow's classes:
spin hour -1
background
notifications
)",
        "badge ");
    ASSERT_NE(printed.find("badge "), std::string::npos) << printed;
    EXPECT_EQ(storedSettings(device, "Europe/Berlin"),
        "automatic.topexam bool False\n"
        "badge int 1\n"
        "notification.class bool False\n"
        "notification.class.begin.time float 0.0\n"
        "notification.class.time str 2001-01-01 20:00\n"
        "notification.exam bool False\n"
        "notification.exam.time float 3600.0\n"
        "tabbadge.topexam bool False\n");
}

TEST(SettingsRunner, AChooserLeftOnScreenByAKilledProcessDoesNotOutliveIt)
{
    test::TempDir dir;
    auto device = dir / "phone";
    auto preferences = device / "Applications/com.quorvel.veltrane/Library/Preferences";
    std::filesystem::create_directories(preferences);
    test::writePlistWithPython(preferences / "com.quorvel.veltrane.plist", "{'iCloudViewVisible': True}");
    auto result = test::run({ test::runnerBinary(), "--device", device.string(), "-" }, "quit\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(test::python(R"(
import plistlib, sys
print(plistlib.load(open(sys.argv[1], "rb")).get("iCloudViewVisible"))
)",
                  { (preferences / "com.quorvel.veltrane.plist").string() }),
        "False\n");
}

TEST(SettingsRunner, TheChooserTakesTheStoreIntoICloudWithTheChosenPolicy)
{
    test::TempDir dir;
    auto device = dir / "phone";
    std::filesystem::create_directories(device);
    test::writePlistWithPython(device / "device.plist",
        "{'idiom': 'phone', 'capabilities': ['mail', 'ubiquity'], 'ubiquityContainer': '" + (dir / "container").string()
            + "', 'ubiquityIdentityToken': 'user-1'}");
    // What another device left in the container: the third policy replaces it.
    auto logs = dir / "container/Data/com.veltrane.icloud.v2";
    std::filesystem::create_directories(logs / "old-content");
    test::writeFile(logs / "old-content/note", "old");
    auto script = dir / "script.txt";
    test::writeFile(script,
        R"(
tap Got It
settings
advance 1
tap 272 92                 # Use iCloud on: the chooser
advance 1
screenshot )"
            + (dir / "chooser.png").string() + R"(
tap Start
advance 1
tap Use this device's data
screenshot )"
            + (dir / "chooser-list.png").string() + R"(
tap Start
advance 5
background
)");
    auto result = test::run({ test::runnerBinary(), "--device", device.string(), script.string() });
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(test::python(R"(
import plistlib, sys
from PIL import Image
values = plistlib.load(open(sys.argv[1] + "/Applications/com.quorvel.veltrane/Library/Preferences/com.quorvel.veltrane.plist", "rb"))
print(values.get("com.quorvel.veltrane.settings.firstuseicloud"), values.get("iCloudViewVisible"))
print(Image.open(sys.argv[2]).size, Image.open(sys.argv[3]).size)
)",
                  { device.string(), (dir / "chooser.png").string(), (dir / "chooser-list.png").string() }),
        "False False\n(640, 1136) (640, 1136)\n");
    EXPECT_FALSE(std::filesystem::exists(logs / "old-content"));
    // The switch's copy is under way: the container holds the new store.
    bool store = false;
    for (auto& entry : std::filesystem::recursive_directory_iterator(dir / "container/Database.nosync"))
        store = store || entry.path().filename() == "com.veltrane.icloud.v2.sqlite";
    EXPECT_TRUE(store);
}

TEST(SettingsRunner, ATestOfTheKeptListIsAddedByTwoTaps)
{
    // The zone set for the runners goes back when the case ends.
    test::ScopedProcessState processState;
    test::TempDir dir;
    auto device = dir / "phone";
    auto caches = device / "Applications/com.quorvel.veltrane/Library/Caches";
    std::filesystem::create_directories(caches);
    std::filesystem::copy_file(test::sourceDir() / "tests/kitnet/fixtures/testlist.json", caches / "testlist");
    auto script = dir / "script.txt";
    test::writeFile(script,
        R"(
tap Got It
tests 2
advance 1
screenshot )"
            + (dir / "test.png").string() + R"(
tap Add to my exams
advance 1
tap Add
advance 1
store
)");
    setenv("TZ", "Asia/Shanghai", 1);
    auto result = test::run(
        { test::runnerBinary(), "--device", device.string(), "--now", "2026-12-12 10:00", script.string() });
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The third entry of the fixture, as Python reads it, is the exam now stored.
    EXPECT_EQ(test::python(R"PY(
import json, sqlite3, sys
from datetime import datetime, timezone
from zoneinfo import ZoneInfo
entry = json.load(open(sys.argv[1]))[2]
when = datetime.strptime(entry["content"], "%Y-%m-%d %H:%M").replace(tzinfo=ZoneInfo("Asia/Shanghai"))
rows = sqlite3.connect(sys.argv[2]).execute("SELECT name, date FROM Exam").fetchall()
print(len(rows), rows[0][0] == entry["title"], abs(rows[0][1] - (when.timestamp() - 978307200)) < 1)
)PY",
                  { (test::sourceDir() / "tests/kitnet/fixtures/testlist.json").string(),
                      (device / "Applications/com.quorvel.veltrane/Documents/Veltrane.sqlite").string() }),
        "1 True True\n");
}

TEST(SettingsRunner, TheRegisteredSummaryTimeIsNineInTheEveningOfTheBaseDayInEveryZone)
{
    // The zone set for the runners goes back when the case ends.
    test::ScopedProcessState processState;
    // The summary time the settings screen shows and keeps unchanged is the registered one: 21:00
    // local time on the local day of the reference date.
    for (const char* zone : { "Asia/Shanghai", "America/New_York", "Pacific/Chatham", "Pacific/Pago_Pago" }) {
        SCOPED_TRACE(zone);
        test::TempDir dir;
        auto device = dir / "phone";
        auto script = dir / "script.txt";
        test::writeFile(script,
            "tap Got It\nsettings\nadvance 1\ntap Reminder times\nadvance 1\ntap Tomorrow's classes:\nspin hour "
            "0\nadvance 1\n");
        setenv("TZ", zone, 1);
        auto result = test::run(
            { test::runnerBinary(), "--device", device.string(), "--now", "2026-12-12 10:00", script.string() });
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(test::python(R"PY(
import plistlib, sys
from datetime import datetime, timezone
from zoneinfo import ZoneInfo
zone = ZoneInfo(sys.argv[2])
prefs = plistlib.load(open(sys.argv[1], "rb"))
stored = prefs["com.quorvel.veltrane.settings.notification.class.time"].replace(tzinfo=timezone.utc)
base = datetime(2001, 1, 1, tzinfo=timezone.utc).astimezone(zone).date()
expected = datetime(base.year, base.month, base.day, 21, 0, tzinfo=zone)
print(stored == expected, stored.astimezone(zone).strftime("%H:%M"))
)PY",
                      { (device / "Applications/com.quorvel.veltrane/Library/Preferences/com.quorvel.veltrane.plist")
                              .string(),
                          zone }),
            "True 21:00\n");
    }
    setenv("TZ", "UTC", 1);
}

TEST(SettingsRunner, RemindersFollowWhatTheScreensSet)
{
    // The zone set for the runners goes back when the case ends.
    test::ScopedProcessState processState;
    struct Case {
        const char* name;
        const char* commands; // on the settings screen
        const char* settings; // the same, as Python reads them
    };
    const Case cases[] = {
        { "defaults", "", "{}" },
        { "exams off", "tap 272 206\n", "{'exam': False}" },
        { "classes off, badge 2", "tap 272 162\n", "{}" },
        { "badge 1", "tap Icon badge\nadvance 1\ntap Days to top exam\nadvance 1\n", "{'badge': 1}" },
        { "lead 0", "tap Reminder times\nadvance 1\ntap Exams\nadvance 1\ntap 160 416\nadvance 1\n", "{'lead': 0}" },
        { "lead 3600",
            "tap Reminder times\nadvance 1\ntap Exams\nadvance 1\ntap 160 548\nadvance 1\ntap 160 504\nadvance 1\n",
            "{'lead': 3600}" },
        { "summary 20:00", "tap Reminder times\nadvance 1\ntap Tomorrow's classes:\nspin hour -1\n",
            "{'summary': 20}" },
    };
    setenv("TZ", "Asia/Shanghai", 1);
    for (auto& item : cases) {
        SCOPED_TRACE(item.name);
        test::TempDir dir;
        auto device = dir / "phone";
        auto caches = device / "Applications/com.quorvel.veltrane/Library/Caches";
        std::filesystem::create_directories(caches);
        // The kept test list's first entry, CET-4 on 2026-12-19 09:00, becomes the only exam.
        std::filesystem::copy_file(test::sourceDir() / "tests/kitnet/fixtures/testlist.json", caches / "testlist");
        auto script = dir / "script.txt";
        test::writeFile(script,
            std::string("tap Got It\nsettings\nadvance 1\n") + item.commands
                + "tests\nadvance 1\ntap Add to my exams\nadvance 1\ntap Add\nadvance 1\n"
                  "background\nnotifications\n");
        auto result = test::run(
            { test::runnerBinary(), "--device", device.string(), "--now", "2026-12-12 10:00", script.string() });
        ASSERT_EQ(result.exitCode, 0) << result.err;
        // When each reminder should fire, by the rules the settings describe, against what the
        // runner printed (time and kind of each note).
        EXPECT_EQ(test::python(R"PY(
import ast, re, sys
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo
zone = ZoneInfo("Asia/Shanghai")
settings = {"exam": True, "badge": 2, "lead": 600, "summary": 21}
settings.update(ast.literal_eval(sys.argv[1]))
now = datetime(2026, 12, 12, 10, 0, tzinfo=zone)
exam = datetime(2026, 12, 19, 9, 0, tzinfo=zone)
expected = []
if settings["badge"] == 1:
    day = now.date() + timedelta(days=1)
    while day < exam.date():
        expected.append((datetime(day.year, day.month, day.day, tzinfo=zone), "badge %d" % (exam.date() - day).days))
        day += timedelta(days=1)
if settings["exam"]:
    eve = exam.date() - timedelta(days=1)
    expected.append((datetime(eve.year, eve.month, eve.day, settings["summary"], tzinfo=zone), "text"))
    expected.append((exam - timedelta(seconds=settings["lead"]), "text"))
def utc(moment):
    return moment.astimezone(timezone.utc).strftime("%Y-%m-%d %H:%M:%S +0000")
want = sorted((utc(m), kind) for m, kind in expected)
got = []
for line in sys.stdin.read().splitlines():
    m = re.match(r"notification (\S+ \S+ \+0000) (.*)$", line)
    if m:
        got.append((m.group(1), m.group(2) if m.group(2).startswith("badge") else "text"))
print("same" if sorted(got) == want else "runner %s\npython %s" % (sorted(got), want))
)PY",
                      { item.settings }, result.out),
            "same\n");
    }
}
