/*
 * Drives the two web browsers of the info screens against a local script server, by tapping links,
 * pressing buttons and reading titles, addresses and frames. WebViewController is the feedback
 * browser, pushed onto a navigation controller; QVWebViewController is the kit browser, mostly
 * opened through QVAppUtils::openURL. A test first chooses its device with useDevice, which also
 * makes the window, then builds its controllers. Pages load while the environment runs, so each
 * check of a finished page follows waitUntilLoaded, and checks made before it see the loading
 * state. Some tests also save pictures of the window to the build directory.
 */
#include "cg/BitmapContext.h"
#include "cg/Image.h"
#include "dev/Device.h"
#include "dev/MailComposeViewController.h"
#include "dev/WebResourceNetworkLoader.h"
#include "kit/QVAppUtils.h"
#include "kitui/QVKitUIConstants.h"
#include "ns/Bundle.h"
#include "ns/Sandbox.h"
#include "screens/info/InfoBrowsers.h"
#include "screens/info/QVWebViewController.h"
#include "screens/info/WebViewController.h"
#include "support/ScriptServer.h"
#include "support/TestEnvironment.h"
#include "support/TestSupport.h"
#include "ui/AlertView.h"
#include "ui/Application.h"
#include "ui/Button.h"
#include "ui/Label.h"
#include "ui/Pasteboard.h"
#include "ui/SimpleControls.h"
#include "ui/URLRouter.h"
#include "ui/ViewController.h"
#include "ui/Window.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

class BrowserTest : public ::testing::Test {
protected:
    // Writes a device file for the idiom, loads it and makes it the current device, then makes a
    // window. A test may call it again to change idiom: the fixture then holds the new window, and
    // that is the one savePicture draws. A failed ASSERT ends only this method, so the window
    // would stay as it was.
    void useDevice(dev::UserInterfaceIdiom idiom)
    {
        bool pad = idiom == dev::UserInterfaceIdiom::Pad;
        test::writeFile(folder.path() / dev::Device::kFileName,
            std::string(
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>idiom</key><string>")
                + (pad ? "pad" : "phone") + "</string></dict></plist>\n");
        auto device = dev::Device::load(folder.path().string());
        ASSERT_FALSE(device.isError());
        dev::Device::setCurrentForTesting(device.release());
        window = ui::Window::create();
        window->makeKeyAndVisible();
    }
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // server.
    void SetUp() override
    {
        ASSERT_TRUE(server.isRunning());
        ns::Sandbox::setDeviceRoot(folder.path().string());
        dev::WebResourceNetworkLoader::install();
    }
    // The feedback browser on a phone, pushed onto a navigation controller and opening `url`.
    std::shared_ptr<WebViewController> pushFeedbackBrowser(const std::string& url)
    {
        useDevice(dev::UserInterfaceIdiom::Phone);
        navigation = ui::ViewController::create<ui::NavigationController>(ui::ViewController::create());
        ui::ViewController::setRootViewController(window, navigation);
        auto browser = ui::ViewController::create<WebViewController>();
        // Set before the push, because the browser is already loading this address when
        // pushViewController returns.
        browser->setOriginalSourceURL(url);
        navigation->pushViewController(browser, false);
        return browser;
    }
    // Returns at once when nothing is loading, so it belongs after the step that starts a load. It
    // tells only that loading has ended, not that it succeeded: a failed load ends the wait as
    // well.
    void waitUntilLoaded(ui::WebView& view)
    {
        ASSERT_TRUE(environment.runUntil([&] { return !view.isLoading(); }));
    }
    // The log need not exist before the first address is opened; its absence reads as nothing
    // opened.
    std::string openedURLs()
    {
        auto path = ui::URLRouter::openedURLsLogPath();
        return std::filesystem::exists(path) ? test::readFile(path) : std::string();
    }
    // The name becomes part of the file name, so "feedback-phone" is written as
    // info-feedback-phone.png. No test here compares the pictures with a stored one.
    void savePicture(const std::string& name)
    {
        auto png = window->snapshot()->pngData();
        ASSERT_FALSE(png.isError());
        test::writeFile(std::string(VELTRANE_BINARY_DIR) + "/info-" + name + ".png", png.value().toString());
    }

    // The order is needed: the log's path is built from the folder, and the server is started with
    // that path.
    test::TempDir folder;
    std::string log { (folder / "requests.log").string() };
    test::ScriptServer server { "tests/dev/web_server.py", { log } };
    ns::TestEnvironment environment;
    std::shared_ptr<ui::Window> window;
    std::shared_ptr<ui::NavigationController> navigation;
};

// Sums up the toolbar in one string: back, forward, the reload button's label, the spinner. A
// disabled button shows as "-", so "back - Reload still" is a finished page with only an earlier
// one to go to. The reload button's picture is checked against its label, and a mismatch puts
// "(wrong picture)" into the string, which makes the comparison fail.
std::string state(WebViewController& browser)
{
    return std::string(browser.backButton()->isEnabled() ? "back" : "-") + " "
        + (browser.forwardButton()->isEnabled() ? "forward" : "-") + " " + browser.reloadButton()->accessibilityLabel()
        + (browser.reloadButton()->currentImage()
                    == WebViewController::toolbarImage(
                        browser.reloadButton()->accessibilityLabel() == "Stop" ? "stop" : "reload")
                ? " "
                : " (wrong picture) ")
        + (browser.activityIndicator()->isAnimating() ? "spinning" : "still");
}

} // namespace

