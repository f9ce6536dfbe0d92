// What lies over the screen when the phone turns, driven by the runner on a new device signed in to
// Sina Weibo: the More page's promote sheet and the Weibo composer its button opens turn with the
// application's window, so they stand upright on the turned screen and inside it.
#include "AppTestSupport.h"

#include "ns/Format.h"

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <utility>

namespace {

namespace fs = std::filesystem;

// Frames of the views `tree` printed, in window points: "CLASS X Y W H TEXT" a line, each window's
// views after its own line; the windows as "UIWindow W H".
constexpr const char* kAbsoluteFrames = R"PY(
import re, sys
stack = []
for line in sys.stdin.read().splitlines():
    m = re.match(r'( *)(\S+) \(([-\d.]+) ([-\d.]+); ([-\d.]+) ([-\d.]+)\)(.*)', line)
    if not m:
        continue
    depth = len(m.group(1)) // 2
    x, y, w, h = (float(v) for v in m.group(3, 4, 5, 6))
    del stack[depth:]
    ox, oy = stack[-1] if stack else (0.0, 0.0)
    stack.append((ox + x, oy + y))
    if depth == 0:
        print('UIWindow %g %g' % (w, h))
    else:
        print('%s %g %g %g %g%s' % (m.group(2), ox + x, oy + y, w, h, m.group(7)))
)PY";

// The last of the view trees a run printed (each starts with a window's line, the application's first).
std::string lastTree(const std::string& out)
{
    auto first = out.substr(0, out.find('\n') + 1);
    auto at = out.rfind(first);
    return at == std::string::npos ? std::string() : out.substr(at);
}

// "CLASS X Y W H" of every view the last tree shows with TEXT as its name, in window points.
std::string framesNamed(const std::string& out, const std::string& text)
{
    auto frames = test::python(kAbsoluteFrames, {}, lastTree(out));
    return test::python(R"PY(
import re, sys
for l in sys.stdin.read().splitlines():
    l = re.sub(r' picture <[^>]*>$', '', l)
    if l.endswith('"%s"' % sys.argv[1]):
        print(' '.join(l.split(' ')[:5]))
)PY",
        { text }, frames);
}

// Whether every frame of FRAMES ("CLASS X Y W H" lines) lies inside a screen of WIDTH x HEIGHT.
bool allInside(const std::string& frames, double width, double height)
{
    return test::python(R"PY(
import sys
w, h = float(sys.argv[1]), float(sys.argv[2])
ok = True
for l in sys.stdin.read().splitlines():
    x, y, fw, fh = (float(v) for v in l.split(' ')[1:5])
    ok = ok and 0 <= x and x + fw <= w and 0 <= y and y + fh <= h
print(ok)
)PY",
               { std::to_string(width), std::to_string(height) }, frames)
        == "True\n";
}

// A new device signed in to Sina Weibo.
void signInToWeibo(const fs::path& device)
{
    auto preferences = device / "Applications/com.quorvel.veltrane/Library/Preferences";
    fs::create_directories(preferences);
    test::writePlistWithPython(preferences / "com.quorvel.veltrane.plist",
        "{'QVShareServiceSinaWeiboVerified': True, 'QVShareServiceSinaWeiboAccessToken': '2.00Token', "
        "'QVShareServiceSinaWeiboUID': '1904178193', 'QVShareServiceSinaWeiboExpireTime': 4102444800}");
}

// The More page's heart in the tree a run printed, as a finger (or the screen reader) finds it: by
// its name, with a new line; nothing when no button of that name is shown.
std::string moreHeart(const std::string& out)
{
    return test::python(R"PY(
import sys
for line in sys.stdin.read().splitlines():
    if line.strip().startswith('UIButton (') and '"Recommend Veltrane"' in line:
        print('Recommend Veltrane')
        break
)PY",
        {}, lastTree(out));
}

// The More page's heart of a new phone.
constexpr const char* kMoreHeart = "tap 278 22\n";

} // namespace

