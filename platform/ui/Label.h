#pragma once

#include "cg/Text.h"
#include "ui/View.h"

namespace ui {

// A read-only text, centred vertically in its bounds, drawn with an optional hard shadow.
class Label : public View {
public:
    static std::shared_ptr<Label> create(const cg::Rect& frame = {});

    const std::string& text() const { return m_text; }
    void setText(std::string);
    const cg::Font& font() const { return m_style.font; }
    void setFont(const cg::Font&);
    const cg::Color& textColor() const { return m_textColor; }
    void setTextColor(const cg::Color&);
    cg::TextAlignment textAlignment() const { return m_style.alignment; }
    void setTextAlignment(cg::TextAlignment);
    cg::LineBreakMode lineBreakMode() const { return m_style.lineBreakMode; }
    void setLineBreakMode(cg::LineBreakMode);
    // 0: as many lines as the bounds hold.
    int numberOfLines() const { return m_style.numberOfLines; }
    void setNumberOfLines(int);
    // A clear shadow colour draws no shadow.
    const cg::Color& shadowColor() const { return m_shadowColor; }
    void setShadowColor(const cg::Color&);
    cg::Size shadowOffset() const { return m_shadowOffset; }
    void setShadowOffset(cg::Size);

    const cg::TextStyle& textStyle() const { return m_style; }
    // Where the text is drawn: its laid-out size centred vertically in the bounds.
    cg::Rect textRect() const;
    cg::Size sizeThatFits(cg::Size) const override;
    void drawRect(cg::Context&, const cg::Rect&) override;
    std::string className() const override { return "UILabel"; }

protected:
    friend class View;
    explicit Label(const cg::Rect& frame);

private:
    std::string m_text;
    cg::TextStyle m_style;
    cg::Color m_textColor { cg::Color::black() };
    cg::Color m_shadowColor { cg::Color::clear() };
    cg::Size m_shadowOffset { 0, -1 };
};

} // namespace ui
