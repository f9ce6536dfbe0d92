#include "support/ScriptServer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

// The maker's other applications as a person meets them on a new phone: the More tab lists them
// through the honored information's blocks, once each, with their icons fetched, and a tap on one
// asks before leaving for its page.
namespace {

std::string picture(const std::string& name)
{
    return std::string(VELTRANE_BINARY_DIR) + "/more-runner-" + name + ".png";
}

// A phone whose proxy is a local origin that serves the maker's list of applications.
struct HonoredPhone {
    HonoredPhone()
    {
        std::filesystem::copy_file(
            test::sourceDir() / "tests/more/fixtures/honored_apps.json", origin / "honored.json");
        // The device reaches the maker's servers through its proxy, the local origin.
        test::useHTTPProxy(device, server.port());
    }
    // Runs the runner on the phone with `script` and the further arguments.
    test::ProcessResult run(const std::string& script, std::vector<std::string> arguments = {})
    {
        test::writeFile(dir / "script.txt", script);
        std::vector<std::string> argv { test::runnerBinary(), "--device", device.string() };
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        argv.push_back((dir / "script.txt").string());
        return test::run(argv);
    }
    test::TempDir dir;
    test::TempDir origin;
    test::ScriptServer server { "tests/more/servers/promotion_origin.py", { origin.path().string() } };
    std::filesystem::path device { dir / "phone" };
};
} // namespace

TEST(HonoredRunner, TheMoreTabListsTheMakersAppsOnceAndOpensTheirPages)
{
    HonoredPhone phone;
    ASSERT_TRUE(phone.server.isRunning());
    auto result
        = phone.run("tap Got It\nwait-network\nadvance 1\ntap More\nadvance 1\nwait-network\nadvance 1\nscreenshot "
            + picture("honored") + "\ntree\ntap 160 154\nadvance 1\nalert\npress Open\nadvance 1\n");
    ASSERT_EQ(result.exitCode, 0) << result.err << result.out;

    // The tree lists each application once, in its block's row with its price ("Free" without
    // one), and nothing else of theirs: no second list with its own "FREE".
    auto trees = test::python(R"(
import re, sys
out = sys.stdin.read()
print('Honored Apps' in out, out.count('"Lumen"'), out.count('"Quay"'), '"$0.99"' in out, '"Free"' in out, '"FREE"' in out)
print([l for l in out.splitlines() if l.split(':')[0] in ('alert', 'button')])
)",
        {}, result.out);
    EXPECT_EQ(trees, "False 1 1 True True False\n['alert: Open Link', 'button: Cancel', 'button: Open']\n");
    // The icons came from the origin, at the phone's scale; Open handed the page to the system.
    auto log = test::readFile(phone.origin / "log");
    EXPECT_NE(log.find("GET http://app-cdn.quorvel.com/icons/lumen-red@2x.png"), std::string::npos) << log;
    EXPECT_NE(log.find("GET http://app-cdn.quorvel.com/icons/quay-green@2x.png"), std::string::npos) << log;
    EXPECT_EQ(test::readFile(phone.device / "OpenedURLs.log"), "http://apps.example.invalid/lumen\n");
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

// On a Chinese phone the same rows read Chinese: an application without a price is "free" in
// Chinese, and its badge is the Chinese picture.
TEST(HonoredRunner, TheMakersAppsSpeakChineseOnAChinesePhone)
{
    HonoredPhone phone;
    ASSERT_TRUE(phone.server.isRunning());
    auto result
        = phone.run("tap 知道了\nwait-network\nadvance 1\ntap 更多\nadvance 1\nwait-network\nadvance 1\nscreenshot "
                + picture("honored-zh") + "\ntree\n",
            { "--language", "zh-Hans" });
    ASSERT_EQ(result.exitCode, 0) << result.err << result.out;
    auto trees = test::python(R"(
import re, sys
out = sys.stdin.read()
badges = sorted(set(re.findall(r'picture <([^<>:]*AppBadge[^<>:]*)(?::([^<>]+))?>', out)))
print('"免费"' in out, '"Free"' in out, badges)
)",
        {}, result.out);
    EXPECT_EQ(trees.substr(0, 11), "True False ") << trees << result.out;
    // The fixture's new and limited-free applications show their badges.
    EXPECT_NE(trees.find("'zh-Hans'"), std::string::npos) << trees;
    EXPECT_EQ(trees.find("'en'"), std::string::npos) << trees;
    EXPECT_EQ(trees.find("'')"), std::string::npos) << "a badge every language shares: " << trees;
}
