#pragma once

#include "cg/Font.h"
#include "ui/TableView.h"
#include "ui/TableViewCell.h"

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cg {
class Image;
}
namespace ui {
class ImageView;
}

class QVPickerView;

// Supplies the wheels and their rows. Both are required.
class QVPickerViewDataSource {
public:
    virtual ~QVPickerViewDataSource() = default;
    virtual int numberOfComponentsInPickerView(QVPickerView&) = 0;
    virtual int numberOfRowsInComponent(QVPickerView&, int component) = 0;
};

// Gives the rows' titles or views and hears selections. Every method is optional: an empty answer
// means the delegate does not answer it.
class QVPickerViewDelegate {
public:
    virtual ~QVPickerViewDelegate() = default;
    virtual std::optional<std::string> titleForRow(QVPickerView&, int /*row*/, int /*component*/)
    {
        return std::nullopt;
    }
    // `reusingView` is the row's earlier view when the delegate tagged it 4095.
    virtual std::optional<std::shared_ptr<ui::View>> viewForRow(
        QVPickerView&, int /*row*/, int /*component*/, const std::shared_ptr<ui::View>& /*reusingView*/)
    {
        return std::nullopt;
    }
    virtual std::optional<double> widthForComponent(QVPickerView&, int /*component*/) { return std::nullopt; }
    virtual std::optional<double> rowHeightForComponent(QVPickerView&, int /*component*/) { return std::nullopt; }
    virtual void didSelectRow(QVPickerView&, int /*row*/, int /*component*/) { }
    virtual void didTapSelectedCell(QVPickerView&, ui::TableViewCell&, int /*component*/) { }
};

// How the rows' titles look in one control state.
struct QVPickerTextAttributes {
    std::optional<cg::Font> font;
    std::optional<cg::Color> textColor;
    std::optional<cg::Color> textShadowColor;
    std::optional<cg::Size> textShadowOffset;
};

// One wheel: a table whose row under the band is worked out from the scroll position.
class QVPickerTableView : public ui::TableView {
public:
    static std::shared_ptr<QVPickerTableView> create(const cg::Rect& frame = {});

    // The row at the band when the last click was decided; -1 while no drag is under way.
    int64_t lastSelectedIndex() const { return m_lastSelectedIndex; }
    void setLastSelectedIndex(int64_t index) { m_lastSelectedIndex = index; }
    // The row in the band now; nothing when the wheel has no rows.
    std::optional<int> selectedIndex() const;
    // The row in the band at vertical offset `y`.
    std::optional<int> rowAtOffset(double y) const;
    // The vertical offset that puts `row` in the band.
    double offsetForRow(int row) const;

    std::string className() const override { return "QVPickerTableView"; }

protected:
    friend class ui::View;
    explicit QVPickerTableView(const cg::Rect& frame);

private:
    int64_t m_lastSelectedIndex { -1 };
};

// A row of a wheel: passes its highlight to the views of its content and shows its title in the
// highlighted colour while highlighted.
class QVPickerTableViewCell : public ui::TableViewCell {
public:
    static std::shared_ptr<QVPickerTableViewCell> create(std::string reuseIdentifier);

    std::optional<cg::Color> highlightedTextColor() const { return m_highlightedTextColor; }
    void setHighlightedTextColor(std::optional<cg::Color> color) { m_highlightedTextColor = std::move(color); }
    void setTextColor(const cg::Color&);

    void setHighlighted(bool, bool animated) override;
    void layoutSubviews() override;
    std::string className() const override { return "QVPickerTableViewCell"; }

protected:
    friend class ui::View;
    explicit QVPickerTableViewCell(std::string reuseIdentifier);

private:
    std::optional<cg::Color> m_highlightedTextColor;
    cg::Color m_textColor { cg::Color::black() };
};

// A multi-wheel picker built from one table per component, so its look can be set with pictures:
// a background, a selection band, per-component backgrounds and dividers, an overlay, rows fading
// away from the band, and a click as rows pass the band during a drag.
class QVPickerView : public ui::View {
public:
    // The answer for "no row": a wheel that does not exist, or one without rows.
    static constexpr int64_t NotFound = std::numeric_limits<int64_t>::max();
    static constexpr uint32_t kClickSoundID = 1104;
    static constexpr int kReusableViewTag = 4095;

    static std::shared_ptr<QVPickerView> create(const cg::Rect& frame = {});
    ~QVPickerView() override;

