#include "LocalServers.h"
#include "support/ScriptServer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

// Promotions as a person meets them in the runner: the maker's servers are reached through the
// device's proxy (a local server answering for every host), the Today tab shows the honored
// information's banner, and a tap routes its link.
namespace {

std::vector<std::string> linesOf(const std::filesystem::path& path)
{
    std::vector<std::string> out;
    if (!std::filesystem::exists(path))
        return out;
    std::istringstream in(test::readFile(path));
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

std::string promotionPicture(const std::string& name)
{
    return std::string(VELTRANE_BINARY_DIR) + "/info-runner-" + name + ".png";
}

struct Promotion {
    explicit Promotion(const std::string& link)
    {
        test::writeFile(origin.path() / "banner.json",
            R"([{"pic": "http://app-cdn.quorvel.com/pics/banner.png", "url": ")" + link + "\"}]");
    }
    // The device goes to the network through the HTTP proxy at `port`.
    void useProxy(uint16_t port) { test::useHTTPProxy(device, port); }
    test::ProcessResult run(const std::string& script, const std::vector<std::string>& options = {})
    {
        auto path = dir / "script.txt";
        test::writeFile(path, script);
        std::vector<std::string> argv { test::runnerBinary(), "--device", device.string() };
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(path.string());
        return test::run(argv);
    }
    std::vector<std::string> originLog() const { return linesOf(origin.path() / "log"); }

    test::TempDir dir;
    test::TempDir origin;
    std::filesystem::path device { dir / "phone" };
    test::ScriptServer server { "tests/more/servers/promotion_origin.py", { origin.path().string() } };
};

// The promotion's banner opening "/start" of a local web server in the in-app browser, the device
// behind squid, which asks for Basic credentials for pictures only.
struct BehindSquid {
    BehindSquid()
    {
        if (promotion.server.isRunning())
            squid = servers::Proxy::startSquidBefore(promotion.server.port(), "\\.png$");
        if (squid)
            promotion.useProxy(squid->port());
    }
    bool isRunning() const { return web.isRunning() && promotion.server.isRunning() && squid != nullptr; }

    test::TempDir pages;
    test::ScriptServer web { "tests/dev/web_server.py", { (pages / "requests.log").string() } };
    Promotion promotion { web.url("/start#inapp") };
    std::unique_ptr<servers::Proxy> squid;
};

// The banner's picture comes after the tab is shown again with the honored information loaded.
constexpr const char* kShowBanner
    = "tap Got It\nwait-network\nadvance 1\ntap Today\nadvance 1\nwait-network\nadvance 1\n";
// The banner lies below the Today header, across the phone's width.
constexpr const char* kTapBanner = "tap 160 150\nadvance 1\nwait-network\nadvance 1\n";

} // namespace

// Behind squid asking for Basic credentials for pictures only, the feeds pass and the banner's
// picture raises the credentials dialog; the typed user and password answer it, squid logs the
// user, and the picture is shown. The banner's "#inapp" link opens the in-app browser at the page,
// whose links are followed.
TEST(PromotionRunner, ABannerPictureBehindTheProxyAsksForCredentials)
{
    BehindSquid setup;
    ASSERT_TRUE(setup.isRunning());
    auto& [pages, web, promotion, squid] = setup;
    auto result = promotion.run(std::string(kShowBanner) + "alert\nscreenshot " + promotionPicture("proxy-dialog")
        + "\ntype " + servers::Proxy::user() + "\ntap Password\ntype " + servers::Proxy::password()
        + "\npress Login\nwait-network\nadvance 1\nscreenshot " + promotionPicture("today-banner") + "\n" + kTapBanner
        + "screenshot " + promotionPicture("inapp")
        + "\ntap Second page\nadvance 1\nwait-network\nadvance 1\nscreenshot " + promotionPicture("inapp-link") + "\n");
    ASSERT_EQ(result.exitCode, 0) << result.err << result.out;
    auto dialog = test::python(R"(
import sys
print([l for l in sys.stdin.read().splitlines() if l.split(':')[0] in ('credentials', 'prompt', 'realm', 'field', 'note')])
)",
        {}, result.out);
    EXPECT_EQ(dialog,
        "['credentials: 127.0.0.1', 'prompt: Login to this secure proxy server.', 'realm: veltrane proxy', 'field: "
        "User "
        "(editing)', 'field: Password', 'note: Password will be sent in the clear.']\n");
    // The feeds went through without credentials; every request for the picture (the tab builds
    // its banner at each appearance) was challenged once, then sent again with the typed user.
    auto pictureLines = squid->logLinesWith("http://app-cdn.quorvel.com/pics/banner.png", 2);
    size_t denied = 0, withUser = 0;
    for (auto& line : pictureLines) {
        if (line.find("TCP_DENIED/407") != std::string::npos)
            ++denied;
        else if (line.find(std::string(" ") + servers::Proxy::user() + " ") != std::string::npos)
            ++withUser;
        else
            ADD_FAILURE() << "neither challenged nor answered: " << line;
    }
    EXPECT_GE(denied, 1u);
    EXPECT_EQ(withUser, denied);
    auto honoredLines = squid->logLinesWith("/app/ivelt/honored");
    ASSERT_FALSE(honoredLines.empty());
    EXPECT_EQ(honoredLines[0].find("DENIED"), std::string::npos) << honoredLines[0];
    auto origin = promotion.originLog();
    EXPECT_EQ(
        size_t(std::count(origin.begin(), origin.end(), "GET http://app-cdn.quorvel.com/pics/banner.png")), withUser);
    EXPECT_EQ(linesOf(pages / "requests.log"), (std::vector<std::string> { "GET /start", "GET /page2" }));
    // The pages, too, went through the device's proxy.
    EXPECT_EQ(squid->logLinesWith(web.url("/page2")).size(), 1u);
    for (auto name : { "proxy-dialog", "today-banner", "inapp", "inapp-link" })
        EXPECT_TRUE(std::filesystem::exists(promotionPicture(name))) << name;
}

// On a Chinese phone and pad the credentials dialog reads Chinese: its prompt, its note, its
// fields and both its buttons, whose Login answers the proxy.
TEST(PromotionRunner, TheCredentialsDialogSpeaksChinese)
{
    for (const char* idiom : { "phone", "pad" }) {
        SCOPED_TRACE(idiom);
        BehindSquid setup;
        ASSERT_TRUE(setup.isRunning());
        auto& promotion = setup.promotion;
        auto result
            = promotion.run("tap 知道了\nwait-network\nadvance 1\ntap 今天\nadvance 1\nwait-network\nadvance 1\n"
                            "alert\nscreenshot "
                    + promotionPicture(std::string("proxy-dialog-zh-") + idiom) + "\ntype " + servers::Proxy::user()
                    + "\ntap 密码\ntype " + servers::Proxy::password()
                    + "\npress 登录\nwait-network\nadvance 1\nwait-network\nadvance 1\n",
                { "--language", "zh-Hans", "--idiom", idiom });
        ASSERT_EQ(result.exitCode, 0) << result.err << result.out;
        auto dialog = test::python(R"(
import sys
print([l for l in sys.stdin.read().splitlines() if l.split(':')[0] in ('prompt', 'field', 'note', 'button')])
)",
            {}, result.out);
        // The pad shows its shell turned sideways, where the dialog leaves its prompt out.
        std::string prompt = std::string(idiom) == "phone" ? "'prompt: 登录到此安全代理服务器。', " : "";
        EXPECT_EQ(dialog,
            "[" + prompt
                + "'field: 用户名 (editing)', 'field: 密码', 'note: 密码将以明文发送。', 'button: 取消', 'button: "
                  "登录']\n");
        // The proxy lets the picture through to the origin only with the typed user.
        auto origin = promotion.originLog();
        EXPECT_NE(
            std::find(origin.begin(), origin.end(), "GET http://app-cdn.quorvel.com/pics/banner.png"), origin.end())
            << "Login did not answer the proxy";
    }
}

