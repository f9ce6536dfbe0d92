// The iCloud chooser on a device with a container: checking, available, choosing, unavailable, and
// what each way out leaves behind.
#include "IcloudTestSupport.h"

#include "app/icloud/iCloudViewController.h"
#include "model/SettingsKeys.h"
#include "ns/NotificationCenter.h"
#include "ns/UserDefaults.h"
#include "support/OrientationGuard.h"
#include "support/ScreenTaps.h"
#include "support/TestEnvironment.h"
#include "support/TestSupport.h"
#include "ui/Application.h"
#include "ui/Button.h"
#include "ui/Label.h"
#include "ui/SimpleControls.h"
#include "ui/SystemNotifications.h"
#include "ui/Window.h"

#include <gtest/gtest.h>

using namespace icloudtest;
using State = UbiquityStoreManager::State;

namespace {

struct Chooser : ::testing::Test {
    test::TempDir dir;
    ns::TestEnvironment environment { 794916000 };
    std::filesystem::path root = dir / "phone";
    std::filesystem::path container = dir / "container";
    std::unique_ptr<App> app;
    std::shared_ptr<ui::Window> window;

    // A device signed in as `token` (empty: signed out) with the chooser on its window.
    std::shared_ptr<iCloudViewController> open(const std::string& token)
    {
        writeDevicePlist(root, container, token);
        app = std::make_unique<App>(root, false);
        window = ui::Window::create({ 0, 0, 320, 568 });
        window->makeKeyAndVisible();
        app->manager().startUsingICloudStore();
        auto chooser = VLAppDelegate::iCloudChooser();
        EXPECT_TRUE(chooser && chooser->isShowing());
        return chooser;
    }
    // A finger on the chooser's main button, whatever it reads now.
    ::testing::AssertionResult press(const std::shared_ptr<iCloudViewController>& chooser)
    {
        auto tapped = test::tap(button(chooser));
        environment.advance(1);
        return tapped;
    }
    std::string button(const std::shared_ptr<iCloudViewController>& chooser) const
    {
        return chooser->cloudButton()->titleForState(ui::ControlStateNormal).value_or("");
    }
    bool flag(const char* key) const { return ns::UserDefaults::standardUserDefaults().boolForKey(key); }
    bool onWindow(const std::shared_ptr<iCloudViewController>& chooser) const
    {
        return chooser->view()->superview() || chooser->backgroudView()->superview();
    }
    void expectClosedWithICloudOff(const std::shared_ptr<iCloudViewController>& chooser)
    {
        EXPECT_FALSE(onWindow(chooser));
        EXPECT_FALSE(app->manager().iCloudEnabled());
        EXPECT_EQ(app->manager().state(), State::Local);
        EXPECT_FALSE(flag(VeltraneSettingsFirstUseICloudKey));
        EXPECT_FALSE(flag(iCloudViewVisibleKey));
    }
};

} // namespace

TEST_F(Chooser, TwoPressesTakeICloudUpWithTheFirstPolicy)
{
    auto chooser = open("user-1");
    ASSERT_TRUE(chooser);
    EXPECT_TRUE(flag(iCloudViewVisibleKey));
    EXPECT_EQ(button(chooser), "Start");
    EXPECT_TRUE(chooser->canUseiCloud());
    EXPECT_EQ(chooser->tableView()->alpha(), 0);
    ASSERT_TRUE(press(chooser));
    EXPECT_EQ(chooser->tableView()->alpha(), 1);
    EXPECT_EQ(chooser->selectedIndex(), 0);
    EXPECT_EQ(app->manager().state(), State::Local);
    ASSERT_TRUE(press(chooser));
    EXPECT_FALSE(onWindow(chooser));
    EXPECT_FALSE(flag(iCloudViewVisibleKey));
    EXPECT_FALSE(flag(VeltraneSettingsFirstUseICloudKey));
    ASSERT_TRUE(environment.runUntil([&] { return app->manager().state() == State::ICloud; }, 30));
    EXPECT_TRUE(app->manager().iCloudEnabled());
}

