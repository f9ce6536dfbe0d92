/*
 * Moves a view's content by changing the origin of its bounds. The pan recognizer's action and the
 * drag simulator feed the same begin, drag and end calls. The end of a drag picks a resting offset
 * and hands it to a timed glide, which animated offset changes and the scroll to the top also use.
 * Drag and glide steps go through moveContentOffset, which tells the delegate. One glide is
 * described at a time by the m_glide fields and m_timer, and stopGlide clears that state before
 * other movement takes over. The keyboard's overlap enters the vertical limits, so the range of
 * offsets can change while text is edited.
 */
#include "ui/ScrollView.h"

#include "ns/Clock.h"
#include "ns/Timer.h"
#include "ui/GestureRecognizer.h"
#include "ui/Keyboard.h"
#include "ui/TextField.h"
#include "ui/Window.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace ui {

namespace {

    // Fraction of the velocity kept per millisecond while decelerating.
    constexpr double DecelerationRate = 0.998;
    // Seconds of flight per point/second of velocity: the integral of rate^ms over time.
    constexpr double Flight = DecelerationRate / (1 - DecelerationRate) / 1000;
    // Slower ends than this (points per second) stop where the finger left the content.
    constexpr double MinimumVelocity = 20;

    // Cubic ease-out for p from 0 to 1: fast at first, at rest at the end. Halfway through the
    // time, p = 0.5 gives 1 - 0.125 = 0.875 of the way. The slope at p = 0 is 3, which endDragging
    // relies on to match the finger's speed.
    double easeOut(double p) { return 1 - (1 - p) * (1 - p) * (1 - p); }

    // A pan that only begins along an axis its scroll view moves on, so that a vertical list
    // leaves sideways drags to what lies inside it (a switch) or around it.
    class ScrollViewPan final : public PanGestureRecognizer {
    public:
        explicit ScrollViewPan(std::weak_ptr<ScrollView> view)
            : m_scrollView(std::move(view))
        {
        }

    protected:
        // The base class hears the touch first, then the pan either gives up, when the view is
        // gone or scrolling is disabled, or begins without waiting for movement. Otherwise it
        // stays possible and touchMoved decides.
        void touchBegan(const Touch& touch) override
        {
            PanGestureRecognizer::touchBegan(touch);
            auto view = m_scrollView.lock();
            if (!view || !view->isScrollEnabled())
                fail();
            else if (view->isDecelerating())
                begin(); // a finger on moving content catches it: a drag from the start, kept from the content
        }
        void touchMoved(const Touch& touch) override
        {
            // The axis is judged only while the pan is still possible; once it has begun, a drag
            // may turn in another direction without being dropped.
            if (state() == GestureState::Possible) {
                cg::Point t = translation();
                auto view = m_scrollView.lock();
                // Below the hysteresis distance the direction is not yet clear, so nothing is
                // refused. This test comes before the base class sees the move, so that a drag
                // along the wrong axis fails instead of beginning.
                if (view && std::hypot(t.x, t.y) >= Hysteresis) {
                    // The larger movement names the axis and a tie counts as horizontal: (6, -9)
                    // is vertical, (8, 8) horizontal.
                    bool horizontal = std::abs(t.x) >= std::abs(t.y);
                    if (horizontal ? !view->scrollsHorizontally() : !view->scrollsVertically()) {
                        fail();
                        return;
                    }
                }
            }
            PanGestureRecognizer::touchMoved(touch);
        }

    private:
        std::weak_ptr<ScrollView> m_scrollView;
    };

} // namespace

std::shared_ptr<ScrollView> ScrollView::create(const cg::Rect& frame) { return make<ScrollView>(frame); }

ScrollView::ScrollView(const cg::Rect& frame)
    : View(frame)
{
    setClipsToBounds(true);
}

// The running timer is invalidated here, since dropping the view's own pointer to it need not stop
// it.
ScrollView::~ScrollView() { stopGlide(); }

