/*
 * Keeps a tree of views in step with a matching tree of layers: geometry, opacity and visibility
 * live in the layer, while the view adds the parent links, window, layout marks, hit testing and
 * animation blocks. A change to the tree calls the "will" hooks, passes the window down the
 * subtree, updates both trees, then calls the "did" hooks for the new parent. Layout marks climb
 * towards the root and layoutIfNeeded() follows them back down. Coordinates are converted by
 * chaining layer transforms through the root. Animation groups sit on a stack, so each
 * beginAnimations() needs its commitAnimations(). Responder's default handlers pass events up the
 * chain.
 */
#include "ui/View.h"

#include "cg/Context.h"
#include "ns/Format.h"
#include "ns/RunLoop.h"
#include "ui/AnimationGroup.h"
#include "ui/Layer.h"
#include "ui/UIThread.h"
#include "ui/ViewController.h"
#include "ui/Window.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace ui {

namespace {

    // Read when a duration is set, so switching it affects animations set up afterwards and leaves
    // the durations already stored.
    bool s_animationsEnabled = true;

    // One open beginAnimations() block. Its didStop callback waits here and is joined to the group
    // at the commit.
    struct NamedAnimation {
        std::string name;
        void* context { nullptr };
        View::DidStop didStop;
        std::shared_ptr<detail::AnimationGroup> group;
    };

    // The last entry belongs to the innermost open block, so blocks can nest.
    std::vector<NamedAnimation>& namedAnimations()
    {
        static std::vector<NamedAnimation> s_stack;
        return s_stack;
    }

    // Shares `delta` among the flexible parts of one axis in proportion to their sizes (equally when
    // they are all zero), as the platform's autoresizing does.
    void distribute(
        double delta, bool flexFirst, double& first, bool flexMiddle, double& middle, bool flexLast, double last)
    {
        // A fixed part counts as 0 and so takes no share. With delta 100, a flexible first part of
        // 20, a flexible middle of 60 and a fixed last part, the total is 80: the first grows by
        // 25 and the middle by 75.
        double sizes[3] = { flexFirst ? first : 0, flexMiddle ? middle : 0, flexLast ? last : 0 };
        int count = int(flexFirst) + int(flexMiddle) + int(flexLast);
        if (count == 0)
            return;
        double total = sizes[0] + sizes[1] + sizes[2];
        auto share = [&](int i, bool flexible) {
            if (!flexible)
                return 0.0;
            return total > 0 ? delta * sizes[i] / total : delta / count;
        };
        // The last part's share is not stored: it is the space left over once the first two have
        // grown, so its flexibility matters just through the total.
        first += share(0, flexFirst);
        middle += share(1, flexMiddle);
    }

} // namespace

std::shared_ptr<View> View::create(const cg::Rect& frame) { return make<View>(frame); }

View::View(const cg::Rect& frame)
    : View(Layer::create(), frame)
{
}

// The layer points back to its view with a plain pointer, which the destructor has to clear.
View::View(std::shared_ptr<Layer> layer, const cg::Rect& frame)
    : m_layer(std::move(layer))
{
    UI_ASSERT_MAIN_THREAD();
    m_layer->m_delegateView = this;
    m_layer->setFrame(frame);
}

View::~View()
{
    // Someone else may still hold the layer, and it must not call back into a view that is gone.
    m_layer->m_delegateView = nullptr;
    // The views this one held are in no window now: none of them may keep pointing at a window
    // that is going (this one, or the one above it).
    auto leaveWindow = [](auto& self, View& view) -> void {
        view.m_window = nullptr;
        for (auto& subview : view.m_subviews)
            self(self, *subview);
    };
    // Subviews held elsewhere outlive this view, so they lose their parent and, through their
    // whole subtree, their window. No hooks are called here.
    for (auto& subview : m_subviews) {
        subview->m_superview.reset();
        leaveWindow(leaveWindow, *subview);
    }
}

cg::Rect View::frame() const { return m_layer->frame(); }

void View::setFrame(const cg::Rect& frame)
{
    UI_ASSERT_MAIN_THREAD();
    // Read before the change, because autoresizing needs the old size. A frame that just moves
    // leaves the bounds size alone, so subviews are neither resized nor laid out.
    cg::Size old = m_layer->bounds().size;
    m_layer->setFrame(frame);
    if (m_layer->bounds().size != old) {
        resizeSubviews(old);
        setNeedsLayout();
    }
}

