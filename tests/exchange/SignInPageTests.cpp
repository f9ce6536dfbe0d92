/*
 * Runs the Sina Weibo sign-in page against a test server and checks what the user sees, what is
 * stored and what the server is asked. The fixture starts the server, puts its host into the
 * configuration, and presents the page over a root controller. A test then fills in the form and
 * turns the virtual clock until the delegate is called or the page shows something else. The
 * server's chosen answer decides the course of each case. The outcome is read from the recorder's
 * counts, the tip box, the stored defaults and the server's list of requests.
 */
#include "SocialTestSupport.h"
#include "WeiboTestServer.h"

#include "app/WeiboFollowServiceBridge.h"
#include "exchange/social/QVShareKit.h"
#include "exchange/social/QVSignInWebViewController.h"
#include "exchange/social/QVSinaWeiboAPI.h"
#include "exchange/social/QVSocial.h"
#include "exchange/social/QVSocialItem.h"
#include "exchange/social/QVSocialUI.h"
#include "exchange/social/QVSocialUIConstants.h"
#include "kit/QVConfig.h"
#include "kit/QVFollowListProvider.h"
#include "kitui/QVNavHeaderView.h"
#include "kitui/TipBoxView.h"
#include "ns/Format.h"
#include "ns/OperationQueue.h"
#include "screens/info/QVSinaWeiboFollowViewController.h"
#include "support/ScreenTaps.h"
#include "ui/Button.h"
#include "ui/Keyboard.h"
#include "ui/Label.h"
#include "ui/Window.h"

#include <set>

using namespace socialtest;

namespace {

// The server and the configuration are both given this address, so the two agree on where a
// finished sign-in leads. Names under .invalid never resolve, so a page that tried to load the
// redirect could not succeed.
constexpr const char* kRedirect = "https://api.weibo.invalid/oauth2/default.html";

// A delegate as the screens of the application are: it dismisses the page itself.
struct Recorder final : QVSignInWebViewControllerDelegate {
    void signInWebViewControllerDidLogin(QVSignInWebViewController& page) override
    {
        ++logins;
        page.dismiss();
    }
    void signInWebViewControllerDidCancel(QVSignInWebViewController& page) override
    {
        ++cancels;
        page.dismiss();
    }
    // The fixture's settled() waits for the sum of both counts to leave zero, so a test that signs
    // in repeatedly has to zero them before each round.
    int logins { 0 };
    int cancels { 0 };
};

class SignIn : public ::testing::Test {
protected:
    void SetUp() override
    {
        server = WeiboServer::start(kRedirect);
        // A fatal failure here keeps the test body from running, so the tests may use the server
        // without checking it again.
        ASSERT_TRUE(server);
        // The host is known only once the server runs, so the configuration is built after the
        // start. It stays in a member because the header test extends copies of it.
        config = socialtest::sinaWeiboConfig(server->host(), kRedirect);
        config.set(QVSocialUIConfigEnableFeedbackView, ns::Value(true));
        QVConfig::defaultConfig().setConfigs(config);
        window = ui::Window::create({ 0, 0, 320, 568 });
        window->makeKeyAndVisible();
        root = ui::ViewController::create<ui::ViewController>();
        ui::ViewController::setRootViewController(window, root);
    }

    // The page sits inside a navigation controller that the root presents. The result is null when
    // nothing is presented or when the top controller is of another class, so tests also use it to
    // ask whether the page is up. It goes through `root`, which a test may point at another
    // screen.
    std::shared_ptr<QVSignInWebViewController> page()
    {
        auto* navigation = dynamic_cast<ui::NavigationController*>(root->presentedViewController().get());
        return navigation ? std::dynamic_pointer_cast<QVSignInWebViewController>(navigation->topViewController())
                          : nullptr;
    }
    // Opens the page, waits for the login form and logs in.
    std::shared_ptr<QVSignInWebViewController> openAndLogIn()
    {
        QVShareKit::sharedManager().displaySinaWeiboShareAuthWithDisplayType(0, recorder, root);
        // The presentation needs a turn of the clock before page() can find the controller.
        device.environment.advance(1);
        auto shown = page();
        EXPECT_TRUE(shown);
        if (!shown)
            return nullptr;
        // The document title tells that the login form has loaded; its fields can be filled only
        // after that.
        EXPECT_TRUE(device.environment.runUntil([&] { return shown->webView()->documentTitle() == "Weibo Sign In"; }))
            << shown->webView()->documentTitle();
        shown->webView()->setValueForField("userId", "lin");
        shown->webView()->setValueForField("passwd", "secret");
        // The tap only sends the form. The caller gets the page back with the answer still to come
        // and does its own waiting.
        EXPECT_TRUE(shown->webView()->tapElement("Log In"));
        return shown;
    }
    // Ends in one of two ways: the delegate was called, or the page finished loading something
    // other than the login form. It returns false if neither happens in time, as when the login
    // form simply stays, so the test of silent servers does not use it.
    bool settled(const std::shared_ptr<QVSignInWebViewController>& shown)
    {
        return device.environment.runUntil([&] {
            return recorder->logins + recorder->cancels > 0
                || (!shown->webView()->isLoading() && shown->webView()->documentTitle() != "Weibo Sign In");
        });
    }
    std::string tipText()
    {
        auto box = TipBoxView::sharedTipBox();
        // The box is shared and can outlive the tip it showed, so its text counts only while the
        // square is in a view. Otherwise the answer is an empty string.
        return box->square() && box->square()->superview() && box->label() ? box->label()->text() : "";
    }

