// The More page's promotion blocks on a new device: the maker's servers (a local server behind the
// device's proxy) describe one wide promotion and a pair side by side; the page shows the three
// banners with the pictures it fetched for them.
#include "AppTestSupport.h"

#include "screens/more/QVMoreContentView.h"
#include "support/ScriptServer.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sstream>

namespace {

namespace fs = std::filesystem;

struct MorePage {
    MorePage()
    {
        test::writeFile(origin / "honored.json", R"({"apps": [], "grids": [
  {"type": 2, "height": 60, "goodies": [{"pic": "http://app-cdn.quorvel.com/pics/red.png", "clip": true,
    "url": "https://itunes.apple.com/app/id614285937#appstore-614285937"}]},
  {"type": 3, "height": 50, "goodies": [
    {"pic": "http://app-cdn.quorvel.com/pics/green.png", "url": "http://www.example.com/green", "clip": true},
    {"pic": "http://app-cdn.quorvel.com/pics/blue.png", "url": "http://www.example.com/blue", "clip": true}]}]})");
        // The device reaches the network through the server, which answers for every host.
        test::useHTTPProxy(device, server.port());
    }
    test::ProcessResult run(const std::string& script) const
    {
        return test::run(
            { test::runnerBinary(), "--device", device.string(), "--now", "2026-03-04 10:30", "-" }, script);
    }
    // Every request the server saw, in order.
    std::vector<std::string> requests() const
    {
        std::vector<std::string> lines;
        if (!fs::exists(origin / "log"))
            return lines;
        std::istringstream in(test::readFile(origin / "log"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    std::vector<std::string> fetched() const
    {
        std::vector<std::string> lines;
        if (!fs::exists(origin / "log"))
            return lines;
        std::istringstream in(test::readFile(origin / "log"));
        for (std::string line; std::getline(in, line);) {
            if (line.find("/pics/") != std::string::npos)
                lines.push_back(line);
        }
        std::sort(lines.begin(), lines.end());
        lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
        return lines;
    }

    test::TempDir dir;
    test::TempDir origin;
    fs::path device { dir / "phone" };
    test::ScriptServer server { "tests/more/servers/promotion_origin.py", { origin.path().string() } };
};

} // namespace

TEST(MoreBannerRunner, PromotionBlocksShowTheirFetchedPictures)
{
    MorePage page;
    ASSERT_TRUE(page.server.isRunning());
    auto screenshot = page.dir / "more.png";
    auto result = page.run("tap Got It\nwait-network\nadvance 1\ntap More\nadvance 1\nwait-network\nadvance 1\n"
                           "tree\nscreenshot "
        + screenshot.string() + "\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(page.fetched(),
        (std::vector<std::string> { "GET http://app-cdn.quorvel.com/pics/blue.png",
            "GET http://app-cdn.quorvel.com/pics/green.png", "GET http://app-cdn.quorvel.com/pics/red.png" }));
    // Three banners, each with its content over the picture.
    size_t banners = 0;
    for (size_t at = result.out.find("QVGoodiesBannerContentView"); at != std::string::npos;
         at = result.out.find("QVGoodiesBannerContentView", at + 1))
        ++banners;
    EXPECT_EQ(banners, 3u) << result.out;
    // The pictures are on the screen: the wide red one above the green and blue pair, side by side.
    auto placed = test::python(R"(
import sys
from PIL import Image
image = Image.open(sys.argv[1]).convert('RGB')
colours = {'red': (0xd0, 0x30, 0x30), 'green': (0x30, 0xb0, 0x50), 'blue': (0x30, 0x50, 0xd0)}
found = {}
for y in range(image.height):
    for x in range(image.width):
        for name, colour in colours.items():
            if image.getpixel((x, y)) == colour:
                box = found.setdefault(name, [x, y, x, y])
                box[0] = min(box[0], x); box[1] = min(box[1], y); box[2] = max(box[2], x); box[3] = max(box[3], y)
print(sorted(found))
if len(found) == 3:
    red, green, blue = found['red'], found['green'], found['blue']
    print(red[3] < green[1], green[2] < blue[0], abs(green[1] - blue[1]) <= 1)
)",
        { screenshot.string() });
    EXPECT_EQ(placed, "['blue', 'green', 'red']\nTrue True True\n");

    // A tap on the wide banner routes its link from the More page: the store's sheet for the item.
    auto tapped = page.run("tap More\nadvance 1\nwait-network\nadvance 1\ntap 160 130\nadvance 1\ntree\n");
    ASSERT_EQ(tapped.exitCode, 0) << tapped.err;
    EXPECT_NE(tapped.out.find("\"App Store item 614285937\""), std::string::npos) << tapped.out;
}

// A feed of 3000 promotion blocks, each with its own picture and tracking URL, as a hostile server
// may send: the page the More tab shows is built once from it, with a bounded number of blocks, so
// it fetches a bounded number of pictures and sends each tracking URL of a shown block once.
TEST(MoreBannerRunner, ThousandsOfPromotionBlocksMakeABoundedPageBuiltOnce)
{
    MorePage page;
    ASSERT_TRUE(page.server.isRunning());
    test::python(R"(
import json, sys
blocks = [{'type': 2, 'height': 40, 'goodies': [{'pic': 'http://app-cdn.quorvel.com/pics/p%d.png' % i,
           'tracker_urls': ['http://track.quorvel.com/t?n=%d' % i]}]} for i in range(3000)]
json.dump({'apps': [], 'grids': blocks}, open(sys.argv[1], 'w'))
)",
        { (page.origin / "honored.json").string() });
    auto result = page.run("tap Got It\nwait-network\nadvance 1\ntap More\nadvance 1\nwait-network\nadvance 1\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::map<std::string, int> pictures, tracked;
    for (auto& line : page.requests()) {
        if (line.find("/pics/p") != std::string::npos)
            ++pictures[line];
        else if (line.find("track.quorvel.com/t?") != std::string::npos)
            ++tracked[line];
    }
    EXPECT_GT(pictures.size(), 0u);
    EXPECT_LE(pictures.size(), morefeed::kMaxPageItems);
    EXPECT_LE(tracked.size(), morefeed::kMaxPageItems);
    for (auto& [line, count] : tracked)
        EXPECT_EQ(count, 1) << line;
    // The blocks shown are the feed's first ones: the first promotion's picture and tracking went out.
    EXPECT_EQ(pictures.count("GET http://app-cdn.quorvel.com/pics/p0.png"), 1u);
    EXPECT_EQ(tracked.count("GET http://track.quorvel.com/t?n=0"), 1u);
}