// A phone turned while a sheet is open, then a button of the sheet pressed: what it opens covers the
// turned screen (a form sheet's box is a pad's), its buttons can be reached and close it, and the
// tabs answer afterwards. The Today event's share sheet asks again once the first composer closed.
TEST(TurnedOverlaysRunner, WhatASheetOpensOnATurnedPhoneCoversTheScreenAndCloses)
{
    struct Case {
        const char* name;
        std::vector<std::string> options;
        // From the first screen to the sheet whose button is pressed, in portrait.
        std::string sheet;
        const char* button;
        // The names the opened page shows; the first closes it.
        std::vector<std::string> shows;
    };
    const std::vector<std::string> atNoon = { "--now", "2026-03-04 10:30" };
    const std::vector<std::string> withFeeds
        = { "--now", "2026-03-11 18:00", "--feeds", (test::sourceDir() / "samples/feeds").string() };
    std::string promote = std::string("tap More\nadvance 1\n") + kMoreHeart + "advance 1\n";
    std::string todayEvent = "tap Today\nwait-network\nadvance 1\ntap 160 170\nadvance 1\n";
    for (auto& c : { Case { "promote sheet, Email", atNoon, promote, "Email", { "Cancel", "Send" } },
             Case { "promote sheet, Message", atNoon, promote, "Message", { "Cancel", "Send" } },
             Case { "promote sheet, Weibo signed out", atNoon, promote, "Recommend on Weibo",
                 { "Close", "Sign In to Weibo" } },
             Case { "Today's share sheet, Mail", withFeeds, todayEvent, "Mail", { "Cancel", "Send" } } }) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        // Each run on a new phone.
        auto run = [&, runs = 0](const std::string& script) mutable {
            std::vector<std::string> args
                = { test::runnerBinary(), "--device", (dir / ("phone" + std::to_string(++runs))).string() };
            args.insert(args.end(), c.options.begin(), c.options.end());
            args.push_back("-");
            return test::run(args, script);
        };
        auto open = "tap Got It\n" + c.sheet + "rotate landscape\nadvance 1\ntap " + c.button + "\nadvance 1\ntree\n";
        auto opened = run(open);
        ASSERT_EQ(opened.exitCode, 0) << opened.err;
        for (auto& name : c.shows) {
            auto frames = framesNamed(opened.out, name);
            EXPECT_FALSE(frames.empty()) << name << "\n" << lastTree(opened.out);
            EXPECT_TRUE(allInside(frames, 568, 320)) << name << ": " << frames;
        }
        // Closed by its own button, the page leaves the screen to the tabs; a second press of the
        // same sheet's button opens it again.
        auto closed = run(open + "tap " + c.shows[0] + "\nadvance 1\nrotate portrait\nadvance 1\ntap Exams\nadvance 1\n"
            + c.sheet + "tap " + c.button + "\nadvance 1\ntree\n");
        ASSERT_EQ(closed.exitCode, 0) << closed.err;
        auto again = framesNamed(closed.out, c.shows[0]);
        EXPECT_FALSE(again.empty()) << lastTree(closed.out);
        EXPECT_TRUE(allInside(again, 320, 568)) << again;
    }
}

TEST(TurnedOverlaysRunner, ThePromoteSheetAndTheWeiboComposerTurnWithTheApplication)
{
    test::TempDir dir;
    auto device = dir / "phone";
    signInToWeibo(device);
    auto run = [&](const std::string& script) {
        return test::run(
            { test::runnerBinary(), "--device", device.string(), "--now", "2026-03-04 10:30", "-" }, script);
    };
    auto page = run("tap Got It\ntap More\nadvance 1\ntree\n");
    ASSERT_EQ(page.exitCode, 0) << page.err;
    auto heartCentre = moreHeart(page.out);
    ASSERT_FALSE(heartCentre.empty()) << page.out;

    struct Case {
        const char* name;
        // From the More page to what is open when the phone turns.
        std::string open;
        // A name the open overlay shows.
        const char* shows;
    };
    for (auto& c : { Case { "the promote sheet", "tap " + heartCentre + "advance 1\n", "Rate Us" },
             Case { "the Weibo composer", "tap " + heartCentre + "advance 1\ntap Recommend on Weibo\nadvance 1\n",
                 "Send" } }) {
        SCOPED_TRACE(c.name);
        auto result = run("tap More\nadvance 1\n" + c.open + "rotate landscape\nadvance 1\ntree\n");
        ASSERT_EQ(result.exitCode, 0) << result.err;
        auto frames = test::python(kAbsoluteFrames, {}, lastTree(result.out));
        // Every window on the screen has the turned screen's shape, and what the overlay shows lies
        // upright inside it: the overlay's view at the window's top is the window's own size, and the
        // named view is wider than it is tall, inside the screen.
        EXPECT_EQ(test::python(R"PY(
import re, sys
lines = [re.sub(r' picture <[^>]*>$', '', l) for l in sys.stdin.read().splitlines()]
windows = sorted(set(l for l in lines if l.startswith('UIWindow')))
named = [l for l in lines if not l.startswith('UIWindow') and l.endswith('"%s"' % sys.argv[1])]
print(windows)
for l in named[-1:]:
    x, y, w, h = (float(v) for v in l.split(' ')[1:5])
    print(0 <= x and x + w <= 568 and 0 <= y and y + h <= 320, w > h)
)PY",
                      { c.shows }, frames),
            "['UIWindow 568 320']\nTrue True\n")
            << frames;
    }
}