// The feedback browser step by step: button states, the page shown against the start page, the
// action sheet's Safari (the start page) and Copy (the page shown), a stop by the reload button.
TEST_F(BrowserTest, FeedbackBrowser)
{
    auto start = server.url("/start");
    auto browser = pushFeedbackBrowser(start);
    auto& web = *browser->webView();
    // Checked before the environment runs, so the first load is still under way.
    EXPECT_EQ(state(*browser), "- - Stop spinning");
    waitUntilLoaded(web);
    EXPECT_EQ(state(*browser), "- - Reload still");
    EXPECT_EQ(browser->currentURL(), start);
    EXPECT_EQ(browser->originalURL(), start);

    ASSERT_TRUE(web.tapElement("Redirected"));
    // While the load runs, the current address is the one tapped; once it ends, it is the one the
    // server redirected to, /page2.
    EXPECT_EQ(browser->currentURL(), server.url("/redirect?to=/page2"));
    EXPECT_EQ(state(*browser), "- - Stop spinning");
    waitUntilLoaded(web);
    EXPECT_EQ(browser->currentURL(), server.url("/page2"));
    EXPECT_EQ(state(*browser), "back - Reload still");
    savePicture("feedback-phone");

    // One step back reaches the start page, so the redirecting address has left no history entry
    // of its own.
    browser->goBack();
    waitUntilLoaded(web);
    EXPECT_EQ(state(*browser), "- forward Reload still");
    EXPECT_EQ(browser->currentURL(), start);
    ASSERT_TRUE(web.tapElement("Third page"));
    waitUntilLoaded(web);
    // The query and the fragment both stay in the address, and the sheet's title and the copied
    // text below must carry them too.
    EXPECT_EQ(browser->currentURL(), server.url("/page3?x=1#frag"));

    browser->action();
    auto sheet = ui::AlertView::topAlert();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->title(), server.url("/page3?x=1#frag"));
    ASSERT_TRUE(ui::AlertView::pressButton(ns::localizedString("FeedbackActionSheetCopy")));
    // The pasteboard keeps its contents in files, which lets the test read the copied text from
    // disk.
    auto board = std::filesystem::path(ui::Pasteboard::pasteboardsDirectory()) / "general" / "public.utf8-plain-text";
    EXPECT_EQ(test::readFile(board), server.url("/page3?x=1#frag"));
    // Pressing a button closes the sheet, so it is opened again for the next choice.
    browser->action();
    ASSERT_TRUE(ui::AlertView::pressButton(ns::localizedString("FeedbackActionSheetSafari")));
    // The log has one address per line. The start page is expected although the third page is
    // showing, in contrast to Copy.
    EXPECT_EQ(openedURLs(), start + "\n");

    // A reload tap during a load stops it.
    browser->goBack();
    waitUntilLoaded(web);
    ASSERT_TRUE(web.tapElement("Slow"));
    // Only the end of the string is compared, as the history buttons are not the point here.
    EXPECT_TRUE(state(*browser).ends_with("Stop spinning")) << state(*browser);
    browser->reload();
    // The environment is not run in between, so the stop has to take effect within the call.
    EXPECT_FALSE(web.isLoading());
    EXPECT_TRUE(state(*browser).ends_with("Reload still")) << state(*browser);

    // Mail: the composer's HTML body is the start page's address; sent, it is a mail in the Outbox.
    registerInfoBrowsers();
    browser->action();
    ASSERT_TRUE(ui::AlertView::pressButton(ns::localizedString("FeedbackActionSheetMail")));
    // Time is moved on so that the composer is in place before it is looked up, and again after
    // sending so that it has gone.
    environment.advance(1);
    auto composer = std::dynamic_pointer_cast<dev::MailComposeViewController>(browser->presentedViewController());
    ASSERT_TRUE(composer);
    ASSERT_FALSE(composer->perform(dev::ComposeAction::Send).isError());
    environment.advance(1);
    EXPECT_FALSE(browser->presentedViewController());
    // Reads the sent mail back with Python's own parser and prints the number of mails, the
    // subject, the type of the HTML part and its text. The mail has no subject, and print puts a
    // space on either side of the empty field, hence the two spaces after the 1 in the expected
    // line.
    auto mail = test::python(R"(
import email, email.policy, glob, os, sys
paths = sorted(glob.glob(os.path.join(sys.argv[1], 'Outbox', '*.eml')))
message = email.message_from_binary_file(open(paths[0], 'rb'), policy=email.policy.default)
body = message.get_body(preferencelist=('html',))
print(len(paths), message['Subject'] or '', body.get_content_type(), body.get_content().strip())
)",
        { folder.path().string() });
    EXPECT_EQ(mail, "1  text/html " + start + "\n");

    browser->dismiss();
    environment.advance(1);
    // One controller left means that the browser was popped and the root stayed.
    EXPECT_EQ(navigation->viewControllers().size(), 1u);
}

