/*
 * Drives the app utilities' link routing, confirmations, visit timestamps and browser presentation
 * against a real window and navigation controller. The fixture replaces the browser, store sheet
 * and movie player with factories that record which route was taken and which URL was handed on,
 * while links opened in the system are read from the router's log. Tests act, advance the test
 * clock so that presentations and dismissals settle, and then look at what is on screen. Screens
 * and alerts are cleared between steps, because the next link starts from the same top controller.
 */
#include "dev/MoviePlayerViewController.h"
#include "kit/QVAppUtils.h"
#include "ns/Bundle.h"
#include "ns/NotificationCenter.h"
#include "ns/Sandbox.h"
#include "ns/String.h"
#include "ns/UserDefaults.h"
#include "support/RegionGuard.h"
#include "support/TestEnvironment.h"
#include "support/TestSupport.h"
#include "ui/AlertView.h"
#include "ui/URLRouter.h"
#include "ui/ViewController.h"
#include "ui/Window.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace {

// The routes a link takes, written the way the Python function below writes them.
class LinkRouterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The device root is the process's: the keychain cases after this one read the earlier one.
        previousDeviceRoot = ns::Sandbox::deviceRoot();
        ns::Sandbox::setDeviceRoot(device.path().string());
        window = ui::Window::create(cg::Rect { 0, 0, 320, 568 });
        window->makeKeyAndVisible();
        root = ui::ViewController::create<ui::NavigationController>(ui::ViewController::create());
        ui::ViewController::setRootViewController(window, root);
        // The factories return empty controllers and leave their trace in the fixture's fields.
        // The type is recorded with the route, so a browser opened with the wrong one shows up as
        // a different route.
        QVAppUtils::setBrowserFactory([this](const std::string& url, unsigned type) {
            seen = "browser " + std::to_string(type);
            handedOn = url;
            return ui::ViewController::create();
        });
        // The Done callback is kept so that a test can finish the sheet itself, at the moment it
        // chooses.
        QVAppUtils::setStoreSheetFactory([this](int64_t id, std::function<void(ui::ViewController&)> done) {
            seen = "store " + std::to_string(id);
            storeDone = std::move(done);
            return ui::ViewController::create();
        });
        QVAppUtils::setMoviePlayerFactory([this](const std::string& url) {
            seen = "video";
            handedOn = url;
            // The second member is the action that starts playback; the flag tells a player that
            // was merely created from one that was started.
            return QVAppUtils::MoviePlayer { ui::ViewController::create(), [this] { playing = true; } };
        });
    }
    void TearDown() override
    {
        // The factories capture this fixture and are set through static functions, so they must be
        // cleared before it is destroyed, or a later link would call into a dead object.
        QVAppUtils::setBrowserFactory({});
        QVAppUtils::setStoreSheetFactory({});
        QVAppUtils::setMoviePlayerFactory({});
        ns::Sandbox::setDeviceRoot(previousDeviceRoot);
    }

    // Gives the whole log, or an empty string while no log exists, so tests can compare before and
    // after even when nothing has been opened yet.
    std::string openedURLs()
    {
        auto path = ui::URLRouter::openedURLsLogPath();
        return std::filesystem::exists(path) ? test::readFile(path) : std::string();
    }

    std::string previousDeviceRoot;
    test::TempDir device;
    ns::TestEnvironment environment;
    std::shared_ptr<ui::Window> window;
    std::shared_ptr<ui::NavigationController> root;
    // Empty means that no factory has been called since the last reset.
    std::string seen;
    std::string handedOn;
    bool playing { false };
    std::function<void(ui::ViewController&)> storeDone;
};

} // namespace

