/*
 * Draws a date as eight separate digits between a background picture and a translucent one laid
 * over them. setDate stores the date and asks for a redraw; drawRect then takes the digit
 * positions from digitCells, which measures from headerImageRect. Without a date nothing is drawn.
 */
#include "screens/timetable/TodayHeaderView.h"

#include "cg/Context.h"
#include "cg/Image.h"
#include "cg/Text.h"
#include "ns/DateFormatter.h"
#include "ns/Locale.h"
#include "ns/TimeZone.h"

#include <cmath>

std::shared_ptr<TodayHeaderView> TodayHeaderView::create(const cg::Rect& frame) { return make<TodayHeaderView>(frame); }

TodayHeaderView::TodayHeaderView(const cg::Rect& frame)
    : View(frame)
{
}

void TodayHeaderView::setDate(std::optional<ns::Date> date)
{
    // An equal date needs no redraw.
    if (date == m_date)
        return;
    m_date = date;
    setNeedsDisplay();
}

std::string TodayHeaderView::digitsOfDate(ns::Date date)
{
    ns::DateFormatter formatter;
    formatter.setLocale(ns::Locale::posix());
    formatter.setTimeZone(ns::TimeZone::defaultTimeZone());
    formatter.setDateFormat("yyyyMMdd");
    return formatter.stringFromDate(date);
}

cg::Rect TodayHeaderView::headerImageRect() const
{
    auto image = cg::Image::named("todayHeader");
    // A picture that cannot be loaded counts as empty, which leaves a zero-sized rect at the
    // centre.
    cg::Size size = image ? image->size() : cg::Size { 0, 0 };
    auto b = bounds();
    return { b.midX() - size.width / 2, b.midY() - size.height / 2, size.width, size.height };
}

std::vector<TodayHeaderView::DigitCell> TodayHeaderView::digitCells() const
{
    std::vector<DigitCell> cells;
    if (!m_date)
        return cells;
    auto digits = digitsOfDate(*m_date);
    auto b = bounds();
    double x = headerImageRect().x() + 11;
    for (size_t i = 0; i < digits.size(); ++i) {
        cells.push_back({ digits[i], { x, b.y(), kCellWidth, b.height() } });
        // The wide gap follows the fourth and sixth digits, the ends of year and month. Counted
        // from the first cell, the month starts at 4 * 42 + 3 * 4 + 28 = 208 and the day at 324.
        x += kCellWidth + (i == 3 || i == 5 ? 28 : 4);
    }
    return cells;
}

void TodayHeaderView::drawRect(cg::Context& context, const cg::Rect&)
{
    if (!m_date)
        return;
    if (auto image = cg::Image::named("todayHeader"))
        context.drawImage(image, headerImageRect());
    cg::TextStyle style;
    style.font = cg::Font::boldSystemFont(50);
    style.alignment = cg::TextAlignment::Center;
    style.lineBreakMode = cg::LineBreakMode::Clip;
    context.setFillColor(cg::Color::whiteColor());
    for (auto& cell : digitCells()) {
        std::string digit(1, cell.digit);
        double height = cg::sizeWithFont(digit, style.font).height;
        context.drawText(digit,
            { cell.rect.x(), cell.rect.y() + std::floor((cell.rect.height() - height) / 2), cell.rect.width(), height },
            style);
    }
    // Drawn last so that it lies over the digits; the saved state keeps the 0.7 alpha from
    // reaching later drawing.
    if (auto top = cg::Image::named("todayHeaderTop")) {
        auto b = bounds();
        auto size = top->size();
        context.saveState();
        context.setAlpha(0.7);
        context.drawImage(top, { b.midX() - size.width / 2, b.midY() - size.height / 2 - 2, size.width, size.height });
        context.restoreState();
    }
}