// A link the web view refuses (a script, a file, a mail address) loads nothing, so the page shown
// stays the current page: the action sheet's title and Copy give the page, never the refused link.
TEST_F(BrowserTest, ARefusedLinkNeverBecomesTheCurrentPage)
{
    auto links = server.url("/links");
    auto browser = pushFeedbackBrowser(links);
    auto& web = *browser->webView();
    waitUntilLoaded(web);
    ASSERT_EQ(browser->currentURL(), links);
    auto board = std::filesystem::path(ui::Pasteboard::pasteboardsDirectory()) / "general" / "public.utf8-plain-text";
    for (auto* link : { "Script", "File", "Mail" }) {
        SCOPED_TRACE(link);
        // The tap itself must succeed even for a refused link; otherwise the unchanged address
        // would prove nothing.
        ASSERT_TRUE(web.tapElement(link));
        waitUntilLoaded(web);
        // Gives a late change of address time to happen before the address is checked.
        environment.advance(1);
        EXPECT_EQ(browser->currentURL(), links);
        browser->action();
        auto sheet = ui::AlertView::topAlert();
        ASSERT_TRUE(sheet);
        EXPECT_EQ(sheet->title(), links);
        ASSERT_TRUE(ui::AlertView::pressButton(ns::localizedString("FeedbackActionSheetCopy")));
        EXPECT_EQ(test::readFile(board), links);
    }
    // A link the view follows still becomes the page shown.
    ASSERT_TRUE(web.tapElement("Second page"));
    // This is the counterpart to the loop: links on this page do work, so the address stayed the
    // same above because those three were refused.
    waitUntilLoaded(web);
    EXPECT_EQ(browser->currentURL(), server.url("/page2"));
}

