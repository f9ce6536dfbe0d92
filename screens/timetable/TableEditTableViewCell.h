#pragma once

#include "ui/TableViewCell.h"

#include <memory>
#include <string>

namespace ui {
class TextField;
class TextFieldDelegate;
} // namespace ui

// Whether the device runs system version 7.0 or later (compared as a number).
bool systemVersionIsAtLeast7();

// A row whose label turns into a text field while the row is selected, for renaming in place.
class TableEditTableViewCell : public ui::TableViewCell {
public:
    static std::shared_ptr<TableEditTableViewCell> create(
        ui::TableViewCellStyle, std::string reuseIdentifier, std::weak_ptr<ui::TextFieldDelegate>);

    const std::shared_ptr<ui::TextField>& textField() const { return m_textField; }
    void setLabelText(const std::string& text, const std::string& placeholder);

    void setSelected(bool, bool animated) override;
    void prepareForReuse() override;
    void layoutSubviews() override;
    std::string className() const override { return "TableEditTableViewCell"; }

protected:
    friend class ui::View;
    TableEditTableViewCell(std::string reuseIdentifier, std::weak_ptr<ui::TextFieldDelegate>);
    void didCreate() override;

private:
    std::weak_ptr<ui::TextFieldDelegate> m_fieldDelegate;
    std::shared_ptr<ui::TextField> m_textField;
};
