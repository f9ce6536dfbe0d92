/*
 * Checks how view controllers, navigation bars, tab bars and alerts behave on screen, by building
 * small trees in a window and driving them through public calls, touches and simulated time.
 * Controllers made through the fixture write to one shared log, so a test can compare callback
 * order across several of them. Time moves only when a test advances the environment, which lets
 * it look at the state before, during and after a transition. Frames are compared as exact
 * rectangles, while rendered pixels and hit tests show what a user would see or reach. Rules and
 * appearances installed through static calls outlive a single controller, so the tests that set
 * them also clear them.
 */
#include "cg/BitmapContext.h"
#include "cg/Image.h"
#include "support/TestEnvironment.h"
#include "ui/AlertView.h"
#include "ui/Button.h"
#include "ui/GestureRecognizer.h"
#include "ui/Label.h"
#include "ui/Touch.h"
#include "ui/ViewController.h"
#include "ui/Window.h"

#include <algorithm>
#include <gtest/gtest.h>

using namespace ui;

namespace {

using Log = std::vector<std::string>;

// Writes its appearance callbacks as "<name> load|willAppear|didAppear|willDisappear|didDisappear".
class Recorded : public ViewController {
public:
    Recorded(std::string name, std::shared_ptr<Log> log)
        : m_name(std::move(name))
        , m_log(std::move(log))
    {
    }

protected:
    // Written when the view is first needed, not at construction, so the position of this entry in
    // the log shows when a controller's view came into being.
    void viewDidLoad() override { m_log->push_back(m_name + " load"); }
    void viewWillAppear(bool) override { m_log->push_back(m_name + " willAppear"); }
    void viewDidAppear(bool) override { m_log->push_back(m_name + " didAppear"); }
    void viewWillDisappear(bool) override { m_log->push_back(m_name + " willDisappear"); }
    void viewDidDisappear(bool) override { m_log->push_back(m_name + " didDisappear"); }

private:
    std::string m_name;
    // Shared with the fixture and with the other controllers it makes. One common list is what
    // lets a test check the order between two controllers and not just within one.
    std::shared_ptr<Log> m_log;
};

// Members are built from top to bottom and destroyed in reverse, so the environment exists before
// the window and is still there while the window and the log are torn down.
struct ControllerFixture {
    ns::TestEnvironment environment;
    std::shared_ptr<Log> log = std::make_shared<Log>();
    std::shared_ptr<Window> window = Window::create({ 0, 0, 320, 480 });
    // Hands the fixture's own log to the new controller. The name becomes the prefix of its
    // entries, so names within a test have to differ for the log to be readable.
    std::shared_ptr<Recorded> make(const std::string& name) { return ViewController::create<Recorded>(name, log); }
    // Empties the log in place and returns what it held. The Log object itself stays the same, so
    // controllers holding a pointer to it keep writing where the next take() will look.
    Log take() { return std::exchange(*log, {}); }
};

} // namespace

// Runs one stack through push, pop, present and dismiss, and compares the full callback sequence
// after each step, so a missing, doubled or reordered callback fails the step that caused it.
TEST(ViewController, AppearanceCallbacksInOrderAcrossTransitions)
{
    ControllerFixture f;
    auto a = f.make("A");
    auto b = f.make("B");
    auto c = f.make("C");
    // The navigation controller is a plain one that doesn't write to the log, so the entries below
    // come from its pages alone.
    auto navigation = ViewController::create<NavigationController>(a);
    ViewController::setRootViewController(f.window, navigation);
    EXPECT_EQ(f.take(), (Log { "A load", "A willAppear", "A didAppear" }));

    // One transition: the call that starts it, whether the clock must run for it to finish, and
    // the entries it should leave.
    struct Step {
        std::string name;
        std::function<void()> action;
        bool animated;
        Log expected;
    };
    // Made up front, but its "M load" entry is expected only in the present step, since creating a
    // controller doesn't load its view.
    auto modal = f.make("M");
    // The steps depend on each other and must keep this order. The stack goes A, A B, A B C, A B,
    // then M comes and goes over B, then A alone. B logs "load" only at its first push, because
    // its view is kept while C or M covers it. Presenting also differs from pushing in its last
    // two entries: M's didAppear comes before B's didDisappear.
    std::vector<Step> steps {
        { "push", [&] { navigation->pushViewController(b, true); }, true,
            { "B load", "A willDisappear", "B willAppear", "A didDisappear", "B didAppear" } },
        { "push without animation", [&] { navigation->pushViewController(c, false); }, false,
            { "C load", "B willDisappear", "C willAppear", "B didDisappear", "C didAppear" } },
        { "pop", [&] { navigation->popViewController(true); }, true,
            { "C willDisappear", "B willAppear", "C didDisappear", "B didAppear" } },
        { "present", [&] { b->presentViewController(modal, true); }, true,
            { "M load", "B willDisappear", "M willAppear", "M didAppear", "B didDisappear" } },
        { "dismiss", [&] { modal->dismissViewController(true); }, true,
            { "M willDisappear", "B willAppear", "M didDisappear", "B didAppear" } },
        { "pop to root", [&] { navigation->popToRootViewController(false); }, false,
            { "B willDisappear", "A willAppear", "B didDisappear", "A didAppear" } },
    };
    for (auto& step : steps) {
        step.action();
        // An unanimated step skips this block, so its did- entries must already be in the log with
        // no time passed.
        if (step.animated) {
            // The will- callbacks come at once, the did- ones when the transition ends.
            for (auto& entry : *f.log)
                EXPECT_EQ(entry.find(" did"), std::string::npos) << step.name << ": " << entry;
            f.environment.advance(ViewController::TransitionDuration);
        }
        // Taking the log also clears it, so each step is compared with its own entries only.
        EXPECT_EQ(f.take(), step.expected) << step.name;
    }
    // After the last pop the controller graph must be consistent too: one page, one bar item, and
    // no link left from B to the stack. B can still be asked because the test holds its own
    // pointer to it.
    EXPECT_EQ(navigation->viewControllers(), (std::vector<std::shared_ptr<ViewController>> { a }));
    EXPECT_EQ(navigation->navigationBar()->items().size(), 1u);
    EXPECT_FALSE(b->presentedViewController());
    EXPECT_EQ(b->navigationController(), nullptr);
    EXPECT_EQ(a->navigationController(), navigation.get());
}

