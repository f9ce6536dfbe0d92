// A deletion that the store cannot save, driven by the runner as a person does it: the timetable
// comes back whole, and so does everything that hung on it being the current one (the week's
// title, every class reminder, the choice kept in the preferences).
#include "AppTestSupport.h"

#include "support/TestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <sqlite3.h>
#include <sstream>

namespace faileddelete {

constexpr const char* kNow = "2026-03-11 10:00";

std::filesystem::path appFolder(const std::filesystem::path& device)
{
    return device / "Applications/com.quorvel.veltrane";
}

test::ProcessResult runRunner(const std::filesystem::path& device, const std::string& script)
{
    return test::run(
        { "env", "TZ=UTC", test::runnerBinary(), "--device", device.string(), "--now", kNow, "-" }, script);
}

// The lines of the runner's "notifications" that remind of a class or of tomorrow's classes.
size_t classReminders(const std::string& out)
{
    size_t count = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        count += line.starts_with("notification ") && line.find(" badge ") == std::string::npos;
    return count;
}

// The week screen's title, as the last printout of the view tree shows it.
std::string weekTitle(const std::string& out)
{
    static const std::regex title(R"RE(UIButton \([^)]*\) "([^"]*)" picture <BackgroundHeadVeltrane>)RE");
    std::string last;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), title); it != std::sregex_iterator(); ++it)
        last = (*it)[1];
    return last;
}

std::string keptChoice(const std::filesystem::path& device)
{
    return test::python(
        "import plistlib, sys; print(plistlib.load(open(sys.argv[1], 'rb')).get('VeltraneCurrentVeltraneIDKey'))",
        { (appFolder(device) / "Library/Preferences/com.quorvel.veltrane.plist").string() });
}

// Another program holds the timetable store while the person deletes the current timetable from the
// list of timetables: the save fails, the person is told, and the timetable is current again.
TEST(FailedDeleteRunner, ATimetableWhoseDeletionFailedIsCurrentAgain)
{
    test::TempDir dir;
    auto device = dir / "phone";
    auto added = runRunner(device,
        "tap Got It\nopen " + (test::sourceDir() / "samples/spring-term.ivlbak").string() + "\npress Add\nadvance 2\n");
    ASSERT_EQ(added.exitCode, 0) << added.err;
    test::python(R"(
import plistlib, sys
with open(sys.argv[1], 'rb') as f:
    settings = plistlib.load(f)
settings['com.quorvel.veltrane.settings.notification.class'] = True
with open(sys.argv[1], 'wb') as f:
    plistlib.dump(settings, f, fmt=plistlib.FMT_BINARY)
)",
        { (appFolder(device) / "Library/Preferences/com.quorvel.veltrane.plist").string() });
    auto store = appFolder(device) / "Documents/Veltrane.sqlite";
    auto spring
        = test::run({ "sqlite3", store.string(), "SELECT tableID FROM Veltrane WHERE tableName = 'Spring term'" });
    ASSERT_FALSE(spring.out.empty());
    ASSERT_EQ(keptChoice(device), spring.out);

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(store.c_str(), &other), SQLITE_OK);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> guard(other, sqlite3_close);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    auto deleted = runRunner(device,
        "background\nnotifications\nforeground\nadvance 1\ntree\n"
        // The week's title opens the list of timetables; a swipe shows the row's Delete button.
        "tap Spring term\nadvance 1\ndrag 250 150 80 150\ntap Delete\npress Delete\npress Delete\nadvance 1\n"
        "alert\npress OK\nadvance 1\ntree\nbackground\nnotifications\nforeground\n");
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(deleted.exitCode, 0) << deleted.err;
    auto told = deleted.out.find("alert: The change could not be saved\n");
    ASSERT_NE(told, std::string::npos) << deleted.out;
    auto before = deleted.out.substr(0, told);
    auto after = deleted.out.substr(told);
    ASSERT_EQ(weekTitle(before), "Spring term");
    ASSERT_GT(classReminders(before), 0u);
    EXPECT_EQ(weekTitle(after), "Spring term");
    EXPECT_EQ(classReminders(after), classReminders(before));
    EXPECT_EQ(test::run({ "sqlite3", store.string(), "SELECT tableName FROM Veltrane" }).out, "Spring term\n");
    EXPECT_EQ(keptChoice(device), spring.out);

    // The next launch finds it current, with its reminders.
    auto relaunched = runRunner(device, "tree\nbackground\nnotifications\n");
    ASSERT_EQ(relaunched.exitCode, 0) << relaunched.err;
    EXPECT_EQ(weekTitle(relaunched.out), "Spring term");
    EXPECT_EQ(classReminders(relaunched.out), classReminders(before));
}

} // namespace faileddelete
