#pragma once

#include <set>

namespace ui {

class Touch;
class Event;

using TouchSet = std::set<Touch*>;

// An object in the responder chain. A touch goes to the view it began in; what that view does not
// handle goes on to its next responder (the superview, or whatever a subclass names).
class Responder {
public:
    virtual ~Responder() = default;
    virtual Responder* nextResponder() const { return nullptr; }

    // The defaults pass the touches on to the next responder.
    virtual void touchesBegan(const TouchSet&, Event&);
    virtual void touchesMoved(const TouchSet&, Event&);
    virtual void touchesEnded(const TouchSet&, Event&);
    virtual void touchesCancelled(const TouchSet&, Event&);
};

} // namespace ui
