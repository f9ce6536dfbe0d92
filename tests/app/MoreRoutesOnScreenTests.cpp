// Every screen the More page opens, on the phone and the pad, reached and left as a finger does: it
// lies inside its pane (the pad's detail pane, the phone's screen) with everything it shows, its bar
// and toolbar buttons are reached by their names, and its Back leaves it: the pad's pane is empty
// again and the More page is there to be tapped.
#include "AppTestSupport.h"

#include "ns/Bundle.h"
#include "ns/Format.h"
#include "ns/UserDefaults.h"
#include "support/ScreenTaps.h"
#include "ui/BarItems.h"
#include "ui/Keyboard.h"
#include "ui/ScreenTaps.h"
#include "ui/ScrollView.h"
#include "ui/Window.h"

#include <gtest/gtest.h>

// Named apart from the other files of the suite, which are compiled together with this one.
namespace moreroutestest {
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

    // Where a button lies: the navigation bar on top of the screen, or elsewhere (a toolbar, the page).
    enum class Where { Bar, Page };

    // The visible view of the key window that shows `name` (one of the names `a|b` gives) in the
    // navigation bar or out of it, the topmost one.
    std::shared_ptr<ui::View> viewNamed(const std::string& names, Where where)
    {
        std::shared_ptr<ui::View> found;
        std::function<void(const std::shared_ptr<ui::View>&, bool)> visit
            = [&](const std::shared_ptr<ui::View>& view, bool inBar) {
                  if (view->isHidden() || view->alpha() <= 0.01)
                      return;
                  inBar = inBar || dynamic_cast<ui::NavigationBar*>(view.get());
                  for (auto& text : ui::textsOf(*view)) {
                      bool named = ("|" + names + "|").find("|" + text + "|") != std::string::npos;
                      // A button's title label is the button.
                      if (named && inBar == (where == Where::Bar)) {
                          found = view;
                          return;
                      }
                  }
                  for (auto& child : view->subviews())
                      visit(child, inBar);
              };
        if (auto window = ui::Window::keyWindow())
            visit(window, false);
        return found;
    }

    // A finger reaches the view called so: its centre lies on the screen, above the keyboard, and
    // a touch there lands on it (or on what holds it, as a row holds its labels).
    ::testing::AssertionResult reaches(const std::string& names, Where where)
    {
        ui::layOutWindows();
        auto view = viewNamed(names, where);
        if (!view)
            return ::testing::AssertionFailure() << "nothing shown is called " << names;
        auto window = view->window();
        auto centre = view->convertRect(view->bounds(), nullptr).center();
        auto keyboard = ui::Keyboard::frameInWindow(*window);
        if (!window->bounds().contains(centre) || (!keyboard.isEmpty() && centre.y >= keyboard.minY()))
            return ::testing::AssertionFailure() << names << " lies off the screen at " << centre.x << " " << centre.y;
        auto hit = window->hitTest(centre, nullptr);
        if (!hit || !(hit == view || hit->isDescendantOfView(view.get()) || view->isDescendantOfView(hit.get())))
            return ::testing::AssertionFailure() << names << " is covered by " << (hit ? hit->className() : "nothing");
        return ::testing::AssertionSuccess();
    }

    // The pane a view lies in: its outermost ancestor that does not cover the whole window (the pad's
    // detail pane, a form sheet), else the window.
    std::shared_ptr<ui::View> paneOf(const std::shared_ptr<ui::View>& view)
    {
        auto window = view->window();
        std::shared_ptr<ui::View> pane = window;
        for (auto ancestor = view->superview(); ancestor && ancestor != window; ancestor = ancestor->superview()) {
            if (ancestor->convertRect(ancestor->bounds(), nullptr) != window->bounds())
                pane = ancestor;
        }
        return pane;
    }

