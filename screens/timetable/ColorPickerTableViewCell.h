#pragma once

#include "ui/TableViewCell.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ui {
class Button;
class ImageView;
class ScrollView;
} // namespace ui

// Hears the colour scheme the user picked (nothing for the random button).
class ColorPickerDelegate {
public:
    virtual ~ColorPickerDelegate() = default;
    virtual void didSelectColorWithInfo(const std::optional<std::string>&) = 0;
};

// A table row with a horizontal strip of colour swatches after a "random" button, and a selection
// frame that glides to the chosen one.
class ColorPickerTableViewCell : public ui::TableViewCell {
public:
    static std::shared_ptr<ColorPickerTableViewCell> create(ui::TableViewCellStyle, std::string reuseIdentifier);

    const std::shared_ptr<ui::ScrollView>& scrollView() const { return m_scrollView; }
    const std::shared_ptr<ui::ImageView>& selectedOverlay() const { return m_selectedOverlay; }
    const std::vector<std::shared_ptr<ui::Button>>& colorButtons() const { return m_colorButtons; }
    const std::vector<std::string>& colors() const { return m_colors; }
    void setColors(std::vector<std::string>);
    const std::optional<std::string>& selectedColor() const { return m_selectedColor; }
    void setSelectedColor(std::optional<std::string> color) { setSelectedColor(std::move(color), false); }
    void setSelectedColor(std::optional<std::string>, bool animated);
    void setDelegate(std::weak_ptr<ColorPickerDelegate> delegate) { m_delegate = std::move(delegate); }
    std::shared_ptr<ColorPickerDelegate> delegate() const { return m_delegate.lock(); }
    void colorSelected(const ui::Button&);
    void prepareForReuse() override;
    std::string className() const override { return "ColorPickerTableViewCell"; }

    // The x of button k (k = 0 for random).
    static double buttonX(size_t k) { return 10 + 41.0 * k; }

protected:
    friend class ui::View;
    ColorPickerTableViewCell(std::string reuseIdentifier);
    void didCreate() override;

private:
    std::shared_ptr<ui::ScrollView> m_scrollView;
    std::shared_ptr<ui::ImageView> m_selectedOverlay;
    std::vector<std::shared_ptr<ui::Button>> m_colorButtons;
    std::vector<std::string> m_colors;
    bool m_hasColors { false };
    std::optional<std::string> m_selectedColor;
    std::weak_ptr<ColorPickerDelegate> m_delegate;
};
