// The messenger hand-over between two new devices, each run by the runner: the application on
// device A sends the week to a chat, the messenger (a script installed on both devices) answers A
// through A's own URL scheme and shows the message on device B, whose application offers the
// timetable and adds it.
#include "AppTestSupport.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

constexpr const char* kAppID = "wx3c7e19a05bd284f6";

std::string messenger() { return (test::sourceDir() / "tests/exchange/messenger.py").string(); }

// A new device with nothing on it but the messenger, installed for the messenger's schemes.
struct NewDevice {
    explicit NewDevice(const fs::path& root)
        : root(root)
    {
        fs::create_directories(root / "URLSchemes");
        for (auto scheme : { "weixin", "wechat" })
            test::writePlistWithPython(root / "URLSchemes" / (std::string(scheme) + ".plist"),
                "{'command': ['/usr/bin/python3', '" + messenger() + "']}");
    }
    test::ProcessResult run(const fs::path& folder, const std::string& script, const char* idiom = "phone") const
    {
        return test::run(
            { "/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", folder.string(), test::runnerBinary(),
                "--device", root.string(), "--idiom", idiom, "--now", "2026-03-04 10:30", "-" },
            script);
    }
    fs::path inbox() const { return root / "URLSchemes/Inbox/com.quorvel.veltrane"; }
    std::string sql(const std::string& query) const
    {
        auto result = test::run(
            { "sqlite3", (root / "Applications/com.quorvel.veltrane/Documents/Veltrane.sqlite").string(), query });
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return result.out;
    }
    size_t waitingURLs() const
    {
        if (!fs::exists(inbox()))
            return 0;
        return size_t(std::distance(fs::directory_iterator(inbox()), fs::directory_iterator()));
    }
    fs::path root;
};

// The messenger runs detached from the runner that opened it: waits (bounded) for what it leaves.
bool eventually(const std::function<bool()>& condition)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace

TEST(MessengerRunner, AWeekSentFromOneNewDeviceIsOfferedAndAddedOnAnother)
{
    test::TempDir dir;
    fs::copy(test::sourceDir() / "samples", dir / "samples");
    NewDevice a(dir / "a");
    NewDevice b(dir / "b");

    auto sent = a.run(dir.path(), "tap Got It\nopen samples/spring-term.ivlbak\npress Add\nadvance 2\nshare wechat\n");
    ASSERT_EQ(sent.exitCode, 0) << sent.err;
    // The messenger took the record and answered through the application's own scheme, into the
    // application's inbox on device A.
    ASSERT_TRUE(eventually([&] { return fs::exists(a.root / "messenger-answers.log"); }))
        << "the messenger could not answer the application on device A";
    EXPECT_EQ(test::readFile(a.root / "messenger-answers.log"), std::string(kAppID) + "://\n");
    auto log = test::readFile(a.root / "messenger.log");
    EXPECT_NE(log.find("\"problems\": []"), std::string::npos) << log;
    EXPECT_NE(log.find("\"objectType\": \"7\""), std::string::npos) << log;
    // The application reads the answer (at the latest when it starts again): the inbox and the
    // record on the pasteboard are taken.
    auto answered = a.run(dir.path(), "store\n");
    ASSERT_EQ(answered.exitCode, 0) << answered.err;
    EXPECT_EQ(a.waitingURLs(), 0u);
    EXPECT_EQ(fs::file_size(a.root / "Pasteboards/general/content"), 0u);

    // Device B is new too: the application has been started once, as after it is installed.
    auto installed = b.run(dir.path(), "tap Got It\n");
    ASSERT_EQ(installed.exitCode, 0) << installed.err;
    auto carried = test::run({ "/usr/bin/python3", messenger(), "carry", a.root.string(), b.root.string(), kAppID });
    ASSERT_EQ(carried.exitCode, 0) << carried.err;
    ASSERT_EQ(b.waitingURLs(), 1u);
    auto added = b.run(dir.path(), "alert\npress Add\nadvance 2\n");
    ASSERT_EQ(added.exitCode, 0) << added.err;
    EXPECT_NE(added.out.find("alert: Add the timetable \"Spring term\"?"), std::string::npos) << added.out;
    EXPECT_EQ(b.waitingURLs(), 0u);
    auto courses = "SELECT name FROM Course ORDER BY name;";
    EXPECT_NE(a.sql(courses), "");
    EXPECT_EQ(b.sql(courses), a.sql(courses));
}

// The week's thumbnail that goes to the chat is a JPEG, which keeps no transparency: every day's
// column of it shows the grid's light paper, on the phone and on the pad, none of them black.
TEST(MessengerRunner, TheWeeksThumbnailShowsEveryDayColumnOnPaper)
{
    test::TempDir dir;
    fs::copy(test::sourceDir() / "samples", dir / "samples");
    for (const char* idiom : { "phone", "pad" }) {
        SCOPED_TRACE(idiom);
        NewDevice device(dir / idiom);
        auto sent = device.run(
            dir.path(), "tap Got It\nopen samples/spring-term.ivlbak\npress Add\nadvance 2\nshare wechat\n", idiom);
        ASSERT_EQ(sent.exitCode, 0) << sent.err;
        auto outbox = device.root / "messenger-outbox.plist";
        ASSERT_TRUE(eventually([&] { return fs::exists(outbox) && fs::file_size(outbox) > 0; }));
        // The share of nearly black pixels in each of 28 upright strips of the picture.
        auto strips = test::python(R"(
import io, plistlib, sys
from PIL import Image
with open(sys.argv[1], 'rb') as f:
    record = plistlib.load(f)
image = Image.open(io.BytesIO(record['thumbData']))
assert image.format == 'JPEG', image.format
image = image.convert('RGB')
w, h = image.size
pixels = image.load()
out = []
for strip in range(28):
    xs = range(strip * w // 28, (strip + 1) * w // 28)
    dark = sum(1 for x in xs for y in range(h) if max(pixels[x, y]) < 48)
    out.append(str(round(100 * dark / (len(xs) * h))))
print(' '.join(out))
)",
            { outbox.string() });
        std::istringstream percents(strips);
        int strip = 0;
        for (int percent; percents >> percent; ++strip)
            EXPECT_LT(percent, 5) << "strip " << strip << " of the thumbnail is black: " << strips;
        EXPECT_EQ(strip, 28) << strips;
    }
}
