// The sharing services the application hands its exam pages and its settings screen: the Sina
// Weibo composer and the nearby overlay for an exam, and the Weibo account's sign-in and sign-out
// behind the settings switch, against the Weibo APIs played by a local server.
#include "AppTestSupport.h"
#include "SocialTestSupport.h"
#include "WeiboTestServer.h"

#include "app/ExchangeShareChannels.h"
#include "cd/Context.h"
#include "cg/Image.h"
#include "dev/Device.h"
#include "exchange/NearbySendObject.h"
#include "exchange/NearbyViewController.h"
#include "exchange/social/QVShareKit.h"
#include "exchange/social/QVSignInWebViewController.h"
#include "exchange/social/QVSinaWeiboAPI.h"
#include "exchange/social/QVSocial.h"
#include "exchange/social/QVSocialComposeViewController.h"
#include "exchange/social/QVSocialItem.h"
#include "kit/QVConfig.h"
#include "kitui/QVShareSheet.h"
#include "model/Exam.h"
#include "ns/Bundle.h"
#include "ns/Format.h"
#include "screens/exams/ExamDetailViewController.h"
#include "screens/exams/ExamPageView.h"
#include "screens/exams/ExamsScrollView.h"
#include "screens/settings/SettingsViewController.h"
#include "screens/widgets/PMSwitch.h"
#include "support/ShareSheetTaps.h"
#include "ui/Application.h"
#include "ui/Label.h"
#include "ui/Window.h"

#include <gtest/gtest.h>

namespace {

// The exam pages' nearby overlay when it lies on the window.
std::shared_ptr<NearbyViewController> overlayOn(const ui::Window& window)
{
    // Null comes back when there is no overlay, when it is of another type, or when its view is
    // not on the given window. isViewLoaded() goes before view(), so a controller without a view
    // yet is not asked for one.
    auto overlay = std::dynamic_pointer_cast<NearbyViewController>(ExchangeShareChannels::examNearbyOverlay());
    if (!overlay || !overlay->isViewLoaded() || overlay->view()->window().get() != &window)
        return nullptr;
    return overlay;
}

// The application's main interface on a pad, with one exam's pages as the window's root.
struct ExamPagesInApp {
    // The order matters: the status bar's orientation is read in the initialiser list, before
    // loadMainInterface() can turn it, and the pad idiom is in force before the interface is
    // built.
    ExamPagesInApp()
        : orientation(ui::Application::sharedApplication().statusBarOrientation())
    {
        dev::Device::setCurrentForTesting(dev::Device::defaults(dev::UserInterfaceIdiom::Pad));
        device.delegate->loadMainInterface();
        auto context = device.delegate->managedObjectContext();
        exam = context->insertNew<Exam>("Exam");
        exam->setExamID("id-final");
        exam->setName("Final");
        exam->setPlace("Hall 2");
        exam->setDate(ns::Date::now().addingTimeInterval(86400 * 9));
        EXPECT_FALSE(context->save().isError());
        window = device.delegate->window();
        // One exam makes one page, which is why page() can ask for index 0.
        detail = ui::ViewController::create<ExamDetailViewController>(std::vector<std::shared_ptr<Exam>> { exam });
        navigation = ui::ViewController::create<ui::NavigationController>(detail);
        ui::ViewController::setRootViewController(window, navigation);
        window->makeKeyAndVisible();
        device.environment.runUntilIdle();
    }
    // The pad's shell turns the device to landscape: the next test starts upright again.
    ~ExamPagesInApp()
    {
        ui::Application::sharedApplication().setStatusBarOrientation(orientation);
        dev::Device::setCurrentForTesting(dev::Device::defaults());
    }
    // Declared ahead of device because members are initialised in declaration order, so the value
    // is taken before the device fixture is constructed.
    ui::InterfaceOrientation orientation;

    std::shared_ptr<ExamPageView> page() const { return detail->entryScrollView()->pageForIndex(0); }

    apptest::Device device;
    std::shared_ptr<Exam> exam;
    std::shared_ptr<ui::Window> window;
    std::shared_ptr<ExamDetailViewController> detail;
    std::shared_ptr<ui::NavigationController> navigation;
};

} // namespace

