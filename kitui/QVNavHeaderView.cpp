/*
 * Builds a back button and a centred title when the header is created, then matches colour, button
 * position and font to the orientation whenever updateOrientation is called. Colours come from the
 * shared configuration and fall back to clear. A process-wide table of makers, guarded by a mutex,
 * lets createOfClass build a substitute header by name.
 */
#include "kitui/QVNavHeaderView.h"

#include "cg/Image.h"
#include "kit/QVConfig.h"
#include "kitui/KitUIOrientation.h"
#include "ui/Button.h"
#include "ui/ColorObject.h"
#include "ui/Label.h"

#include <cmath>
#include <map>
#include <mutex>

namespace {

std::optional<cg::Color> configuredColor(std::string_view key)
{
    if (auto object = QVConfig::defaultConfig().objectForKey(key).objectAs<ui::ColorObject>())
        return object->color();
    return std::nullopt;
}

} // namespace

std::shared_ptr<QVNavHeaderView> QVNavHeaderView::create(const cg::Rect& frame) { return make<QVNavHeaderView>(frame); }

namespace {

struct HeaderClasses {
    std::mutex lock;
    std::map<std::string, QVNavHeaderView::Maker, std::less<>> makers; // Guarded by lock.
};

HeaderClasses& headerClasses()
{
    // Allocated once and never freed, so static destructors running at exit can still reach the
    // table.
    static auto* classes = new HeaderClasses;
    return *classes;
}

} // namespace

void QVNavHeaderView::registerHeaderClass(const std::string& name, Maker maker)
{
    auto& classes = headerClasses();
    std::lock_guard guard(classes.lock);
    classes.makers[name] = std::move(maker);
}

std::shared_ptr<QVNavHeaderView> QVNavHeaderView::createOfClass(const std::string& name, const cg::Rect& frame)
{
    Maker maker;
    if (!name.empty()) {
        auto& classes = headerClasses();
        // The maker is copied out under the lock and run after its release; a maker that itself
        // registers or creates a header by name would otherwise deadlock on this non-recursive
        // mutex.
        std::lock_guard guard(classes.lock);
        if (auto it = classes.makers.find(name); it != classes.makers.end())
            maker = it->second;
    }
    if (maker) {
        if (auto header = maker(frame))
            return header;
    }
    return create(frame);
}

QVNavHeaderView::QVNavHeaderView(const cg::Rect& frame)
    : View(frame)
{
}

double QVNavHeaderView::topInset() const { return kitui::isSystemVersionAtLeast7() ? 20 : 0; }

void QVNavHeaderView::didCreate()
{
    applyBackgroundColor();
    double width = frame().width();
    double height = frame().height();
    double top = topInset();

    auto back = cg::Image::named("ButtonBack");
    cg::Size backSize = back ? back->size() : cg::Size {};
    m_buttonBack = ui::Button::create({ 0, top, backSize.width, backSize.height });
    m_buttonBack->setImage(back, ui::ControlStateNormal);
    m_buttonBack->setImage(cg::Image::named("ButtonBackHighlighted"), ui::ControlStateHighlighted);
    addSubview(m_buttonBack);

    // Leaves the back button's width free on both sides so the title centres on the whole header:
    // 320 wide with a button of 50 gives x 50, width 220, middle 160. Without a back picture the
    // title takes the full width.
    m_titleLabel = ui::Label::create({ backSize.width, top, width - 2 * backSize.width, height - top - 5 });
    if (auto color = configuredColor(QVKitUICustomizeNavTextColor))
        m_titleLabel->setTextColor(*color);
    m_titleLabel->setFont(cg::Font::boldSystemFont(20));
    m_titleLabel->setShadowColor(cg::Color::white(1, 0.5));
    m_titleLabel->setShadowOffset({ 0, 1 });
    m_titleLabel->setTextAlignment(cg::TextAlignment::Center);
    m_titleLabel->setBackgroundColor(cg::Color::clear());
    m_titleLabel->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleHeight);
    addSubview(m_titleLabel);
}

void QVNavHeaderView::applyBackgroundColor()
{
    // Only the current orientation's key is read; the other orientation's colour is no fallback.
    auto color = configuredColor(
        kitui::isLandscape() ? QVKitUICustomizeNavBackgroundLandscape : QVKitUICustomizeNavBackground);
    setBackgroundColor(color.value_or(cg::Color::clear()));
}

void QVNavHeaderView::setBackButtonWithTarget(const void* target, std::function<void()> action)
{
    m_buttonBack->addTarget(
        target,
        [action = std::move(action)](ui::Control&) {
            // Calling an empty std::function would throw, so a touch without an action does
            // nothing.
            if (action)
                action();
        },
        ui::ControlEventTouchUpInside);
}

void QVNavHeaderView::setTitle(const std::string& title) { m_titleLabel->setText(title); }

void QVNavHeaderView::updateOrientation()
{
    applyBackgroundColor();
    double top = topInset();
    cg::Rect frame = m_buttonBack->frame();
    // Centres the button in the space below the inset: height 64, inset 20 and a button 30 high
    // give 20 + 7 = 27.
    frame.origin.y = top + std::ceil((bounds().height() - top - frame.height()) / 2);
    m_buttonBack->setFrame(frame);
    m_titleLabel->setFont(cg::Font::fontWithName("HelveticaNeue", kitui::isLandscape() ? 16 : 20));
}
