/*
 * Runs a controller's life on screen: lazy view loading, the parent and child tree, paired
 * appearance callbacks, modal presentation and interface rotation. Presenting and dismissing begin
 * the appearance transitions, change the window's views, and finish in a closure that
 * afterTransition() runs at once or from a timer. Rotation first collects the shown controllers,
 * lets one of them decide, and then sends the callbacks to the whole list. Root controllers,
 * presented controllers, the first responder and the orientation rule live in function-local
 * statics shared by all controllers; the first three are weak references, so ownership stays with
 * the callers and with m_presented.
 */
#include "ui/ViewController.h"

#include "ns/NotificationCenter.h"
#include "ns/Timer.h"
#include "ui/Application.h"
#include "ui/Screen.h"
#include "ui/SystemNotifications.h"
#include "ui/TextField.h"
#include "ui/Window.h"

#include <algorithm>
#include <map>
#include <utility>

namespace ui {

// Turns an orientation into one bit, so that several can be combined and tested with `&`. An
// orientation whose numeric value is 3 gives 1 << 3 = 8.
unsigned maskForOrientation(InterfaceOrientation orientation) { return 1u << static_cast<unsigned>(orientation); }

namespace {
    // Keyed by the window's address and holding weak references, so an entry keeps neither the
    // window nor its controller alive. A lookup can therefore find an entry whose controller has
    // already gone, which lock() reports as null.
    std::map<const Window*, std::weak_ptr<ViewController>>& roots()
    {
        static std::map<const Window*, std::weak_ptr<ViewController>> roots;
        return roots;
    }

    // The controllers presented now, by any controller, in the order of their presentation.
    std::vector<std::weak_ptr<ViewController>>& presentedControllers()
    {
        static std::vector<std::weak_ptr<ViewController>> presented;
        return presented;
    }
} // namespace

ViewController::~ViewController() = default;

namespace {

