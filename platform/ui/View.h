#pragma once

#include "cg/Color.h"
#include "cg/Geometry.h"
#include "ui/Animation.h"
#include "ui/Responder.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cg {
class Context;
}

namespace ui {

class Layer;
class Window;
class ViewController;

enum AutoresizingMask : unsigned {
    AutoresizingNone = 0,
    AutoresizingFlexibleLeftMargin = 1 << 0,
    AutoresizingFlexibleWidth = 1 << 1,
    AutoresizingFlexibleRightMargin = 1 << 2,
    AutoresizingFlexibleTopMargin = 1 << 3,
    AutoresizingFlexibleHeight = 1 << 4,
    AutoresizingFlexibleBottomMargin = 1 << 5,
};

enum AnimationOptions : unsigned {
    AnimationOptionAllowUserInteraction = 1 << 1,
    AnimationOptionBeginFromCurrentState = 1 << 2,
    AnimationOptionCurveEaseInOut = 0 << 16,
    AnimationOptionCurveEaseIn = 1 << 16,
    AnimationOptionCurveEaseOut = 2 << 16,
    AnimationOptionCurveLinear = 3 << 16,
};

// A rectangle of the screen that draws itself, lays out its subviews and takes touches.
//
// Geometry lives in the view's layer: `frame` is derived from `center` (the layer's position),
// `bounds` and `transform`; changing the bounds' size resizes the subviews by their autoresizing
// masks and asks for a layout pass. Coordinate conversion goes through every transform on the way.
//
// Passes: setNeedsLayout() marks the view; layoutIfNeeded() runs layoutSubviews() on marked views
// down the tree (rendering does it too). setNeedsDisplay() marks it for drawing; drawRect() is
// called whenever the view's layer is rendered.
//
// Block animations (animate()) run their block at once, so model values (frame, alpha, ...) are
// final straight away; each change becomes a keyed animation on the layer, and the completion runs
// when the virtual clock passes the end (finished), or after the view's animations are removed
// (not finished; removing a view from its superview removes them).
//
// Views are made with create() and shared; the superview is a weak back-pointer. Main thread only.
class View : public Responder, public std::enable_shared_from_this<View> {
public:
    static std::shared_ptr<View> create(const cg::Rect& frame = {});
    ~View() override;

    // Geometry.
    cg::Rect frame() const;
    virtual void setFrame(const cg::Rect&);
    cg::Rect bounds() const;
    virtual void setBounds(const cg::Rect&);
    cg::Point center() const;
    void setCenter(cg::Point);
    cg::AffineTransform transform() const;
    void setTransform(const cg::AffineTransform&);

    // State.
    double alpha() const;
    void setAlpha(double);
    bool isHidden() const;
    void setHidden(bool);
    bool clipsToBounds() const;
    void setClipsToBounds(bool);
    const cg::Color& backgroundColor() const;
    void setBackgroundColor(const cg::Color&);
    int tag() const { return m_tag; }
    void setTag(int tag) { m_tag = tag; }
    // What assistive technology reads for the view; the runner's taps find views by it too.
    const std::string& accessibilityLabel() const { return m_accessibilityLabel; }
    void setAccessibilityLabel(std::string label) { m_accessibilityLabel = std::move(label); }
    bool isUserInteractionEnabled() const { return m_userInteractionEnabled; }
    void setUserInteractionEnabled(bool enabled) { m_userInteractionEnabled = enabled; }
    bool isExclusiveTouch() const { return m_exclusiveTouch; }
    void setExclusiveTouch(bool exclusive) { m_exclusiveTouch = exclusive; }
    unsigned autoresizingMask() const { return m_autoresizingMask; }
    void setAutoresizingMask(unsigned mask) { m_autoresizingMask = mask; }
    bool autoresizesSubviews() const { return m_autoresizesSubviews; }
    void setAutoresizesSubviews(bool resizes) { m_autoresizesSubviews = resizes; }
    const std::shared_ptr<Layer>& layer() const { return m_layer; }

    // Hierarchy.
    std::shared_ptr<View> superview() const { return m_superview.lock(); }
    const std::vector<std::shared_ptr<View>>& subviews() const { return m_subviews; }
    std::shared_ptr<Window> window() const;
    void addSubview(const std::shared_ptr<View>&);
    void insertSubview(const std::shared_ptr<View>&, size_t index);
    void insertSubviewBelow(const std::shared_ptr<View>&, const View* sibling);
    void insertSubviewAbove(const std::shared_ptr<View>&, const View* sibling);
    void bringSubviewToFront(const View*);
    void sendSubviewToBack(const View*);
    void removeFromSuperview();
    // Makes `views` the subviews, in that order, in one pass over both lists: a view left out leaves
    // as by removeFromSuperview(), a new one comes as by addSubview(), and each layer takes its
    // view's place (standalone sublayers keep theirs among the views' layers). Moving or removing
    // views one at a time costs a pass over the subviews for each view. Empty entries, repeats and
    // views that cannot be subviews here are passed over.
    void arrangeSubviews(std::vector<std::shared_ptr<View>> views);
    bool isDescendantOfView(const View*) const;
    // This view or the first descendant (depth first, in subview order) with the tag.
    std::shared_ptr<View> viewWithTag(int tag);

