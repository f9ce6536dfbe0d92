/*
 * Builds the strip of tab buttons and, at each change of tab, rearranges the split view's two
 * panes. didCreate wraps the screens in navigation controllers and starts listening for badge
 * counts; loadView makes the buttons, whose actions end in selectVeltrane or selectList. Both
 * follow one order: swap the panes, store the index, clear all buttons and screens, reset the
 * badge, then connect and highlight the chosen tab. The split view is held weakly and has to be
 * set before a selection; without it only the strip changes.
 */
#include "app/shell/RootViewController.h"

#include "app/ChromeWiring.h"
#include "app/VLAppDelegate.h"
#include "app/shell/CNumberBadgeView.h"
#include "app/shell/TabBarController.h"
#include "app/shell/VLSplitViewController.h"
#include "cg/Image.h"
#include "dev/Device.h"
#include "kit/CacheManager.h"
#include "kit/QVTracker.h"
#include "ns/Bundle.h"
#include "ns/Format.h"
#include "ns/NotificationCenter.h"
#include "ns/RunLoop.h"
#include "ns/Thread.h"
#include "screens/exams/ExamsViewController.h"
#include "screens/more/QVMoreViewController.h"
#include "screens/timetable/ClassesViewController.h"
#include "screens/timetable/TodayViewController.h"
#include "screens/timetable/VeltraneViewController.h"
#include "ui/Button.h"
#include "ui/Screen.h"
#include "ui/Window.h"

namespace {

struct TabInfo {
    // The key of the words a finger (and a screen reader) finds the tab by.
    const char* accessibilityLabel;
    // Sent as the event's action by showSelectedButton; the label below also serves as the section
    // name given to QVTracker.
    const char* action;
    const char* label;
};

// The analytics of each tab: the timetable is a section, the lists are categories.
constexpr TabInfo kTabs[RootViewController::kTabCount] = {
    { "TabTitleVeltrane", "Section", "Veltrane" },
    { "TabTitleClassList", "Category", "List" },
    { "TabTitleExams", "Category", "Exam" },
    { "TabTitleToday", "Category", "Today" },
    { "TabTitleMore", "Category", "More" },
};

// The split view's detail pane as the exams screen puts its pages there.
class ExamsSplitPane final : public ExamsDetailPane {
public:
    explicit ExamsSplitPane(std::weak_ptr<VLSplitViewController> split)
        : m_split(std::move(split))
    {
    }
    std::shared_ptr<ui::ViewController> detailViewController() const override
    {
        // The split view is not owned here: once it is gone, reads give null and writes do
        // nothing.
        auto split = m_split.lock();
        return split ? split->detailViewController() : nullptr;
    }
    void setDetailViewController(std::shared_ptr<ui::ViewController> controller) override
    {
        if (auto split = m_split.lock())
            split->setDetailViewController(std::move(controller));
    }

private:
    std::weak_ptr<VLSplitViewController> m_split;
};

} // namespace

RootViewController::RootViewController(std::array<std::shared_ptr<ui::ViewController>, kTabCount> screens)
    : m_screens(std::move(screens))
{
}

RootViewController::~RootViewController()
{
    // shared_from_this cannot be used during destruction, so the observer is identified by the
    // plain pointer.
    ns::NotificationCenter::defaultCenter().removeObserver(ns::ObjectIdentity(this));
}

