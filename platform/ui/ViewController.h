#pragma once

#include "ui/BarItems.h"
#include "ui/InterfaceOrientation.h"
#include "ui/View.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ui {

class Window;
class NavigationController;
class TabBarController;
class ScreenEdgePanGestureRecognizer;

enum InterfaceOrientationMask : unsigned {
    InterfaceOrientationMaskPortrait = 1 << 1,
    InterfaceOrientationMaskPortraitUpsideDown = 1 << 2,
    InterfaceOrientationMaskLandscapeLeft = 1 << 4,
    InterfaceOrientationMaskLandscapeRight = 1 << 3,
    InterfaceOrientationMaskLandscape = (1 << 3) | (1 << 4),
    InterfaceOrientationMaskAll = (1 << 1) | (1 << 2) | (1 << 3) | (1 << 4),
    InterfaceOrientationMaskAllButUpsideDown = (1 << 1) | (1 << 3) | (1 << 4),
};
unsigned maskForOrientation(InterfaceOrientation);

enum class ModalPresentationStyle { FullScreen = 0, PageSheet = 1, FormSheet = 2, CurrentContext = 3 };

// Owns a view (made on first use by loadView(), then viewDidLoad()) and hears when it appears and
// disappears. Containers forward the appearance callbacks to the children they show.
//
// Transitions (push, pop, present, dismiss) call the will- callbacks at once and the did- callbacks
// when the transition ends: at once when not animated, after TransitionDuration on the clock
// otherwise. Controllers are made with create<T>() and shared.
class ViewController : public Responder, public std::enable_shared_from_this<ViewController> {
public:
    template <typename T = ViewController, typename... Args> static std::shared_ptr<T> create(Args&&... args)
    {
        auto controller = std::make_shared<T>(std::forward<Args>(args)...);
        static_cast<ViewController&>(*controller).didCreate();
        return controller;
    }
    ViewController() = default;
    ~ViewController() override;
    ViewController(const ViewController&) = delete;
    ViewController& operator=(const ViewController&) = delete;

    const std::shared_ptr<View>& view();
    bool isViewLoaded() const { return m_view != nullptr; }

    // What the controller does not handle goes on to the view its own view lies in.
    Responder* nextResponder() const override { return m_view ? m_view->superview().get() : nullptr; }
    // A controller that answers YES may become the first responder, which the device's motions
    // (a shake) go to while no text field is being edited.
    virtual bool canBecomeFirstResponder() { return false; }
    bool becomeFirstResponder();
    void resignFirstResponder();
    bool isFirstResponder() const;
    // The controller that became first responder, while its view is on a window; nothing otherwise.
    static std::shared_ptr<ViewController> firstResponder();

    void setView(std::shared_ptr<View>);

    const std::string& title() const { return m_title; }
    void setTitle(std::string);
    NavigationItem& navigationItem();
    const std::shared_ptr<NavigationItem>& navigationItemPointer();
    bool hidesBottomBarWhenPushed() const { return m_hidesBottomBarWhenPushed; }
    void setHidesBottomBarWhenPushed(bool hides) { m_hidesBottomBarWhenPushed = hides; }
    bool wantsFullScreenLayout() const { return m_wantsFullScreenLayout; }
    void setWantsFullScreenLayout(bool wants) { m_wantsFullScreenLayout = wants; }
    ModalPresentationStyle modalPresentationStyle() const { return m_modalPresentationStyle; }
    void setModalPresentationStyle(ModalPresentationStyle style) { m_modalPresentationStyle = style; }
    cg::Size contentSizeForViewInPopover() const { return m_popoverSize; }
    void setContentSizeForViewInPopover(cg::Size size) { m_popoverSize = size; }

    // Hierarchy.
    std::shared_ptr<ViewController> parentViewController() const { return m_parent.lock(); }
    const std::vector<std::shared_ptr<ViewController>>& childViewControllers() const { return m_children; }
    void addChildViewController(const std::shared_ptr<ViewController>&);
    void removeFromParentViewController();
    NavigationController* navigationController() const;
    TabBarController* tabBarController() const;

    // Modal presentation.
    void presentViewController(
        const std::shared_ptr<ViewController>&, bool animated, std::function<void()> completion = {});
    // Dismisses what this controller presented (or, when it presented nothing, itself).
    void dismissViewController(bool animated, std::function<void()> completion = {});
    std::shared_ptr<ViewController> presentedViewController() const { return m_presented; }
    std::shared_ptr<ViewController> presentingViewController() const { return m_presenting.lock(); }