// The recognizer is attached here and not in the constructor because shared_from_this() needs an
// object that a shared_ptr already owns.
void ScrollView::didCreate()
{
    View::didCreate();
    auto self = std::static_pointer_cast<ScrollView>(shared_from_this());
    m_pan = std::make_shared<ScrollViewPan>(self);
    // The view owns the pan and the pan owns this action, so a strong pointer in the capture would
    // keep both alive for ever.
    std::weak_ptr<ScrollView> weak = self;
    m_pan->setAction([weak](GestureRecognizer& recognizer) {
        auto view = weak.lock();
        if (!view)
            return;
        auto& pan = static_cast<PanGestureRecognizer&>(recognizer);
        switch (pan.state()) {
        case GestureState::Began:
            view->beginDragging();
            // Translations are totals since the touch began, while dragBy wants the change since
            // the last call. Storing the total here means that the distance moved before the pan
            // began is not scrolled, so the content does not jump.
            view->m_panTranslation = pan.translation();
            break;
        case GestureState::Changed: {
            cg::Point t = pan.translation();
            // Totals of 10 and then 25 points give a second move of 15.
            view->dragBy({ t.x - view->m_panTranslation.x, t.y - view->m_panTranslation.y });
            view->m_panTranslation = t;
            break;
        }
        case GestureState::Ended: {
            // The finger's velocity points against the offset's.
            cg::Point v = pan.velocity();
            view->endDragging({ -v.x, -v.y });
            break;
        }
        case GestureState::Cancelled:
            // A cancelled drag ends with no velocity, so the content does not fly on but still
            // comes back within its limits, or to the nearest page when paging.
            view->endDragging({});
            break;
        case GestureState::Possible:
        case GestureState::Failed:
            break;
        }
    });
    GestureRecognizer::add(self, m_pan);
}

namespace {

    // The scroll views that scrolled a field into sight above the keyboard, put back within their
    // content when it goes. Guards: nothing; main thread only, like the keyboard.
    std::vector<std::weak_ptr<ScrollView>> g_raisedForKeyboard;

} // namespace

// Zero unless the first responder lies inside this view and the keyboard is up in its window. The
// keyboard's top is converted to content coordinates, where bounds().maxY() also includes the
// scroll offset: at offset 100 with height 400, a keyboard top at 300 covers 500 - 300 = 200
// points. The clamp gives 0 for a keyboard wholly below the view and at most the view's height.
double ScrollView::keyboardOverlap() const
{
    if (!Keyboard::isVisible())
        return 0;
    auto* field = TextField::firstResponder();
    auto window = this->window();
    if (!field || !window || !field->isDescendantOfView(this))
        return 0;
    cg::Rect keyboard = Keyboard::frameInWindow(*window);
    if (keyboard.isEmpty())
        return 0;
    double top = convertPointFrom({ keyboard.minX(), keyboard.minY() }, nullptr).y;
    return std::clamp(bounds().maxY() - top, 0.0, bounds().height());
}

void ScrollView::scrollFirstResponderIntoView()
{
    auto* field = TextField::firstResponder();
    if (!field || !field->window() || !Keyboard::isVisible())
        return;
    // Scrolling calls delegates, which could release the field while the loop still measures it.
    auto keep = field->shared_from_this();
    for (auto view = field->superview(); view; view = view->superview()) {
        auto scrollView = std::dynamic_pointer_cast<ScrollView>(view);
        if (!scrollView)
            continue;
        double overlap = scrollView->keyboardOverlap();
        // Up or down only, the least distance, at once: the keyboard covers from below, and what
        // scrolls sideways is not its business.
        cg::Rect rect = scrollView->convertRectFrom(field->bounds(), field);
        // The field is measured afresh for each scroll view, after the inner ones have moved it.
        // With offset 0 and a visible height of 200, a field from 250 to 280 needs offset 80. A
        // field taller than the visible part is aligned at its top, because the smaller candidate
        // wins.
        cg::Point offset = scrollView->contentOffset();
        double y = offset.y;
        if (rect.minY() < y)
            y = rect.minY();
        else if (rect.maxY() > y + scrollView->visibleHeight())
            y = std::min(rect.minY(), rect.maxY() - scrollView->visibleHeight());
        y = std::clamp(y, scrollView->minimumContentOffset().y, scrollView->maximumContentOffset().y);
        if (y != offset.y)
            scrollView->setContentOffset({ offset.x, y });
        if (overlap > 0) {
            // Dead entries and an earlier entry for this view are removed before it is added, so a
            // view is listed once however often the keyboard moves.
            std::erase_if(g_raisedForKeyboard, [&](auto& weak) {
                auto raised = weak.lock();
                return !raised || raised == scrollView;
            });
            g_raisedForKeyboard.push_back(scrollView);
        }
    }
}

