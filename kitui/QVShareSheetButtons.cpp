/*
 * Builds the buttons and the button grid of a share sheet out of stacked layers: a gradient at the
 * bottom and, for rows and the grid, a shadowed foreground 3 points inside it. Layers are made
 * once in didCreate and sized in layoutSubviews, which uses them directly, so didCreate has to run
 * before the first layout. Highlighted and selected count alike and choose between a resting and a
 * pressed look. The delete row reuses the action row's layout and overrides how the foreground is
 * made and recoloured, while the grid arranges share buttons and fills gaps with disabled ones.
 */
#include "kitui/QVShareSheet.h"

#include "cg/Image.h"
#include "cg/Path.h"
#include "kitui/KitUIOrientation.h"
#include "kitui/QVKitUIConstants.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/Layer.h"
#include "ui/Screen.h"

#include <algorithm>
#include <cmath>

namespace {

// Takes 0 to 255 per channel and gives an opaque colour. The divisor is a double, so 242 becomes
// about 0.949 rather than the 0 of an integer division.
cg::Color rgb(int red, int green, int blue) { return { red / 255.0, green / 255.0, blue / 255.0, 1 }; }

// The list is built at the first call and shared from then on; backgroundGradient takes its
// colours by value, so moving them into a layer leaves this list intact.
const std::vector<cg::Color>& restingColors()
{
    static const std::vector<cg::Color> colors { cg::Color::whiteColor(), rgb(242, 242, 242) };
    return colors;
}

const std::vector<cg::Color>& pressedColors()
{
    static const std::vector<cg::Color> colors { rgb(231, 230, 227), rgb(245, 245, 243) };
    return colors;
}

// The cached bitmap has to match the screen's scale, or a rasterized layer would look blurred on a
// screen of scale 2.
void rasterize(ui::Layer& layer)
{
    layer.setShouldRasterize(true);
    layer.setRasterizationScale(ui::Screen::mainScreen().scale());
}

// A layer of the button's own that stands for its gradient background: drawn below everything
// else of the button.
std::shared_ptr<ui::GradientLayer> backgroundGradient(ui::View& view, std::vector<cg::Color> colors)
{
    // The frame set here is just a start: the layer does not follow the view by itself, so callers
    // set it again in layoutSubviews.
    auto gradient = ui::GradientLayer::create();
    gradient->setColors(std::move(colors));
    gradient->setFrame(view.bounds());
    view.layer()->insertSublayer(gradient, 0);
    return gradient;
}

void setShadowLook(ui::Layer& layer)
{
    layer.setShadowColor(cg::Color::black());
    layer.setShadowOffset({ 0, 1 });
    layer.setShadowRadius(1);
    layer.setShadowOpacity(0.05);
}

} // namespace

// MARK: - Items

std::shared_ptr<QVShareSheetButtonItem> QVShareSheetButtonItem::buttonItemWithTitle(
    std::string title, std::shared_ptr<const cg::Image> image, ActionBlock block)
{
    // An item is either a titled button or a custom view. Here m_view stays empty;
    // buttonItemWithCustomView fills m_view alone.
    auto item = std::make_shared<QVShareSheetButtonItem>();
    item->m_title = std::move(title);
    item->m_image = std::move(image);
    item->m_actionBlock = std::move(block);
    return item;
}

std::shared_ptr<QVShareSheetButtonItem> QVShareSheetButtonItem::buttonItemWithCustomView(std::shared_ptr<ui::View> view)
{
    auto item = std::make_shared<QVShareSheetButtonItem>();
    item->m_view = std::move(view);
    return item;
}

// MARK: - Share button

std::shared_ptr<QVShareSheetShareButton> QVShareSheetShareButton::create(const cg::Rect& frame)
{
    return make<QVShareSheetShareButton>(frame);
}

QVShareSheetShareButton::QVShareSheetShareButton(const cg::Rect& frame)
    : Button(frame)
{
}

void QVShareSheetShareButton::didCreate()
{
    Button::didCreate();
    m_gradient = backgroundGradient(*this, restingColors());
}