// Links x caller styles: the route, the style the screen is shown in and the URL handed on,
// against a Python function of the rules; the URL handed on splits (urllib.parse.urlsplit) into
// the components of the link, fragment kept.
TEST_F(LinkRouterTest, RoutesByKeywordAsPythonDoes)
{
    // The keyword order and number parsing are the point here. "#appstore-123#inapp" goes to the
    // store with 123, and "12abc" counts as 12. "abc" gives 0, "-7" is negative and the 25-digit
    // number overflows to 0, so these three ask instead. "%23inapp" is no keyword, because the
    // fragment sign is encoded, while the unparsable link still reaches the browser by its
    // keyword.
    const std::vector<std::string> links = {
        "http://a.example/app?x=1#appstore-123#inapp",
        "http://a.example/app#appstore-12abc",
        "http://a.example/app#appstore-abc",
        "http://a.example/app#appstore-1234567890123456789012345",
        "http://a.example/app#appstore--7",
        "http://a.example/app#appstore",
        "http://a.example/page?q=%E4%B8%AD#inapp",
        "http://a.example/page%23inapp",
        "http://a.example/page#fancybox",
        "http://a.example/v.mp4#video",
        "http://a.example/x#direct",
        "http://a.example/plain?a=b",
        "",
        "http://[unparsable/#inapp",
    };
    std::string input;
    for (auto& link : links)
        input += link + "\n";
    // Each link runs with three styles, yet the expected route never depends on them: "#inapp" is
    // presented with style 0 and "#fancybox" with style 2 whatever the caller passes. Dropping
    // only the last split piece keeps the empty link as a row of its own.
    auto expected = test::python(R"(
import re, sys, urllib.parse
for link in sys.stdin.read().split('\n')[:-1]:
    for style in (0, 1, 100):
        if not link: route = 'none'
        elif '#appstore-' in link:
            m = re.match(r'[ \t]*([+-]?)(\d*)', link.split('#appstore-', 1)[1])
            n = int(m.group(2) or '0') * (-1 if m.group(1) == '-' else 1)
            if n >= 2**63: n = 0
            route = 'store %d' % n if n > 0 else 'ask Visit App Store'
        elif '#appstore' in link: route = 'ask Visit App Store'
        elif '#inapp' in link: route = 'browser 0 presented 0'
        elif '#fancybox' in link: route = 'browser 2 presented 2'
        elif '#video' in link: route = 'video playing'
        elif '#direct' in link: route = 'direct'
        else: route = 'ask Open Link'
        handed = ''
        if route.startswith(('browser', 'video')):
            try: handed = ' ' + repr(urllib.parse.urlsplit(link))
            except ValueError: handed = ' unparsable'
        print('%s | %d | %s%s' % (link, style, route, handed))
)",
        {}, input);

    std::string actual;
    for (auto& link : links) {
        for (unsigned style : { 0u, 1u, 100u }) {
            seen.clear();
            handedOn.clear();
            playing = false;
            // A direct opening calls no factory and shows no alert, so growth of the log is its
            // only trace.
            auto before = openedURLs();
            QVAppUtils::openURL(link, root->topViewController().get(), style);
            environment.advance(1);
            std::string route = seen;
            if (auto alert = ui::AlertView::topAlert(); alert && alert->isVisible()) {
                route = "ask " + alert->title();
                // Cancelling removes the alert without opening the link, so the next round does
                // not find it on top.
                alert->press(alert->cancelButtonIndex());
            }
            if (openedURLs() != before)
                route = "direct";
            if (route.starts_with("browser")) {
                auto presented = root->topViewController()->presentedViewController();
                // The style is read from the presented controller, not from the factory's
                // argument, so the row checks both: "browser 2 presented 2".
                route
                    += presented ? " presented " + std::to_string(int(presented->modalPresentationStyle())) : " pushed";
            }
            if (route == "video" && playing)
                route += " playing";
            if (route.empty())
                route = "none";
            // Browser, store sheet and player must be gone before the next link, which is opened
            // from the same controller.
            if (auto presented = root->topViewController()->presentedViewController()) {
                root->topViewController()->dismissViewController(false);
                environment.advance(1);
            }
            std::string handed;
            // The URL goes through the same urlsplit and repr as the expected row, so the two
            // texts agree exactly when the components do. Routes that hand no URL on add nothing,
            // as in the script.
            if (!handedOn.empty())
                handed = " "
                    + test::python("import sys, urllib.parse\n"
                                   "try: print(repr(urllib.parse.urlsplit(sys.argv[1])), end='')\n"
                                   "except ValueError: print('unparsable', end='')\n",
                        { handedOn });
            actual += link + " | " + std::to_string(style) + " | " + route + handed + "\n";
        }
    }
    EXPECT_EQ(actual, expected);
}

// The confirmations are the app kit's words, in the device's language.
TEST_F(LinkRouterTest, TheConfirmationsSpeakTheDevicesLanguage)
{
    test::RegionGuard region;
    ns::Bundle::setPreferredLanguages({ "zh-Hans" });
    QVAppUtils::openURL("http://a.example/plain", root->topViewController().get(), 0);
    auto alert = ui::AlertView::topAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), "打开链接");
    EXPECT_EQ(alert->message(), "确定在 Safari 中打开吗？");
    ASSERT_EQ(alert->numberOfButtons(), 2);
    EXPECT_EQ(alert->buttonTitleAtIndex(1), "打开");
    // Button 0 cancels; after the clock has moved on, the log must still be empty.
    alert->press(0);
    environment.advance(1);
    EXPECT_EQ(openedURLs(), "");
}