void ScrollView::editingDidEnd()
{
    // The list is taken over and emptied before any view is moved, so that delegate calls made on
    // the way can register views for a new edit without disturbing this loop.
    auto raised = std::move(g_raisedForKeyboard);
    g_raisedForKeyboard.clear();
    for (auto& weak : raised) {
        // A view under the finger is left alone; the end of its drag picks a resting offset within
        // the limits anyway.
        if (auto scrollView = weak.lock(); scrollView && !scrollView->isDragging()) {
            cg::Point offset = scrollView->contentOffset();
            if (offset != scrollView->clamped(offset))
                scrollView->setContentOffset(scrollView->clamped(offset), true);
        }
    }
}

// Strictly larger: content that fits the width exactly does not scroll unless it always bounces.
// The pan uses this to refuse a drag, and dragBy to hold the axis still.
bool ScrollView::scrollsHorizontally() const
{
    return m_contentSize.width + m_contentInset.left + m_contentInset.right > bounds().width()
        || m_alwaysBounceHorizontal;
}

bool ScrollView::scrollsVertically() const
{
    return m_contentSize.height + m_contentInset.top + m_contentInset.bottom > visibleHeight()
        || m_alwaysBounceVertical;
}

// The offset is left as it is, even if the new size puts it past the end.
void ScrollView::setContentSize(cg::Size size)
{
    m_contentSize = size;
    setNeedsLayout();
}

void ScrollView::setContentInset(cg::EdgeInsets inset)
{
    m_contentInset = inset;
    setNeedsLayout();
}

// An inset lets the content rest before its own origin: a top inset of 64 makes -64 the smallest
// vertical offset.
cg::Point ScrollView::minimumContentOffset() const { return { -m_contentInset.left, -m_contentInset.top }; }

// Content 1000 high in a view 400 high ends at offset 600, or at 800 with 200 points under the
// keyboard. Content shorter than the view would give less than the minimum, so the minimum is
// used; std::clamp depends on the limits being in order.
cg::Point ScrollView::maximumContentOffset() const
{
    cg::Point minimum = minimumContentOffset();
    cg::Size size = bounds().size;
    return { std::max(minimum.x, m_contentSize.width + m_contentInset.right - size.width),
        std::max(minimum.y, m_contentSize.height + m_contentInset.bottom - (size.height - keyboardOverlap())) };
}

cg::Point ScrollView::clamped(cg::Point point) const
{
    cg::Point minimum = minimumContentOffset();
    cg::Point maximum = maximumContentOffset();
    return { std::clamp(point.x, minimum.x, maximum.x), std::clamp(point.y, minimum.y, maximum.y) };
}

// The common step of drags, glides and direct changes. It neither clamps the offset nor stops a
// glide, which lets the glide's timer use it. An unchanged offset reports nothing.
void ScrollView::moveContentOffset(cg::Point offset)
{
    cg::Rect rect = bounds();
    if (rect.origin == offset)
        return;
    rect.origin = offset;
    setBounds(rect);
    setNeedsLayout();
    // The subclass hook or the delegate may drop the last outside pointer to the view, so it is
    // held until both have returned.
    auto keep = shared_from_this();
    didScroll();
    if (auto delegate = m_delegate.lock())
        delegate->scrollViewDidScroll(*this);
}

// Stops a running glide first, or its next step would overwrite the new offset. The offset is
// taken as given, without clamping.
void ScrollView::setContentOffset(cg::Point offset)
{
    stopGlide();
    moveContentOffset(offset);
}

void ScrollView::setContentOffset(cg::Point offset, bool animated)
{
    // With no distance to cover the change is made at once, and no end of animation is reported.
    if (!animated || offset == contentOffset()) {
        setContentOffset(offset);
        return;
    }
    stopGlide();
    glideTo(offset, AnimationDuration, Glide::Animating);
}

