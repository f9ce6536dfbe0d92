/*
 * Covers the system tab bar with its own row of picture buttons, a highlight for the chosen tab
 * and three count badges, and offers navigation helpers for the selected tab. customizeTabBar has
 * to run after the view controllers are set, as it makes one button for each. A press goes through
 * buttonClicked to selectTab, which changes the index; the highlight, badge reset and tracking
 * follow on the main run loop. trackAppEvent and badgeNumberOf are shared with RootViewController.
 */
#include "app/shell/TabBarController.h"

#include "app/UIViewController+Rotation.h"
#include "app/shell/CNumberBadgeView.h"
#include "cg/Image.h"
#include "kit/CacheManager.h"
#include "kit/QVAnalyticsTracker.h"
#include "kit/QVTracker.h"
#include "ns/Bundle.h"
#include "ns/Format.h"
#include "ns/NotificationCenter.h"
#include "ns/RunLoop.h"
#include "ns/Thread.h"
#include "ui/Button.h"
#include "ui/ImageView.h"
#include "ui/Label.h"

// Analytics version 0 picks the legacy tracker, any other number the version 3 one. Without a
// tracker the event is dropped, and the result of sending is ignored.
void trackAppEvent(const std::string& category, const std::string& action, const std::string& label)
{
    auto generation
        = QVTracker::currentAnalyticsVersion() == 0 ? QVAnalyticsGeneration::Legacy : QVAnalyticsGeneration::Version3;
    if (auto tracker = QVTracker::analyticsTracker(generation))
        (void)tracker->trackEvent(category, action, label, -1);
}

// The count stays signed and 64 bits wide here; CNumberBadgeView::setValue limits it to what can
// be shown.
int64_t badgeNumberOf(const ns::Value& value) { return value.integerValue(); }

namespace {

// The system bar under the shell's own: it asks for the shell's height, so every layout of the
// platform (after a push or a pop, a turn) keeps it at 44 points.
class ShellTabBar : public ui::TabBar {
public:
    static std::shared_ptr<ShellTabBar> create() { return make<ShellTabBar>(); }
    // Only the height is fixed; the offered width is returned unchanged.
    cg::Size sizeThatFits(cg::Size size) const override { return { size.width, TabBarController::kBarHeight }; }

protected:
    friend class ui::View;
    ShellTabBar()
        : ui::TabBar({ 0, 0, 320, TabBarController::kBarHeight })
    {
    }
};

} // namespace

// The base class takes a factory for its bar, which is how ShellTabBar gets in place of the
// standard one.
TabBarController::TabBarController()
    : ui::TabBarController([] { return ShellTabBar::create(); })
{
}

TabBarController::~TabBarController()
{
    // The plain pointer identifies the observer, since shared_from_this cannot be used during
    // destruction.
    ns::NotificationCenter::defaultCenter().removeObserver(ns::ObjectIdentity(this));
}

// Registers here and not in the constructor, where shared_from_this does not work yet.
void TabBarController::didCreate()
{
    auto self = std::static_pointer_cast<TabBarController>(shared_from_this());
    std::weak_ptr<TabBarController> weak = self;
    // Counts come from download threads too: the badges change on the main thread only.
    ns::NotificationCenter::defaultCenter().addObserver(
        self,
        [weak](const ns::Notification& notification) {
            // performAndWait holds the posting thread until the badge has changed, so a thread
            // that the main thread is waiting for must not post this.
            auto apply = [weak, notification] {
                if (auto shell = weak.lock())
                    shell->updateTabBadge(notification);
            };
            if (ns::Thread::isMainThread())
                apply();
            else
                ns::RunLoop::main()->performAndWait(apply);
        },
        "updateTabBadge");
}

// The order matters: buildTabBar makes the view that buttons and badges are added to, and the
// badges come after the buttons so that they lie above them.
void TabBarController::customizeTabBar()
{
    view();
    resizeTabBarFrame();
    buildTabBar();
    buildTabBarItems();
    buildBadges();
    animateArrowIndicatorToIndex();
}

// Puts the bar at the container's foot and fits the other subviews to the rest. With a height of
// 480 and a bar of 44, the bar sits at y 436 and the content is 436 high; when the bar is hidden
// the content gets all 480.
void TabBarController::resizeTabBarFrame()
{
    auto& container = view();
    double height = container->bounds().height();
    double barHeight = isTabBarShown() ? kBarHeight : 0;
    for (auto& subview : container->subviews()) {
        auto frame = subview->frame();
        if (subview == tabBar())
            subview->setFrame({ frame.x(), height - kBarHeight, frame.width(), kBarHeight });
        else
            subview->setFrame({ frame.x(), frame.y(), frame.width(), height - barHeight });
    }
    tabBar()->setHidden(!isTabBarShown());
}

