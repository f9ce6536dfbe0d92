// The shells' chrome as a person sees it, driven by the runner on a phone and a pad: the bars stay
// where they belong after pushes, pops and turns, no black band shows where a pane or bar should be,
// a bar's buttons answer where they are drawn, and pushed pages swipe back.
#include "AppTestSupport.h"

#include "support/Picture.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

constexpr const char* kNow = "2026-03-11 18:00";

// A device of one idiom in a fresh folder; each run plays a script on it and may leave pictures.
struct Device {
    explicit Device(const char* idiom)
        : idiom(idiom)
    {
    }
    fs::path picture(const std::string& name) const { return dir / (name + ".png"); }

    test::ProcessResult run(const std::string& script)
    {
        std::string text;
        for (size_t start = 0; start < script.size();) {
            auto end = script.find('\n', start);
            auto line = script.substr(start, end - start);
            if (line.rfind("screenshot ", 0) == 0)
                line = "screenshot " + picture(line.substr(11)).string();
            text += line + "\n";
            start = end == std::string::npos ? script.size() : end + 1;
        }
        return test::run(
            { test::runnerBinary(), "--device", (dir / "device").string(), "--idiom", idiom, "--now", kNow }, text);
    }

    test::TempDir dir;
    const char* idiom;
};

// The box of a rectangle in points, in pixels of a picture `pixelWidth` wide whose screen is
// `pointWidth` points wide (rounded as Python rounds).
struct PixelBox {
    int64_t x0, y0, x1, y1;
};
PixelBox pixelBox(uint32_t pixelWidth, double pointWidth, double x, double y, double width, double height)
{
    double scale = pixelWidth / pointWidth;
    auto at = [&](double v) { return int64_t(std::nearbyint(v * scale)); };
    return { at(x), at(y), at(x + width), at(y + height) };
}

// How many pixels of a picture's rectangle (in points; the picture is at the device's scale) are black
// or nearly (no channel above 30 of 255).
int blackPixels(const fs::path& path, double x, double y, double width, double height)
{
    test::Picture picture(path);
    EXPECT_FALSE(picture.empty()) << path << ": " << picture.error();
    auto box
        = pixelBox(picture.width(), path.string().find("pad") != std::string::npos ? 1024 : 320, x, y, width, height);
    return int(picture.countIn(box.x0, box.y0, box.x1, box.y1, [](test::RGB p) {
        return std::max({ p.red, p.green, p.blue }) < 30;
    }));
}

// The size (in pixels) of the box around the pixels of a picture that have one colour, give or take.
std::string boxOfColour(const fs::path& path, int red, int green, int blue)
{
    test::Picture picture(path);
    EXPECT_FALSE(picture.empty()) << path << ": " << picture.error();
    int64_t left = INT64_MAX, top = INT64_MAX, right = -1, bottom = -1;
    for (int64_t y = 0; y < int64_t(picture.height()); ++y) {
        for (int64_t x = 0; x < int64_t(picture.width()); ++x) {
            auto p = picture.at(x, y);
            if (std::abs(p.red - red) <= 6 && std::abs(p.green - green) <= 6 && std::abs(p.blue - blue) <= 6) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    }
    if (right < 0)
        return "none";
    return std::to_string(right - left + 1) + " " + std::to_string(bottom - top + 1);
}

} // namespace

