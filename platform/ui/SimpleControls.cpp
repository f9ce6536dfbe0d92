/*
 * Three small controls that hold a value and show it: an on/off switch, a spinning activity
 * indicator and a wheel-style date picker. The switch is built from layers and a knob subview that
 * are rearranged when its state changes, while the other two paint themselves in drawRect. The
 * indicator stores no moving state while it runs; its leading spoke is worked out from the clock
 * at each drawing. The picker keeps one date within optional limits and derives its wheel rows
 * from it. Setting a value from code sends no action; a finger on the switch or a spin of a wheel
 * sends ControlEventValueChanged.
 */
#include "ui/SimpleControls.h"

#include "cg/Context.h"
#include "cg/Text.h"
#include "ns/Clock.h"
#include "ns/DateFormatter.h"
#include "ui/Layer.h"
#include "ui/Touch.h"

#include <algorithm>
#include <cmath>

namespace ui {

std::shared_ptr<Switch> Switch::create(const cg::Rect& frame) { return make<Switch>(frame); }

// Only the origin of `frame` is used; a switch has a fixed size.
Switch::Switch(const cg::Rect& frame)
    : Control({ frame.origin, Size })
{
}

// Builds the knob, which applyState needs, so the state can be applied only from here on.
void Switch::didCreate()
{
    layer()->setCornerRadius(Size.height / 2);
    layer()->setBorderWidth(1.5);
    // One point is left free above and below the knob, and half its side as the corner radius
    // makes it a circle.
    double side = Size.height - 2;
    m_knob = View::create({ 1, 1, side, side });
    m_knob->setBackgroundColor(cg::Color::white(1));
    m_knob->layer()->setCornerRadius(side / 2);
    m_knob->layer()->setBorderWidth(0.5);
    m_knob->layer()->setBorderColor(cg::Color(0, 0, 0, 0.25));
    // The knob takes no touches itself, so a finger on it reaches the switch.
    m_knob->setUserInteractionEnabled(false);
    addSubview(m_knob);
    applyState();
}

// Puts position and colours in line with m_on and m_onTint, and can be called again at any time
// after didCreate. The knob keeps a gap of one point at whichever end it rests.
void Switch::applyState()
{
    double side = Size.height - 2;
    m_knob->setFrame({ m_on ? Size.width - 1 - side : 1, 1, side, side });
    setBackgroundColor(m_on ? m_onTint : cg::Color::white(1));
    layer()->setBorderColor(m_on ? m_onTint : cg::Color::white(0.9));
}

// The value changes at once, even when the knob is still to slide, so isOn-style readers need not
// wait for the animation. No action is sent from here.
void Switch::setOn(bool on, bool animated)
{
    m_on = on;
    if (animated)
        View::animate(AnimationDuration, [this] { applyState(); });
    else
        applyState();
}

void Switch::setOnTintColor(const cg::Color& color)
{
    m_onTint = color;
    applyState();
}

void Switch::touchesEnded(const TouchSet& touches, Event& event)
{
    // The hit is decided before Control handles the touch, so that nothing it sets off can alter
    // the answer. Only the first touch of the set counts, and a lift outside the bounds leaves the
    // switch as it was.
    bool inside = isEnabled() && !touches.empty() && bounds().contains((*touches.begin())->locationInView(this));
    Control::touchesEnded(touches, event);
    if (inside) {
        // The new value is in place before the action goes out, so a handler reads the state the
        // person chose.
        setOn(!m_on, true);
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
    // A new indicator is not turning, so it starts out of sight.
    setHidden(true);
}

void ActivityIndicatorView::startAnimating()
{
    // Shown before the early return, so that a second start brings back a hidden indicator without
    // restarting its turn.
    setHidden(false);
    if (m_animating)
        return;
    m_animating = true;
    m_startTime = ns::Clock::current().now();
    // The spokes turn with the clock.
    setRedrawsOnEveryDisplay(true);
}

void ActivityIndicatorView::stopAnimating()
{
    // Must come before m_animating is cleared: leadingSpoke then still counts the time elapsed.
    // The spoke is stored so that drawing freezes there and the next start goes on from it.
    m_step = leadingSpoke();
    if (m_animating)
        setRedrawsOnEveryDisplay(false);
    m_animating = false;
    if (m_hidesWhenStopped)
        setHidden(true);
}

// The stored spoke while stopped, else that spoke plus the whole steps elapsed, wrapped at
// SpokeCount. From spoke 3, five and a half steps later gives 3 + 5 = 8 before wrapping. A clock
// that went back counts as no steps, and the sum is made in a wide integer so that a long run does
// not overflow.
int ActivityIndicatorView::leadingSpoke() const
{
    if (!m_animating)
        return m_step;
    double steps = std::floor((ns::Clock::current().now() - m_startTime) / StepInterval);
    return int((m_step + static_cast<long long>(std::max(0.0, steps))) % SpokeCount);
}

// Takes effect at once: turning it off shows a stopped indicator, and turning it on hides it
// unless it is running.
void ActivityIndicatorView::setHidesWhenStopped(bool hides)
{
    m_hidesWhenStopped = hides;
    setHidden(hides && !m_animating);
}

// A colour set by the caller wins over the one the style implies; setting it to nothing returns to
// the style's.
cg::Color ActivityIndicatorView::color() const
{
    if (m_color)
        return *m_color;
    return m_style == ActivityIndicatorStyle::Gray ? cg::Color::white(0.5) : cg::Color::white(1);
}

void ActivityIndicatorView::setColor(std::optional<cg::Color> color)
{
    m_color = color;
    setNeedsDisplay();
}

void ActivityIndicatorView::drawRect(cg::Context& context, const cg::Rect&)
{
    cg::Rect b = bounds();
    double radius = std::min(b.width(), b.height()) / 2;
    if (radius <= 0)
        return;
    double width = std::max(1.0, radius * 0.22);
    double inner = radius * 0.5;
    cg::Color base = color();
    context.setLineWidth(width);
    // The leading spoke at full strength, the ones behind it fading out.
    for (int i = 0; i < SpokeCount; ++i) {
        // Adding SpokeCount keeps the remainder from going negative when i is past the leading
        // spoke. Strength falls evenly from 1 at the leading spoke to 0.25 at the one furthest
        // behind.
        int behind = (leadingSpoke() - i + SpokeCount) % SpokeCount;
        double strength = 1 - 0.75 * behind / (SpokeCount - 1);
        // Spoke 0 points straight up, and the following ones go clockwise because y grows
        // downwards.
        double angle = -M_PI / 2 + 2 * M_PI * i / SpokeCount;
        double dx = std::cos(angle), dy = std::sin(angle);
        context.setStrokeColor(cg::Color(base.red(), base.green(), base.blue(), base.alpha() * strength));
        double outer = radius - width / 2;
        context.strokeLine(
            { b.midX() + dx * inner, b.midY() + dy * inner }, { b.midX() + dx * outer, b.midY() + dy * outer });
    }
}

std::shared_ptr<DatePicker> DatePicker::create(const cg::Rect& frame) { return make<DatePicker>(frame); }

DatePicker::DatePicker(const cg::Rect& frame)
    : Control(frame)
    , m_date(ns::Clock::current().now())
{
}

// Both limits are inclusive, and an unset one does not restrict. The minimum is tested first.
ns::Date DatePicker::clamped(ns::Date date) const
{
    if (m_minimum && date < *m_minimum)
        return *m_minimum;
    if (m_maximum && date > *m_maximum)
        return *m_maximum;
    return date;
}

// The second argument is ignored: the date changes without animation. A date beyond a limit
// becomes that limit.
void DatePicker::setDate(ns::Date date, bool)
{
    m_date = clamped(date);
    setNeedsDisplay();
}

// A new limit may move the chosen date, without sending an action. Removing the limit later does
// not bring the earlier date back.
void DatePicker::setMinimumDate(std::optional<ns::Date> date)
{
    m_minimum = date;
    m_date = clamped(m_date);
    setNeedsDisplay();
}

void DatePicker::setMaximumDate(std::optional<ns::Date> date)
{
    m_maximum = date;
    m_date = clamped(m_date);
    setNeedsDisplay();
}

// Turns one wheel by `steps` rows. Returns false and changes nothing when the mode has no such
// wheel or the calendar cannot make the date. The units accepted for each mode must match
// wheelSpecs, or a wheel would be drawn that cannot turn.
bool DatePicker::spin(ns::CalendarUnit unit, int steps)
{
    bool dateWheels = m_mode != DatePickerMode::Time;
    bool timeWheels = m_mode != DatePickerMode::Date;
    ns::DateComponents delta;
    switch (unit) {
    case ns::CalendarUnit::Year:
        // Year and month have wheels of their own only in Date mode; with the time beside it, a
        // single day wheel covers the date.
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
        // One row is one interval: with an interval of 15, two steps add 30 minutes.
        delta.minute = steps * m_minuteInterval;
        break;
    default:
        return false;
    }
    auto moved = m_calendar.dateByAddingComponents(delta, m_date);
    if (!moved)
        return false;
    // A spin past a limit stops on the limit and still counts as a spin, so the action is sent and
    // true returned even if the date ends up the same.
    m_date = clamped(*moved);
    setNeedsDisplay();
    sendActionsForControlEvents(ControlEventValueChanged);
    return true;
}

namespace {

    // One column of the picker: the unit it turns, the date format of its rows and its part of the
    // width.
    struct WheelSpec {
        ns::CalendarUnit unit;
        const char* pattern;
        double share; // of the picker's width
    };

    // The columns from left to right. The shares of each mode add up to 1, so the columns fill the
    // width.
    std::vector<WheelSpec> wheelSpecs(DatePickerMode mode)
    {
        switch (mode) {
        case DatePickerMode::Date:
            return { { ns::CalendarUnit::Month, "MMMM", 0.45 }, { ns::CalendarUnit::Day, "d", 0.2 },
                { ns::CalendarUnit::Year, "y", 0.35 } };
        case DatePickerMode::Time:
            return { { ns::CalendarUnit::Hour, "HH", 0.5 }, { ns::CalendarUnit::Minute, "mm", 0.5 } };
        case DatePickerMode::DateAndTime:
            return { { ns::CalendarUnit::Day, "EEE MMM d", 0.5 }, { ns::CalendarUnit::Hour, "HH", 0.25 },
                { ns::CalendarUnit::Minute, "mm", 0.25 } };
        }
        return {};
    }

} // namespace

// Each row is the chosen date moved along that wheel's unit alone, so a row shows what spinning to
// it would give before the limits apply. The middle row has offset 0 and shows the chosen date.
std::vector<DatePicker::Wheel> DatePicker::wheels() const
{
    std::vector<Wheel> wheels;
    ns::DateFormatter formatter;
    // The text uses the calendar's own locale and time zone, or the rows could name another day or
    // hour than the one the calendar counts from.
    formatter.setLocale(m_calendar.locale());
    formatter.setTimeZone(m_calendar.timeZone());
    for (auto& spec : wheelSpecs(m_mode)) {
        formatter.setDateFormat(spec.pattern);
        Wheel wheel { spec.unit, {}, {} };
        for (int row = 0; row < VisibleRows; ++row) {
            int offset = row - VisibleRows / 2;
            ns::DateComponents delta;
            switch (spec.unit) {
            case ns::CalendarUnit::Year:
                delta.year = offset;
                break;
            case ns::CalendarUnit::Month:
                delta.month = offset;
                break;
            case ns::CalendarUnit::Day:
                delta.day = offset;
                break;
            case ns::CalendarUnit::Hour:
                delta.hour = offset;
                break;
            default:
                delta.minute = offset * m_minuteInterval;
                break;
            }
            auto date = m_calendar.dateByAddingComponents(delta, m_date);
            // A date the calendar cannot make leaves an empty row that is not marked out of range.
            // Both lists still grow by one, so a row number fits either.
            wheel.rows.push_back(date ? formatter.stringFromDate(*date) : std::string());
            wheel.outOfRange.push_back(
                date && ((m_minimum && *date < *m_minimum) || (m_maximum && *date > *m_maximum)));
        }
        wheels.push_back(std::move(wheel));
    }
    return wheels;
}

void DatePicker::drawRect(cg::Context& context, const cg::Rect&)
{
    cg::Rect b = bounds();
    // Rows are whole points high, and the points left over are split above and below.
    double rowHeight = std::floor(b.height() / VisibleRows);
    double top = std::floor((b.height() - rowHeight * VisibleRows) / 2);
    context.setFillColor(cg::Color::white(0.97));
    context.fillRect(b);
    // The band of the chosen values across the middle row.
    cg::Rect band { 0, top + rowHeight * (VisibleRows / 2), b.width(), rowHeight };
    context.setFillColor(cg::Color(0.85, 0.9, 1, 1));
    context.fillRect(band);
    context.setStrokeColor(cg::Color::white(0.7));
    context.setLineWidth(1);
    context.strokeLine({ 0, band.minY() }, { b.width(), band.minY() });
    context.strokeLine({ 0, band.maxY() }, { b.width(), band.maxY() });
    // Both lists come from the same mode in the same order, so one index serves for the share and
    // the rows.
    auto specs = wheelSpecs(m_mode);
    auto shown = wheels();
    cg::TextStyle style;
    style.font = cg::Font::boldSystemFont(20);
    style.alignment = cg::TextAlignment::Center;
    style.numberOfLines = 1;
    style.lineBreakMode = cg::LineBreakMode::TruncateTail;
    double x = 0;
    for (size_t i = 0; i < shown.size(); ++i) {
        // Rounding down can leave a sliver at the right: a width of 321 in Date mode gives 144, 64
        // and 112, one point short.
        double width = std::floor(b.width() * specs[i].share);
        if (i > 0)
            context.strokeLine({ x, 0 }, { x, b.height() });
        for (int row = 0; row < VisibleRows; ++row) {
            double fade = row == VisibleRows / 2 ? 1 : 0.55;
            // Rows beyond a limit are light grey wherever they stand; of the others, the middle
            // one is solid and its neighbours paler.
            context.setFillColor(shown[i].outOfRange[size_t(row)] ? cg::Color::white(0.75) : cg::Color(0, 0, 0, fade));
            double textHeight = cg::sizeWithFont(shown[i].rows[size_t(row)], style.font).height;
            context.drawText(shown[i].rows[size_t(row)],
                { x + 4, top + rowHeight * row + std::floor((rowHeight - textHeight) / 2), width - 8, textHeight },
                style);
        }
        x += width;
    }
}

} // namespace ui