void TabBarController::buildTabBar()
{
    if (!m_tabBarView) {
        m_tabBarView = ui::View::create({ 0, 0, view()->bounds().width(), kBarHeight });
        tabBar()->addSubview(m_tabBarView);
        tabBar()->bringSubviewToFront(m_tabBarView.get());
    }
    if (!m_tabBarText) {
        m_tabBarText = ui::ImageView::create(cg::Rect { 0, 0, kTabWidth, kBarHeight });
        // A picture over the selected button: touches go through it to the button.
        m_tabBarText->setUserInteractionEnabled(false);
        m_tabBarView->addSubview(m_tabBarText);
    }
}

// Each call adds a new row of buttons, so it is meant for one call per bar. kTabNames is read by
// tab index and must have a name for every view controller.
void TabBarController::buildTabBarItems()
{
    std::weak_ptr<TabBarController> weak = std::static_pointer_cast<TabBarController>(shared_from_this());
    for (size_t i = 0; i < viewControllers().size(); ++i) {
        auto button = ui::Button::create({ kTabWidth * double(i), 0, kTabWidth, kBarHeight });
        auto picture = cg::Image::named(ns::format("Button_foot%d", int(i + 1)));
        // All three states share one picture because the selected look comes from m_tabBarText,
        // laid over the button.
        for (unsigned state : { ui::ControlStateNormal, ui::ControlStateHighlighted, ui::ControlStateSelected })
            button->setImage(picture, state);
        // The tag carries the tab index to buttonClicked.
        button->setTag(int(i));
        auto title = ns::localizedString(ns::format("TabTitle%@", kTabNames[i]));
        button->setAccessibilityLabel(title);
        if (!picture) {
            // Without the bar's pictures the tab still says what it is.
            button->setTitle(title, ui::ControlStateNormal);
            button->setTitleColor(cg::Color::white(0.8), ui::ControlStateNormal);
            button->titleLabel()->setFont(cg::Font::boldSystemFont(13));
        }
        button->addTarget(
            this,
            [weak](ui::Control& sender) {
                if (auto shell = weak.lock())
                    shell->buttonClicked(sender);
            },
            ui::ControlEventTouchDown);
        m_tabBarView->addSubview(button);
    }
}

void TabBarController::buildBadges()
{
    // The y of -3 lets a badge stand 3 points above the bar. The x values are 80 apart and belong
    // to tabs 1 (130), 2 (210) and 3 (290), the same pairing as in resetBadgeNumber.
    auto make = [this](double x) {
        auto badge = CNumberBadgeView::create({ x, -3, 30, 30 });
        badge->setUserInteractionEnabled(false);
        m_tabBarView->addSubview(badge);
        return badge;
    };
    if (!m_moreBadgeViewMore)
        m_moreBadgeViewMore = make(290);
    if (!m_moreBadgeViewToday)
        m_moreBadgeViewToday = make(210);
    if (!m_moreBadgeViewExam)
        m_moreBadgeViewExam = make(130);
}

void TabBarController::buttonClicked(ui::Control& sender) { selectTab(sender.tag()); }

// Pressing the tab already shown goes back one page in its stack; another tab moves the highlight.
// An index without a view controller is ignored.
void TabBarController::selectTab(int index)
{
    if (index < 0 || index >= int(viewControllers().size()))
        return;
    if (index == selectedIndex())
        popViewController();
    else
        animateArrowIndicatorToIndex();
    setSelectedIndex(index);
}

// Queues the move on the main run loop instead of doing it at once. selectTab depends on this: it
// calls here before setSelectedIndex, and the queued work has to read the new index.
void TabBarController::animateArrowIndicatorToIndex()
{
    std::weak_ptr<TabBarController> weak = std::static_pointer_cast<TabBarController>(shared_from_this());
    ns::RunLoop::main()->perform([weak] {
        if (auto shell = weak.lock())
            shell->performArrowIndicatorToIndex();
    });
}

void TabBarController::performArrowIndicatorToIndex() { performArrowIndicatorToIndexAnimated(true); }