TEST(AppSharing, AnExamGoesToTheWeiboComposerWithItsTextsAndPicture)
{
    ExamPagesInApp app;
    auto page = app.page();
    ASSERT_TRUE(page);
    // Signed in to Sina Weibo for an hour.
    QVSinaWeiboAPI::syncAccessToken(
        std::string("t"), std::nullopt, std::string("1"), std::string("9"), std::string("3600"));
    auto sheet = page->makeShareSheet();
    ASSERT_TRUE(sheet);
    test::tapShareItem(*sheet, "ExamShareActionSheetSinaButtonTitle");
    app.device.environment.advance(1);
    // On the pad the composer comes as a form sheet over the page's window's root.
    auto presented = std::dynamic_pointer_cast<ui::NavigationController>(app.navigation->presentedViewController());
    ASSERT_TRUE(presented);
    auto composer = std::dynamic_pointer_cast<QVSocialComposeViewController>(presented->topViewController());
    ASSERT_TRUE(composer) << presented->topViewController()->className();
    EXPECT_EQ(composer->serviceType(), QVSocialServiceTypeSinaWeibo);
    auto& item = composer->shareItem();
    ASSERT_TRUE(item);
    // Caption and title are compared with what the page itself produces for the exam, so the test
    // holds whatever the wording.
    EXPECT_EQ(item->caption(), ExamPageView::shareText(*app.exam));
    EXPECT_EQ(item->title(), page->dueDateLabel()->text());
    ASSERT_TRUE(item->attachments());
    ASSERT_EQ(item->attachments()->size(), 1u);
    auto& picture = item->attachments()->front();
    ASSERT_TRUE(picture->data());
    // The post's picture is the share picture: a PNG of its pixel size, read by Python.
    auto expected = page->sharePicture();
    ASSERT_TRUE(expected);
    test::TempDir folder;
    test::writeFile(folder / "post.png", picture->data()->toString());
    // A PNG opens with an 8-byte signature, then the header chunk's 4-byte length and 4-byte type,
    // so the width lies at bytes 16 to 19 and the height at 20 to 23, both big-endian. Only these
    // two numbers are compared with the expected picture, not its pixels.
    EXPECT_EQ(test::python(R"(
import struct, sys
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n'
print(*struct.unpack('>II', data[16:24]))
)",
                  { (folder / "post.png").string() }),
        ns::format("%d %d\n", int(expected->pixelWidth()), int(expected->pixelHeight())));
}

TEST(AppSharing, AnExamGoesToOneNearbyOverlayThatIsLetGoWhenItCloses)
{
    ExamPagesInApp app;
    auto page = app.page();
    ASSERT_TRUE(page);
    test::tapShareItem(*page->makeShareSheet(), "ExamShareActionSheetFlitcastTitle");
    app.device.environment.advance(1);
    auto overlay = overlayOn(*app.window);
    ASSERT_TRUE(overlay);
    EXPECT_EQ(overlay->type(), NearbyModeSend);
    auto& sent = overlay->sendObject();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->type(), 3);
    // Built from the localised format, with the device's name first and the exam's second, so the
    // expectation follows the language in force.
    EXPECT_EQ(sent->brief(),
        ns::format(ns::localizedString("ExamDetailShareViaFlitcastAskToReceiveExam"), dev::Device::current().name(),
            std::string("Final")));
    EXPECT_TRUE(sent->thumbnails());
    // The plain keyed archive of the exam, read by plistlib.
    test::TempDir folder;
    test::writeFile(folder / "exam.plist", sent->data().toString());
    // In a keyed archive, references are UIDs whose data is an index into $objects. The script
    // follows $top's root to the exam, then resolves its class, name and place the same way.
    EXPECT_EQ(test::python(R"(
import plistlib, sys
archive = plistlib.load(open(sys.argv[1], 'rb'))
objects = archive["$objects"]
top = objects[archive["$top"]["root"].data]
print(objects[top["$class"].data]["$classname"], objects[top["ExamName"].data], objects[top["ExamPlace"].data])
)",
                  { (folder / "exam.plist").string() }),
        "Exam Final Hall 2\n");

    // Sharing again while it is open uses the same overlay; closed, it is let go.
    test::tapShareItem(*page->makeShareSheet(), "ExamShareActionSheetFlitcastTitle");
    app.device.environment.advance(1);
    EXPECT_EQ(overlayOn(*app.window), overlay);
    // A weak pointer does not keep the overlay alive, so expired() tells whether anything else
    // still owns it after closing. The local strong pointer has to be cleared first, or the test
    // itself would hold it.
    std::weak_ptr<NearbyViewController> first = overlay;
    overlay->close();
    overlay = nullptr;
    app.device.environment.advance(2);
    EXPECT_FALSE(overlayOn(*app.window));
    EXPECT_TRUE(first.expired());
    test::tapShareItem(*page->makeShareSheet(), "ExamShareActionSheetFlitcastTitle");
    app.device.environment.advance(1);
    EXPECT_TRUE(overlayOn(*app.window));
}

namespace {

constexpr const char* kRedirect = "https://api.weibo.invalid/oauth2/default.html";

// The settings screen as the application makes it, with the share kit pointed at the local Weibo.
class SettingsWeibo : public ::testing::Test {
protected:
    // The server has to run before its host can go into the configuration, and the configuration
    // is set before the delegate provides the services and the screen is made. A fatal failure
    // here, such as a server that does not start, makes GoogleTest skip the test body.
    void SetUp() override
    {
        server = socialtest::WeiboServer::start(kRedirect);
        ASSERT_TRUE(server);
        auto config = socialtest::sinaWeiboConfig(server->host(), kRedirect);
        QVConfig::defaultConfig().setConfigs(config);
        delegate = VLAppDelegate::create();
        delegate->provideSettingsServices();
        window = ui::Window::create({ 0, 0, 320, 568 });
        window->makeKeyAndVisible();
        settings = ui::ViewController::create<SettingsViewController>();
        navigation = ui::ViewController::create<ui::NavigationController>(settings);
        ui::ViewController::setRootViewController(window, navigation);
        device.environment.advance(1);
    }