cg::Rect View::bounds() const { return m_layer->bounds(); }

void View::setBounds(const cg::Rect& bounds)
{
    UI_ASSERT_MAIN_THREAD();
    // A change of the origin alone shifts the content without resizing the subviews or asking for
    // layout.
    cg::Size old = m_layer->bounds().size;
    m_layer->setBounds(bounds);
    if (bounds.size != old) {
        resizeSubviews(old);
        setNeedsLayout();
    }
}

cg::Point View::center() const { return m_layer->position(); }
void View::setCenter(cg::Point center) { m_layer->setPosition(center); }
cg::AffineTransform View::transform() const { return m_layer->affineTransform(); }
void View::setTransform(const cg::AffineTransform& transform) { m_layer->setAffineTransform(transform); }
double View::alpha() const { return m_layer->opacity(); }
void View::setAlpha(double alpha) { m_layer->setOpacity(alpha); }
bool View::isHidden() const { return m_layer->isHidden(); }
void View::setHidden(bool hidden) { m_layer->setHidden(hidden); }
bool View::clipsToBounds() const { return m_layer->masksToBounds(); }
void View::setClipsToBounds(bool clips) { m_layer->setMasksToBounds(clips); }
const cg::Color& View::backgroundColor() const { return m_layer->backgroundColor(); }

void View::setBackgroundColor(const cg::Color& color)
{
    m_layer->setBackgroundColor(color);
    setNeedsDisplay();
}

// m_window is a plain pointer, reset when the view leaves its window or a view above it is
// destroyed; callers get an owning reference instead.
std::shared_ptr<Window> View::window() const
{
    if (!m_window)
        return nullptr;
    return std::static_pointer_cast<Window>(static_cast<View*>(m_window)->shared_from_this());
}

void View::addSubview(const std::shared_ptr<View>& view) { insertSubview(view, m_subviews.size()); }

// Handles three cases: a new place under the same parent, a move from another parent, and a view
// that had none. Just the last two call the hooks for joining a superview.
void View::insertSubview(const std::shared_ptr<View>& viewReference, size_t index)
{
    UI_ASSERT_MAIN_THREAD();
    // A copy: the caller's reference may be a slot of m_subviews, which changes below.
    std::shared_ptr<View> view = viewReference;
    // Adding an ancestor would close the parent chain into a ring, and loops that climb it, such
    // as isDescendantOfView(), would not end.
    if (!view || view.get() == this || isDescendantOfView(view.get()))
        return;
    auto oldSuperview = view->superview();
    if (oldSuperview.get() == this) {
        auto found = std::find(m_subviews.begin(), m_subviews.end(), view);
        // Taking the view out shifts later places down by one. In [A, B, C], inserting A at 2
        // becomes index 1 of [B, C] and gives [B, A, C], with A still before C as asked.
        if (size_t(found - m_subviews.begin()) < index)
            --index;
        m_subviews.erase(found);
    } else {
        view->willMoveToSuperview(this);
        if (oldSuperview) {
            oldSuperview->willRemoveSubview(view.get());
            std::erase(oldSuperview->m_subviews, view);
        }
        // A move between parents in the same window calls no window hooks.
        if (view->m_window != m_window)
            view->moveToWindow(m_window);
    }
    // Any index past the end means the front. It is cut down here because the hooks above may have
    // changed the list.
    index = std::min(index, m_subviews.size());
    // The layer goes below the layer of the subview it is inserted before, so standalone sublayers
    // keep their places.
    if (index < m_subviews.size())
        m_layer->insertSublayerBelow(view->m_layer, m_subviews[index]->m_layer.get());
    else
        m_layer->addSublayer(view->m_layer);
    m_subviews.insert(m_subviews.begin() + ptrdiff_t(index), view);
    view->m_superview = weak_from_this();
    // Marks made while the view was detached could not reach these ancestors. Without passing them
    // on, layoutIfNeeded() would skip this branch.
    if (view->m_needsLayout || view->m_subtreeNeedsLayout)
        noteLayoutBelow(this);
    if (oldSuperview.get() != this) {
        view->didMoveToSuperview();
        didAddSubview(view.get());
    }
    setNeedsDisplay();
}

