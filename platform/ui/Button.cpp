/*
 * Keeps a button's titles, colours and images in maps keyed by control state, and shows the values
 * that fit the present state. A title, colour or image setter stores or erases an entry and calls
 * updateTitle, which looks up the current state, fills the label and image view and asks for
 * layout; layoutSubviews then places the two. Background images take another path: drawRect looks
 * them up and paints them, so a change there asks for display instead. A state change runs both
 * paths and also updates the touch glow, a subview built on first use.
 */
#include "ui/Button.h"

#include "cg/Context.h"
#include "cg/Image.h"
#include "cg/Path.h"
#include "ui/ImageView.h"
#include "ui/Label.h"

#include <cmath>

namespace ui {

namespace {

    // The light of a touch: white, strongest at the centre and fading to nothing at the rim, drawn
    // as stacked discs of faint white.
    class TouchGlowView final : public View {
    public:
        static constexpr double kDiameter = 40;
        static constexpr int kRings = 8;
        static std::shared_ptr<TouchGlowView> create()
        {
            return make<TouchGlowView>(cg::Rect { 0, 0, kDiameter, kDiameter });
        }

        // With ordinary blending each disc adds the same faint white over the ones before it. The
        // centre lies under eight of them and ends about 1 - 0.88^8 = 0.64 opaque, while the
        // outermost ring stays at 0.12.
        void drawRect(cg::Context& context, const cg::Rect&) override
        {
            context.setFillColor(cg::Color(1, 1, 1, 0.12));
            for (int ring = 0; ring < kRings; ++ring) {
                // kDiameter is a double, so the division keeps its fractions: the insets run 0,
                // 2.5, 5 and so on up to 17.5, which leaves a last disc of radius 2.5.
                double inset = kDiameter / 2 * ring / kRings;
                context.fillPath(cg::Path::ellipse(cg::insetRect(bounds(), { inset, inset, inset, inset })));
            }
        }
        std::string className() const override { return "UIButtonTouchGlow"; }