TEST_F(Chooser, TheThirdPolicyEmptiesTheContainerFirst)
{
    auto chooser = open("user-1");
    ASSERT_TRUE(chooser);
    ASSERT_TRUE(press(chooser));
    ASSERT_TRUE(test::tap("Use this device's data"));
    EXPECT_EQ(chooser->selectedIndex(), 2);
    // What another device left in the container's store folders.
    auto logs = std::filesystem::path(*app->manager().transactionLogsURL());
    std::filesystem::create_directories(logs / "old-content");
    test::writeFile(logs / "old-content" / "note", "old");
    ASSERT_TRUE(press(chooser));
    ASSERT_TRUE(environment.runUntil([&] { return app->manager().state() == State::ICloud; }, 30));
    EXPECT_FALSE(std::filesystem::exists(logs / "old-content"));
    EXPECT_FALSE(flag(VeltraneSettingsFirstUseICloudKey));
    EXPECT_FALSE(flag(iCloudViewVisibleKey));
}

// A person who turned iCloud on and changes their mind has a way back in every state of the
// chooser: Cancel closes it and leaves the device on its own store, with iCloud off.
struct CancelCase {
    const char* name;
    const char* token;
    bool choosing;
};

class ChooserCancel : public Chooser, public ::testing::WithParamInterface<CancelCase> { };

TEST_P(ChooserCancel, LeavesICloudOff)
{
    ns::UserDefaults::standardUserDefaults().setBool(true, VeltraneSettingsFirstUseICloudKey);
    auto chooser = open(GetParam().token);
    ASSERT_TRUE(chooser);
    if (GetParam().choosing) {
        ASSERT_TRUE(press(chooser));
    }
    ASSERT_TRUE(test::tap("Cancel"));
    environment.advance(1);
    expectClosedWithICloudOff(chooser);
}

INSTANTIATE_TEST_SUITE_P(States, ChooserCancel,
    ::testing::Values(CancelCase { "Available", "user-1", false }, CancelCase { "Choosing", "user-1", true },
        CancelCase { "Unavailable", "", false }),
    [](const ::testing::TestParamInfo<CancelCase>& info) { return std::string(info.param.name); });

TEST_F(Chooser, UnavailableICloudOnlyLetsTheUserOut)
{
    ns::UserDefaults::standardUserDefaults().setBool(true, VeltraneSettingsFirstUseICloudKey);
    auto chooser = open("");
    ASSERT_TRUE(chooser);
    EXPECT_FALSE(chooser->canUseiCloud());
    EXPECT_EQ(button(chooser), "OK");
    EXPECT_FALSE(chooser->statusLabel()->isHidden());
    ASSERT_TRUE(press(chooser));
    expectClosedWithICloudOff(chooser);
}

// The window is laid out the way the screen is seen, so in landscape, as at launch on the pad and
// after a turn, the chooser stands upright in the middle of its window.
TEST_F(Chooser, StandsUprightInTheMiddleOfALandscapeWindow)
{
    test::OrientationGuard guard;
    ui::Application::sharedApplication().setStatusBarOrientation(ui::InterfaceOrientation::LandscapeLeft);
    auto chooser = open("token-1");
    ASSERT_TRUE(chooser);
    environment.advance(1);
    auto shownIn = chooser->view()->window();
    ASSERT_TRUE(shownIn);
    for (bool turned : { false, true }) {
        SCOPED_TRACE(turned ? "turned the other way round while it shows" : "shown in landscape");
        if (turned) {
            // The window takes the turned size.
            ui::Application::sharedApplication().setStatusBarOrientation(ui::InterfaceOrientation::Portrait);
            shownIn->setFrame({ 0, 0, shownIn->bounds().height(), shownIn->bounds().width() });
            ns::NotificationCenter::defaultCenter().post(ui::UIApplicationDidChangeStatusBarFrameNotification);
            environment.advance(1);
        }
        EXPECT_TRUE(chooser->view()->transform().isIdentity());
        auto frame = chooser->view()->convertRect(chooser->view()->bounds(), shownIn.get());
        EXPECT_EQ(frame.size, chooser->view()->bounds().size);
        EXPECT_NEAR(frame.midX(), shownIn->bounds().midX(), 1);
        EXPECT_NEAR(frame.midY(), shownIn->bounds().midY(), 1);
    }
    ASSERT_TRUE(test::tap("Cancel"));
    environment.advance(1);
    expectClosedWithICloudOff(chooser);
}