// If `sibling` is not a subview here, the view goes to the back; insertSubviewAbove() puts it at
// the front instead.
void View::insertSubviewBelow(const std::shared_ptr<View>& view, const View* sibling)
{
    auto found = std::find_if(m_subviews.begin(), m_subviews.end(), [&](auto& v) { return v.get() == sibling; });
    insertSubview(view, found == m_subviews.end() ? 0 : size_t(found - m_subviews.begin()));
}

void View::insertSubviewAbove(const std::shared_ptr<View>& view, const View* sibling)
{
    auto found = std::find_if(m_subviews.begin(), m_subviews.end(), [&](auto& v) { return v.get() == sibling; });
    insertSubview(view, found == m_subviews.end() ? m_subviews.size() : size_t(found - m_subviews.begin()) + 1);
}

// The index is one too high once the view is taken out, and insertSubview() corrects it: A in [A,
// B, C] goes from 3 to 2 and ends up last.
void View::bringSubviewToFront(const View* view)
{
    auto found = std::find_if(m_subviews.begin(), m_subviews.end(), [&](auto& v) { return v.get() == view; });
    if (found != m_subviews.end())
        insertSubview(*found, m_subviews.size());
}

void View::sendSubviewToBack(const View* view)
{
    auto found = std::find_if(m_subviews.begin(), m_subviews.end(), [&](auto& v) { return v.get() == view; });
    if (found != m_subviews.end())
        insertSubview(*found, 0);
}

void View::removeFromSuperview()
{
    UI_ASSERT_MAIN_THREAD();
    auto parent = superview();
    if (!parent)
        return;
    // The parent's list may hold the last reference. Without this one the view would be destroyed
    // by the erase below, in the middle of its own method.
    auto keep = shared_from_this();
    // The "will" hooks run while the view is still in the parent's list and window, and
    // didMoveToSuperview() runs after both are gone.
    parent->willRemoveSubview(this);
    willMoveToSuperview(nullptr);
    if (m_window)
        moveToWindow(nullptr);
    m_layer->removeFromSuperlayer();
    // A view that leaves the tree stops its animations; their completions hear "not finished".
    m_layer->removeAllAnimationsInTree();
    std::erase(parent->m_subviews, keep);
    m_superview.reset();
    didMoveToSuperview();
    parent->setNeedsDisplay();
}