// The kit browser: QVKitUIConstants::localizedString("Loading") then the page's title, kept when a load fails; pushed
// it shows "Back" and pops, presented "Close" and dismisses; as a pad form sheet it is 540 x 576.
TEST_F(BrowserTest, KitBrowser)
{
    useDevice(dev::UserInterfaceIdiom::Pad);
    // Comes before the openURL calls, which then present a QVWebViewController.
    registerInfoBrowsers();
    auto root = ui::ViewController::create<ui::NavigationController>(ui::ViewController::create());
    ui::ViewController::setRootViewController(window, root);
    QVAppUtils::openURL(server.url("/start#fancybox"), root->topViewController().get(), 0);
    // The kit browser is not presented directly but as the top of a navigation controller of its
    // own, which gives it a bar for its title and buttons.
    auto presented
        = std::dynamic_pointer_cast<ui::NavigationController>(root->topViewController()->presentedViewController());
    ASSERT_TRUE(presented);
    EXPECT_EQ(presented->modalPresentationStyle(), ui::ModalPresentationStyle::FormSheet);
    auto browser = std::dynamic_pointer_cast<QVWebViewController>(presented->topViewController());
    ASSERT_TRUE(browser);
    EXPECT_EQ(browser->view()->frame().size, (cg::Size { 540, 576 }));
    // Title and network indicator are read before the environment runs, while the page is still
    // loading.
    EXPECT_EQ(browser->shownTitle(), QVKitUIConstants::localizedString("Loading"));
    EXPECT_TRUE(ui::Application::isNetworkActivityIndicatorVisible());
    waitUntilLoaded(*browser->webView());
    EXPECT_EQ(browser->shownTitle(), "Start & Welcome page");
    EXPECT_FALSE(ui::Application::isNetworkActivityIndicatorVisible());
    environment.advance(1);
    savePicture("kit-browser-pad-form-sheet");
    ASSERT_TRUE(browser->webView()->tapElement("Reset"));
    // A new load replaces the old page's title at once. This one fails, so no new title arrives
    // and "Loading" is still there when the wait ends.
    EXPECT_EQ(browser->shownTitle(), QVKitUIConstants::localizedString("Loading"));
    waitUntilLoaded(*browser->webView());
    // A failure leaves the title as it was.
    EXPECT_EQ(browser->shownTitle(), QVKitUIConstants::localizedString("Loading"));

    auto left = browser->navigationItem().leftBarButtonItems();
    // back() on an empty vector is undefined, so this has to stop the test before the next line.
    // The button looked for is the last of the left items.
    ASSERT_FALSE(left.empty());
    EXPECT_EQ(left.back()->title(), "Close");
    left.back()->press();
    environment.advance(1);
    EXPECT_FALSE(root->topViewController()->presentedViewController());

    QVAppUtils::openURL(server.url("/page2#inapp"), root->topViewController().get(), 100);
    presented
        = std::dynamic_pointer_cast<ui::NavigationController>(root->topViewController()->presentedViewController());
    ASSERT_TRUE(presented);
    EXPECT_EQ(presented->modalPresentationStyle(), ui::ModalPresentationStyle::FullScreen);
    // The presented browser is taken away first, so that the push below starts from a bare root
    // controller.
    root->topViewController()->dismissViewController(false);

    auto pushed = ui::ViewController::create<QVWebViewController>();
    // The display type is set before the push, and the button's title follows from it: "Back"
    // here, "Close" when presented.
    pushed->setDisplayType(QVWebViewController::kDisplayTypePush);
    pushed->setWebViewURL(server.url("/page2"));
    root->pushViewController(pushed, false);
    EXPECT_EQ(pushed->navigationItem().leftBarButtonItems().back()->title(), "Back");
    waitUntilLoaded(*pushed->webView());
    EXPECT_EQ(pushed->shownTitle(), "Page2");
    pushed->popToUpperView();
    environment.advance(1);
    EXPECT_EQ(root->viewControllers().size(), 1u);
    // Clears the browser factory, which is set through a static call and does not belong to the
    // fixture.
    QVAppUtils::setBrowserFactory({});
}

