/*
 * Draws the hour labels of the ruler and the two lines along its right edge. Each label is centred
 * on a row line of the same 17-row division that the week grid starts with, so the two views line
 * up when equally high. Drawing keeps no state; the shadow is set up at construction and renewed
 * after every layout.
 */
#include "screens/timetable/VeltraneSideView.h"

#include "screens/timetable/RulerShadow.h"

#include "cg/Context.h"
#include "cg/Text.h"
#include "dev/Device.h"
#include "ns/Bundle.h"
#include "ns/Format.h"
#include "ui/Layer.h"
#include "ui/Screen.h"

#include <algorithm>
#include <cmath>

std::shared_ptr<VeltraneSideView> VeltraneSideView::create(const cg::Rect& frame)
{
    return make<VeltraneSideView>(frame);
}

VeltraneSideView::VeltraneSideView(const cg::Rect& frame)
    : View(frame)
{
    setUpRulerShadow(*this, 0.1);
}

void VeltraneSideView::layoutSubviews()
{
    View::layoutSubviews();
    renewRulerShadow(*this);
}

void VeltraneSideView::drawRect(cg::Context& context, const cg::Rect& rect)
{
    bool pad = dev::Device::current().isPad();
    // The first row begins at 06:00, so an hour's line lies hour - 6 rows down: with a height of
    // 1020 a row is 60, 7 stands at 60 and 22 at 960. This takes rect to be the whole ruler.
    double r = rect.height() / 17;
    cg::Color dark = cg::Color::white(69 / 255.0, 1), light = cg::Color::white(147 / 255.0, 1);
    for (int hour = 7; hour <= 22; ++hour) {
        double y = r * (hour - 6);
        if (hour == 12) {
            cg::Font font = cg::Font::boldSystemFont(pad ? 14 : 11);
            std::string noon = ns::localizedString("WeekRulerNoon");
            cg::Size size = cg::sizeWithFont(noon, font);
            context.setFillColor(dark);
            context.drawTextAtPoint(noon, { rect.midX() - size.width / 2, y - size.height / 2 }, font);
            continue;
        }
        cg::Font bold = cg::Font::boldSystemFont(pad ? 14 : 13);
        // Twelve-hour numbers: 13 shows as 1 and 22 as 10. Noon has already left the loop body, so
        // the morning suffix below goes to 7 to 11 only.
        std::string number = ns::format("%d", hour > 12 ? hour - 12 : hour);
        cg::Size size = cg::sizeWithFont(number, bold);
        double numberCentre = pad ? 17 : 13;
        context.setFillColor(dark);
        context.drawTextAtPoint(number, { numberCentre - size.width / 2, y - size.height / 2 }, bold);
        // The suffix is drawn in the regular face but measured in the bold one of the same size.
        double suffixSize = pad ? 14 : 12;
        std::string suffix = ns::localizedString(hour <= 12 ? "WeekRulerMorning" : "WeekRulerAfternoon");
        cg::Size suffixBox = cg::sizeWithFont(suffix, cg::Font::boldSystemFont(suffixSize));
        // On a phone, a number 16 wide ends at 13 + 8 = 21. A suffix 24 wide would start at 34 -
        // 12 = 22, so the 2 point gap moves it to 23.
        double suffixCentre = pad ? 40 : 34;
        context.setFillColor(light);
        // A wider suffix (two Chinese characters) keeps clear of a two-digit hour.
        double suffixLeft = std::max(suffixCentre - suffixBox.width / 2, numberCentre + size.width / 2 + 2);
        context.drawTextAtPoint(suffix, { suffixLeft, y - suffixBox.height / 2 }, cg::Font::systemFont(suffixSize));
    }
    double width = bounds().width();
    context.setLineWidth(1);
    context.setStrokeColor(cg::Color::whiteColor());
    context.strokeLine({ width - 1, rect.minY() }, { width - 1, rect.maxY() });
    context.setStrokeColor(cg::Color::white(234 / 255.0, 1));
    context.strokeLine({ width, rect.minY() }, { width, rect.maxY() });
}