// Makes `views` the whole list of subviews in one pass. Views that stay are reordered without
// hooks; those that leave or come hear what removeFromSuperview() and insertSubview() would tell
// them. The sublayers are rebuilt once instead of once per view.
void View::arrangeSubviews(std::vector<std::shared_ptr<View>> views)
{
    UI_ASSERT_MAIN_THREAD();
    std::unordered_set<const View*> wanted;
    std::vector<std::shared_ptr<View>> order;
    order.reserve(views.size());
    for (auto& view : views) {
        // Leaves out what insertSubview() would refuse, and repeats: [A, B, A] becomes [A, B], the
        // first place counting.
        if (!view || view.get() == this || isDescendantOfView(view.get()) || !wanted.insert(view.get()).second)
            continue;
        order.push_back(std::move(view));
    }
    // The same views in the same order cost no hooks, layout or redraw.
    if (order == m_subviews)
        return;
    // A hook below may drop the last outside reference to this view.
    auto keepAlive = shared_from_this();

    // The places of the views' layers among this layer's sublayers, and which layers are views'.
    std::unordered_set<const Layer*> viewLayers;
    for (auto& subview : m_subviews)
        viewLayers.insert(subview->m_layer.get());
    for (auto& view : order)
        viewLayers.insert(view->m_layer.get());

    // The views that leave, as removeFromSuperview() tells them.
    std::vector<std::shared_ptr<View>> leaving;
    // Collected before any hook runs, because a hook may change m_subviews while it is being
    // walked.
    for (auto& subview : m_subviews) {
        if (!wanted.contains(subview.get()))
            leaving.push_back(subview);
    }
    for (auto& view : leaving) {
        willRemoveSubview(view.get());
        view->willMoveToSuperview(nullptr);
        if (view->m_window)
            view->moveToWindow(nullptr);
    }

    // The views that come, from another superview or none.
    std::unordered_set<const View*> ours;
    for (auto& subview : m_subviews)
        ours.insert(subview.get());
    std::vector<View*> coming;
    for (auto& view : order) {
        if (ours.contains(view.get()))
            continue;
        coming.push_back(view.get());
        view->willMoveToSuperview(this);
        if (auto oldSuperview = view->superview()) {
            oldSuperview->willRemoveSubview(view.get());
            std::erase(oldSuperview->m_subviews, view);
            oldSuperview->setNeedsDisplay();
        }
        // The layer is unhooked from its old parent by hand, because the new sublayer list is
        // built below without addSublayer(). A layer already under this one stays, and the rebuild
        // gives it its place.
        if (auto oldLayer = view->m_layer->superlayer(); oldLayer && oldLayer != m_layer) {
            std::erase(oldLayer->m_sublayers, view->m_layer);
            oldLayer->noteRemoval(*view->m_layer);
            view->m_layer->m_superlayer.reset();
        }
        if (view->m_window != m_window)
            view->moveToWindow(m_window);
    }

    // The sublayers: each place of a view's layer takes the next layer of the new order, the
    // standalone ones stay, and layers beyond the places go on top.
    auto& sublayers = m_layer->m_sublayers;
    std::vector<std::shared_ptr<Layer>> arranged;
    arranged.reserve(sublayers.size() + order.size());
    size_t next = 0;
    // With sublayers [a, s, b], where s is standalone, and the new order b, c, a, the first place
    // takes b, s stays, the third takes c, and a goes on top: [b, s, c, a]. With fewer views than
    // places, the extra places disappear.
    for (auto& sublayer : sublayers) {
        if (!viewLayers.contains(sublayer.get()))
            arranged.push_back(sublayer);
        else if (next < order.size())
            arranged.push_back(order[next++]->m_layer);
    }
    for (; next < order.size(); ++next)
        arranged.push_back(order[next]->m_layer);
    for (auto& view : leaving) {
        auto& layer = *view->m_layer;
        layer.removeAllAnimationsInTree();
        // Checked because a hook may already have put the layer somewhere else.
        if (layer.superlayer() == m_layer) {
            m_layer->noteRemoval(layer);
            layer.m_superlayer.reset();
        }
    }
    // Just the layers whose place changed are linked again and marked for redraw, so an unchanged
    // start of the list costs nothing.
    for (size_t i = 0; i < arranged.size(); ++i) {
        if (i >= sublayers.size() || sublayers[i] != arranged[i]) {
            arranged[i]->m_superlayer = m_layer;
            arranged[i]->m_needsRedraw = true;
        }
    }
    sublayers = std::move(arranged);
    m_layer->noteSubtreeChanged();

    // Up to here hooks have seen the old list; the "did" hooks below see the new one.
    m_subviews = std::move(order);
    for (auto& view : leaving) {
        view->m_superview.reset();
        view->didMoveToSuperview();
    }
    // Views that came may carry layout marks from before, which have to reach this view and its
    // ancestors.
    for (auto& view : m_subviews) {
        view->m_superview = weak_from_this();
        if (view->m_needsLayout || view->m_subtreeNeedsLayout)
            noteLayoutBelow(this);
    }
    for (auto* view : coming) {
        view->didMoveToSuperview();
        didAddSubview(view);
    }
    setNeedsDisplay();
}

// willMoveToWindow() runs from the parent down and didMoveToWindow() from the children up, so a
// view hears "did" after its subviews have their new window. The list is copied because a hook may
// add or remove subviews.
void View::moveToWindow(Window* window)
{
    willMoveToWindow(window);
    m_window = window;
    for (auto& subview : std::vector(m_subviews))
        subview->moveToWindow(window);
    didMoveToWindow();
}

// A view counts as its own descendant.
bool View::isDescendantOfView(const View* view) const
{
    for (const View* v = this; v; v = v->m_superview.lock().get()) {
        if (v == view)
            return true;
    }
    return false;
}

// Looks at this view first, then depth first from the back subview to the front, and stops at the
// first match.
std::shared_ptr<View> View::viewWithTag(int tag)
{
    if (m_tag == tag)
        return shared_from_this();
    for (auto& subview : m_subviews) {
        if (auto found = subview->viewWithTag(tag))
            return found;
    }
    return nullptr;
}

// Just marks; the work happens at the next layoutIfNeeded() on this view or one above it.
void View::setNeedsLayout()
{
    m_needsLayout = true;
    noteLayoutBelow(m_superview.lock().get());
}

