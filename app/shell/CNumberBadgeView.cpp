/*
 * Draws a count as digits on a stretchable pill that widens with the number. setValue limits and
 * stores the count, then updateBadgeDisplay redraws from the stored value on the main thread. The
 * pill and its label are made at the first count above 0 and afterwards only resized, hidden or
 * shown.
 */
#include "app/shell/CNumberBadgeView.h"

#include "cg/Image.h"
#include "cg/Text.h"
#include "ns/Format.h"
#include "ns/RunLoop.h"
#include "ns/Thread.h"
#include "ui/ImageView.h"
#include "ui/Label.h"

#include <algorithm>

namespace {

cg::Font badgeFont() { return cg::Font::fontWithName("HelveticaNeue-Bold", 13); }

} // namespace

std::shared_ptr<CNumberBadgeView> CNumberBadgeView::create(const cg::Rect& frame)
{
    return make<CNumberBadgeView>(frame);
}

CNumberBadgeView::CNumberBadgeView(const cg::Rect& frame)
    : ui::View(frame)
{
    setBackgroundColor(cg::Color::clear());
}

void CNumberBadgeView::setValue(int64_t value)
{
    // Keeps the count within what the int conversion in updateBadgeDisplay can hold: -5 becomes 0,
    // and 3000000000 becomes 2147483647.
    m_value = value < 0 ? 0 : uint32_t(std::min<int64_t>(value, INT32_MAX));
    if (ns::Thread::isMainThread()) {
        // What assistive technology (and the runner's printout) reads: the count, nothing at 0.
        setAccessibilityLabel(m_value ? std::to_string(m_value) : std::string());
        updateBadgeDisplay();
        return;
    }
    auto self = std::static_pointer_cast<CNumberBadgeView>(shared_from_this());
    ns::RunLoop::main()->performAndWait([self] { self->updateBadgeDisplay(); });
}

double CNumberBadgeView::badgeWidthForText(const std::string& text)
{
    auto size = cg::sizeWithFont(text, badgeFont(), { 10000, 10000 }, cg::LineBreakMode::WordWrap);
    // Ten points of room on each side: text 12 points wide gives 32, while text 8 points wide
    // gives 28 and is raised to 30.
    return std::max(30.0, size.width + 20);
}

void CNumberBadgeView::updateBadgeDisplay()
{
    // Both views are hidden first, so a count of 0 can return early and leave nothing on screen.
    if (m_bgBadgeView)
        m_bgBadgeView->setAlpha(0);
    if (m_numView)
        m_numView->setAlpha(0);
    if (!m_value)
        return;
    auto text = ns::format("%d", int(m_value));
    double width = badgeWidthForText(text);
    if (!m_bgBadgeView) {
        auto picture = cg::Image::named("green.png");
        m_bgBadgeView = ui::ImageView::create(cg::Rect { 0, 0, width, 30 });
        if (picture)
            m_bgBadgeView->setImage(picture->stretchableImage(15, 0));
        addSubview(m_bgBadgeView);
    }
    m_bgBadgeView->setFrame({ 0, 0, width, 30 });
    if (!m_numView) {
        m_numView = ui::Label::create({ 0, 0, width, 30 });
        m_numView->setTextColor(cg::Color::whiteColor());
        m_numView->setFont(badgeFont());
        m_numView->setTextAlignment(cg::TextAlignment::Center);
        m_numView->setBackgroundColor(cg::Color::clear());
        addSubview(m_numView);
    }
    // The label follows the pill: a wider count would otherwise be clipped to the first width.
    m_numView->setFrame({ 0, 0, width, 30 });
    m_bgBadgeView->setAlpha(1);
    m_numView->setAlpha(1);
    m_numView->setText(text);
}
