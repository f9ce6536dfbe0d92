#pragma once

#include <set>

namespace ui {

class Touch;
class Event;

using TouchSet = std::set<Touch*>;

// What kind of motion a motion event reports.
enum class EventSubtype { None, MotionShake };

// An object in the responder chain. A touch goes to the view it began in; a motion of the device
// (a shake) goes to the first responder; what either does not handle goes on to its next responder
// (the superview, or whatever a subclass names).
class Responder {
public:
    virtual ~Responder() = default;
    virtual Responder* nextResponder() const { return nullptr; }

    // The defaults pass the touches on to the next responder.
    virtual void touchesBegan(const TouchSet&, Event&);
    virtual void touchesMoved(const TouchSet&, Event&);
    virtual void touchesEnded(const TouchSet&, Event&);
    virtual void touchesCancelled(const TouchSet&, Event&);

    // The defaults pass the motion on to the next responder.
    virtual void motionBegan(EventSubtype, Event&);
    virtual void motionEnded(EventSubtype, Event&);
    virtual void motionCancelled(EventSubtype, Event&);
};

} // namespace ui