// Stops at the first ancestor already marked, because the climb that marked it went on to those
// above. Repeated calls are therefore cheap.
void View::noteLayoutBelow(View* view)
{
    for (; view && !view->m_subtreeNeedsLayout; view = view->m_superview.lock().get())
        view->m_subtreeNeedsLayout = true;
}

void View::layoutIfNeeded()
{
    UI_ASSERT_MAIN_THREAD();
    // Only the branches with a view marked for layout are walked.
    if (!m_needsLayout && !m_subtreeNeedsLayout)
        return;
    // Both marks are cleared before layoutSubviews() runs, so a mark set during layout is kept and
    // not wiped out afterwards.
    m_subtreeNeedsLayout = false;
    if (m_needsLayout) {
        m_needsLayout = false;
        layoutSubviews();
    }
    // Runs after this view's own layout, so subviews lay out in the sizes it has just given them.
    // The copy allows them to change the list.
    for (auto& subview : std::vector(m_subviews))
        subview->layoutIfNeeded();
}

namespace {

    // The views drawn again on every display of their window.
    std::vector<std::weak_ptr<View>>& redrawnOnEveryDisplay()
    {
        static auto* views = new std::vector<std::weak_ptr<View>>;
        return *views;
    }

} // namespace

void View::setRedrawsOnEveryDisplay(bool redraws)
{
    UI_ASSERT_MAIN_THREAD();
    auto& views = redrawnOnEveryDisplay();
    // Removes this view's old entry and those of views that are gone, so a view is listed at most
    // once. The entries are weak and keep no view alive.
    std::erase_if(views, [this](auto& weak) {
        auto view = weak.lock();
        return !view || view.get() == this;
    });
    if (redraws)
        views.push_back(weak_from_this());
    setNeedsDisplay();
}

// Marks just the views in `window`; the others wait for their own window's display.
void View::markViewsRedrawnOnEveryDisplay(const Window* window)
{
    for (auto& weak : std::vector(redrawnOnEveryDisplay())) {
        if (auto view = weak.lock(); view && view->m_window == window)
            view->setNeedsDisplay();
    }
}

void View::setNeedsDisplay()
{
    m_needsDisplay = true;
    m_layer->setNeedsRedraw();
}

void View::sizeToFit()
{
    cg::Size size = sizeThatFits(bounds().size);
    cg::Rect f = frame();
    setFrame({ f.origin, size });
}

void View::drawLayerContent(cg::Context& context)
{
    // Cleared before drawing, so a setNeedsDisplay() made from drawRect() still counts for the
    // next round. The saved state keeps clips and colors set there from leaking out.
    m_needsDisplay = false;
    context.saveState();
    drawRect(context, bounds());
    context.restoreState();
}

// Called after the layer has its new bounds, so the old size comes from the caller.
void View::resizeSubviews(cg::Size oldSize)
{
    if (!m_autoresizesSubviews)
        return;
    cg::Size newSize = bounds().size;
    for (auto& subview : std::vector(m_subviews))
        subview->autoresize(oldSize, newSize);
}

// Splits each axis into margin, size and margin and shares out the parent's growth. With only the
// width flexible, a subview at x 10 and 300 wide in a parent that grows from 320 to 480 takes all
// 160 and becomes 460 wide, with 10 still free on the right. Its setFrame() passes the change on
// to its own subviews.
void View::autoresize(cg::Size oldSuper, cg::Size newSuper)
{
    if (m_autoresizingMask == AutoresizingNone)
        return;
    cg::Rect f = frame();
    double x = f.x(), w = f.width(), y = f.y(), h = f.height();
    unsigned m = m_autoresizingMask;
    distribute(newSuper.width - oldSuper.width, m & AutoresizingFlexibleLeftMargin, x, m & AutoresizingFlexibleWidth, w,
        m & AutoresizingFlexibleRightMargin, oldSuper.width - f.maxX());
    distribute(newSuper.height - oldSuper.height, m & AutoresizingFlexibleTopMargin, y, m & AutoresizingFlexibleHeight,
        h, m & AutoresizingFlexibleBottomMargin, oldSuper.height - f.maxY());
    setFrame({ x, y, w, h });
}

cg::AffineTransform View::transformToRoot() const
{
    cg::AffineTransform t;
    for (const View* v = this; v; v = v->m_superview.lock().get()) {
        if (!v->m_superview.lock())
            break; // the root's own placement is not part of its coordinates
        // The innermost transform applies first, then each parent's, which leads outwards to the
        // root.
        t = t.concat(v->m_layer->transformToSuperlayer());
    }
    return t;
}

