/*
 * Supplies the kit's shared helpers: the screen kind, bar button items, and single-colour
 * pictures. The layout-fix setters place a finished item in a navigation item, with a spacer where
 * the configuration, system version and item tag call for one. The text-button factory that takes
 * a bar lets that bar make the button if it can, and otherwise falls back to the plain factory.
 */
#include "kitui/QVKitUI.h"

#include "cg/BitmapContext.h"
#include "cg/Image.h"
#include "cg/Path.h"
#include "dev/Device.h"
#include "kit/QVConfig.h"
#include "ui/BarItems.h"
#include "ui/Screen.h"
#include "ui/ViewController.h"

#include <algorithm>

QVKitUI& QVKitUI::sharedInstance()
{
    // Created on first use and never deleted, so it stays valid even while other static objects
    // are being destroyed at exit.
    static QVKitUI* instance = new QVKitUI;
    return *instance;
}

QVKitUI::ScreenKind QVKitUI::screenKind()
{
    const auto& screen = ui::Screen::mainScreen();
    if (screen.scale() <= 1)
        return ScreenKind::Standard;
    // The height must match exactly: a scale 2 screen 480 points tall is Retina, and so is one
    // taller than 568.
    return screen.bounds().height() == 568 ? ScreenKind::Tall : ScreenKind::Retina;
}

// Tag 0 gets a spacer of -5 from system 7.0 on and 5 before it; tag 1 gets -11 from 7.0 on and
// none before. Other tags, a null button or the setting turned off leave the spacer unset, and the
// item is then set alone.
static void setWithLayoutFix(ui::NavigationItem& item, bool left, std::shared_ptr<ui::BarButtonItem> button)
{
    std::optional<double> spacer;
    if (button && QVConfig::defaultConfig().boolForKey(QVKitUIFixIOS7NavigationItemOffset)) {
        bool system7 = dev::Device::current().compareSystemVersion("7.0") >= 0;
        if (button->tag() == 0)
            spacer = system7 ? -5 : 5;
        else if (button->tag() == 1 && system7)
            spacer = -11;
    }
    if (!spacer) {
        if (left)
            item.setLeftBarButtonItem(std::move(button));
        else
            item.setRightBarButtonItem(std::move(button));
        return;
    }
    // The first item lies nearest the bar's edge on either side, so the spacer shifts the button:
    // a negative width pulls it towards the edge, a positive one pushes it away.
    ui::BarButtonItems items { ui::BarButtonItem::fixedSpace(*spacer), std::move(button) };
    if (left)
        item.setLeftBarButtonItems(std::move(items));
    else
        item.setRightBarButtonItems(std::move(items));
}

void qv_setLeftBarButtonItemWithLayoutFix(ui::NavigationItem& item, std::shared_ptr<ui::BarButtonItem> button)
{
    setWithLayoutFix(item, true, std::move(button));
}

void qv_setRightBarButtonItemWithLayoutFix(ui::NavigationItem& item, std::shared_ptr<ui::BarButtonItem> button)
{
    setWithLayoutFix(item, false, std::move(button));
}

std::shared_ptr<ui::BarButtonItem> qv_barButtonItemWithTitle(
    const std::string& title, std::function<void()> action, bool, bool isDone)
{
    return ui::BarButtonItem::withTitle(title, isDone ? ui::BarButtonItemStyle::Done : ui::BarButtonItemStyle::Plain,
        [action = std::move(action)](ui::BarButtonItem&) {
            // Calling an empty std::function throws, so a button made without an action does
            // nothing when tapped.
            if (action)
                action();
        });
}

ui::NavigationBar* qv_navigationBarOf(ui::ViewController& screen)
{
    auto* navigation = screen.navigationController();
    return navigation ? navigation->navigationBar().get() : nullptr;
}

std::shared_ptr<ui::BarButtonItem> qv_barButtonItemWithTitle(
    ui::NavigationBar* bar, const std::string& title, std::function<void()> action, bool isBackButton, bool isDone)
{
    // The cast gives null for a null bar as well as for one that is no provider, so both reach the
    // kit's own factory. A providing bar is not told about isDone.
    if (auto* provider = dynamic_cast<QVBarButtonProvider*>(bar))
        return provider->barButtonItemWithTitle(title, std::move(action), isBackButton);
    return qv_barButtonItemWithTitle(title, std::move(action), isBackButton, isDone);
}

std::shared_ptr<ui::BarButtonItem> qv_barButtonItemWithImage(std::shared_ptr<const cg::Image> image,
    std::shared_ptr<const cg::Image> highlightedImage, std::function<void()> action, bool,
    ui::ContentHorizontalAlignment alignment)
{
    // At least 44 points wide for a comfortable touch target: a 30 point picture or none gives 44,
    // a 60 point one gives 60.
    double width = std::max(image ? image->size().width : 0.0, 44.0);
    auto button = ui::Button::create({ 0, 0, width, 44 });
    button->setImage(image, ui::ControlStateNormal);
    button->setImage(highlightedImage, ui::ControlStateHighlighted);
    // The automatic highlight effect is wanted only when there is no separate highlighted picture.
    button->setAdjustsImageWhenHighlighted(highlightedImage == nullptr);
    button->addTarget(
        button.get(),
        [action = std::move(action)](ui::Control&) {
            if (action)
                action();
        },
        ui::ControlEventTouchUpInside);
    button->setContentHorizontalAlignment(alignment);
    button->sizeToFit();
    auto item = ui::BarButtonItem::withCustomView(button);
    // Tag 0 puts picture buttons in the group that setWithLayoutFix() shifts by 5 points.
    item->setTag(0);
    return item;
}

std::shared_ptr<ui::BarButtonItem> qv_barButtonItemWithCustomView(std::shared_ptr<ui::View> view)
{
    return ui::BarButtonItem::withCustomView(std::move(view));
}

std::shared_ptr<cg::Image> qv_imageWithColor(const cg::Color& color, cg::Size size, double cornerRadius)
{
    // The size is in points and the screen's scale sets the pixel density. Callers must expect
    // null when no bitmap can be created.
    auto context = cg::BitmapContext::create(size, ui::Screen::mainScreen().scale());
    if (!context)
        return nullptr;
    cg::Rect rect { 0, 0, size.width, size.height };
    context->setFillColor(color);
    if (cornerRadius > 0)
        context->fillPath(cg::Path::roundedRect(rect, cornerRadius));
    else
        context->fillRect(rect);
    return context->makeImage();
}
