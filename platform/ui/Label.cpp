/*
 * Draws a string centred vertically in the view's bounds, shrinking it to fit the width when asked
 * to. The setters store a value and ask for a redraw; the fitted font and the text's place are
 * worked out afresh whenever they are needed. Measuring, the cut test and drawing share
 * layoutStyle() and drawnFont(), and must keep doing so to agree on the lines.
 */
#include "ui/Label.h"

#include "cg/Context.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ui {

std::shared_ptr<Label> Label::create(const cg::Rect& frame)
{
    auto label = make<Label>(frame);
    label->setUserInteractionEnabled(false);
    return label;
}

Label::Label(const cg::Rect& frame)
    : View(frame)
{
    m_style.font = cg::Font::systemFont(17);
    m_style.lineBreakMode = cg::LineBreakMode::TruncateTail;
    m_style.numberOfLines = 1;
}

void Label::setText(std::string text)
{
    m_text = std::move(text);
    setNeedsDisplay();
}

void Label::setFont(const cg::Font& font)
{
    m_style.font = font;
    setNeedsDisplay();
}

void Label::setTextColor(const cg::Color& color)
{
    m_textColor = color;
    setNeedsDisplay();
}

void Label::setTextAlignment(cg::TextAlignment alignment)
{
    m_style.alignment = alignment;
    setNeedsDisplay();
}

void Label::setLineBreakMode(cg::LineBreakMode mode)
{
    m_style.lineBreakMode = mode;
    setNeedsDisplay();
}

void Label::setNumberOfLines(int lines)
{
    // Zero stands for no limit, and negative counts are turned into it.
    m_style.numberOfLines = std::max(0, lines);
    setNeedsDisplay();
}

void Label::setShadowColor(const cg::Color& color)
{
    m_shadowColor = color;
    setNeedsDisplay();
}

void Label::setShadowOffset(cg::Size offset)
{
    m_shadowOffset = offset;
    setNeedsDisplay();
}

void Label::setAdjustsFontSizeToFitWidth(bool adjusts)
{
    m_adjustsFontSize = adjusts;
    setNeedsDisplay();
}

void Label::setMinimumFontSize(double size)
{
    m_minimumFontSize = std::max(0.0, size);
    setNeedsDisplay();
}

void Label::setMinimumScaleFactor(double factor)
{
    m_minimumScaleFactor = std::clamp(factor, 0.0, 1.0);
    setNeedsDisplay();
}

cg::TextStyle Label::layoutStyle() const
{
    cg::TextStyle style = m_style;
    // Any number of lines: a label wraps its words onto as many lines as its height holds and cuts
    // the last one, where plain text drawing keeps a cut text to one line.
    if (style.numberOfLines == 0 && style.lineBreakMode != cg::LineBreakMode::WordWrap
        && style.lineBreakMode != cg::LineBreakMode::CharacterWrap)
        style.numberOfLines = std::numeric_limits<int>::max();
    return style;
}

cg::Font Label::drawnFont() const
{
    const cg::Font& font = m_style.font;
    double width = bounds().width();
    // Shrinking applies to single-line labels alone; text that already fits keeps its font,
    // fractional size included.
    if (!m_adjustsFontSize || m_style.numberOfLines != 1 || m_text.empty() || width <= 0
        || cg::widthOfText(m_text, font) <= width)
        return font;
    // The larger of the two minimums counts, capped at the font's own size so that a high minimum
    // cannot enlarge the text. With a 17 point font, a factor of 0.5 and no minimum size, this is
    // 8.5: the loop tries 16 down to 9, and 8.5 is returned if none fits, even when the text is
    // still too wide.
    double minimum = std::min(font.pointSize(), std::max(m_minimumFontSize, m_minimumScaleFactor * font.pointSize()));
    // Whole point sizes, largest first; without any minimum the text may shrink to a point.
    double size = std::floor(font.pointSize());
    if (size == font.pointSize())
        size -= 1;
    for (; size > std::max(minimum, 1.0); size -= 1) {
        if (cg::widthOfText(m_text, font.withSize(size)) <= width)
            return font.withSize(size);
    }
    return font.withSize(std::max(minimum, 1.0));
}

cg::Size Label::sizeThatFits(cg::Size size) const
{
    // The offered height is ignored, and a width of zero or less means unbounded. The size is for
    // the full font, not the shrunken one.
    cg::Size constraint { size.width > 0 ? size.width : cg::kUnboundedTextSize, cg::kUnboundedTextSize };
    return cg::sizeOfText(m_text, layoutStyle(), constraint);
}

cg::Rect Label::textRect() const
{
    cg::Rect b = bounds();
    cg::TextStyle style = layoutStyle();
    style.font = drawnFont();
    cg::Size size = cg::sizeOfText(m_text, style, b.size);
    double y = b.y() + std::floor((b.height() - size.height) / 2);
    if (!(style.font == m_style.font)) {
        // Shrunken text is placed relative to where the full-size line would have been, so that
        // line is measured without a width limit.
        cg::Size full = cg::sizeOfText(m_text, layoutStyle(), { cg::kUnboundedTextSize, b.height() });
        double fullTop = b.y() + std::floor((b.height() - full.height) / 2);
        switch (m_baselineAdjustment) {
        case BaselineAdjustment::AlignBaselines:
            // Keeps the baseline where the full-size text would have it. With a full top of 5 and
            // ascenders of 16 and 12, y becomes 9 and the baseline stays at 21.
            y = fullTop + m_style.font.ascender() - style.font.ascender();
            break;
        case BaselineAdjustment::AlignCenters:
            break;
        case BaselineAdjustment::None:
            y = fullTop;
            break;
        }
    }
    return { b.x(), y, b.width(), size.height };
}

bool Label::isTextCut() const
{
    if (m_text.empty())
        return false;
    cg::TextStyle style = layoutStyle();
    style.font = drawnFont();
    // Tested with the shrunken font, so text that fits after shrinking does not count as cut.
    return !cg::textFits(m_text, style, bounds().size);
}

void Label::drawRect(cg::Context& context, const cg::Rect&)
{
    if (m_text.empty())
        return;
    // The shadow has to be set before the text is drawn to apply to it. One without an offset is
    // skipped, as it would lie hidden behind the letters.
    if (m_shadowColor.alpha() > 0 && (m_shadowOffset.width != 0 || m_shadowOffset.height != 0))
        context.setShadow(m_shadowOffset, 0, m_shadowColor);
    context.setFillColor(m_textColor);
    cg::TextStyle style = layoutStyle();
    style.font = drawnFont();
    // Laid out in the bounds' size, as textRect() measured it (the same lines fit its height): the
    // measured layout is the one drawn.
    cg::Rect rect = textRect();
    context.drawText(m_text, { rect.x(), rect.y(), rect.width(), bounds().height() }, style);
}

} // namespace ui