// Follows the callbacks and frames through a tab switch, then through a push that hides the tab
// bar and the pop that brings it back.
TEST(ViewController, TabSwitchesForwardAppearanceAndHideTheBarForPushedControllers)
{
    ControllerFixture f;
    auto first = f.make("1");
    auto second = f.make("2");
    // The second tab is a stack, so the callbacks for controller 2 have to pass through the tab
    // controller and then the navigation controller.
    auto navigation = ViewController::create<NavigationController>(second);
    auto tabs = ViewController::create<TabBarController>();
    tabs->setViewControllers({ first, navigation });
    ViewController::setRootViewController(f.window, tabs);
    // Nothing from controller 2 is expected yet: a tab's view is loaded when the tab is first
    // selected, not when the tabs are set.
    EXPECT_EQ(f.take(), (Log { "1 load", "1 willAppear", "1 didAppear" }));
    tabs->tapTab(1);
    EXPECT_EQ(f.take(), (Log { "2 load", "1 willDisappear", "2 willAppear", "1 didDisappear", "2 didAppear" }));
    EXPECT_EQ(tabs->selectedViewController(), navigation);
    // The tab bar takes 49 points at the foot, which leaves the selected controller 480 - 49 =
    // 431.
    EXPECT_EQ(navigation->view()->frame(), (cg::Rect { 0, 0, 320, 480 - 49 }));
    EXPECT_FALSE(tabs->tabBar()->isHidden());

    auto detail = f.make("D");
    // Set before the push, so that the push itself is what hides the bar; the test makes no call
    // on the bar directly.
    detail->setHidesBottomBarWhenPushed(true);
    navigation->pushViewController(detail, false);
    EXPECT_TRUE(tabs->tabBar()->isHidden());
    EXPECT_EQ(navigation->view()->frame(), (cg::Rect { 0, 0, 320, 480 }));
    // With the tab bar gone the stack has all 480 points, and the page starts below the 44-point
    // navigation bar: 480 - 44 = 436.
    EXPECT_EQ(detail->view()->frame(), (cg::Rect { 0, 44, 320, 436 }));
    EXPECT_EQ(detail->tabBarController(), tabs.get());
    navigation->popViewController(false);
    EXPECT_FALSE(tabs->tabBar()->isHidden());
    // Throws away the entries of the push and pop of D, so the next comparison sees the tab switch
    // alone.
    f.take();
    tabs->tapTab(0);
    // No "load" entry this time, since both views were created on their earlier visits.
    EXPECT_EQ(f.take(), (Log { "2 willDisappear", "1 willAppear", "2 didDisappear", "1 didAppear" }));
}

// A pushed page that hides the tab bar fills the room the bar leaves even when its view keeps a
// fixed size when its container is resized; the window's bottom rows show the page, not black.
TEST(ViewController, APageThatHidesTheTabBarTakesItsRoom)
{
    // Supplies its own view in loadView, 480 points high and with no autoresizing, so a resized
    // container can't stretch or shrink it. Its final frame therefore has to come from the
    // controller placing it.
    class Fixed : public ViewController {
    protected:
        void loadView() override
        {
            auto view = View::create({ 0, 0, 320, 480 });
            view->setAutoresizingMask(AutoresizingNone);
            view->setBackgroundColor(cg::Color(1, 0, 0));
            setView(view);
        }
    };
    ns::TestEnvironment environment;
    auto window = Window::create({ 0, 0, 320, 480 });
    // Black is the colour that would show through if the page stopped short of the window's foot,
    // while the page itself is red.
    window->setBackgroundColor(cg::Color::black());
    auto navigation = ViewController::create<NavigationController>(ViewController::create());
    auto tabs = ViewController::create<TabBarController>();
    tabs->setViewControllers({ navigation });
    ViewController::setRootViewController(window, tabs);
    window->makeKeyAndVisible();
    auto page = ViewController::create<Fixed>();
    page->setHidesBottomBarWhenPushed(true);
    navigation->pushViewController(page, false);
    // Brings pending layout up to date before frames are read and the picture is taken.
    window->layoutIfNeeded();
    // Converting with no target view gives window coordinates: the page runs from row 44, under
    // the navigation bar, to row 480.
    EXPECT_EQ(page->view()->convertRect(page->view()->bounds(), nullptr), (cg::Rect { 0, 44, 320, 436 }));
    auto picture = window->snapshot();
    ASSERT_TRUE(picture);
    // The snapshot is drawn into a context of the window's size, so one pixel stands for one point
    // and the rows below can be used as they are.
    auto context = cg::BitmapContext::create({ 320, 480 });
    ASSERT_TRUE(context);
    context->drawImage(picture, { 0, 0, 320, 480 });
    // These rows all lie below 431, where the tab bar would begin. A page laid out only to that
    // line would leave them black; opaque red reads as 0xFFFF0000, alpha first.
    for (uint32_t y : { 440u, 460u, 479u })
        EXPECT_EQ(context->pixelAt(160, y), 0xFFFF0000u) << "row " << y;
    navigation->popViewController(false);
    // The pop brings the tab bar back, so the stack must give up the 49 points again.
    EXPECT_EQ(navigation->view()->frame(), (cg::Rect { 0, 0, 320, 480 - 49 }));
}

// A form sheet covers only part of a wide window, so its presenter stays on show and must log
// nothing while the sheet comes and goes.
TEST(ViewController, FormSheetLeavesThePresenterShownAndCompletionRuns)
{
    ControllerFixture f;
    // A window of its own, larger than the fixture's 320 by 480 one, so that there is room around
    // the sheet.
    auto window = Window::create({ 0, 0, 768, 1024 });
    auto root = f.make("R");
    ViewController::setRootViewController(window, root);
    auto sheet = f.make("S");
    sheet->setModalPresentationStyle(ModalPresentationStyle::FormSheet);
    // Clears the root's own load and appearance entries; from here any entry starting with R would
    // fail the comparisons.
    f.take();
    bool presented = false;
    root->presentViewController(sheet, true, [&] { presented = true; });
    // The completion has to wait for the animation, so it must not have run when the call returns.
    EXPECT_FALSE(presented);
    f.environment.advance(ViewController::TransitionDuration);
    EXPECT_TRUE(presented);
    // The sheet is 540 by 620 and centred: (768 - 540) / 2 = 114 and (1024 - 620) / 2 = 202.
    EXPECT_EQ(sheet->view()->frame(), (cg::Rect { 114, 202, 540, 620 }));
    EXPECT_EQ(f.take(), (Log { "S load", "S willAppear", "S didAppear" }));
    bool dismissed = false;
    sheet->dismissViewController(false, [&] { dismissed = true; });
    // Without animation the completion runs before the call returns, so no time is advanced here.
    EXPECT_TRUE(dismissed);
    EXPECT_EQ(f.take(), (Log { "S willDisappear", "S didDisappear" }));
    // A finished dismissal also takes the view out of the window's tree, not just out of the
    // controller's state.
    EXPECT_EQ(sheet->view()->superview(), nullptr);
}