// The colours are picked during layout, so a change of state shows at the next layout pass. The
// action row differs: it recolours in its setters.
void QVShareSheetShareButton::layoutSubviews()
{
    Button::layoutSubviews();
    m_gradient->setFrame(bounds());
    m_gradient->setColors(isHighlighted() || isSelected() ? pressedColors() : restingColors());
}

// MARK: - Action row

namespace {
constexpr double kIconInset = 10;
constexpr double kTitleGap = 8;
} // namespace

std::shared_ptr<QVShareSheetActionButton> QVShareSheetActionButton::create(const cg::Rect& frame)
{
    return make<QVShareSheetActionButton>(frame);
}

QVShareSheetActionButton::QVShareSheetActionButton(const cg::Rect& frame)
    : Button(frame)
{
}

// makeForeground is virtual and is called here rather than in the constructor, where a delete
// row's override would not be reached yet. It must set m_foregroundLayer before the insertions
// below, which use that layer as their reference.
void QVShareSheetActionButton::didCreate()
{
    Button::didCreate();
    layer()->setCornerRadius(6);
    m_gradient = backgroundGradient(*this, { rgb(232, 231, 229), rgb(237, 236, 234) });
    m_gradient->setCornerRadius(6);
    makeForeground();
    // The foreground masks to its bounds, which would cut off a shadow of its own, so a separate
    // layer carries the shadow.
    m_foregroundShadowLayer = ui::Layer::create();
    setShadowLook(*m_foregroundShadowLayer);
    // Above the background gradient: the shadow, then the foreground over it.
    layer()->insertSublayerAbove(m_foregroundLayer, m_gradient.get());
    layer()->insertSublayerBelow(m_foregroundShadowLayer, m_foregroundLayer.get());
}

void QVShareSheetActionButton::makeForeground()
{
    auto foreground = ui::GradientLayer::create();
    foreground->setCornerRadius(6);
    foreground->setMasksToBounds(true);
    foreground->setBorderWidth(1);
    foreground->setBorderColor(rgb(226, 226, 220));
    foreground->setColors(restingColors());
    m_foregroundLayer = foreground;
}

// Acts on a gradient foreground and leaves another kind of layer alone.
void QVShareSheetActionButton::recolorForeground()
{
    if (auto gradient = std::dynamic_pointer_cast<ui::GradientLayer>(m_foregroundLayer))
        gradient->setColors(isHighlighted() || isSelected() ? pressedColors() : restingColors());
}

// The base class stores the state first, because recolorForeground reads it back through
// isHighlighted and isSelected.
void QVShareSheetActionButton::setHighlighted(bool highlighted)
{
    Button::setHighlighted(highlighted);
    recolorForeground();
}

// Either state is enough for the pressed look: a selected row stays pressed when its highlight
// ends.
void QVShareSheetActionButton::setSelected(bool selected)
{
    Button::setSelected(selected);
    recolorForeground();
}

// Insets are set before the base class lays out, so that the icon and title are placed with them
// in the same pass. The layers follow, from the final bounds.
void QVShareSheetActionButton::layoutSubviews()
{
    double width = bounds().width();
    if (auto image = currentImage()) {
        setImageEdgeInsets({ 0, kIconInset, 0, 0 });
        double titleWidth
            = titleLabel() ? cg::sizeWithFont(currentTitle().value_or(""), titleLabel()->font()).width : 0;
        // Centred across the whole row, unless the title is too long for that: it then starts a
        // little right of the icon (which its insets move 10 points in) rather than over it.
        double centred = std::floor((width - titleWidth) / 2) + 20 - image->size().width - 10;
        // With a width of 300, a title of 100 and an icon of 30, the inset is 100 + 20 - 30 - 10 =
        // 80. A title of 280 gives 10 + 20 - 30 - 10 = -10, and the minimum of 10 + 8 = 18 applies
        // instead.
        setTitleEdgeInsets({ 0, std::max(centred, kIconInset + kTitleGap), 0, 10 });
    } else {
        // Both insets are written in this branch too, since an earlier layout with an image may
        // have left its own values.
        setImageEdgeInsets({});
        setTitleEdgeInsets({ 0, 10, 0, 10 });
    }
    Button::layoutSubviews();
    m_gradient->setFrame(bounds());
    cg::Rect inner = bounds().insetBy(3, 3);
    for (auto* foreground : { m_foregroundLayer.get(), m_foregroundShadowLayer.get() }) {
        foreground->setBounds({ 0, 0, inner.width(), inner.height() });
        // The position is the layer's centre, rounded down to whole points: a width of 301 gives
        // 150.
        foreground->setPosition({ std::floor(width / 2), std::floor(bounds().height() / 2) });
    }
    // The shadow layer has no content to cast a shadow, so its shape comes from this path. It is
    // built after the bounds are set, because it is taken from them.
    m_foregroundShadowLayer->setShadowPath(cg::Path::roundedRect(m_foregroundShadowLayer->bounds(), 6));
    // The foreground lies among the same sublayers as the icon and could cover it; raising the
    // icon keeps it visible.
    if (imageView())
        bringSubviewToFront(imageView().get());
}

