#pragma once

#include "ui/View.h"

#include <cstdint>
#include <memory>

namespace ui {
class ImageView;
class Label;
} // namespace ui

// A count over the corner of a tab: a green stretchable pill with the number in white, at least 30
// points wide and wider when the number needs it. A count of 0 hides it. Its subviews may reach
// past its own bounds.
class CNumberBadgeView : public ui::View {
public:
    static std::shared_ptr<CNumberBadgeView> create(const cg::Rect& frame);

    uint32_t value() const { return m_value; }
    // Counts arrive as signed numbers from notifications; a negative one is no count at all.
    void setValue(int64_t);

    void updateBadgeDisplay();
    // The width the pill takes for a count.
    static double badgeWidthForText(const std::string&);

    const std::shared_ptr<ui::ImageView>& bgBadgeView() const { return m_bgBadgeView; }
    const std::shared_ptr<ui::Label>& numView() const { return m_numView; }

    std::string className() const override { return "CNumberBadgeView"; }

protected:
    friend class ui::View;
    explicit CNumberBadgeView(const cg::Rect& frame);

private:
    std::shared_ptr<ui::ImageView> m_bgBadgeView;
    std::shared_ptr<ui::Label> m_numView;
    uint32_t m_value { 0 };
};
