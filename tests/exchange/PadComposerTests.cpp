/*
 * Tests the Sina Weibo composer as a pad shows it: a form sheet over a root screen, with a live
 * character count, a dark keyboard and a sign-in page when nobody is signed in. A Pad sets up the
 * device, the service's settings and a window, and each test then signs in or revokes the service
 * before asking for the composer. Presenting, posting and closing take time in the environment, so
 * the tests advance it before they look at the screen. The composer stays at the bottom of the
 * sheet's navigation stack, and the sign-in page lies above it.
 */
#include "SocialTestSupport.h"

#include "exchange/social/QVShareKit.h"
#include "exchange/social/QVSignInWebViewController.h"
#include "exchange/social/QVSinaWeiboAPI.h"
#include "exchange/social/QVSocial.h"
#include "exchange/social/QVSocialComposeViewController.h"
#include "exchange/social/QVSocialItem.h"
#include "exchange/social/QVSocialUI.h"
#include "kit/QVConfig.h"
#include "ns/NotificationCenter.h"
#include "ns/URL.h"
#include "ui/Label.h"
#include "ui/Window.h"

using socialtest::Device;

namespace {

// Used both in the settings and in the answer that signIn feeds back, since a sign-in answer
// arrives as a visit to the redirect address. The two must stay the same.
constexpr const char* kPadRedirect = "https://api.weibo.invalid/oauth2/default.html";

// A pad with one window and a root screen to present from. Its constructor leaves the account
// alone, so a test has to choose between signIn and revokeService.
struct Pad {
    Pad()
    {
        device.reset({}, "7.0");
        // Written after the reset and before the load below. The device description is read from
        // this file, so loading any earlier would miss the pad idiom.
        test::writePlistWithPython(device.root / "device.plist", "{'idiom': 'pad', 'systemVersion': '7.0'}");
        dev::Device::setCurrentForTesting(dev::Device::load(device.root.path().string()).release());
        ns::Dictionary config;
        // Points at the local machine, so a post made by a test does not leave it.
        config.set(QVSocialSinaWeiboApiUrl, ns::Value("127.0.0.1:9"));
        config.set(QVSocialSinaWeiboAuthorizeUrl, ns::Value("/oauth2/authorize"));
        config.set(QVSocialSinaWeiboAppKey, ns::Value("123456789"));
        config.set(QVSocialSinaWeiboRedirectUrl, ns::Value(kPadRedirect));
        QVConfig::defaultConfig().setConfigs(config);
        window = ui::Window::create({ 0, 0, 768, 1024 });
        window->makeKeyAndVisible();
        root = ui::ViewController::create<ui::ViewController>();
        ui::ViewController::setRootViewController(window, root);
    }
    // Skips the web page and hands over the address it would end on, with the token and user in
    // the fragment. Returns void because ASSERT_TRUE needs that; a failure leaves this method, not
    // the calling test.
    void signIn()
    {
        ASSERT_TRUE(QVSinaWeiboAPI::handleSignInResponse(*ns::URL::URLWithString(
            std::string(kPadRedirect) + "#access_token=tok&remind_in=3600&expires_in=3600&uid=42")));
    }
    std::shared_ptr<QVSocialComposeViewController> composer()
    {
        // With nothing presented the cast gets a null pointer and yields null, so a closed sheet
        // and a sheet of another kind both answer nullptr.
        auto* navigation = dynamic_cast<ui::NavigationController*>(root->presentedViewController().get());
        if (!navigation || navigation->viewControllers().empty())
            return nullptr;
        // Takes the bottom of the stack and not the top, so the composer is found even while the
        // sign-in page covers it.
        return std::dynamic_pointer_cast<QVSocialComposeViewController>(navigation->viewControllers().front());
    }
    // Declared first and so destroyed last, after the window and the screens that were made on
    // this device.
    Device device { std::vector<std::string> {} };
    std::shared_ptr<ui::Window> window;
    std::shared_ptr<ui::ViewController> root;
};

} // namespace