    // Appearance, in the platform's order; containers forward them to appearanceChildren().
    bool isAppeared() const { return m_appearance == Appearance::Appeared; }
    void beginAppearanceTransition(bool appearing, bool animated);
    void endAppearanceTransition();

    // Rotation.
    InterfaceOrientation interfaceOrientation() const { return m_orientation; }
    virtual bool shouldAutorotateToInterfaceOrientation(InterfaceOrientation o)
    {
        return o == InterfaceOrientation::Portrait;
    }
    virtual bool shouldAutorotate() { return true; }
    // The installed orientation rule's answer; portrait only while none is installed.
    virtual unsigned supportedInterfaceOrientations();
    // A process-wide answer for every controller that does not give its own, which the application
    // installs once at launch.
    using SupportedOrientationsRule = std::function<unsigned(ViewController&)>;
    static void installSupportedOrientationsRule(SupportedOrientationsRule);
    virtual void willRotateToInterfaceOrientation(InterfaceOrientation, double /*duration*/) { }
    virtual void willAnimateRotationToInterfaceOrientation(InterfaceOrientation, double /*duration*/) { }
    virtual void didRotateFromInterfaceOrientation(InterfaceOrientation) { }
    // The views along the top and the foot that take part in a turn: while a turn of some duration
    // runs they are slid off the screen, and they come back when it ends. None for a plain
    // controller.
    virtual std::shared_ptr<View> rotatingHeaderView() { return nullptr; }
    virtual std::shared_ptr<View> rotatingFooterView() { return nullptr; }
    // The device turned: when the controller allows it (or, while a controller it presented fills
    // the screen, the topmost such one), the rotation callbacks run (forwarded to the shown children
    // and the presented controllers) and the interface takes the orientation. Returns whether it
    // rotated.
    bool rotateToInterfaceOrientation(InterfaceOrientation, double duration = 0.3);
    // The interface of `window` turns as the system turns it when the device turns: its root
    // controller rotates (as above), the status bar follows, the window takes the turned size, and
    // the status bar's notifications are posted. Returns whether it turned.
    static bool turnInterface(const std::shared_ptr<Window>&, InterfaceOrientation, double duration = 0.3);
    // The interface of `window` turns to an orientation its controllers allow, when they do not
    // allow the one it has (a page that filled the screen and turned with the device has gone).
    static void turnToAnAllowedOrientation(const std::shared_ptr<Window>&);

    // Whether the keyboard stays up when a text field inside this controller, presented as a form
    // sheet, stops editing. A form sheet keeps it; any other presentation lets it go.
    virtual bool disablesAutomaticKeyboardDismissal()
    {
        return m_modalPresentationStyle == ModalPresentationStyle::FormSheet;
    }
    // The dimming behind a form sheet that this controller is presented in, while it is up.
    static constexpr double FormSheetDimmingAlpha = 0.4;
    static constexpr cg::Size FormSheetSize { 540, 620 };
    const std::shared_ptr<View>& formSheetDimmingView() const { return m_formSheetDimmingView; }
    // The presented controller whose form sheet (narrower than the window) holds the view, if any.
    static std::shared_ptr<ViewController> formSheetHolding(const View&);
    // The keyboard is coming up along the foot of the window (as the window is turned) or going: a
    // form sheet whose foot it would cover rises (no higher than below the status bar) so that as
    // much of it as can stays above the keyboard, and goes back to the middle of the window after.
    static void placeFormSheetsForKeyboard(bool keyboardShown, double duration);

    // Installs the controller's view as the window's content and makes it appear.
    static void setRootViewController(const std::shared_ptr<Window>&, const std::shared_ptr<ViewController>&);
    static std::shared_ptr<ViewController> rootViewController(const Window*);

    virtual std::string className() const { return "UIViewController"; }

    static constexpr double TransitionDuration = 0.35;

protected:
    // Construction steps that need shared_from_this() (create() calls it).
    virtual void didCreate() { }
    virtual void loadView();
    virtual void viewDidLoad() { }
    virtual void viewWillAppear(bool /*animated*/) { }
    virtual void viewDidAppear(bool /*animated*/) { }
    virtual void viewWillDisappear(bool /*animated*/) { }
    virtual void viewDidDisappear(bool /*animated*/) { }
    // The children a container shows, which hear its appearance callbacks.
    virtual std::vector<std::shared_ptr<ViewController>> appearanceChildren() const { return {}; }
    // Runs `then` when a transition ends.
    static void afterTransition(bool animated, std::function<void()> then);
    void setParent(const std::shared_ptr<ViewController>&);

private:
    enum class Appearance { Disappeared, Appearing, Appeared, Disappearing };
    // What a turn of this controller turns: itself, the children it shows and what any of them
    // presented.
    std::vector<std::shared_ptr<ViewController>> shownControllers();
    // Whether the controller seen of those (the topmost one presented over the whole screen, else
    // this one) lets the interface take the orientation.
    bool allowsInterfaceOrientation(const std::vector<std::shared_ptr<ViewController>>& shown, InterfaceOrientation);
    // Rotates as rotateToInterfaceOrientation() does, with `resize` run after the controllers
    // heard that the turn comes and before they lay out for it.
    bool rotate(InterfaceOrientation, double duration, const std::function<void()>& resize);

