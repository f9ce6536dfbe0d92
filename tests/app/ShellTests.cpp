// The shells the application shows on the phone and the pad, and their badge.
#include "AppTestSupport.h"

#include "app/UIViewController+Rotation.h"
#include "app/shell/CNumberBadgeView.h"
#include "app/shell/RootViewController.h"
#include "app/shell/TabBarController.h"
#include "app/shell/VLSplitViewController.h"
#include "app/shell/VLSplitViews.h"
#include "cg/BitmapContext.h"
#include "cg/Image.h"
#include "dev/Device.h"
#include "kit/CacheManager.h"
#include "kit/QVAnalyticsTracker.h"
#include "kit/QVTracker.h"
#include "model/Exam.h"
#include "ns/NotificationCenter.h"
#include "ns/Thread.h"
#include "ns/UserDefaults.h"
#include "screens/exams/ExamDetailViewController.h"
#include "screens/exams/ExamPageView.h"
#include "screens/exams/ExamsScrollView.h"
#include "screens/exams/ExamsViewController.h"
#include "screens/more/QVMoreViewController.h"
#include "screens/timetable/ClassesViewController.h"
#include "screens/timetable/TodayViewController.h"
#include "screens/timetable/VeltraneViewController.h"
#include "screens/widgets/UIImage+iOS7Addition.h"
#include "ui/BarItems.h"
#include "ui/Button.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/Screen.h"
#include "ui/Touch.h"
#include "ui/Window.h"

#include <array>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace {

// The analytics generation the usage tracker sends through, recording what it is asked.
class RecordingTracker final : public QVAnalyticsTracker {
public:
    // Starting and stopping are accepted and leave no trace, because the tests judge the tracker
    // by its events alone.
    void start(const std::string&, double) override { }
    void stop() override { }
    // Flattens one event into "category/action/label/value" so that a test can compare whole
    // strings. A missing part becomes an empty one: category "App", no action, label "x" and value
    // -1 give "App//x/-1". The empty result returned reports success to the caller.
    ns::ErrorOr<void> trackEvent(const std::optional<std::string>& category, const std::optional<std::string>& action,
        const std::optional<std::string>& label, int64_t value) override
    {
        events.push_back(
            category.value_or("") + "/" + action.value_or("") + "/" + label.value_or("") + "/" + std::to_string(value));
        return {};
    }
    std::vector<std::string> events;
};

// A phone with four tabs, each a navigation stack over a blank page, shown in a window and settled
// before the test body starts. The analytics tracker is shared by the whole process, so the
// fixture swaps in its own and puts the former one back when it is destroyed.
struct PhoneShell {
    PhoneShell()
    {
        // The recording tracker goes in before the shell exists, because building and showing the
        // shell already sends an event for the first tab. Registered later, it would miss
        // "App/Category/Veltrane/-1", which the first test expects.
        QVTracker::registerAnalyticsTracker(QVAnalyticsGeneration::Legacy, tracker);
        shell = ui::ViewController::create<TabBarController>();
        std::vector<std::shared_ptr<ui::ViewController>> tabs;
        for (int i = 0; i < 4; ++i) {
            roots.push_back(ui::ViewController::create());
            tabs.push_back(ui::ViewController::create<ui::NavigationController>(roots.back()));
        }
        shell->setViewControllers(tabs);
        window = ui::Window::create();
        ui::ViewController::setRootViewController(window, shell);
        window->makeKeyAndVisible();
        // The bar is customised once the shell is in a visible window, and the run loop is then
        // drained, so that work queued by any of these steps is over before a test reads a frame.
        shell->customizeTabBar();
        device.environment.runUntilIdle();
    }
    // The tracker the process had before goes back in.
    ~PhoneShell() { QVTracker::registerAnalyticsTracker(QVAnalyticsGeneration::Legacy, previousTracker); }

    // The index must be from 0 to 3, since it is used unchecked. The cast gives null if the tab is
    // not a navigation stack, which cannot happen with the tabs the constructor makes.
    std::shared_ptr<ui::NavigationController> navigation(int i) const
    {
        return std::dynamic_pointer_cast<ui::NavigationController>(shell->viewControllers()[size_t(i)]);
    }

    // Declared first so that it is built before the members below and destroyed after them; the
    // controllers and the window live wholly within the device's lifetime.
    apptest::Device device;
    // Member initializers run before the constructor's body, so this reads the registered tracker
    // while it is still the former one. Read after the registration in the body, it would hold the
    // recorder and the destructor would restore nothing.
    std::shared_ptr<QVAnalyticsTracker> previousTracker = QVTracker::analyticsTracker(QVAnalyticsGeneration::Legacy);
    std::shared_ptr<RecordingTracker> tracker = std::make_shared<RecordingTracker>();
    std::shared_ptr<TabBarController> shell;
    std::vector<std::shared_ptr<ui::ViewController>> roots;
    std::shared_ptr<ui::Window> window;
};

// Writes a frame as "x y width height" for comparison with a literal. A stream prints a whole
// double without a decimal point, so 80.0 becomes "80", and keeps six significant digits, so tiny
// rounding errors do not fail a test.
std::string frameOf(const ui::View& view)
{
    auto f = view.frame();
    std::ostringstream out;
    out << f.x() << " " << f.y() << " " << f.width() << " " << f.height();
    return out.str();
}

// Posts on the calling thread, which lets a test choose the thread. The count is a generic value
// rather than an integer because the shell is also tested with counts that arrive as strings.
void postBadge(const std::string& category, ns::Value count)
{
    ns::NotificationCenter::defaultCenter().post(
        "updateTabBadge", ns::Value(ns::Dictionary { { "category", category }, { "badgeNum", std::move(count) } }));
}

} // namespace

// The bar takes the last 44 points of the window: 524 + 44 = 568. Four tabs share 320 points, 80
// for each. A badge ends where its tab ends, so exams, the second tab, has 160 - 30 = 130, and its
// y of -3 lifts it a little over the bar's top edge.
TEST(PhoneShell, BuildsItsBarWithTheIndicatorOnTheFirstTab)
{
    PhoneShell phone;
    EXPECT_EQ(frameOf(*phone.shell->tabBar()), "0 524 320 44");
    EXPECT_EQ(frameOf(*phone.shell->tabBarView()), "0 0 320 44");
    EXPECT_EQ(frameOf(*phone.shell->tabBarText()), "0 0 80 44");
    EXPECT_EQ(frameOf(*phone.shell->selectedViewController()->view()), "0 0 320 524");
    EXPECT_EQ(frameOf(*phone.shell->moreBadgeViewExam()), "130 -3 30 30");
    EXPECT_EQ(frameOf(*phone.shell->moreBadgeViewToday()), "210 -3 30 30");
    EXPECT_EQ(frameOf(*phone.shell->moreBadgeViewMore()), "290 -3 30 30");
    // The badge overlaps its tab, so it must not take touches meant for the tab.
    EXPECT_FALSE(phone.shell->moreBadgeViewMore()->isUserInteractionEnabled());
    EXPECT_EQ(phone.tracker->events, std::vector<std::string> { "App/Category/Veltrane/-1" });
}