// Moves the highlight while it is transparent and fades it in at the new place, so it does not
// slide across the bar. The badge reset and the tracking at the end run even when there is no
// highlight to move.
void TabBarController::performArrowIndicatorToIndexAnimated(bool animated)
{
    int selected = selectedIndex();
    if (!viewControllers().empty() && m_tabBarText && selected >= 0) {
        m_tabBarText->setAlpha(0);
        auto indicator = cg::Image::named(ns::format("Button_foot%dHighlighted", selected + 1));
        m_tabBarText->setImage(indicator);
        if (!indicator)
            m_tabBarText->setBackgroundColor(cg::Color(1, 1, 1, 0.2));
        m_tabBarText->setFrame({ kTabWidth * selected, 0, kTabWidth, kBarHeight });
        auto shown = m_tabBarText;
        ui::View::animate(animated ? 0.3 : 0, 0, ui::AnimationOptionCurveEaseInOut, [shown] { shown->setAlpha(1); });
        // First the highlight goes above the buttons, then the whole row above the other contents
        // of the system bar.
        m_tabBarView->bringSubviewToFront(m_tabBarText.get());
        tabBar()->bringSubviewToFront(m_tabBarView.get());
    }
    resetBadgeNumber();
    trackSelection(selected);
}

void TabBarController::trackSelection(int index)
{
    // Keeps kTabNames from being read outside entries 0 to 3, for instance with a negative
    // selected index.
    if (index < 0 || index > 3)
        return;
    trackAppEvent("App", "Category", kTabNames[index]);
    QVTracker::sharedTracker().trackWithSection(kTabNames[index]);
}

void TabBarController::updateTabBadge(const ns::Notification& notification)
{
    if (!notification.object.isDictionary())
        return;
    auto category = notification.object["category"];
    if (!category.isString())
        return;
    std::shared_ptr<CNumberBadgeView> badge;
    if (category.stringValue() == "exam")
        badge = m_moreBadgeViewExam;
    else if (category.stringValue() == "today")
        badge = m_moreBadgeViewToday;
    else if (category.stringValue() == "more")
        badge = m_moreBadgeViewMore;
    // Null for an unknown category, and also for a count that comes before buildBadges has run;
    // both are dropped.
    if (!badge)
        return;
    badge->setValue(badgeNumberOf(notification.object["badgeNum"]));
    m_tabBarView->bringSubviewToFront(badge.get());
}

// Clears the badge of the tab now selected; tab 0 has none. The null checks allow a call before
// the badges are built.
void TabBarController::resetBadgeNumber()
{
    switch (selectedIndex()) {
    case 1:
        if (m_moreBadgeViewExam)
            m_moreBadgeViewExam->setValue(0);
        break;
    case 2:
        if (m_moreBadgeViewToday)
            m_moreBadgeViewToday->setValue(0);
        break;
    case 3:
        if (m_moreBadgeViewMore)
            m_moreBadgeViewMore->setValue(0);
        // The visit keeps the badge away until the server announces newer content.
        CacheManager::sharedCacheManager()->setLastVisitedTimestamp("more");
        break;
    default:
        break;
    }
}

std::shared_ptr<ui::NavigationController> TabBarController::selectedNavigationController() const
{
    return std::dynamic_pointer_cast<ui::NavigationController>(selectedViewController());
}

// The selected tab's controller decides which orientations are allowed; with none selected it is
// portrait.
unsigned TabBarController::supportedInterfaceOrientations()
{
    auto selected = selectedViewController();
    return selected ? supportedInterfaceOrientationsOf(*selected) : ui::InterfaceOrientationMaskPortrait;
}

bool TabBarController::shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation orientation)
{
    // Answered from the same mask, so the two rotation questions agree: with a portrait-only mask,
    // the bit for a landscape orientation gives 0 and so false.
    return (supportedInterfaceOrientations() & ui::maskForOrientation(orientation)) != 0;
}

void TabBarController::pushViewController(const std::shared_ptr<ui::ViewController>& controller)
{
    if (auto navigation = selectedNavigationController())
        navigation->pushViewController(controller, true);
}

// A stack holding only its root page is left alone, so selectTab can call this without checking
// the depth.
void TabBarController::popViewController()
{
    if (auto navigation = selectedNavigationController(); navigation && navigation->viewControllers().size() > 1)
        navigation->popViewController(true);
}

void TabBarController::popToRootView()
{
    if (auto navigation = selectedNavigationController())
        navigation->popToRootViewController(true);
}

// The visible page of the selected stack, or the selected controller itself when it is not a
// navigation controller.
std::shared_ptr<ui::ViewController> TabBarController::visibleViewController() const
{
    if (auto navigation = selectedNavigationController())
        return navigation->visibleViewController();
    return selectedViewController();
}
