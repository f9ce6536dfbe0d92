/*
 * Shows a label that gives way to a text field while the row is selected. The label holds the
 * text: the field copies it on layout and again on selection, and nothing here writes the field's
 * text back, so edits are known only to the field and its delegate. Deselecting or reusing the
 * cell ends the editing.
 */
#include "screens/timetable/TableEditTableViewCell.h"

#include "dev/Device.h"
#include "ui/Label.h"
#include "ui/TextField.h"

#include <cstdlib>

// atof reads the leading number, so "7.1.2" counts as 7.1 and "10.3" as 10.3, where comparing
// strings would put "10" before "7".
bool systemVersionIsAtLeast7() { return std::atof(dev::Device::current().systemVersion().c_str()) >= 7.0; }

// The style argument is ignored; the cell is always Value1.
std::shared_ptr<TableEditTableViewCell> TableEditTableViewCell::create(
    ui::TableViewCellStyle, std::string reuseIdentifier, std::weak_ptr<ui::TextFieldDelegate> delegate)
{
    return make<TableEditTableViewCell>(std::move(reuseIdentifier), std::move(delegate));
}

TableEditTableViewCell::TableEditTableViewCell(
    std::string reuseIdentifier, std::weak_ptr<ui::TextFieldDelegate> delegate)
    : TableViewCell(ui::TableViewCellStyle::Value1, std::move(reuseIdentifier))
    , m_fieldDelegate(std::move(delegate))
{
}

void TableEditTableViewCell::didCreate()
{
    TableViewCell::didCreate();
    m_textField = ui::TextField::create();
    m_textField->setContentVerticalAlignment(ui::ContentVerticalAlignment::Center);
    m_textField->setTextColor(cg::Color::white(0.2));
    m_textField->setBackgroundColor(cg::Color::clear());
    m_textField->setAutocorrection(false);
    m_textField->setAutocapitalization(false);
    m_textField->setClearButtonMode(ui::TextFieldViewMode::Never);
    m_textField->setDelegate(m_fieldDelegate);
    // The field takes no touches itself, so editing starts through setSelected.
    m_textField->setUserInteractionEnabled(false);
    m_textField->setHidden(true);
    contentView()->addSubview(m_textField);
    textLabel()->setBackgroundColor(cg::Color::clear());
    contentView()->setBackgroundColor(cg::Color::clear());
    setBackgroundColor(cg::Color::clear());
    textLabel()->setFont(cg::Font::boldSystemFont(dev::Device::current().isPad() ? 16 : 14));
    textLabel()->setTextColor(cg::Color::white(0.3235));
    setSelectionStyle(ui::TableViewCellSelectionStyle::None);
}

void TableEditTableViewCell::setLabelText(const std::string& text, const std::string& placeholder)
{
    textLabel()->setText(text);
    m_textField->setPlaceholder(placeholder);
    // The field picks up the new text and the label's frame in the layout pass.
    setNeedsLayout();
}

void TableEditTableViewCell::layoutSubviews()
{
    TableViewCell::layoutSubviews();
    auto label = textLabel()->frame();
    m_textField->setFont(textLabel()->font());
    // A layout pass during editing must not overwrite what the user has typed.
    if (!m_textField->isFirstResponder())
        m_textField->setText(textLabel()->text());
    // Starts where the label does but is wider, to leave room for typing: a 300 wide content view
    // gives 280.
    m_textField->setFrame({ label.x(), label.y(), contentView()->bounds().width() - 20, label.height() });
    if (systemVersionIsAtLeast7()) {
        if (auto& accessory = accessoryView()) {
            auto frame = accessory->frame();
            // The shift is relative, so it counts on the base layout having placed the accessory
            // afresh in this pass.
            accessory->setFrame({ frame.x() + 12, frame.y(), frame.width(), frame.height() });
        }
    }
}

void TableEditTableViewCell::setSelected(bool selected, bool animated)
{
    TableViewCell::setSelected(selected, animated);
    if (selected) {
        textLabel()->setHidden(true);
        // The text is copied and the field shown before it takes the focus.
        m_textField->setText(textLabel()->text());
        m_textField->setHidden(false);
        m_textField->becomeFirstResponder();
    } else {
        m_textField->resignFirstResponder();
        m_textField->setHidden(true);
        textLabel()->setHidden(false);
    }
}

// Keeps the focus and the typed text from following the cell to its next row.
void TableEditTableViewCell::prepareForReuse()
{
    TableViewCell::prepareForReuse();
    m_textField->resignFirstResponder();
    m_textField->setText({});
}