// The rows run in order on one shell, and each starts from the tab and badges the row before left.
// The second row taps the tab that is already selected: that sends no event and takes its stack
// back to the root.
TEST(PhoneShell, SelectingTabsMovesTheIndicatorClearsBadgesAndRecordsOnce)
{
    struct Row {
        int tab;
        const char* badgeCategory; // posted before the tap
        std::string indicator; // frame after the queued step ran
        const char* event; // nullptr: none
        bool pops;
    };
    const Row rows[] = {
        { 1, "exam", "80 0 80 44", "App/Category/Exams/-1", false },
        { 1, nullptr, "80 0 80 44", nullptr, true },
        { 2, "today", "160 0 80 44", "App/Category/Today/-1", false },
        { 3, "more", "240 0 80 44", "App/Category/More/-1", false },
        { 0, "exam", "0 0 80 44", "App/Category/Veltrane/-1", false },
    };
    PhoneShell phone;
    for (auto& row : rows) {
        SCOPED_TRACE(row.tab);
        // Emptied for each row, so that a count of 1 below means this tap sent one event and not
        // that an earlier one is left over. It also drops the event from building the shell.
        phone.tracker->events.clear();
        if (row.badgeCategory)
            postBadge(row.badgeCategory, 5);
        // Only the row that taps the selected tab again gets an extra page. Its stack then has two
        // controllers, and the single one left at the end shows that the tap popped it.
        auto navigation = phone.navigation(row.tab);
        if (row.pops)
            navigation->pushViewController(ui::ViewController::create(), false);
        // The indicator's place is noted before the touch so the test can tell the immediate
        // change of selection from the later move. The touch lands mid-tab: tab 2 gives x = 80 * 2
        // + 40 = 200, and y = 546 is halfway between 524 and 568.
        auto before = frameOf(*phone.shell->tabBarText());
        // The finger going down on the tab's button is enough.
        auto finger = ui::TouchSequence::begin(phone.window, { 80.0 * row.tab + 40, 546 });
        EXPECT_EQ(phone.shell->selectedIndex(), row.tab);
        if (!row.pops) {
            EXPECT_EQ(frameOf(*phone.shell->tabBarText()), before) << "the indicator moves on a later turn";
        }
        finger->end();
        // Half a second on the test's clock lets the queued step and whatever it animates finish,
        // so the frame and alpha below are read at rest.
        phone.device.environment.advance(0.5);
        EXPECT_EQ(frameOf(*phone.shell->tabBarText()), row.indicator);
        EXPECT_EQ(phone.shell->tabBarText()->alpha(), 1);
        EXPECT_EQ(phone.tracker->events.size(), row.event ? 1u : 0u);
        // The size check above only records a failure and goes on, so emptiness is tested again
        // here: calling front() on an empty vector would be undefined behaviour.
        if (row.event && !phone.tracker->events.empty()) {
            EXPECT_EQ(phone.tracker->events.front(), row.event);
        }
        if (row.pops) {
            EXPECT_EQ(navigation->viewControllers().size(), 1u);
        }
        // The selected tab's badge is cleared; an exam badge stays while another tab shows.
        EXPECT_EQ(phone.shell->moreBadgeViewExam()->value(), row.tab == 0 ? 5u : 0u);
    }
}

// Pushes and pops on a tab leave the shell's 44-point bar at the foot of the window and the tab's
// view reaching down to it, so no strip of the window shows between them; a page that hides the bar
// takes its room.
TEST(PhoneShell, PushesAndPopsKeepTheBarAtTheFootAndTheTabDownToIt)
{
    // The steps share one stack on the last tab, and each needs the state left by the one before.
    // The same page is pushed twice, which works because the pop between takes it off the stack
    // first.
    PhoneShell phone;
    phone.shell->selectTab(3);
    auto navigation = phone.navigation(3);
    auto page = ui::ViewController::create();
    auto fullPage = ui::ViewController::create();
    // Set before the push, since the bar's fate is decided as the page goes onto the stack.
    fullPage->setHidesBottomBarWhenPushed(true);
    struct Step {
        const char* name;
        std::function<void()> action;
        bool barShown;
    };
    // The last push puts the full page over the ordinary one, so popping to the root removes two
    // pages at once and must still bring the bar back.
    const Step steps[] = {
        { "push", [&] { navigation->pushViewController(page, true); }, true },
        { "pop", [&] { navigation->popViewController(true); }, true },
        { "push without animation", [&] { navigation->pushViewController(page, false); }, true },
        { "push a page that hides the bar", [&] { navigation->pushViewController(fullPage, true); }, false },
        { "pop to the root", [&] { navigation->popToRootViewController(false); }, true },
    };
    double height = phone.window->bounds().height();
    for (auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.action();
        // Advancing by a whole transition lets animated steps reach their end. The steps without
        // animation get the same wait, so all are judged at the same point.
        phone.device.environment.advance(ui::ViewController::TransitionDuration);
        auto& bar = phone.shell->tabBar();
        EXPECT_EQ(bar->isHidden(), !step.barShown);
        // The bar's frame is checked even while it is hidden: hiding must not move it, or it would
        // come back in the wrong place.
        EXPECT_EQ(bar->frame(),
            (cg::Rect { 0, height - TabBarController::kBarHeight, phone.window->bounds().width(),
                TabBarController::kBarHeight }));
        // With a 568-point window the tab's view ends at 524 while the bar shows and at 568 while
        // it is hidden. A smaller value would leave a strip of window visible, a larger one would
        // run under the bar.
        EXPECT_EQ(navigation->view()->frame().maxY(), step.barShown ? bar->frame().y() : height);
    }
}

TEST(PhoneShell, BadgeCountsArriveAsNumbersOrStringsAndFromOtherThreads)
{
    PhoneShell phone;
    postBadge("today", ns::Value("7"));
    EXPECT_EQ(phone.shell->moreBadgeViewToday()->value(), 7u);
    postBadge("today", 7);
    EXPECT_EQ(phone.shell->moreBadgeViewToday()->value(), 7u);
    // Two posts that must be ignored: a category the shell has no badge for, and a payload that is
    // plain text instead of a dictionary. The second names "more", so the count of that badge is
    // the one checked.
    postBadge("weather", 3);
    ns::NotificationCenter::defaultCenter().post("updateTabBadge", ns::Value("more"));
    EXPECT_EQ(phone.shell->moreBadgeViewMore()->value(), 0u);
    // From a download thread: the badge changes on the main thread.
    bool onMain = false;
    // The main loop has to turn while the other thread posts, hence runUntil before the join. The
    // check is an EXPECT for a reason: an ASSERT would leave the test with the thread unjoined,
    // and destroying a joinable std::thread ends the process.
    std::thread poster([&] { postBadge("more", 12); });
    EXPECT_TRUE(phone.device.environment.runUntil([&] { return phone.shell->moreBadgeViewMore()->value() == 12; }));
    poster.join();
    onMain = ns::Thread::isMainThread();
    EXPECT_TRUE(onMain);
    EXPECT_EQ(phone.shell->moreBadgeViewMore()->numView()->text(), "12");
}