void ScrollView::scrollRectToVisible(const cg::Rect& rect, bool animated)
{
    cg::Point offset = contentOffset();
    cg::Size size { bounds().width(), visibleHeight() };
    // One axis of the least movement. With offset 0 and length 400, a span from 500 to 550 moves
    // to 150, which puts its end at the edge. A span longer than the view shows its start.
    auto axis = [](double offset, double length, double min, double max) {
        if (min < offset)
            return min;
        if (max > offset + length)
            return std::min(min, max - length);
        return offset;
    };
    cg::Point target { axis(offset.x, size.width, rect.minX(), rect.maxX()),
        axis(offset.y, size.height, rect.minY(), rect.maxY()) };
    setContentOffset(clamped(target), animated);
}

void ScrollView::scrollToTop()
{
    auto delegate = m_delegate.lock();
    if (!m_scrollsToTop || (delegate && !delegate->scrollViewShouldScrollToTop(*this)))
        return;
    cg::Point top { contentOffset().x, minimumContentOffset().y };
    // Set before the early exit too, since finishGlide reads it to report the arrival even when
    // nothing has to move.
    m_scrollingToTop = true;
    if (top == contentOffset()) {
        finishGlide();
        return;
    }
    stopGlide();
    // stopGlide has just cleared the flag, so it is set again for the glide that follows.
    m_scrollingToTop = true;
    glideTo(top, AnimationDuration, Glide::Animating);
}

cg::Point ScrollView::restingOffsetForVelocity(cg::Point velocity) const
{
    cg::Point offset = contentOffset();
    if (m_pagingEnabled) {
        cg::Size page = bounds().size;
        // A flick turns one page from where the drag began, however fast it was; a slow end goes
        // to the nearest page. With pages of 320 and a start at 320, a velocity of 500 rests at
        // 640, and a slow end at 400 returns to 320. An empty page keeps the offset and avoids
        // dividing by zero.
        auto snap = [](double start, double now, double velocity, double page) {
            if (page <= 0)
                return now;
            double startPage = std::round(start / page);
            if (velocity > MinimumVelocity)
                return (startPage + 1) * page;
            if (velocity < -MinimumVelocity)
                return (startPage - 1) * page;
            return std::round(now / page) * page;
        };
        return clamped({ snap(m_dragStartOffset.x, offset.x, velocity.x, page.width),
            snap(m_dragStartOffset.y, offset.y, velocity.y, page.height) });
    }
    // Flight is 0.499 seconds, so 1000 points per second carries the content 499 points before
    // clamping.
    auto fly = [](double velocity) { return std::abs(velocity) < MinimumVelocity ? 0 : velocity * Flight; };
    return clamped({ offset.x + fly(velocity.x), offset.y + fly(velocity.y) });
}

void ScrollView::beginDragging()
{
    if (!m_scrollEnabled)
        return;
    // Catching a moving view ends its glide without an end-of-deceleration call, as stopGlide
    // tells the delegate nothing.
    stopGlide();
    m_dragging = true;
    m_dragStartOffset = contentOffset();
    auto keep = shared_from_this();
    if (auto delegate = m_delegate.lock())
        delegate->scrollViewWillBeginDragging(*this);
}

void ScrollView::dragBy(cg::Point translation)
{
    if (!m_dragging)
        return;
    bool horizontal = scrollsHorizontally();
    bool vertical = scrollsVertically();
    cg::Point minimum = minimumContentOffset();
    cg::Point maximum = maximumContentOffset();
    // The offset moves against the finger: a move of -10 adds 10. Whether the edge is passed is
    // judged on the full step, and then the whole step is halved: at 95 with a maximum of 100, a
    // move of -20 aims at 115 and lands on 105.
    auto move = [this](double offset, double delta, double min, double max, bool free) {
        if (!free)
            return offset;
        double next = offset - delta;
        if (next < min || next > max) {
            if (!m_bounces)
                return std::clamp(next, min, max);
            // Past the edge the content follows the finger at half speed.
            return offset - delta / 2;
        }
        return next;
    };
    cg::Point offset = contentOffset();
    moveContentOffset({ move(offset.x, translation.x, minimum.x, maximum.x, horizontal),
        move(offset.y, translation.y, minimum.y, maximum.y, vertical) });
}

