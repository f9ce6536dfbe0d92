#pragma once

#include "ns/Date.h"
#include "ui/View.h"

#include <optional>
#include <vector>

// Today's date over the Today tab's list: the eight digits of "yyyyMMdd" in white cells on the
// header picture, with wider gaps between year, month and day.
class TodayHeaderView : public ui::View {
public:
    static std::shared_ptr<TodayHeaderView> create(const cg::Rect& frame);

    const std::optional<ns::Date>& date() const { return m_date; }
    void setDate(std::optional<ns::Date>);

    // The date's eight digits on the Gregorian calendar in the local time zone, whatever calendar
    // the user's locale prefers ("" without a date).
    static std::string digitsOfDate(ns::Date);

    struct DigitCell {
        char digit;
        cg::Rect rect;
    };
    // Where each digit is drawn, in the view's coordinates (none without a date).
    std::vector<DigitCell> digitCells() const;

    void drawRect(cg::Context&, const cg::Rect&) override;
    std::string className() const override { return "TodayHeaderView"; }

    static constexpr double kCellWidth = 42;

protected:
    friend class ui::View;
    explicit TodayHeaderView(const cg::Rect& frame);

private:
    cg::Rect headerImageRect() const;

    std::optional<ns::Date> m_date;
};