    std::shared_ptr<View> m_view;
    std::string m_title;
    std::shared_ptr<NavigationItem> m_navigationItem;
    bool m_hidesBottomBarWhenPushed { false };
    bool m_wantsFullScreenLayout { false };
    ModalPresentationStyle m_modalPresentationStyle { ModalPresentationStyle::FullScreen };
    cg::Size m_popoverSize { 320, 1100 };
    std::weak_ptr<ViewController> m_parent;
    std::vector<std::shared_ptr<ViewController>> m_children;
    std::shared_ptr<ViewController> m_presented;
    std::weak_ptr<ViewController> m_presenting;
    // Behind a form sheet that leaves the screen around it: dims the screen under the sheet and
    // takes the touches meant for it, while the sheet is up.
    std::shared_ptr<View> m_formSheetDimmingView;
    Appearance m_appearance { Appearance::Disappeared };
    bool m_animatedTransition { false };
    InterfaceOrientation m_orientation { InterfaceOrientation::Portrait };
};

// A stack of controllers under a navigation bar.
class NavigationController : public ViewController {
public:
    using BarFactory = std::function<std::shared_ptr<NavigationBar>()>;
    explicit NavigationController(std::shared_ptr<ViewController> root = nullptr, BarFactory = {});

    const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return childViewControllers(); }
    void setViewControllers(std::vector<std::shared_ptr<ViewController>>, bool animated);
    std::shared_ptr<ViewController> topViewController() const;
    // The top controller, or what it presents.
    std::shared_ptr<ViewController> visibleViewController() const;
    void pushViewController(const std::shared_ptr<ViewController>&, bool animated);
    std::shared_ptr<ViewController> popViewController(bool animated);
    std::vector<std::shared_ptr<ViewController>> popToRootViewController(bool animated);
    std::vector<std::shared_ptr<ViewController>> popToViewController(const ViewController*, bool animated);

    const std::shared_ptr<NavigationBar>& navigationBar();
    // A stack turns as its top controller allows.
    bool shouldAutorotateToInterfaceOrientation(InterfaceOrientation) override;
    // The shown bar takes part in turns, unless a process-wide rule answers for every stack.
    std::shared_ptr<View> rotatingHeaderView() override;
    using RotatingViewRule = std::function<std::shared_ptr<View>(NavigationController&)>;
    static void installRotatingHeaderViewRule(RotatingViewRule);
    // A stack in a form sheet keeps the keyboard as any form sheet does, unless a process-wide rule
    // answers for every stack.
    bool disablesAutomaticKeyboardDismissal() override;
    using KeyboardDismissalRule = std::function<bool(NavigationController&)>;
    static void installKeyboardDismissalRule(KeyboardDismissalRule);
    // The swipe from the window's left edge that pops the top controller. The top view follows the
    // finger; it pops once the finger is lifted past half the container's width or while it flicks
    // right, and slides back otherwise. It never begins with the root alone on the stack, nor when
    // its delegate refuses.
    const std::shared_ptr<ScreenEdgePanGestureRecognizer>& interactivePopGestureRecognizer();
    static constexpr double InteractivePopFlickSpeed = 500; // points per second
    // Told when a push or pop has shown a controller on a stack that is on screen, once the
    // transition has ended.
    using DidShowHandler = std::function<void(NavigationController&, ViewController& shown)>;
    void setDidShowViewController(DidShowHandler handler) { m_didShow = std::move(handler); }
    bool isNavigationBarHidden() const { return m_barHidden; }
    void setNavigationBarHidden(bool hidden, bool animated = false);

    std::string className() const override { return "UINavigationController"; }

protected:
    void loadView() override;
    std::vector<std::shared_ptr<ViewController>> appearanceChildren() const override;

