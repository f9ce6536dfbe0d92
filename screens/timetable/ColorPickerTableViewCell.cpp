/*
 * Builds a scrolling strip of two-colour gradient swatches after a random button, and moves one
 * shared frame over the chosen one. setColors rebuilds the buttons in the order of m_colors, one
 * place further on because the random button comes first. A touch goes through colorSelected,
 * which turns the button's place back into a colour string, moves the frame and then tells the
 * delegate. Colours must be set before the selection, since setSelectedColor looks the string up
 * in m_colors and setColors does not move the frame.
 */
#include "screens/timetable/ColorPickerTableViewCell.h"

#include "cg/BitmapContext.h"
#include "cg/Image.h"
#include "screens/timetable/UIColor+Hex.h"
#include "ui/Button.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/Layer.h"
#include "ui/Screen.h"
#include "ui/ScrollView.h"

#include <algorithm>

namespace {

constexpr double ButtonWidth = 31;
constexpr double ButtonHeight = 30;
constexpr double ButtonY = 12;
// Where the selection frame sits on the random button.
constexpr cg::Point RandomCenter { 10 + 15.5, 12 + 15 + 1 };

// Draws the gradient off screen into a bitmap of button size and returns null when no bitmap
// context can be made. The screen scale goes to both the bitmap and the layer's rasterization, so
// they share one pixel density.
std::shared_ptr<cg::Image> swatch(const cg::Color& top, const cg::Color& bottom)
{
    double scale = ui::Screen::mainScreen().scale();
    auto context = cg::BitmapContext::create({ ButtonWidth, ButtonHeight }, scale);
    if (!context)
        return nullptr;
    auto layer = ui::GradientLayer::create();
    layer->setBounds({ 0, 0, ButtonWidth, ButtonHeight });
    layer->setColors({ top, bottom });
    layer->setBorderColor(cg::Color(0, 0, 0, 0.3));
    layer->setBorderWidth(1);
    layer->setCornerRadius(4);
    layer->setMasksToBounds(true);
    layer->setShouldRasterize(true);
    layer->setRasterizationScale(scale);
    layer->renderInContext(*context);
    return context->makeImage();
}

// Gives at least one item whatever the text: "a:b" gives "a" and "b", "a:" gives "a" and an empty
// item, and an empty text gives one empty item. setColors relies on this when it reads items[0].
std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> items;
    size_t start = 0;
    for (size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1)
        items.push_back(text.substr(start, end - start));
    items.push_back(text.substr(start));
    return items;
}

} // namespace

std::shared_ptr<ColorPickerTableViewCell> ColorPickerTableViewCell::create(
    ui::TableViewCellStyle, std::string reuseIdentifier)
{
    return make<ColorPickerTableViewCell>(std::move(reuseIdentifier));
}

ColorPickerTableViewCell::ColorPickerTableViewCell(std::string reuseIdentifier)
    : TableViewCell(ui::TableViewCellStyle::Default, std::move(reuseIdentifier))
{
}

// The other methods use m_scrollView and m_selectedOverlay without a null check, so both have to
// exist before colours or a selection are set.
void ColorPickerTableViewCell::didCreate()
{
    TableViewCell::didCreate();
    m_scrollView = ui::ScrollView::create(bounds());
    m_scrollView->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleHeight);
    m_scrollView->setShowsHorizontalScrollIndicator(false);
    addSubview(m_scrollView);
    textLabel()->setBackgroundColor(cg::Color::clear());
    contentView()->setBackgroundColor(cg::Color::clear());
    setSelectionStyle(ui::TableViewCellSelectionStyle::None);
    // A missing image leaves the foot view empty with height 0. The view is added after the scroll
    // view, so it lies above the strip.
    auto foot = cg::Image::named("BackgroundTestTableListFoot");
    auto footView = ui::ImageView::create(foot ? foot->stretchableImage(10, 0) : nullptr);
    footView->setFrame({ 0, 0, bounds().width(), foot ? foot->size().height : 0 });
    footView->setAutoresizingMask(ui::AutoresizingFlexibleWidth);
    addSubview(footView);
    m_selectedOverlay = ui::ImageView::create(cg::Image::named("OverlayColorSelected"));
    m_selectedOverlay->setCenter(RandomCenter);
    m_scrollView->addSubview(m_selectedOverlay);
    auto blank = cg::Image::named("BackgroundTestTableAddListBlank");
    setBackgroundView(ui::ImageView::create(blank ? blank->stretchableImage(static_cast<int>(blank->size().width / 2),
                                                static_cast<int>(blank->size().height / 2))
                                                  : nullptr));
}