namespace {
    const View* rootOf(const View* view)
    {
        while (auto parent = view->superview())
            view = parent.get();
        return view;
    }
    // A root window's coordinates map to the screen through its own frame; a detached tree's root is
    // taken to sit at the screen's origin.
    cg::AffineTransform toScreen(const View* view)
    {
        auto t = view->transformToRoot();
        const View* root = rootOf(view);
        if (dynamic_cast<const Window*>(root))
            t = t.concat(root->layer()->transformToSuperlayer());
        return t;
    }
} // namespace

// Goes up to the root and down again through the target's inverse; a null target stops at the
// root. Views in different trees meet in screen coordinates instead. For unscaled views at (10,
// 20) and (100, 0) of one window, point (5, 5) of the first is (15, 25) in the window and (-85,
// 25) in the second.
cg::Point View::convertPoint(cg::Point point, const View* toView) const
{
    if (!toView)
        return transformToRoot().apply(point);
    if (rootOf(this) == rootOf(toView))
        return transformToRoot().concat(toView->transformToRoot().inverted()).apply(point);
    return toScreen(this).concat(toScreen(toView).inverted()).apply(point);
}

// Null means that the point is in root coordinates; otherwise the other view does the conversion.
cg::Point View::convertPointFrom(cg::Point point, const View* fromView) const
{
    if (!fromView)
        return transformToRoot().inverted().apply(point);
    return fromView->convertPoint(point, this);
}

// Takes the same three routes as convertPoint().
cg::Rect View::convertRect(const cg::Rect& rect, const View* toView) const
{
    if (!toView)
        return transformToRoot().apply(rect);
    if (rootOf(this) == rootOf(toView))
        return transformToRoot().concat(toView->transformToRoot().inverted()).apply(rect);
    return toScreen(this).concat(toScreen(toView).inverted()).apply(rect);
}

cg::Rect View::convertRectFrom(const cg::Rect& rect, const View* fromView) const
{
    if (!fromView)
        return transformToRoot().inverted().apply(rect);
    return fromView->convertRect(rect, this);
}

std::shared_ptr<View> View::hitTest(cg::Point point, Event* event)
{
    // A view that is hidden, nearly transparent or closed to interaction takes its whole subtree
    // out of the search.
    if (isHidden() || !m_userInteractionEnabled || alpha() < 0.01)
        return nullptr;
    // Checked before the subviews, so the part of a subview that sticks out of this view is not
    // hit unless pointInside() is overridden to allow it.
    if (!pointInside(point, event))
        return nullptr;
    // Runs backwards because the last subview lies in front. The deepest hit wins, and this view
    // answers when no subview does.
    for (auto it = m_subviews.rbegin(); it != m_subviews.rend(); ++it) {
        auto subview = *it;
        if (auto hit = subview->hitTest(subview->convertPointFrom(point, this), event))
            return hit;
    }
    return shared_from_this();
}

bool View::pointInside(cg::Point point, Event*) const { return bounds().contains(point); }

// A controller's view hands events to its controller first; other views go straight to the
// superview.
Responder* View::nextResponder() const
{
    // The controller is kept by whoever shows it for as long as its view is on the screen.
    if (auto controller = m_viewController.lock())
        return controller.get();
    return m_superview.lock().get();
}

void View::renderInContext(cg::Context& context)
{
    // Layout comes first so that the layers are drawn with current frames.
    layoutIfNeeded();
    m_layer->renderInContext(context);
}

// The group is current just while `animations` runs, so the changes made inside it belong to this
// animation and later ones do not.
void View::animate(double duration, double delay, unsigned options, const std::function<void()>& animations,
    std::function<void(bool)> completion)
{
    UI_ASSERT_MAIN_THREAD();
    auto group = std::make_shared<detail::AnimationGroup>();
    // With animations switched off the duration and delay are 0, but the group and its completion
    // are still set up. Negative times also become 0.
    group->duration = s_animationsEnabled ? std::max(0.0, duration) : 0;
    group->delay = s_animationsEnabled ? std::max(0.0, delay) : 0;
    // The curve sits in bits 16 and 17 of the options: 2 << 16 gives curve 2, and other bits are
    // ignored.
    group->curve = AnimationCurve((options >> 16) & 3);
    group->completion = std::move(completion);
    detail::pushGroup(group);
    if (animations)
        animations();
    detail::popGroup();
}