private:
    friend class TabBarController;
    void transition(const std::shared_ptr<ViewController>& from, const std::shared_ptr<ViewController>& to,
        bool animated, std::vector<std::shared_ptr<ViewController>> removed);
    void layoutContent();
    void didCreate() override;
    void interactivePopMoved(ScreenEdgePanGestureRecognizer&);

    std::shared_ptr<ViewController> m_pendingRoot;
    std::shared_ptr<ScreenEdgePanGestureRecognizer> m_popGesture;
    BarFactory m_barFactory;
    DidShowHandler m_didShow;
    std::shared_ptr<NavigationBar> m_bar;
    std::shared_ptr<View> m_shown;
    bool m_barHidden { false };
};

class TabBarController;

// What a tab bar controller tells about tab changes.
class TabBarControllerDelegate {
public:
    virtual ~TabBarControllerDelegate() = default;
    virtual bool shouldSelectViewController(TabBarController&, ViewController&) { return true; }
    virtual void didSelectViewController(TabBarController&, ViewController&) { }
};

// Tabs of controllers over a tab bar, laid out at the height the bar asks for; a navigation
// controller's pushed controller that hides the bottom bar hides the tab bar, and so does the
// application. A hidden bar gives its room to the selected view.
class TabBarController : public ViewController {
public:
    using BarFactory = std::function<std::shared_ptr<TabBar>()>;
    explicit TabBarController(BarFactory factory = {})
        : m_barFactory(std::move(factory))
    {
    }

    const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return childViewControllers(); }
    void setViewControllers(std::vector<std::shared_ptr<ViewController>>);
    int selectedIndex() const { return m_selected; }
    void setSelectedIndex(int);
    std::shared_ptr<ViewController> selectedViewController() const;
    void setSelectedViewController(const ViewController*);
    // A user's tap on a tab: asks the delegate, selects, tells it.
    void tapTab(int index);
    const std::shared_ptr<TabBar>& tabBar();
    bool isTabBarHidden() const { return m_tabBarHidden; }
    void setTabBarHidden(bool);
    void setDelegate(std::weak_ptr<TabBarControllerDelegate> delegate) { m_delegate = std::move(delegate); }
    // Lays the tab bar and the selected view out again (navigation controllers call it on push/pop).
    void updateLayout();
    // The shown bar takes part in turns, unless a process-wide rule answers for every tab bar
    // controller.
    std::shared_ptr<View> rotatingFooterView() override;
    using RotatingViewRule = std::function<std::shared_ptr<View>(TabBarController&)>;
    static void installRotatingFooterViewRule(RotatingViewRule);

    std::string className() const override { return "UITabBarController"; }

protected:
    void loadView() override;
    std::vector<std::shared_ptr<ViewController>> appearanceChildren() const override;

private:
    BarFactory m_barFactory;
    std::shared_ptr<TabBar> m_tabBar;
    std::weak_ptr<TabBarControllerDelegate> m_delegate;
    int m_selected { -1 };
    bool m_tabBarHidden { false };
};

class PopoverController;
class PopoverControllerDelegate {
public:
    virtual ~PopoverControllerDelegate() = default;
    virtual bool shouldDismissPopover(PopoverController&) { return true; }
    virtual void didDismissPopover(PopoverController&) { }
};

enum PopoverArrowDirection : unsigned {
    PopoverArrowUp = 1,
    PopoverArrowDown = 2,
    PopoverArrowLeft = 4,
    PopoverArrowRight = 8,
    PopoverArrowAny = 15
};

// A controller shown in a floating panel over a window, next to a rectangle or a bar button.
class PopoverController {
public:
    explicit PopoverController(std::shared_ptr<ViewController> content);
    ~PopoverController();

    const std::shared_ptr<ViewController>& contentViewController() const { return m_content; }
    cg::Size popoverContentSize() const { return m_size; }
    void setPopoverContentSize(cg::Size size) { m_size = size; }
    bool isPopoverVisible() const { return m_visible; }
    void setDelegate(std::weak_ptr<PopoverControllerDelegate> delegate) { m_delegate = std::move(delegate); }
    // The panel's frame in the window while visible.
    cg::Rect frame() const { return m_frame; }

    void presentFromRect(const cg::Rect&, View* inView, unsigned arrows, bool animated);
    void presentFromBarButtonItem(const BarButtonItem&, unsigned arrows, bool animated);
    // The application's own dismissal: the delegate hears nothing.
    void dismiss(bool animated);
    // A tap outside the panel: asks the delegate, dismisses and tells it.
    void tapOutside();

private:
    void show(const cg::Rect& anchor, const std::shared_ptr<Window>&, bool animated);
    std::shared_ptr<ViewController> m_content;
    cg::Size m_size;
    cg::Rect m_frame;
    std::shared_ptr<View> m_panel;
    bool m_visible { false };
    std::weak_ptr<PopoverControllerDelegate> m_delegate;
};

} // namespace ui