// Follows the stored visit time through the cache: a tap on More writes it, and a badge for that
// category comes up only if the server's content is newer than it.
TEST(PhoneShell, VisitingMoreKeepsItsBadgeAwayUntilNewerContent)
{
    PhoneShell phone;
    auto& cache = *CacheManager::sharedCacheManager();
    // The visit time lives in the user defaults, so one stored earlier is cleared before the tap
    // under test writes its own.
    cache.resetLastVisitedTimestamp("more");
    auto finger = ui::TouchSequence::begin(phone.window, { 3 * 80 + 40, 546 });
    finger->end();
    phone.device.environment.advance(0.5);
    ASSERT_EQ(phone.shell->selectedIndex(), 3);
    // Read after the tap, in whole seconds. The 60-second margins on either side keep the outcomes
    // clear of any rounding or of the half second that has just passed.
    auto visited = uint32_t(ns::Date::now().timeIntervalSince1970());
    // Content the server had before the visit brings nothing back; newer content does.
    cache.updateLastUpdatedBadge("more", visited - 60, 4);
    EXPECT_EQ(phone.shell->moreBadgeViewMore()->value(), 0u);
    cache.updateLastUpdatedBadge("more", visited + 60, 4);
    EXPECT_EQ(phone.shell->moreBadgeViewMore()->value(), 4u);
    // Selecting another tab records no visit of More.
    cache.resetLastVisitedTimestamp("more");
    // x = 40 is the middle of the first tab, so this leaves More for another screen after its
    // stored time was cleared.
    finger = ui::TouchSequence::begin(phone.window, { 40, 546 });
    finger->end();
    phone.device.environment.advance(0.5);
    // An absent integer reads as 0 from the user defaults, so 0 here means that nothing was
    // written since the reset.
    EXPECT_EQ(
        ns::UserDefaults::standardUserDefaults().integerForKey(CacheManager::getLastVisitedTimestampKey("more")), 0);
}

// The same visit rule on the pad's shell, driven through its select methods with blank screens and
// no window. Selecting Today must leave both the badge and the visit time of More alone before
// selecting More changes the two together.
TEST(PadShell, VisitingMoreClearsItsBadgeAndRecordsTheVisit)
{
    apptest::Device device;
    // The current device is process-wide and has to be the pad before the shell is made; the last
    // line of the test puts the default one back.
    dev::Device::setCurrentForTesting(dev::Device::defaults(dev::UserInterfaceIdiom::Pad));
    std::array<std::shared_ptr<ui::ViewController>, RootViewController::kTabCount> screens;
    for (auto& screen : screens)
        screen = ui::ViewController::create();
    auto shell = ui::ViewController::create<RootViewController>(screens);
    auto& cache = *CacheManager::sharedCacheManager();
    cache.resetLastVisitedTimestamp("more");
    // Both counts are posted after the shell is built, because a notification reaches only those
    // already observing it.
    postBadge("more", 3);
    postBadge("today", 2);
    ASSERT_EQ(shell->moreBadgeViewMore()->value(), 3u);
    // Today clears its own badge only; More records nothing.
    shell->selectTodayInHistory();
    EXPECT_EQ(shell->moreBadgeViewToday()->value(), 0u);
    EXPECT_EQ(shell->moreBadgeViewMore()->value(), 3u);
    auto key = CacheManager::getLastVisitedTimestampKey("more");
    EXPECT_EQ(ns::UserDefaults::standardUserDefaults().integerForKey(key), 0);
    shell->selectMore();
    EXPECT_EQ(shell->moreBadgeViewMore()->value(), 0u);
    // The visit time is stored as whole seconds, so the present time is cut to an integer before
    // the two are compared.
    EXPECT_EQ(
        ns::UserDefaults::standardUserDefaults().integerForKey(key), int64_t(ns::Date::now().timeIntervalSince1970()));
    dev::Device::setCurrentForTesting(dev::Device::defaults());
}

// Checks the badge's width against text measured independently. The rule is the text's width
// rounded up, plus 20, and at least 30: a text of 41.2 points gives 42 + 20 = 62, while one of 8
// points gives 28 and is raised to 30.
TEST(NumberBadge, WidensForItsCountAsMeasuredByPIL)
{
    apptest::Device device;
    // The order goes narrow, wide, narrow, wide on a single badge, so the badge has to shrink
    // again for 99 and cannot simply keep the greatest width it has had.
    const int64_t counts[] = { 3, 12345, 99, 1234567890 };
    std::string input;
    for (auto count : counts)
        input += std::to_string(count) + "\n";
    // All counts go to one Python run, one per line, and the widths come back in the same order,
    // so the loop below can read them one at a time. The script asks fontconfig for the font's
    // file, so no path is fixed here.
    std::istringstream widths(test::python(R"(
import math, subprocess, sys
from PIL import ImageFont
path = subprocess.run(['fc-match', '--format=%{file}', 'DejaVu Sans:bold'], capture_output=True, text=True).stdout
font = ImageFont.truetype(path, 13, layout_engine=ImageFont.Layout.RAQM)
for line in sys.stdin.read().split():
    print(max(30, math.ceil(font.getlength(line)) + 20))
)",
        {}, input));
    auto badge = CNumberBadgeView::create({ 290, -3, 30, 30 });
    for (auto count : counts) {
        SCOPED_TRACE(count);
        // If the script prints too few lines, the extraction fails and this stays 0, which no
        // badge width of 30 or more can match.
        double expected = 0;
        widths >> expected;
        badge->setValue(count);
        ASSERT_TRUE(badge->bgBadgeView() && badge->numView());
        // One point of slack covers small differences between the two ways of measuring text.
        EXPECT_NEAR(badge->bgBadgeView()->frame().width(), expected, 1);
        // The label follows the pill, so a wide count is not cut to the first width.
        EXPECT_EQ(badge->numView()->frame(), badge->bgBadgeView()->frame());
        EXPECT_EQ(badge->numView()->text(), std::to_string(count));
        EXPECT_EQ(badge->numView()->alpha(), 1);
    }
    // Neither zero nor a negative count is shown. The value must read 0 for -4, not a huge number
    // from wrapping round, and both the label and the pill behind it turn fully transparent.
    for (int64_t hidden : { int64_t(0), int64_t(-4) }) {
        badge->setValue(hidden);
        EXPECT_EQ(badge->value(), 0u);
        EXPECT_EQ(badge->numView()->alpha(), 0);
        EXPECT_EQ(badge->bgBadgeView()->alpha(), 0);
    }
}

