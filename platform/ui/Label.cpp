#include "ui/Label.h"

#include "cg/Context.h"

#include <cmath>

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

cg::Size Label::sizeThatFits(cg::Size size) const
{
    cg::Size constraint { size.width > 0 ? size.width : cg::kUnboundedTextSize, cg::kUnboundedTextSize };
    return cg::sizeOfText(m_text, m_style, constraint);
}

cg::Rect Label::textRect() const
{
    cg::Rect b = bounds();
    cg::Size size = cg::sizeOfText(m_text, m_style, b.size);
    return { b.x(), b.y() + std::floor((b.height() - size.height) / 2), b.width(), size.height };
}

void Label::drawRect(cg::Context& context, const cg::Rect&)
{
    if (m_text.empty())
        return;
    if (m_shadowColor.alpha() > 0)
        context.setShadow(m_shadowOffset, 0, m_shadowColor);
    context.setFillColor(m_textColor);
    context.drawText(m_text, textRect(), m_style);
}

} // namespace ui
