#pragma once

#include "ui/View.h"

#include <memory>

namespace ns {
class Timer;
}

namespace ui {

class ScrollView;
class PanGestureRecognizer;

// What a scroll view tells about its movement. Every method is optional.
class ScrollViewDelegate {
public:
    virtual ~ScrollViewDelegate() = default;
    virtual void scrollViewDidScroll(ScrollView&) { }
    virtual void scrollViewWillBeginDragging(ScrollView&) { }
    // `target` is where deceleration will come to rest; the delegate may move it.
    virtual void scrollViewWillEndDragging(ScrollView&, cg::Point /*velocity*/, cg::Point& /*target*/) { }
    virtual void scrollViewDidEndDragging(ScrollView&, bool /*decelerate*/) { }
    virtual void scrollViewWillBeginDecelerating(ScrollView&) { }
    virtual void scrollViewDidEndDecelerating(ScrollView&) { }
    virtual void scrollViewDidEndScrollingAnimation(ScrollView&) { }
    virtual bool scrollViewShouldScrollToTop(ScrollView&) { return true; }
    virtual void scrollViewDidScrollToTop(ScrollView&) { }
};

// A view whose bounds' origin is the content offset.
//
// Movement runs on the virtual clock: a drag is begun, moved and ended by a finger (the view's pan
// recognizer, which takes the touch from the content once the finger has moved far enough along an
// axis the view scrolls, or at once when the content is decelerating: the finger catches it) or
// directly through beginDragging()/dragBy()/endDragging(); when the drag
// ends with a velocity the view decelerates in 1/60-second steps towards a target offset (snapped
// to pages when paging), calling the delegate in the platform's order. Animated offset changes step
// the same way.
class ScrollView : public View {
public:
    static std::shared_ptr<ScrollView> create(const cg::Rect& frame = {});
    ~ScrollView() override;

    cg::Size contentSize() const { return m_contentSize; }
    void setContentSize(cg::Size);
    cg::EdgeInsets contentInset() const { return m_contentInset; }
    void setContentInset(cg::EdgeInsets);
    // Where the scroll indicators stop short of the edges (under a keyboard, say).
    cg::EdgeInsets scrollIndicatorInsets() const { return m_scrollIndicatorInsets; }
    void setScrollIndicatorInsets(cg::EdgeInsets insets) { m_scrollIndicatorInsets = insets; }
    cg::Point contentOffset() const { return bounds().origin; }
    void setContentOffset(cg::Point);
    void setContentOffset(cg::Point, bool animated);
    // Scrolls the least distance that shows `rect` (content coordinates) in the part of the view
    // the keyboard leaves, within the content.
    void scrollRectToVisible(const cg::Rect&, bool animated);
    // While the keyboard is up over a view that holds the text being edited, the height of the view
    // that it covers from below. The content scrolls that much further, so that its end can come
    // above the keyboard, and what is shown "in view" is shown above it.
    double keyboardOverlap() const;
    // The height of the view a person sees: its own, less what the keyboard covers.
    double visibleHeight() const { return bounds().height() - keyboardOverlap(); }
    // A tap on the status bar: to the top of the content, animated, when the delegate agrees.
    void scrollToTop();

    bool isPagingEnabled() const { return m_pagingEnabled; }
    void setPagingEnabled(bool enabled) { m_pagingEnabled = enabled; }
    bool bounces() const { return m_bounces; }
    void setBounces(bool bounces) { m_bounces = bounces; }
    bool alwaysBounceVertical() const { return m_alwaysBounceVertical; }
    void setAlwaysBounceVertical(bool bounce) { m_alwaysBounceVertical = bounce; }
    bool alwaysBounceHorizontal() const { return m_alwaysBounceHorizontal; }
    void setAlwaysBounceHorizontal(bool bounce) { m_alwaysBounceHorizontal = bounce; }
    bool isScrollEnabled() const { return m_scrollEnabled; }
    void setScrollEnabled(bool enabled) { m_scrollEnabled = enabled; }
    bool showsHorizontalScrollIndicator() const { return m_showsHorizontalIndicator; }
    void setShowsHorizontalScrollIndicator(bool shows) { m_showsHorizontalIndicator = shows; }
    bool showsVerticalScrollIndicator() const { return m_showsVerticalIndicator; }
    void setShowsVerticalScrollIndicator(bool shows) { m_showsVerticalIndicator = shows; }
    bool scrollsToTop() const { return m_scrollsToTop; }
    void setScrollsToTop(bool scrolls) { m_scrollsToTop = scrolls; }
    bool canCancelContentTouches() const { return m_canCancelContentTouches; }
    void setCanCancelContentTouches(bool cancel) { m_canCancelContentTouches = cancel; }
    // Whether a touch reaches the content only once it is known not to be a scroll: the finger
    // rested for ContentTouchDelay without moving far enough to scroll, the pan gave up, or it
    // lifted (a tap: the content hears the touch begin, then end).
    bool delaysContentTouches() const { return m_delaysContentTouches; }
    void setDelaysContentTouches(bool delays) { m_delaysContentTouches = delays; }
    static constexpr double ContentTouchDelay = 0.15;