namespace {

// A split view on a landscape pad with a blank controller in the tab column. Master and detail are
// left empty, so each test sets them in the order and at the moment it wants to examine.
struct PadSplit {
    PadSplit()
    {
        dev::Device::setCurrentForTesting(dev::Device::defaults(dev::UserInterfaceIdiom::Pad));
        split = ui::ViewController::create<VLSplitViewController>();
        column = ui::ViewController::create();
        split->setTabBarController(column);
        // The split view is turned before it joins the window, and with a duration of 0, so no
        // rotation is under way when a test begins.
        split->rotateToInterfaceOrientation(ui::InterfaceOrientation::LandscapeLeft, 0);
        window = ui::Window::create({ 0, 0, 1024, 768 });
        ui::ViewController::setRootViewController(window, split);
    }
    apptest::Device device;
    std::shared_ptr<VLSplitViewController> split;
    std::shared_ptr<ui::ViewController> column;
    std::shared_ptr<ui::Window> window;
};

// A page that agrees to every orientation.
class Page : public ui::ViewController {
public:
    // The split view turns only when its panes agree, so the panes in these tests must never be
    // the ones to refuse; what is left to observe is the split view's own rule.
    bool shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation) override { return true; }
};

} // namespace

TEST(SplitView, LaysOutTheColumnMasterAndDetailAcrossTheLandscapeScreen)
{
    struct Row {
        bool showsMaster;
        std::string master, divider, detail, background;
    };
    // The column takes 69 points and the master 477, so the divider stands at 69 + 477 = 546 and
    // the detail gets 1024 - 546 = 478. A hidden master keeps its width but is moved left by it,
    // to 69 - 477 = -408, and the detail grows to 1024 - 69 = 955.
    const Row rows[] = {
        { true, "69 0 477 768", "546 0 0 768", "546 0 478 768", "546 0 478 768" },
        { false, "-408 0 477 768", "69 0 0 768", "69 0 955 768", "69 0 955 768" },
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.showsMaster);
        PadSplit pad;
        auto master = ui::ViewController::create<Page>();
        auto detail = ui::ViewController::create<Page>();
        // Set before the panes are filled, so the layout under test is the one made when the
        // controllers arrive and not a later change from one state to the other.
        pad.split->setShowsMasterInLandscape(row.showsMaster);
        pad.split->setMasterViewController(master);
        pad.split->setDetailViewController(detail);
        EXPECT_EQ(frameOf(*pad.column->view()), "0 0 69 768");
        EXPECT_EQ(frameOf(*master->view()), row.master);
        EXPECT_EQ(frameOf(*pad.split->dividerView()), row.divider);
        // The detail next to a visible master comes in after a delay, so its frame is read only
        // when that is over. The master and the divider are in place at once and are read before.
        pad.device.environment.advance(1);
        EXPECT_EQ(frameOf(*detail->view()), row.detail);
        EXPECT_EQ(frameOf(*pad.split->backgroundView()), row.background);
        EXPECT_EQ(pad.split->isShowingMaster(), row.showsMaster);
        // Only the narrow detail pops in.
        EXPECT_EQ(pad.split->showsDetailView(), row.showsMaster);
        // It turns to landscape only, and only when its panes agree.
        EXPECT_EQ(supportedInterfaceOrientationsOf(*pad.split), unsigned(ui::InterfaceOrientationMaskLandscape));
        EXPECT_FALSE(pad.split->shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation::Portrait));
    }
}

TEST(SplitView, TheWoodIsAskedForWhenItIsLaidOutAndDrawsAsIfSetAtOnce)
{
    // Without a detail page and with one: the pictures of the window, drawn at the pad's scale,
    // equal those of a window whose wood was put in place the moment its view was made.
    for (bool withDetail : { false, true }) {
        SCOPED_TRACE(withDetail);
        // Filled in loop order: index 0 is the window whose wood was left to load by itself, index
        // 1 the one whose wood was set by hand. The pictures outlive the fixtures that drew them,
        // so they can be compared after both are gone.
        std::vector<std::shared_ptr<cg::Image>> pictures;
        for (bool atOnce : { false, true }) {
            PadSplit pad;
            // A reference to the split view's own member, valid only while this round's fixture
            // lives.
            auto& wood = pad.split->backgroundView();
            ASSERT_TRUE(wood);
            if (atOnce)
                wood->setImage(cg::Image::named("BackgroundWood.jpg"));
            else
                EXPECT_FALSE(wood->image()) << "building the split view waits for no picture";
            if (withDetail) {
                pad.split->setMasterViewController(ui::ViewController::create<Page>());
                pad.split->setDetailViewController(ui::ViewController::create<Page>());
                pad.device.environment.advance(1);
            }
            // Drawing the window is what makes the split view ask for its wood: the image was
            // absent just before in the first round and must be present right after this call.
            pictures.push_back(pad.window->snapshot(2));
            ASSERT_TRUE(pictures.back());
            EXPECT_EQ(wood->image(), cg::Image::named("BackgroundWood.jpg"));
        }
        EXPECT_EQ(pictures[0]->pixels(), pictures[1]->pixels());
    }
}

// Walks one split view through the detail pane's timed changes. The delay before the first detail
// lies between 0.29 and 0.29 + 0.02 = 0.31 seconds, so the clock is stopped on either side of it.
TEST(SplitView, PopsTheDetailInAndFadesItOutOnTheClock)
{
    PadSplit pad;
    auto master = ui::ViewController::create<Page>();
    auto first = ui::ViewController::create<Page>();
    auto second = ui::ViewController::create<Page>();
    pad.split->setMasterViewController(master);
    pad.split->setDetailViewController(first);
    EXPECT_FALSE(pad.split->showsDetailView());
    pad.device.environment.advance(0.29);
    EXPECT_FALSE(pad.split->showsDetailView());
    pad.device.environment.advance(0.02);
    EXPECT_TRUE(pad.split->showsDetailView());
    EXPECT_EQ(first->view()->alpha(), 1);

    // A second page replaces the first at once.
    pad.split->setDetailViewController(second);
    // No clock is advanced before these checks: with a detail already showing, the new page takes
    // the old one's place inside the call itself.
    EXPECT_FALSE(first->view()->superview());
    EXPECT_EQ(second->view()->superview(), pad.split->view());
    EXPECT_EQ(second->view()->alpha(), 1);

    // Clearing fades it out; a page set during the fade stays when the fade ends.
    pad.split->setDetailViewController(nullptr);
    // A view's alpha gives the value an animation is heading for, not what is on the screen at the
    // moment, so it reads 0 as soon as the fade starts.
    EXPECT_EQ(second->view()->alpha(), 0) << "the fade's end value";
    EXPECT_EQ(pad.split->detailViewController(), second) << "the page stays while it fades";
    // This stops partway through the fade. The fade's completion is still to come and must not
    // clear the page set meanwhile, which is why a further second passes before the pane is
    // checked.
    pad.device.environment.advance(0.1);
    pad.split->setDetailViewController(first);
    pad.device.environment.advance(1);
    EXPECT_EQ(pad.split->detailViewController(), first);
    EXPECT_EQ(first->view()->superview(), pad.split->view());
    EXPECT_FALSE(second->view()->superview());

    // Clearing now fades the page out and leaves the pane empty.
    pad.split->setDetailViewController(nullptr);
    pad.device.environment.advance(1);
    EXPECT_EQ(pad.split->detailViewController(), nullptr);
    EXPECT_FALSE(first->view()->superview());
    // The same page twice, or nil twice, changes nothing.
    pad.split->setDetailViewController(nullptr);
    // The pane was already empty, so this second clearing has nothing to fade and no wait is
    // needed.
    EXPECT_EQ(pad.split->detailViewController(), nullptr);
}