    protected:
        friend class ui::View;
        using View::View;
    };

} // namespace

std::shared_ptr<Button> Button::create(const cg::Rect& frame) { return make<Button>(frame); }

Button::Button(const cg::Rect& frame)
    : Control(frame)
{
}

// The label has to exist before updateTitle runs, which uses it without a null check. The colours
// seeded for the normal state are what lookup falls back on until others are set.
void Button::didCreate()
{
    m_titleLabel = Label::create();
    m_titleLabel->setFont(cg::Font::boldSystemFont(15));
    m_titleLabel->setTextAlignment(cg::TextAlignment::Center);
    m_titleLabel->setLineBreakMode(cg::LineBreakMode::TruncateMiddle);
    m_titleLabel->setShadowOffset({ 0, 0 });
    addSubview(m_titleLabel);
    m_titleColors[ControlStateNormal] = cg::Color::whiteColor();
    m_titleShadowColors[ControlStateNormal] = cg::Color(0, 0, 0, 0.5);
    updateTitle();
}

// Tries the exact state, then its highlighted part, then its selected part, then normal. With
// highlighted and selected both on and values stored for selected and normal, the exact key and
// the highlighted one miss and the selected value wins. If normal has no entry either, the result
// is empty and the caller picks the default.
template <typename T> std::optional<T> Button::lookup(const std::map<unsigned, T>& values, unsigned state)
{
    if (auto found = values.find(state); found != values.end())
        return found->second;
    // A combined state falls back to its highlighted or selected part, then to normal.
    for (unsigned part : { unsigned(ControlStateHighlighted), unsigned(ControlStateSelected) }) {
        if (state & part) {
            if (auto found = values.find(part); found != values.end())
                return found->second;
        }
    }
    if (auto found = values.find(ControlStateNormal); found != values.end())
        return found->second;
    return std::nullopt;
}

// An absent title erases the entry, so the state falls back through lookup again. updateTitle runs
// whichever state was changed, since the current state may be borrowing its value from that one.
void Button::setTitle(std::optional<std::string> title, unsigned state)
{
    if (title)
        m_titles[state] = std::move(*title);
    else
        m_titles.erase(state);
    updateTitle();
}

std::optional<std::string> Button::titleForState(unsigned state) const { return lookup(m_titles, state); }

void Button::setTitleColor(std::optional<cg::Color> color, unsigned state)
{
    if (color)
        m_titleColors[state] = *color;
    else
        m_titleColors.erase(state);
    updateTitle();
}

// White stands in once the normal colour itself has been erased.
cg::Color Button::titleColorForState(unsigned state) const
{
    return lookup(m_titleColors, state).value_or(cg::Color::whiteColor());
}

void Button::setTitleShadowColor(std::optional<cg::Color> color, unsigned state)
{
    if (color)
        m_titleShadowColors[state] = *color;
    else
        m_titleShadowColors.erase(state);
    updateTitle();
}

cg::Color Button::titleShadowColorForState(unsigned state) const
{
    return lookup(m_titleShadowColors, state).value_or(cg::Color::clear());
}

// A null image erases the entry, so the map holds no null pointers and a found entry is a real
// image. The picture is painted, not held in a subview, so a redraw is enough.
void Button::setBackgroundImage(std::shared_ptr<const cg::Image> image, unsigned state)
{
    if (image)
        m_backgroundImages[state] = std::move(image);
    else
        m_backgroundImages.erase(state);
    setNeedsDisplay();
}

std::shared_ptr<const cg::Image> Button::backgroundImageForState(unsigned state) const
{
    return lookup(m_backgroundImages, state).value_or(nullptr);
}

// Goes through updateTitle because the image view is created, filled and hidden there, and because
// the image's width moves the title, which needs the layout requested there.
void Button::setImage(std::shared_ptr<const cg::Image> image, unsigned state)
{
    if (image)
        m_images[state] = std::move(image);
    else
        m_images.erase(state);
    updateTitle();
}

std::shared_ptr<const cg::Image> Button::imageForState(unsigned state) const
{
    return lookup(m_images, state).value_or(nullptr);
}

void Button::setImageEdgeInsets(cg::EdgeInsets insets)
{
    m_imageInsets = insets;
    setNeedsLayout();
}

void Button::setContentHorizontalAlignment(ContentHorizontalAlignment alignment)
{
    m_contentAlignment = alignment;
    setNeedsLayout();
}

void Button::setTitleEdgeInsets(cg::EdgeInsets insets)
{
    m_titleInsets = insets;
    setNeedsLayout();
}

void Button::stateDidChange()
{
    updateTitle();
    updateTouchGlow();
    setNeedsDisplay();
}

void Button::setShowsTouchWhenHighlighted(bool shows)
{
    m_showsTouchWhenHighlighted = shows;
    updateTouchGlow();
}

std::shared_ptr<View> Button::touchGlowView() const
{
    return m_touchGlow && !m_touchGlow->isHidden() ? m_touchGlow : nullptr;
}

// Called when the state or the setting changes. The glow view is made the first time it has to
// show and is only hidden afterwards, so later touches reuse it.
void Button::updateTouchGlow()
{
    bool shows = m_showsTouchWhenHighlighted && isHighlighted();
    if (!shows) {
        if (m_touchGlow)
            m_touchGlow->setHidden(true);
        return;
    }
    if (!m_touchGlow) {
        m_touchGlow = TouchGlowView::create();
        m_touchGlow->setUserInteractionEnabled(false);
        m_touchGlow->setBackgroundColor(cg::Color::clear());
        addSubview(m_touchGlow);
    }
    // Subviews added since the last showing would otherwise lie over the glow. It is centred here
    // as well as in layoutSubviews because showing it requests no layout.
    bringSubviewToFront(m_touchGlow.get());
    m_touchGlow->setCenter({ bounds().width() / 2, bounds().height() / 2 });
    m_touchGlow->setHidden(false);
}

void Button::setReversesTitleShadowWhenHighlighted(bool reverses)
{
    m_reversesTitleShadow = reverses;
    updateTitle();
}

void Button::updateTitle()
{
    unsigned s = state();
    m_titleLabel->setText(titleForState(s).value_or(""));
    m_titleLabel->setTextColor(titleColorForState(s));
    m_titleLabel->setShadowColor(titleShadowColorForState(s));
    bool reversed = m_reversesTitleShadow && isHighlighted();
    // The offset is negated in place, so it may flip only when the wanted direction changes;
    // otherwise a second update during one touch would turn it back. An offset of (0, 1) becomes
    // (0, -1) on highlight and (0, 1) again on release.
    if (reversed != m_titleShadowReversed) {
        cg::Size offset = m_titleLabel->shadowOffset();
        m_titleLabel->setShadowOffset({ -offset.width, -offset.height });
        m_titleShadowReversed = reversed;
    }
    auto image = imageForState(s);
    if (image && !m_imageView) {
        m_imageView = ImageView::create(cg::Rect {});
        m_imageView->setContentMode(ContentMode::Center);
        m_imageView->setUserInteractionEnabled(false);
        insertSubviewBelow(m_imageView, m_titleLabel.get());
    }
    // Once created, the image view stays and is hidden for a state without an image;
    // layoutSubviews reads that hidden flag to decide whether an image takes up room.
    if (m_imageView) {
        m_imageView->setImage(image);
        m_imageView->setHidden(!image);
    }
    setNeedsLayout();
}

// In bounds 200 wide, an image 20 wide and a title 80 wide make a total of 100. Centred, the pair
// starts at 50, with the image at 50 and the title at 70. Left alignment starts it at 0, right
// alignment at 100.
void Button::layoutSubviews()
{
    // The image and the title side by side, the pair placed across the bounds by the content
    // alignment and centred vertically. An element's insets narrow the area it is placed in, so
    // with centred content a right inset of 40 moves it 20 points left, as it would move the
    // centre of a rectangle 40 points narrower.
    auto image = m_imageView && !m_imageView->isHidden() ? m_imageView->image() : nullptr;
    cg::Rect area = bounds();
    cg::Size imageSize = image ? image->size() : cg::Size {};
    cg::Rect titleArea = cg::insetRect(area, m_titleInsets);
    cg::Size size = cg::sizeOfText(m_titleLabel->text(), m_titleLabel->textStyle(),
        { std::max(0.0, titleArea.width() - imageSize.width), titleArea.height() });
    // The measured text may still be wider than the room left beside the image, so the width is
    // capped again; the inner maximum keeps it from going negative when the image alone fills the
    // area.
    size.width = std::min(size.width, std::max(0.0, titleArea.width() - imageSize.width));
    double total = imageSize.width + size.width;
    double start = 0;
    // Turns an element's insets into a sideways move. Centred content moves by half the difference
    // of the two sides, while left or right content heeds only the inset on its own side. Fill is
    // placed like left.
    auto shift = [this](const cg::EdgeInsets& insets) {
        switch (m_contentAlignment) {
        case ContentHorizontalAlignment::Center:
            return (insets.left - insets.right) / 2;
        case ContentHorizontalAlignment::Left:
        case ContentHorizontalAlignment::Fill:
            return insets.left;
        case ContentHorizontalAlignment::Right:
            return -insets.right;
        }
        return 0.0;
    };
    switch (m_contentAlignment) {
    case ContentHorizontalAlignment::Center:
        start = (area.width() - total) / 2;
        break;
    case ContentHorizontalAlignment::Left:
    case ContentHorizontalAlignment::Fill:
        start = 0;
        break;
    case ContentHorizontalAlignment::Right:
        start = area.width() - total;
        break;
    }
    if (m_imageView)
        m_imageView->setFrame({ std::floor(start + shift(m_imageInsets)),
            std::floor((area.height() - imageSize.height) / 2 + (m_imageInsets.top - m_imageInsets.bottom) / 2),
            imageSize.width, imageSize.height });
    m_titleLabel->setFrame({ std::floor(start + imageSize.width + shift(m_titleInsets)),
        std::floor((area.height() - size.height) / 2 + (m_titleInsets.top - m_titleInsets.bottom) / 2), size.width,
        size.height });
    if (m_touchGlow)
        m_touchGlow->setCenter({ area.width() / 2, area.height() / 2 });
}

void Button::drawRect(cg::Context& context, const cg::Rect&)
{
    if (auto image = currentBackgroundImage())
        context.drawImage(image, bounds());
}

// Ignores the offered size and measures the current title with the normal state's images. A title
// of 60 by 18 with side insets of 10 gives 80 by 18, and an image of 20 by 24 makes that 100 by
// 24. The image's own insets are not counted.
cg::Size Button::sizeThatFits(cg::Size) const
{
    cg::Size text = cg::sizeWithFont(m_titleLabel->text(), m_titleLabel->font());
    cg::Size size { text.width + m_titleInsets.left + m_titleInsets.right,
        text.height + m_titleInsets.top + m_titleInsets.bottom };
    // The image sits beside the title.
    if (auto image = imageForState(ControlStateNormal)) {
        size.width += image->size().width;
        size.height = std::max(size.height, image->size().height);
    }
    // The background lies behind the content, so it sets a minimum size and adds nothing: one of
    // 90 by 44 turns 100 by 24 into 100 by 44.
    if (auto image = backgroundImageForState(ControlStateNormal)) {
        size.width = std::max(size.width, image->size().width);
        size.height = std::max(size.height, image->size().height);
    }
    return size;
}

} // namespace ui