// A refused turn must change nothing, and an accepted one must call will and then did, the latter
// with the orientation it turned from.
TEST(ViewController, RotationAsksAndForwards)
{
    // Local to this test and apart from the Turning class further down. It allows each orientation
    // both by mask and by answer, and notes the rotation callbacks in the order they arrive.
    struct Turning : Recorded {
        using Recorded::Recorded;
        unsigned supportedInterfaceOrientations() override { return InterfaceOrientationMaskAll; }
        bool shouldAutorotateToInterfaceOrientation(InterfaceOrientation) override { return true; }
        std::vector<std::string> calls;
        void willRotateToInterfaceOrientation(InterfaceOrientation, double) override { calls.push_back("will"); }
        void didRotateFromInterfaceOrientation(InterfaceOrientation from) override
        {
            // Keeps apart a turn that started in portrait, so the test can tell that the old
            // orientation is passed and not the new one.
            calls.push_back(from == InterfaceOrientation::Portrait ? "did from portrait" : "did");
        }
    };
    ControllerFixture f;
    auto top = ViewController::create<Turning>("T", f.log);
    auto navigation = ViewController::create<NavigationController>(top);
    ViewController::setRootViewController(f.window, navigation);
    // The plain navigation controller keeps to portrait.
    EXPECT_FALSE(navigation->rotateToInterfaceOrientation(InterfaceOrientation::LandscapeLeft));
    // The stack's refusal comes before any callback, so the page inside it hears nothing.
    EXPECT_TRUE(top->calls.empty());
    // Asked directly, the page answers for itself, and the same turn that its container refused
    // goes ahead.
    EXPECT_TRUE(top->rotateToInterfaceOrientation(InterfaceOrientation::LandscapeLeft));
    EXPECT_EQ(top->calls, (std::vector<std::string> { "will", "did from portrait" }));
    EXPECT_EQ(top->interfaceOrientation(), InterfaceOrientation::LandscapeLeft);
}

// Shows an alert and then an action sheet with one shared delegate, and checks which of them a
// press reaches and what the delegate is told.
TEST(Alert, DelegateHearsThePressedButtonAndTheListFollows)
{
    // One list for both kinds of callback and for both alerts, so it shows click before dismiss
    // and the sheet's pair before the alert's.
    struct Answer : AlertViewDelegate {
        std::vector<std::string> calls;
        void clickedButtonAtIndex(AlertView&, int index) override { calls.push_back("click " + std::to_string(index)); }
        void didDismissWithButtonIndex(AlertView&, int index) override
        {
            calls.push_back("dismiss " + std::to_string(index));
        }
    };
    ns::TestEnvironment environment;
    auto answer = std::make_shared<Answer>();
    auto alert = AlertView::create("Add course?", "", answer, "Cancel", { "Add" });
    // pressButton is static and works on whatever is shown, so with nothing shown it reports
    // false.
    EXPECT_FALSE(AlertView::pressButton(1)); // nothing shown yet
    alert->show();
    auto sheet = AlertView::createActionSheet("Share", answer, "Cancel", "Delete", { "Mail" });
    sheet->show();
    // In the sheet the destructive button comes first and the cancel button last: 0 Delete, 1
    // Mail, 2 Cancel. The alert differs, with its cancel button at 0.
    EXPECT_EQ(sheet->destructiveButtonIndex(), 0);
    EXPECT_EQ(sheet->cancelButtonIndex(), 2);
    ASSERT_EQ(AlertView::visibleAlerts().size(), 2u);
    // The list runs from the oldest to the newest, so the alert is at 0 although the sheet lies on
    // top of it.
    EXPECT_EQ(AlertView::visibleAlerts()[0]->description(), "[Alert] Add course? [0: Cancel] [1: Add]");
    // The sheet on top takes the first press.
    EXPECT_TRUE(AlertView::pressButton("Mail"));
    EXPECT_FALSE(sheet->isVisible());
    // The alert is now the one on top and has buttons 0 and 1 only. An index out of range returns
    // false and leaves it on screen, as the next press shows.
    EXPECT_FALSE(AlertView::pressButton(7));
    EXPECT_TRUE(AlertView::pressButton(1));
    // Both pairs carry index 1: Mail is second in the sheet and Add is second in the alert.
    // Neither failed press left an entry.
    EXPECT_EQ(answer->calls, (std::vector<std::string> { "click 1", "dismiss 1", "click 1", "dismiss 1" }));
    EXPECT_TRUE(AlertView::visibleAlerts().empty());
    EXPECT_EQ(alert->cancelButtonIndex(), 0);
}

// First checks which appearance values reach a bar, by its class name and by the controller around
// it, then what the bar shows after a push and what its back button does.
TEST(NavigationBar, AppearanceByClassAndContainerAndTheBarClassChosenAtConstruction)
{
    struct CustomBar : NavigationBar {
        explicit CustomBar(const cg::Rect& frame)
            : NavigationBar(frame)
        {
        }
        // Appearances are looked up by this string and not by the C++ type, so it must match the
        // name given to appearance() below.
        std::string className() const override { return "CustomBar"; }
    };
    // Behaves as a plain navigation controller; only the name differs, so that an appearance can
    // be tied to bars inside it.
    struct Sheet : NavigationController {
        using NavigationController::NavigationController;
        std::string className() const override { return "SheetNavigationController"; }
    };
    ControllerFixture f;
    // Appearances are shared by bars across the process. Clearing them here and again below keeps
    // values from leaking into or out of this test.
    NavigationBar::resetAppearance();
    NavigationBar::appearance("CustomBar").tintColor = cg::Color(1, 0, 0);
    TitleTextAttributes inSheet;
    inSheet.textColor = cg::Color::whiteColor();
    // Adds to the class-wide entry and doesn't replace it: the bar in the Sheet is expected to
    // have both the red tint and the white title, the plain one the red tint alone.
    NavigationBar::appearanceWhenContainedIn("CustomBar", "SheetNavigationController").titleTextAttributes = inSheet;
    // The controller gets its bar from this function, which is how both stacks come to have a
    // CustomBar. The same factory serves both and makes a new bar at each call.
    auto factory = [] { return std::shared_ptr<NavigationBar>(new CustomBar({ 0, 0, 320, 44 })); };
    auto plain = ViewController::create<NavigationController>(f.make("A"), factory);
    auto sheet = ViewController::create<Sheet>(f.make("B"), factory);
    EXPECT_EQ(plain->navigationBar()->className(), "CustomBar");
    EXPECT_EQ(plain->navigationBar()->tintColor(), cg::Color(1, 0, 0));
    EXPECT_EQ(sheet->navigationBar()->tintColor(), cg::Color(1, 0, 0));
    // No text colour at all, as opposed to a default one: the value set for bars inside a Sheet
    // must not reach a bar elsewhere.
    EXPECT_FALSE(plain->navigationBar()->titleTextAttributes().textColor.has_value());
    EXPECT_EQ(sheet->navigationBar()->titleTextAttributes().textColor, cg::Color::whiteColor());
    // A value set on the bar itself wins over the appearance.
    plain->navigationBar()->setTintColor(cg::Color(0, 0, 1));
    EXPECT_EQ(plain->navigationBar()->tintColor(), cg::Color(0, 0, 1));
    EXPECT_EQ(NavigationController(nullptr).className(), "UINavigationController");
    NavigationBar::resetAppearance();

    // The bar shows the top item's title and a back button titled after the item below.
    ViewController::setRootViewController(f.window, plain);
    auto next = f.make("C");
    next->setTitle("Detail");
    // Set on the root page, whose title is expected on the back button once another page lies
    // above it.
    plain->viewControllers().front()->setTitle("Week");
    plain->pushViewController(next, false);
    auto& bar = plain->navigationBar();
    // The title label and the back button are read below, so pending layout is done first.
    bar->layoutIfNeeded();
    EXPECT_EQ(bar->titleLabel()->text(), "Detail");
    ASSERT_TRUE(bar->backButtonView());
    EXPECT_EQ(std::static_pointer_cast<Button>(bar->backButtonView())->titleForState(ControlStateNormal), "Week");
    // Sends the event a finished tap would send. The stack must have popped by the time this
    // returns, as no time is advanced before the check.
    std::static_pointer_cast<Button>(bar->backButtonView())->sendActionsForControlEvents(ControlEventTouchUpInside);
    EXPECT_EQ(plain->topViewController(), plain->viewControllers().front());
}