// Registration happens here because it needs shared_from_this, which does not work in a
// constructor. The block captures a weak reference, so it does nothing once the strip is gone.
void RootViewController::didCreate()
{
    for (int i = 0; i < kTabCount; ++i)
        m_viewControllers[size_t(i)] = makeTabNavigationController(m_screens[size_t(i)]);
    auto self = std::static_pointer_cast<RootViewController>(shared_from_this());
    std::weak_ptr<RootViewController> weak = self;
    ns::NotificationCenter::defaultCenter().addObserver(
        self,
        [weak](const ns::Notification& notification) {
            // The notification is copied into the work because it may be applied on another thread
            // than the one that posted it.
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

void RootViewController::loadView()
{
    auto& screen = ui::Screen::mainScreen();
    // The shorter side is the landscape height, whichever way the bounds are reported: a 1024 by
    // 768 screen gives 768, and a strip of 748 below the status bar.
    double height = std::min(screen.bounds().width(), screen.bounds().height());
    // The strip's plain colour, also under the status bar, where the strip's picture (laid out for
    // the buttons below it) does not reach.
    const cg::Color stripColour(0.16, 0.2, 0.18, 1);
    auto view = ui::View::create({ 0, 0, VLSplitViewController::kTabColumnWidth, height });
    view->setBackgroundColor(stripColour);
    setView(view);
    m_tabBackgroundView = ui::View::create({ 0, 20, VLSplitViewController::kTabColumnWidth, height - 20 });
    // Before iOS 7 the view already starts below the status bar, so the strip needs no offset of
    // its own.
    if (dev::Device::current().compareSystemVersion("7.0") < 0)
        m_tabBackgroundView->setFrame({ 0, 0, VLSplitViewController::kTabColumnWidth, height - 20 });
    m_tabBackgroundView->setBackgroundColor(stripColour);
    if (auto pattern = cg::Image::named("BackgroundTab"))
        m_tabBackgroundView->setBackgroundColor(cg::Color::pattern(pattern));
    view->addSubview(m_tabBackgroundView);
    std::weak_ptr<RootViewController> weak = std::static_pointer_cast<RootViewController>(shared_from_this());
    for (int i = 0; i < kTabCount; ++i) {
        // Rows start 10 points down and are 80 high: tab 0 is at y 10, tab 3 at 250 and tab 4 at
        // 330.
        auto button
            = ui::Button::create({ 0, 10 + kTabHeight * i, VLSplitViewController::kTabColumnWidth, kTabHeight });
        button->setAccessibilityLabel(ns::localizedString(kTabs[i].accessibilityLabel));
        // The strip owns its buttons, so their actions hold it weakly; a strong capture would make
        // a cycle that keeps both alive.
        button->addTarget(
            this,
            [weak, i](ui::Control&) {
                auto shell = weak.lock();
                if (!shell)
                    return;
                if (i == 0)
                    shell->selectVeltrane();
                else
                    shell->selectList(i);
            },
            ui::ControlEventTouchUpInside);
        m_tabBackgroundView->addSubview(button);
        m_buttons[size_t(i)] = button;
    }
    double stripHeight = m_tabBackgroundView->bounds().height();
    double side = VLSplitViewController::kTabColumnWidth;
    // Placed from the foot upwards: in a strip 748 high with a side of 69, the top is at 748 - 10
    // - 69 = 669.
    m_flitcastReceiveButton = ui::Button::create({ 0, stripHeight - kReceiveBottomMargin - side, side, side });
    m_flitcastReceiveButton->setAccessibilityLabel(ns::localizedString("TabReceiveNearby"));
    m_flitcastReceiveButton->setImage(cg::Image::named("ButtonTabFlitcastReceive"), ui::ControlStateHighlighted);
    m_flitcastReceiveButton->addTarget(
        this,
        [weak](ui::Control&) {
            if (auto shell = weak.lock())
                shell->flitcastReceive();
        },
        ui::ControlEventTouchUpInside);
    m_tabBackgroundView->addSubview(m_flitcastReceiveButton);
    // Badges come last because their positions are read from the finished buttons.
    buildBadges();
}

void RootViewController::flitcastReceive()
{
    // The delegate is passed weakly since the strip owns the overlay. A kept overlay is reused,
    // but its mode is set again at each call.
    if (!m_nearbyViewController) {
        m_nearbyViewController = ui::ViewController::create<NearbyViewController>();
        m_nearbyViewController->setDelegate(std::weak_ptr<NearbyViewControllerDelgate>(
            std::static_pointer_cast<RootViewController>(shared_from_this())));
    }
    m_nearbyViewController->setType(NearbyModeReceive);
    auto delegate = VLAppDelegate::shared();
    auto window = delegate && delegate->window() ? delegate->window() : nullptr;
    // Falls back to the window the strip itself lies in. With neither window the overlay is not
    // shown, though the event is still tracked.
    if (!window && isViewLoaded())
        window = view()->window();
    if (window)
        m_nearbyViewController->showInWindow(window);
    trackAppEvent("App", "Nearby", "Receive in Tab");
}

// This may release the last reference to the overlay, so the parameter must not be used after the
// assignment.
void RootViewController::didCloseViewNearbyViewController(NearbyViewController&) { m_nearbyViewController = nullptr; }

void RootViewController::buildBadges()
{
    // Badge and button have the same parent, so the button's y can be used unchanged. With
    // interaction off, a touch on the badge goes through to the tab beneath.
    auto make = [this](const std::shared_ptr<ui::Button>& button) {
        auto badge = CNumberBadgeView::create({ 33, button->frame().y(), 30, 30 });
        badge->setUserInteractionEnabled(false);
        m_tabBackgroundView->addSubview(badge);
        m_tabBackgroundView->bringSubviewToFront(badge.get());
        return badge;
    };
    m_moreBadgeViewMore = make(m_buttons[4]);
    m_moreBadgeViewToday = make(m_buttons[3]);
}

std::shared_ptr<VeltraneViewController> RootViewController::veltraneViewController() const
{
    return std::dynamic_pointer_cast<VeltraneViewController>(m_screens[0]);
}

// Connects one screen to the split view, or disconnects it when `split` is null. The kind of
// screen is found by trying casts in turn, as each takes the split view in its own form; a screen
// of another type is left alone.
void RootViewController::handToScreen(int index, const std::shared_ptr<VLSplitViewController>& split)
{
    auto& screen = m_screens[size_t(index)];
    std::weak_ptr<ui::ViewController> controller = split;
    if (auto week = std::dynamic_pointer_cast<VeltraneViewController>(screen))
        week->setSplitViewController(controller);
    else if (auto classes = std::dynamic_pointer_cast<ClassesViewController>(screen))
        classes->setSplitViewController(controller);
    else if (auto today = std::dynamic_pointer_cast<TodayViewController>(screen))
        today->setSplitViewController(controller);
    else if (auto exams = std::dynamic_pointer_cast<ExamsViewController>(screen)) {
        // The pane is made once and kept by the strip. Disconnecting passes null to the screen but
        // keeps the pane for the next selection.
        if (split && !m_examsDetailPane)
            m_examsDetailPane = std::make_shared<ExamsSplitPane>(m_splitViewController);
        exams->setSplitViewController(split ? m_examsDetailPane : nullptr);
    } else if (auto more = std::dynamic_pointer_cast<VLMoreViewController>(screen)) {
        // The closure is handed to the screen and may run after this call, so it must not own the
        // split view.
        std::weak_ptr<VLSplitViewController> weak = split;
        more->setSplitViewController(split ? MoreSplitView { controller,
                                         [weak](std::shared_ptr<ui::ViewController> detail) {
                                             if (auto splitView = weak.lock())
                                                 splitView->setDetailViewController(std::move(detail));
                                         } }
                                           : MoreSplitView {});
    }
}

// Highlights one tab and tracks the visit. The index must be 0 to 4, and resetTabButtons must
// already have cleared the previous highlight.
void RootViewController::showSelectedButton(int index)
{
    // Loading the view creates the buttons, which a selection made before the strip is shown would
    // otherwise find null.
    view();
    auto& button = m_buttons[size_t(index)];
    button->setAlpha(0);
    // Picture names count from 1: index 0 loads ButtonTab1.
    auto picture = cg::Image::named(ns::format("ButtonTab%d", index + 1));
    button->setImage(picture, ui::ControlStateNormal);
    // Without the strip's pictures the selection still shows.
    if (!picture)
        button->setBackgroundColor(cg::Color(1, 1, 1, 0.18));
    ui::View::animate(0.25, [button] { button->setAlpha(1); });
    trackAppEvent("App", kTabs[index].action, kTabs[index].label);
    QVTracker::sharedTracker().trackWithSection(kTabs[index].label);
}

// Gives the timetable the detail pane and puts a hidden blank controller in the master pane.
// Choosing the current tab again changes nothing; the initial index of -1 lets the first selection
// through.
void RootViewController::selectVeltrane()
{
    if (m_selectedIndex == 0)
        return;
    auto split = splitViewController();
    auto blank = ui::ViewController::create<BlankViewController>();
    blank->view()->setHidden(true);
    if (split) {
        // Emptying the panes does not destroy a tab: m_viewControllers keeps each navigation
        // controller, so its pages are still there at the next visit.
        split->setMasterViewController(nullptr);
        split->setDetailViewController(nullptr);
        split->setShowsMasterInLandscape(false);
        split->setMasterViewController(blank);
        split->setDetailViewController(m_viewControllers[0]);
    }
    // Must be set before resetBadgeNumber, which picks the badge by this index.
    m_selectedIndex = 0;
    resetTabButtons();
    resetBadgeNumber();
    // Must follow resetTabButtons, which disconnects every screen, this one included.
    handToScreen(0, split);
    showSelectedButton(0);
}

// Puts the chosen list in the master pane, shown in landscape too, and leaves the detail pane
// empty. Index 0 is refused because the timetable needs the other arrangement, made by
// selectVeltrane.
void RootViewController::selectList(int index)
{
    if (m_selectedIndex == index || index < 1 || index >= kTabCount)
        return;
    auto split = splitViewController();
    if (split) {
        split->setShowsMasterInLandscape(true);
        split->setMasterViewController(nullptr);
        split->setDetailViewController(nullptr);
        split->setMasterViewController(m_viewControllers[size_t(index)]);
        split->setDetailViewController(nullptr);
    }
    m_selectedIndex = index;
    resetTabButtons();
    resetBadgeNumber();
    handToScreen(index, split);
    showSelectedButton(index);
}

void RootViewController::resetTabButtons()
{
    view();
    for (auto& button : m_buttons) {
        button->setImage(nullptr, ui::ControlStateNormal);
        button->setBackgroundColor(cg::Color::clear());
    }
    // Disconnecting every screen first means that at most the one connected afterwards can reach
    // the split view.
    for (int i = 0; i < kTabCount; ++i)
        handToScreen(i, nullptr);
}

// Clears the badge of the tab being visited. Tabs 0 to 2 have no badge on this strip, so nothing
// happens for them.
void RootViewController::resetBadgeNumber()
{
    view();
    if (m_selectedIndex == 4) {
        m_moreBadgeViewMore->setValue(0);
        // The visit keeps the badge away until the server announces newer content.
        CacheManager::sharedCacheManager()->setLastVisitedTimestamp("more");
    } else if (m_selectedIndex == 3)
        m_moreBadgeViewToday->setValue(0);
}

// Expects a dictionary with a string under "category" and the count under "badgeNum". Other
// categories than "today" and "more" are dropped, "exam" among them.
void RootViewController::updateTabBadge(const ns::Notification& notification)
{
    if (!notification.object.isDictionary() || !notification.object["category"].isString())
        return;
    // A count may arrive before the strip is shown; loading the view creates the badges that
    // receive it.
    view();
    auto category = notification.object["category"].stringValue();
    auto badge = category == "today" ? m_moreBadgeViewToday : category == "more" ? m_moreBadgeViewMore : nullptr;
    if (!badge)
        return;
    badge->setValue(badgeNumberOf(notification.object["badgeNum"]));
    m_tabBackgroundView->bringSubviewToFront(badge.get());
}

// Null without a split view, and also on the timetable tab, whose master is a BlankViewController
// and not a navigation controller.
std::shared_ptr<ui::ViewController> RootViewController::visibleMasterViewController() const
{
    auto split = splitViewController();
    auto navigation
        = split ? std::dynamic_pointer_cast<ui::NavigationController>(split->masterViewController()) : nullptr;
    return navigation ? navigation->visibleViewController() : nullptr;
}

// On the timetable tab this is the top of that tab's own stack; on a list tab it is null until a
// navigation controller is put in the detail pane.
std::shared_ptr<ui::ViewController> RootViewController::visibleDetailViewController() const
{
    auto split = splitViewController();
    auto navigation
        = split ? std::dynamic_pointer_cast<ui::NavigationController>(split->detailViewController()) : nullptr;
    return navigation ? navigation->visibleViewController() : nullptr;
}