    bool shouldHighlightSelectionRow() const { return m_shouldHighlightSelectionRow; }
    void setShouldHighlightSelectionRow(bool value) { m_shouldHighlightSelectionRow = value; }
    bool shouldAdjustNonSelectionAlpha() const { return m_shouldAdjustNonSelectionAlpha; }
    void setShouldAdjustNonSelectionAlpha(bool value) { m_shouldAdjustNonSelectionAlpha = value; }
    std::shared_ptr<QVPickerViewDelegate> delegate() const { return m_delegate.lock(); }
    void setDelegate(std::weak_ptr<QVPickerViewDelegate> delegate) { m_delegate = std::move(delegate); }
    std::shared_ptr<QVPickerViewDataSource> dataSource() const { return m_dataSource.lock(); }
    void setDataSource(std::weak_ptr<QVPickerViewDataSource> dataSource) { m_dataSource = std::move(dataSource); }
    const std::shared_ptr<ui::View>& contentView() const { return m_contentView; }
    double componentsGap() const { return m_componentsGap; }
    void setComponentsGap(double gap) { m_componentsGap = gap; }
    using ImagePtr = std::shared_ptr<const cg::Image>;
    const ImagePtr& componentBackgroundImage() const { return m_componentBackgroundImage; }
    void setComponentBackgroundImage(ImagePtr image) { m_componentBackgroundImage = std::move(image); }
    const ImagePtr& componentSpliterImage() const { return m_componentSpliterImage; }
    void setComponentSpliterImage(ImagePtr image) { m_componentSpliterImage = std::move(image); }
    const ImagePtr& contentViewOverlayImage() const { return m_contentViewOverlayImage; }
    void setContentViewOverlayImage(ImagePtr image) { m_contentViewOverlayImage = std::move(image); }
    const ImagePtr& pickerSelectionImage() const { return m_pickerSelectionImage; }
    void setPickerSelectionImage(ImagePtr image) { m_pickerSelectionImage = std::move(image); }
    const ImagePtr& backgroundImage() const { return m_backgroundImage; }
    void setBackgroundImage(ImagePtr);
    // 0: the band spans the picker's width; anything else: the component area's width.
    unsigned pickerSelectionImageLayout() const { return m_pickerSelectionImageLayout; }
    void setPickerSelectionImageLayout(unsigned layout) { m_pickerSelectionImageLayout = layout; }
    cg::EdgeInsets contentInsets() const { return m_contentInsets; }
    void setContentInsets(cg::EdgeInsets);

    const std::map<int, int>& selectedIndexes() const { return m_selectedIndexes; }
    const std::vector<std::shared_ptr<QVPickerTableView>>& tableViews() const { return m_tableViews; }
    const std::vector<std::shared_ptr<ui::ImageView>>& componentBackgroundImageViews() const
    {
        return m_componentBackgroundImageViews;
    }
    const std::vector<std::shared_ptr<ui::ImageView>>& componentSpliterImageViews() const
    {
        return m_componentSpliterImageViews;
    }
    const std::shared_ptr<ui::ImageView>& contentViewOverlayImageView() const { return m_overlayImageView; }
    const std::shared_ptr<ui::ImageView>& pickerSelectionImageView() const { return m_selectionImageView; }
    const std::shared_ptr<ui::ImageView>& backgroundImageView() const { return m_backgroundImageView; }

    void reloadAllComponents();
    void reloadComponent(int component);
    void selectRow(int row, int component, bool animated);
    int64_t selectedRowInComponent(int component) const;
    unsigned numberOfComponents() const { return unsigned(m_tableViews.size()); }
    unsigned numberOfRowsInComponent(int component) const;
    cg::Size rowSizeForComponent(int component) const;
    // Stores the attributes of a control state (nothing removes them) and reloads every wheel.
    void setTitleTextAtributes(std::optional<QVPickerTextAttributes>, unsigned state);
    bool enableInputClicksWhenVisible() const { return true; }

    void willMoveToWindow(ui::Window*) override;
    void layoutSubviews() override;
    std::string className() const override { return "QVPickerView"; }

    // The class-wide look of a control state when the picker sets none.
    static const std::map<unsigned, QVPickerTextAttributes>& defaultAtrributesByState();

protected:
    friend class ui::View;
    explicit QVPickerView(const cg::Rect& frame);
    void didCreate() override;

private:
    class Wheels;
    friend class Wheels;
    int componentOf(const ui::TableView&) const;
    std::shared_ptr<ui::TableViewCell> cellForRow(QVPickerTableView&, int row);
    void tableDidScroll(QVPickerTableView&);
    void selectAtBand(QVPickerTableView&);
    void didTapRow(QVPickerTableView&, int row);
    void applyAttributes(QVPickerTableViewCell&) const;

    bool m_shouldHighlightSelectionRow { true };
    bool m_shouldAdjustNonSelectionAlpha { true };
    std::weak_ptr<QVPickerViewDelegate> m_delegate;
    std::weak_ptr<QVPickerViewDataSource> m_dataSource;
    std::shared_ptr<ui::View> m_contentView;
    double m_componentsGap { 0 };
    ImagePtr m_componentBackgroundImage;
    ImagePtr m_componentSpliterImage;
    ImagePtr m_contentViewOverlayImage;
    ImagePtr m_pickerSelectionImage;
    ImagePtr m_backgroundImage;
    unsigned m_pickerSelectionImageLayout { 0 };
    std::map<int, int> m_selectedIndexes;
    std::vector<std::shared_ptr<QVPickerTableView>> m_tableViews;
    std::vector<std::shared_ptr<ui::ImageView>> m_componentBackgroundImageViews;
    std::vector<std::shared_ptr<ui::ImageView>> m_componentSpliterImageViews;
    std::shared_ptr<ui::ImageView> m_overlayImageView;
    std::shared_ptr<ui::ImageView> m_selectionImageView;
    std::shared_ptr<ui::ImageView> m_backgroundImageView;
    std::map<unsigned, QVPickerTextAttributes> m_titleTextAttributesByState;
    cg::EdgeInsets m_contentInsets;
    // The tables' data source and delegate, owned here (tables hold them weakly).
    std::shared_ptr<Wheels> m_wheels;
};