// A title longer than the room between the bar's buttons is moved and cut into that room; a short
// one stays centred on the bar.
TEST(NavigationBar, TheTitleKeepsClearOfTheButtons)
{
    // One fixture serves all three cases; each pass puts a new stack into the same window as its
    // root.
    ControllerFixture f;
    struct Case {
        const char* title;
        bool withRightItem;
    };
    const Case cases[] = {
        { "Log In to Sina Weibo, a title far too long for the bar", false },
        { "Log In to Sina Weibo, a title far too long for the bar", true },
        { "Short", false },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.title) + (c.withRightItem ? " with a right item" : ""));
        auto screen = f.make("A");
        auto navigation = ViewController::create<NavigationController>(screen);
        ViewController::setRootViewController(f.window, navigation);
        screen->navigationItem().setTitle(c.title);
        screen->navigationItem().setLeftBarButtonItem(BarButtonItem::withTitle("Close", BarButtonItemStyle::Bordered));
        if (c.withRightItem)
            screen->navigationItem().setRightBarButtonItem(BarButtonItem::withTitle("Send", BarButtonItemStyle::Done));
        auto& bar = *navigation->navigationBar();
        // Asks for a new layout explicitly, so the frames read below take in the title and buttons
        // set just above.
        bar.setNeedsLayout();
        bar.layoutIfNeeded();
        auto title = bar.titleLabel()->frame();
        // An empty title frame would meet no button and pass the checks below without showing
        // anything, so it is ruled out first.
        ASSERT_GT(title.width(), 0);
        for (auto& view : bar.subviews()) {
            // Hidden views may keep a frame under the title without being seen, so they don't
            // count.
            if (view == bar.titleLabel() || view->isHidden())
                continue;
            EXPECT_TRUE(view->frame().intersection(title).isEmpty())
                << view->className() << " at " << view->frame().x() << " meets the title at " << title.x();
        }
        EXPECT_LE(title.maxX(), bar.bounds().width());
        // Only the short title has room to stay in the middle; the long ones may be moved off
        // centre, so centring isn't asked of them.
        if (std::string(c.title) == "Short") {
            EXPECT_NEAR(title.midX(), bar.bounds().width() / 2, 1);
        }
    }
}

namespace {

// A pushed screen that may refuse the back swipe, as a gesture delegate.
class Refusing : public ViewController, public GestureRecognizerDelegate {
public:
    bool refuse { false };
    // Counts the questions, not the swipes that begin: it goes up even when the answer is a
    // refusal.
    int asked { 0 };
    bool gestureRecognizerShouldBegin(GestureRecognizer&) override
    {
        ++asked;
        return !refuse;
    }
};

} // namespace

// The edge swipe: the top view follows the finger, a long or quick swipe pops (animated), a short
// slow one slides back; nothing starts away from the edge, with the root alone, while disabled or
// when the delegate refuses.
TEST(NavigationController, TheEdgeSwipePopsWhenLongOrQuickEnough)
{
    struct Case {
        const char* name;
        bool pushed;
        double startX;
        // The spacing matters as well as the distance, because a quick swipe is judged by speed:
        // 60 to 100 in 0.05 s is 800 points a second.
        std::vector<double> moves; // x of each move, 0.05 s apart
        double restBeforeLift; // seconds the finger rests before it is lifted
        bool disabled;
        bool refuse;
        bool pops;
    };
    // The furthest the view can follow the finger: the width of the window.
    const double w = 320;
    // From a start at 5, a lift at 170 has travelled 165, past the half at 160, while 100 has
    // travelled only 95 and pops just when flicked. A rest of 0.5 s takes the speed out of a
    // swipe, so distance alone decides. In the case flicked back, the last move goes from 200 to
    // 60, so its speed points away from a pop.
    std::vector<Case> cases {
        { "past half the width", true, 5, { 40, 120, 170 }, 0.5, false, false, true },
        { "short and slow", true, 5, { 40, 80, 100 }, 0.5, false, false, false },
        { "short but flicked", true, 5, { 30, 60, 100 }, 0, false, false, true },
        { "flicked back to the left", true, 5, { 100, 200, 60 }, 0, false, false, false },
        { "away from the edge", true, 60, { 120, 250, 300 }, 0, false, false, false },
        { "root alone", false, 5, { 120, 250, 300 }, 0, false, false, false },
        { "disabled", true, 5, { 120, 250, 300 }, 0, true, false, false },
        { "refused", true, 5, { 120, 250, 300 }, 0, false, true, false },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerFixture f;
        auto root = f.make("root");
        auto top = ViewController::create<Refusing>();
        auto navigation = ViewController::create<NavigationController>(root);
        ViewController::setRootViewController(f.window, navigation);
        f.window->makeKeyAndVisible();
        // With the root alone, top stays outside the stack and isn't the delegate, so its count
        // must remain 0.
        if (c.pushed) {
            navigation->pushViewController(top, false);
            navigation->interactivePopGestureRecognizer()->setDelegate(top);
        }
        top->refuse = c.refuse;
        navigation->interactivePopGestureRecognizer()->setEnabled(!c.disabled);
        // Kept from before the swipe, because after a pop the stack's top is another controller.
        auto shown = navigation->topViewController();
        double y = shown->view()->frame().y();

        auto touch = TouchSequence::begin(f.window, { c.startX, 240 });
        for (double x : c.moves) {
            // The clock moves before the finger does, so each move gets its own time and the
            // recognizer can work out a speed.
            f.environment.advance(0.05);
            touch->moveTo({ x, 240 });
            // While it pans, the top view is where the finger has taken it.
            auto state = navigation->interactivePopGestureRecognizer()->state();
            bool panning = state == GestureState::Began || state == GestureState::Changed;
            // The offset is the finger's travel from its start, not its position: started at 5 and
            // moved to 40, the view stands at 35. When no pan is under way it must not have moved
            // at all.
            EXPECT_EQ(shown->view()->frame().x(), panning ? std::clamp(x - c.startX, 0.0, w) : 0.0) << x;
            EXPECT_EQ(shown->view()->frame().y(), y);
        }
        f.environment.advance(c.restBeforeLift);
        touch->end();
        // Read before the clock advances again, so the frame must be back at 0 as soon as the
        // finger lifts, whether or not the page is popped.
        EXPECT_EQ(shown->view()->frame().x(), 0) << "the view is back in place";
        f.environment.advance(ViewController::TransitionDuration);
        // Two pages remain only if one was pushed and not popped. The root-alone case counts 1
        // from the beginning.
        EXPECT_EQ(navigation->viewControllers().size(), size_t(c.pushed && !c.pops ? 2 : 1));
        EXPECT_EQ(navigation->topViewController(), c.pushed && !c.pops ? shown : root);
        // The delegate is asked whenever a swipe could start.
        EXPECT_EQ(top->asked > 0, c.pushed && !c.disabled && c.startX <= 20);
    }
}

