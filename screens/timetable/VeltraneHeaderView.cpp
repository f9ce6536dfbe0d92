/*
 * Draws the seven weekday names above their columns, Monday first, with today's in blue and the
 * others in grey. leftOffset and columnWidth give the column grid that drawRect centres the names
 * in.
 */
#include "screens/timetable/VeltraneHeaderView.h"

#include "screens/timetable/RulerShadow.h"

#include "cg/Context.h"
#include "cg/Image.h"
#include "cg/Text.h"
#include "dev/Device.h"
#include "ns/Calendar.h"
#include "ns/Clock.h"
#include "ns/DateFormatter.h"
#include "ui/Application.h"
#include "ui/Layer.h"
#include "ui/Screen.h"

#include <algorithm>
#include <cmath>

std::shared_ptr<VeltraneHeaderView> VeltraneHeaderView::create(const cg::Rect& frame)
{
    return make<VeltraneHeaderView>(frame);
}

VeltraneHeaderView::VeltraneHeaderView(const cg::Rect& frame)
    : View(frame)
{
    setUpRulerShadow(*this, 0.3);
}

double VeltraneHeaderView::leftOffset() { return dev::Device::current().isPad() ? 62 : 50; }

double VeltraneHeaderView::columnWidth()
{
    if (dev::Device::current().isPad())
        return 127.5;
    if (ui::isLandscape(ui::Application::sharedApplication().statusBarOrientation())) {
        // Taking the longer edge gives the landscape width whichever way the bounds are reported.
        // A screen of 568 leaves (568 - 50) / 7 = 74 per column beside the left offset.
        cg::Size screen = ui::Screen::mainScreen().bounds().size;
        return (std::max(screen.width, screen.height) - 50) / 7;
    }
    return 90;
}

void VeltraneHeaderView::layoutSubviews()
{
    View::layoutSubviews();
    // A layout pass may follow a change of size, so the shadow is renewed with it.
    renewRulerShadow(*this);
}

void VeltraneHeaderView::drawRect(cg::Context& context, const cg::Rect& rect)
{
    context.drawImage(cg::Image::named("HeaderBackground"), rect);
    double e = leftOffset();
    ns::DateFormatter formatter;
    m_weekdays = dev::Device::current().isPad() ? formatter.weekdaySymbols() : formatter.shortWeekdaySymbols();
    // The loop reads indexes up to 6.
    if (m_weekdays.size() < 7)
        return;
    int today = ns::Calendar::current().component(ns::CalendarUnit::Weekday, ns::Date::now());
    cg::Font font = cg::Font::fontWithName("HiraKakuProN-W6", 13);
    double c = columnWidth();
    for (int i = 0; i < 7; ++i) {
        // The symbols start with Sunday, so column 0 takes index 1 and column 6 wraps to 0. The
        // calendar counts Sunday as 1, hence the comparison with today - 1.
        int index = (i + 1) % 7;
        const std::string& name = m_weekdays[size_t(index)];
        if (today - 1 == index)
            context.setFillColor(cg::Color(0, 104 / 255.0, 183 / 255.0, 1));
        else
            context.setFillColor(cg::Color::white(150 / 255.0, 1));
        double width = cg::sizeWithFont(name, font).width;
        context.drawTextAtPoint(name, { std::floor(e + i * c + (c - width) / 2), 3 }, font);
    }
}
