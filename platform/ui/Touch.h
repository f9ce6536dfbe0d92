#pragma once

#include "cg/Geometry.h"
#include "ui/Responder.h"

#include <memory>
#include <vector>

namespace ns {
class Timer;
}

namespace ui {

class View;
class Window;

enum class TouchPhase { Began, Moved, Stationary, Ended, Cancelled };

// One finger on the screen. Its view is the view the touch began in (found by hit testing) and
// stays so while it moves.
class Touch {
public:
    TouchPhase phase() const { return m_phase; }
    unsigned tapCount() const { return m_tapCount; }
    double timestamp() const { return m_timestamp; }
    std::shared_ptr<View> view() const { return m_view.lock(); }
    std::shared_ptr<Window> window() const { return m_window.lock(); }
    // The location in `view`'s coordinates (the window's when `view` is null).
    cg::Point locationInView(const View*) const;
    cg::Point previousLocationInView(const View*) const;

private:
    friend class TouchSequence;
    friend class Window;
    TouchPhase m_phase { TouchPhase::Began };
    unsigned m_tapCount { 1 };
    double m_timestamp { 0 };
    std::weak_ptr<View> m_view;
    std::weak_ptr<Window> m_window;
    cg::Point m_location; // in the window
    cg::Point m_previousLocation;
    // Whether the touched view has heard this touch begin and not yet its end or cancellation.
    bool m_viewTracking { false };
    // The touched view's beginning is held back while a scroll view around it may still take the
    // touch for a scroll; the timer hands it over once the finger has rested long enough.
    bool m_viewDelayed { false };
    std::shared_ptr<ns::Timer> m_viewDelayTimer;
    cg::Point m_delayedLocation; // where the held-back beginning happened, in the window
};

enum class EventType { Touches, Motion };

// The event a set of touches, or a motion of the device, arrives in.
class Event {
public:
    EventType type() const { return m_type; }
    EventSubtype subtype() const { return m_subtype; }
    const TouchSet& allTouches() const { return m_touches; }
    double timestamp() const { return m_timestamp; }

private:
    friend class Window;
    friend class Application;
    EventType m_type { EventType::Touches };
    EventSubtype m_subtype { EventSubtype::None };
    TouchSet m_touches;
    double m_timestamp { 0 };
};

// Synthesised touches, for tests and the runner: one finger put down at a point of a window,
// moved, and lifted (or cancelled). The window that takes a touch there (an open alert's window
// above the given one, or else the given one) hit-tests and delivers each phase as the device
// would; points stay in the given window's coordinates.
class TouchSequence {
public:
    // Puts the finger down at `point` (window coordinates).
    static std::unique_ptr<TouchSequence> begin(const std::shared_ptr<Window>&, cg::Point);
    ~TouchSequence();
    void moveTo(cg::Point);
    void end();
    void cancel();
    const Touch& touch() const { return *m_touch; }

private:
    TouchSequence() = default;
    std::shared_ptr<Window> m_window;
    std::shared_ptr<Window> m_givenWindow;
    std::unique_ptr<Touch> m_touch;
    // The finger went down on the keyboard, which takes its phases instead of a view.
    bool m_onKeyboard { false };
    bool m_finished { false };
};

// A tap: down and up at the same point.
void tap(const std::shared_ptr<Window>&, cg::Point);

} // namespace ui