// On a bar of its own, the title stays clear of the buttons too: centred when there is room, moved
// aside or cut to the room between them otherwise.
// A title a little wider than the room between the bar's buttons (a composer's "New Message"
// between Cancel and Send on a phone) shrinks to show whole, as labels that fit their width do; only
// one far too long for any size is cut.
TEST(NavigationBar, ATitleALittleTooWideShrinksToShowWhole)
{
    ControllerFixture f;
    struct Case {
        const char* title;
        // Whether text is expected to be missing even after the label has shrunk it; false means
        // the whole title is readable.
        bool cut;
    };
    const Case cases[] = {
        { "New Message", false },
        { "A New Message of Several Words", true },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.title);
        auto screen = f.make("A");
        auto navigation = ViewController::create<NavigationController>(screen);
        ViewController::setRootViewController(f.window, navigation);
        screen->navigationItem().setTitle(c.title);
        screen->navigationItem().setLeftBarButtonItem(BarButtonItem::withTitle("Cancel", BarButtonItemStyle::Bordered));
        screen->navigationItem().setRightBarButtonItem(BarButtonItem::withTitle("Send", BarButtonItemStyle::Done));
        auto& bar = *navigation->navigationBar();
        bar.setNeedsLayout();
        bar.layoutIfNeeded();
        // Asks the label about its text and not its frame, since a shrunk title and a cut one may
        // fill the same width.
        EXPECT_EQ(bar.titleLabel()->isTextCut(), c.cut);
    }
}

TEST(NavigationBar, ABareBarsTitleKeepsClearOfItsButtons)
{
    // No controller or window is involved: the bar gets its items directly and has to place the
    // title by itself.
    ns::TestEnvironment environment;
    struct Case {
        const char* title;
        const char* left;
        const char* right;
    };
    for (auto c : { Case { "Hi", "Close", "" }, Case { "A rather long page title indeed", "Close", "" },
             Case { "A rather long page title indeed", "Close", "Refresh" } }) {
        SCOPED_TRACE(c.title);
        auto bar = NavigationBar::create({ 0, 0, 320, 44 });
        auto item = std::make_shared<NavigationItem>(c.title);
        item->setLeftBarButtonItem(BarButtonItem::withTitle(c.left, BarButtonItemStyle::Bordered));
        // An empty string stands for no right button, so two of the cases have a button on the
        // left only.
        if (*c.right)
            item->setRightBarButtonItem(BarButtonItem::withTitle(c.right, BarButtonItemStyle::Bordered));
        bar->setItems({ item });
        bar->layoutIfNeeded();
        auto title = bar->titleLabel()->frame();
        // The room starts as the bar less its margins and is narrowed by each visible button found
        // below. With no button on one side, the margin is the limit there.
        double leftEdge = NavigationBar::EdgeMargin, rightEdge = 320 - NavigationBar::EdgeMargin;
        for (auto& view : bar->subviews()) {
            if (view == bar->titleLabel() || view->isHidden())
                continue;
            auto frame = view->frame();
            // The bar is 320 wide, so a view whose middle lies left of 160 limits the title from
            // the left and any other from the right.
            if (frame.midX() < 160)
                leftEdge = std::max(leftEdge, frame.maxX());
            else
                rightEdge = std::min(rightEdge, frame.x());
        }
        EXPECT_GE(title.x(), leftEdge) << title.x();
        EXPECT_LE(title.maxX(), rightEdge) << title.maxX();
        // The width the title would like, measured apart from the frame it was given, so the two
        // can be compared.
        double natural = bar->titleLabel()->sizeThatFits({ 320, 44 }).width;
        // A centred title must clear the left button and the mirror image of that distance on the
        // right. With a left edge at 60, for example, 320 - 120 = 200 points are free. A title
        // that needs more must come out narrower than its natural width.
        if (natural <= 320 - 2 * leftEdge)
            EXPECT_EQ(title.midX(), 160) << "a title with room is centred";
        else
            EXPECT_LT(title.width(), natural);
    }
}

// A system item without a title of its own shows its name on the bar, where a finger can find it.
TEST(NavigationBar, SystemItemsShowTheirNames)
{
    ns::TestEnvironment environment;
    auto bar = NavigationBar::create({ 0, 0, 320, 44 });
    auto item = std::make_shared<NavigationItem>("Sign in");
    item->setLeftBarButtonItem(BarButtonItem::withSystemItem(BarButtonSystemItem::Cancel));
    item->setRightBarButtonItem(BarButtonItem::withSystemItem(BarButtonSystemItem::Done));
    bar->setItems({ item });
    bar->layoutIfNeeded();
    std::vector<std::string> titles;
    for (auto& view : bar->subviews()) {
        // The cast passes over the title label and any other view that isn't a button.
        if (auto button = std::dynamic_pointer_cast<Button>(view)) {
            titles.push_back(button->currentTitle().value_or(""));
            // A width above 20 shows that the button was sized for its name, so that it can be
            // seen and tapped.
            EXPECT_GT(button->frame().width(), 20) << titles.back();
        }
    }
    // Compared in the order of the bar's subviews, so the left item's button must come before the
    // right one's.
    EXPECT_EQ(titles, (std::vector<std::string> { "Cancel", "Done" }));
}