namespace {

// A delegate that writes down what it is told and may hold the split to one position.
class RecordingSplitDelegate final : public VLSplitViewControllerDelegate {
public:
    // The split view offers a button that brings back the hidden master. The delegate has to place
    // it somewhere itself, and the record keeps the button's title, or "?" if the item carries no
    // button.
    void splitViewControllerWillHideViewController(
        VLSplitViewController& split, ui::ViewController&, ui::BarButtonItem& item, ui::PopoverController&) override
    {
        auto button = std::dynamic_pointer_cast<ui::Button>(item.customView());
        told.push_back("hide " + (button ? button->titleForState(ui::ControlStateNormal).value_or("") : "?"));
        // Shown on the window, over the detail's top.
        if (auto window = split.view()->window(); button && window) {
            // The button covers x from 600 to 680 and y from 10 to 40, so the popover test's tap
            // at (640, 25) hits its centre. Moving it here means moving that tap too.
            button->setFrame({ 600, 10, 80, 30 });
            window->addSubview(button);
        }
    }
    void splitViewControllerWillShowViewController(
        VLSplitViewController&, ui::ViewController&, ui::BarButtonItem&) override
    {
        told.push_back("show");
    }
    void splitViewControllerPopoverWillPresent(
        VLSplitViewController&, ui::PopoverController&, ui::ViewController&) override
    {
        told.push_back("present");
    }
    void splitViewControllerWillChangeSplitOrientationToVertical(VLSplitViewController&, bool vertical) override
    {
        told.push_back(vertical ? "vertical" : "stacked");
    }
    void splitViewControllerWillMoveSplitToPosition(VLSplitViewController&, double position) override
    {
        // The position is cut to an integer to keep the record short, so a position with a
        // fraction would be written as its whole part.
        told.push_back("move " + std::to_string(int(position)));
    }
    // With nothing held it returns no value, which leaves the decision to the split view's own
    // limits. The query itself is not recorded, so only real moves appear in the list.
    std::optional<double> splitViewControllerConstrainSplitPosition(VLSplitViewController&, double, cg::Size) override
    {
        if (holdAt)
            return *holdAt;
        return std::nullopt;
    }
    std::vector<std::string> told;
    std::optional<double> holdAt;
};

} // namespace

// A request outside the limits is refused and not brought to the nearest one: 150 leaves the
// starting 477, not 200. The order of the steps therefore matters, as 825 and 199 follow requests
// that set the limits themselves. The greatest position is 1024 - 200 = 824.
TEST(SplitView, KeepsTheSplitPositionBetweenItsLimitsAndTheDelegatesWord)
{
    PadSplit pad;
    pad.split->setMasterViewController(ui::ViewController::create<Page>());
    pad.split->setDetailViewController(ui::ViewController::create<Page>());
    struct Step {
        double asked;
        double kept;
    };
    // 200 points at least on either side of the divider of width 0, on a 1024-point-wide screen.
    for (auto step :
        { Step { 150, 477 }, Step { 824, 824 }, Step { 825, 824 }, Step { 200, 200 }, Step { 199, 200 } }) {
        pad.split->setSplitPosition(step.asked);
        EXPECT_EQ(pad.split->splitPosition(), step.kept) << step.asked;
    }
    EXPECT_EQ(frameOf(*pad.split->masterViewController()->view()), "69 0 200 768");
    auto delegate = std::make_shared<RecordingSplitDelegate>();
    pad.split->setDelegate(delegate);
    // Nothing is held yet, so the delegate hears of 300 as asked. The next request asks for 600
    // but is held at 120, and the delegate is told 120: the announcement carries the final
    // position, after its own say.
    pad.split->setSplitPosition(300);
    delegate->holdAt = 120; // the delegate's position is taken as it is, below the limit too
    pad.split->setSplitPosition(600);
    EXPECT_EQ(pad.split->splitPosition(), 120);
    EXPECT_EQ(delegate->told, (std::vector<std::string> { "move 300", "move 120" }));
}

// Compares the two divider styles on one split view. The thin one has no width, rounded corners
// and no dragging; the pane splitter is 25 points wide, has square corners, draws a grip and
// follows the finger. The last lines switch back to show that the style can be undone.
TEST(SplitView, APaneSplitterIsDrawnAndDraggedThinDividersAreNot)
{
    PadSplit pad;
    pad.window->makeKeyAndVisible();
    pad.split->setMasterViewController(ui::ViewController::create<Page>());
    pad.split->setDetailViewController(ui::ViewController::create<Page>());
    EXPECT_TRUE(pad.split->cornerViews().size() == 2u);
    EXPECT_EQ(pad.split->cornerViews()[0]->cornerRadius(), 5);
    EXPECT_FALSE(pad.split->allowsDraggingDivider());
    // A drag across the thin divider moves nothing.
    auto finger = ui::TouchSequence::begin(pad.window, { 546, 300 });
    finger->moveTo({ 600, 300 });
    finger->end();
    EXPECT_EQ(pad.split->splitPosition(), 477);

    pad.split->setDividerStyle(VLSplitViewController::DividerStylePaneSplitter);
    EXPECT_EQ(pad.split->splitWidth(), 25);
    EXPECT_TRUE(pad.split->allowsDraggingDivider());
    EXPECT_EQ(pad.split->cornerViews()[1]->cornerRadius(), 0);
    EXPECT_EQ(frameOf(*pad.split->dividerView()), "546 0 25 768");
    // Drawn: light across its thickness between 0.7 grey edges, and the grip's dark line in the
    // middle, 30 points high.
    auto divider = cg::BitmapContext::create({ 25, 768 }, 1);
    // The divider is drawn alone at scale 1, so one pixel is one point and the coordinates below
    // are the divider's own, from 0 to 24 across.
    pad.split->dividerView()->renderInContext(*divider);
    // The lowest byte of a pixel is its blue part, and in a grey the three colours are equal, so
    // one channel is enough to read the shade.
    auto channel = [&](uint32_t x, uint32_t y) { return divider->pixelAt(x, y) & 0xFF; };
    EXPECT_EQ(channel(0, 100), uint32_t(std::lround(0.7 * 255)));
    EXPECT_EQ(channel(24, 100), uint32_t(std::lround(0.7 * 255)));
    EXPECT_GT(channel(4, 100), channel(20, 100)) << "lighter on the leading side";
    EXPECT_GT(channel(20, 100), 215u);
    // y = 384 is the middle of 768, inside the grip's 30 points, and 0.35 * 255 = 89.25 rounds to
    // 89. At y = 100, well above the grip, the same column must show only the light background.
    EXPECT_EQ(channel(8, 384), uint32_t(std::lround(0.35 * 255)));
    EXPECT_EQ(channel(9, 384), 255u) << "each dark line has a light one beside it";
    EXPECT_GT(channel(8, 100), 215u);

    // Dragging it moves the split by the finger's way across.
    finger = ui::TouchSequence::begin(pad.window, { 558, 300 });
    finger->moveTo({ 578, 310 });
    finger->moveTo({ 598, 200 });
    finger->end();
    EXPECT_EQ(pad.split->splitPosition(), 517);
    EXPECT_EQ(frameOf(*pad.split->dividerView()), "586 0 25 768");
    pad.split->setDividerStyle(VLSplitViewController::DividerStyleThin);
    EXPECT_EQ(pad.split->splitWidth(), 0);
    EXPECT_EQ(pad.split->cornerViews()[0]->cornerRadius(), 5);
}

