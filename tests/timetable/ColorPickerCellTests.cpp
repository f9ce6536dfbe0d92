/*
 * Checks the strip of swatches in ColorPickerTableViewCell: where the buttons sit, what they paint
 * and how a touch moves the frame around the chosen one. Button 0 stands for no colour, so palette
 * entry k belongs to button k + 1. Touches are sent as control events, and their effect is read
 * from the cell, its overlay and the recording delegate.
 */
#include "cg/BitmapContext.h"
#include "cg/Image.h"
#include "screens/timetable/ColorPickerTableViewCell.h"
#include "support/TestEnvironment.h"
#include "ui/Button.h"
#include "ui/ImageView.h"
#include "ui/ScrollView.h"

#include <gtest/gtest.h>

namespace {

// Keeps the picks in the order they arrive; an empty optional is the pick of no colour.
struct Picked : ColorPickerDelegate {
    std::vector<std::optional<std::string>> picks;
    void didSelectColorWithInfo(const std::optional<std::string>& info) override { picks.push_back(info); }
};

// Schemes as the palette writes them: top and bottom colours as 0xRRGGBBAA (alpha in hundredths).
const std::vector<std::string> kPalette { "FF000064:00FF0064:0:0", "0000FF64:FFFFFF64:0:0", "12345664:65432164:0:0",
    "AA00AA64:00AA0064:0:0", "00000064:FFFFFF64:0:0", "FFFF0064:00FFFF64:0:0", "80808064:40404064:0:0",
    "FF880064:0088FF64:0:0" };

} // namespace

TEST(ColorPickerCell, StripGeometryAndSwatches)
{
    ns::TestEnvironment environment;
    auto cell = ColorPickerTableViewCell::create(ui::TableViewCellStyle::Default, "color");
    cell->setColors(kPalette);
    auto& buttons = cell->colorButtons();
    ASSERT_EQ(buttons.size(), kPalette.size() + 1);
    // Swatches are 31 wide with gaps of 10, so button 7 starts at 217 + 80 = 297.
    for (size_t k = 0; k < buttons.size(); ++k)
        EXPECT_EQ(buttons[k]->frame(), (cg::Rect { k * 31.0 + (k + 1) * 10.0, 12, 31, 30 })) << k;
    double n = static_cast<double>(kPalette.size());
    // Eight colours make nine buttons and ten gaps: 100 + 279 = 379 points.
    EXPECT_EQ(cell->scrollView()->contentSize(), (cg::Size { (n + 2) * 10 + (n + 1) * 31, 30 }));
    EXPECT_EQ(cell->selectedOverlay()->center(), (cg::Point { 25.5, 28 }));
    EXPECT_EQ(cell->scrollView()->subviews().back(), cell->selectedOverlay());
    // The first swatch is a red-to-green gradient: red at the top, green at the bottom.
    auto image = buttons[1]->backgroundImageForState(ui::ControlStateNormal);
    ASSERT_TRUE(image);
    auto context = cg::BitmapContext::create({ 31, 30 });
    context->drawImage(image, { 0, 0, 31, 30 });
    // Rows 2 and 27 of 30 lie near the ends but clear of the edge. Red is read from bits 16 to 23
    // and green from bits 8 to 15.
    uint32_t top = context->pixelAt(15, 2);
    uint32_t bottom = context->pixelAt(15, 27);
    EXPECT_GT((top >> 16) & 0xFF, 0xC0u);
    EXPECT_LT((top >> 8) & 0xFF, 0x40u);
    EXPECT_GT((bottom >> 8) & 0xFF, 0xC0u);
    EXPECT_LT((bottom >> 16) & 0xFF, 0x40u);
}

TEST(ColorPickerCell, SelectionMovesTheFrameAndTellsTheDelegate)
{
    ns::TestEnvironment environment;
    auto cell = ColorPickerTableViewCell::create(ui::TableViewCellStyle::Default, "color");
    cell->setFrame({ 0, 0, 320, 60 });
    auto picked = std::make_shared<Picked>();
    cell->setDelegate(picked);
    cell->setColors(kPalette);

    cell->colorButtons()[7]->sendActionsForControlEvents(ui::ControlEventTouchDown);
    EXPECT_EQ(cell->selectedColor(), kPalette[6]);
    // The left edge of button 7, which is 297. The strip scrolls just far enough to show its right
    // edge: 297 + 31 - 320 = 8.
    double x = 8 * 10 + 7 * 31;
    EXPECT_EQ(cell->selectedOverlay()->center(), (cg::Point { x + 15.5, 28 }));
    // The swatch is scrolled into view.
    EXPECT_EQ(cell->scrollView()->contentOffset().x, x + 31 - 320);
    cell->colorButtons()[0]->sendActionsForControlEvents(ui::ControlEventTouchDown);
    EXPECT_EQ(cell->selectedColor(), std::nullopt);
    EXPECT_EQ(cell->selectedOverlay()->center(), (cg::Point { 25.5, 28 }));
    EXPECT_EQ(picked->picks, (std::vector<std::optional<std::string>> { kPalette[6], std::nullopt }));

    // A scheme that is not offered keeps the frame where it was.
    cell->setSelectedColor(kPalette[1]);
    cg::Point before = cell->selectedOverlay()->center();
    cell->setSelectedColor(std::string("ABCDEF64:FEDCBA64:0:0"));
    EXPECT_EQ(cell->selectedOverlay()->center(), before);

    // A reused cell must not keep the last row's choice, colours or delegate.
    cell->prepareForReuse();
    EXPECT_EQ(cell->selectedColor(), std::nullopt);
    EXPECT_TRUE(cell->colors().empty());
    EXPECT_EQ(cell->delegate(), nullptr);
}