// MARK: - Delete row

std::shared_ptr<QVShareSheetDeleteButton> QVShareSheetDeleteButton::create(const cg::Rect& frame)
{
    return make<QVShareSheetDeleteButton>(frame);
}

QVShareSheetDeleteButton::QVShareSheetDeleteButton(const cg::Rect& frame)
    : QVShareSheetActionButton(frame)
{
}

// Half the width is kept as the left cap, so the rounded ends hold their shape while the middle
// stretches: an image 21 points wide gets a cap of 10. A missing image stays null.
static std::shared_ptr<const cg::Image> stretchable(const std::shared_ptr<const cg::Image>& image)
{
    if (!image)
        return nullptr;
    return image->stretchableImage(int(std::floor(image->size().width / 2)), 0);
}

// Called from the base class's didCreate. The image view is kept as a member because
// recolorForeground changes the picture through it, while the base class handles just its layer.
void QVShareSheetDeleteButton::makeForeground()
{
    m_foregroundImageView
        = ui::ImageView::create(stretchable(QVKitUIConstants::imageNamed("ShareSheetActionDeleteButtonBackground")));
    auto foreground = m_foregroundImageView->layer();
    foreground->setCornerRadius(6);
    foreground->setMasksToBounds(true);
    // The image view's layer is the foreground; it is placed as a layer, not as a subview.
    foreground->removeFromSuperlayer();
    m_foregroundLayer = foreground;
}

void QVShareSheetDeleteButton::recolorForeground()
{
    // A state change may come before makeForeground has run; there is nothing to recolour then.
    if (!m_foregroundImageView)
        return;
    bool pressed = isHighlighted() || isSelected();
    m_foregroundImageView->setImage(stretchable(QVKitUIConstants::imageNamed(
        pressed ? "ShareSheetActionDeleteButtonBackgroundPress" : "ShareSheetActionDeleteButtonBackground")));
}

void QVShareSheetDeleteButton::layoutSubviews() { QVShareSheetActionButton::layoutSubviews(); }

// MARK: - Grid

std::shared_ptr<QVShareSheetGridView> QVShareSheetGridView::create(const cg::Rect& frame)
{
    return make<QVShareSheetGridView>(frame);
}

QVShareSheetGridView::QVShareSheetGridView(const cg::Rect& frame)
    : View(frame)
{
}

// The shadow view is added before the content view and so lies under it. They are separate because
// the content view clips to its rounded bounds and would clip its own shadow.
void QVShareSheetGridView::didCreate()
{
    layer()->setCornerRadius(6);
    rasterize(*layer());
    m_gradient = backgroundGradient(*this, { rgb(232, 231, 229), rgb(237, 236, 234) });
    m_gradient->setCornerRadius(6);
    // layoutSubviews sets the frames itself; automatic resizing would move the subviews a second
    // time.
    setAutoresizesSubviews(false);

    m_contentShadowView = ui::View::create();
    setShadowLook(*m_contentShadowView->layer());
    rasterize(*m_contentShadowView->layer());
    addSubview(m_contentShadowView);

    m_contentView = ui::View::create();
    m_contentView->setClipsToBounds(true);
    m_contentView->layer()->setCornerRadius(6);
    m_contentView->layer()->setBorderWidth(1);
    m_contentView->layer()->setBorderColor(rgb(226, 226, 220));
    addSubview(m_contentView);

    // Two are enough for at most three columns, as an incomplete row lacks at most two cells. More
    // columns in numberOfColumns would need more placeholders here.
    for (int i = 0; i < 2; ++i) {
        auto placeholder = QVShareSheetShareButton::create();
        placeholder->setEnabled(false);
        rasterize(*placeholder->layer());
        m_contentView->addSubview(placeholder);
        m_placeholders.push_back(placeholder);
    }
}