// More → Settings → Back: the shell's bar is laid out again at the foot of the screen with the tab
// right down to it, so no black shows below the bar or between it and the page.
TEST(ChromeByRunner, ThePhonesTabBarStaysAtTheFootAfterAPushAndAPop)
{
    Device phone("phone");
    auto result = phone.run("tap Got It\ntap More\nadvance 1\ntap Settings\nadvance 1\ntap Back\nadvance 1\n"
                            "screenshot back\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(blackPixels(phone.picture("back"), 0, 568 - 6, 320, 6), 0) << "below the bar";
    EXPECT_EQ(blackPixels(phone.picture("back"), 0, 568 - 50, 320, 6), 0) << "above the bar";
}

// Turned sideways while the class list shows, the phone shows the week alone: the shell's bar goes
// with the list, and comes back upright.
TEST(ChromeByRunner, ThePhoneTurnedFromTheClassListShowsTheWeekWithoutTheTabBar)
{
    Device phone("phone");
    auto result = phone.run("tap Got It\ntap 31 22\nadvance 1\nscreenshot list\nrotate landscape\nadvance 1\n"
                            "screenshot sideways\nrotate portrait\nadvance 1\nscreenshot upright\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The unlit tabs' colour, drawn by the shell's bar only.
    auto bar = [&](const char* name) { return boxOfColour(phone.picture(name), 38, 46, 43); };
    ASSERT_NE(bar("list"), "none") << "the bar shows under the list";
    EXPECT_EQ(bar("sideways"), "none");
    EXPECT_NE(bar("upright"), "none");
}

// On the pad no tab leaves a black band along the top of the detail pane or above the tab strip
// (where the status bar lies), and each tab turns the screen either way round.
// How many pixels of a rectangle (in points of the pad's landscape screen) differ between two pictures.
int differingPixels(const fs::path& first, const fs::path& second, double x, double y, double width, double height)
{
    test::Picture a(first), b(second);
    EXPECT_FALSE(a.empty()) << first << ": " << a.error();
    EXPECT_FALSE(b.empty()) << second << ": " << b.error();
    auto box = pixelBox(a.width(), 1024, x, y, width, height);
    int differing = 0;
    for (int64_t row = box.y0; row < box.y1; ++row) {
        for (int64_t column = box.x0; column < box.x1; ++column)
            differing += a.at(column, row) != b.at(column, row);
    }
    return differing;
}

TEST(ChromeByRunner, ThePadsPanesHaveNoBlackBandAndTurnBothWaysOnEveryTab)
{
    struct Tab {
        const char* button;
        double paneX; // where the detail pane starts
    };
    const Tab tabs[]
        = { { "Timetable", 69 }, { "Class list", 546 }, { "Exams", 546 }, { "Today", 546 }, { "More", 546 } };
    Device pad("pad");
    ASSERT_EQ(pad.run("tap Got It\nadvance 1\n").exitCode, 0);
    for (auto& tab : tabs) {
        SCOPED_TRACE(tab.button);
        auto name = std::string("pad-") + tab.button;
        auto result = pad.run(std::string("tap ") + tab.button + "\nadvance 1\nscreenshot " + name
            + "\nrotate right\nadvance 1\nscreenshot " + name + "-right\nrotate left\nadvance 1\nscreenshot " + name
            + "-left\n");
        ASSERT_EQ(result.exitCode, 0) << result.err;
        for (auto* picture : { "", "-right", "-left" }) {
            EXPECT_EQ(blackPixels(pad.picture(name + picture), tab.paneX, 0, 1024 - tab.paneX, 12), 0) << picture;
            EXPECT_EQ(blackPixels(pad.picture(name + picture), 0, 0, 69, 20), 0) << picture << ": above the strip";
        }
        // The seam between the panes (the master pane's shadow) looks the same before and after the turns.
        for (auto* picture : { "-right", "-left" })
            EXPECT_EQ(differingPixels(pad.picture(name), pad.picture(name + picture), tab.paneX - 8, 100, 16, 600), 0)
                << picture << ": the seam";
    }
}

// The pad's tips bar (shown from the second launch on) lies across the foot of the landscape window,
// upright, whichever way the pad is turned.
TEST(ChromeByRunner, ThePadsTipsBarIsUprightInLandscape)
{
    Device pad("pad");
    ASSERT_EQ(pad.run("tap Got It\n").exitCode, 0);
    auto result = pad.run("advance 1\nscreenshot left\nrotate right\nadvance 1\nscreenshot right\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    for (auto* name : { "left", "right" }) {
        SCOPED_TRACE(name);
        auto box = boxOfColour(pad.picture(name), 255, 242, 178);
        ASSERT_NE(box, "none");
        int width = std::stoi(box), height = std::stoi(box.substr(box.find(' ') + 1));
        EXPECT_GT(width, 3 * height) << box;
    }
}

// With an exam in the list the title control of the Exams tab keeps clear of the "+": a tap anywhere
// on the drawn "+" opens the exam editor, on the phone and on the pad, instead of switching lists.
TEST(ChromeByRunner, TheExamsAddButtonAnswersWhereItIsDrawn)
{
    struct Case {
        const char* idiom;
        const char* addFirstExam; // the button of the empty list
        std::vector<std::pair<int, int>> points;
    };
    const Case cases[] = {
        { "phone", "Add exam", { { 278, 22 }, { 295, 22 }, { 312, 22 } } },
        { "pad", "Add exam", { { 470, 31 }, { 500, 31 }, { 525, 31 } } },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.idiom);
        Device device(c.idiom);
        auto added = device.run(std::string("tap Got It\ntap Exams\nadvance 1\ntap ") + c.addFirstExam
            + "\nadvance 1\ntap Exam name\ntype Linear Algebra\ntap Save\nadvance 1\n");
        ASSERT_EQ(added.exitCode, 0) << added.err;
        for (auto [x, y] : c.points) {
            SCOPED_TRACE(x);
            auto result = device.run(
                "tap Exams\nadvance 1\ntap " + std::to_string(x) + " " + std::to_string(y) + "\nadvance 1\ntree\n");
            ASSERT_EQ(result.exitCode, 0) << result.err;
            EXPECT_NE(result.out.find("\"Exam name\""), std::string::npos) << "no exam editor after the tap";
        }
    }
}

// A page pushed on the Exams or the More tab swipes back to the tab's list from the left edge.
TEST(ChromeByRunner, PagesPushedOnTheExamsAndMoreTabsSwipeBack)
{
    struct Case {
        const char* name;
        const char* open;
        const char* onPage; // a text the page shows, which the list does not
    };
    const Case cases[] = {
        { "settings", "tap More\nadvance 1\ntap Settings\nadvance 1\n", "Reminder times" },
        { "an exam's page",
            "tap Exams\nadvance 1\ntap Add exam\nadvance 1\ntap Exam name\ntype Linear Algebra\n"
            "tap Save\nadvance 1\ntap 160 238\nadvance 1\n",
            "\"Share\"" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device phone("phone");
        auto result = phone.run(std::string("tap Got It\n") + c.open + "tree\ndrag 2 300 300 300\nadvance 1\ntree\n");
        ASSERT_EQ(result.exitCode, 0) << result.err;
        // The two view trees, before the swipe and after it.
        auto second = result.out.find("UIWindow", 1);
        ASSERT_NE(second, std::string::npos);
        auto before = result.out.substr(0, second), after = result.out.substr(second);
        ASSERT_NE(before.find(c.onPage), std::string::npos) << before;
        EXPECT_EQ(after.find(c.onPage), std::string::npos) << "the page stays after the swipe";
    }
}

// A kit screen pushed on the phone's More tab shows in the application's bar: the application's
// back button pulled to the edge, and a white title on the header picture.
TEST(ChromeByRunner, KitScreensShowTheApplicationsButtonsAndWhiteTitles)
{
    Device phone("phone");
    auto result = phone.run("tap Got It\ntap More\nadvance 1\ntap Weibo\nadvance 1\nscreenshot follow\ntree\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("UIButton (5 6; 63 31) \"Back\""), std::string::npos) << result.out;
    test::Picture follow(phone.picture("follow"));
    ASSERT_FALSE(follow.empty()) << follow.error();
    int64_t scale = follow.width() / 320;
    auto white = follow.countIn(80 * scale, 8 * scale, 300 * scale, 36 * scale, [](test::RGB p) {
        return std::min({ p.red, p.green, p.blue }) > 235;
    });
    auto dark = follow.countIn(80 * scale, 8 * scale, 300 * scale, 36 * scale, [](test::RGB p) {
        return std::max({ p.red, p.green, p.blue }) < 60;
    });
    auto title = std::string(white > 100 ? "True" : "False") + " " + std::to_string(dark);
    EXPECT_EQ(title, "True 0") << "white title pixels, dark ones";
}

// On the pad the course editor shows in a form sheet: once its name is typed and the return key
// ends the editing, the keyboard is gone from the screen, as it goes on the phone.
TEST(ChromeByRunner, TheKeyboardGoesWhenTheEditingInAFormSheetEnds)
{
    Device pad("pad");
    auto result = pad.run("tap Got It\nadvance 1\ntap Add course\nadvance 1\ntap Course name\nadvance 1\n"
                          "screenshot pad-editing\ntype Algebra\\n\nadvance 1\nscreenshot pad-typed\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(apptest::keyboardShows({ pad.picture("pad-editing").string(), pad.picture("pad-typed").string() }),
        (std::vector<bool> { true, false }));
}