// An item made with a picture shows that picture on the bar, not a title.
TEST(NavigationBar, PictureItemsShowTheirPicture)
{
    ns::TestEnvironment environment;
    auto context = cg::BitmapContext::create({ 20, 20 });
    ASSERT_TRUE(context);
    // A plain yellow picture, so that one pixel from the middle of the button is enough to
    // recognise it later.
    context->setFillColor(cg::Color(1, 1, 0));
    context->fillRect({ 0, 0, 20, 20 });
    std::shared_ptr<const cg::Image> picture = context->makeImage();
    auto bar = NavigationBar::create({ 0, 0, 320, 44 });
    auto item = std::make_shared<NavigationItem>("Page");
    int pressed = 0;
    item->setRightBarButtonItem(
        BarButtonItem::withImage(picture, BarButtonItemStyle::Plain, [&](BarButtonItem&) { ++pressed; }));
    bar->setItems({ item });
    bar->layoutIfNeeded();
    // The bar has a single item, so the button found here is that item's.
    std::shared_ptr<Button> shown;
    for (auto& view : bar->subviews()) {
        if (auto button = std::dynamic_pointer_cast<Button>(view))
            shown = button;
    }
    ASSERT_TRUE(shown);
    // Compares pointers: the button must hold the very image it was given, not one that looks the
    // same.
    EXPECT_EQ(shown->currentImage(), picture);
    EXPECT_EQ(shown->currentTitle().value_or(""), "");
    auto pixels = cg::BitmapContext::create({ 320, 44 });
    ASSERT_TRUE(pixels);
    bar->renderInContext(*pixels);
    auto frame = shown->frame();
    // Holding the image isn't enough; it must be drawn as well. The middle of the button reads as
    // opaque yellow, alpha first.
    EXPECT_EQ(pixels->pixelAt(static_cast<uint32_t>(frame.midX()), static_cast<uint32_t>(frame.midY())), 0xFFFFFF00u);
    shown->sendActionsForControlEvents(ControlEventTouchUpInside);
    // The button's event has to reach the handler given to the item, and exactly once.
    EXPECT_EQ(pressed, 1);
}

// A title view wider than the room between the bar's items keeps to that room: a tap on the middle
// of each item reaches the item, and a narrow title view stays centred on the bar.
TEST(NavigationBar, ATitleViewKeepsToTheRoomBetweenTheItems)
{
    ns::TestEnvironment environment;
    struct Case {
        const char* name;
        // Width the title view starts with. At 400 it is wider than the whole bar, so it must be
        // narrowed.
        double titleWidth;
        bool left, right;
    };
    const Case cases[] = {
        { "wide, with a right item", 400, false, true },
        { "wide, with items on both sides", 400, true, true },
        { "narrow, with items on both sides", 120, true, true },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto window = Window::create({ 0, 0, 320, 480 });
        window->makeKeyAndVisible();
        auto bar = NavigationBar::create({ 0, 0, 320, 44 });
        // The bar goes into a window so that hit testing passes through the real view tree, as a
        // touch would.
        window->addSubview(bar);
        // The title view is itself a button and could take touches, so if it lay over an item the
        // hit test below could land on it.
        auto titleView = Button::create({ 0, 0, c.titleWidth, 30 });
        auto item = std::make_shared<NavigationItem>("Exams");
        item->setTitleView(titleView);
        std::vector<std::shared_ptr<View>> buttons;
        if (c.left) {
            buttons.push_back(Button::create({ 0, 0, 52, 31 }));
            item->setLeftBarButtonItem(BarButtonItem::withCustomView(buttons.back()));
        }
        if (c.right) {
            buttons.push_back(Button::create({ 0, 0, 52, 31 }));
            item->setRightBarButtonItem(BarButtonItem::withCustomView(buttons.back()));
        }
        bar->setItems({ item });
        bar->layoutIfNeeded();
        for (auto& button : buttons) {
            // The hit test takes window coordinates, so the button's bounds are converted from its
            // own.
            auto frame = button->convertRect(button->bounds(), window.get());
            auto hit = window->hitTest({ frame.midX(), frame.midY() }, nullptr);
            ASSERT_TRUE(hit);
            // The hit may be a view inside the button, which is just as good for a tap.
            EXPECT_TRUE(hit == button || hit->isDescendantOfView(button.get()))
                << "a tap at x " << frame.midX() << " reaches " << hit->className();
            EXPECT_TRUE(titleView->frame().intersection(button->frame()).isEmpty());
        }
        // Rules out a title view squeezed to nothing, which would keep clear of the items without
        // being any use.
        EXPECT_GT(titleView->frame().width(), 0);
        // Picks out the 120-point case. It fits between two 52-point items, so it must keep its
        // width as well as its place.
        if (c.titleWidth < 200) {
            EXPECT_EQ(titleView->frame().width(), c.titleWidth);
            EXPECT_NEAR(titleView->frame().midX(), 160, 1);
        }
    }
}

namespace {

// A bar that asks for more height than the platform's own.
class TallBar : public NavigationBar {
public:
    explicit TallBar(const cg::Rect& frame)
        : NavigationBar(frame)
    {
    }
    // Takes whatever width is offered and fixes the height at 62. The bar is created 44 high
    // below, so a 62 in its frame shows that this answer was used.
    cg::Size sizeThatFits(cg::Size size) const override { return { size.width, 62 }; }
};

// Turns only to the orientations it is given.
class Turning : public ViewController {
public:
    // An empty list is allowed and refuses every orientation.
    explicit Turning(std::vector<InterfaceOrientation> allowed)
        : m_allowed(std::move(allowed))
    {
    }
    // Gives only this yes or no answer and no mask of its own, so the installed rule supplies the
    // mask for these controllers.
    bool shouldAutorotateToInterfaceOrientation(InterfaceOrientation orientation) override
    {
        return std::find(m_allowed.begin(), m_allowed.end(), orientation) != m_allowed.end();
    }

private:
    std::vector<InterfaceOrientation> m_allowed;
};

// Puts the process-wide orientation rule back as it was.
struct OrientationRuleScope {
    ~OrientationRuleScope() { ViewController::installSupportedOrientationsRule(nullptr); }
};

} // namespace

// A navigation controller lays its bar out at the height the bar asks for, and its top view below it.
TEST(NavigationController, ATallerBarKeepsItsHeightAndTheViewBelowIt)
{
    ControllerFixture f;
    auto screen = f.make("A");
    auto navigation = ViewController::create<NavigationController>(screen, [] {
        return std::shared_ptr<NavigationBar>(new TallBar({ 0, 0, 320, 44 }));
    });
    ViewController::setRootViewController(f.window, navigation);
    auto pushed = f.make("B");
    navigation->pushViewController(pushed, false);
    // The order matters: the first pass checks the pushed page, the second pops it and then checks
    // the page below. The bar must keep its height after both.
    for (auto& shown : { pushed, screen }) {
        if (shown == screen)
            navigation->popViewController(false);
        EXPECT_EQ(navigation->navigationBar()->frame(), (cg::Rect { 0, 0, 320, 62 }));
        // The page begins where the bar ends and takes the rest: 480 - 62 = 418.
        EXPECT_EQ(shown->view()->frame(), (cg::Rect { 0, 62, 320, 480 - 62 }));
    }
}

