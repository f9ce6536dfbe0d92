// Every sheet, popover, overlay and alert of the launched application, opened and closed as a finger
// does, phone and pad: what a button opens is on the screen, where a finger reaches it; once it is
// closed nothing of it is left on the screen (the keyboard neither), no window of its own lies over
// the application's, and a tap by name reaches the screen below.
#include "AppTestSupport.h"

#include "exchange/social/QVSinaWeiboAPI.h"
#include "kitui/QVKitUIConstants.h"
#include "ns/Bundle.h"
#include "ns/Format.h"
#include "ns/PropertyListFiles.h"
#include "ns/UserDefaults.h"
#include "screens/more/QVMoreHeaderView.h"
#include "screens/widgets/PMSwitch.h"
#include "support/ScreenTaps.h"
#include "ui/AlertView.h"
#include "ui/BarItems.h"
#include "ui/Button.h"
#include "ui/Keyboard.h"
#include "ui/TableViewCell.h"
#include "ui/Window.h"

#include <gtest/gtest.h>

// Named apart from the other files of the suite, which are compiled together with this one.
namespace overlaystest {
namespace {

    using Idiom = dev::UserInterfaceIdiom;

    // What the device holds before the application starts.
    enum class Before {
        GuideSeen,
        // A new device: the launch shows the first-launch guide.
        FirstLaunch,
        // The guide seen, and signed in to Sina Weibo until 2100, so that a share opens the composer.
        SignedInToWeibo,
        // The guide seen, on a device signed in to iCloud whose container the settings can use.
        ICloud,
    };

    struct Launched {
        Launched(Idiom idiom, Before before)
        {
            dev::Device::setCurrentForTesting(dev::Device::defaults(idiom));
            if (before == Before::ICloud) {
                ns::Dictionary plist;
                plist.set("idiom", idiom == Idiom::Pad ? "pad" : "phone");
                plist.set("capabilities", ns::Value::array({ dev::CapabilityUbiquityContainer }));
                plist.set("ubiquityContainer", container.path().string());
                plist.set("ubiquityIdentityToken", "user-1");
                auto root = device.root.path().string();
                EXPECT_FALSE(
                    ns::writePropertyListFile(root + "/" + dev::Device::kFileName, ns::Value(plist)).isError());
                dev::Device::setCurrentForTesting(dev::Device::load(root).valueOr(dev::Device::defaults(idiom)));
            }
            auto& defaults = ns::UserDefaults::standardUserDefaults();
            if (before != Before::FirstLaunch)
                defaults.setBool(true, "FlitcastGuideIsShowd");
            if (before == Before::SignedInToWeibo) {
                defaults.setBool(true, QVShareServiceSinaWeiboVerified);
                defaults.setObject(ns::Value("2.00Token"), QVShareServiceSinaWeiboAccessToken);
                defaults.setObject(ns::Value("1904178193"), QVShareServiceSinaWeiboUID);
                defaults.setInteger(4102444800, QVShareServiceSinaWeiboExpireTime);
            }
            device.delegate->loadMainInterface();
            device.delegate->didFinishLaunchingWithOptions({});
            device.environment.advance(1);
        }
        test::TempDir container;
        apptest::Device device;
    };

    std::string text(const char* key) { return ns::localizedString(key); }

    // The More screen's heart, a picture button found by its name as a finger (or the screen
    // reader) finds it.
    ::testing::AssertionResult tapHeart() { return test::tap(text("Promote App")); }

    using Step = std::function<::testing::AssertionResult()>;

    Step tap(std::string name)
    {
        return [name] { return test::tap(name); };
    }

    Step tapAt(double x, double y)
    {
        return [x, y] { return test::tapPoint(x, y); };
    }

    // An alert's buttons are answered as the runner's `press` does.
    Step press(std::string title)
    {
        return [title] {
            if (!ui::AlertView::pressButton(title))
                return ::testing::AssertionFailure() << "no open alert has a button \"" << title << "\"";
            return ::testing::AssertionSuccess();
        };
    }