// The browsers drawn on the other idiom (info-feedback-pad.png, info-kit-browser-phone.png): the
// feedback browser pushed on the pad with its page and toolbar across the pane below the bar and
// its own title, the kit browser presented over the whole phone screen.
TEST_F(BrowserTest, BrowsersOnTheOtherIdiom)
{
    useDevice(dev::UserInterfaceIdiom::Pad);
    auto navigation = ui::ViewController::create<ui::NavigationController>(ui::ViewController::create());
    ui::ViewController::setRootViewController(window, navigation);
    auto feedback = ui::ViewController::create<WebViewController>();
    feedback->setOriginalSourceURL(server.url("/start"));
    navigation->pushViewController(feedback, false);
    waitUntilLoaded(*feedback->webView());
    environment.advance(1);
    // Layout is finished first, so that the frames read below are the final ones.
    window->layoutIfNeeded();
    // Converting to nullptr gives window coordinates, so page and toolbar can be compared with the
    // window's bounds although they are views inside the pane.
    auto page = feedback->webView()->convertRect(feedback->webView()->bounds(), nullptr);
    auto toolbar = feedback->toolbar()->convertRect(feedback->toolbar()->bounds(), nullptr);
    EXPECT_EQ(page.width(), window->bounds().width());
    EXPECT_EQ(toolbar.width(), window->bounds().width());
    // At least, not exactly, the bar's lower edge: the page may start lower but must not run under
    // the bar.
    EXPECT_GE(page.y(), navigation->navigationBar()->frame().maxY());
    // The title is a label set as the title view, so its text is read from there and not from a
    // title string.
    auto title = std::dynamic_pointer_cast<ui::Label>(feedback->navigationItem().titleView());
    ASSERT_TRUE(title);
    EXPECT_EQ(title->text(), ns::localizedString("FeedbackTitle"));
    savePicture("feedback-pad");

    // From here on there is a new device and a new window; the controllers of the first half play
    // no further part.
    useDevice(dev::UserInterfaceIdiom::Phone);
    registerInfoBrowsers();
    auto root = ui::ViewController::create<ui::NavigationController>(ui::ViewController::create());
    ui::ViewController::setRootViewController(window, root);
    QVAppUtils::openURL(server.url("/page2#inapp"), root->topViewController().get(), 0);
    auto presented
        = std::dynamic_pointer_cast<ui::NavigationController>(root->topViewController()->presentedViewController());
    ASSERT_TRUE(presented);
    auto kit = std::dynamic_pointer_cast<QVWebViewController>(presented->topViewController());
    ASSERT_TRUE(kit);
    waitUntilLoaded(*kit->webView());
    environment.advance(1);
    EXPECT_EQ(kit->shownTitle(), "Page2");
    // A frame equal to the window's bounds means that the whole screen is covered.
    EXPECT_EQ(presented->view()->frame(), window->bounds());
    savePicture("kit-browser-phone");
    QVAppUtils::setBrowserFactory({});
}

