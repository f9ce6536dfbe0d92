/*
 * Covers its frame with a centred, localized text, dimmed if a mask is wanted, and removes itself
 * from its superview when a touch ends on it.
 */
#include "app/standins/FlitcastGuideView.h"

#include "ns/Bundle.h"
#include "ui/Label.h"

std::shared_ptr<FlitcastGuideView> FlitcastGuideView::create(const cg::Rect& frame, bool showMask)
{
    return make<FlitcastGuideView>(frame, showMask);
}

FlitcastGuideView::FlitcastGuideView(const cg::Rect& frame, bool showMask)
    : ui::View(frame)
    , m_showMask(showMask)
{
}

void FlitcastGuideView::didCreate()
{
    setBackgroundColor(m_showMask ? cg::Color(0, 0, 0, 0.6) : cg::Color::clear());
    auto bounds = this->bounds();
    auto label = ui::Label::create({ 20, bounds.height() / 2 - 40, bounds.width() - 40, 80 });
    label->setText(ns::localizedString("FlitcastGuideText"));
    // The overlay itself carries the text for accessibility, not just the label inside it.
    setAccessibilityLabel(label->text());
    label->setNumberOfLines(0);
    label->setTextColor(cg::Color::whiteColor());
    label->setTextAlignment(cg::TextAlignment::Center);
    label->setBackgroundColor(cg::Color::clear());
    // Keeps the label from taking the tap, so it reaches touchesEnded on the overlay.
    label->setUserInteractionEnabled(false);
    addSubview(label);
}

void FlitcastGuideView::touchesEnded(const ui::TouchSet&, ui::Event&) { removeFromSuperview(); }
