#pragma once

#include "ns/Calendar.h"
#include "ns/Date.h"
#include "ui/Control.h"

#include <optional>

namespace ui {

// The platform's on/off switch: a tap toggles it and sends value-changed.
class Switch : public Control {
public:
    static std::shared_ptr<Switch> create(const cg::Rect& frame = {});
    bool isOn() const { return m_on; }
    void setOn(bool on, bool animated = false);
    void touchesEnded(const TouchSet&, Event&) override;
    std::string className() const override { return "UISwitch"; }
    static constexpr cg::Size Size { 79, 27 };

protected:
    friend class View;
    explicit Switch(const cg::Rect& frame);

private:
    bool m_on { false };
};

enum class ActivityIndicatorStyle { WhiteLarge, White, Gray };

// A spinner: animating between start and stop; hidden while stopped unless told otherwise.
class ActivityIndicatorView : public View {
public:
    static std::shared_ptr<ActivityIndicatorView> create(ActivityIndicatorStyle = ActivityIndicatorStyle::White);
    ActivityIndicatorStyle style() const { return m_style; }
    bool isAnimating() const { return m_animating; }
    void startAnimating();
    void stopAnimating();
    bool hidesWhenStopped() const { return m_hidesWhenStopped; }
    void setHidesWhenStopped(bool);
    std::string className() const override { return "UIActivityIndicatorView"; }

protected:
    friend class View;
    explicit ActivityIndicatorView(ActivityIndicatorStyle);

private:
    ActivityIndicatorStyle m_style;
    bool m_animating { false };
    bool m_hidesWhenStopped { true };
};

enum class DatePickerMode { Time, Date, DateAndTime };

// Wheels for a date, a time or both, over a calendar. The date stays within the minimum and
// maximum; turning a wheel (spin) is the user's change and sends value-changed.
class DatePicker : public Control {
public:
    static std::shared_ptr<DatePicker> create(const cg::Rect& frame = { 0, 0, 320, 216 });
    DatePickerMode mode() const { return m_mode; }
    void setMode(DatePickerMode mode) { m_mode = mode; }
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
    std::string className() const override { return "UIDatePicker"; }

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