// A stack turns as its top controller allows, and the installed rule answers for every controller
// that gives no orientations of its own.
TEST(NavigationController, TurnsAsItsTopControllerAllows)
{
    // Every orientation is tried against every table, so refusals are checked as well as
    // permissions.
    const InterfaceOrientation all[] = { InterfaceOrientation::Portrait, InterfaceOrientation::PortraitUpsideDown,
        InterfaceOrientation::LandscapeRight, InterfaceOrientation::LandscapeLeft };
    const std::vector<InterfaceOrientation> tables[] = {
        { InterfaceOrientation::LandscapeLeft, InterfaceOrientation::LandscapeRight },
        { InterfaceOrientation::Portrait },
        { all[0], all[1], all[2], all[3] },
    };
    OrientationRuleScope scope;
    // For a stack the mask is built by asking its top page about each orientation in turn; any
    // other controller gets all four. Turning answers from its own list without consulting the
    // rule, so this can't call itself again.
    ViewController::installSupportedOrientationsRule([](ViewController& controller) {
        auto* navigation = dynamic_cast<NavigationController*>(&controller);
        auto top = navigation ? navigation->topViewController() : nullptr;
        unsigned mask = 0;
        for (auto orientation : { InterfaceOrientation::Portrait, InterfaceOrientation::PortraitUpsideDown,
                 InterfaceOrientation::LandscapeRight, InterfaceOrientation::LandscapeLeft }) {
            if (!top || top->shouldAutorotateToInterfaceOrientation(orientation))
                mask |= maskForOrientation(orientation);
        }
        return mask;
    });
    for (auto& allowed : tables) {
        // A new fixture for each table, since a turn that succeeds leaves its controllers in
        // landscape.
        ControllerFixture f;
        // The root allows nothing. If the stack asked its bottom page and not its top one, the
        // orientations the table allows would come out refused.
        auto root = ViewController::create<Turning>(std::vector<InterfaceOrientation> {});
        auto navigation = ViewController::create<NavigationController>(root);
        ViewController::setRootViewController(f.window, navigation);
        navigation->pushViewController(ViewController::create<Turning>(allowed), false);
        for (auto orientation : all) {
            bool allows = std::find(allowed.begin(), allowed.end(), orientation) != allowed.end();
            SCOPED_TRACE(int(orientation));
            EXPECT_EQ(navigation->shouldAutorotateToInterfaceOrientation(orientation), allows);
            // The yes or no answer and the mask are separate ways to ask the same thing, so both
            // must agree with the table.
            EXPECT_EQ((navigation->supportedInterfaceOrientations() & maskForOrientation(orientation)) != 0, allows);
        }
        bool turnsRight
            = std::find(allowed.begin(), allowed.end(), InterfaceOrientation::LandscapeRight) != allowed.end();
        // Goes from the answers to a real turn: the first and last tables allow landscape right,
        // the portrait one must refuse it.
        EXPECT_EQ(navigation->rotateToInterfaceOrientation(InterfaceOrientation::LandscapeRight), turnsRight);
    }
}

// The controller on show decides a turn: a presented controller that fills the screen answers for
// the one under it, a sheet with the screen showing around it leaves the answer to the one under it.
TEST(ViewController, TheControllerOnShowDecidesATurn)
{
    const std::vector<InterfaceOrientation> portrait { InterfaceOrientation::Portrait };
    const std::vector<InterfaceOrientation> any { InterfaceOrientation::Portrait, InterfaceOrientation::LandscapeLeft,
        InterfaceOrientation::LandscapeRight };
    struct Case {
        const char* name;
        // The window's size decides whether a form sheet covers the screen. At 540 by 620 it
        // leaves room around it in 768 by 1024 but none in 320 by 480.
        cg::Rect window;
        ModalPresentationStyle style;
        std::vector<InterfaceOrientation> presented;
        bool turns;
    };
    const Case cases[] = {
        { "full screen, upright only", { 0, 0, 320, 480 }, ModalPresentationStyle::FullScreen, portrait, false },
        { "full screen, any way", { 0, 0, 320, 480 }, ModalPresentationStyle::FullScreen, any, true },
        { "sheet filling a narrow screen", { 0, 0, 320, 480 }, ModalPresentationStyle::FormSheet, portrait, false },
        { "sheet on a wide screen", { 0, 0, 768, 1024 }, ModalPresentationStyle::FormSheet, portrait, true },
    };
    OrientationRuleScope scope;
    // Lets every mask through, so that only the lists held by the two Turning controllers can make
    // the difference.
    ViewController::installSupportedOrientationsRule([](ViewController&) { return InterfaceOrientationMaskAll; });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ns::TestEnvironment environment;
        auto window = Window::create(c.window);
        // The root allows landscape left in each case, so a refusal below can only come from the
        // controller presented over it.
        auto root = ViewController::create<Turning>(any);
        ViewController::setRootViewController(window, root);
        window->makeKeyAndVisible();
        auto presented = ViewController::create<Turning>(c.presented);
        presented->setModalPresentationStyle(c.style);
        root->presentViewController(presented, false);
        environment.advance(1);
        // A duration of 0 lets the result be read at once, without advancing the clock.
        EXPECT_EQ(root->rotateToInterfaceOrientation(InterfaceOrientation::LandscapeLeft, 0), c.turns);
        auto expected = c.turns ? InterfaceOrientation::LandscapeLeft : InterfaceOrientation::Portrait;
        EXPECT_EQ(root->interfaceOrientation(), expected);
        // On the wide screen the sheet is turned too, although its own list has portrait only: its
        // answer isn't what decides there.
        EXPECT_EQ(presented->interfaceOrientation(), expected) << "the presented controller turns with the screen";
    }
}

// Whoever keeps a stack's pages in order hears of each page a push or pop has shown, once the
// transition has ended.
TEST(NavigationController, TellsOfEachPageShownWhenTheTransitionEnds)
{
    ControllerFixture f;
    auto root = f.make("root");
    auto navigation = ViewController::create<NavigationController>(root);
    ViewController::setRootViewController(f.window, navigation);
    // Plain pointers compared by identity. The local root and page keep both controllers alive for
    // as long as the list is used.
    std::vector<ViewController*> shown;
    // Installed once the root is already in the window, so the list starts empty and the push is
    // the first thing it can record.
    navigation->setDidShowViewController(
        [&](NavigationController&, ViewController& controller) { shown.push_back(&controller); });
    auto page = f.make("page");
    navigation->pushViewController(page, true);
    EXPECT_TRUE(shown.empty()) << "the push has not ended yet";
    f.environment.advance(ViewController::TransitionDuration);
    EXPECT_EQ(shown, (std::vector<ViewController*> { page.get() }));
    navigation->popViewController(false);
    // The pop reports the page that comes into view, the root, and not the one that left. Without
    // animation the call comes before the pop returns.
    EXPECT_EQ(shown, (std::vector<ViewController*> { page.get(), root.get() }));
}

namespace {

// A tab bar of the application's own height.
class ShortTabBar : public TabBar {
public:
    // The constructor is private and std::make_shared couldn't reach it, so the object is made
    // with new in here.
    static std::shared_ptr<ShortTabBar> create() { return std::shared_ptr<ShortTabBar>(new ShortTabBar); }
    // The 44 is what the tab controller should use for the bar's frame, in place of the platform's
    // height.
    cg::Size sizeThatFits(cg::Size size) const override { return { size.width, 44 }; }

private:
    ShortTabBar()
        : TabBar({ 0, 0, 320, 44 })
    {
    }
};

// The colour of the window's picture at a point (the picture at scale 1).
uint32_t pixelOnScreen(Window& window, double x, double y)
{
    window.layoutIfNeeded();
    auto picture = window.snapshot(1);
    return picture ? picture->pixelAt(uint32_t(x), uint32_t(y)) : 0;
}

// Puts the process-wide rotation answers back as they were.
struct RotatingViewRulesScope {
    ~RotatingViewRulesScope()
    {
        NavigationController::installRotatingHeaderViewRule(nullptr);
        TabBarController::installRotatingFooterViewRule(nullptr);
    }
};

} // namespace

