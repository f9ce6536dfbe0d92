/*
 * Follows a touch through its phases and calls the registered actions whose event mask matches
 * each step. touchesBegan decides whether the touch is tracked or handed to View, and the later
 * phases obey that through m_passingOn and m_tracking. A control must be owned by a shared_ptr,
 * since sending events takes shared_from_this.
 */
#include "ui/Control.h"

#include "ui/Touch.h"

#include <utility>

namespace ui {

Control::Control(const cg::Rect& frame)
    : View(frame)
{
}

void Control::setEnabled(bool enabled)
{
    m_enabled = enabled;
    stateDidChange();
}

void Control::setHighlighted(bool highlighted)
{
    if (m_highlighted == highlighted)
        return;
    m_highlighted = highlighted;
    stateDidChange();
}

void Control::setSelected(bool selected)
{
    if (m_selected == selected)
        return;
    m_selected = selected;
    stateDidChange();
}

unsigned Control::state() const
{
    unsigned state = ControlStateNormal;
    if (m_highlighted)
        state |= ControlStateHighlighted;
    if (!m_enabled)
        state |= ControlStateDisabled;
    if (m_selected)
        state |= ControlStateSelected;
    return state;
}

void Control::addTarget(const void* target, Action action, unsigned events)
{
    if (action && events)
        m_targets.push_back({ target, std::move(action), events });
}

void Control::removeTarget(const void* target, unsigned events)
{
    for (auto& entry : m_targets) {
        // A registration for touch-down and touch-up-inside (1 | 64 = 65) that loses 64 keeps 1
        // and stays; only one whose mask reaches 0 is erased below.
        if (!target || entry.target == target)
            entry.events &= ~events;
    }
    std::erase_if(m_targets, [](auto& entry) { return entry.events == 0; });
}

void Control::sendActionsForControlEvents(unsigned events)
{
    // An action may remove targets or the control itself: work on a copy, keep the control alive.
    auto keep = shared_from_this();
    auto targets = m_targets;
    // An action removed during the send still runs in this round, and one added waits for the
    // next.
    for (auto& entry : targets) {
        if (entry.events & events)
            entry.action(*this);
    }
}

// The negative inset grows the bounds: a 100 by 40 control at the origin accepts x from -70 to 170
// and y from -70 to 110.
bool Control::isNear(cg::Point point) const { return bounds().insetBy(-70, -70).contains(point); }

void Control::touchesBegan(const TouchSet& touches, Event& event)
{
    // A disabled control lets the touch go on to what it lies on (a row's cell, its table), as if
    // it were not there.
    m_passingOn = !m_enabled;
    if (m_passingOn) {
        View::touchesBegan(touches, event);
        return;
    }
    if (touches.empty())
        return;
    m_tracking = true;
    m_inside = true;
    setHighlighted(true);
    sendActionsForControlEvents(ControlEventTouchDown);
}

void Control::touchesMoved(const TouchSet& touches, Event& event)
{
    if (m_passingOn) {
        View::touchesMoved(touches, event);
        return;
    }
    if (!m_tracking || touches.empty())
        return;
    bool inside = isNear((*touches.begin())->locationInView(this));
    // m_inside still holds the previous answer here, so a crossing sends enter or exit once, ahead
    // of the inside or outside drag event that follows each tracked move.
    if (inside != m_inside)
        sendActionsForControlEvents(inside ? ControlEventTouchDragEnter : ControlEventTouchDragExit);
    m_inside = inside;
    setHighlighted(inside);
    sendActionsForControlEvents(inside ? ControlEventTouchDragInside : ControlEventTouchDragOutside);
}

void Control::touchesEnded(const TouchSet& touches, Event& event)
{
    // The decision made when the touch began holds to its end, even if the control was enabled
    // meanwhile; clearing it here frees the next touch.
    if (std::exchange(m_passingOn, false)) {
        View::touchesEnded(touches, event);
        return;
    }
    if (!m_tracking || touches.empty())
        return;
    m_tracking = false;
    setHighlighted(false);
    bool inside = isNear((*touches.begin())->locationInView(this));
    sendActionsForControlEvents(inside ? ControlEventTouchUpInside : ControlEventTouchUpOutside);
}

void Control::touchesCancelled(const TouchSet& touches, Event& event)
{
    if (std::exchange(m_passingOn, false)) {
        View::touchesCancelled(touches, event);
        return;
    }
    if (!m_tracking)
        return;
    m_tracking = false;
    setHighlighted(false);
    sendActionsForControlEvents(ControlEventTouchCancel);
}

} // namespace ui