TEST(SplitView, CornerPiecesFillTheOutsideOfTheirQuarterCircles)
{
    apptest::Device device;
    auto corners = VLSplitCornersView::create({ 0, 0, 10, 40 }, nullptr);
    corners->setCornerRadius(10);
    corners->setCornerBackgroundColor(cg::Color(1, 0, 0, 1));
    struct Case {
        int position;
        double filledX, filledY; // a corner of the view the piece covers
        double openX, openY; // inside the quarter circle
    };
    // With a radius of 10, the first piece is in the top right corner. Measured from the quarter
    // circle's centre at (0, 10), the point (9.5, 0.5) is about 13.4 away and so filled, while (1,
    // 9) is about 1.4 away and open. The second piece mirrors this at the bottom left.
    for (auto c : { Case { 0, 9.5, 0.5, 1, 9 }, Case { 1, 0.5, 39.5, 9, 31 } }) {
        SCOPED_TRACE(c.position);
        corners->setCornersPosition(c.position);
        // A new bitmap for each position, so that paint from the first piece cannot be taken for
        // the second.
        auto context = cg::BitmapContext::create({ 10, 40 }, 1);
        corners->renderInContext(*context);
        // Pixels are read as alpha, red, green and blue from the highest byte down, so this is
        // opaque red. The checks after it shift by 24 to look at alpha alone, where 0 means that
        // nothing was drawn.
        EXPECT_EQ(context->pixelAt(uint32_t(c.filledX), uint32_t(c.filledY)), 0xFFFF0000u);
        EXPECT_EQ(context->pixelAt(uint32_t(c.openX), uint32_t(c.openY)) >> 24, 0u);
        EXPECT_EQ(context->pixelAt(5, 20) >> 24, 0u) << "the middle is the pane's";
    }
}

TEST(SplitView, StackedOrAfterTheDetailTheMasterStillFitsRightOfTheColumn)
{
    struct Row {
        bool vertical, masterFirst;
        std::string master, divider, detail;
    };
    // Stacked, the master's 477 points are its height and the detail gets 768 - 477 = 291. With
    // the detail first it keeps 291 at the top and the master begins there. Side by side with the
    // detail first, the master begins at 69 + 478 = 547 and ends at 547 + 477 = 1024.
    const Row rows[] = {
        { false, true, "69 0 955 477", "69 477 955 0", "69 477 955 291" },
        { false, false, "69 291 955 477", "69 291 955 0", "69 0 955 291" },
        { true, false, "547 0 477 768", "547 0 0 768", "69 0 478 768" },
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.master);
        PadSplit pad;
        auto delegate = std::make_shared<RecordingSplitDelegate>();
        pad.split->setDelegate(delegate);
        auto master = ui::ViewController::create<Page>();
        auto detail = ui::ViewController::create<Page>();
        pad.split->setMasterViewController(master);
        pad.split->setDetailViewController(detail);
        // The panes are filled first and rearranged afterwards, so both setters have to move views
        // that are already laid out.
        pad.split->setVertical(row.vertical);
        pad.split->setMasterBeforeDetail(row.masterFirst);
        pad.device.environment.advance(1);
        EXPECT_EQ(frameOf(*master->view()), row.master);
        EXPECT_EQ(frameOf(*pad.split->dividerView()), row.divider);
        EXPECT_EQ(frameOf(*detail->view()), row.detail);
        // The split view starts out vertical, so setting it to vertical is no change and goes
        // unreported. Swapping the order of the panes is not reported in either case.
        EXPECT_EQ(delegate->told, row.vertical ? std::vector<std::string> {} : std::vector<std::string> { "stacked" });
    }
}

TEST(SplitView, AHiddenMasterWaitsInAPopoverBehindAButton)
{
    PadSplit pad;
    // The window is made key and visible because this test sends real touches through it.
    pad.window->makeKeyAndVisible();
    auto delegate = std::make_shared<RecordingSplitDelegate>();
    pad.split->setDelegate(delegate);
    auto master = ui::ViewController::create<Page>();
    pad.split->setMasterViewController(master);
    pad.split->setDetailViewController(ui::ViewController::create<Page>());
    EXPECT_FALSE(pad.split->hiddenPopoverController());

    // Hiding the master moves it into the popover and makes the button. The delegate puts that
    // button on the window during this call, so the tap below already finds it.
    pad.split->setShowsMasterInLandscape(false);
    ASSERT_TRUE(pad.split->hiddenPopoverController());
    ASSERT_TRUE(pad.split->barButtonItem());
    EXPECT_EQ(pad.split->hiddenPopoverController()->contentViewController(), master);
    EXPECT_FALSE(pad.split->isShowingMaster());
    // Its button opens it.
    auto tap = ui::TouchSequence::begin(pad.window, { 640, 25 });
    tap->end();
    EXPECT_TRUE(pad.split->hiddenPopoverController()->isPopoverVisible());

    // A tap outside dismisses it: the master comes out of the popover and the button goes.
    pad.split->hiddenPopoverController()->tapOutside();
    EXPECT_FALSE(pad.split->hiddenPopoverController());
    EXPECT_FALSE(pad.split->barButtonItem());
    // The order matters as much as the contents: the master is announced as hidden, then the
    // popover as about to open, and only after the dismissal as about to show.
    EXPECT_EQ(delegate->told, (std::vector<std::string> { "hide Master", "present", "show" }));
    // Shown again, the master is back in its pane.
    pad.split->setShowsMasterInLandscape(true);
    EXPECT_TRUE(pad.split->isShowingMaster());
    EXPECT_EQ(frameOf(*master->view()), "69 0 477 768");
    EXPECT_FALSE(pad.split->hiddenPopoverController());
}

// Exactly one controller is the telling case: it is not kept as a lone master, and both panes that
// were filled before are emptied, with their views out of the hierarchy.
TEST(SplitView, FewerThanTwoControllersLeaveBothPanesEmpty)
{
    PadSplit pad;
    auto master = ui::ViewController::create<Page>();
    auto detail = ui::ViewController::create<Page>();
    pad.split->setViewControllers({ master, detail });
    EXPECT_EQ(pad.split->masterViewController(), master);
    EXPECT_EQ(pad.split->detailViewController(), detail);
    pad.split->setViewControllers({ master });
    EXPECT_EQ(pad.split->masterViewController(), nullptr);
    EXPECT_EQ(pad.split->detailViewController(), nullptr);
    EXPECT_FALSE(master->view()->superview());
    EXPECT_FALSE(detail->view()->superview());
}

