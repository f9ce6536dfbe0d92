// The runner shows what a person sees and does what a finger does: it waits for every download,
// draws the whole week grid, turns pages from anywhere on them, types line breaks, draws the
// keyboard and opens the phone's own share sheet.
#include "AppTestSupport.h"

#include "support/ScriptServer.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// A phone in a fresh folder, run from a folder holding the samples, in China Standard Time (the
// sample timetable's classes lie where the scripts tap there).
struct Phone {
    test::TempDir dir;
    fs::path device() const { return dir / "phone"; }
    fs::path picture(const std::string& name) const { return dir / (name + ".png"); }

    Phone() { fs::copy(test::sourceDir() / "samples", dir / "samples"); }

    test::ProcessResult run(const std::string& script)
    {
        test::writeFile(dir / "script.txt", script);
        return test::run({ "/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", dir.path().string(),
            "/usr/bin/env", "TZ=Asia/Shanghai", test::runnerBinary(), "--device", device().string(), "--now",
            "2026-03-04 10:30", "script.txt" });
    }
};

const std::string kSpringTerm = "tap Got It\nopen samples/spring-term.ivlbak\npress Add\nadvance 2\n";

} // namespace

// A cover picture of the kept test list comes through the kit's downloads, from a server that
// answers after three seconds: wait-network lasts until the picture has been kept in the cache,
// before the script (and the runner) ends. The server is the device's proxy too: the feeds the
// application asks for at launch end at once, whatever the computer's name lookups do.
TEST(RunnerSight, WaitNetworkWaitsForTheKitsDownloads)
{
    Phone phone;
    test::TempDir logs;
    test::ScriptServer server { "tests/app/servers/slow_picture.py", { "3", (logs / "requests.log").string() } };
    ASSERT_TRUE(server.isRunning());
    test::useHTTPProxy(phone.device(), server.port());
    auto caches = phone.device() / "Applications/com.quorvel.veltrane/Library/Caches";
    fs::create_directories(caches);
    test::writeFile(caches / "testlist",
        R"([{"title": "CET-4", "content": "2026-12-19 09:00", "is_banner": false, "cover": ")" + server.url("/cet.png")
            + R"(", "cover_hd": ")" + server.url("/cet@2x.png") + "\"}]");
    auto result = phone.run("tap Got It\ntests\nadvance 1\nwait-network 20\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(test::readFile(logs / "requests.log"), "GET /cet@2x.png\n");
    // The kept entry is a keyed archive holding the picture: the server's green.
    auto kept = test::python(R"(
import glob, io, plistlib, sys
from PIL import Image
entries = glob.glob(sys.argv[1] + '/veltrane/*cet@2x.png')
for path in entries:
    objects = plistlib.load(open(path, 'rb'))['$objects']
    pictures = [o for o in objects if isinstance(o, bytes) and o.startswith(b'\x89PNG')]
    print([Image.open(io.BytesIO(p)).convert('RGB').getpixel((10, 10)) for p in pictures])
print(len(entries))
)",
        { caches.string() });
    EXPECT_EQ(kept, "[(32, 192, 96)]\n1\n");
}

// The return key typed as "\n": in the course editor's name field it ends the name and adds the
// first class, as the key does; in a text view it starts a new line.
TEST(RunnerSight, TypeTakesTheReturnKey)
{
    Phone phone;
    auto editor = phone.run("tap Got It\ntap Add course\nadvance 1\ntype Calculus\\n\ntap Save\nstore\n");
    ASSERT_EQ(editor.exitCode, 0) << editor.err;
    EXPECT_EQ(test::python(R"(
import json, sys
courses = json.loads(sys.stdin.read())['defaultCourses']
print([(c['name'], len(c['classes'])) for c in courses])
)",
                  {}, editor.out),
        "[('Calculus', 5)]\n");

    // Signed in to Sina Weibo until 2100: the share opens the composer, its text view being edited.
    auto preferences = phone.device() / "Applications/com.quorvel.veltrane/Library/Preferences";
    fs::create_directories(preferences);
    test::writePlistWithPython(preferences / "com.quorvel.veltrane.plist",
        "{'QVShareServiceSinaWeiboVerified': True, 'QVShareServiceSinaWeiboAccessToken': '2.00Token', "
        "'QVShareServiceSinaWeiboUID': '1904178193', 'QVShareServiceSinaWeiboExpireTime': 4102444800}");
    auto composer = phone.run("kitshare weibo First line\nadvance 1\ntype \\nSecond line\\\\\\n\\nafter a gap\ntree\n");
    ASSERT_EQ(composer.exitCode, 0) << composer.err;
    EXPECT_NE(composer.out.find("UITextView"), std::string::npos) << composer.out;
    EXPECT_NE(composer.out.find("\"First line\\nSecond line\\\\n\\nafter a gap\""), std::string::npos) << composer.out;
}