    // Declared first, so it is built before the members below and destroyed after them. The
    // sandbox folder and the virtual clock therefore exist for as long as the fixture holds its
    // server, window and controllers.
    Device device { std::vector<std::string> {} };
    ns::Dictionary config;
    std::unique_ptr<WeiboServer> server;
    std::shared_ptr<ui::Window> window;
    std::shared_ptr<ui::ViewController> root;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

} // namespace

TEST_F(SignIn, AGoodAnswerStoresTheSignInAndThePostCarriesTheToken)
{
    auto shown = openAndLogIn();
    ASSERT_TRUE(shown);
    ASSERT_TRUE(settled(shown));
    EXPECT_EQ(recorder->logins, 1);
    // The clock counts from 2001 and the stored expiry from 1970; 978307200 seconds lie between
    // the two. At the device's starting time this gives 794916000 + 978307200 = 1773223200. It is
    // taken before the clock moves on, so that it matches the moment of the sign-in.
    auto signedInAt = int64_t(device.environment.now() + 978307200);
    // The recorder has only started the dismissal; it is complete after this turn of the clock.
    device.environment.advance(1);
    EXPECT_FALSE(root->presentedViewController());
    auto stored = device.storedDefaults();
    EXPECT_EQ(stored[QVShareServiceSinaWeiboAccessToken].string(), "2.00SignInToken");
    EXPECT_EQ(stored[QVShareServiceSinaWeiboRemindIn].string(), "3600");
    EXPECT_EQ(stored[QVShareServiceSinaWeiboUID].string(), "1904178193");
    // The expiry lies 7200 seconds after the sign-in; the 3600 of the remind-in value is stored
    // beside it and plays no part in the sum.
    EXPECT_EQ(stored[QVShareServiceSinaWeiboExpireTime].integerValue(), signedInAt + 7200);
    // The redirect itself was never fetched: the server saw the form and the login only.
    std::vector<std::string> paths;
    for (auto& request : server->requests())
        paths.push_back(request["path"].string());
    EXPECT_EQ(paths, (std::vector<std::string> { "/oauth2/authorize", "/oauth2/login" }));

    // Both blocks raise the same counter, so the wait ends on success and on failure alike. The
    // request the server received is what gets checked.
    int done = 0;
    QVSocial::postItem(
        [] {
            auto item = QVSocialItem::create();
            item->setCaption(std::string("hello"));
            return item;
        }(),
        QVSocialServiceTypeSinaWeibo, [&] { ++done; }, [&](const std::optional<ns::Error>&) { ++done; });
    ASSERT_TRUE(device.environment.runUntil([&] { return done > 0; }));
    auto last = server->requests().back();
    EXPECT_EQ(last["path"].string(), "/2/statuses/update.json");
    EXPECT_EQ(last["headers"]["authorization"].string(), "OAuth2 2.00SignInToken");

    // Past the expiry the page comes again, and asks without forcing a new login.
    device.environment.advance(7300);
    // 7300 seconds exceed the token's 7200, so the stored sign-in is still there but no longer
    // makes the service available.
    EXPECT_FALSE(QVSocial::isServiceAvailable(QVSocialServiceTypeSinaWeibo));
    server->setForceLogin("absent");
    QVShareKit::sharedManager().displaySinaWeiboShareAuthWithDisplayType(0, recorder, root);
    device.environment.advance(1);
    ASSERT_TRUE(page());
    EXPECT_TRUE(device.environment.runUntil([&] { return page()->webView()->documentTitle() == "Weibo Sign In"; }))
        << page()->webView()->documentTitle();
}

TEST_F(SignIn, HostileOrIncompleteAnswersFailAndStoreNothing)
{
    for (const char* answer : { "no-uid", "empty-token", "bad-expiry", "denied", "code" }) {
        SCOPED_TRACE(answer);
        server->setSignInAnswer(answer);
        // Counts left from the previous answer would make settled() return at once, before this
        // answer has arrived.
        recorder->logins = recorder->cancels = 0;
        auto shown = openAndLogIn();
        ASSERT_TRUE(shown);
        ASSERT_TRUE(settled(shown));
        EXPECT_EQ(recorder->cancels, 1);
        EXPECT_EQ(recorder->logins, 0);
        // Read as soon as the cancel has come, before the clock moves on by five seconds.
        EXPECT_EQ(tipText(), QVSocialUIConstants::localizedString("Weibo Auth Failed"));
        device.environment.advance(5);
        EXPECT_FALSE(root->presentedViewController());
        // The whole defaults file must be empty, so a partly stored answer, such as a token
        // without its user id, would show here too.
        EXPECT_EQ(device.storedDefaults().count(), 0u);
    }
}

// On the phone the page's title and, after a failed sign-in, the tip's title show whole: each text's
// drawn width fits the label that shows it.
TEST_F(SignIn, TheTitleAndTheFailureTipShowWhole)
{
    server->setSignInAnswer("denied");
    auto shown = openAndLogIn();
    ASSERT_TRUE(shown);
    auto* navigation = shown->navigationController();
    ASSERT_TRUE(navigation);
    auto& bar = *navigation->navigationBar();
    // The title label gets its frame during layout, so the width compared below is right only
    // after this.
    bar.layoutIfNeeded();
    // A failed ASSERT_TRUE in here leaves the lambda only; the test itself goes on to its next
    // step.
    auto showsWhole = [](const std::shared_ptr<ui::Label>& label, const std::string& text) {
        ASSERT_TRUE(label);
        EXPECT_EQ(label->text(), text);
        // With 1000 points to spare the label reports the natural width of its text. Half a point
        // is allowed for rounding: text 120.4 wide passes in a label of 120, text 121 wide does
        // not.
        EXPECT_LE(label->sizeThatFits({ 1000, 1000 }).width, label->frame().width() + 0.5);
    };
    {
        SCOPED_TRACE("the page's title");
        // Measured while the page is still up, since the failed sign-in awaited below takes it
        // away.
        showsWhole(bar.titleLabel(), shown->title());
    }
    ASSERT_TRUE(settled(shown));
    {
        SCOPED_TRACE("the failure tip");
        showsWhole(TipBoxView::sharedTipBox()->label(), QVSocialUIConstants::localizedString("Weibo Auth Failed"));
    }
}

TEST_F(SignIn, OtherPagesErrorsAndSilenceLeaveThePageUpUntilTheUserCloses)
{
    struct Case {
        const char* answer;
        const char* title; // what the page shows afterwards ("" for a failed load)
    } cases[] = { { "elsewhere", "Another page" }, { "500", "Server Error" }, { "silent", "Weibo Sign In" } };
    for (auto& c : cases) {
        SCOPED_TRACE(c.answer);
        server->setSignInAnswer(c.answer);
        recorder->logins = recorder->cancels = 0;
        auto shown = openAndLogIn();
        ASSERT_TRUE(shown);
        // The result is not asserted, because a silent server may leave the page loading until the
        // wait gives up. The title check below decides in every case.
        device.environment.runUntil([&] { return !shown->webView()->isLoading(); });
        device.environment.advance(1);
        EXPECT_EQ(shown->webView()->documentTitle(), c.title);
        EXPECT_EQ(recorder->logins + recorder->cancels, 0);
        // Compares the object, not just the class: the very page that was opened must still be on
        // top.
        EXPECT_EQ(page(), shown);
        EXPECT_EQ(device.storedDefaults().count(), 0u);
        // Closing by hand is what finally reports the cancel. The counts were zeroed for this
        // case, so exactly one is expected.
        shown->popToUpperView();
        device.environment.advance(1);
        EXPECT_EQ(recorder->cancels, 1);
        EXPECT_FALSE(root->presentedViewController());
    }
}

TEST_F(SignIn, OnThePhoneTheLightBoxFollowsTheSignIn)
{
    auto item = QVSocialItem::create();
    item->setCaption(std::string("Week 3"));
    // Nobody is signed in yet, so the request to share brings up the sign-in page first; the title
    // has to survive until the compose box opens.
    QVShareKit::sharedManager().displaySinaWeiboShareWithTitle(
        std::nullopt, std::string("Week 3"), std::nullopt, std::nullopt, std::nullopt, root);
    device.environment.advance(1);
    auto shown = page();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->title(), QVSocialUIConstants::localizedString("Log In to Sina Weibo"));
    // The application's bar makes the button: the title is on the button it shows.
    auto close = shown->navigationItem().leftBarButtonItem();
    ASSERT_TRUE(close);
    auto closeButton = std::dynamic_pointer_cast<ui::Button>(close->customView());
    // The close item may hold a button as its custom view or be a plain item with a title; the
    // word is looked up wherever it is.
    EXPECT_EQ(closeButton ? closeButton->titleForState(ui::ControlStateNormal).value_or("") : close->title(), "Close");
    ASSERT_TRUE(device.environment.runUntil([&] { return shown->webView()->documentTitle() == "Weibo Sign In"; }));
    shown->webView()->tapElement("Log In");
    auto social = QVSocialUI::sharedInstance();
    // The compose view and its share view may not exist before the sign-in is through, so each
    // pointer is tested before the next is used. Being in a superview is what counts as shown.
    ASSERT_TRUE(device.environment.runUntil([&] {
        return social->weiboComposeView() && social->weiboComposeView()->shareView()
            && social->weiboComposeView()->shareView()->superview();
    }));
    device.environment.advance(1);
    EXPECT_FALSE(root->presentedViewController());
    EXPECT_EQ(social->weiboComposeView()->tweetField()->text(), "Week 3");
    // Closed by its button, the box takes the keyboard its text holds with it.
    auto closeBox = social->weiboComposeView()->closeButton();
    ASSERT_TRUE(closeBox);
    // Converting to no particular view gives window coordinates, which the tap below needs.
    // Tapping the screen point also checks that nothing covers the button, which sending the
    // action directly would not.
    auto frame = closeBox->convertRect(closeBox->bounds(), nullptr);
    ASSERT_TRUE(test::tapPoint(frame.midX(), frame.midY()));
    device.environment.advance(1);
    EXPECT_FALSE(ui::Keyboard::isVisible());
}

