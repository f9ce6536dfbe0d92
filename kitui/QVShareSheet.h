#pragma once

#include "ui/Button.h"
#include "ui/View.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cg {
class Image;
}
namespace ns {
struct Notification;
}
namespace ui {
class GradientLayer;
class ImageView;
class Label;
class Layer;
class ScrollView;
class Window;
} // namespace ui

class QVShareSheet;

// One button of a share sheet: a title, an optional icon and what a tap does. The block gets the
// dismiss flag, set when it is called; a block that clears it keeps the sheet up.
class QVShareSheetButtonItem {
public:
    using ActionBlock = std::function<void(bool* dismiss)>;

    static std::shared_ptr<QVShareSheetButtonItem> buttonItemWithTitle(
        std::string title, std::shared_ptr<const cg::Image> image, ActionBlock block);
    static std::shared_ptr<QVShareSheetButtonItem> buttonItemWithCustomView(std::shared_ptr<ui::View> view);

    const std::string& title() const { return m_title; }
    void setTitle(std::string title) { m_title = std::move(title); }
    const std::shared_ptr<const cg::Image>& image() const { return m_image; }
    void setImage(std::shared_ptr<const cg::Image> image) { m_image = std::move(image); }
    const ActionBlock& actionBlock() const { return m_actionBlock; }
    void setActionBlock(ActionBlock block) { m_actionBlock = std::move(block); }
    const std::shared_ptr<ui::View>& view() const { return m_view; }
    void setView(std::shared_ptr<ui::View> view) { m_view = std::move(view); }

private:
    std::string m_title;
    std::shared_ptr<const cg::Image> m_image;
    ActionBlock m_actionBlock;
    std::shared_ptr<ui::View> m_view;
};

// What a sheet tells about its appearance. Every method is optional.
class QVShareSheetDelegate {
public:
    virtual ~QVShareSheetDelegate() = default;
    virtual void shareSheetWillShow(QVShareSheet&) { }
    virtual void shareSheetDidShow(QVShareSheet&) { }
    virtual void shareSheetWillHide(QVShareSheet&) { }
    virtual void shareSheetDidHide(QVShareSheet&) { }
};

// A cell of a grid of share buttons.
class QVShareSheetShareButton : public ui::Button {
public:
    static std::shared_ptr<QVShareSheetShareButton> create(const cg::Rect& frame = {});
    const std::shared_ptr<QVShareSheetButtonItem>& representativeItem() const { return m_item; }
    void setRepresentativeItem(std::shared_ptr<QVShareSheetButtonItem> item) { m_item = std::move(item); }
    const std::shared_ptr<ui::GradientLayer>& gradientLayer() const { return m_gradient; }
    void layoutSubviews() override;
    std::string className() const override { return "QVShareSheetShareButton"; }

protected:
    friend class ui::View;
    explicit QVShareSheetShareButton(const cg::Rect& frame);
    void didCreate() override;

private:
    std::shared_ptr<QVShareSheetButtonItem> m_item;
    std::shared_ptr<ui::GradientLayer> m_gradient;
};

// A full-width row; the delete row shares its build with a picture for a foreground.
class QVShareSheetActionButton : public ui::Button {
public:
    static std::shared_ptr<QVShareSheetActionButton> create(const cg::Rect& frame = {});
    const std::shared_ptr<QVShareSheetButtonItem>& representativeItem() const { return m_item; }
    void setRepresentativeItem(std::shared_ptr<QVShareSheetButtonItem> item) { m_item = std::move(item); }
    const std::shared_ptr<ui::Layer>& foregroundLayer() const { return m_foregroundLayer; }
    const std::shared_ptr<ui::Layer>& foregroundShadowLayer() const { return m_foregroundShadowLayer; }
    void setHighlighted(bool) override;
    void setSelected(bool) override;
    void layoutSubviews() override;
    std::string className() const override { return "QVShareSheetActionButton"; }

protected:
    friend class ui::View;
    explicit QVShareSheetActionButton(const cg::Rect& frame);
    void didCreate() override;
    virtual void makeForeground();
    virtual void recolorForeground();

    std::shared_ptr<ui::GradientLayer> m_gradient;
    std::shared_ptr<ui::Layer> m_foregroundLayer;
    std::shared_ptr<ui::Layer> m_foregroundShadowLayer;

private:
    std::shared_ptr<QVShareSheetButtonItem> m_item;
};