    // Dereferenced as it is, so the screen must have built its switch already; the advance at the
    // end of SetUp() leaves time for that.
    PMSwitch& weiboSwitch() { return *settings->switchAt(SettingsViewController::WeiboSwitch); }
    // The switch as a person leaves it, and as the screen then answers.
    void flip(bool on)
    {
        // The value is set before the handler is called by hand, so the handler sees the new
        // state.
        weiboSwitch().setOn(on);
        settings->switchValueChanged(weiboSwitch());
        device.environment.advance(1);
    }
    // Null unless the settings screen presents a navigation controller with the sign-in page on
    // top. A dynamic_cast of a null pointer is null too, so nothing presented needs no case of its
    // own. The local navigation hides the member, which is the stack the settings screen lies in.
    std::shared_ptr<QVSignInWebViewController> page()
    {
        auto presented = settings->presentedViewController();
        auto* navigation = dynamic_cast<ui::NavigationController*>(presented.get());
        return navigation ? std::dynamic_pointer_cast<QVSignInWebViewController>(navigation->topViewController())
                          : nullptr;
    }
    // Waits for the title because the form is loaded from the local server after the page appears.
    // The tests fill in fields and tap only once this has returned true; shown must not be null.
    bool formShown(const std::shared_ptr<QVSignInWebViewController>& shown)
    {
        return device.environment.runUntil([&] { return shown->webView()->documentTitle() == "Weibo Sign In"; });
    }

    // Stands first among the members, so it is constructed before the pointers to the server,
    // delegate and screens and destroyed after them.
    socialtest::Device device { std::vector<std::string> {} };
    std::unique_ptr<socialtest::WeiboServer> server;
    std::shared_ptr<VLAppDelegate> delegate;
    std::shared_ptr<ui::Window> window;
    std::shared_ptr<SettingsViewController> settings;
    std::shared_ptr<ui::NavigationController> navigation;
};

} // namespace

TEST_F(SettingsWeibo, TheSwitchSignsInThroughThePageAndOutAgain)
{
    EXPECT_FALSE(weiboSwitch().isOn());
    flip(true);
    auto shown = page();
    ASSERT_TRUE(shown);
    ASSERT_TRUE(formShown(shown));
    shown->webView()->setValueForField("userId", "lin");
    shown->webView()->setValueForField("passwd", "secret");
    ASSERT_TRUE(shown->webView()->tapElement("Log In"));
    // Waits for the result and not for a fixed time, since the sign-in is an exchange with the
    // local server. The advance that follows leaves time for the page to go away.
    ASSERT_TRUE(device.environment.runUntil([&] { return QVShareKit::shareServiceDidVerified(0); }));
    device.environment.advance(2);
    EXPECT_FALSE(settings->presentedViewController());
    EXPECT_TRUE(weiboSwitch().isOn());
    EXPECT_EQ(device.storedDefaults()[QVShareServiceSinaWeiboAccessToken].string(), "2.00SignInToken");

    // A new screen reads the account as signed in; switching off signs out and clears the token.
    auto again = ui::ViewController::create<SettingsViewController>();
    // view() loads the screen and with it the table. This screen is in no window, so cellForRow()
    // is called by hand to build the row that carries the switch before switchAt() is asked for
    // it.
    again->view();
    auto& table = *again->tableView();
    again->cellForRow(table, { 3, 0 });
    EXPECT_TRUE(again->switchAt(SettingsViewController::WeiboSwitch)->isOn());
    // Acts on the first screen, not on the new one, because flip() goes through settings.
    flip(false);
    EXPECT_FALSE(QVShareKit::shareServiceDidVerified(0));
    EXPECT_TRUE(device.storedDefaults()[QVShareServiceSinaWeiboAccessToken].isNull());
    EXPECT_FALSE(page());
}

TEST_F(SettingsWeibo, ClosingThePageWithoutSigningInLeavesTheSwitchOff)
{
    flip(true);
    auto shown = page();
    ASSERT_TRUE(shown);
    ASSERT_TRUE(formShown(shown));
    shown->popToUpperView();
    device.environment.advance(2);
    EXPECT_FALSE(settings->presentedViewController());
    EXPECT_FALSE(weiboSwitch().isOn());
    EXPECT_FALSE(QVShareKit::shareServiceDidVerified(0));

    // A refused sign-in ends the same way.
    server->setSignInAnswer("denied");
    flip(true);
    shown = page();
    ASSERT_TRUE(shown);
    ASSERT_TRUE(formShown(shown));
    ASSERT_TRUE(shown->webView()->tapElement("Log In"));
    // Nobody closes the page this time: once the web view has stopped loading, the advance leaves
    // time for it to go by itself.
    ASSERT_TRUE(device.environment.runUntil([&] { return !shown->webView()->isLoading(); }));
    device.environment.advance(5);
    EXPECT_FALSE(settings->presentedViewController());
    EXPECT_FALSE(weiboSwitch().isOn());
    // Both attempts share one set of defaults, so an empty store here covers the closed page and
    // the refused sign-in.
    EXPECT_EQ(device.storedDefaults().count(), 0u);
}
