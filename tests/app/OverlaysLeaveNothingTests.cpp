// Every sheet, popover, overlay and alert of the launched application, opened and closed as a finger
// does, phone and pad: once it is closed nothing of it is left on the screen, no window of its own
// lies over the application's, and a tap by name reaches the screen below.
#include "AppTestSupport.h"

#include "ns/Bundle.h"
#include "ns/Format.h"
#include "ns/UserDefaults.h"
#include "support/ScreenTaps.h"
#include "ui/AlertView.h"
#include "ui/BarItems.h"
#include "ui/Button.h"
#include "ui/Window.h"

#include <gtest/gtest.h>

// Named apart from the other files of the suite, which are compiled together with this one.
namespace overlaystest {
namespace {

    using Idiom = dev::UserInterfaceIdiom;

    struct Launched {
        explicit Launched(Idiom idiom)
        {
            dev::Device::setCurrentForTesting(dev::Device::defaults(idiom));
            ns::UserDefaults::standardUserDefaults().setBool(true, "FlitcastGuideIsShowd");
            device.delegate->loadMainInterface();
            device.delegate->didFinishLaunchingWithOptions({});
            device.environment.advance(1);
        }
        apptest::Device device;
    };

    std::string text(const char* key) { return ns::localizedString(key); }

    // The More screen's heart: the untitled picture button furthest right on a navigation bar, tapped
    // at its centre as a finger does.
    ::testing::AssertionResult tapHeart()
    {
        ui::layOutWindows();
        auto window = ui::Window::keyWindow();
        std::shared_ptr<ui::View> heart;
        double right = 0;
        std::function<void(const std::shared_ptr<ui::View>&, bool)> visit
            = [&](const std::shared_ptr<ui::View>& view, bool inBar) {
                  if (view->isHidden() || view->alpha() <= 0.01)
                      return;
                  inBar = inBar || dynamic_cast<ui::NavigationBar*>(view.get());
                  if (auto* button = dynamic_cast<ui::Button*>(view.get()); button && inBar) {
                      auto frame = view->convertRect(view->bounds(), nullptr);
                      if (ui::textsOf(*view).empty() && frame.maxX() > right) {
                          right = frame.maxX();
                          heart = view;
                      }
                  }
                  for (auto& child : view->subviews())
                      visit(child, inBar);
              };
        if (window)
            visit(window, false);
        if (!heart)
            return ::testing::AssertionFailure() << "no heart on the screen";
        auto centre = heart->convertRect(heart->bounds(), nullptr).center();
        return test::tapPoint(centre.x, centre.y);
    }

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

    struct Case {
        std::string name;
        Idiom idiom;
        // From the launched application to the screen the overlay opens over.
        std::vector<Step> reach;
        // Opens the overlay; then closes it.
        std::vector<Step> open;
        std::vector<Step> close;
        // A name on the screen below, reached by a tap once the overlay is gone; the tap opens no
        // other overlay, so that the case leaves nothing on the screen for the next.
        std::string below;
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
                    { [] { return tapHeart(); } }, { close }, text("MoreHeaderSettingsButtonTitle") });
            std::vector<std::pair<std::string, Step>> badgeCloses { { "a tap outside", outside },
                { "None", tap(text("SettingsCellCountdownBadgeNone")) },
                { "Classes today", tap(text("SettingsCellCountdownBadgeNumberOfClasses")) } };
            if (idiom == Idiom::Phone)
                badgeCloses.push_back({ "Cancel", tap("Cancel") });
            for (auto& [how, close] : badgeCloses)
                all.push_back({ device + "the icon badge sheet of the settings, closed by " + how, idiom, settings(),
                    { tap(text("SettingsCellCountdownBadge")) }, { close }, "Back" });
            all.push_back({ device + "the nearby overlay, closed by Cancel", idiom, more(),
                { tap(text("MoreHeaderFlitcastReceiveButtonTitle")) }, { tap(text("NearbyCloudButtonCancelTitle")) },
                text("MoreHeaderSettingsButtonTitle") });
        }
        // The pad asks twice in alerts before it clears the class list.
        auto clear = text("ClassListClearButtonTitle");
        auto cancel = text("ActionSheetCancelButtonTitle");
        all.push_back({ "pad: the first question before clearing, answered Cancel", Idiom::Pad, { tap("Class list") },
            { tap(clear) }, { press(cancel) }, "Class list" });
        all.push_back({ "pad: the second question before clearing, answered Cancel", Idiom::Pad, { tap("Class list") },
            { tap(clear) }, { press(text("ClassListClearAlertViewClear")), press(cancel) }, "Class list" });
        return all;
    }

} // namespace
} // namespace overlaystest

TEST(OverlaysLeaveNothing, ClosedOverlaysLeaveNoWindowAndLetTapsThrough)
{
    using namespace overlaystest;
    for (auto& item : cases()) {
        SCOPED_TRACE(item.name);
        Launched app(item.idiom);
        auto& environment = app.device.environment;
        for (auto& step : item.reach) {
            ASSERT_TRUE(step());
            environment.advance(1);
        }
        auto windowsBefore = visibleWindows();
        auto appWindow = app.device.delegate->window();
        auto viewsBefore = appWindow->subviews();
        for (auto& step : item.open) {
            ASSERT_TRUE(step());
            environment.advance(1);
        }
        // The overlay shows: something lies over the screen it opened over.
        EXPECT_TRUE(visibleWindows() != windowsBefore || appWindow->subviews() != viewsBefore);
        for (auto& step : item.close) {
            ASSERT_TRUE(step());
            environment.advance(1);
        }
        environment.advance(10);
        EXPECT_EQ(visibleWindows(), windowsBefore);
        EXPECT_TRUE(appWindow->isKeyWindow());
        EXPECT_EQ(appWindow->subviews(), viewsBefore);
        EXPECT_TRUE(test::tap(item.below));
    }
}
