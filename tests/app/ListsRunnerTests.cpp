// The class list, the timetable list and the Today tab driven by the runner, as a person would:
// clearing asks twice and a cancel at either question keeps everything; the sample scripts play
// through on a phone and a pad and leave pictures of the screen's size.
#include "AppTestSupport.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

constexpr const char* kListsNow = "2026-03-11 18:00";

// A sample script with its files and pictures moved to absolute paths.
std::string sample(const std::string& name, const std::filesystem::path& pictures)
{
    auto script = test::readFile(test::sourceDir() / "samples" / name);
    script = std::regex_replace(
        script, std::regex("open samples/"), "open " + (test::sourceDir() / "samples").string() + "/");
    return std::regex_replace(script, std::regex("screenshot "), "screenshot " + pictures.string() + "/");
}

std::string courses(const std::filesystem::path& device)
{
    auto store = device / "Applications/com.quorvel.veltrane/Documents/Veltrane.sqlite";
    return test::run({ "sqlite3", store.string(),
                         "SELECT v.tableName, COUNT(c._pk) FROM Veltrane v LEFT JOIN Course c ON c.veltrane = v._pk "
                         "GROUP BY v._pk ORDER BY v.tableName" })
        .out;
}

std::filesystem::path sampleFeeds() { return test::sourceDir() / "samples/feeds"; }

// Whether a device keeps the sample's today-in-history feed, as Python reads the two.
std::string keptTodayFeed(const std::filesystem::path& device)
{
    return test::keptAsJSONWithoutNulls(
        (device / "Applications/com.quorvel.veltrane/Library/Caches/today.plist").string(),
        test::readFile(sampleFeeds() / "history.quorvel.com/app/ikaro/on_this_day"));
}

} // namespace

TEST(ListsByRunner, ClearingAsksTwiceAndACancelKeepsEverything)
{
    test::TempDir dir;
    auto device = dir / "phone";
    auto run = [&](const std::string& script) {
        auto result = test::run({ test::runnerBinary(), "--device", device.string(), "--now", kListsNow }, script);
        EXPECT_EQ(result.exitCode, 0) << result.err;
    };
    run("tap Got It\nopen " + (test::sourceDir() / "samples/spring-term.ivlbak").string() + "\npress Add\nadvance 2\n");
    auto before = courses(device);
    ASSERT_NE(before.find("Spring term|"), std::string::npos);
    ASSERT_EQ(before.find("Spring term|0"), std::string::npos);

    // Cancelled at the first question, then at the second.
    run("tap 42 21\ntap Clear\nadvance 1\ntap Cancel\nadvance 1\n");
    EXPECT_EQ(courses(device), before);
    run("tap 42 21\ntap Clear\nadvance 1\ntap Clear the timetable\nadvance 1\ntap Cancel\nadvance 1\n");
    EXPECT_EQ(courses(device), before);

    run("tap 42 21\ntap Clear\nadvance 1\ntap Clear the timetable\nadvance 1\ntap Clear the timetable\nadvance 1\n");
    auto after = courses(device);
    EXPECT_NE(after.find("Spring term|0\n"), std::string::npos) << after;
    EXPECT_EQ(test::run({ "sqlite3", (device / "Applications/com.quorvel.veltrane/Documents/Veltrane.sqlite").string(),
                            "SELECT COUNT(*) FROM ClassTime; SELECT COUNT(*) FROM CourseClass" })
                  .out,
        "0\n0\n");
}

TEST(ListsByRunner, SampleScriptsLeavePicturesOfTheScreen)
{
    test::TempDir dir;
    // The pictures stay in the build folder for a person to look at.
    auto pictures = std::filesystem::path(VELTRANE_BINARY_DIR) / "lists-pictures";
    std::filesystem::create_directories(pictures);
    struct Case {
        const char* script;
        const char* idiom;
        std::vector<std::string> pictures;
        const char* size;
        bool showsToday;
        const char* printed = ""; // what the script's printouts hold
    };
    const Case cases[] = {
        { "class-list.txt", "phone",
            { "class-list.png", "class-list-clear.png", "class-list-empty.png", "timetable-list.png" }, "640x1136",
            false },
        { "today.txt", "phone", { "today.png", "today-refreshed.png", "today-share.png" }, "640x1136", true },
        { "class-list-pad.txt", "pad", { "class-list-pad.png", "today-pad.png" }, "2048x1536", true },
        { "tests-tour.txt", "phone", { "test-page.png", "test-add.png", "test-ad.png" }, "640x1136", true,
            "\"name\": \"CET-4\"" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.script);
        // A new device, with the maker's feeds served from the samples' files as the README says.
        auto device = dir / (std::string(c.script) + "-device");
        auto result = test::run({ test::runnerBinary(), "--device", device.string(), "--idiom", c.idiom, "--now",
                                    kListsNow, "--feeds", sampleFeeds().string() },
            sample(c.script, pictures));
        ASSERT_EQ(result.exitCode, 0) << result.err;
        // The feeds came through the application's own downloads, at launch and from the Today tab.
        if (c.showsToday) {
            EXPECT_EQ(keptTodayFeed(device), "True\n");
        }
        EXPECT_FALSE(std::filesystem::exists(device / "NetworkState.plist")
            && test::readFile(device / "NetworkState.plist").find("127.0.0.1") != std::string::npos)
            << "the device keeps its own network settings";
        EXPECT_NE(result.out.find(c.printed), std::string::npos) << result.out;
        for (auto& picture : c.pictures) {
            SCOPED_TRACE(picture);
            auto size = test::python(
                "import sys\nfrom PIL import Image\nw, h = Image.open(sys.argv[1]).size\nprint(f'{w}x{h}')",
                { (pictures / picture).string() });
            EXPECT_EQ(size, std::string(c.size) + "\n");
        }
    }
    // The advertisement among the tests ("is_banner": 1) shows its picture, downloaded from the feeds:
    // the blue of the sample's camp picture, right of its words.
    auto banner = test::python(
        "import sys\nfrom PIL import Image\nprint(Image.open(sys.argv[1]).convert('RGB').getpixel((560, 470)))",
        { (pictures / "test-ad.png").string() });
    EXPECT_EQ(banner, "(32, 120, 180)\n");
}