TEST(PadComposer, CounterCountsFullWidthUnitsAndTheTextTakesTheKeyboard)
{
    Pad pad;
    pad.signIn();
    QVShareKit::sharedManager().displaySinaWeiboShareWithTitle(
        std::string("Week 3"), std::string("Math"), std::nullopt, std::nullopt, std::nullopt, pad.root);
    pad.device.environment.advance(1);
    auto composer = pad.composer();
    ASSERT_TRUE(composer);
    EXPECT_EQ(pad.root->presentedViewController()->modalPresentationStyle(), ui::ModalPresentationStyle::FormSheet);
    EXPECT_EQ(composer->title(), "Share to Sina Weibo");
    ASSERT_TRUE(composer->tweetField());
    // The title and the caption are joined with " - " into the text to edit.
    EXPECT_EQ(composer->tweetField()->text(), "Week 3 - Math");
    EXPECT_TRUE(composer->tweetField()->isFirstResponder());
    std::string cjk;
    // 121 characters, one more than the 120 allowed.
    for (int i = 0; i < 121; ++i)
        cjk += "课";
    // Two sides of the limit and a mix. 240 letters: (240 + 240) / 2 is 240, halved 120, so 0 is
    // left in grey. 241 letters round up to 121 and give -1 in red. The mixed text has 4 UTF-16
    // units and 8 bytes: 12 / 2 is 6, halved 3, so 117 are left.
    for (const std::string& text : { cjk, std::string(240, 'a'), std::string(241, 'a'), std::string("a课😀") }) {
        SCOPED_TRACE(text);
        // Typing adds to what is there, so the text from the title, or from the previous pass, is
        // removed first.
        composer->tweetField()->setText("");
        composer->tweetField()->typeText(text);
        // Full-width units: (UTF-16 units + UTF-8 bytes) / 2, rounded down, then halved, rounded up.
        auto expected
            = test::python("import sys; s = sys.argv[1]; "
                           "half = (len(s.encode('utf-16-le')) // 2 + len(s.encode())) // 2; n = (half + 1) // 2; "
                           "print(120 - n, 'red' if n > 120 else 'grey', end='')",
                { text });
        // Pure red counts as red and any other colour as grey, so the exact shade of grey is not
        // tested.
        auto color = composer->tweetCount()->textColor() == cg::Color(1, 0, 0, 1) ? "red" : "grey";
        EXPECT_EQ(composer->tweetCount()->text() + " " + color, expected);
    }
}

TEST(PadComposer, PostSendsTheEditedTextNotTheRawCaption)
{
    Pad pad;
    pad.signIn();
    std::vector<std::shared_ptr<QVSocialItem>> posted;
    auto observer = ns::NotificationCenter::defaultCenter().addObserver(
        QVShareServicePostFailedNotification, {}, nullptr, [&](const ns::Notification& notification) {
            posted.push_back(notification.userInfo.get(QVShareServicePostNotificationItemKey).objectAs<QVSocialItem>());
        });
    auto item = QVSocialItem::create();
    item->setTitle(std::string("Title"));
    item->setCaption(std::string("Caption"));
    // Set to something unlike the caption, so that it would be noticed if it were posted.
    item->setCaptionRaw(std::string("raw text"));
    QVSocialUI::sharedInstance()->displaySinaWeiboComposerWithItem(item, 2, pad.root);
    pad.device.environment.advance(1);
    auto composer = pad.composer();
    ASSERT_TRUE(composer);
    // Lands behind the prepared "Title - Caption", which is why the posted caption reads "Title -
    // Caption edited".
    composer->tweetField()->typeText(" edited");
    composer->post();
    // Posting goes on after post returns, so the test waits for the notification. The assertion
    // also guards the reads of posted[0] below.
    ASSERT_TRUE(pad.device.environment.runUntil([&] { return !posted.empty(); }));
    pad.device.environment.advance(1);
    // The title is already part of the edited text. Left in place beside the caption, it would be
    // there twice.
    EXPECT_FALSE(posted[0]->title());
    EXPECT_EQ(posted[0]->caption(), "Title - Caption edited");
    EXPECT_FALSE(posted[0]->captionRaw());
    // The sheet closes even though the post failed.
    EXPECT_FALSE(pad.root->presentedViewController());
}

