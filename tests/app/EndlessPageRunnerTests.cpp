// The in-app browser of a test page's link, opened in the runner with a finger, on pages that never
// end: one that comes as fast as it is read and one that trickles. Each load ends within the
// browser's bounds, the application stays within the memory bound with its main thread free, and
// the page shown before stays shown and usable.
#include "RunnerFigures.h"
#include "dev/WebResourceNetworkLoader.h"
#include "support/ScriptServer.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The `tree`s of a runner's output, each from its window's line on (the application has one
// window).
std::vector<std::string> treesOf(const std::string& out)
{
    std::istringstream lines(out);
    std::vector<std::string> trees;
    bool inTree = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("UIWindow "))
            trees.emplace_back();
        inTree = line.starts_with("UIWindow ") || (inTree && line.starts_with("  "));
        if (inTree)
            trees.back() += line + "\n";
    }
    return trees;
}

bool shows(const std::string& tree, const std::string& text)
{
    return tree.find("\"" + text + "\"") != std::string::npos;
}

} // namespace

TEST(EndlessPageRunner, EndlessPagesEndWithinTheBoundsAndThePageShownStaysUsable)
{
    test::TempDir dir;
    auto log = dir / "sent";
    test::ScriptServer server("tests/app/servers/endless_page.py", { log.string() });
    ASSERT_TRUE(server.isRunning());
    auto device = dir / "phone";
    // Every address the application loads is asked of the page server, as of the device's proxy.
    test::useHTTPProxy(device, server.port());
    auto caches = device / "Applications/com.quorvel.veltrane/Library/Caches";
    fs::create_directories(caches);
    // A test page whose website opens in the in-app browser.
    test::writeFile(caches / "testlist",
        R"([{"title": "Endless camp", "content": "Pages", "is_banner": true, "phone": "10086", )"
        R"("website": "http://pages.example/start.html#inapp"}])");

    // The fast page ends at the browser's cap as soon as it is read; the trickle, which the server
    // would send for ever, at the browser's deadline (the device's clock is moved past it, short of
    // the idle time-out).
    auto pastDeadline = std::to_string(int(dev::WebResourceNetworkLoader::kDeadline.count()) + 1);
    auto result = test::run({ test::runnerBinary(), "--device", device.string(), "--now", "2026-03-04 10:30", "-" },
        "tap Got It\ntests\nadvance 1\ntap Website\nwait-network 30\n"
        "tap Endless\nwait-network 60\ntree\n"
        "tap Plain\nwait-network 30\ntree\n"
        "tap Trickle\nadvance "
            + pastDeadline
            + "\nwait-network 30\ntree\n"
              "tap Start\nwait-network 30\ntree\nfigures\n"
              "tap Close\nadvance 1\ntree\n");
    auto run = runner_figures::figuresOf(result, dir / "none.png", "000000");
    runner_figures::expectBounded(run);

    struct Step {
        const char* after;
        const char* shown; // a text of the page on screen
        const char* notShown;
    };
    const Step steps[] = {
        { "the endless page ended", "Welcome", "Plain text" },
        { "a link tapped after it", "Plain text", "Welcome" },
        { "the trickle ended", "Plain text", "Welcome" },
        { "a link tapped after it", "Welcome", "Plain text" },
    };
    auto trees = treesOf(result.out);
    ASSERT_EQ(trees.size(), 5u) << result.out;
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(steps[i].after);
        auto& tree = trees[i];
        EXPECT_NE(tree.find("UIWebView"), std::string::npos) << tree;
        EXPECT_TRUE(shows(tree, steps[i].shown)) << tree;
        EXPECT_FALSE(shows(tree, steps[i].notShown)) << tree;
    }
    // Closed, the browser leaves the test page on screen with its link.
    auto& closed = trees[4];
    EXPECT_EQ(closed.find("UIWebView"), std::string::npos) << closed;
    EXPECT_TRUE(shows(closed, "Website")) << closed;

    // The browser stopped reading the fast page near its cap (what the sockets' buffers held
    // besides), not when the runner ended.
    auto sent = test::readFile(log);
    auto at = sent.find("SENT /endless.html ");
    ASSERT_NE(at, std::string::npos) << sent;
    EXPECT_LT(std::stoull(sent.substr(at + 19)), 2 * dev::WebResourceNetworkLoader::kMaximumPageSize) << sent;
}