// preferredHeight and layoutSubviews both ask here, so the height and the cells agree as long as
// the orientation is the same for both.
int QVShareSheetGridView::numberOfColumns() const
{
    if (kitui::isPad())
        return 2;
    return kitui::isLandscape() ? 3 : 2;
}

// Rounds up: 5 buttons in 2 columns give 2.5 and so 3 rows, and no buttons give 0. Without the
// cast the division would drop the half first.
static int rowsFor(size_t count, int columns) { return int(std::ceil(double(count) / columns)); }

double QVShareSheetGridView::preferredHeight() const
{
    // Whole rows of cells with a gap between neighbouring rows, inside a 3-point frame.
    int rows = rowsFor(m_buttons.size(), numberOfColumns());
    // Three rows take 3 cell heights, 2 gaps and 6 points of frame. The max keeps an empty grid
    // from subtracting a gap, leaving just the 6.
    return rows * kCellHeight + std::max(rows - 1, 0) * kGap + 6;
}

cg::Size QVShareSheetGridView::sizeThatFits(cg::Size size) const { return { size.width, preferredHeight() }; }

// The old buttons leave first, so one that is in both lists is added again in its new order. The
// preferred height depends on the count, so whoever sizes the grid has to ask for it again
// afterwards.
void QVShareSheetGridView::setButtons(std::vector<std::shared_ptr<QVShareSheetShareButton>> buttons)
{
    for (auto& button : m_buttons)
        button->removeFromSuperview();
    m_buttons = std::move(buttons);
    for (auto& button : m_buttons)
        m_contentView->addSubview(button);
    setNeedsLayout();
}

void QVShareSheetGridView::layoutSubviews()
{
    cg::Rect inner { 3, 3, bounds().width() - 6, bounds().height() - 6 };
    m_gradient->setFrame(bounds());
    m_contentView->setFrame(inner);
    m_contentShadowView->setFrame(inner);
    m_contentShadowView->layer()->setShadowPath(cg::Path::roundedRect(m_contentShadowView->bounds(), 6));

    // Cells share the width less the gaps between columns; the last column takes what rounding
    // leaves over, so every cell ends inside the content view.
    int columns = numberOfColumns();
    double width = inner.width();
    // With a gap of 1, an inner width of 300 and 3 columns, a cell is floor(298 / 3) = 99 wide.
    // The columns start at 0, 100 and 200, and the last is 100 wide.
    double cell = std::floor((width - (columns - 1) * kGap) / columns);
    auto cellFrame = [&](size_t index) {
        // Cells run row by row: with 3 columns, index 4 is column 1 of row 1.
        int column = int(index % columns);
        int row = int(index / columns);
        double x = column * (cell + kGap);
        double w = column == columns - 1 ? width - x : cell;
        return cg::Rect { x, row * (kCellHeight + kGap), w, kCellHeight };
    };
    for (size_t i = 0; i < m_buttons.size(); ++i)
        m_buttons[i]->setFrame(cellFrame(i));
    // The placeholders fill out an incomplete last row.
    size_t remainder = m_buttons.size() % columns;
    // Seven buttons in 3 columns leave a remainder of 1, so 2 placeholders take indexes 7 and 8. A
    // full last row, or no buttons, needs none.
    size_t missing = remainder ? columns - remainder : 0;
    for (size_t i = 0; i < m_placeholders.size(); ++i) {
        // Set on each layout in both directions, since a rotation can change the columns and with
        // them the number of gaps.
        bool shown = i < missing;
        m_placeholders[i]->setHidden(!shown);
        if (shown)
            m_placeholders[i]->setFrame(cellFrame(m_buttons.size() + i));
    }
}
