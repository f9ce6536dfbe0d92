// What lies over the screen when the phone turns, driven by the runner on a new device signed in to
// Sina Weibo: the More page's promote sheet and the Weibo composer its button opens turn with the
// application's window, so they stand upright on the turned screen and inside it.
#include "AppTestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>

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

} // namespace

TEST(TurnedOverlaysRunner, ThePromoteSheetAndTheWeiboComposerTurnWithTheApplication)
{
    test::TempDir dir;
    auto device = dir / "phone";
    auto preferences = device / "Applications/com.quorvel.veltrane/Library/Preferences";
    fs::create_directories(preferences);
    test::writePlistWithPython(preferences / "com.quorvel.veltrane.plist",
        "{'QVShareServiceSinaWeiboVerified': True, 'QVShareServiceSinaWeiboAccessToken': '2.00Token', "
        "'QVShareServiceSinaWeiboUID': '1904178193', 'QVShareServiceSinaWeiboExpireTime': 4102444800}");
    auto run = [&](const std::string& script) {
        return test::run(
            { test::runnerBinary(), "--device", device.string(), "--now", "2026-03-04 10:30", "-" }, script);
    };
    // Where a finger finds the More page's heart: the untitled button furthest right on its bar.
    auto page = run("tap Got It\ntap More\nadvance 1\ntree\n");
    ASSERT_EQ(page.exitCode, 0) << page.err;
    auto heart = test::python(kAbsoluteFrames, {}, page.out);
    std::string heartCentre = test::python(R"PY(
import sys
import re
best = None
for line in sys.stdin.read().splitlines():
    # The picture a button shows is named after its frame; an untitled button has nothing else.
    parts = re.sub(r' picture <[^>]*>$', '', line).split(' ', 5)
    if parts[0] == 'UIButton' and len(parts) == 5 and float(parts[2]) < 64:
        x, y, w, h = (float(v) for v in parts[1:5])
        if best is None or x > best[0]:
            best = (x, y, w, h)
print('%g %g' % (best[0] + best[2] / 2, best[1] + best[3] / 2))
)PY",
        {}, heart);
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
