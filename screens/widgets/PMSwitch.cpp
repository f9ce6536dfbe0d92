/*
 * Implements an on/off switch as one wide picture sliding behind a rounded, clipping window. A tap
 * and a drag both end in setOn, which moves the picture and, when animated, updates the state only
 * once the slide is over. Value-changed events are sent from the completion, so listeners read the
 * new state; calling setOn directly sends none. The touch handlers share the drag flag and the
 * start point, which tell a drag from a tap.
 */
#include "screens/widgets/PMSwitch.h"

#include "cg/Image.h"
#include "ui/ImageView.h"
#include "ui/Layer.h"
#include "ui/Screen.h"
#include "ui/Touch.h"

#include <cmath>

std::shared_ptr<PMSwitch> PMSwitch::create(const cg::Rect& frame) { return make<PMSwitch>(frame); }

// Only the origin of the given frame counts; the size is fixed at 75 by 25, and the corner radius
// of 12.5 is half that height.
PMSwitch::PMSwitch(const cg::Rect& frame)
    : Control(cg::Rect { frame.origin, { 75, 25 } })
{
}

void PMSwitch::didCreate()
{
    m_imageView = ui::ImageView::create(cg::Image::named("ButtonON&OFF"));
    cg::Size size = m_imageView->bounds().size;
    m_onRect = { 0, 0, size.width, size.height };
    m_offRect = { OffX, 0, size.width, size.height };
    addSubview(m_imageView);
    layer()->setCornerRadius(12.5);
    layer()->setMasksToBounds(true);
    layer()->setShouldRasterize(true);
    layer()->setRasterizationScale(ui::Screen::mainScreen().scale());
    // A strong pointer in the switch's own target would keep the switch alive forever.
    std::weak_ptr<View> weak = weak_from_this();
    addTarget(
        this,
        [weak](ui::Control&) {
            if (auto self = std::static_pointer_cast<PMSwitch>(weak.lock()))
                self->touchUpInside();
        },
        ui::ControlEventTouchUpInside);
    setOn(false, false);
}

void PMSwitch::setOn(bool on, bool animated, std::function<void(bool finished)> completion)
{
    cg::Rect target = on ? m_onRect : m_offRect;
    // Each call takes a new number, so a slide overtaken by a later call can't overwrite the newer
    // state when it finishes. Its completion still runs if the switch exists.
    unsigned slide = ++m_slide;
    if (!animated) {
        m_imageView->setFrame(target);
        m_on = on;
        if (completion)
            completion(true);
        return;
    }
    std::weak_ptr<View> weak = weak_from_this();
    View::animate(
        SlideDuration, [&] { m_imageView->setFrame(target); },
        [weak, on, slide, completion = std::move(completion)](bool finished) {
            auto self = std::static_pointer_cast<PMSwitch>(weak.lock());
            if (!self)
                return;
            if (self->m_slide == slide)
                self->m_on = on;
            if (completion)
                completion(finished);
        });
}

void PMSwitch::touchUpInside()
{
    std::weak_ptr<View> weak = weak_from_this();
    setOn(!m_on, true, [weak](bool) {
        if (auto self = std::static_pointer_cast<PMSwitch>(weak.lock()))
            self->sendActionsForControlEvents(ui::ControlEventValueChanged);
    });
}

void PMSwitch::touchesBegan(const ui::TouchSet& touches, ui::Event& event)
{
    if (!touches.empty())
        m_beginPoint = (*touches.begin())->locationInView(this);
    Control::touchesBegan(touches, event);
}

void PMSwitch::touchesMoved(const ui::TouchSet& touches, ui::Event& event)
{
    if (!touches.empty()) {
        cg::Point location = (*touches.begin())->locationInView(this);
        double dx = location.x - m_beginPoint.x;
        if (!m_dragging) {
            // The distance is truncated, so 1.9 points still counts as a tap and 2 starts a drag.
            if (std::trunc(std::abs(dx)) >= 2)
                m_dragging = true;
        } else {
            cg::Rect frame = m_imageView->frame();
            double x = frame.x() + dx;
            // A step that would leave the range from OffX to 0 is dropped whole, and the start
            // point stays where it was, so later moves are measured from the last accepted
            // position.
            if (x >= OffX && x <= 0) {
                m_imageView->setFrame({ x, frame.y(), frame.width(), frame.height() });
                m_beginPoint = location;
            }
        }
    }
    Control::touchesMoved(touches, event);
}

void PMSwitch::touchesEnded(const ui::TouchSet& touches, ui::Event& event)
{
    // A drag skips the base handler, whose touch-up would toggle the switch again; that is why the
    // highlight is cleared by hand below.
    if (!m_dragging) {
        Control::touchesEnded(touches, event);
        return;
    }
    m_dragging = false;
    setHighlighted(false);
    bool before = m_on;
    // The picture snaps to the nearer end, with the exact midpoint counting as on. Returning to
    // the old state sends no event.
    bool on = m_imageView->frame().x() >= OffX / 2;
    std::weak_ptr<View> weak = weak_from_this();
    setOn(on, true, [weak, before, on](bool) {
        auto self = std::static_pointer_cast<PMSwitch>(weak.lock());
        if (self && on != before)
            self->sendActionsForControlEvents(ui::ControlEventValueChanged);
    });
}

void PMSwitch::touchesCancelled(const ui::TouchSet& touches, ui::Event& event)
{
    // A cancelled touch slides the picture back to the stored state without an event.
    setOn(m_on, true);
    Control::touchesCancelled(touches, event);
    m_dragging = false;
}
