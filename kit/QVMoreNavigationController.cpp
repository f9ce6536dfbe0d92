#include "kit/QVMoreNavigationController.h"

#include "cg/Font.h"
#include "cg/Image.h"
#include "dev/Device.h"
#include "kit/QVConfig.h"
#include "kit/QVMoreNavigationBar.h"
#include "ui/BarItems.h"
#include "ui/NavigationBarClass.h"

namespace {

std::shared_ptr<ui::NavigationBarClass> configuredBarClass()
{
    return QVConfig::defaultConfig().objectForKey(QVMoreNavigationBarClass).objectAs<ui::NavigationBarClass>();
}

} // namespace

void QVMoreNavigationController::initialize()
{
    // An application that names its own bars gives them their own look.
    if (configuredBarClass())
        return;
    ui::TitleTextAttributes title;
    title.textColor = cg::Color::white(128 / 255.0);
    title.textShadowColor = cg::Color::whiteColor();
    title.textShadowOffset = cg::Size { 0, 1 };
    title.font = cg::Font::systemFont(18);
    bool beforeSeven = dev::Device::current().compareSystemVersion("7.0") < 0;
    auto background = cg::Image::named(
        beforeSeven ? "QVAppKitResource.bundle/BackgroundNaviBar6" : "QVAppKitResource.bundle/BackgroundNaviBar7");
    // The platform matches appearances by the bar's own class, so the kit's bar subclass is
    // named beside the platform's bar.
    for (auto* barClass : { "UINavigationBar", "QVMoreNavigationBar" }) {
        auto& appearance = ui::NavigationBar::appearanceWhenContainedIn(barClass, "QVMoreNavigationController");
        appearance.titleTextAttributes = title;
        appearance.backgroundImage = background;
    }
    // The platform's bars draw no separate shadow picture, so there is none to set.
}

std::shared_ptr<QVMoreNavigationController> QVMoreNavigationController::create(std::shared_ptr<ui::ViewController> root)
{
    initialize();
    BarFactory bar;
    if (auto barClass = configuredBarClass())
        bar = barClass->factory();
    else
        bar = [] { return std::static_pointer_cast<ui::NavigationBar>(QVMoreNavigationBar::create()); };
    return ui::ViewController::create<QVMoreNavigationController>(std::move(root), std::move(bar));
}

QVMoreNavigationController::QVMoreNavigationController(std::shared_ptr<ui::ViewController> root, BarFactory bar)
    : NavigationController(std::move(root), std::move(bar))
{
}
