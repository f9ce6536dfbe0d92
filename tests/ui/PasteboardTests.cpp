/*
 * Checks two things that applications on one device share through files: pasteboards and the
 * routing of URLs by scheme. Each fixture gets its own device folder. The pasteboard cases work on
 * folders holding one file per type and a lock file, and bring in other processes to compete for
 * the lock. The router cases register schemes, open URLs and run the main run loop until the
 * handlers have been called. Python scripts play the other applications, so the file layout and
 * the locking are checked against code that does not use the library.
 */
#include "ui/Pasteboard.h"
#include "ui/URLRouter.h"

#include "ns/MainThreadChecker.h"
#include "ns/PropertyListSerialization.h"
#include "ns/Sandbox.h"
#include "support/StrictMainThread.h"
#include "support/TestEnvironment.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

class DeviceTest : public ::testing::Test {
protected:
    // The root is set before each case body, so pasteboards, schemes and inboxes of one case are
    // not seen by the next.
    void SetUp() override { ns::Sandbox::setDeviceRoot(device.path().string()); }
    test::TempDir device;
};

using PasteboardTest = DeviceTest;

// Looking up a name without permission to create it gives null and makes nothing. Once created, a
// second lookup finds the board with its persistent flag.
TEST_F(PasteboardTest, NamedPasteboardsAreFoundOnlyOnceCreated)
{
    EXPECT_EQ(ui::Pasteboard::pasteboardWithName("wechat_data", false), nullptr);
    auto made = ui::Pasteboard::pasteboardWithName("wechat_data", true);
    ASSERT_NE(made, nullptr);
    made->setPersistent(true);
    auto found = ui::Pasteboard::pasteboardWithName("wechat_data", false);
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(found->isPersistent());
    // A type that was never set gives no value, which differs from the empty data left behind by a
    // consumed record.
    EXPECT_EQ(found->dataForPasteboardType("content"), std::nullopt);
}

// The second setData removes the first type altogether. The name holds a parent-folder step, which
// must end up as part of a plain folder name.
TEST_F(PasteboardTest, SettingDataReplacesEveryTypeAndNamesStayInsideTheFolder)
{
    auto board = ui::Pasteboard::pasteboardWithName("../escape", true);
    ASSERT_NE(board, nullptr);
    ASSERT_FALSE(board->setData(ns::Data::fromString("text"), "public.text").isError());
    ASSERT_FALSE(board->setData(ns::Data::fromString("png"), "public.png").isError());
    EXPECT_EQ(board->dataForPasteboardType("public.text"), std::nullopt);
    EXPECT_EQ(board->dataForPasteboardType("public.png")->toString(), "png");
    for (auto& entry : std::filesystem::directory_iterator(device.path()))
        EXPECT_EQ(entry.path().filename(), "Pasteboards") << "nothing is written beside the pasteboards";
    // Another process reads the same file.
    auto folder = ui::Pasteboard::pasteboardsDirectory();
    // Names starting with a dot are left out, since the folder also holds files such as the lock
    // that are not types.
    auto listing = test::python("import os,sys\nfor d in sorted(os.listdir(sys.argv[1])):\n  print(d, sorted(f for f "
                                "in os.listdir(os.path.join(sys.argv[1],d)) if not f.startswith('.')))",
        { folder });
    // In "../escape" the leading dot becomes %2E and the slash %2F, while the second dot stays,
    // giving the single folder name %2E.%2Fescape.
    EXPECT_EQ(listing, "%2E.%2Fescape ['public.png']\n");
}

// The reader's function sees the data and its answer decides whether the record is emptied; the
// data is returned either way. That is why the second take still finds "record" after the refusal.
TEST_F(PasteboardTest, AReadConsumesOnlyWhatTheReaderAccepts)
{
    auto board = ui::Pasteboard::generalPasteboard();
    ASSERT_FALSE(board->setData(ns::Data::fromString("record"), "content").isError());
    auto refused = board->takeDataForPasteboardType("content", [](const ns::Data&) { return false; });
    EXPECT_EQ(refused->toString(), "record");
    auto taken = board->takeDataForPasteboardType("content", [](const ns::Data&) { return true; });
    EXPECT_EQ(taken->toString(), "record");
    EXPECT_EQ(board->dataForPasteboardType("content")->toString(), "") << "a consumed record leaves empty data";
}