class QVShareSheetDeleteButton : public QVShareSheetActionButton {
public:
    static std::shared_ptr<QVShareSheetDeleteButton> create(const cg::Rect& frame = {});
    const std::shared_ptr<ui::ImageView>& foregroundImageView() const { return m_foregroundImageView; }
    void layoutSubviews() override;
    std::string className() const override { return "QVShareSheetDeleteButton"; }

protected:
    friend class ui::View;
    explicit QVShareSheetDeleteButton(const cg::Rect& frame);
    void makeForeground() override;
    void recolorForeground() override;

private:
    std::shared_ptr<ui::ImageView> m_foregroundImageView;
};

// A rounded block of share buttons, two or three to a row, with 1-point gaps between the cells.
class QVShareSheetGridView : public ui::View {
public:
    static std::shared_ptr<QVShareSheetGridView> create(const cg::Rect& frame = {});

    const std::shared_ptr<ui::View>& contentView() const { return m_contentView; }
    const std::shared_ptr<ui::View>& contentShadowView() const { return m_contentShadowView; }
    const std::vector<std::shared_ptr<QVShareSheetShareButton>>& placeholders() const { return m_placeholders; }
    const std::vector<std::shared_ptr<QVShareSheetShareButton>>& buttons() const { return m_buttons; }
    void setButtons(std::vector<std::shared_ptr<QVShareSheetShareButton>>);
    // Stored, but the count always follows the device: 2 on the pad, 3 on a landscape phone, 2 on
    // a portrait phone.
    int numberOfColumns() const;
    void setNumberOfColumns(int columns) { m_numberOfColumns = columns; }
    double preferredHeight() const;

    cg::Size sizeThatFits(cg::Size) const override;
    void layoutSubviews() override;
    std::string className() const override { return "QVShareSheetGridView"; }

    static constexpr double kCellHeight = 46;
    static constexpr double kGap = 1;

protected:
    friend class ui::View;
    explicit QVShareSheetGridView(const cg::Rect& frame);
    void didCreate() override;

private:
    std::shared_ptr<ui::View> m_contentView;
    std::shared_ptr<ui::View> m_contentShadowView;
    std::vector<std::shared_ptr<QVShareSheetShareButton>> m_placeholders;
    std::vector<std::shared_ptr<QVShareSheetShareButton>> m_buttons;
    std::shared_ptr<ui::GradientLayer> m_gradient;
    int m_numberOfColumns { 2 };
};

// The kit's action and share menu: full-width rows and grids of icon buttons under an optional
// title. A phone shows it as a bottom sheet in a window of its own over a dimmed backdrop; a pad
// shows it in a popover. A caller fills it, shows it and lets go of it: while shown, the sheet is
// held by its backdrop or popover and by its running animations.
class QVShareSheet : public ui::View {
public:
    static std::shared_ptr<QVShareSheet> create(
        std::optional<std::string> title, std::optional<std::string> cancelTitle);
    ~QVShareSheet() override;

    const std::vector<std::shared_ptr<QVShareSheetButtonItem>>& items() const { return m_items; }
    const std::vector<std::shared_ptr<ui::View>>& itemViews() const { return m_itemViews; }
    const std::shared_ptr<ui::ScrollView>& scrollView() const { return m_scrollView; }
    const std::shared_ptr<ui::Button>& cancelButton() const { return m_cancelButton; }
    const std::shared_ptr<ui::ImageView>& seperator() const { return m_seperator; }
    const std::shared_ptr<ui::Window>& sheetWindow() const { return m_window; }
    const std::shared_ptr<ui::Button>& backgroundView() const { return m_backgroundView; }
    const std::optional<std::string>& title() const { return m_title; }
    const std::optional<std::string>& cancelTitle() const { return m_cancelTitle; }
    const std::shared_ptr<ui::Label>& titleLabel() const { return m_titleLabel; }
    bool isVisible() const { return m_visible; }
    std::shared_ptr<QVShareSheetDelegate> delegate() const { return m_delegate.lock(); }
    void setDelegate(std::weak_ptr<QVShareSheetDelegate> delegate) { m_delegate = std::move(delegate); }
    const std::function<void()>& cancelBlock() const { return m_cancelBlock; }
    void setCancelBlock(std::function<void()> block) { m_cancelBlock = std::move(block); }