// A link without a keyword is not opened at once: the person is asked, and Open hands it to the
// system, which logs it.
TEST(PromotionRunner, APlainLinkAsksBeforeLeavingForTheBrowser)
{
    Promotion promotion("http://127.0.0.1:1/plain?from=banner");
    ASSERT_TRUE(promotion.server.isRunning());
    promotion.useProxy(promotion.server.port());
    auto result = promotion.run(
        std::string(kShowBanner) + kTapBanner + "screenshot " + promotionPicture("plain") + "\nalert\npress Open\n");
    ASSERT_EQ(result.exitCode, 0) << result.err << result.out;
    auto alert = test::python(R"(
import sys
print([l for l in sys.stdin.read().splitlines() if l.split(':')[0] in ('alert', 'message', 'button')])
)",
        {}, result.out);
    EXPECT_EQ(alert, "['alert: Open Link', 'message: Confirm to Open Safari', 'button: Cancel', 'button: Open']\n");
    EXPECT_EQ(test::readFile(promotion.device / "OpenedURLs.log"), "http://127.0.0.1:1/plain?from=banner\n");
}

// The feedback page, reached through the device's proxy like every page of the maker's servers: a
// link followed, back to the start (the toolbar's back button at the screen's bottom edge, where the
// tab bar was), and Copy puts the page shown on the pasteboard.
TEST(PromotionRunner, FeedbackLinkBackAndCopy)
{
    Promotion promotion("http://127.0.0.1:1/unused");
    ASSERT_TRUE(promotion.server.isRunning());
    promotion.useProxy(promotion.server.port());
    auto result = promotion.run(
        "tap Got It\nwait-network\ntap More\ntap Feedback\nadvance 1\nwait-network\nadvance 1\nscreenshot "
        + promotionPicture("feedback") + "\ntap Questions and answers\nadvance 1\nwait-network\nadvance 1\nscreenshot "
        + promotionPicture("feedback-link")
        + "\ntap 36 546\nadvance 1\nwait-network\nadvance 1\ntap Action\nadvance 1\nscreenshot "
        + promotionPicture("feedback-action") + "\nalert\npress Copy Link\nadvance 1\n");
    ASSERT_EQ(result.exitCode, 0) << result.err << result.out;
    auto sheet = test::python(R"(
import sys
print([l for l in sys.stdin.read().splitlines() if l.split(':')[0] in ('sheet', 'alert', 'button')])
)",
        {}, result.out);
    EXPECT_NE(sheet.find("'button: Copy Link'"), std::string::npos) << sheet;
    auto origin = promotion.originLog();
    std::vector<std::string> pages;
    for (auto& line : origin) {
        if (line.find("/feedback") != std::string::npos || line.find("/faq") != std::string::npos)
            pages.push_back(line);
    }
    // Back shows the page again from the history, as loaded anew.
    ASSERT_GE(pages.size(), 2u);
    EXPECT_EQ(pages[0], "GET http://app-inject.quorvel.com/app/ivelt/feedback?style=white");
    EXPECT_EQ(pages[1], "GET http://app-inject.quorvel.com/app/ivelt/faq?from=feedback");
    // The pasteboard holds the page shown after going back: the feedback page.
    auto copied = test::python(R"(
import glob, sys
found = set()
for path in glob.glob(sys.argv[1] + '/Pasteboards/**/*', recursive=True):
    try:
        data = open(path, 'rb').read()
    except IsADirectoryError:
        continue
    for url in (b'http://app-inject.quorvel.com/app/ivelt/feedback?style=white', b'faq?from=feedback'):
        if url in data:
            found.add(url.decode())
print(sorted(found))
)",
        { promotion.device.string() });
    EXPECT_EQ(copied, "['http://app-inject.quorvel.com/app/ivelt/feedback?style=white']\n");
}