// The grid picture is the grid as the screen shows it, every column included: where the screen
// shows a part of the grid (below the header's shadow), the picture has the same pixels.
TEST(RunnerSight, TheGridPictureShowsEveryColumnAsTheScreenDoes)
{
    Phone phone;
    auto result = phone.run(kSpringTerm + "grid " + phone.picture("grid").string() + "\nscreenshot "
        + phone.picture("week").string() + "\ntree\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    auto compared = test::python(R"(
import re, sys
from PIL import Image, ImageChops
tree = sys.stdin.read()
frame = lambda name: [float(v) for v in re.search(name + r' \(([-\d.]+) ([-\d.]+); ([-\d.]+) ([-\d.]+)\)', tree).groups()]
week = frame(r'\n      UIView')  # the week screen's area below the navigation bar
scroll, header, side = frame('UIScrollView'), frame('VeltraneHeaderView'), frame('VeltraneSideView')
offset = (-header[0], scroll[1] - side[1])
grid, screen = Image.open(sys.argv[1]).convert('RGB'), Image.open(sys.argv[2]).convert('RGB')
print(grid.size)
s = 2
left, top = (week[0] + scroll[0]) * s, (week[1] + scroll[1]) * s
shown = screen.crop((int(left), int(top) + 20, int(left + scroll[2] * s), int(top + scroll[3] * s)))
part = grid.crop((int(offset[0] * s), int(offset[1] * s) + 20, int((offset[0] + scroll[2]) * s),
                  int((offset[1] + scroll[3]) * s)))
print(ImageChops.difference(shown, part).getbbox())
)",
        { phone.picture("grid").string(), phone.picture("week").string() }, result.out);
    EXPECT_EQ(compared, "(1260, 1020)\nNone\n");
}

// A drag across a course page turns to the next course wherever the finger starts: on the card
// as on the strip at the page's foot. The page shown is the one whose course Delete removes.
TEST(RunnerSight, ADragTurnsCoursePagesFromAnywhereOnThePage)
{
    struct Case {
        const char* name;
        const char* drag;
        const char* kept;
    } cases[] = {
        { "no drag", "", "History" },
        { "from the card", "drag 250 250 60 250\n", "Algebra" },
        { "from the foot strip", "drag 250 530 60 530\n", "Algebra" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Phone phone;
        // Tuesday's first class on the grid: Algebra's page.
        auto result = phone.run(kSpringTerm + "tap 100 395\nadvance 1\n" + c.drag
            + "tap Delete\nadvance 1\ntap Delete course\nadvance 1\nstore\n");
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(test::python(R"(
import json, sys
print(*[c['name'] for t in json.loads(sys.stdin.read())['timetables'] for c in t['courses']])
)",
                      {}, result.out),
            std::string(c.kept) + "\n");
    }
}

// While a field is edited the keyboard covers the foot of the screen, as on the device: a band of
// the keyboard's height shows keys (no one flat colour), much of it in colours found nowhere above. Once editing ends
// the band shows the screen again.
TEST(RunnerSight, TheScreenshotShowsTheKeyboardWhileAFieldIsEdited)
{
    Phone phone;
    auto result = phone.run("tap Got It\ntap Add course\nadvance 1\nscreenshot " + phone.picture("editing").string()
        + "\ntap Discard\nadvance 1\nscreenshot " + phone.picture("done").string() + "\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(apptest::keyboardShows({ phone.picture("editing").string(), phone.picture("done").string() }),
        (std::vector<bool> { true, false }));
}

// On the phone the week's share sheet rises from the foot of the screen, across its width, and its
// buttons act: Mail opens the mail composer.
TEST(RunnerSight, TheShareSheetOfThePhoneIsThePhones)
{
    Phone phone;
    fs::create_directories(phone.device());
    test::writePlistWithPython(
        phone.device() / "device.plist", "{'name': 'Lin', 'idiom': 'phone', 'capabilities': ['mail']}");
    auto result = phone.run(kSpringTerm + "share sheet\nadvance 1\ntree\ntap Mail\nadvance 1\ncomposer\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("QVShareSheet (0 "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("; 320 "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("[Mail] subject: "), std::string::npos) << result.out;
}

// The work a tap starts runs in the tap's own turn of the main thread: the share sheet's Mail
// button builds the composer with the picture of the week there, and `figures` counts it as a turn
// (an idle screen's turns take no measurable time).
TEST(RunnerSight, FiguresCountTheWorkOfATap)
{
    Phone phone;
    fs::create_directories(phone.device());
    test::writePlistWithPython(
        phone.device() / "device.plist", "{'name': 'Lin', 'idiom': 'phone', 'capabilities': ['mail']}");
    auto result = phone.run(kSpringTerm + "share sheet\nadvance 1\nfigures\ntap Mail\nfigures\ncomposer\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    ASSERT_NE(result.out.find("[Mail] subject: "), std::string::npos) << result.out;
    auto tapFigures = result.out.substr(result.out.rfind("longest turn "));
    EXPECT_EQ(tapFigures.find("longest turn 0.000 s"), std::string::npos) << tapFigures;
    EXPECT_EQ(tapFigures.find("main-thread processor time 0.000 s"), std::string::npos) << tapFigures;
}

// A finger reaches only what lies on top: while the share sheet covers the screen, a tap on a
// button under it fails and names the view on top at the button's place; once the sheet is gone
// the same tap works.
TEST(RunnerSight, ATapOnACoveredButtonNamesTheViewOnTop)
{
    struct Case {
        const char* button;
        const char* onTop; // the start of the view's description
    } cases[] = {
        { "Exams", "UIButton \"Cancel\" at (" }, // the tab under the sheet's Cancel button
        { "Spring term", "UIButton at (0 0; 320 568)" }, // the title under the dimmed screen
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.button);
        Phone phone;
        auto covered = phone.run(kSpringTerm + "share sheet\nadvance 1\ntap " + c.button + "\n");
        EXPECT_EQ(covered.exitCode, 1) << covered.err;
        EXPECT_NE(
            covered.err.find("tap: \"" + std::string(c.button) + "\" is covered by " + c.onTop), std::string::npos)
            << covered.err;
        Phone uncovered;
        auto result
            = uncovered.run(kSpringTerm + "share sheet\nadvance 1\ntap Cancel\nadvance 1\ntap " + c.button + "\n");
        EXPECT_EQ(result.exitCode, 0) << result.err;
    }
}