// The confirmation: cancelling opens nothing, confirming opens the link in the system (the device's
// log), and the store sheet's Done dismisses it.
TEST_F(LinkRouterTest, ConfirmationsAndTheStoreSheet)
{
    QVAppUtils::openURL("http://a.example/plain", root->topViewController().get(), 0);
    auto alert = ui::AlertView::topAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), "Open Link");
    EXPECT_EQ(alert->message(), "Confirm to Open Safari");
    ASSERT_EQ(alert->numberOfButtons(), 2);
    EXPECT_EQ(alert->buttonTitleAtIndex(1), "Open");
    // Button 1 confirms, and the log gains the URL on a line of its own.
    alert->press(1);
    environment.advance(1);
    EXPECT_EQ(openedURLs(), "http://a.example/plain\n");

    // A link the platform cannot parse opens nothing, even confirmed.
    QVAppUtils::openURL("http://[unparsable/", root->topViewController().get(), 0);
    // The log is compared as a whole, so one extra line from the unparsable link would fail the
    // check.
    ui::AlertView::topAlert()->press(1);
    environment.advance(1);
    EXPECT_EQ(openedURLs(), "http://a.example/plain\n");

    QVAppUtils::openURL("http://a.example/#appstore-42", root->topViewController().get(), 100);
    environment.advance(1);
    auto sheet = root->topViewController()->presentedViewController();
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(storeDone);
    // The callback receives the sheet and is itself responsible for dismissing it; the test does
    // not.
    storeDone(*sheet);
    environment.advance(1);
    EXPECT_FALSE(root->topViewController()->presentedViewController());

    // The device's own player plays once it is on screen; its Done ends it.
    QVAppUtils::setMoviePlayerFactory({});
    QVAppUtils::openURL("http://a.example/m.mp4#video", root->topViewController().get(), 100);
    auto player = std::dynamic_pointer_cast<dev::MoviePlayerViewController>(
        root->topViewController()->presentedViewController());
    ASSERT_TRUE(player);
    EXPECT_EQ(player->contentURL(), "http://a.example/m.mp4#video");
    // The player is already presented but must not play until the clock advances and the
    // presentation completes.
    EXPECT_FALSE(player->isPlaying());
    environment.advance(1);
    EXPECT_TRUE(player->isPlaying());
    player->done();
    environment.advance(1);
    EXPECT_FALSE(root->topViewController()->presentedViewController());
}

// Visit timestamps: a feed newer than the last visit is announced, an equal one is not; nothing is
// stored by the announcement.
TEST_F(LinkRouterTest, VisitTimestamps)
{
    EXPECT_EQ(QVAppUtils::userDefaultsKeyForTimestampKey("more"), "moreLastVisitedTimestamp");
    // A key that was never visited reads as 0, the same value a reset restores at the end.
    EXPECT_EQ(QVAppUtils::lastVisitTimestampForKey("more"), 0);
    QVAppUtils::setVisitTimestamp(1000.5, "more");
    EXPECT_EQ(ns::UserDefaults::standardUserDefaults().doubleForKey("moreLastVisitedTimestamp"), 1000.5);
    std::vector<std::string> posted;
    // The observer's list is compared without advancing the clock, so the notifications have to
    // arrive during the calls that post them.
    auto token = ns::NotificationCenter::defaultCenter().addObserver(
        QVAppKitLastUpdateNotification, {}, nullptr, [&](const ns::Notification& note) {
            auto& object = note.object.dictionary();
            posted.push_back(object.get(QVAppKitLastUpdateKey).string() + " "
                + std::to_string(object.get(QVAppKitLastUpdateNumber).integerValue()));
        });
    // 1000.5 equals the stored visit, so count 3 is not announced. 1001 is announced twice, with 4
    // and 5, because announcing leaves the stored visit at 1000.5 and the second call still finds
    // a newer feed.
    QVAppUtils::setLastUpdateTimestamp(1000.5, 3, "more");
    QVAppUtils::setLastUpdateTimestamp(1001, 4, "more");
    QVAppUtils::setLastUpdateTimestamp(1001, 5, "more");
    EXPECT_EQ(posted, (std::vector<std::string> { "more 4", "more 5" }));
    EXPECT_EQ(QVAppUtils::lastVisitTimestampForKey("more"), 1000.5);
    QVAppUtils::resetVisitTimestampForKey("more");
    EXPECT_EQ(QVAppUtils::lastVisitTimestampForKey("more"), 0);
}

// A browser shown modally comes in the navigation controller the app kit names: its own More
// navigation controller until one is set; pushed, it joins the caller's navigation instead.
TEST_F(LinkRouterTest, ModalBrowsersComeInTheAppKitsNavigationController)
{
    // Style 2 arrives as a form sheet. The fixture's factory still supplies the browser itself;
    // only the controller around it comes from the app kit.
    QVAppUtils::presentWebViewControllerWithURL("http://a.example/page", false, root->topViewController().get(), 2);
    environment.advance(1);
    auto presented = root->topViewController()->presentedViewController();
    ASSERT_TRUE(presented);
    EXPECT_EQ(presented->className(), "QVMoreNavigationController");
    EXPECT_EQ(presented->modalPresentationStyle(), ui::ModalPresentationStyle::FormSheet);
    // The sheet has to go first, since the next check expects nothing presented.
    root->topViewController()->dismissViewController(false);
    environment.advance(1);

    // Style 100 asks for a push: the root's stack grows from its one initial controller to two,
    // and nothing is presented.
    QVAppUtils::presentWebViewControllerWithURL("http://a.example/page", false, root->topViewController().get(), 100);
    environment.advance(1);
    EXPECT_FALSE(root->topViewController()->presentedViewController());
    EXPECT_EQ(root->viewControllers().size(), 2u);
}