// Racers in several processes, ours and Python's, try to consume one record at the same moment;
// exactly one of them gets it, round after round.
TEST_F(PasteboardTest, ConsumeOnReadHoldsAcrossProcesses)
{
    // Follows the same steps as the library's side: take an exclusive lock on .lock, read the
    // file, and if it holds data, put an empty file in its place by renaming. Reading and emptying
    // happen under one lock, so no other racer can read in between.
    constexpr const char* kPythonRacer = R"(
import fcntl, os, sys
folder, go, ready, out = sys.argv[1:5]
open(ready, 'w').close()
while not os.path.exists(go):
    pass
with open(os.path.join(folder, '.lock'), 'a+') as lock:
    fcntl.flock(lock, fcntl.LOCK_EX)
    path = os.path.join(folder, 'content')
    data = open(path, 'rb').read()
    if data:
        tmp = os.path.join(folder, '.content.py')
        open(tmp, 'wb').close()
        os.rename(tmp, path)
with open(out, 'w') as f:
    f.write('got' if data else 'none')
)";
    auto board = ui::Pasteboard::pasteboardWithName("race", true);
    auto folder = ui::Pasteboard::pasteboardsDirectory() + "/race";
    test::TempDir work;
    test::writeFile(work / "racer.py", kPythonRacer);
    // File names carry the round number, so a go file left from one round cannot start the racers
    // of the next too early.
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        ASSERT_FALSE(board->setData(ns::Data::fromString("record " + std::to_string(round)), "content").isError());
        auto go = work / ("go" + std::to_string(round));
        std::vector<pid_t> children;
        std::vector<std::filesystem::path> outputs, readies;
        // Children 0 and 2 run the Python script, 1 and 3 the library's own code, and the parent
        // joins in as the fifth racer.
        for (int racer = 0; racer < 4; ++racer) {
            auto out = work / ("out" + std::to_string(round) + "-" + std::to_string(racer));
            auto ready = work / ("ready" + std::to_string(round) + "-" + std::to_string(racer));
            outputs.push_back(out);
            readies.push_back(ready);
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                if (racer % 2 == 0) {
                    ::execl("/usr/bin/python3", "python3", (work / "racer.py").c_str(), folder.c_str(), go.c_str(),
                        ready.c_str(), out.c_str(), nullptr);
                    ::_exit(127);
                }
                // Only after this file exists does the parent count the child as ready; the child
                // then spins so that it starts with as little delay as possible.
                test::writeFile(ready, "");
                while (!std::filesystem::exists(go)) { }
                // Empty data is refused, because it means that another racer has already consumed
                // the record.
                auto taken
                    = board->takeDataForPasteboardType("content", [](const ns::Data& data) { return !data.isEmpty(); });
                test::writeFile(out, taken && !taken->isEmpty() ? "got" : "none");
                ::_exit(0);
            }
            children.push_back(pid);
        }
        // Waits for all four children before the go file is written. Otherwise an early child
        // could finish before the others had started, and there would be no race.
        for (auto& ready : readies) {
            while (!std::filesystem::exists(ready)) { }
        }
        test::writeFile(go, "");
        auto mine = board->takeDataForPasteboardType("content", [](const ns::Data& data) { return !data.isEmpty(); });
        int winners = mine && !mine->isEmpty() ? 1 : 0;
        // The children are reaped before their output files are read, so the files are complete.
        // Exit status 127 would mean that Python could not be started.
        for (auto pid : children) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        for (auto& out : outputs)
            winners += test::readFile(out) == "got" ? 1 : 0;
        EXPECT_EQ(winners, 1);
    }
}