namespace {

// A header an application could name in its configuration.
class CampusHeaderView : public QVNavHeaderView {
public:
    static std::shared_ptr<CampusHeaderView> create(const cg::Rect& frame) { return make<CampusHeaderView>(frame); }
    // The test tells the configured header from the kit's own by this name.
    std::string className() const override { return "CampusHeaderView"; }

protected:
    friend class ui::View;
    using QVNavHeaderView::QVNavHeaderView;
};

} // namespace

// With its own header, the page makes the header class the configuration names when that class is
// registered, and the kit's header otherwise; either way the header closes the page.
TEST_F(SignIn, TheOwnHeaderIsOfTheConfiguredClassWhenThereIsOne)
{
    QVNavHeaderView::registerHeaderClass("CampusHeaderView", [](const cg::Rect& frame) {
        return std::static_pointer_cast<QVNavHeaderView>(CampusHeaderView::create(frame));
    });
    // A registered name whose maker returns null: finding the name is not enough, the page must
    // still fall back to the kit's header.
    QVNavHeaderView::registerHeaderClass("MakesNothing", [](const cg::Rect&) { return nullptr; });
    struct Case {
        std::optional<ns::Value> named;
        const char* made;
    };
    // In order: no name, a registered class, an unknown one, a maker that yields nothing, and a
    // value that is not a string. Only the second gives the application's header.
    const Case cases[] = {
        { std::nullopt, "QVNavHeaderView" },
        { ns::Value("CampusHeaderView"), "CampusHeaderView" },
        { ns::Value("NoSuchHeaderView"), "QVNavHeaderView" },
        { ns::Value("MakesNothing"), "QVNavHeaderView" },
        { ns::Value(int64_t(7)), "QVNavHeaderView" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.made + std::string(" for ") + (c.named ? ns::format("%@", *c.named) : "nothing"));
        // Each case starts from a fresh copy of the fixture's configuration, so a class named in
        // one case cannot carry over to the next.
        auto configured = config;
        configured.set(QVSocialCustomizSignInWebViewControllerNavigationBar, ns::Value(true));
        configured.set(QVKitUICustomizeNavHeight, ns::Value(46.0));
        if (c.named)
            configured.set(QVKitUICustomizeNavigationBarClass, *c.named);
        QVConfig::defaultConfig().setConfigs(configured);
        QVShareKit::sharedManager().displaySinaWeiboShareAuthWithDisplayType(0, recorder, root);
        device.environment.advance(1);
        auto shown = page();
        ASSERT_TRUE(shown);
        ASSERT_TRUE(shown->navView());
        EXPECT_EQ(shown->navView()->className(), c.made);
        // The configured height is 46, and the header's frame comes out 20 points higher.
        EXPECT_EQ(shown->navView()->frame().height(), 66);
        // The recorder is not zeroed in this loop, so each case compares with the count it found.
        int cancels = recorder->cancels;
        shown->navView()->buttonBack()->sendActionsForControlEvents(ui::ControlEventTouchUpInside);
        device.environment.advance(1);
        EXPECT_EQ(recorder->cancels, cancels + 1);
        EXPECT_FALSE(root->presentedViewController());
    }
}

