#include "support/ScriptServer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

// The maker's other applications as a person meets them on a new phone: the More tab lists them
// from the honored information with their icons fetched, a tap on one with a store id opens its
// store sheet, and one without asks before leaving for its page.
namespace {

std::string picture(const std::string& name)
{
    return std::string(VELTRANE_BINARY_DIR) + "/more-runner-" + name + ".png";
}

} // namespace

TEST(HonoredRunner, TheMoreTabListsTheMakersAppsAndOpensTheirStore)
{
    test::TempDir dir;
    test::TempDir origin;
    std::filesystem::copy_file(test::sourceDir() / "tests/more/fixtures/honored_apps.json", origin / "honored.json");
    test::ScriptServer server { "tests/more/servers/promotion_origin.py", { origin.path().string() } };
    ASSERT_TRUE(server.isRunning());
    auto device = dir / "phone";
    // The device reaches the maker's servers through its proxy, the local origin.
    test::useHTTPProxy(device, server.port());
    test::writeFile(dir / "script.txt",
        "tap Got It\nwait-network\nadvance 1\ntap More\nadvance 1\nwait-network\nadvance 1\nscreenshot "
            + picture("honored") + "\ntree\ntap Lumen\nadvance 1\nscreenshot " + picture("honored-store")
            + "\ntree\ntap Done\nadvance 1\ntap Quay\nadvance 1\nalert\npress Visit\nadvance 1\n");
    auto result = test::run({ test::runnerBinary(), "--device", device.string(), (dir / "script.txt").string() });
    ASSERT_EQ(result.exitCode, 0) << result.err << result.out;

    // The first tree lists both applications under the view's title; the second shows the sheet.
    auto trees = test::python(R"(
import re, sys
out = sys.stdin.read()
print('Honored Apps' in out, '"Lumen"' in out, '"Quay"' in out, '"$0.99"' in out, '"FREE"' in out)
print(re.findall(r'App Store item \d+', out))
print([l for l in out.splitlines() if l.split(':')[0] in ('alert', 'button')])
)",
        {}, result.out);
    EXPECT_EQ(trees,
        "True True True True True\n['App Store item 363590051']\n['alert: Visit App Store', 'button: Cancel', "
        "'button: Visit']\n");
    // The icons came from the origin, at the phone's scale; Visit handed the page to the system.
    auto log = test::readFile(origin / "log");
    EXPECT_NE(log.find("GET http://app-cdn.quorvel.com/icons/lumen-red@2x.png"), std::string::npos) << log;
    EXPECT_NE(log.find("GET http://app-cdn.quorvel.com/icons/quay-green@2x.png"), std::string::npos) << log;
    EXPECT_EQ(test::readFile(device / "OpenedURLs.log"), "http://apps.example.invalid/quay\n");
    // The icons show: the red of Lumen's at the left of its row.
    auto red = test::python(R"(
import sys
from PIL import Image
image = Image.open(sys.argv[1]).convert('RGB')
scale = image.width // 320
print(image.getpixel((40 * scale, 140 * scale)))
)",
        { picture("honored") });
    EXPECT_EQ(red, "(208, 48, 48)\n");
}
