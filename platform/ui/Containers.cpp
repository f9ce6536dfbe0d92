/*
 * Implements three containers of view controllers: a navigation stack, a set of tabs and a
 * popover. The navigation controller uses its child list as the stack, last child on top, and
 * keeps the bar's items in step with it; stack changes end in transition, which wraps
 * layoutContent in the appearance calls. The tab controller keeps a selected index into its
 * children and places the bar and the selected view in updateLayout. The two layouts call each
 * other, because a pushed page may hide the tab bar and thereby resize the navigation view. The
 * popover puts its content's view in a panel added to the window and takes it out again on
 * dismissal.
 */
#include "ui/GestureRecognizer.h"
#include "ui/Screen.h"
#include "ui/ViewController.h"
#include "ui/Window.h"

#include <algorithm>

namespace ui {

namespace {

    // The edge swipe of a navigation controller: it does not start while the root is alone.
    class PopGestureRecognizer : public ScreenEdgePanGestureRecognizer {
    public:
        explicit PopGestureRecognizer(std::weak_ptr<ViewController> navigation)
            : m_navigation(std::move(navigation))
        {
        }

    protected:
        // Locks the controller for each touch. The reference is weak because the controller owns
        // this recognizer, and a strong one would keep both alive for good.
        bool acceptsStart(const Touch& touch) const override
        {
            auto navigation = m_navigation.lock();
            return navigation && navigation->childViewControllers().size() > 1
                && ScreenEdgePanGestureRecognizer::acceptsStart(touch);
        }

    private:
        std::weak_ptr<ViewController> m_navigation;
    };

    // One rule for the whole process, built on first use, so installing it does not depend on the
    // order of static initialisation. While it is empty it tests false and the callers use their
    // built-in behaviour.
    NavigationController::RotatingViewRule& rotatingHeaderViewRule()
    {
        static NavigationController::RotatingViewRule rule;
        return rule;
    }

    NavigationController::KeyboardDismissalRule& keyboardDismissalRule()
    {
        static NavigationController::KeyboardDismissalRule rule;
        return rule;
    }