// What was typed into the Weibo composer stays through turns of the device, whichever way: the
// phone's overlay and the pad's form sheet.
TEST(TurnedOverlaysRunner, WordsTypedInTheWeiboComposerStayThroughATurn)
{
    // Turns from the way the device starts: a phone upright; a pad on its side, which the More page keeps.
    using Turns = std::vector<std::string>;
    for (auto& [idiomName, turns] : { std::pair<std::string, Turns> { "phone", { "landscape", "left", "portrait" } },
             std::pair<std::string, Turns> { "pad", { "right", "left", "right" } } }) {
        // The lambdas below capture it, and clang 14 captures no structured binding.
        const std::string& idiom = idiomName;
        SCOPED_TRACE(idiom);
        test::TempDir dir;
        auto device = dir / idiom;
        signInToWeibo(device);
        auto run = [&](const std::string& script) {
            return test::run({ test::runnerBinary(), "--device", device.string(), "--idiom", idiom, "--now",
                                 "2026-03-04 10:30", "-" },
                script);
        };
        auto page = run("tap Got It\ntap More\nadvance 1\ntree\n");
        ASSERT_EQ(page.exitCode, 0) << page.err;
        auto heart = moreHeart(page.out);
        ASSERT_FALSE(heart.empty()) << page.out;
        std::string script
            = "tap More\nadvance 1\ntap " + heart + "advance 1\ntap Recommend on Weibo\nadvance 1\ntype typed 你好 😀\n";
        for (auto& turn : turns)
            script += "rotate " + turn + "\nadvance 1\ntree\n";
        auto result = run(script);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        // Each of the three trees shows the composer's text view with the words typed at its end.
        auto trees = test::python(R"PY(
import sys
out = sys.stdin.read()
views = [l for l in out.splitlines() if l.lstrip().startswith('UITextView ')]
print(len(views), all('typed 你好 😀"' in v for v in views))
)PY",
            {}, result.out);
        EXPECT_EQ(trees, "3 True\n") << result.out;
    }
}

// The pad's split view turns only to landscape, but a page that covers the screen (a composer the
// class list's share sheet opens) turns to portrait with the device. Closed there, it leaves the
// screen to the split view, which turns back: the class list and its buttons lie inside the screen
// and answer a finger, and a later turn either way leaves them there.
TEST(TurnedOverlaysRunner, APadTurnedUnderAComposerKeepsTheClassListOnTheScreen)
{
    test::TempDir dir;
    auto result = test::run({ test::runnerBinary(), "--device", (dir / "pad").string(), "--idiom", "pad", "--now",
                                "2026-03-04 10:30", "--keep-going", "-" },
        "tap Got It\nopen " + (test::sourceDir() / "samples/spring-term.ivlbak").string()
            + "\npress Add\nadvance 2\ntap Class list\nadvance 1\ntap Share\nadvance 1\ntap Mail\nadvance 1\n"
              "rotate portrait\nadvance 1\ntap Cancel\nadvance 1\ntree\n"
              "rotate portrait\nadvance 1\nrotate landscape\nadvance 1\ntree\ntap Clear\nadvance 1\nalert\n");
    EXPECT_EQ(result.err.find("tap:"), std::string::npos) << result.err;
    // What each tree showed: the run up to the second tree ends with the first.
    auto second = result.out.find(result.out.substr(0, result.out.find('\n') + 1), 1);
    const std::pair<const char*, std::string> trees[]
        = { { "closed in portrait", result.out.substr(0, second) }, { "then turned both ways", result.out } };
    for (auto& [name, out] : trees) {
        SCOPED_TRACE(name);
        auto tree = test::python(kAbsoluteFrames, {}, lastTree(out));
        double width = 0, height = 0;
        ASSERT_EQ(std::sscanf(tree.c_str(), "UIWindow %lf %lf", &width, &height), 2) << tree;
        EXPECT_GT(width, height) << "the split view stays in landscape";
        for (auto text : { "Clear", "Share", "Receive", "Class list" }) {
            auto frames = framesNamed(out, text);
            EXPECT_FALSE(frames.empty()) << text << "\n" << lastTree(out);
            EXPECT_TRUE(allInside(frames, width, height)) << text << ": " << frames;
        }
        // The list runs down to the foot of the screen, as before the turn.
        auto foot = test::python(R"PY(
import sys
feet = [float(v[2]) + float(v[4]) for v in (l.split(' ') for l in sys.stdin.read().splitlines()) if v[0] == 'UITableView']
print('%g' % max(feet) if feet else 'no list')
)PY",
            {}, tree);
        EXPECT_EQ(foot, ns::format("%g\n", height)) << tree;
    }
    // The tap on Clear reached it: it asks whether to clear the timetable.
    EXPECT_NE(result.out.find("\nalert: Clear the timetable?\n"), std::string::npos) << result.out;
}