// A tab bar controller lays its bar out at the window's foot at the height the bar asks for, with
// the page right down to it, after pushes and pops too; a bar the application hides gives the page
// its room. No black shows between the page and the bar or under the bar.
TEST(TabBarController, TheBarKeepsTheHeightItAsksForThroughPushesAndPops)
{
    // Page and bar get different colours, and the window behind them is black, so one pixel tells
    // which of the three is showing.
    const uint32_t red = 0xFFFF0000u, blue = 0xFF0000FFu;
    struct Bar {
        const char* name;
        // An empty factory leaves the choice to the controller, which then uses its own bar.
        TabBarController::BarFactory factory;
        double height;
    } bars[] = {
        { "the platform's bar", {}, TabBar::Height },
        { "a bar of its own height", [] { return ShortTabBar::create(); }, 44 },
    };
    for (auto& bar : bars) {
        SCOPED_TRACE(bar.name);
        ControllerFixture f;
        f.window->setBackgroundColor(cg::Color::black());
        auto root = ViewController::create();
        root->view()->setBackgroundColor(cg::Color(1, 0, 0));
        auto navigation = ViewController::create<NavigationController>(root);
        auto tabs = ViewController::create<TabBarController>(bar.factory);
        tabs->setViewControllers({ navigation });
        tabs->tabBar()->setBackgroundColor(cg::Color(0, 0, 1));
        ViewController::setRootViewController(f.window, tabs);
        auto page = ViewController::create();
        page->view()->setBackgroundColor(cg::Color(1, 0, 0));
        // The steps run on the same controllers one after another, so each also checks that the
        // step before left the layout in order.
        struct Step {
            const char* name;
            std::function<void()> action;
            bool barShown;
        } steps[] = {
            { "shown", [] {}, true },
            { "after a push", [&] { navigation->pushViewController(page, false); }, true },
            { "after a pop", [&] { navigation->popViewController(false); }, true },
            { "hidden", [&] { tabs->setTabBarHidden(true); }, false },
            { "shown again", [&] { tabs->setTabBarHidden(false); }, true },
        };
        for (auto& step : steps) {
            SCOPED_TRACE(step.name);
            step.action();
            // The row where the page must end: 480 - 44 = 436 for the short bar, or 480 when the
            // bar is hidden.
            double top = step.barShown ? 480 - bar.height : 480;
            EXPECT_EQ(tabs->tabBar()->isHidden(), !step.barShown);
            if (step.barShown) {
                EXPECT_EQ(tabs->tabBar()->frame(), (cg::Rect { 0, top, 320, bar.height }));
                EXPECT_EQ(pixelOnScreen(*f.window, 160, top), blue) << "the bar's first row";
            }
            EXPECT_EQ(navigation->view()->frame(), (cg::Rect { 0, 0, 320, top }));
            // The rows at top - 1 and top lie on either side of the border, so a gap or overlap of
            // even one row shows up. For the short bar these are rows 435 and 436.
            EXPECT_EQ(pixelOnScreen(*f.window, 160, top - 1), red) << "the page's last row";
            EXPECT_EQ(pixelOnScreen(*f.window, 160, 479), step.barShown ? blue : red) << "the window's last row";
        }
    }
}

// While a turn runs, the bars taking part in it (a stack's bar at the top, the tab bar at the
// foot) are off the screen, and they are back where the layout put them when it ends. A
// process-wide rule that names no bars keeps them in place throughout.
TEST(ViewController, TheBarsTakingPartInATurnLeaveTheScreenUntilItEnds)
{
    // A plain container keeps to portrait, so this one allows each turn; without it the rotation
    // below would be refused.
    class TurningTabs : public TabBarController {
    public:
        unsigned supportedInterfaceOrientations() override { return InterfaceOrientationMaskAll; }
        bool shouldAutorotateToInterfaceOrientation(InterfaceOrientation) override { return true; }
    };
    for (bool ruleNamesNone : { false, true }) {
        SCOPED_TRACE(ruleNamesNone ? "with a rule that names none" : "the platform's own bars");
        // Declared ahead of the fixture and so destroyed after it: the rules stay in place until
        // the controllers are gone, and are cleared before the next pass.
        RotatingViewRulesScope scope;
        if (ruleNamesNone) {
            // A rule that returns null means that no bar takes part. Installing null in place of a
            // rule, as the scope does, removes the rule and brings back the platform's own choice.
            NavigationController::installRotatingHeaderViewRule([](NavigationController&) { return nullptr; });
            TabBarController::installRotatingFooterViewRule([](TabBarController&) { return nullptr; });
        }
        ControllerFixture f;
        auto navigation = ViewController::create<NavigationController>(f.make("root"));
        auto tabs = ViewController::create<TurningTabs>();
        tabs->setViewControllers({ navigation });
        ViewController::setRootViewController(f.window, tabs);
        auto& header = navigation->navigationBar();
        auto& footer = tabs->tabBar();
        // Gives a view's place in window coordinates, so that a bar deep in the tree can be
        // compared with the window's bounds.
        auto onScreen = [](const View& view) { return view.convertRect(view.bounds(), nullptr); };
        // Measured before the turn, as the places the bars must return to. The ASSERTs below make
        // sure they were right to begin with.
        const cg::Rect headerAtRest = onScreen(*header), footerAtRest = onScreen(*footer);
        ASSERT_EQ(headerAtRest, (cg::Rect { 0, 0, 320, 44 }));
        ASSERT_EQ(footerAtRest, (cg::Rect { 0, 480 - TabBar::Height, 320, TabBar::Height }));

        ASSERT_TRUE(tabs->rotateToInterfaceOrientation(InterfaceOrientation::LandscapeLeft, 0.4));
        // Half of the 0.4 s turn, so the checks below see it while it is running.
        f.environment.advance(0.2);
        if (ruleNamesNone) {
            EXPECT_EQ(onScreen(*header), headerAtRest);
            EXPECT_EQ(onScreen(*footer), footerAtRest);
        } else {
            // No overlap with the window at all is asked for; a bar that is only partly out would
            // fail.
            EXPECT_FALSE(onScreen(*header).intersects(f.window->bounds())) << "the header mid-turn";
            EXPECT_FALSE(onScreen(*footer).intersects(f.window->bounds())) << "the footer mid-turn";
        }
        f.environment.advance(0.2);
        // The second 0.2 s completes the turn. The same rectangles are expected as in portrait, so
        // in these coordinates the turn leaves the bars' layout as it was.
        EXPECT_EQ(onScreen(*header), headerAtRest);
        EXPECT_EQ(onScreen(*footer), footerAtRest);
    }
}