// The feedback browser's toolbar read back from its picture, on both idioms: each button shows its
// picture (marks within the picture's 24 x 24 points, centred on the button, never a wider title),
// and the page ends where the toolbar begins instead of running under it.
TEST_F(BrowserTest, TheToolbarShowsPicturesBelowThePage)
{
    for (auto idiom : { dev::UserInterfaceIdiom::Phone, dev::UserInterfaceIdiom::Pad }) {
        bool pad = idiom == dev::UserInterfaceIdiom::Pad;
        SCOPED_TRACE(pad ? "pad" : "phone");
        useDevice(idiom);
        auto navigation = ui::ViewController::create<ui::NavigationController>(ui::ViewController::create());
        ui::ViewController::setRootViewController(window, navigation);
        auto feedback = ui::ViewController::create<WebViewController>();
        feedback->setOriginalSourceURL(server.url("/start"));
        navigation->pushViewController(feedback, false);
        waitUntilLoaded(*feedback->webView());
        // A second page makes the back button enabled while forward stays disabled, so the
        // pictures are checked in both conditions.
        ASSERT_TRUE(feedback->webView()->tapElement("Redirected"));
        waitUntilLoaded(*feedback->webView());
        environment.advance(1);
        window->layoutIfNeeded();
        auto page = feedback->webView()->convertRect(feedback->webView()->bounds(), nullptr);
        auto toolbar = feedback->toolbar()->convertRect(feedback->toolbar()->bounds(), nullptr);
        // Equality rules out both an overlap and a gap between page and toolbar.
        EXPECT_EQ(page.maxY(), toolbar.minY());
        EXPECT_EQ(toolbar.maxY(), window->bounds().maxY());

        auto size = window->bounds().size;
        // The bitmap has the window's own size, so the coordinates of frames serve directly as
        // pixel coordinates.
        auto pixels = cg::BitmapContext::create(size);
        ASSERT_TRUE(pixels);
        pixels->drawImage(window->snapshot(), window->bounds());
        // Tells whether a pixel stands out from the colour 48, 82, 66, by adding up the
        // differences of red, green and blue. White gives 207 + 173 + 189 = 569 and is marked; 68,
        // 102, 86 gives exactly 60 and is not. The top byte of the pixel is ignored.
        auto marked = [&](uint32_t x, uint32_t y) {
            uint32_t pixel = pixels->pixelAt(x, y);
            int r = (pixel >> 16) & 0xFF, g = (pixel >> 8) & 0xFF, b = pixel & 0xFF;
            return std::abs(r - 48) + std::abs(g - 82) + std::abs(b - 66) > 60;
        };
        for (auto& button :
            { feedback->backButton(), feedback->forwardButton(), feedback->reloadButton(), feedback->actionButton() }) {
            SCOPED_TRACE(button->accessibilityLabel());
            auto frame = button->convertRect(button->bounds(), nullptr);
            // The two ends start crossed over, left at the far right and right at the far left.
            // The first marked pixel pulls them into order, and a button with nothing drawn leaves
            // them crossed, which the ASSERT_LT below catches.
            double left = frame.maxX(), right = frame.minX();
            for (auto y = static_cast<uint32_t>(frame.minY()); y < static_cast<uint32_t>(frame.maxY()); ++y) {
                for (auto x = static_cast<uint32_t>(frame.minX()); x < static_cast<uint32_t>(frame.maxX()); ++x) {
                    if (marked(x, y)) {
                        left = std::min(left, double(x));
                        // A pixel in column x reaches to x + 1, so marks in columns 100 to 123
                        // give 100 and 124, a width of 24.
                        right = std::max(right, double(x + 1));
                    }
                }
            }
            ASSERT_LT(left, right) << "nothing drawn";
            // Half of the 24-point picture is 12, and one more point is allowed on each side. With
            // the button's centre at 112 the marks must lie between 99 and 125; a text title wider
            // than 26 points would break one of the two limits.
            EXPECT_GE(left, frame.midX() - 13);
            EXPECT_LE(right, frame.midX() + 13);
        }
        savePicture(pad ? "feedback-toolbar-pad" : "feedback-toolbar-phone");
    }
}
