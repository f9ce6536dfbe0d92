#pragma once

#include "ns/Calendar.h"
#include "ns/Date.h"
#include "ui/Control.h"

#include <optional>
#include <string>
#include <vector>

namespace ui {

// The platform's on/off switch: a rounded track, filled with the on tint when on and outlined when
// off, and a white knob at the side of the state. A tap toggles it and sends value-changed. `on`
// takes its new value at once; an animated change slides the knob and fades the track over
// AnimationDuration.
class Switch : public Control {
public:
    static std::shared_ptr<Switch> create(const cg::Rect& frame = {});
    bool isOn() const { return m_on; }
    void setOn(bool on, bool animated = false);
    const cg::Color& onTintColor() const { return m_onTint; }
    void setOnTintColor(const cg::Color&);
    const std::shared_ptr<View>& knobView() const { return m_knob; }
    void touchesEnded(const TouchSet&, Event&) override;
    std::string className() const override { return "UISwitch"; }
    static constexpr cg::Size Size { 79, 27 };
    static constexpr double AnimationDuration = 0.25;

protected:
    friend class View;
    explicit Switch(const cg::Rect& frame);
    void didCreate() override;

private:
    void applyState();

    bool m_on { false };
    cg::Color m_onTint { 76 / 255.0, 217 / 255.0, 100 / 255.0, 1 };
    std::shared_ptr<View> m_knob;
};

enum class ActivityIndicatorStyle { WhiteLarge, White, Gray };

// A spinner of twelve spokes, the brightest one moving round a step every StepInterval seconds
// of the clock while it animates (read from the clock when drawn, so a spinning view costs no
// timer); hidden while stopped unless told otherwise.
class ActivityIndicatorView : public View {
public:
    static std::shared_ptr<ActivityIndicatorView> create(ActivityIndicatorStyle = ActivityIndicatorStyle::White);
    ActivityIndicatorStyle style() const { return m_style; }
    bool isAnimating() const { return m_animating; }
    void startAnimating();
    void stopAnimating();
    bool hidesWhenStopped() const { return m_hidesWhenStopped; }
    void setHidesWhenStopped(bool);
    // The spokes' colour: white for the white styles, grey for the grey one, unless set.
    cg::Color color() const;
    void setColor(std::optional<cg::Color> color);
    // The spoke drawn brightest (0 at twelve o'clock, going clockwise).
    int leadingSpoke() const;
    void drawRect(cg::Context&, const cg::Rect&) override;
    std::string className() const override { return "UIActivityIndicatorView"; }
    static constexpr int SpokeCount = 12;
    static constexpr double StepInterval = 1.0 / 12;

protected:
    friend class View;
    explicit ActivityIndicatorView(ActivityIndicatorStyle);

private:
    ActivityIndicatorStyle m_style;
    bool m_animating { false };
    bool m_hidesWhenStopped { true };
    std::optional<cg::Color> m_color;
    // The spoke it stopped at, and when it started from there.
    int m_step { 0 };
    double m_startTime { 0 };
};

enum class DatePickerMode { Time, Date, DateAndTime };

// Wheels for a date, a time or both, over a calendar. The date stays within the minimum and
// maximum; turning a wheel (spin) is the user's change and sends value-changed.
class DatePicker : public Control {
public:
    static std::shared_ptr<DatePicker> create(const cg::Rect& frame = { 0, 0, 320, 216 });
    DatePickerMode mode() const { return m_mode; }
    void setMode(DatePickerMode mode)
    {
        m_mode = mode;
        setNeedsDisplay();
    }
    ns::Date date() const { return m_date; }
    void setDate(ns::Date, bool animated = false);
    std::optional<ns::Date> minimumDate() const { return m_minimum; }
    void setMinimumDate(std::optional<ns::Date>);
    std::optional<ns::Date> maximumDate() const { return m_maximum; }
    void setMaximumDate(std::optional<ns::Date>);
    const ns::Calendar& calendar() const { return m_calendar; }
    void setCalendar(ns::Calendar calendar) { m_calendar = std::move(calendar); }
    int minuteInterval() const { return m_minuteInterval; }
    void setMinuteInterval(int interval) { m_minuteInterval = interval > 0 && 60 % interval == 0 ? interval : 1; }
    // Turns the wheel of `unit` (year, month, day, hour or minute, as the mode shows it) by `steps`.
    // Returns false for a wheel the mode does not show.
    bool spin(ns::CalendarUnit, int steps);

    // What the wheels show, left to right, each from top to bottom: the chosen value in the middle
    // row and its neighbours above and below (VisibleRows rows; empty where no value lies beyond the
    // calendar). Date mode: month, day, year; time mode: hour, minute; both: day, hour, minute.
    struct Wheel {
        ns::CalendarUnit unit;
        std::vector<std::string> rows;
        // Rows whose values lie outside the minimum and maximum (drawn grey).
        std::vector<bool> outOfRange;
    };
    std::vector<Wheel> wheels() const;
    void drawRect(cg::Context&, const cg::Rect&) override;
    std::string className() const override { return "UIDatePicker"; }
    static constexpr int VisibleRows = 5;

protected:
    friend class View;
    explicit DatePicker(const cg::Rect& frame);

private:
    ns::Date clamped(ns::Date) const;

    DatePickerMode m_mode { DatePickerMode::DateAndTime };
    ns::Date m_date;
    std::optional<ns::Date> m_minimum;
    std::optional<ns::Date> m_maximum;
    ns::Calendar m_calendar;
    int m_minuteInterval { 1 };
};

} // namespace ui