    std::shared_ptr<ScrollViewDelegate> delegate() const { return m_delegate.lock(); }
    void setDelegate(std::weak_ptr<ScrollViewDelegate> delegate) { m_delegate = std::move(delegate); }

    bool isDragging() const { return m_dragging; }
    bool isDecelerating() const { return m_decelerating; }
    bool isTracking() const { return m_dragging; }

    // The drag simulator. `translation` is the finger's movement: moving it up (negative y)
    // scrolls the content up (the offset grows). Past the edges a bouncing view follows the finger
    // at half speed. `velocity` is in content points per second along the offset.
    void beginDragging();
    void dragBy(cg::Point translation);
    void endDragging(cg::Point velocity = {});
    // begin, `steps` equal moves summing to `translation`, end with `velocity`.
    void simulateDrag(cg::Point translation, cg::Point velocity = {}, int steps = 4);

    // The offsets the content may rest at.
    cg::Point minimumContentOffset() const;
    cg::Point maximumContentOffset() const;
    // Where a drag ending now with `velocity` comes to rest before the delegate has its say.
    cg::Point restingOffsetForVelocity(cg::Point velocity) const;

    // The recognizer that turns a finger's movement into a drag.
    const std::shared_ptr<PanGestureRecognizer>& panGestureRecognizer() const { return m_pan; }
    // Whether the content moves along the axis (it is larger than the view, or always bounces there).
    bool scrollsHorizontally() const;
    bool scrollsVertically() const;

    std::string className() const override { return "UIScrollView"; }

    static constexpr double StepInterval = 1.0 / 60;
    static constexpr double AnimationDuration = 0.3;

protected:
    friend class View;
    friend class Keyboard;
    friend class TextField;
    explicit ScrollView(const cg::Rect& frame);
    // Every scroll view around the text being edited scrolls it into sight above the keyboard,
    // innermost first, as the phone's frameworks do when editing begins and when the keyboard
    // moves.
    static void scrollFirstResponderIntoView();
    // The editing ended: a scroll view that the keyboard let scroll further comes back within its
    // content.
    static void editingDidEnd();
    // Attaches the pan recognizer; a subclass that overrides it calls it first.
    void didCreate() override;
    // Sets the offset and tells the delegate (and subclasses) that the view scrolled.
    void moveContentOffset(cg::Point);
    virtual void didScroll() { }

private:
    enum class Glide { None, Decelerating, Animating };
    void glideTo(cg::Point target, double duration, Glide);
    void stopGlide();
    void finishGlide();
    cg::Point clamped(cg::Point) const;

    cg::Size m_contentSize;
    cg::EdgeInsets m_contentInset;
    cg::EdgeInsets m_scrollIndicatorInsets;
    bool m_pagingEnabled { false };
    bool m_bounces { true };
    bool m_alwaysBounceVertical { false };
    bool m_alwaysBounceHorizontal { false };
    bool m_scrollEnabled { true };
    bool m_showsHorizontalIndicator { true };
    bool m_showsVerticalIndicator { true };
    bool m_scrollsToTop { true };
    bool m_canCancelContentTouches { true };
    bool m_delaysContentTouches { true };
    std::weak_ptr<ScrollViewDelegate> m_delegate;

    bool m_dragging { false };
    bool m_decelerating { false };
    cg::Point m_dragStartOffset;
    Glide m_glide { Glide::None };
    bool m_scrollingToTop { false };
    cg::Point m_glideFrom;
    cg::Point m_glideTo;
    double m_glideStart { 0 };
    double m_glideDuration { 0 };
    std::shared_ptr<ns::Timer> m_timer;
    std::shared_ptr<PanGestureRecognizer> m_pan;
    cg::Point m_panTranslation;
};

} // namespace ui
