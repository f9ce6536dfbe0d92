// The settings opened from the More page, on new devices driven by the runner: the "Show all our apps"
// switch changes the page at once (it lists the maker's applications that are not installed, and all
// of them once the switch is on), and the settings' back button leaves them on the phone and the pad.
#include "AppTestSupport.h"

#include "support/ScriptServer.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// One installed application (its scheme has a handler on the device) and one that is not.
constexpr const char* kHonored = R"({"apps": [
  {"hnd_id": "lumen", "schemes": "lumenapp://", "name": "Lumen", "name_grid": "Lumen Lamp", "desc": "A lamp",
   "url": "http://apps.example.invalid/lumen"},
  {"hnd_id": "tally", "schemes": "tallycount://", "name": "Tally", "name_grid": "Tally Counter", "desc": "Counts",
   "url": "http://apps.example.invalid/tally"}],
 "grids": [{"type": 1, "title": "From the maker", "apps": ["lumen", "tally"]}]})";

struct MoreAndSettings {
    MoreAndSettings() { test::writeFile(origin / "honored.json", kHonored); }

    // A new device of `idiom`, reaching the maker's servers through the test's server, with the
    // installed application's scheme.
    fs::path newDevice(const std::string& name)
    {
        auto root = dir / name;
        fs::create_directories(root / "URLSchemes");
        test::writePlistWithPython(root / "URLSchemes/lumenapp.plist", "{'command': ['/bin/true']}");
        test::useHTTPProxy(root, server.port());
        return root;
    }
    test::ProcessResult run(const fs::path& device, const std::string& idiom, const std::string& script) const
    {
        return test::run(
            { test::runnerBinary(), "--device", device.string(), "--idiom", idiom, "--now", "2026-03-04 10:30", "-" },
            script);
    }

    test::TempDir dir;
    test::TempDir origin;
    test::ScriptServer server { "tests/more/servers/promotion_origin.py", { origin.path().string() } };
};

// The centre, in window points, of the switch in the row that `tree` printed as "Show all our apps":
// "X Y", from the frames of the row's ancestors.
std::string switchCentre(const std::string& tree)
{
    return test::python(R"PY(
import re, sys
stack = []
row_depth = None
for line in sys.stdin.read().splitlines():
    m = re.match(r'( *)(\S+) \(([-\d.]+) ([-\d.]+); ([-\d.]+) ([-\d.]+)\)(.*)', line)
    if not m:
        continue
    depth = len(m.group(1)) // 2
    x, y, w, h = (float(m.group(i)) for i in range(3, 7))
    del stack[depth:]
    ox, oy = stack[-1] if stack else (0.0, 0.0)
    stack.append((ox + x, oy + y))
    if m.group(2) == 'UITableViewCell' and '"Show all our apps"' in m.group(7):
        row_depth = depth
    elif row_depth is not None and depth <= row_depth:
        row_depth = None
    elif row_depth is not None and m.group(2) == 'PMSwitch':
        print('%g %g' % (ox + x + w / 2, oy + y + h / 2))
        break
)PY",
        {}, tree);
}

// The last of the view trees a run printed (each starts with the same first line).
std::string lastTree(const std::string& out)
{
    auto first = out.substr(0, out.find('\n') + 1);
    auto at = out.rfind(first);
    return at == std::string::npos ? std::string() : out.substr(at);
}

} // namespace

TEST(MoreSettingsRunner, TheShowAllAppsSwitchChangesTheMorePageAtOnce)
{
    MoreAndSettings setup;
    ASSERT_TRUE(setup.server.isRunning());
    const std::string toSettings = "tap Got It\nwait-network\nadvance 1\ntap More\nadvance 1\nwait-network\nadvance 1\n"
                                   "tree\ntap Settings\nadvance 1\n";
    struct Case {
        const char* idiom;
        // From the settings back to the More page: the phone shows one at a time, the pad both.
        const char* toMore;
    };
    for (auto& c : { Case { "phone", "tap Back\nadvance 1\n" }, Case { "pad", "" } }) {
        SCOPED_TRACE(c.idiom);
        // Where a finger finds the switch, on a device of the same kind.
        auto measured = setup.run(setup.newDevice(std::string(c.idiom) + "-layout"), c.idiom, toSettings + "tree\n");
        ASSERT_EQ(measured.exitCode, 0) << measured.err;
        auto centre = switchCentre(lastTree(measured.out));
        ASSERT_FALSE(centre.empty()) << measured.out;

        auto device = setup.newDevice(c.idiom);
        auto result = setup.run(device, c.idiom, toSettings + "tap " + centre + "advance 1\n" + c.toMore + "tree\n");
        ASSERT_EQ(result.exitCode, 0) << result.err;
        auto after = lastTree(result.out);
        auto before = result.out.substr(0, result.out.size() - after.size());
        ASSERT_FALSE(before.empty()) << result.out;
        EXPECT_NE(before.find("\"Tally Counter\""), std::string::npos) << before;
        EXPECT_EQ(before.find("\"Lumen Lamp\""), std::string::npos) << before;
        EXPECT_NE(after.find("\"Tally Counter\""), std::string::npos) << after;
        EXPECT_NE(after.find("\"Lumen Lamp\""), std::string::npos) << after;
        EXPECT_NE(after.find("\"From the maker\""), std::string::npos) << after;
        // The finger reached the switch: the setting is on.
        EXPECT_EQ(test::python("import plistlib, sys; print(plistlib.load(open(sys.argv[1], 'rb')).get('"
                               "QVUserDefaultsHonorAllApps'))",
                      { (device / "Applications/com.quorvel.veltrane/Library/Preferences/com.quorvel.veltrane.plist")
                              .string() }),
            "True\n");
    }
}

// On the pad the settings show beside the More page; their back button empties that pane.
TEST(MoreSettingsRunner, BackLeavesTheSettings)
{
    MoreAndSettings setup;
    for (auto* idiom : { "phone", "pad" }) {
        SCOPED_TRACE(idiom);
        auto result = setup.run(setup.newDevice(idiom), idiom,
            "tap Got It\ntap More\nadvance 1\ntap Settings\nadvance 1\ntree\ntap Back\nadvance 1\ntree\n");
        ASSERT_EQ(result.exitCode, 0) << result.err;
        auto after = lastTree(result.out);
        auto before = result.out.substr(0, result.out.size() - after.size());
        EXPECT_NE(before.find("\"Show all our apps\""), std::string::npos) << before;
        EXPECT_EQ(after.find("\"Show all our apps\""), std::string::npos) << after;
        EXPECT_NE(after.find("\"Receive\""), std::string::npos) << after;
    }
}