    std::weak_ptr<ViewController>& firstResponderSlot()
    {
        static std::weak_ptr<ViewController> s_firstResponder;
        return s_firstResponder;
    }

} // namespace

// Taking the slot replaces the previous holder without calling it: the former controller simply
// starts answering false from isFirstResponder(). A refusal from canBecomeFirstResponder() leaves
// the current holder in place.
bool ViewController::becomeFirstResponder()
{
    if (!canBecomeFirstResponder())
        return false;
    firstResponderSlot() = weak_from_this();
    return true;
}

void ViewController::resignFirstResponder()
{
    // The check keeps a controller that has already lost the slot from clearing its successor's
    // claim.
    if (isFirstResponder())
        firstResponderSlot().reset();
}

bool ViewController::isFirstResponder() const { return firstResponderSlot().lock().get() == this; }

// Stricter than isFirstResponder(): the holder is reported just while its view is loaded and in a
// window. It reads m_view instead of calling view(), so asking does not load a view. The slot is
// left untouched, so a holder whose view returns to a window is reported again.
std::shared_ptr<ViewController> ViewController::firstResponder()
{
    auto controller = firstResponderSlot().lock();
    if (!controller || !controller->m_view || !controller->m_view->window())
        return nullptr;
    return controller;
}

// Loads the view on first use. m_view is already set when viewDidLoad() runs, so that method may
// call view() without loading twice; a loadView() override must assign the view before calling
// view(), or it would re-enter itself.
const std::shared_ptr<View>& ViewController::view()
{
    if (!m_view) {
        loadView();
        // An override of loadView() may leave the view null; the plain screen-sized view keeps the
        // returned reference from being null.
        if (!m_view)
            m_view = View::create(Screen::mainScreen().bounds());
        // Set here as well as in setView(), because loadView() can assign m_view directly, as the
        // default one does.
        m_view->m_viewController = weak_from_this();
        viewDidLoad();
    }
    return m_view;
}

// Unlinks the old view from this controller unless it is the same view again. Null is accepted and
// makes the next view() load afresh; a view given before the first view() call takes the place of
// loading, so loadView() and viewDidLoad() are not run for it.
void ViewController::setView(std::shared_ptr<View> view)
{
    if (m_view && m_view != view)
        m_view->m_viewController.reset();
    m_view = std::move(view);
    if (m_view)
        m_view->m_viewController = weak_from_this();
}

void ViewController::loadView()
{
    m_view = View::create(Screen::mainScreen().bounds());
    m_view->setAutoresizingMask(AutoresizingFlexibleWidth | AutoresizingFlexibleHeight);
}

void ViewController::setTitle(std::string title)
{
    m_title = title;
    navigationItem().setTitle(std::move(title));
}

NavigationItem& ViewController::navigationItem() { return *navigationItemPointer(); }

// Creates the item on first request, seeded with the current title, so a title set earlier is not
// lost. Later titles reach it through setTitle(), which writes both copies.
const std::shared_ptr<NavigationItem>& ViewController::navigationItemPointer()
{
    if (!m_navigationItem)
        m_navigationItem = std::make_shared<NavigationItem>(m_title);
    return m_navigationItem;
}

// Sets the back-pointer alone and leaves the parent's m_children as it is, unlike
// addChildViewController(), which maintains both sides.
void ViewController::setParent(const std::shared_ptr<ViewController>& parent) { m_parent = parent; }

void ViewController::addChildViewController(const std::shared_ptr<ViewController>& child)
{
    if (!child || child.get() == this)
        return;
    // Leaving the old parent first keeps the child in one parent's list at a time. Adding a child
    // that is already here moves it to the end.
    child->removeFromParentViewController();
    child->m_parent = weak_from_this();
    m_children.push_back(child);
}

void ViewController::removeFromParentViewController()
{
    auto parent = m_parent.lock();
    if (!parent)
        return;
    // The parent's list may hold the last strong reference; without this one, erasing the entry
    // could destroy the controller before m_parent is reset.
    auto keep = shared_from_this();
    std::erase(parent->m_children, keep);
    m_parent.reset();
}

// Finds the nearest enclosing NavigationController, starting at the parent, so a navigation
// controller does not find itself. If no ancestor is one, the search goes on from the controller
// that presented this one. The result is a raw pointer that owns nothing.
NavigationController* ViewController::navigationController() const
{
    for (auto parent = m_parent.lock(); parent; parent = parent->m_parent.lock()) {
        if (auto navigation = dynamic_cast<NavigationController*>(parent.get()))
            return navigation;
    }
    if (auto presenting = m_presenting.lock())
        return presenting->navigationController();
    return nullptr;
}

// Searches the ancestors alone; unlike navigationController(), it does not carry on through the
// presenting controller.
TabBarController* ViewController::tabBarController() const
{
    for (auto parent = m_parent.lock(); parent; parent = parent->m_parent.lock()) {
        if (auto tabs = dynamic_cast<TabBarController*>(parent.get()))
            return tabs;
    }
    return nullptr;
}

// Without animation `then` runs before this returns, so callers must have finished their own
// set-up by the time they call it. With animation a one-shot timer runs it after
// TransitionDuration, and whatever it captured lives until then.
void ViewController::afterTransition(bool animated, std::function<void()> then)
{
    if (!animated) {
        then();
        return;
    }
    ns::Timer::scheduled(TransitionDuration, ns::Timer::Repeats::No, [then = std::move(then)](ns::Timer&) { then(); });
}

// First half of an appearance change; endAppearanceTransition() is the second. A call towards a
// state already reached or under way does nothing, so callbacks are not repeated. A transition may
// be reversed midway: Appearing goes straight to Disappearing, and one later end call settles it
// as Disappeared.
void ViewController::beginAppearanceTransition(bool appearing, bool animated)
{
    Appearance target = appearing ? Appearance::Appearing : Appearance::Disappearing;
    if (m_appearance == target || m_appearance == (appearing ? Appearance::Appeared : Appearance::Disappeared))
        return;
    // The callbacks below may drop the last outside reference to this controller, and the children
    // are still to be visited after them.
    auto keep = shared_from_this();
    // Loads the view now, so viewDidLoad() comes before viewWillAppear().
    view();
    m_appearance = target;
    m_animatedTransition = animated;
    if (appearing)
        viewWillAppear(animated);
    else
        viewWillDisappear(animated);
    for (auto& child : appearanceChildren())
        child->beginAppearanceTransition(appearing, animated);
}

// Settles whichever direction was begun last and reuses its animated flag. Outside a transition it
// does nothing, so a surplus end call, such as from the timer of a reversed transition, is
// harmless.
void ViewController::endAppearanceTransition()
{
    if (m_appearance != Appearance::Appearing && m_appearance != Appearance::Disappearing)
        return;
    auto keep = shared_from_this();
    bool appearing = m_appearance == Appearance::Appearing;
    m_appearance = appearing ? Appearance::Appeared : Appearance::Disappeared;
    if (appearing)
        viewDidAppear(m_animatedTransition);
    else
        viewDidDisappear(m_animatedTransition);
    for (auto& child : appearanceChildren())
        child->endAppearanceTransition();
}

void ViewController::setRootViewController(
    const std::shared_ptr<Window>& window, const std::shared_ptr<ViewController>& controller)
{
    // The old root goes through a complete disappearance, with its view removed between the two
    // halves, before the new one begins to appear.
    if (auto old = rootViewController(window.get())) {
        old->beginAppearanceTransition(false, false);
        old->view()->removeFromSuperview();
        old->endAppearanceTransition();
    }
    // Recorded before the view is loaded and shown, so rootViewController() already answers with
    // the new controller during its callbacks. A null controller leaves an entry that looks up as
    // null.
    roots()[window.get()] = controller;
    if (!controller)
        return;
    auto& view = controller->view();
    view->setFrame(window->bounds());
    controller->beginAppearanceTransition(true, false);
    window->addSubview(view);
    controller->endAppearanceTransition();
}

std::shared_ptr<ViewController> ViewController::rootViewController(const Window* window)
{
    auto it = roots().find(window);
    return it == roots().end() ? nullptr : it->second.lock();
}

void ViewController::presentViewController(
    const std::shared_ptr<ViewController>& controller, bool animated, std::function<void()> completion)
{
    // A controller presents one other at a time, and a controller has one presenter at a time. A
    // call that breaks either rule returns without running the completion.
    if (!controller || m_presented || controller->presentingViewController())
        return;
    auto keep = shared_from_this();
    m_presented = controller;
    controller->m_presenting = weak_from_this();
    presentedControllers().push_back(controller);
    auto window = view()->window();
    auto& presentedView = controller->view();
    // A presenter outside any window offers its own bounds for sizing; in that case the presented
    // view is given a frame but is not added to a window here.
    cg::Rect area = window ? window->bounds() : view()->bounds();
    // A form sheet stands in its box only where the shorter side is wider than the box (a pad's):
    // on a phone it covers the screen, turned or not, since a turned phone is wider than the box
    // but far less tall.
    bool boxed = controller->m_modalPresentationStyle == ModalPresentationStyle::FormSheet
        && std::min(area.width(), area.height()) > FormSheetSize.width;
    bool covers = !boxed;
    if (boxed)
        presentedView->setFrame({ (area.width() - FormSheetSize.width) / 2, (area.height() - FormSheetSize.height) / 2,
            FormSheetSize.width, FormSheetSize.height });
    else
        presentedView->setFrame(area);
    // Appearance callbacks are sent when the presenter itself has appeared. The answer is captured
    // for the closure, so the end calls match the begin calls made here.
    bool shown = isAppeared();
    if (shown && covers)
        beginAppearanceTransition(false, animated);
    if (shown)
        controller->beginAppearanceTransition(true, animated);
    // Added before the presented view, so it lies beneath the sheet and above what the window
    // already shows. It is kept on the controller so that dismissal can find and remove it.
    if (window && !covers) {
        auto dimming = View::create(window->bounds());
        dimming->setBackgroundColor(cg::Color(0, 0, 0, 1));
        dimming->setAlpha(FormSheetDimmingAlpha);
        dimming->setAutoresizingMask(AutoresizingFlexibleWidth | AutoresizingFlexibleHeight);
        window->addSubview(dimming);
        controller->m_formSheetDimmingView = std::move(dimming);
    }
    if (window)
        window->addSubview(presentedView);
    std::weak_ptr<ViewController> weakSelf = weak_from_this();
    // The presented controller is held strongly until the transition ends, the presenter weakly,
    // so a pending timer does not prolong the presenter's life.
    afterTransition(animated, [weakSelf, controller, covers, shown, completion = std::move(completion)] {
        auto self = weakSelf.lock();
        if (shown)
            controller->endAppearanceTransition();
        if (self && shown && covers) {
            self->endAppearanceTransition();
            // A fully covered presenter is hidden once the transition is over, not before, so it
            // stays visible while it is being covered. dismissViewController() shows it again.
            if (self->m_view && controller->m_view && self->m_view->window())
                self->m_view->setHidden(true);
        }
        if (completion)
            completion();
    });
}

void ViewController::dismissViewController(bool animated, std::function<void()> completion)
{
    if (!m_presented) {
        // A child of a presented container (the root of a presented navigation controller, say)
        // dismisses the container.
        if (auto presenting = m_presenting.lock())
            presenting->dismissViewController(animated, std::move(completion));
        else if (auto parent = m_parent.lock())
            parent->dismissViewController(animated, std::move(completion));
        return;
    }
    auto keep = shared_from_this();
    auto controller = m_presented;
    // What the dismissed controller presented goes with it.
    if (controller->m_presented)
        controller->dismissViewController(false);
    // Read after the nested dismissal above, which is immediate: a controller hidden by its own
    // full-screen presentation has just been returned to Appeared, so `shown` comes out true and
    // it gets its disappearance callbacks.
    bool covers = controller->view()->frame() == (view()->window() ? view()->window()->bounds() : view()->bounds());
    bool shown = controller->isAppeared() || controller->m_appearance == Appearance::Appearing;
    // Undoes the hiding done when the presentation finished, before the transition starts, so the
    // presenter is there to be seen as the other view leaves.
    if (m_view)
        m_view->setHidden(false);
    if (shown)
        controller->beginAppearanceTransition(false, animated);
    if (shown && covers)
        beginAppearanceTransition(true, animated);
    std::weak_ptr<ViewController> weakSelf = weak_from_this();
    std::weak_ptr<Window> window = view()->window();
    afterTransition(animated, [weakSelf, controller, covers, shown, window, completion = std::move(completion)] {
        controller->view()->removeFromSuperview();
        if (auto dimming = std::exchange(controller->m_formSheetDimmingView, nullptr))
            dimming->removeFromSuperview();
        // Whatever of the controller still edits stops as it leaves the screen.
        if (auto* responder = TextField::firstResponder()) {
            auto& gone = controller->m_view;
            if (gone && (responder == gone.get() || responder->isDescendantOfView(gone.get())))
                responder->resign(TextField::Resigning::LeavingTheScreen);
        }
        if (shown)
            controller->endAppearanceTransition();
        auto self = weakSelf.lock();
        if (self) {
            if (shown && covers)
                self->endAppearanceTransition();
            // Cleared before the orientation check below, because shownControllers() follows
            // m_presented and would otherwise still count the departing controller.
            if (self->m_presented == controller)
                self->m_presented.reset();
        }
        controller->m_presenting.reset();
        // Also sweeps out entries whose controllers have been destroyed without a dismissal.
        std::erase_if(presentedControllers(), [&](auto& presented) {
            auto shown = presented.lock();
            return !shown || shown == controller;
        });
        // A keyboard the sheet kept after its editing ended goes with it.
        Keyboard::controllerWasDismissed(*controller);
        // A page that filled the screen may have turned the interface where the screens under it
        // do not go (a composer turned to portrait over the pad's landscape split view): they are
        // seen again upright, as the system turns them back.
        if (covers)
            turnToAnAllowedOrientation(window.lock());
        if (completion)
            completion();
    });
}

// Returns the form sheet whose view contains `view`, or null. A sheet as wide as its window is
// passed over: it was laid out as a full screen, not as a box.
std::shared_ptr<ViewController> ViewController::formSheetHolding(const View& view)
{
    for (auto& weak : presentedControllers()) {
        auto presented = weak.lock();
        if (!presented || presented->m_modalPresentationStyle != ModalPresentationStyle::FormSheet)
            continue;
        auto& sheet = presented->m_view;
        auto window = sheet ? sheet->window() : nullptr;
        if (window && sheet->frame().width() < window->bounds().width() && view.isDescendantOfView(sheet.get()))
            return presented;
    }
    return nullptr;
}

void ViewController::placeFormSheetsForKeyboard(bool keyboardShown, double duration)
{
    constexpr double statusBarHeight = 20;
    for (auto& weak : presentedControllers()) {
        auto presented = weak.lock();
        if (!presented || presented->m_modalPresentationStyle != ModalPresentationStyle::FormSheet)
            continue;
        auto sheet = presented->m_view;
        auto window = sheet ? sheet->window() : nullptr;
        if (!window || sheet->frame().width() >= window->bounds().width())
            continue;
        auto frame = sheet->frame();
        double centred = (window->bounds().height() - frame.height()) / 2;
        double y = centred;
        if (keyboardShown) {
            double keyboardTop = window->bounds().height() - Keyboard::height();
            // The sheet rises just enough to clear the keyboard, but not above the status bar. In
            // a window 1024 high, a sheet of 620 is centred at 202; a keyboard of 264 has its top
            // at 760, so y becomes 140. In a window 768 high with a keyboard of 352, 416 - 620 is
            // negative and y stops at 20. Without the keyboard it returns to the centre.
            y = std::max(statusBarHeight, std::min(centred, keyboardTop - frame.height()));
        }
        View::animate(duration, [sheet, frame, y] {
            sheet->setFrame({ frame.x(), y, frame.width(), frame.height() });
        });
    }
}

namespace {
    ViewController::SupportedOrientationsRule& supportedOrientationsRule()
    {
        static ViewController::SupportedOrientationsRule rule;
        return rule;
    }
} // namespace

// One rule serves all controllers that do not override this, and receives the controller so it can
// answer for each. With none installed, or after an empty one is installed, the answer is portrait
// alone.
unsigned ViewController::supportedInterfaceOrientations()
{
    auto& rule = supportedOrientationsRule();
    return rule ? rule(*this) : unsigned(InterfaceOrientationMaskPortrait);
}

void ViewController::installSupportedOrientationsRule(SupportedOrientationsRule rule)
{
    supportedOrientationsRule() = std::move(rule);
}

namespace {
    // The header and footer views of the turning controllers leave the screen until the turn ends.
    void slideBarsOffDuringTurn(const std::vector<std::shared_ptr<ViewController>>& turning, double duration)
    {
        struct Slid {
            std::shared_ptr<View> view;
            cg::AffineTransform before;
            cg::AffineTransform during;
        };
        std::vector<Slid> slid;
        auto slide = [&](std::shared_ptr<View> view, bool header) {
            auto window = view ? view->window() : nullptr;
            // Two controllers may name the same bar. Sliding it twice would record the already
            // shifted transform as the one to restore, and the bar would stay off screen after the
            // turn.
            if (!window || view->isHidden()
                || std::any_of(slid.begin(), slid.end(), [&](const Slid& s) { return s.view == view; }))
                return;
            // Off the top of the window for a header, off its foot for a footer.
            cg::Rect drawn = view->convertRect(view->bounds(), nullptr);
            // The shift depends on where the bar is drawn in the window. A header ending at 64
            // moves by -64, so its foot meets the top edge; a footer starting at 436 in a window
            // 480 high moves by 44, so its top meets the bottom edge.
            double dy = header ? -drawn.maxY() : window->bounds().height() - drawn.minY();
            auto before = view->transform();
            auto during = before.concat(cg::AffineTransform::translation(0, dy));
            view->setTransform(during);
            slid.push_back({ std::move(view), before, during });
        };
        for (auto& controller : turning) {
            slide(controller->rotatingHeaderView(), true);
            slide(controller->rotatingFooterView(), false);
        }
        if (slid.empty())
            return;
        ns::Timer::scheduled(duration, ns::Timer::Repeats::No, [slid = std::move(slid)](ns::Timer&) {
            // Back where the layout for the new orientation put them, unless someone moved them meanwhile.
            for (auto& s : slid) {
                if (s.view->transform() == s.during)
                    s.view->setTransform(s.before);
            }
        });
    }
} // namespace

std::vector<std::shared_ptr<ViewController>> ViewController::shownControllers()
{
    // This controller, its children, and what any of them presented (a page deep in a stack may
    // present an editor), each found after the controller that shows it.
    std::vector<std::shared_ptr<ViewController>> shown { shared_from_this() };
    // Goes by index because the list grows while it is walked, which would invalidate iterators. A
    // root with children A and B that presents P yields root, A, B, P, and then whatever those
    // three show.
    for (size_t i = 0; i < shown.size(); ++i) {
        for (auto& child : shown[i]->appearanceChildren())
            shown.push_back(child);
        if (auto& presented = shown[i]->m_presented)
            shown.push_back(presented);
    }
    return shown;
}

bool ViewController::allowsInterfaceOrientation(
    const std::vector<std::shared_ptr<ViewController>>& shown, InterfaceOrientation orientation)
{
    // The topmost presented controller that fills the screen is the one seen, so it decides; a
    // sheet that leaves the screen around it visible lets the controller under it decide.
    ViewController* deciding = this;
    // Each match replaces the one before, so the last in the list decides; a presented controller
    // comes after its presenter there. With no match the receiver decides for itself.
    for (auto& controller : shown) {
        auto& view = controller->m_view;
        auto window = view ? view->window() : nullptr;
        if (controller->presentingViewController() && window && view->frame() == window->bounds())
            deciding = controller.get();
    }
    return deciding->shouldAutorotate()
        && (deciding->supportedInterfaceOrientations() & maskForOrientation(orientation))
        && deciding->shouldAutorotateToInterfaceOrientation(orientation);
}

// Turns the controllers alone: with no resize step, the window's size and the status bar's
// orientation are left as they are.
bool ViewController::rotateToInterfaceOrientation(InterfaceOrientation orientation, double duration)
{
    return rotate(orientation, duration, {});
}

// Asks permission before changing anything, so a refusal has no side effects; turning to the
// current orientation also returns false. The callbacks go out in three rounds, each finished for
// all controllers before the next begins.
bool ViewController::rotate(InterfaceOrientation orientation, double duration, const std::function<void()>& resize)
{
    if (orientation == m_orientation)
        return false;
    auto keep = shared_from_this();
    // Taken once and held strongly, so the same controllers get all three rounds even if a
    // callback changes the hierarchy.
    auto shown = shownControllers();
    if (!allowsInterfaceOrientation(shown, orientation))
        return false;
    InterfaceOrientation old = m_orientation;
    for (auto& controller : shown)
        controller->willRotateToInterfaceOrientation(orientation, duration);
    // The screen takes its turned size between the two calls, so what the controllers lay out as
    // the turn animates is laid out in the size it will keep.
    if (resize)
        resize();
    // Comes after the resize, so the distances are measured against the window's turned size.
    if (duration > 0)
        slideBarsOffDuringTurn(shown, duration);
    for (auto& controller : shown) {
        controller->m_orientation = orientation;
        controller->willAnimateRotationToInterfaceOrientation(orientation, duration);
    }
    for (auto& controller : shown)
        controller->didRotateFromInterfaceOrientation(old);
    return true;
}

bool ViewController::turnInterface(
    const std::shared_ptr<Window>& window, InterfaceOrientation orientation, double duration)
{
    auto root = window ? rootViewController(window.get()) : nullptr;
    bool turned = root && root->rotate(orientation, duration, [&] {
        auto& application = Application::sharedApplication();
        // Read before the next line overwrites it. The size is swapped just between portrait and
        // landscape: 320 by 480 becomes 480 by 320, while a turn from one landscape to the other
        // keeps the size.
        bool wasLandscape = isLandscape(application.statusBarOrientation());
        application.setStatusBarOrientation(orientation);
        if (wasLandscape != isLandscape(orientation)) {
            // The screen is seen the other way round: the window takes the turned size.
            auto size = window->bounds().size;
            window->setFrame({ 0, 0, size.height, size.width });
            root->view()->setFrame(window->bounds());
        }
    });
    if (!turned)
        return false;
    // Posted after the whole turn, so observers find the new orientation and window size in place.
    // A refused turn posts nothing.
    auto& center = ns::NotificationCenter::defaultCenter();
    center.post(UIApplicationDidChangeStatusBarOrientationNotification);
    center.post(UIApplicationDidChangeStatusBarFrameNotification);
    return true;
}

void ViewController::turnToAnAllowedOrientation(const std::shared_ptr<Window>& window)
{
    auto root = window ? rootViewController(window.get()) : nullptr;
    if (!root)
        return;
    auto shown = root->shownControllers();
    if (root->allowsInterfaceOrientation(shown, root->interfaceOrientation()))
        return;
    // The first allowed orientation in this order wins, and if none is allowed the interface stays
    // as it is. The zero duration means the bars are not slid off.
    for (auto orientation : { InterfaceOrientation::Portrait, InterfaceOrientation::LandscapeLeft,
             InterfaceOrientation::LandscapeRight, InterfaceOrientation::PortraitUpsideDown }) {
        if (root->allowsInterfaceOrientation(shown, orientation)) {
            turnInterface(window, orientation, 0);
            return;
        }
    }
}

} // namespace ui