    // Each throws NSInvalidArgumentException for a missing item (a programming error); while the
    // sheet is visible they change nothing.
    void addActionButtonItem(const std::shared_ptr<QVShareSheetButtonItem>&);
    void addDeleteButtonItem(const std::shared_ptr<QVShareSheetButtonItem>&);
    void addShareButtonItems(const std::vector<std::shared_ptr<QVShareSheetButtonItem>>*);
    void addShareButtonItems(const std::vector<std::shared_ptr<QVShareSheetButtonItem>>& items)
    {
        addShareButtonItems(&items);
    }
    void addCustomViewItem(const std::shared_ptr<QVShareSheetButtonItem>&);

    void showInView(const std::shared_ptr<ui::View>&);
    void showFromView(const std::shared_ptr<ui::View>& anchor) { showFromView(anchor, 15); }
    void showFromView(const std::shared_ptr<ui::View>& anchor, unsigned preferredArrowDirections);
    // Runs `cancelBlock`, then hides.
    void dismiss() { dismiss(m_cancelBlock); }
    // Runs `completion` at once, then hides.
    void dismiss(const std::function<void()>& completion);

    double preferredWidth() const;
    double preferredHeight() const;
    double contentHorizontalPadding() const;
    double contentVerticalPadding() const { return 10; }
    double preferredContentWidth() const;
    double preferredContentHeight() const;
    cg::Size contentSize() const { return { preferredContentWidth(), preferredContentHeight() }; }
    int numberOfButtonInGrid() const { return 2; }

    // Nothing while the sheet is visible.
    std::shared_ptr<QVShareSheetShareButton> shareButtonWithTitle(const std::string&, std::shared_ptr<const cg::Image>);
    std::shared_ptr<QVShareSheetActionButton> actionButtonWithTitle(
        const std::string&, std::shared_ptr<const cg::Image>);
    std::shared_ptr<QVShareSheetDeleteButton> deleteButtonWithTitle(
        const std::string&, std::shared_ptr<const cg::Image>);

    void layoutSubviews() override;
    std::string className() const override { return "QVShareSheet"; }

    static constexpr double kAnimationDuration = 0.25;

protected:
    friend class ui::View;
    QVShareSheet(std::optional<std::string> title, std::optional<std::string> cancelTitle);
    void didCreate() override;

private:
    bool isLandscapePhone() const;
    double titleTextHeight() const;
    void buttonTapped(const std::shared_ptr<QVShareSheetButtonItem>&);
    void statusBarFrameDidChange(const ns::Notification&);
    void turnBackdrop();
    using PopoverPresenter = std::function<void(class QVPopoverView&, std::function<void()> shown)>;
    void presentInPopover(const PopoverPresenter&, bool anchored);
    void addRow(const std::shared_ptr<QVShareSheetButtonItem>&, const std::shared_ptr<ui::View>&);
    // Adds a full-width row of the button `makeButton` builds for the item.
    template <typename MakeButton> void addButtonRow(const std::shared_ptr<QVShareSheetButtonItem>&, MakeButton);
    // A tap on a row's button runs the button's item; a tap on the cancel button or the backdrop
    // hides the sheet. Either does nothing once the sheet is gone.
    template <typename RowButton> void sendTapsToItem(RowButton&);
    void dismissOnTap(ui::Button&);

    std::vector<std::shared_ptr<QVShareSheetButtonItem>> m_items;
    std::vector<std::shared_ptr<ui::View>> m_itemViews;
    std::shared_ptr<ui::ScrollView> m_scrollView;
    std::shared_ptr<ui::Button> m_cancelButton;
    std::shared_ptr<ui::ImageView> m_seperator;
    std::shared_ptr<ui::Window> m_window;
    std::shared_ptr<ui::Button> m_backgroundView;
    std::optional<std::string> m_title;
    std::optional<std::string> m_cancelTitle;
    std::shared_ptr<ui::Label> m_titleLabel;
    std::weak_ptr<ui::Window> m_keywindow;
    bool m_visible { false };
    std::weak_ptr<QVShareSheetDelegate> m_delegate;
    std::function<void()> m_cancelBlock;
    bool m_observing { false };
};