// m_hasColors tells a list that was set to empty from one that was not set yet. Without it, an
// empty list given to a new cell would equal the empty m_colors and return early, leaving no
// random button.
void ColorPickerTableViewCell::setColors(std::vector<std::string> colors)
{
    if (m_hasColors && colors == m_colors)
        return;
    m_colors = std::move(colors);
    m_hasColors = true;
    for (auto& button : m_colorButtons)
        button->removeFromSuperview();
    m_colorButtons.clear();
    // The cell owns the buttons and the buttons own their handlers, so a strong pointer in a
    // handler would keep the cell alive in a cycle.
    std::weak_ptr<View> weak = weak_from_this();
    auto add = [&](std::shared_ptr<cg::Image> background, size_t k) {
        auto button = ui::Button::create({ buttonX(k), ButtonY, ButtonWidth, ButtonHeight });
        button->addTarget(
            this,
            [weak](ui::Control& sender) {
                if (auto self = std::static_pointer_cast<ColorPickerTableViewCell>(weak.lock()))
                    self->colorSelected(static_cast<ui::Button&>(sender));
            },
            ui::ControlEventTouchDown);
        button->setImage(cg::Image::named("OverlayColor"), ui::ControlStateNormal);
        button->setBackgroundImage(std::move(background), ui::ControlStateNormal);
        button->setAutoresizingMask(ui::AutoresizingFlexibleRightMargin);
        button->setAdjustsImageWhenHighlighted(false);
        m_scrollView->addSubview(button);
        m_colorButtons.push_back(button);
    };
    add(cg::Image::named("RandomColor"), 0);
    for (size_t i = 0; i < m_colors.size(); ++i) {
        auto items = split(m_colors[i], ':');
        // Every scheme of the palette has two colours at least; a shorter one draws its only one.
        cg::Color top = colorWithHex(items[0]);
        cg::Color bottom = colorWithHex(items.size() > 1 ? items[1] : items[0]);
        auto image = swatch(top, bottom);
        // The caps of 5 are wider than the corner radius of 4, so stretching leaves the rounded
        // corners alone.
        add(image ? image->stretchableImage(5, 5) : nullptr, i + 1);
    }
    // The new buttons were added above the frame, which would otherwise be hidden behind the
    // swatch it marks.
    m_scrollView->bringSubviewToFront(m_selectedOverlay.get());
    size_t n = m_colors.size();
    // With 3 colours there are 4 buttons and 5 gaps: 5 * 10 + 4 * 31 = 174, which is the right
    // edge of the last button, 133 + 31, plus a margin of 10.
    m_scrollView->setContentSize({ (n + 2) * 10.0 + (n + 1) * ButtonWidth, ButtonHeight });
}

// No colour means the random button. A string that is not in m_colors is still remembered as the
// selection, but the frame stays where it was, and passing the same string again returns early.
void ColorPickerTableViewCell::setSelectedColor(std::optional<std::string> color, bool animated)
{
    if (color == m_selectedColor)
        return;
    m_selectedColor = color;
    double duration = animated ? 0.25 : 0;
    if (!color) {
        View::animate(duration, [this] { m_selectedOverlay->setCenter(RandomCenter); });
        return;
    }
    auto it = std::find(m_colors.begin(), m_colors.end(), *color);
    if (it == m_colors.end())
        return;
    double i = static_cast<double>(it - m_colors.begin());
    // This equals buttonX(i + 1). For the colour at index 1 it gives 30 + 62 = 92, and buttonX(2)
    // is 10 + 82 = 92, so a change to the spacing has to be made in both places.
    double x = (i + 2) * 10 + (i + 1) * ButtonWidth;
    View::animate(duration, [this, x] { m_selectedOverlay->setCenter({ x + 15.5, 28 }); });
    m_scrollView->scrollRectToVisible({ x, ButtonY, ButtonWidth, ButtonHeight }, false);
}

void ColorPickerTableViewCell::colorSelected(const ui::Button& sender)
{
    auto it = std::find_if(
        m_colorButtons.begin(), m_colorButtons.end(), [&sender](auto& button) { return button.get() == &sender; });
    if (it == m_colorButtons.end())
        return;
    size_t index = static_cast<size_t>(it - m_colorButtons.begin());
    // Button 0 is random and button k stands for m_colors[k - 1], so the highest valid index
    // equals the number of colours.
    if (index > m_colors.size())
        return;
    std::optional<std::string> value = index == 0 ? std::nullopt : std::optional(m_colors[index - 1]);
    // Holds the cell until the delegate returns, even if the delegate drops the last other
    // reference to it. The value is a copy, so it also survives a change of m_colors.
    auto keep = shared_from_this();
    setSelectedColor(value, true);
    if (auto delegate = m_delegate.lock())
        delegate->didSelectColorWithInfo(value);
}

void ColorPickerTableViewCell::prepareForReuse()
{
    TableViewCell::prepareForReuse();
    // The swatches go with the colours they stood for, and the strip is put back as a new cell
    // shows it, so that the row comes back as new whatever its next owner sets.
    for (auto& button : m_colorButtons)
        button->removeFromSuperview();
    m_colorButtons.clear();
    m_selectedColor.reset();
    m_colors.clear();
    // Lets the next setColors build the strip even when it is given an empty list.
    m_hasColors = false;
    // The next owner has to set its delegate again after reuse.
    m_delegate.reset();
    m_selectedOverlay->setCenter(RandomCenter);
    m_scrollView->setContentOffset({ 0, 0 });
    m_scrollView->setContentSize({});
}