    TabBarController::RotatingViewRule& rotatingFooterViewRule()
    {
        static TabBarController::RotatingViewRule rule;
        return rule;
    }

} // namespace

NavigationController::NavigationController(std::shared_ptr<ViewController> root, BarFactory factory)
    : m_barFactory(std::move(factory))
{
    if (root) {
        // The root joins once the controller is shared (pushViewController needs shared_from_this).
        m_pendingRoot = std::move(root);
    }
}

// Adds the root and its bar item directly, without transition, so no appearance calls are made for
// it here.
void NavigationController::didCreate()
{
    if (m_pendingRoot) {
        auto root = std::move(m_pendingRoot);
        m_pendingRoot.reset();
        addChildViewController(root);
        navigationBar()->setItems({ root->navigationItemPointer() });
    }
}

// Builds the bar on first use and keeps it; a missing factory, or one that returns null, gives the
// standard bar. It must not be first called from a constructor, where weak_from_this is still
// empty and className() would not reach a subclass's override.
const std::shared_ptr<NavigationBar>& NavigationController::navigationBar()
{
    if (!m_bar) {
        m_bar = m_barFactory ? m_barFactory() : nullptr;
        if (!m_bar)
            m_bar = NavigationBar::create();
        m_bar->setContainerClassName(className());
        // The controller owns the bar and the bar owns this action, so a strong capture would form
        // a cycle.
        std::weak_ptr<ViewController> weak = weak_from_this();
        m_bar->setBackAction([weak] {
            if (auto self = std::static_pointer_cast<NavigationController>(weak.lock()))
                self->popViewController(true);
        });
    }
    return m_bar;
}

const std::shared_ptr<ScreenEdgePanGestureRecognizer>& NavigationController::interactivePopGestureRecognizer()
{
    if (!m_popGesture) {
        m_popGesture = std::make_shared<PopGestureRecognizer>(weak_from_this());
        std::weak_ptr<ViewController> weak = weak_from_this();
        m_popGesture->setAction([weak](GestureRecognizer& gesture) {
            if (auto self = std::static_pointer_cast<NavigationController>(weak.lock()))
                self->interactivePopMoved(static_cast<ScreenEdgePanGestureRecognizer&>(gesture));
        });
        // When the view is not loaded yet, loadView attaches the recognizer instead.
        if (isViewLoaded())
            GestureRecognizer::add(view(), m_popGesture);
    }
    return m_popGesture;
}

// Moves the top page with the finger and decides on release. In a container 320 wide, letting go
// at 160 or more pops the page; a shorter drag pops it only if the speed reaches
// InteractivePopFlickSpeed. Leftward movement counts as 0.
void NavigationController::interactivePopMoved(ScreenEdgePanGestureRecognizer& gesture)
{
    auto top = topViewController();
    if (!isViewLoaded() || childViewControllers().size() < 2 || !top || !top->isViewLoaded())
        return;
    double width = view()->bounds().width();
    double dx = std::clamp(gesture.translation().x, 0.0, width);
    switch (gesture.state()) {
    case GestureState::Began:
    case GestureState::Changed: {
        auto& shown = top->view();
        auto frame = shown->frame();
        shown->setFrame({ dx, frame.y(), frame.width(), frame.height() });
        break;
    }
    case GestureState::Ended:
        // Puts the page back at its resting frame first, so that a pop starts from the normal
        // layout and a drag that falls short leaves nothing displaced.
        layoutContent();
        if (dx >= width / 2 || gesture.velocity().x >= InteractivePopFlickSpeed)
            popViewController(true);
        break;
    default:
        layoutContent();
        break;
    }
}

void NavigationController::loadView()
{
    auto view = View::create(Screen::mainScreen().bounds());
    view->setAutoresizingMask(AutoresizingFlexibleWidth | AutoresizingFlexibleHeight);
    setView(view);
    // A recognizer requested before the view was loaded still has to be attached here. Otherwise
    // the accessor creates it and attaches it itself, which relies on setView having been called
    // above.
    if (m_popGesture)
        GestureRecognizer::add(view, m_popGesture);
    else
        (void)interactivePopGestureRecognizer();
    // The bar follows the container's width when a sheet or a rotation resizes it.
    navigationBar()->setAutoresizingMask(navigationBar()->autoresizingMask() | AutoresizingFlexibleWidth);
    view->addSubview(navigationBar());
    layoutContent();
}

bool NavigationController::shouldAutorotateToInterfaceOrientation(InterfaceOrientation orientation)
{
    auto top = topViewController();
    return top ? top->shouldAutorotateToInterfaceOrientation(orientation)
               : ViewController::shouldAutorotateToInterfaceOrientation(orientation);
}

// An installed rule decides alone, even when it returns null; the hidden flag is looked at only
// without one.
std::shared_ptr<View> NavigationController::rotatingHeaderView()
{
    if (auto& rule = rotatingHeaderViewRule())
        return rule(*this);
    return m_barHidden ? nullptr : navigationBar();
}

void NavigationController::installRotatingHeaderViewRule(RotatingViewRule rule)
{
    rotatingHeaderViewRule() = std::move(rule);
}

bool NavigationController::disablesAutomaticKeyboardDismissal()
{
    if (auto& rule = keyboardDismissalRule())
        return rule(*this);
    return ViewController::disablesAutomaticKeyboardDismissal();
}

void NavigationController::installKeyboardDismissalRule(KeyboardDismissalRule rule)
{
    keyboardDismissalRule() = std::move(rule);
}

std::shared_ptr<ViewController> NavigationController::topViewController() const
{
    auto& stack = childViewControllers();
    return stack.empty() ? nullptr : stack.back();
}

// Follows the chain of presented controllers to its end: if the top presents A and A presents B,
// the result is B. With nothing presented it is the top itself.
std::shared_ptr<ViewController> NavigationController::visibleViewController() const
{
    auto top = topViewController();
    if (!top)
        return nullptr;
    auto presented = top->presentedViewController();
    while (presented && presented->presentedViewController())
        presented = presented->presentedViewController();
    return presented ? presented : top;
}

// Only the top is listed, because layoutContent keeps just that controller's view in the
// container.
std::vector<std::shared_ptr<ViewController>> NavigationController::appearanceChildren() const
{
    auto top = topViewController();
    return top ? std::vector { top } : std::vector<std::shared_ptr<ViewController>> {};
}

// The animation flag is ignored. Before the view is loaded the flag is simply stored, and
// layoutContent applies it when loading; testing m_bar directly avoids building a bar just to hide
// it.
void NavigationController::setNavigationBarHidden(bool hidden, bool)
{
    m_barHidden = hidden;
    if (m_bar)
        m_bar->setHidden(hidden);
    layoutContent();
}

// Places the bar and the top controller's view. In a 320 by 480 container with a bar of 44, the
// page gets y 44 and height 436; with the bar hidden it gets the full 480. The bar keeps its own
// height in its frame even while hidden.
void NavigationController::layoutContent()
{
    if (!isViewLoaded())
        return;
    auto& container = view();
    cg::Rect area = container->bounds();
    // A bar class may be taller than the platform's (the height it asks for in the container).
    double height = navigationBar()->sizeThatFits(area.size).height;
    double barHeight = m_barHidden ? 0 : height;
    navigationBar()->setFrame({ 0, 0, area.width(), height });
    // The bar keeps the container's width when the container is resized later (a form sheet).
    navigationBar()->setAutoresizingMask(navigationBar()->autoresizingMask() | AutoresizingFlexibleWidth);
    navigationBar()->setHidden(m_barHidden);
    // Loading the top controller's view may push another controller (a screen that first needs a
    // sign-in page), which lays this container out itself; what shows is the top after the loads.
    auto top = topViewController();
    while (top && !top->isViewLoaded()) {
        (void)top->view();
        top = topViewController();
    }
    std::shared_ptr<View> shown = top ? top->view() : nullptr;
    // A nested layout during the loads may already have swapped the views, so the old one is
    // removed only if it differs from what should show now.
    if (m_shown && m_shown != shown)
        m_shown->removeFromSuperview();
    m_shown = shown;
    if (shown) {
        shown->setFrame({ 0, barHeight, area.width(), std::max(0.0, area.height() - barHeight) });
        if (shown->superview() != container)
            container->insertSubviewBelow(shown, navigationBar().get());
    }
    // The tab bar's visibility depends on the controllers in this stack, so the tab controller
    // must look again after each change.
    if (auto tabs = tabBarController())
        tabs->updateLayout();
}

// Shared end of a push, a pop or a replaced stack; the child list and bar items must already be
// changed when it is called. If the container is not on screen, or the top stays the same, it only
// lays out, with no appearance calls and no m_didShow.
void NavigationController::transition(const std::shared_ptr<ViewController>& from,
    const std::shared_ptr<ViewController>& to, bool animated, std::vector<std::shared_ptr<ViewController>> removed)
{
    // The callbacks below can run outside code that drops the last reference to this controller,
    // so it holds itself until the method returns.
    auto keep = shared_from_this();
    if (to)
        to->view();
    bool shown = isAppeared();
    if (shown && from != to) {
        if (from)
            from->beginAppearanceTransition(false, animated);
        if (to)
            to->beginAppearanceTransition(true, animated);
    }
    layoutContent();
    if (!shown || from == to)
        return;
    std::weak_ptr<ViewController> weak = keep;
    // The block owns the removed controllers, which no longer have a parent to hold them, until
    // the transition is over. The container is held weakly, so a pending transition does not keep
    // it alive.
    afterTransition(animated, [weak, from, to, removed = std::move(removed)] {
        if (from)
            from->endAppearanceTransition();
        if (to)
            to->endAppearanceTransition();
        auto self = std::static_pointer_cast<NavigationController>(weak.lock());
        if (self && to && self->m_didShow)
            self->m_didShow(*self, *to);
    });
}

// Null, the controller itself and one already in the stack are ignored; a duplicate would break
// the match of one bar item to one child.
void NavigationController::pushViewController(const std::shared_ptr<ViewController>& controller, bool animated)
{
    if (!controller || controller.get() == this
        || std::find(childViewControllers().begin(), childViewControllers().end(), controller)
            != childViewControllers().end())
        return;
    // Must be read before the child is added, since the top is simply the last child.
    auto from = topViewController();
    addChildViewController(controller);
    navigationBar()->pushItem(controller->navigationItemPointer());
    transition(from, controller, animated, {});
}

// The root cannot be popped: with fewer than two children the result is null. The local from keeps
// the popped controller alive once its parent lets go of it.
std::shared_ptr<ViewController> NavigationController::popViewController(bool animated)
{
    if (childViewControllers().size() < 2)
        return nullptr;
    auto from = topViewController();
    from->removeFromParentViewController();
    navigationBar()->popItem();
    transition(from, topViewController(), animated, { from });
    return from;
}

// With a stack of A, B, C, D and target B, C and D are removed and returned in that order, and the
// transition runs straight from D to B. A target that is absent or already on top changes nothing
// and gives an empty list.
std::vector<std::shared_ptr<ViewController>> NavigationController::popToViewController(
    const ViewController* target, bool animated)
{
    auto& stack = childViewControllers();
    auto it = std::find_if(stack.begin(), stack.end(), [target](auto& c) { return c.get() == target; });
    if (it == stack.end() || it + 1 == stack.end())
        return {};
    // Copied before the loop, because removing a child edits the stack and would invalidate the
    // iterator.
    std::vector<std::shared_ptr<ViewController>> removed(it + 1, stack.end());
    auto from = topViewController();
    for (auto& controller : removed) {
        controller->removeFromParentViewController();
        navigationBar()->popItem();
    }
    transition(from, topViewController(), animated, removed);
    return removed;
}

std::vector<std::shared_ptr<ViewController>> NavigationController::popToRootViewController(bool animated)
{
    if (childViewControllers().empty())
        return {};
    return popToViewController(childViewControllers().front().get(), animated);
}

// Replaces the whole stack and rebuilds the bar's items in the same order. The entries must not be
// null, as each is asked for its navigation item. If the new top is the old one, transition only
// lays out.
void NavigationController::setViewControllers(std::vector<std::shared_ptr<ViewController>> controllers, bool animated)
{
    auto from = topViewController();
    // Walks a copy, since each removal changes the child list itself.
    for (auto& controller : std::vector(childViewControllers()))
        controller->removeFromParentViewController();
    std::vector<std::shared_ptr<NavigationItem>> items;
    for (auto& controller : controllers) {
        addChildViewController(controller);
        items.push_back(controller->navigationItemPointer());
    }
    navigationBar()->setItems(std::move(items));
    transition(from, topViewController(), animated, {});
}

void TabBarController::loadView()
{
    auto view = View::create(Screen::mainScreen().bounds());
    view->setAutoresizingMask(AutoresizingFlexibleWidth | AutoresizingFlexibleHeight);
    setView(view);
    // The bar stays along the foot, across the width, when the window resizes the container.
    tabBar()->setAutoresizingMask(
        tabBar()->autoresizingMask() | AutoresizingFlexibleWidth | AutoresizingFlexibleTopMargin);
    view->addSubview(tabBar());
    updateLayout();
}

const std::shared_ptr<TabBar>& TabBarController::tabBar()
{
    if (!m_tabBar) {
        m_tabBar = m_barFactory ? m_barFactory() : nullptr;
        if (!m_tabBar)
            m_tabBar = TabBar::create();
    }
    return m_tabBar;
}

void TabBarController::setTabBarHidden(bool hidden)
{
    m_tabBarHidden = hidden;
    updateLayout();
}

// Asks the bar, not m_tabBarHidden, because updateLayout may also have hidden it for a pushed
// page.
std::shared_ptr<View> TabBarController::rotatingFooterView()
{
    if (auto& rule = rotatingFooterViewRule())
        return rule(*this);
    return tabBar()->isHidden() ? nullptr : tabBar();
}

void TabBarController::installRotatingFooterViewRule(RotatingViewRule rule)
{
    rotatingFooterViewRule() = std::move(rule);
}

std::vector<std::shared_ptr<ViewController>> TabBarController::appearanceChildren() const
{
    auto selected = selectedViewController();
    return selected ? std::vector { selected } : std::vector<std::shared_ptr<ViewController>> {};
}

// An index of -1, or one past the end, means no selection and gives null.
std::shared_ptr<ViewController> TabBarController::selectedViewController() const
{
    auto& tabs = childViewControllers();
    return m_selected >= 0 && m_selected < static_cast<int>(tabs.size()) ? tabs[m_selected] : nullptr;
}

// Takes the old selection off screen before its controller loses its parent, then selects the
// first of the new tabs, if there are any.
void TabBarController::setViewControllers(std::vector<std::shared_ptr<ViewController>> controllers)
{
    auto old = selectedViewController();
    bool shown = isAppeared();
    if (shown && old)
        old->beginAppearanceTransition(false, false);
    if (old && old->isViewLoaded())
        old->view()->removeFromSuperview();
    for (auto& controller : std::vector(childViewControllers()))
        controller->removeFromParentViewController();
    for (auto& controller : controllers)
        addChildViewController(controller);
    if (shown && old)
        old->endAppearanceTransition();
    // Without this reset, setSelectedIndex(0) would return early when tab 0 had been selected, or
    // take one of the new controllers for the outgoing one.
    m_selected = -1;
    if (!controllers.empty())
        setSelectedIndex(0);
}

// Ignores an index out of range or already selected. The new view is loaded before the appearance
// calls start, and m_selected changes before updateLayout, which places whichever tab is selected
// by then.
void TabBarController::setSelectedIndex(int index)
{
    auto& tabs = childViewControllers();
    if (index < 0 || index >= static_cast<int>(tabs.size()) || index == m_selected)
        return;
    auto keep = shared_from_this();
    auto from = selectedViewController();
    auto to = tabs[index];
    to->view();
    bool shown = isAppeared();
    if (shown) {
        if (from)
            from->beginAppearanceTransition(false, false);
        to->beginAppearanceTransition(true, false);
    }
    if (from && from->isViewLoaded())
        from->view()->removeFromSuperview();
    m_selected = index;
    updateLayout();
    if (shown) {
        if (from)
            from->endAppearanceTransition();
        to->endAppearanceTransition();
    }
}

void TabBarController::setSelectedViewController(const ViewController* controller)
{
    auto& tabs = childViewControllers();
    auto it = std::find_if(tabs.begin(), tabs.end(), [controller](auto& c) { return c.get() == controller; });
    if (it != tabs.end())
        setSelectedIndex(static_cast<int>(it - tabs.begin()));
}

// Unlike setSelectedIndex, a tap asks the delegate first and reports to it afterwards. Tapping the
// tab already selected changes nothing but is still reported.
void TabBarController::tapTab(int index)
{
    auto& tabs = childViewControllers();
    if (index < 0 || index >= static_cast<int>(tabs.size()))
        return;
    auto controller = tabs[index];
    auto delegate = m_delegate.lock();
    if (delegate && !delegate->shouldSelectViewController(*this, *controller))
        return;
    setSelectedIndex(index);
    if (delegate)
        delegate->didSelectViewController(*this, *controller);
}

// In a 320 by 480 container with a bar of 49, the bar sits at y 431 and the page is 431 high; with
// the bar hidden the page takes the full 480.
void TabBarController::updateLayout()
{
    if (!isViewLoaded())
        return;
    auto& container = view();
    cg::Rect area = container->bounds();
    auto selected = selectedViewController();
    bool hideBar = m_tabBarHidden;
    if (auto navigation = std::dynamic_pointer_cast<NavigationController>(selected)) {
        // Any controller in the stack can hide the bar, not just the top one, so it stays hidden
        // for pages pushed above the one that asked.
        for (auto& controller : navigation->viewControllers())
            hideBar = hideBar || controller->hidesBottomBarWhenPushed();
    }
    double barHeight = tabBar()->sizeThatFits(area.size).height;
    tabBar()->setHidden(hideBar);
    tabBar()->setFrame({ 0, area.height() - barHeight, area.width(), barHeight });
    if (selected) {
        auto& shown = selected->view();
        cg::Rect frame { 0, 0, area.width(), hideBar ? area.height() : area.height() - barHeight };
        // Compared before the frame is set. layoutContent calls back into this method, and on that
        // second pass the frame already matches, which ends the exchange.
        bool resized = shown->frame() != frame;
        shown->setFrame(frame);
        if (shown->superview() != container)
            container->insertSubviewBelow(shown, tabBar().get());
        // A pushed page that hides the bar takes the bar's room whatever its own resizing rules.
        if (auto navigation = std::dynamic_pointer_cast<NavigationController>(selected); navigation && resized)
            navigation->layoutContent();
    }
}

// The size is read from m_content because the parameter has been moved from by then, so m_content
// must be declared before m_size in the class. Without content the size is 320 by 480.
PopoverController::PopoverController(std::shared_ptr<ViewController> content)
    : m_content(std::move(content))
    , m_size(m_content ? m_content->contentSizeForViewInPopover() : cg::Size { 320, 480 })
{
}

PopoverController::~PopoverController()
{
    if (m_panel)
        m_panel->removeFromSuperview();
}

// Expects the anchor in window coordinates, and does nothing while already showing. The panel is
// centred on the anchor and kept inside the window: in one 768 wide, a 320 panel for an anchor
// centred at 722 would start at 562 and is moved to 448.
void PopoverController::show(const cg::Rect& anchor, const std::shared_ptr<Window>& window, bool animated)
{
    if (!window || !m_content || m_visible)
        return;
    cg::Rect area = window->bounds();
    double x = std::clamp(anchor.midX() - m_size.width / 2, 0.0, std::max(0.0, area.width() - m_size.width));
    // Goes below the anchor if it fits, else above. In a window 1024 high, a 480 panel for an
    // anchor from 900 to 944 would reach 1424, so it starts at 420.
    double y
        = anchor.maxY() + m_size.height <= area.height() ? anchor.maxY() : std::max(0.0, anchor.minY() - m_size.height);
    m_frame = { x, y, m_size.width, m_size.height };
    m_panel = View::create(m_frame);
    auto& view = m_content->view();
    view->setFrame({ 0, 0, m_size.width, m_size.height });
    m_content->beginAppearanceTransition(true, animated);
    m_panel->addSubview(view);
    window->addSubview(m_panel);
    m_visible = true;
    m_content->endAppearanceTransition();
}

// Converting to a null view gives window coordinates, as show expects. A view outside a window
// yields no window, and show then returns.
void PopoverController::presentFromRect(const cg::Rect& rect, View* inView, unsigned, bool animated)
{
    if (!inView)
        return;
    show(inView->convertRect(rect, nullptr), inView->window(), animated);
}

// Only an item with a custom view can be an anchor; for others the call does nothing.
void PopoverController::presentFromBarButtonItem(const BarButtonItem& item, unsigned, bool animated)
{
    auto view = item.customView();
    if (!view)
        return;
    show(view->convertRect(view->bounds(), nullptr), view->window(), animated);
}

// The panel leaves at once; the animation flag reaches only the content's appearance call. Content
// and size are kept, so the popover can be shown again.
void PopoverController::dismiss(bool animated)
{
    if (!m_visible)
        return;
    m_content->beginAppearanceTransition(false, animated);
    m_panel->removeFromSuperview();
    m_panel.reset();
    m_visible = false;
    m_content->endAppearanceTransition();
}

// The delegate may refuse, and hears of the dismissal only on this path; a direct call to dismiss
// does not notify it.
void PopoverController::tapOutside()
{
    if (!m_visible)
        return;
    auto delegate = m_delegate.lock();
    if (delegate && !delegate->shouldDismissPopover(*this))
        return;
    dismiss(true);
    if (delegate)
        delegate->didDismissPopover(*this);
}

} // namespace ui