void View::animate(double duration, const std::function<void()>& animations, std::function<void(bool)> completion)
{
    animate(duration, 0, 0, animations, std::move(completion));
}

// Opens a group that stays current until commitAnimations(). `context` is handed back to didStop
// as it is; nothing here owns or reads it.
void View::beginAnimations(const std::string& name, void* context)
{
    auto group = std::make_shared<detail::AnimationGroup>();
    namedAnimations().push_back({ name, context, {}, group });
    detail::pushGroup(group);
}

void View::setAnimationDuration(double duration)
{
    // Changes the innermost open group and does nothing when none is open.
    if (auto group = detail::currentGroup())
        group->duration = s_animationsEnabled ? std::max(0.0, duration) : 0;
}

void View::setAnimationDelay(double delay)
{
    if (auto group = detail::currentGroup())
        group->delay = std::max(0.0, delay);
}

void View::setAnimationCurve(AnimationCurve curve)
{
    if (auto group = detail::currentGroup())
        group->curve = curve;
}

// Kept in the block's entry, so it can be set at any time before the commit.
void View::setAnimationDidStop(DidStop didStop)
{
    if (!namedAnimations().empty())
        namedAnimations().back().didStop = std::move(didStop);
}

void View::commitAnimations()
{
    auto& stack = namedAnimations();
    // A commit without a begin is ignored, which keeps it from popping a group that belongs to
    // someone else.
    if (stack.empty())
        return;
    NamedAnimation named = std::move(stack.back());
    stack.pop_back();
    if (named.didStop) {
        // Captures copies, because `named` ends with this method while the animation may finish
        // later. It is set before popGroup() closes the group.
        named.group->completion = [name = named.name, context = named.context, didStop = named.didStop](
                                      bool finished) { didStop(name, finished, context); };
    }
    detail::popGroup();
}

void View::setAnimationsEnabled(bool enabled) { s_animationsEnabled = enabled; }
bool View::areAnimationsEnabled() { return s_animationsEnabled; }

std::string View::recursiveDescription() const
{
    std::string out;
    describe(out, 0);
    return out;
}

// Writes one line per view, three spaces deeper at each level, and names just the unusual
// properties: "<UITextField: frame = (10 20; 300 30); tag = 3>". A tag of 0 and an alpha of 1 are
// left out.
void View::describe(std::string& out, int depth) const
{
    cg::Rect f = frame();
    out += std::string(size_t(depth) * 3, ' ')
        + ns::format("<%@: frame = (%g %g; %g %g)", className(), f.x(), f.y(), f.width(), f.height());
    if (m_tag)
        out += ns::format("; tag = %d", m_tag);
    if (isHidden())
        out += "; hidden = YES";
    if (alpha() < 1)
        out += ns::format("; alpha = %g", alpha());
    out += ">\n";
    for (auto& subview : m_subviews)
        subview->describe(out, depth + 1);
}

// The default passes touches to the next responder until one overrides the method or the chain
// ends, where they are dropped. An override that does not call this one keeps the touches to
// itself.
void Responder::touchesBegan(const TouchSet& touches, Event& event)
{
    if (auto next = nextResponder())
        next->touchesBegan(touches, event);
}

void Responder::touchesMoved(const TouchSet& touches, Event& event)
{
    if (auto next = nextResponder())
        next->touchesMoved(touches, event);
}

void Responder::touchesEnded(const TouchSet& touches, Event& event)
{
    if (auto next = nextResponder())
        next->touchesEnded(touches, event);
}

void Responder::touchesCancelled(const TouchSet& touches, Event& event)
{
    if (auto next = nextResponder())
        next->touchesCancelled(touches, event);
}

// Motions climb the same chain as touches, under the same rule.
void Responder::motionBegan(EventSubtype motion, Event& event)
{
    if (auto next = nextResponder())
        next->motionBegan(motion, event);
}

void Responder::motionEnded(EventSubtype motion, Event& event)
{
    if (auto next = nextResponder())
        next->motionEnded(motion, event);
}

void Responder::motionCancelled(EventSubtype motion, Event& event)
{
    if (auto next = nextResponder())
        next->motionCancelled(motion, event);
}

} // namespace ui
