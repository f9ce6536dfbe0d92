#pragma once

#include "cg/Text.h"
#include "ui/View.h"

namespace ui {

enum class BaselineAdjustment { AlignBaselines, AlignCenters, None };

// A read-only text, centred vertically in its bounds, drawn with an optional hard shadow. A
// one-line label that adjusts its font size to fit its width draws a text too wide for it in the
// largest whole point size, down to the minimum, that fits; what still does not fit is cut by the
// line-break mode.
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
    // A clear shadow colour, or a zero offset (the shadow would hide under the text), draws none.
    const cg::Color& shadowColor() const { return m_shadowColor; }
    void setShadowColor(const cg::Color&);
    cg::Size shadowOffset() const { return m_shadowOffset; }
    void setShadowOffset(cg::Size);

    bool adjustsFontSizeToFitWidth() const { return m_adjustsFontSize; }
    void setAdjustsFontSizeToFitWidth(bool);
    // The smallest size shrinking may reach: the larger of the minimum font size and the minimum
    // scale factor times the font's size (a zero minimum stands for none given).
    double minimumFontSize() const { return m_minimumFontSize; }
    void setMinimumFontSize(double);
    double minimumScaleFactor() const { return m_minimumScaleFactor; }
    void setMinimumScaleFactor(double);
    // Where a shrunk text sits: on the full-size text's baseline, or centred where its centre was.
    BaselineAdjustment baselineAdjustment() const { return m_baselineAdjustment; }
    void setBaselineAdjustment(BaselineAdjustment adjustment) { m_baselineAdjustment = adjustment; }
    // The font the text is drawn in (the font, or the shrunk one).
    cg::Font drawnFont() const;
    // The style the text is laid out, measured and drawn in.
    cg::TextStyle layoutStyle() const;

    const cg::TextStyle& textStyle() const { return m_style; }
    // Where the text is drawn: its laid-out size centred vertically in the bounds.
    cg::Rect textRect() const;
    // Whether the text does not all show in the bounds: cut with "…", a line dropped, or clipped.
    bool isTextCut() const;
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
    bool m_adjustsFontSize { false };
    double m_minimumFontSize { 0 };
    double m_minimumScaleFactor { 0 };
    BaselineAdjustment m_baselineAdjustment { BaselineAdjustment::AlignBaselines };
};

} // namespace ui