TEST(OrientationRules, TheDecidingControllerAnswersForItsContainer)
{
    apptest::Device device;
    class LandscapeOnly : public ui::ViewController {
    public:
        // It accepts the two landscape orientations only. The navigation controller around it has
        // no such rule, so a landscape answer from the container must have come from this page.
        bool shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation o) override { return ui::isLandscape(o); }
    };
    auto navigation = ui::ViewController::create<ui::NavigationController>(ui::ViewController::create<LandscapeOnly>());
    // The mask has one bit for each orientation. The two landscape bits are 8 and 16, which make
    // 24; with portrait and upside down, 2 and 4, all four make 30, the answer of a plain
    // controller below.
    EXPECT_EQ(supportedInterfaceOrientationsOf(*navigation), 24u);
    auto plain = ui::ViewController::create();
    EXPECT_EQ(supportedInterfaceOrientationsOf(*plain), 30u);
}

TEST(ImageAddition, FittingKeepsTheAspectAtTheTopLeft)
{
    apptest::Device device;
    // Makes a solid red picture at scale 1, so that any pixel of a result that is not opaque red
    // was left empty by the scaling.
    auto paint = [](cg::Size size) {
        auto context = cg::BitmapContext::create(size, 1, true);
        context->setFillColor(cg::Color(1, 0, 0, 1));
        context->fillRect({ 0, 0, size.width, size.height });
        return std::shared_ptr<const cg::Image>(context->makeImage());
    };
    // Halving 200 by 100 gives 100 by 50 inside a 100 by 100 canvas: (50, 25) falls in the picture
    // and (50, 75) below it. The tall picture becomes 50 by 100, so there it is x that decides.
    auto wide = ImageAddition::scaledToFitSize(paint({ 200, 100 }), { 100, 100 });
    ASSERT_TRUE(wide);
    auto pixels = cg::BitmapContext::create({ 100, 100 }, 1);
    // The result is drawn over the full 100 by 100 area. Had the scaling returned a bare 100 by 50
    // picture, it would be stretched here and the lower half would not be empty.
    pixels->drawImage(wide, { 0, 0, 100, 100 });
    EXPECT_EQ(pixels->pixelAt(50, 25), 0xFFFF0000u);
    EXPECT_EQ(pixels->pixelAt(50, 75) >> 24, 0u) << "the lower half is transparent";
    auto tall = ImageAddition::scaledToFitSize(paint({ 100, 200 }), { 100, 100 });
    auto columns = cg::BitmapContext::create({ 100, 100 }, 1);
    columns->drawImage(tall, { 0, 0, 100, 100 });
    EXPECT_EQ(columns->pixelAt(25, 50), 0xFFFF0000u);
    EXPECT_EQ(columns->pixelAt(75, 50) >> 24, 0u);
    // A factor of 1 turns a 2x picture into a 1x picture of the same pixels.
    auto doubled = cg::BitmapContext::create({ 10, 20 }, 2);
    // The source is 10 by 20 points at scale 2, which is 20 by 40 pixels. The result keeps those
    // pixel counts, and only its scale drops to 1.
    auto single = ImageAddition::scaledWithMultiple(std::shared_ptr<const cg::Image>(doubled->makeImage()), 1);
    EXPECT_EQ(single->pixelWidth(), 20u);
    EXPECT_EQ(single->pixelHeight(), 40u);
    EXPECT_EQ(single->scale(), 1);
}

// The exam page's share picture is the card as it stands, as one helper scales it: a single-scale
// copy of the card's pixels at 0.9 on the phone and 0.8 on the pad.
TEST(ImageAddition, AnExamPagesSharePictureIsASingleScaleCopyOfItsCard)
{
    for (auto idiom : { dev::UserInterfaceIdiom::Phone, dev::UserInterfaceIdiom::Pad }) {
        bool pad = idiom == dev::UserInterfaceIdiom::Pad;
        SCOPED_TRACE(pad ? "pad" : "phone");
        apptest::Device device;
        // Set before any screen is made, since the card's size and the factor applied to it both
        // depend on the idiom.
        dev::Device::setCurrentForTesting(dev::Device::defaults(idiom));
        auto context = device.delegate->managedObjectContext();
        auto exam = context->insertNew<Exam>("Exam");
        exam->setName("Final");
        // Five days of 86400 seconds ahead, so the exam is still to come when its page is built.
        exam->setDate(ns::Date::now().addingTimeInterval(86400 * 5));
        ASSERT_FALSE(context->save().isError());
        auto window = ui::Window::create();
        auto detail = ui::ViewController::create<ExamDetailViewController>(ExamDetailViewController::Exams { exam });
        ui::ViewController::setRootViewController(window, ui::ViewController::create<ui::NavigationController>(detail));
        window->makeKeyAndVisible();
        // The page is asked for only after the window is visible and the queued work is done, when
        // the scroll view has had its chance to build it.
        device.environment.runUntilIdle();
        auto page = detail->entryScrollView()->pageForIndex(0);
        ASSERT_TRUE(page);
        auto picture = page->thumbnail();
        ASSERT_TRUE(picture);
        double factor = pad ? 0.8 : 0.9;
        double scale = ui::Screen::mainScreen().scale();
        auto card = page->wireframe()->bounds().size;
        EXPECT_EQ(picture->scale(), 1);
        // A fraction of a pixel is made whole.
        EXPECT_NEAR(picture->pixelWidth(), factor * card.width * scale, 1.0);
        EXPECT_NEAR(picture->pixelHeight(), factor * card.height * scale, 1.0);
    }
}

namespace {

// The pad's strip with the application's five screens, driving a split view in a landscape window.
struct PadShell {
    PadShell()
    {
        dev::Device::setCurrentForTesting(dev::Device::defaults(dev::UserInterfaceIdiom::Pad));
        QVTracker::registerAnalyticsTracker(QVAnalyticsGeneration::Legacy, tracker);
        // The order of the array fixes the tab numbers the tests use: week is 0, classes 1, exams
        // 2, today 3 and more 4.
        shell = ui::ViewController::create<RootViewController>(
            std::array<std::shared_ptr<ui::ViewController>, RootViewController::kTabCount> {
                week, classes, exams, today, more });
        split = ui::ViewController::create<VLSplitViewController>();
        split->setTabBarController(shell);
        shell->setSplitViewController(split);
        split->rotateToInterfaceOrientation(ui::InterfaceOrientation::LandscapeLeft, 0);
        window = ui::Window::create({ 0, 0, 1024, 768 });
        ui::ViewController::setRootViewController(window, split);
        window->makeKeyAndVisible();
        // The first tab is chosen only after the split view is linked and in the window, because
        // choosing a tab is what hands the split view to a screen.
        shell->selectVeltrane();
        device.environment.runUntilIdle();
    }
    ~PadShell()
    {
        QVTracker::registerAnalyticsTracker(QVAnalyticsGeneration::Legacy, previousTracker);
        dev::Device::setCurrentForTesting(dev::Device::defaults());
    }

