/*
 * Sets up the look and behaviour of the application's navigation bars. Two functions install
 * process-wide settings, and the third builds a tab's navigation controller around its root. The
 * style is registered under the name of the phone's bar class, which the third function picks when
 * the device is not a pad.
 */
#include "app/ChromeWiring.h"

#include "app/UIViewController+Rotation.h"
#include "dev/Device.h"
#include "screens/widgets/NavigationChrome.h"
#include "screens/widgets/UIImage+iOS7Addition.h"
#include "ui/ViewController.h"

void installNavigationChrome()
{
    chrome::installNavigationItemSpacing();
    installRotationExtensions();
}

void installNavigationBarAppearance()
{
    auto& device = dev::Device::current();
    // The pad's tabs use a different bar class, so the phone style is skipped there, as it is
    // where the system version compares below 5.0.
    if (device.isPad() || device.compareSystemVersion("5.0") < 0)
        return;
    auto& appearance = ui::NavigationBar::appearance("VLNavigationBar");
    appearance.backgroundImage = ImageAddition::imageNamedNeue("BackgroundHeader");
    ui::TitleTextAttributes title;
    title.textColor = cg::Color::whiteColor();
    title.font = cg::Font::boldSystemFont(18);
    title.textShadowColor = cg::Color(0, 0, 0, 0.5);
    title.textShadowOffset = cg::Size { 0, -1 };
    appearance.titleTextAttributes = title;
}

std::shared_ptr<ui::NavigationController> makeTabNavigationController(std::shared_ptr<ui::ViewController> root)
{
    // The controller is given a way to make its bar rather than a finished one, and both lambdas
    // return the common base type.
    ui::NavigationController::BarFactory bar;
    if (dev::Device::current().isPad())
        bar = [] { return std::static_pointer_cast<ui::NavigationBar>(chrome::IPNavigationBar::create()); };
    else
        bar = [] { return std::static_pointer_cast<ui::NavigationBar>(chrome::VLNavigationBar::create()); };
    auto navigation = ui::ViewController::create<ui::NavigationController>(std::move(root), std::move(bar));
    // Every page of the tab, not only its root, takes the back swipe's rule as it shows.
    navigation->setDidShowViewController(
        [](ui::NavigationController&, ui::ViewController& shown) { chrome::applyInteractivePopRule(shown); });
    return navigation;
}