    // The switch of the settings row that shows `row`, tapped at its centre as a finger does.
    Step tapSwitchOf(std::string row)
    {
        return [row]() -> ::testing::AssertionResult {
            ui::layOutWindows();
            std::shared_ptr<ui::View> found;
            std::function<void(const std::shared_ptr<ui::View>&, bool)> visit
                = [&](const std::shared_ptr<ui::View>& view, bool inRow) {
                      if (view->isHidden())
                          return;
                      if (auto* cell = dynamic_cast<ui::TableViewCell*>(view.get())) {
                          auto texts = std::vector<std::string> {};
                          std::function<void(const ui::View&)> gather = [&](const ui::View& v) {
                              for (auto& t : ui::textsOf(v))
                                  texts.push_back(t);
                              for (auto& child : v.subviews())
                                  gather(*child);
                          };
                          gather(*cell);
                          inRow = std::find(texts.begin(), texts.end(), row) != texts.end();
                      }
                      if (inRow && dynamic_cast<PMSwitch*>(view.get()))
                          found = view;
                      for (auto& child : view->subviews())
                          visit(child, inRow);
                  };
            if (auto window = ui::Window::keyWindow())
                visit(window, false);
            if (!found)
                return ::testing::AssertionFailure() << "no row \"" << row << "\" with a switch";
            auto centre = found->convertRect(found->bounds(), nullptr).center();
            return test::tapPoint(centre.x, centre.y);
        };
    }

    // What shows is reached by a finger: a view by its name.
    Step reached(std::string name)
    {
        return [name] { return test::reachable(name); };
    }

    // An alert is on top with the button, which the runner's `press` answers.
    Step alertAsks(std::string title)
    {
        return [title] {
            auto alert = ui::AlertView::topAlert();
            for (int i = 0; alert && i < alert->numberOfButtons(); ++i) {
                if (alert->buttonTitleAtIndex(i) == title)
                    return ::testing::AssertionSuccess();
            }
            return ::testing::AssertionFailure() << "no open alert has a button \"" << title << "\"";
        };
    }

    struct Case {
        std::string name;
        Idiom idiom;
        // From the launched application to the screen the overlay opens over.
        std::vector<Step> reach;
        // Opens the overlay; then closes it.
        std::vector<Step> open;
        std::vector<Step> close;
        // What the overlay shows, which a finger reaches while it is open.
        Step shows;
        // A name on the screen below, reached by a tap once the overlay is gone; the tap opens no
        // other overlay, so that the case leaves nothing on the screen for the next.
        std::string below;
        Before before { Before::GuideSeen };
    };

    // The visible windows, lowest first, by class, level and size.
    std::vector<std::string> visibleWindows()
    {
        std::vector<std::string> shown;
        for (auto& window : ui::Window::windows()) {
            if (!window->isHidden())
                shown.push_back(ns::format("%s level %g (%g x %g)", window->className().c_str(), window->windowLevel(),
                    window->bounds().width(), window->bounds().height()));
        }
        return shown;
    }