    // Stays the first member: the five screens below are created by their initializers, so the
    // device has to exist before them and outlast them.
    apptest::Device device;
    std::shared_ptr<QVAnalyticsTracker> previousTracker = QVTracker::analyticsTracker(QVAnalyticsGeneration::Legacy);
    std::shared_ptr<RecordingTracker> tracker = std::make_shared<RecordingTracker>();
    std::shared_ptr<VeltraneViewController> week = ui::ViewController::create<VeltraneViewController>();
    std::shared_ptr<ClassesViewController> classes = ui::ViewController::create<ClassesViewController>();
    std::shared_ptr<ExamsViewController> exams = ui::ViewController::create<ExamsViewController>();
    std::shared_ptr<TodayViewController> today = ui::ViewController::create<TodayViewController>();
    std::shared_ptr<VLMoreViewController> more = ui::ViewController::create<VLMoreViewController>();
    std::shared_ptr<RootViewController> shell;
    std::shared_ptr<VLSplitViewController> split;
    std::shared_ptr<ui::Window> window;
};

} // namespace

// Whichever tab is chosen, and in whatever order, only its screen holds the split view; the exams
// screen's pages reach the split view's detail pane through what it holds.
TEST(PadShell, EachTabHandsTheSplitViewToItsOwnScreenOnly)
{
    PadShell pad;
    // The screens do not hold the split view in the same form. Three hold the controller itself,
    // the exams screen holds something that stands before it and is only tested for presence, and
    // the last holds a weak reference that must be locked before comparing.
    auto holders = [&] {
        return std::array<bool, RootViewController::kTabCount> { pad.week->splitViewController() == pad.split,
            pad.classes->splitViewController() == pad.split, pad.exams->splitViewController() != nullptr,
            pad.today->splitViewController() == pad.split,
            pad.more->splitViewController().controller.lock() == pad.split };
    };
    // The sequence starts with the tab already chosen, goes forwards and backwards, and returns to
    // 0, 2 and 4, so a screen that lost the split view has to be able to get it again.
    for (int tab : { 0, 2, 1, 3, 4, 2, 0, 4 }) {
        SCOPED_TRACE(tab);
        if (tab == 0)
            pad.shell->selectVeltrane();
        else
            pad.shell->tabButtons()[size_t(tab)]->sendActionsForControlEvents(ui::ControlEventTouchUpInside);
        auto held = holders();
        for (int i = 0; i < RootViewController::kTabCount; ++i)
            EXPECT_EQ(held[size_t(i)], i == tab) << "screen " << i;
        if (tab == 2) {
            auto page = ui::ViewController::create<Page>();
            // The page is set through what the exams screen holds and read from the split view
            // itself, which proves that the two are connected. It is cleared again before the next
            // tab is chosen.
            pad.exams->splitViewController()->setDetailViewController(page);
            EXPECT_EQ(pad.split->detailViewController(), page);
            pad.exams->splitViewController()->setDetailViewController(nullptr);
        }
    }
}

// The receive button sits in the strip below the tabs, clear of them; it opens one overlay in
// receive mode over the window until the overlay has closed, and the next press builds a new one.
TEST(PadShell, TheReceiveButtonOpensOneOverlayUntilItHasClosed)
{
    PadShell pad;
    auto& button = pad.shell->flitcastReceiveButton();
    ASSERT_TRUE(button);
    // The button and the tabs have their own parents, so their bounds are converted to window
    // coordinates before they are compared.
    auto frame = button->convertRect(button->bounds(), pad.window.get());
    EXPECT_EQ(frame.width(), VLSplitViewController::kTabColumnWidth);
    EXPECT_LE(frame.maxY(), 768);
    for (auto& tab : pad.shell->tabButtons())
        EXPECT_TRUE(tab->convertRect(tab->bounds(), pad.window.get()).intersection(frame).isEmpty());
    // Hit testing the button's centre shows that no other view lies over it. Sending the action
    // directly, as below, would not notice a view that covers it.
    auto hit = pad.window->hitTest({ frame.midX(), frame.midY() }, nullptr);
    EXPECT_EQ(hit, button) << "a tap reaches " << (hit ? hit->className() : "nothing");
    EXPECT_TRUE(button->imageForState(ui::ControlStateHighlighted));

    // Drops the event sent when the fixture chose the first tab, so the list below holds only what
    // the button sends.
    pad.tracker->events.clear();
    button->sendActionsForControlEvents(ui::ControlEventTouchUpInside);
    auto first = pad.shell->nearbyViewController();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->type(), NearbyModeReceive);
    EXPECT_EQ(first->view()->window(), pad.window);
    EXPECT_EQ(pad.tracker->events, (std::vector<std::string> { "App/Nearby/Receive in Tab/-1" }));
    // Pressed again while the overlay is open, the button must leave the same object in place.
    button->sendActionsForControlEvents(ui::ControlEventTouchUpInside);
    EXPECT_EQ(pad.shell->nearbyViewController(), first);

    // Closing takes time, so the overlay is looked for after a second. The test's own pointer
    // keeps the closed one alive, so the overlay built next cannot get the same address and the
    // comparison further down means something.
    first->close();
    pad.device.environment.advance(1);
    EXPECT_FALSE(first->view()->window());
    EXPECT_FALSE(pad.shell->nearbyViewController());
    button->sendActionsForControlEvents(ui::ControlEventTouchUpInside);
    ASSERT_TRUE(pad.shell->nearbyViewController());
    EXPECT_NE(pad.shell->nearbyViewController(), first);
    // The second overlay is closed and given its time too, so that it is off the window before the
    // fixture is torn down.
    pad.shell->nearbyViewController()->close();
    pad.device.environment.advance(1);
}

// Each tab's stack shows the pad's 62-point bar across its pane, with its screen right below it.
TEST(PadShell, EachTabsStackHasThePadsTallBarAboveItsScreen)
{
    PadShell pad;
    // Runs from the last tab to the first because the fixture has already chosen tab 0: this way
    // each round is a real change of tab.
    for (int tab = RootViewController::kTabCount - 1; tab >= 0; --tab) {
        SCOPED_TRACE(tab);
        if (tab == 0)
            pad.shell->selectVeltrane();
        else
            pad.shell->tabButtons()[size_t(tab)]->sendActionsForControlEvents(ui::ControlEventTouchUpInside);
        pad.device.environment.advance(1);
        auto& navigation = pad.shell->viewControllers()[size_t(tab)];
        auto& bar = navigation->navigationBar();
        EXPECT_EQ(bar->className(), "IPNavigationBar");
        // All frames are compared in window coordinates. The bar must begin at the window's top
        // and be as wide as its pane, and the screen's top at 62 then leaves neither a gap nor an
        // overlap.
        auto frame = bar->convertRect(bar->bounds(), pad.window.get());
        auto pane = navigation->view()->convertRect(navigation->view()->bounds(), pad.window.get());
        EXPECT_EQ(frame, (cg::Rect { pane.x(), 0, pane.width(), 62 }));
        auto& screen = navigation->topViewController()->view();
        EXPECT_EQ(screen->convertRect(screen->bounds(), pad.window.get()).y(), 62);
    }
}
