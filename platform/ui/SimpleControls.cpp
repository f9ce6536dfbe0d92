#include "ui/SimpleControls.h"

#include "ns/Clock.h"
#include "ui/Touch.h"

namespace ui {

std::shared_ptr<Switch> Switch::create(const cg::Rect& frame) { return make<Switch>(frame); }

Switch::Switch(const cg::Rect& frame)
    : Control({ frame.origin, Size })
{
}

void Switch::setOn(bool on, bool) { m_on = on; }

void Switch::touchesEnded(const TouchSet& touches, Event& event)
{
    bool inside = isEnabled() && !touches.empty() && bounds().contains((*touches.begin())->locationInView(this));
    Control::touchesEnded(touches, event);
    if (inside) {
        m_on = !m_on;
        sendActionsForControlEvents(ControlEventValueChanged);
    }
}

std::shared_ptr<ActivityIndicatorView> ActivityIndicatorView::create(ActivityIndicatorStyle style)
{
    return make<ActivityIndicatorView>(style);
}

ActivityIndicatorView::ActivityIndicatorView(ActivityIndicatorStyle style)
    : View(style == ActivityIndicatorStyle::WhiteLarge ? cg::Rect { 0, 0, 37, 37 } : cg::Rect { 0, 0, 20, 20 })
    , m_style(style)
{
    setHidden(true);
}

void ActivityIndicatorView::startAnimating()
{
    m_animating = true;
    setHidden(false);
}

void ActivityIndicatorView::stopAnimating()
{
    m_animating = false;
    if (m_hidesWhenStopped)
        setHidden(true);
}

void ActivityIndicatorView::setHidesWhenStopped(bool hides)
{
    m_hidesWhenStopped = hides;
    setHidden(hides && !m_animating);
}

std::shared_ptr<DatePicker> DatePicker::create(const cg::Rect& frame) { return make<DatePicker>(frame); }

DatePicker::DatePicker(const cg::Rect& frame)
    : Control(frame)
    , m_date(ns::Clock::current().now())
{
}

ns::Date DatePicker::clamped(ns::Date date) const
{
    if (m_minimum && date < *m_minimum)
        return *m_minimum;
    if (m_maximum && date > *m_maximum)
        return *m_maximum;
    return date;
}

void DatePicker::setDate(ns::Date date, bool) { m_date = clamped(date); }

void DatePicker::setMinimumDate(std::optional<ns::Date> date)
{
    m_minimum = date;
    m_date = clamped(m_date);
}

void DatePicker::setMaximumDate(std::optional<ns::Date> date)
{
    m_maximum = date;
    m_date = clamped(m_date);
}

bool DatePicker::spin(ns::CalendarUnit unit, int steps)
{
    bool dateWheels = m_mode != DatePickerMode::Time;
    bool timeWheels = m_mode != DatePickerMode::Date;
    ns::DateComponents delta;
    switch (unit) {
    case ns::CalendarUnit::Year:
        if (m_mode != DatePickerMode::Date)
            return false;
        delta.year = steps;
        break;
    case ns::CalendarUnit::Month:
        if (m_mode != DatePickerMode::Date)
            return false;
        delta.month = steps;
        break;
    case ns::CalendarUnit::Day:
        if (!dateWheels)
            return false;
        delta.day = steps;
        break;
    case ns::CalendarUnit::Hour:
        if (!timeWheels)
            return false;
        delta.hour = steps;
        break;
    case ns::CalendarUnit::Minute:
        if (!timeWheels)
            return false;
        delta.minute = steps * m_minuteInterval;
        break;
    default:
        return false;
    }
    auto moved = m_calendar.dateByAddingComponents(delta, m_date);
    if (!moved)
        return false;
    m_date = clamped(*moved);
    sendActionsForControlEvents(ControlEventValueChanged);
    return true;
}

} // namespace ui