    // Every visible view of the pane lies inside it; what scrolls inside a scroll view is left to it.
    ::testing::AssertionResult everythingInside(const std::shared_ptr<ui::View>& pane)
    {
        auto area = pane->convertRect(pane->bounds(), nullptr);
        std::string outside;
        std::function<void(const std::shared_ptr<ui::View>&)> visit = [&](const std::shared_ptr<ui::View>& view) {
            if (view->isHidden() || view->alpha() <= 0.01)
                return;
            auto frame = view->convertRect(view->bounds(), nullptr);
            if (!frame.isEmpty() && frame.intersection(area) != frame) {
                outside
                    += ns::format("\n  %s (%g %g; %g %g) outside (%g %g; %g %g)", view->className().c_str(), frame.x(),
                        frame.y(), frame.width(), frame.height(), area.x(), area.y(), area.width(), area.height());
            }
            if (dynamic_cast<ui::ScrollView*>(view.get()))
                return;
            for (auto& child : view->subviews())
                visit(child);
        };
        for (auto& child : pane->subviews())
            visit(child);
        if (!outside.empty())
            return ::testing::AssertionFailure() << "views run past their pane:" << outside;
        return ::testing::AssertionSuccess();
    }

    struct Route {
        std::string name;
        // The More page's button that opens the screen.
        std::string button;
        // What the screen shows below its navigation bar that a finger reaches: a toolbar's buttons
        // among them ("a|b" when the name changes, as Reload turns into Stop while a page loads).
        std::vector<std::string> shows;
        // The navigation bar's button that leaves it.
        std::string back;
    };

    std::vector<Route> routes(Idiom idiom)
    {
        // The pad shows Follow Us in a form sheet that closes; the phone pushes it.
        std::string followBack = idiom == Idiom::Pad ? "Close" : "Back";
        return {
            { "Settings", text("MoreHeaderSettingsButtonTitle"), { text("SettingsCellCountdownBadge") }, "Back" },
            { "Feedback", text("MoreFeedbackButtonTitle"), { "Previous page", "Next page", "Reload|Stop", "Action" },
                "Back" },
            { "Support", text("MoreHeaderSupportButtonTitle"), {}, "Back" },
            { "Follow Us", text("MoreHeaderWeiboButtonTitle"), {}, followBack },
        };
    }

} // namespace
} // namespace moreroutestest

TEST(MoreRoutesOnScreen, EveryRouteFitsItsPaneShowsItsButtonsAndGoesBack)
{
    using namespace moreroutestest;
    for (auto idiom : { Idiom::Phone, Idiom::Pad }) {
        for (auto& route : routes(idiom)) {
            SCOPED_TRACE((idiom == Idiom::Pad ? "pad: " : "phone: ") + route.name);
            Launched app(idiom);
            auto& environment = app.device.environment;
            ASSERT_TRUE(test::tap("More"));
            environment.advance(1);
            ASSERT_TRUE(test::tap(route.button));
            environment.advance(1);
            for (auto& name : route.shows)
                EXPECT_TRUE(reaches(name, Where::Page));
            EXPECT_TRUE(reaches(route.back, Where::Bar));
            auto back = viewNamed(route.back, Where::Bar);
            ASSERT_TRUE(back);
            auto pane = paneOf(back);
            bool paneIsWindow = pane == back->window();
            EXPECT_TRUE(everythingInside(pane));

            ASSERT_TRUE(test::tap(route.back));
            environment.advance(1);
            // The screen is gone: nothing of it is reached, the pad's detail pane shows nothing, and
            // the More page takes taps.
            for (auto& name : route.shows)
                EXPECT_FALSE(viewNamed(name, Where::Page)) << name;
            EXPECT_FALSE(viewNamed(route.back, Where::Bar));
            if (idiom == Idiom::Pad && !paneIsWindow) {
                for (auto& child : pane->subviews()) {
                    EXPECT_TRUE(child->isHidden() || child->alpha() <= 0.01 || !child->window())
                        << child->className() << " is left in the pane";
                }
            }
            EXPECT_TRUE(test::reachable(text("MoreHeaderFlitcastReceiveButtonTitle")));
        }
    }
}