// The class list leaves with a swipe from the left edge as with its back button: a short slow swipe
// slides it back, a long one shows the week again, and the list stays away when the phone turns to
// landscape and back; taken away by the landscape grid alone, it comes back.
TEST(ListsByRunner, TheEdgeSwipeTakesTheListAwayForGood)
{
    test::TempDir dir;
    auto device = dir / "phone";
    auto run = [&](const std::string& script) {
        auto result = test::run({ test::runnerBinary(), "--device", device.string(), "--now", kListsNow }, script);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return result.out;
    };
    run("tap Got It\nopen " + (test::sourceDir() / "samples/spring-term.ivlbak").string() + "\npress Add\nadvance 2\n");
    struct Case {
        const char* name;
        const char* steps;
        bool listShown;
    };
    const Case cases[] = {
        { "no swipe", "", true },
        { "short and slow", "drag 3 300 110 300 2\n", true },
        { "long", "drag 3 300 250 300 0.5\n", false },
        { "long, then turned", "drag 3 300 250 300 0.5\nrotate landscape\nadvance 1\nrotate portrait\nadvance 1\n",
            false },
        { "turned only", "rotate landscape\nadvance 1\nrotate portrait\nadvance 1\n", true },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The list's bar has a Receive button; the week screen has none.
        auto tree = run(std::string("tap 42 21\nadvance 1\n") + c.steps + "tree\n");
        EXPECT_EQ(tree.find("Receive") != std::string::npos, c.listShown) << tree;
    }
}

// The pad's week screen opens the timetable's share sheet from its left bar button, with the
// operations in their order; its Weibo button reaches the Weibo composer of a signed-in device.
TEST(ListsByRunner, ThePadsLeftButtonOpensTheTimetablesShareSheet)
{
    test::TempDir dir;
    auto device = dir / "pad";
    auto result = test::run({ test::runnerBinary(), "--device", device.string(), "--idiom", "pad", "--now", kListsNow },
        "tap Got It\nopen " + (test::sourceDir() / "samples/spring-term.ivlbak").string()
            + "\npress Add\nadvance 2\ntap Share the timetable\nadvance 1\ntree\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::vector<std::string> items;
    std::regex button(R"re(QVShareSheet(Action|Share)Button \([^)]*\) "([^"]+)")re");
    for (std::sregex_iterator it(result.out.begin(), result.out.end(), button), end; it != end; ++it)
        items.push_back((*it)[2]);
    EXPECT_EQ(items, (std::vector<std::string> { "Send", "Receive", "Weibo", "Mail", "Save to album" })) << result.out;

    // Signed in to Sina Weibo until 2100, so the composer itself shows rather than its sign-in page.
    test::python(R"(
import plistlib, sys
path = sys.argv[1]
with open(path, 'rb') as f:
    settings = plistlib.load(f)
settings.update({'QVShareServiceSinaWeiboVerified': True, 'QVShareServiceSinaWeiboAccessToken': '2.00Token',
                 'QVShareServiceSinaWeiboUID': '1904178193', 'QVShareServiceSinaWeiboExpireTime': 4102444800})
with open(path, 'wb') as f:
    plistlib.dump(settings, f, fmt=plistlib.FMT_BINARY)
)",
        { (device / "Applications/com.quorvel.veltrane/Library/Preferences/com.quorvel.veltrane.plist").string() });
    auto weibo = test::run({ test::runnerBinary(), "--device", device.string(), "--now", kListsNow },
        "tap Share the timetable\nadvance 1\ntap Weibo\nadvance 1\ntree\n");
    ASSERT_EQ(weibo.exitCode, 0) << weibo.err;
    // The composer's text is the week's summary.
    EXPECT_TRUE(
        std::regex_search(weibo.out, std::regex(R"re(UITextView \([^)]*\) ".*This week: 0 classes, 0 h 0 min\.")re")))
        << weibo.out;
}