// Another application holding a pasteboard's lock keeps the main thread only as long as a finger
// would not notice: the read gives up and the wait is reported. A worker waits for the lock to be
// let go, and reads.
TEST_F(PasteboardTest, AHeldLockKeepsTheMainThreadOnlyBrieflyAndIsReported)
{
    // Holds the lock until told to let go (or, so that a reader that never gives up ends the test
    // instead of hanging it, for 20 seconds).
    constexpr const char* kHolder = R"(
import fcntl, os, sys, time
folder, held, release = sys.argv[1:4]
with open(os.path.join(folder, '.lock'), 'a+') as lock:
    fcntl.flock(lock, fcntl.LOCK_EX)
    open(held, 'w').close()
    deadline = time.monotonic() + 20
    while not os.path.exists(release) and time.monotonic() < deadline:
        time.sleep(0.005)
)";
    // The record is written before the other process takes the lock, so there is something for the
    // blocked reads to miss and for the worker to find.
    auto board = ui::Pasteboard::generalPasteboard();
    ASSERT_FALSE(board->setData(ns::Data::fromString("record"), "content").isError());
    auto folder = ui::Pasteboard::pasteboardsDirectory() + "/general";
    test::TempDir work;
    test::writeFile(work / "holder.py", kHolder);
    auto held = work / "held";
    auto release = work / "release";
    pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::execl("/usr/bin/python3", "python3", (work / "holder.py").c_str(), folder.c_str(), held.c_str(),
            release.c_str(), nullptr);
        ::_exit(127);
    }
    // Waits until the holder says that it has the lock; without this the read below could get in
    // first and succeed.
    while (!std::filesystem::exists(held)) { }
    {
        test::StrictMainThread strict;
        // No value here means that the lock was not obtained in time, not that the type is
        // missing: the record is still in the file.
        EXPECT_EQ(board->dataForPasteboardType("content"), std::nullopt) << "the main thread gave up";
        EXPECT_TRUE(board->setData(ns::Data::fromString("other"), "content").isError());
        auto reports = ns::MainThreadChecker::reports();
        // One report for the read and one for the write, each naming the wait for a lock and the
        // folder concerned.
        ASSERT_EQ(reports.size(), 2u) << test::noMainThreadReports().message();
        for (auto& report : reports) {
            EXPECT_EQ(report.work, ns::MainThreadWork::LockWait);
            EXPECT_NE(report.what.find(folder), std::string::npos) << report.what;
        }
        // Cleared so that the check at the end sees only what happens from here on, when the wait
        // is on a worker.
        ns::MainThreadChecker::clearReports();

        std::optional<ns::Data> read;
        std::thread worker([&] { read = board->dataForPasteboardType("content"); });
        test::writeFile(release, "");
        worker.join();
        ASSERT_TRUE(read.has_value()) << "the worker waited for the lock";
        // Still "record" and not "other": the write that failed on the main thread left the file
        // as it was.
        EXPECT_EQ(read->toString(), "record");
        EXPECT_TRUE(test::noMainThreadReports());
    }
    int status = 0;
    ::waitpid(holder, &status, 0);
}

// The router is shared by the whole process, while receivers capture the locals of a case, so
// receiving is stopped after each one.
class URLRouterTest : public DeviceTest {
protected:
    void TearDown() override { ui::URLRouter::shared().stopReceiving(); }
    ns::TestEnvironment environment;
};

// A URL takes the same way whether it was opened before listening began, after it, or left by
// another process: through the inbox folder and then the main run loop.
TEST_F(URLRouterTest, URLsForThisApplicationArriveInOrderOnTheMainRunLoop)
{
    auto& router = ui::URLRouter::shared();
    EXPECT_FALSE(router.canOpenURL("wx123://x"));
    EXPECT_FALSE(router.openURL("wx123://x"));
    ASSERT_FALSE(router.registerScheme("wx123").isError());
    // Schemes are compared without regard to case, so the lower-case registration answers for
    // WX123.
    EXPECT_TRUE(router.canOpenURL("WX123://x"));
    // Opened before the application listens: kept for it.
    ASSERT_TRUE(router.openURL("wx123://first"));
    std::vector<std::string> received;
    ASSERT_FALSE(router
                     .startReceiving([&](const std::string& url, const std::string& source) {
                         received.push_back(url + " from " + source);
                     })
                     .isError());
    EXPECT_TRUE(received.empty()) << "nothing arrives inside the call";
    ASSERT_TRUE(router.openURL("wx123://second"));
    // Another process leaves one too, the way the messenger script does.
    auto inbox = ui::URLRouter::inboxDirectory(ns::Sandbox::applicationIdentifier());
    // Written under a temporary name and then renamed, so the router cannot come upon a
    // half-written file. The long row of nines in the name places it behind the two URLs opened
    // above.
    test::python("import plistlib,os,sys\n"
                 "tmp=os.path.join(sys.argv[1],'.tmp')\n"
                 "open(tmp,'wb').write(plistlib.dumps({'url':'wx123://third','sourceApplication':'com.messenger'}))\n"
                 "os.rename(tmp, os.path.join(sys.argv[1],'99999999999999999999-x.plist'))\n",
        { inbox });
    // This file cannot be read as a property list. It must neither stop the others from arriving
    // nor stay in the inbox.
    test::writeFile(std::filesystem::path(inbox) / "99999999999999999999-y.plist", "not a property list");
    ASSERT_TRUE(environment.runUntil([&] { return received.size() == 3; }));
    auto self = ns::Sandbox::applicationIdentifier();
    EXPECT_EQ(received,
        std::vector<std::string>(
            { "wx123://first from " + self, "wx123://second from " + self, "wx123://third from com.messenger" }));
    EXPECT_TRUE(std::filesystem::is_empty(inbox)) << "every URL is taken out once, the unreadable one too";
}