void ScrollView::endDragging(cg::Point velocity)
{
    if (!m_dragging)
        return;
    auto keep = shared_from_this();
    // The delegate gets the target by reference and may change it. The result is not clamped
    // again, and whether to decelerate is decided only afterwards.
    cg::Point target = restingOffsetForVelocity(velocity);
    if (auto delegate = m_delegate.lock())
        delegate->scrollViewWillEndDragging(*this, velocity, target);
    m_dragging = false;
    bool decelerate = target != contentOffset();
    if (auto delegate = m_delegate.lock())
        delegate->scrollViewDidEndDragging(*this, decelerate);
    if (!decelerate)
        return;
    m_decelerating = true;
    if (auto delegate = m_delegate.lock())
        delegate->scrollViewWillBeginDecelerating(*this);
    // An ease-out glide that starts at the finger's speed: its slope at the start is 3 d / T.
    cg::Point offset = contentOffset();
    // A flight of 499 points at 1000 points per second lasts 3 * 499 / 1000 = 1.497 seconds. The
    // limits keep a short flight from snapping and a long one from dragging on.
    double distance = std::hypot(target.x - offset.x, target.y - offset.y);
    double speed = std::hypot(velocity.x, velocity.y);
    double duration = speed > MinimumVelocity ? std::clamp(3 * distance / speed, 0.2, 3.0) : AnimationDuration;
    glideTo(target, duration, Glide::Decelerating);
}

void ScrollView::simulateDrag(cg::Point translation, cg::Point velocity, int steps)
{
    // At least one step, which also avoids dividing by zero. A translation of -100 in 4 steps
    // makes four moves of -25.
    steps = std::max(1, steps);
    beginDragging();
    for (int i = 0; i < steps; ++i)
        dragBy({ translation.x / steps, translation.y / steps });
    endDragging(velocity);
}

// Replaces m_timer without invalidating the old one, so an earlier glide must already be stopped:
// the animated changes do it just before, a drag when it begins.
void ScrollView::glideTo(cg::Point target, double duration, Glide glide)
{
    m_glide = glide;
    m_glideFrom = contentOffset();
    m_glideTo = target;
    m_glideStart = ns::Clock::current().now();
    m_glideDuration = duration;
    std::weak_ptr<View> weak = weak_from_this();
    m_timer = ns::Timer::scheduled(StepInterval, ns::Timer::Repeats::Yes, [weak](ns::Timer&) {
        auto self = std::static_pointer_cast<ScrollView>(weak.lock());
        if (!self)
            return;
        // Progress comes from the time elapsed and not from a count of steps, so a late step still
        // lands where it should.
        double p = std::min(1.0, (ns::Clock::current().now() - self->m_glideStart) / self->m_glideDuration);
        double e = easeOut(p);
        cg::Point from = self->m_glideFrom, to = self->m_glideTo;
        // The last step uses the target itself, so that rounding cannot leave the content slightly
        // off it.
        self->moveContentOffset(p >= 1 ? to : cg::Point { from.x + (to.x - from.x) * e, from.y + (to.y - from.y) * e });
        if (p >= 1)
            self->finishGlide();
    });
}

void ScrollView::stopGlide()
{
    if (m_timer)
        m_timer->invalidate();
    m_timer.reset();
    m_glide = Glide::None;
    m_decelerating = false;
    m_scrollingToTop = false;
}

// The kind of glide is saved before stopGlide wipes it. State is cleared before the delegate is
// called, so that a delegate may start a new movement from the callback. A scroll to the top
// reports its own arrival in place of the end of an animation.
void ScrollView::finishGlide()
{
    Glide glide = m_glide;
    bool toTop = m_scrollingToTop;
    stopGlide();
    auto keep = shared_from_this();
    auto delegate = m_delegate.lock();
    if (!delegate)
        return;
    if (glide == Glide::Decelerating)
        delegate->scrollViewDidEndDecelerating(*this);
    else if (glide == Glide::Animating && !toTop)
        delegate->scrollViewDidEndScrollingAnimation(*this);
    if (toTop)
        delegate->scrollViewDidScrollToTop(*this);
}

} // namespace ui
