#pragma once

#include "cg/Geometry.h"

#include <functional>
#include <memory>
#include <vector>

namespace ns {
class Timer;
}

namespace ui {

class View;
class Touch;

enum class GestureState { Possible, Began, Changed, Ended, Cancelled, Failed };
enum SwipeDirection : unsigned { SwipeRight = 1, SwipeLeft = 2, SwipeUp = 4, SwipeDown = 8 };
enum class RectEdge { Left, Right, Top, Bottom };

class GestureRecognizer;

class GestureRecognizerDelegate {
public:
    virtual ~GestureRecognizerDelegate() = default;
    virtual bool gestureRecognizerShouldBegin(GestureRecognizer&) { return true; }
};

// Watches the touches of its view (and the view's subviews) and calls its action when it
// recognises its gesture: once for a discrete gesture (tap, swipe), at begin, every change and end
// for a continuous one (pan, long press). A recognizer told to wait for another one to fail holds
// its recognition until that one has failed, and fails itself if that one succeeds.
//
// Windows hand every touch to the recognizers of the touched view and its ancestors before the
// view; once a recognizer has recognised, the view's touch is cancelled when cancelsTouchesInView.
class GestureRecognizer : public std::enable_shared_from_this<GestureRecognizer> {
public:
    using Action = std::function<void(GestureRecognizer&)>;
    virtual ~GestureRecognizer();

    // Attaches the recognizer to the view (the view holds it).
    static void add(const std::shared_ptr<View>&, const std::shared_ptr<GestureRecognizer>&);
    static void remove(const View&, const GestureRecognizer&);
    static std::vector<std::shared_ptr<GestureRecognizer>> recognizers(const View&);

    GestureState state() const { return m_state; }
    std::shared_ptr<View> view() const { return m_view.lock(); }
    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool enabled) { m_enabled = enabled; }
    bool cancelsTouchesInView() const { return m_cancelsTouches; }
    void setCancelsTouchesInView(bool cancels) { m_cancelsTouches = cancels; }
    void setAction(Action action) { m_action = std::move(action); }
    void setDelegate(std::weak_ptr<GestureRecognizerDelegate> delegate) { m_delegate = std::move(delegate); }
    void requireGestureRecognizerToFail(const std::shared_ptr<GestureRecognizer>&);
    cg::Point locationInView(const View*) const;

    // Called by windows. Returns whether the touched view should not hear the touch.
    static bool deliverTouch(Touch&, const std::shared_ptr<View>& hitView);

protected:
    GestureRecognizer() = default;
    // Subclasses read the touch and move the state with these.
    virtual void touchBegan(const Touch&) = 0;
    virtual void touchMoved(const Touch&) = 0;
    virtual void touchEnded(const Touch&) = 0;
    // A continuous gesture under way is cancelled (its action hears it); any other fails.
    virtual void touchCancelled(const Touch&);
    // The one-shot recognition of a discrete gesture.
    void recognize();
    // The phases of a continuous gesture.
    void begin();
    void change();
    void end();
    void cancel();
    void fail();
    cg::Point m_startLocation; // in the window
    cg::Point m_location;
    double m_startTime { 0 };
    bool m_touching { false };

private:
    void setState(GestureState);
    void reset();
    bool waiting() const;
    void failureResolved(GestureRecognizer& other);

    GestureState m_state { GestureState::Possible };
    std::weak_ptr<View> m_view;
    bool m_enabled { true };
    bool m_cancelsTouches { true };
    bool m_pending { false };
    Action m_action;
    std::weak_ptr<GestureRecognizerDelegate> m_delegate;
    std::vector<std::weak_ptr<GestureRecognizer>> m_mustFail;
    std::vector<std::weak_ptr<GestureRecognizer>> m_waiters;
};

class TapGestureRecognizer : public GestureRecognizer {
public:
    static std::shared_ptr<TapGestureRecognizer> create(Action = {});
    unsigned numberOfTapsRequired() const { return m_taps; }
    void setNumberOfTapsRequired(unsigned taps) { m_taps = taps ? taps : 1; }
    static constexpr double MaximumTapInterval = 0.35;

protected:
    void touchBegan(const Touch&) override;
    void touchMoved(const Touch&) override;
    void touchEnded(const Touch&) override;

private:
    unsigned m_taps { 1 };
    unsigned m_count { 0 };
    std::shared_ptr<ns::Timer> m_timer;
};

class LongPressGestureRecognizer : public GestureRecognizer {
public:
    static std::shared_ptr<LongPressGestureRecognizer> create(Action = {});
    double minimumPressDuration() const { return m_duration; }
    void setMinimumPressDuration(double duration) { m_duration = duration; }

protected:
    void touchBegan(const Touch&) override;
    void touchMoved(const Touch&) override;
    void touchEnded(const Touch&) override;

private:
    double m_duration { 0.5 };
    std::shared_ptr<ns::Timer> m_timer;
};

class PanGestureRecognizer : public GestureRecognizer {
public:
    static std::shared_ptr<PanGestureRecognizer> create(Action = {});
    // The finger's movement since the touch began (window points).
    cg::Point translation() const { return { m_location.x - m_startLocation.x, m_location.y - m_startLocation.y }; }
    // The finger's speed (window points per second) over its latest movement; zero once it has
    // rested for longer than that span.
    cg::Point velocity() const;
    // How far the finger moves before a pan begins.
    static constexpr double Hysteresis = 10;
    static constexpr double VelocitySpan = 0.1;

protected:
    void touchBegan(const Touch&) override;
    void touchMoved(const Touch&) override;
    void touchEnded(const Touch&) override;
    // Whether a touch starting there may pan (every touch for a plain pan).
    virtual bool acceptsStart(const Touch&) const { return true; }

private:
    void sample();
    struct Sample {
        double time;
        cg::Point location;
    };
    std::vector<Sample> m_samples;
};

// A pan that starts within 20 points of an edge of the window.
class ScreenEdgePanGestureRecognizer : public PanGestureRecognizer {
public:
    static std::shared_ptr<ScreenEdgePanGestureRecognizer> create(RectEdge = RectEdge::Left, Action = {});
    RectEdge edge() const { return m_edge; }

protected:
    bool acceptsStart(const Touch&) const override;

private:
    RectEdge m_edge { RectEdge::Left };
};

class SwipeGestureRecognizer : public GestureRecognizer {
public:
    static std::shared_ptr<SwipeGestureRecognizer> create(unsigned directions = SwipeRight, Action = {});
    unsigned direction() const { return m_directions; }
    static constexpr double MinimumDistance = 50;

protected:
    void touchBegan(const Touch&) override { }
    void touchMoved(const Touch&) override { }
    void touchEnded(const Touch&) override;

private:
    unsigned m_directions { SwipeRight };
};

} // namespace ui