// Signed out, the composer's sheet shows the sign-in page, not the composer under the page's bar:
// the page's view fills the sheet below the bar and the composer's view is off the screen.
TEST(PadComposer, WithoutSignInTheSheetShowsTheSignInPage)
{
    Pad pad;
    // Makes sure that no account is left from before, as a stored one would bring up the composer
    // directly.
    QVSocial::revokeService(QVSocialServiceTypeSinaWeibo);
    QVSocialUI::sharedInstance()->displaySinaWeiboComposerWithItem(QVSocialItem::create(), 2, pad.root);
    pad.device.environment.advance(1);
    auto* navigation = dynamic_cast<ui::NavigationController*>(pad.root->presentedViewController().get());
    ASSERT_TRUE(navigation);
    auto page = std::dynamic_pointer_cast<QVSignInWebViewController>(navigation->topViewController());
    ASSERT_TRUE(page);
    // Frames are settled by layout, so it is forced before any of them is measured.
    pad.window->layoutIfNeeded();
    auto& sheet = *navigation->view();
    auto& pageView = *page->view();
    EXPECT_EQ(pageView.window(), pad.window);
    EXPECT_TRUE(pageView.isDescendantOfView(&sheet));
    // The page's own bounds say nothing about its place, so they are converted into the sheet's
    // coordinates before being compared with the bar's lower edge and the sheet's height.
    auto shown = pageView.convertRect(pageView.bounds(), &sheet);
    EXPECT_EQ(shown.minY(), navigation->navigationBar()->frame().maxY());
    EXPECT_EQ(shown.maxY(), sheet.bounds().height());
    // The composer still exists beneath the page, but its view belongs to no window.
    EXPECT_EQ(pad.composer()->view()->window(), nullptr);
}

TEST(PadComposer, WithoutSignInThePageComesFirstAndCancellingClosesTheComposer)
{
    Pad pad;
    QVSocial::revokeService(QVSocialServiceTypeSinaWeibo);
    QVSocialUI::sharedInstance()->displaySinaWeiboComposerWithItem(QVSocialItem::create(), 2, pad.root);
    pad.device.environment.advance(1);
    auto* navigation = dynamic_cast<ui::NavigationController*>(pad.root->presentedViewController().get());
    ASSERT_TRUE(navigation);
    auto page = std::dynamic_pointer_cast<QVSignInWebViewController>(navigation->topViewController());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->displayType(), 100u);
    EXPECT_EQ(page->navigationItem().leftBarButtonItem()->title(), "Back");
    // Going back without signing in closes the whole sheet. It must not uncover a composer that
    // has no account to post with.
    page->popToUpperView();
    pad.device.environment.advance(1);
    EXPECT_FALSE(pad.root->presentedViewController());
}

// The text takes a dark keyboard, leaves a tap on the status bar to the screen below, and its return
// key does nothing while the text is empty.
TEST(PadComposer, TextTakesADarkKeyboardAndReturnOnlyWithText)
{
    Pad pad;
    pad.signIn();
    QVShareKit::sharedManager().displaySinaWeiboShareWithTitle(
        std::string("Week 3"), std::string("Math"), std::nullopt, std::nullopt, std::nullopt, pad.root);
    pad.device.environment.advance(1);
    auto composer = pad.composer();
    ASSERT_TRUE(composer);
    auto field = composer->tweetField();
    ASSERT_TRUE(field);
    ASSERT_TRUE(field->isFirstResponder());
    EXPECT_EQ(field->keyboardAppearance(), ui::KeyboardAppearance::Dark);
    EXPECT_FALSE(field->scrollsToTop());
    field->setText("");
    // On empty text the key must add nothing, not even a line feed. After the "a" below, the same
    // key does add one.
    field->pressReturn();
    EXPECT_EQ(field->text(), "");
    field->typeText("a");
    field->pressReturn();
    EXPECT_EQ(field->text(), "a\n");
}