// Registering a scheme the device already gives this application leaves its file alone; one that
// another application took since is taken back.
TEST_F(URLRouterTest, ARegistrationIsWrittenOnlyWhenItChanges)
{
    auto& router = ui::URLRouter::shared();
    ASSERT_FALSE(router.registerScheme("vltkeep").isError());
    auto file = ui::URLRouter::schemesDirectory() + "/vltkeep.plist";
    // The inode number tells whether the file was replaced by another one, which a comparison of
    // contents would not show.
    auto inode = [&] { return test::run({ "stat", "-c", "%i", file }).out; };
    auto first = inode();
    // The other spelling means the same scheme and the same owner, so nothing has to be written.
    ASSERT_FALSE(router.registerScheme("VLTKeep").isError());
    EXPECT_EQ(inode(), first);
    // Makes another application the owner, so the next registration finds a difference and must
    // write the file.
    test::python("import plistlib,sys; plistlib.dump({'application': 'com.other'}, open(sys.argv[1], 'wb'))", { file });
    ASSERT_FALSE(router.registerScheme("vltkeep").isError());
    EXPECT_EQ(test::python("import plistlib,sys; print(plistlib.load(open(sys.argv[1],'rb')))", { file }),
        "{'application': '" + ns::Sandbox::applicationIdentifier() + "'}\n");
}

// A scheme's file may name a command instead of an application. The URL is added as the last
// argument, and the device root is passed in the environment.
TEST_F(URLRouterTest, ACommandHandlerRunsWithTheURLAndTheDevice)
{
    test::TempDir work;
    auto out = work / "opened";
    auto schemes = ui::URLRouter::schemesDirectory();
    std::filesystem::create_directories(schemes);
    ns::Dictionary entry;
    // For sh -c, the word after the script becomes $0, so the trailing "sh" fills that place and
    // the added URL arrives as $1.
    entry.set("command",
        ns::Value(ns::Array { ns::Value("/bin/sh"), ns::Value("-c"),
            ns::Value("printf '%s %s' \"$1\" \"$VELTRANE_DEVICE_ROOT\" > " + out.string()), ns::Value("sh") }));
    test::writeFile(std::filesystem::path(schemes) / "weixin.plist",
        ns::PropertyListSerialization::dataWithPropertyList(ns::Value(entry), ns::PropertyListFormat::XML)->toString());
    auto& router = ui::URLRouter::shared();
    EXPECT_TRUE(router.canOpenURL("weixin://app/wx1/"));
    ASSERT_TRUE(router.openURL("weixin://app/wx1/sendreq/?"));
    // The shell creates the output file before printf fills it, so waiting for its existence alone
    // could end too early.
    ASSERT_TRUE(environment.runUntil([&] { return std::filesystem::exists(out) && !test::readFile(out).empty(); }));
    EXPECT_EQ(test::readFile(out), "weixin://app/wx1/sendreq/? " + device.path().string());
    EXPECT_FALSE(router.openURL("not a url"));
}

// The handler is found like a registered scheme, but it is not called inside openURL: the string
// is still empty there and is filled once the run loop has had its turn.
TEST_F(URLRouterTest, TestHandlersAnswerInsideTheProcessOnALaterTurn)
{
    auto& router = ui::URLRouter::shared();
    std::string got;
    router.setHandlerForTesting("wechat", [&](const std::string& url, const std::string&) { got = url; });
    EXPECT_TRUE(router.canOpenURL("wechat://"));
    EXPECT_TRUE(router.openURL("wechat://x"));
    EXPECT_EQ(got, "");
    environment.runUntilIdle();
    EXPECT_EQ(got, "wechat://x");
}

// The device's log of opened URLs: web addresses always (the browser takes them), other schemes
// only when someone handles them.
TEST_F(URLRouterTest, TheDeviceLogsEveryURLItOpens)
{
    // Asking canOpenURL leaves nothing in the log; only the three successful openURL calls below
    // appear in it.
    auto& router = ui::URLRouter::shared();
    ASSERT_FALSE(router.registerScheme("vlt").isError());
    EXPECT_TRUE(router.canOpenURL("https://example.com/a"));
    EXPECT_TRUE(router.openURL("https://example.com/a?b=c#d"));
    EXPECT_FALSE(router.openURL("unknown-scheme://x"));
    EXPECT_FALSE(router.canOpenURL("unknown-scheme://x"));
    // The line break is logged as a space, so each URL stays on a line of its own.
    EXPECT_TRUE(router.openURL("vlt://open\nline"));
    EXPECT_TRUE(router.openURL("HTTP://example.com/"));
    EXPECT_EQ(test::readFile(ui::URLRouter::openedURLsLogPath()),
        "https://example.com/a?b=c#d\nvlt://open line\nHTTP://example.com/\n");
}

} // namespace