    std::vector<Case> cases()
    {
        std::vector<Case> all;
        auto more = [] { return std::vector<Step> { tap("More") }; };
        auto settings = [] { return std::vector<Step> { tap("More"), tap(text("MoreHeaderSettingsButtonTitle")) }; };
        for (auto idiom : { Idiom::Phone, Idiom::Pad }) {
            std::string device = idiom == Idiom::Pad ? "pad: " : "phone: ";
            // Outside the sheet: the top of a phone's backdrop, the far corner of a pad's screen.
            auto outside = idiom == Idiom::Pad ? tapAt(20, 740) : tapAt(160, 40);
            // The pad's heart sheet hangs from the heart in a popover, which has no cancel button.
            std::vector<std::pair<std::string, Step>> heartCloses { { "a tap outside", outside },
                { "Rate Us", tap("Rate Us") } };
            if (idiom == Idiom::Phone)
                heartCloses.push_back({ "Cancel", tap("Cancel") });
            for (auto& [how, close] : heartCloses)
                all.push_back({ device + "the More screen's heart sheet, closed by " + how, idiom, more(),
                    { [] { return tapHeart(); } }, { close }, reached("Rate Us"),
                    text("MoreHeaderSettingsButtonTitle") });
            std::vector<std::pair<std::string, Step>> badgeCloses { { "a tap outside", outside },
                { "None", tap(text("SettingsCellCountdownBadgeNone")) },
                { "Classes today", tap(text("SettingsCellCountdownBadgeNumberOfClasses")) } };
            if (idiom == Idiom::Phone)
                badgeCloses.push_back({ "Cancel", tap("Cancel") });
            for (auto& [how, close] : badgeCloses)
                all.push_back({ device + "the icon badge sheet of the settings, closed by " + how, idiom, settings(),
                    { tap(text("SettingsCellCountdownBadge")) }, { close },
                    reached(text("SettingsCellCountdownBadgeNumberOfClasses")), "Back" });
            all.push_back({ device + "the nearby overlay, closed by Cancel", idiom, more(),
                { tap(text("MoreHeaderFlitcastReceiveButtonTitle")) }, { tap(text("NearbyCloudButtonCancelTitle")) },
                reached(text("NearbyCloudButtonCancelTitle")), text("MoreHeaderSettingsButtonTitle") });
            // The launch of a new device opens the guide over the first screen.
            all.push_back({ device + "the first-launch guide, closed by its button", idiom, {}, {},
                { tap(text("FlitcastGuideDismissButtonTitle")) }, reached(text("FlitcastGuideDismissButtonTitle")),
                "More", Before::FirstLaunch });
        }
        // The store's chooser, asked for by the settings' iCloud switch, over the settings.
        for (auto idiom : { Idiom::Phone, Idiom::Pad }) {
            all.push_back({ std::string(idiom == Idiom::Pad ? "pad: " : "phone: ")
                    + "the iCloud chooser of the settings, closed by Cancel",
                idiom, settings(), { tapSwitchOf(text("SettingsCellUseICloud")) }, { tap(text("iCloudCancel")) },
                reached(text("iCloudCancel")), "Back", Before::ICloud });
        }
        // The phone's Weibo composer, asked for by a sheet's button as the sheet closes, with its
        // text being edited; closed by its close button or by a tap on the dimmed screen around it.
        auto recommend = QVAppKitConstants::localizedString("Recommend via Sina Weibo");
        std::vector<std::pair<std::string, Step>> composerCloses {
            { "Close", tap(QVKitUIConstants::localizedString("Close")) }, { "a tap outside", tapAt(160, 40) }
        };
        for (auto& [how, close] : composerCloses)
            all.push_back({ "phone: the Weibo composer from the heart sheet, closed by " + how, Idiom::Phone, more(),
                { [] { return tapHeart(); }, tap(recommend) }, { close }, reached("Send"),
                text("MoreHeaderSettingsButtonTitle"), Before::SignedInToWeibo });
        // The pad's composer is a form sheet over the screen, with its own bar.
        all.push_back({ "pad: the Weibo composer from the heart sheet, closed by Close", Idiom::Pad, more(),
            { [] { return tapHeart(); }, tap(recommend) }, { tap(QVKitUIConstants::localizedString("Close")) },
            reached(QVKitUIConstants::localizedString("Share")), text("MoreHeaderSettingsButtonTitle"),
            Before::SignedInToWeibo });
        // The pad asks twice in alerts before it clears the class list.
        auto clear = text("ClassListClearButtonTitle");
        auto cancel = text("ActionSheetCancelButtonTitle");
        all.push_back({ "pad: the first question before clearing, answered Cancel", Idiom::Pad, { tap("Class list") },
            { tap(clear) }, { press(cancel) }, alertAsks(cancel), "Class list" });
        all.push_back({ "pad: the second question before clearing, answered Cancel", Idiom::Pad, { tap("Class list") },
            { tap(clear) }, { press(text("ClassListClearAlertViewClear")), press(cancel) }, alertAsks(cancel),
            "Class list" });
        return all;
    }

} // namespace
} // namespace overlaystest

TEST(OverlaysLeaveNothing, ClosedOverlaysLeaveNoWindowAndLetTapsThrough)
{
    using namespace overlaystest;
    for (auto& item : cases()) {
        SCOPED_TRACE(item.name);
        Launched app(item.idiom, item.before);
        auto& environment = app.device.environment;
        for (auto& step : item.reach) {
            ASSERT_TRUE(step());
            environment.advance(1);
        }
        auto windowsBefore = visibleWindows();
        auto appWindow = app.device.delegate->window();
        auto viewsBefore = appWindow->subviews();
        // What the launch opened is the topmost view of the application's window; the screen
        // below it is what the rest was before.
        if (item.before == Before::FirstLaunch && !viewsBefore.empty())
            viewsBefore.pop_back();
        for (auto& step : item.open) {
            ASSERT_TRUE(step());
            environment.advance(1);
        }
        // The overlay shows: something lies over the screen it opened over, and a finger reaches it.
        EXPECT_TRUE(visibleWindows() != windowsBefore || appWindow->subviews() != viewsBefore);
        EXPECT_TRUE(item.shows());
        for (auto& step : item.close) {
            ASSERT_TRUE(step());
            environment.advance(1);
        }
        environment.advance(10);
        EXPECT_FALSE(ui::Keyboard::isVisible());
        EXPECT_EQ(visibleWindows(), windowsBefore);
        EXPECT_TRUE(appWindow->isKeyWindow());
        EXPECT_EQ(appWindow->subviews(), viewsBefore);
        EXPECT_TRUE(test::tap(item.below));
    }
}