// Signed out, the follow-us screen first shows the sign-in page as a form sheet over itself; a
// cancel closes it and follows nothing, a sign-in closes it and follows the chosen accounts.
TEST_F(SignIn, TheFollowScreenSignsInFirstThenFollows)
{
    server->setBehaviour({ { "/2/friendships/create.json", "ok" } });
    QVWeiboFollowService::setShared(std::make_shared<WeiboFollowServiceBridge>());
    ns::Array feed;
    // Two of the three accounts are checked. The unchecked 3002 is there to show that the screen
    // follows the chosen ones and not the whole list.
    for (auto [uid, checked] : { std::pair { "3001", true }, { "3002", false }, { "3003", true } }) {
        ns::Dictionary entry;
        entry.set("name", ns::Value(std::string("Account ") + uid));
        entry.set("uid", ns::Value(uid));
        entry.set("checked", ns::Value(checked));
        feed.push_back(ns::Value(std::move(entry)));
    }
    QVFollowListProvider::defaultProvider().setFollowList(feed);
    auto screen = ui::ViewController::create<QVSinaWeiboFollowViewController>();
    ui::ViewController::setRootViewController(window, screen);
    // From here page() looks for the sign-in page over this screen instead of the fixture's first
    // root.
    root = screen;
    auto paths = [&] {
        std::vector<std::string> out;
        for (auto& request : server->requests())
            out.push_back(request["path"].string());
        return out;
    };

    screen->commitFollow();
    device.environment.advance(1);
    auto navigation = screen->presentedViewController();
    ASSERT_TRUE(navigation);
    EXPECT_EQ(navigation->modalPresentationStyle(), ui::ModalPresentationStyle::FormSheet);
    auto cancelled = page();
    ASSERT_TRUE(cancelled);
    // Waiting for the form makes sure that the authorize request has reached the server before the
    // cancel, so the list checked afterwards is complete.
    ASSERT_TRUE(device.environment.runUntil([&] { return cancelled->webView()->documentTitle() == "Weibo Sign In"; }));
    cancelled->popToUpperView();
    device.environment.advance(1);
    EXPECT_FALSE(screen->presentedViewController());
    EXPECT_EQ(paths(), (std::vector<std::string> { "/oauth2/authorize" }));

    // The same screen is asked again, which shows that the cancel left it able to start over.
    // openAndLogIn() would not do here, since it opens the page itself instead of through the
    // screen.
    screen->commitFollow();
    device.environment.advance(1);
    auto shown = page();
    ASSERT_TRUE(shown);
    ASSERT_TRUE(device.environment.runUntil([&] { return shown->webView()->documentTitle() == "Weibo Sign In"; }));
    shown->webView()->setValueForField("userId", "lin");
    shown->webView()->setValueForField("passwd", "secret");
    ASSERT_TRUE(shown->webView()->tapElement("Log In"));
    ASSERT_TRUE(device.environment.runUntil([&] { return tipText() == "Followed"; }, 60));
    // The requests are read only after the share queue is empty, so that no operation is still
    // adding to them.
    ASSERT_TRUE(socialtest::shareQueueRanOut(device.environment));
    device.environment.advance(1);
    EXPECT_FALSE(screen->presentedViewController());
    // A set, because the order in which the follow requests arrive does not matter here.
    std::set<std::string> followed;
    for (auto& request : server->requests()) {
        if (request["path"].string() == "/2/friendships/create.json") {
            // The server keeps a list of values for each form field; the first one is the
            // account's id.
            followed.insert(request["form"]["fields"]["uid"][size_t(0)].string());
            EXPECT_EQ(request["headers"]["authorization"].string(), "OAuth2 2.00SignInToken");
        }
    }
    EXPECT_EQ(followed, (std::set<std::string> { "3001", "3003" }));
    // The service and the list are shared by the whole process, so they are cleared for the tests
    // that run after this one.
    QVWeiboFollowService::setShared(nullptr);
    QVFollowListProvider::defaultProvider().setFollowList(std::nullopt);
}
