/*
 * Checks a table cell that pairs a label with a text field: the geometry and font it takes on each
 * device idiom, then how selection and reuse act on the field. The first test makes a device
 * current before it builds each cell and puts the default device back after its loop. The second
 * test drives one cell through selecting, typing and reuse, in that order.
 */
#include "dev/Device.h"
#include "screens/widgets/EditTableViewCell.h"
#include "support/TestEnvironment.h"
#include "ui/Label.h"
#include "ui/TableView.h"

#include <gtest/gtest.h>

TEST(EditTableViewCell, LaysOutTheLabelAndFieldForEachIdiom)
{
    struct Case {
        dev::UserInterfaceIdiom idiom;
        std::string label;
        double labelWidth;
        cg::Rect field;
        double fontSize;
    };
    // The field ends at x = 310 on both idioms: 70 + 240 on the phone, 80 + 230 on the pad. An
    // empty label narrows to 38 while the field stays where it was.
    for (auto& c : std::vector<Case> { { dev::UserInterfaceIdiom::Phone, "Name", 60, { 70, 12, 320 - 80, 21 }, 14 },
             { dev::UserInterfaceIdiom::Phone, "", 38, { 70, 12, 320 - 80, 21 }, 14 },
             { dev::UserInterfaceIdiom::Pad, "Place", 60, { 80, 14, 320 - 90, 21 }, 16 } }) {
        ns::TestEnvironment environment;
        dev::Device::setCurrentForTesting(dev::Device::defaults(c.idiom));
        // Any style comes out as value-1.
        auto cell = EditTableViewCell::create(ui::TableViewCellStyle::Subtitle, "edit", {});
        EXPECT_EQ(cell->style(), ui::TableViewCellStyle::Value1);
        cell->setLabelText(c.label, "Required");
        EXPECT_EQ(cell->textLabel()->frame().width(), c.labelWidth) << c.label;
        EXPECT_EQ(cell->textField()->frame(), c.field) << c.label;
        EXPECT_EQ(cell->textField()->font().pointSize(), c.fontSize);
        EXPECT_EQ(cell->textField()->placeholder(), "Required");
        EXPECT_EQ(cell->textField()->clearButtonMode(), ui::TextFieldViewMode::WhileEditing);
    }
    // A failed EXPECT does not leave the test, so this restore still runs after a case that
    // mismatches.
    dev::Device::setCurrentForTesting(dev::Device::defaults());
}

TEST(EditTableViewCell, SelectionColoursTheTextAndReuseEndsEditing)
{
    ns::TestEnvironment environment;
    auto delegate = std::make_shared<ui::TextFieldDelegate>();
    auto cell = EditTableViewCell::create(ui::TableViewCellStyle::Default, "edit", delegate);
    EXPECT_EQ(cell->textField()->delegate(), delegate);
    cell->setSelected(true, false);
    EXPECT_EQ(cell->textField()->textColor(), cg::Color::black());
    cell->setSelected(false, false);
    EXPECT_EQ(cell->textField()->textColor(), EditTableViewCell::darkTextColor());
    // Focus and text come first, so that the checks after prepareForReuse have something to see
    // undone.
    cell->textField()->becomeFirstResponder();
    cell->textField()->typeText("Physics");
    EXPECT_TRUE(ui::Keyboard::isVisible());
    cell->prepareForReuse();
    EXPECT_EQ(cell->textField()->text(), "");
    EXPECT_FALSE(cell->textField()->isEditing());
    EXPECT_FALSE(ui::Keyboard::isVisible());
}