    // Layout and display.
    void setNeedsLayout();
    bool needsLayout() const { return m_needsLayout; }
    void layoutIfNeeded();
    virtual void layoutSubviews() { }
    void setNeedsDisplay();
    // A view whose drawing follows the clock (a spinning indicator) is drawn again every time its
    // window is displayed while this is on.
    void setRedrawsOnEveryDisplay(bool);
    bool needsDisplay() const { return m_needsDisplay; }
    // Draws the view's content in its bounds' coordinates; the default draws nothing.
    virtual void drawRect(cg::Context&, const cg::Rect&) { }
    virtual cg::Size sizeThatFits(cg::Size) const { return bounds().size; }
    void sizeToFit();

    // Hierarchy hooks.
    virtual void willMoveToSuperview(View*) { }
    virtual void didMoveToSuperview() { }
    virtual void willMoveToWindow(Window*) { }
    virtual void didMoveToWindow() { }
    virtual void didAddSubview(View*) { }
    virtual void willRemoveSubview(View*) { }

    // Coordinates. A null view stands for the window's coordinates.
    cg::Point convertPoint(cg::Point, const View* toView) const;
    cg::Point convertPointFrom(cg::Point, const View* fromView) const;
    cg::Rect convertRect(const cg::Rect&, const View* toView) const;
    cg::Rect convertRectFrom(const cg::Rect&, const View* fromView) const;
    // Maps this view's bounds coordinates to the coordinates of the root of its tree.
    cg::AffineTransform transformToRoot() const;

    // Touches: the deepest visible, interactive view under the point, in this view's coordinates.
    virtual std::shared_ptr<View> hitTest(cg::Point, Event*);
    virtual bool pointInside(cg::Point, Event*) const;
    Responder* nextResponder() const override;

    // Block animations.
    static void animate(double duration, double delay, unsigned options, const std::function<void()>& animations,
        std::function<void(bool finished)> completion = {});
    static void animate(
        double duration, const std::function<void()>& animations, std::function<void(bool finished)> completion = {});
    // Named animations: properties changed between begin and commit animate together, and the
    // did-stop callback hears the name, whether they finished, and the context.
    using DidStop = std::function<void(const std::string& name, bool finished, void* context)>;
    static void beginAnimations(const std::string& name, void* context = nullptr);
    static void setAnimationDuration(double);
    static void setAnimationDelay(double);
    static void setAnimationCurve(AnimationCurve);
    static void setAnimationDidStop(DidStop);
    static void commitAnimations();
    // With animations disabled, changes are not animated and completions run on the next turn.
    static void setAnimationsEnabled(bool);
    static bool areAnimationsEnabled();

    // Renders the view's layer tree (this view at the context's origin).
    void renderInContext(cg::Context&);

    // "<ClassName: frame = (x y; w h); tag = n>" lines, indented by depth, for the runner's tree
    // printout and test failures.
    virtual std::string className() const { return "UIView"; }
    std::string recursiveDescription() const;

protected:
    explicit View(const cg::Rect& frame);
    explicit View(std::shared_ptr<Layer>, const cg::Rect& frame);
    // Subclasses whose construction needs shared_from_this() finish it here (create() calls it).
    virtual void didCreate() { }
    // Makes a view of a subclass (which befriends View so that its constructor may stay protected).
    template <typename T, typename... Args> static std::shared_ptr<T> make(Args&&... args)
    {
        auto view = std::shared_ptr<T>(new T(std::forward<Args>(args)...));
        view->didCreate();
        return view;
    }

private:
    friend class Layer;
    friend class Window;
    friend class ViewController;
    void drawLayerContent(cg::Context&);
    static void noteLayoutBelow(View*);
    static void markViewsRedrawnOnEveryDisplay(const Window*);
    void resizeSubviews(cg::Size oldSize);
    void autoresize(cg::Size oldSuperSize, cg::Size newSuperSize);
    void moveToWindow(Window*);
    void describe(std::string&, int depth) const;

    std::shared_ptr<Layer> m_layer;
    std::weak_ptr<View> m_superview;
    // The controller whose own view this is: next in the responder chain before the superview.
    std::weak_ptr<ViewController> m_viewController;
    std::vector<std::shared_ptr<View>> m_subviews;
    int m_tag { 0 };
    std::string m_accessibilityLabel;
    bool m_userInteractionEnabled { true };
    bool m_exclusiveTouch { false };
    unsigned m_autoresizingMask { AutoresizingNone };
    bool m_autoresizesSubviews { true };
    bool m_needsLayout { true };
    // A view below this one is marked for layout.
    bool m_subtreeNeedsLayout { false };
    bool m_needsDisplay { true };
    Window* m_window { nullptr };
};

} // namespace ui
