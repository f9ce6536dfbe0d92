#pragma once

#include "ui/View.h"

#include <functional>
#include <vector>

namespace ui {

enum ControlState : unsigned {
    ControlStateNormal = 0,
    ControlStateHighlighted = 1 << 0,
    ControlStateDisabled = 1 << 1,
    ControlStateSelected = 1 << 2,
};

enum ControlEvents : unsigned {
    ControlEventTouchDown = 1 << 0,
    ControlEventTouchDownRepeat = 1 << 1,
    ControlEventTouchDragInside = 1 << 2,
    ControlEventTouchDragOutside = 1 << 3,
    ControlEventTouchDragEnter = 1 << 4,
    ControlEventTouchDragExit = 1 << 5,
    ControlEventTouchUpInside = 1 << 6,
    ControlEventTouchUpOutside = 1 << 7,
    ControlEventTouchCancel = 1 << 8,
    ControlEventValueChanged = 1 << 12,
};

// A view that turns touches into events for its targets. A touch that began inside highlights it;
// lifting the finger within 70 points of the bounds is a touch-up-inside.
class Control : public View {
public:
    using Action = std::function<void(Control& sender)>;

    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool);
    bool isHighlighted() const { return m_highlighted; }
    virtual void setHighlighted(bool);
    bool isSelected() const { return m_selected; }
    virtual void setSelected(bool);
    unsigned state() const;

    // `target` identifies the registration for removal (it is never called or owned).
    void addTarget(const void* target, Action, unsigned events);
    // Removes the target's actions for `events` (every target's when `target` is null).
    void removeTarget(const void* target, unsigned events);
    size_t targetCount() const { return m_targets.size(); }
    void sendActionsForControlEvents(unsigned events);

    void touchesBegan(const TouchSet&, Event&) override;
    void touchesMoved(const TouchSet&, Event&) override;
    void touchesEnded(const TouchSet&, Event&) override;
    void touchesCancelled(const TouchSet&, Event&) override;
    std::string className() const override { return "UIControl"; }

protected:
    explicit Control(const cg::Rect& frame);
    virtual void stateDidChange() { }

private:
    bool isNear(cg::Point) const;
    struct Target {
        const void* target;
        Action action;
        unsigned events;
    };
    std::vector<Target> m_targets;
    bool m_enabled { true };
    bool m_highlighted { false };
    bool m_selected { false };
    bool m_tracking { false };
    // The touch began while the control was disabled: its phases go on to the next responder.
    bool m_passingOn { false };
    bool m_inside { false };
};

} // namespace ui
