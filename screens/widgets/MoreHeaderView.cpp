/*
 * Draws a two-figure summary with its captions and lays out a two by two grid of buttons beneath
 * it. didCreate builds the buttons once with provisional frames, and layoutSubviews then fits them
 * to the current width. The figures are not labels but text painted in drawRect, so the setters
 * store a number and request a redraw. Titles and captions come from the main bundle's localized
 * strings.
 */
#include "screens/widgets/MoreHeaderView.h"

#include "cg/Context.h"
#include "cg/Image.h"
#include "ns/Bundle.h"
#include "ns/Format.h"
#include "ui/Label.h"

#include <cmath>

namespace {

std::string localized(const std::string& key)
{
    // Without a main bundle the text is empty rather than the key.
    auto bundle = ns::Bundle::mainBundle();
    return bundle ? bundle->localizedStringForKey(key, "", "") : std::string();
}

std::shared_ptr<const cg::Image> stretched(const std::string& name, int left)
{
    auto image = cg::Image::named(name);
    return image ? image->stretchableImage(left, 0) : nullptr;
}

} // namespace

std::shared_ptr<MoreHeaderView> MoreHeaderView::create(const cg::Rect& frame) { return make<MoreHeaderView>(frame); }

void MoreHeaderView::didCreate()
{
    // Creates one button, adds it to this view and returns it for the caller to keep. The pressed
    // picture serves both the highlighted and the selected state.
    auto make = [this](const char* icon, const char* titleKey, const cg::Rect& frame) {
        auto button = ui::Button::create(frame);
        button->setImage(cg::Image::named(icon), ui::ControlStateNormal);
        button->setImageEdgeInsets({ 0, 0, 0, 40 });
        button->setTitle(localized(titleKey), ui::ControlStateNormal);
        button->titleLabel()->setFont(cg::Font::boldSystemFont(18));
        button->setTitleColor(cg::Color::black(), ui::ControlStateNormal);
        auto pressed = stretched("MoreHeaderButtonPress", 80);
        button->setBackgroundImage(stretched("MoreHeaderButton", 80), ui::ControlStateNormal);
        button->setBackgroundImage(pressed, ui::ControlStateHighlighted);
        button->setBackgroundImage(pressed, ui::ControlStateSelected);
        addSubview(button);
        return button;
    };
    // These frames assume a width of 320; layoutSubviews replaces them with halves of the real
    // width.
    m_settings = make("MoreHeaderIconSettings", "MoreHeaderSettingsButtonTitle", { 0, 70, 160, 46 });
    m_flitcastReceive = make("MoreHeaderIconShare", "MoreHeaderFlitcastReceiveButtonTitle", { 160, 70, 160, 46 });
    m_weibo = make("MoreHeaderIconWeibo", "MoreHeaderWeiboButtonTitle", { 0, 116, 160, 46 });
    m_support = make("MoreHeaderIconSupport", "MoreHeaderSupportButtonTitle", { 160, 116, 160, 46 });
}

void MoreHeaderView::setNumOfClasses(int count)
{
    // An unchanged count returns early, which avoids repainting the whole header for nothing.
    if (count == m_numOfClasses)
        return;
    m_numOfClasses = count;
    setNeedsDisplay();
}

void MoreHeaderView::setNumOfHours(double hours)
{
    if (hours == m_numOfHours)
        return;
    m_numOfHours = hours;
    setNeedsDisplay();
}

// Rounds to one decimal, so 12.34 gives "12.3h" and 0 gives "0.0h".
std::string MoreHeaderView::hoursText(double hours) { return ns::format("%.1fh", hours); }

void MoreHeaderView::layoutSubviews()
{
    // Each button takes half the width: 160 at a width of 320, 187.5 at 375. The rows start at 70,
    // right under the drawn summary, and at 116, which is 70 + 46.
    double half = bounds().width() / 2;
    m_settings->setFrame({ 0, 70, half, 46 });
    m_flitcastReceive->setFrame({ half, 70, half, 46 });
    m_weibo->setFrame({ 0, 116, half, 46 });
    m_support->setFrame({ half, 116, half, 46 });
}

void MoreHeaderView::drawRect(cg::Context& context, const cg::Rect& rect)
{
    double width = rect.width();
    // The two columns hang off the first and third quarter of the width. At 320, q is 80, so left
    // is 20 and right is 160; floor keeps the text on whole points at other widths. The figures
    // start 40 points to the right of their captions.
    double q = width / 4;
    double left = std::floor(q - 60);
    double right = std::floor(3 * q - 80);
    context.drawImage(stretched("BackgroundHistory_01", 40), { 0, 0, width, 70 });
    context.setFillColor(cg::Color::white(0.75));
    context.drawTextAtPoint(localized("MoreHeaderSummaryTitle"), { left, 10 }, cg::Font::boldSystemFont(15));
    context.setFillColor(cg::Color::white(0.5));
    cg::Font caption = cg::Font::fontWithName("Hiragino Kaku Gothic ProN", 13);
    context.drawTextAtPoint(localized("MoreHeaderSummaryClasses"), { left, 45 }, caption);
    context.drawTextAtPoint(localized("MoreHeaderSummaryTimes"), { right, 45 }, caption);
    context.setFillColor(cg::Color::black());
    cg::Font figures = cg::Font::boldSystemFont(28);
    context.drawTextAtPoint(ns::format("%d", m_numOfClasses), { left + 40, 30 }, figures);
    context.drawTextAtPoint(hoursText(m_numOfHours), { right + 40, 30 }, figures);
    // The lower strip starts at 180, below the last button row, which ends at 116 + 46 = 162.
    context.drawImage(stretched("BackgroundHistory_02.png", 40), { 0, 180, width, 7 });
}
