#pragma once

#include "ui/View.h"

namespace ui {

class Label;
class ImageView;
class Control;

enum class TableViewCellStyle { Default, Value1, Value2, Subtitle };
enum class TableViewCellAccessory { None, DisclosureIndicator, DetailDisclosureButton, Checkmark };
enum class TableViewCellSelectionStyle { None, Blue, Gray };
enum class TableViewCellEditingStyle { None, Delete, Insert };
// Where a row lies in its section's block of rows.
enum class TableViewCellPosition { Alone, First, Middle, Last };

// A row of a table: a content view holding the image, the text label and (in every style but the
// default) the detail label, laid out by the style; an accessory at the right; a background view
// and a selected-background view shown while selected or highlighted.
class TableViewCell : public View {
public:
    static std::shared_ptr<TableViewCell> create(TableViewCellStyle, std::string reuseIdentifier);

    TableViewCellStyle style() const { return m_style; }
    const std::string& reuseIdentifier() const { return m_reuseIdentifier; }
    const std::shared_ptr<View>& contentView() const { return m_contentView; }
    const std::shared_ptr<Label>& textLabel() const { return m_textLabel; }
    // Null in the default style.
    const std::shared_ptr<Label>& detailTextLabel() const { return m_detailTextLabel; }
    const std::shared_ptr<ImageView>& imageView() const { return m_imageView; }

    TableViewCellAccessory accessoryType() const { return m_accessoryType; }
    void setAccessoryType(TableViewCellAccessory);
    const std::shared_ptr<View>& accessoryView() const { return m_accessoryView; }
    void setAccessoryView(std::shared_ptr<View>);
    TableViewCellSelectionStyle selectionStyle() const { return m_selectionStyle; }
    void setSelectionStyle(TableViewCellSelectionStyle style) { m_selectionStyle = style; }
    const std::shared_ptr<View>& backgroundView() const { return m_backgroundView; }
    void setBackgroundView(std::shared_ptr<View>);
    const std::shared_ptr<View>& selectedBackgroundView() const { return m_selectedBackgroundView; }
    void setSelectedBackgroundView(std::shared_ptr<View>);

    TableViewCellPosition position() const { return m_position; }
    // Set by the table each time it places the row.
    void setPosition(TableViewCellPosition);

    bool isSelected() const { return m_selected; }
    void setSelected(bool selected) { setSelected(selected, false); }
    virtual void setSelected(bool, bool animated);
    bool isHighlighted() const { return m_highlighted; }
    virtual void setHighlighted(bool, bool animated);
    bool isEditing() const { return m_editing; }
    virtual void setEditing(bool, bool animated);
    // The control the row shows at its left while editing: set by the table each time it places the
    // row (None for a row that cannot be edited).
    TableViewCellEditingStyle editingStyle() const { return m_editingStyle; }
    void setEditingStyle(TableViewCellEditingStyle);
    // The red "Delete" button at the row's right that confirms a deletion; the table shows it when
    // the delete control is touched or the row is swiped to the left.
    bool showingDeleteConfirmation() const { return m_showingDeleteConfirmation; }
    void setShowingDeleteConfirmation(bool);
    // What the row shows in words (its labels' or fields' first text), which names its controls.
    std::string rowText() const;
    // Called when the table hands the cell out again; the default resets the selection.
    virtual void prepareForReuse();

    void layoutSubviews() override;
    std::string className() const override { return "UITableViewCell"; }

    static constexpr double DefaultHeight = 44;
    // How far the row's content moves right to make room for the editing control.
    static constexpr double EditingIndent = 38;

protected:
    friend class View;
    TableViewCell(TableViewCellStyle, std::string reuseIdentifier);
    void didCreate() override;

private:
    void updateBackgrounds();
    cg::Rect selectedBackgroundFrame() const;
    void layoutEditingControls(cg::Rect bounds, double& contentLeft, double& contentRight);
    std::weak_ptr<TableViewCell> weakSelf();
    void editingControlTapped();
    void deleteConfirmationTapped();

    TableViewCellStyle m_style;
    std::string m_reuseIdentifier;
    std::shared_ptr<View> m_contentView;
    std::shared_ptr<Label> m_textLabel;
    std::shared_ptr<Label> m_detailTextLabel;
    std::shared_ptr<ImageView> m_imageView;
    TableViewCellAccessory m_accessoryType { TableViewCellAccessory::None };
    std::shared_ptr<View> m_accessoryView;
    std::shared_ptr<View> m_builtInAccessory;
    TableViewCellSelectionStyle m_selectionStyle { TableViewCellSelectionStyle::Blue };
    std::shared_ptr<View> m_backgroundView;
    std::shared_ptr<View> m_selectedBackgroundView;
    // Holds the selected background and clips it to the row (see selectedBackgroundFrame).
    std::shared_ptr<View> m_selectionClip;
    TableViewCellPosition m_position { TableViewCellPosition::Alone };
    bool m_selected { false };
    bool m_highlighted { false };
    bool m_editing { false };
    TableViewCellEditingStyle m_editingStyle { TableViewCellEditingStyle::None };
    bool m_showingDeleteConfirmation { false };
    bool m_accessoryHiddenForEditing { false };
    std::shared_ptr<Control> m_editingControl;
    std::shared_ptr<Control> m_deleteConfirmation;
};

} // namespace ui
