#pragma once

#include "ui/TableViewCell.h"
#include "ui/TextField.h"

#include <functional>

// A form row: a short label on the left and a text field filling the rest of the row. Always laid
// out in the value-1 style, whatever style it is asked for.
class EditTableViewCell : public ui::TableViewCell {
public:
    static std::shared_ptr<EditTableViewCell> create(
        ui::TableViewCellStyle, std::string reuseIdentifier, std::weak_ptr<ui::TextFieldDelegate>);

    const std::shared_ptr<ui::TextField>& textField() const { return m_textField; }
    void setTextField(std::shared_ptr<ui::TextField>);
    void setLabelText(const std::string& label, const std::string& placeholder);

    void layoutSubviews() override;
    using TableViewCell::setSelected;
    void setSelected(bool, bool animated) override;
    void prepareForReuse() override;
    std::string className() const override { return "EditTableViewCell"; }

    static cg::Color darkTextColor() { return cg::Color::white(0.2); }

    // Gives the keyboard to a field of a form that has just come on the screen: the form's window
    // is laid out first, so that a row rebuilt for the form's final size (which reuses the cell and
    // ends its editing) is rebuilt before, not after, the field starts editing. `field` answers the
    // field of the row as it is once laid out.
    static void beginEditingOnScreen(
        const std::shared_ptr<ui::View>& form, const std::function<std::shared_ptr<ui::TextField>()>& field);

protected:
    friend class ui::View;
    EditTableViewCell(std::string reuseIdentifier, std::weak_ptr<ui::TextFieldDelegate>);
    void didCreate() override;

private:
    std::weak_ptr<ui::TextFieldDelegate> m_delegate;
    std::shared_ptr<ui::TextField> m_textField;
};
