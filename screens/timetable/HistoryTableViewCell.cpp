/*
 * Styles and places a row's year, event text and accessory, and measures the event text. The
 * measuring methods are static, so a row's text height can be worked out without a cell, and
 * layoutSubviews uses the same methods so that its frame agrees with that height. Separator lines
 * are drawn on the pad only.
 */
#include "screens/timetable/HistoryTableViewCell.h"

#include "cg/Context.h"
#include "cg/Path.h"
#include "cg/Text.h"
#include "dev/Device.h"
#include "screens/timetable/TableEditTableViewCell.h"
#include "ui/Label.h"

#include <cmath>

namespace {

using dev::isPad;

} // namespace

// The style argument is ignored: the constructor always asks for Subtitle, which provides the
// detail label used here.
std::shared_ptr<HistoryTableViewCell> HistoryTableViewCell::create(ui::TableViewCellStyle, std::string reuseIdentifier)
{
    return make<HistoryTableViewCell>(std::move(reuseIdentifier));
}

HistoryTableViewCell::HistoryTableViewCell(std::string reuseIdentifier)
    : TableViewCell(ui::TableViewCellStyle::Subtitle, std::move(reuseIdentifier))
{
}

void HistoryTableViewCell::didCreate()
{
    TableViewCell::didCreate();
    setSelectionStyle(ui::TableViewCellSelectionStyle::None);
    detailTextLabel()->setLineBreakMode(cg::LineBreakMode::CharacterWrap);
}

cg::Font HistoryTableViewCell::detailFont()
{
    return cg::Font::fontWithName("Hiragino Kaku Gothic ProN", isPad() ? 16 : 13);
}

// A 320 wide phone row gives 190: the text starts at x = 80 and ends at 270, leaving 50 for the
// accessory.
double HistoryTableViewCell::detailWidth(double width) { return width - (isPad() ? 200 : 130); }

double HistoryTableViewCell::detailHeight(const std::string& text, double width)
{
    cg::TextStyle style;
    style.font = detailFont();
    style.lineBreakMode = cg::LineBreakMode::CharacterWrap;
    if (systemVersionIsAtLeast7())
        style.lineSpacing = 7;
    // A row narrower than the fixed part would give a negative width, so it is measured as 0. The
    // height is measured within a limit of 1000.
    return cg::sizeOfText(text, style, { std::max(0.0, width), 1000 }).height;
}

// The base layout runs first because the frames set here replace the ones it gives the labels.
void HistoryTableViewCell::layoutSubviews()
{
    TableViewCell::layoutSubviews();
    bool pad = isPad();
    bool seven = systemVersionIsAtLeast7();
    setBackgroundColor(cg::Color::clear());
    auto& detail = detailTextLabel();
    auto& title = textLabel();
    detail->setNumberOfLines(0);
    detail->setLineBreakMode(cg::LineBreakMode::CharacterWrap);
    detail->setTextColor(cg::Color::black());
    detail->setFont(detailFont());
    title->setTextAlignment(cg::TextAlignment::Right);
    title->setAdjustsFontSizeToFitWidth(true);
    title->setFont(cg::Font::fontWithName("HiraKakuProN-W6", pad ? 22 : 15));
    double w = bounds().width();
    double width = detailWidth(w);
    double h = detailHeight(detail->text(), width);
    // From system 7 the title's height is its font size; before that it keeps the height from the
    // base layout.
    double titleHeight = seven ? (pad ? 22 : 15) : title->frame().height();
    if (pad) {
        title->setFrame({ 15, 20, 70, titleHeight });
        detail->setFrame({ 115, 20, width, h });
    } else {
        title->setFrame({ 10, 10, 50, titleHeight });
        detail->setFrame({ 80, 10, width, h });
    }
    if (auto& accessory = accessoryView()) {
        auto size = accessory->frame().size;
        // For a 40 wide accessory in a 320 wide phone row the centre is 285, so it spans 265 to
        // 305.
        double centreX = std::floor(w - size.width + (pad ? 10 : 5));
        double centreY = std::floor(bounds().height() / 2);
        accessory->setFrame(
            { std::floor(centreX - size.width / 2), std::floor(centreY - size.height / 2), size.width, size.height });
    }
}

void HistoryTableViewCell::drawRect(cg::Context& context, const cg::Rect&)
{
    if (!isPad())
        return;
    auto b = bounds();
    auto line = [&](double y, const cg::Color& color) {
        cg::Path path;
        path.moveTo({ 0, y });
        path.lineTo({ b.width(), y });
        context.setStrokeColor(color);
        context.setLineWidth(1);
        context.drawPath(path, cg::PathDrawingMode::Stroke);
    };
    // A white line sits one point above a light grey one at the bottom edge.
    line(b.height() - 1, cg::Color::whiteColor());
    line(b.height(), cg::Color::white(200 / 255.0));
}
