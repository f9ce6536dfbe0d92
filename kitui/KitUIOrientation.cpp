/*
 * Answers questions about orientation and windows from the live state of the device, the
 * application and its windows; nothing is kept here, so an answer holds only for the moment of the
 * call. A view placed on a window passes the result of orientationForWindow() to
 * rotationForOrientation() to learn its turn. presenterOnScreen() relies on applicationWindow()
 * for the window in which to look for a replacement controller.
 */
#include "kitui/KitUIOrientation.h"

#include "dev/Device.h"
#include "ui/ViewController.h"
#include "ui/Window.h"

#include <numbers>

namespace kitui {

bool isPad() { return dev::isPad(); }

ui::InterfaceOrientation statusBarOrientation() { return ui::Application::sharedApplication().statusBarOrientation(); }

ui::InterfaceOrientation orientationForWindow(const ui::View* window)
{
    auto orientation = statusBarOrientation();
    // Only a strictly wider window counts: under a landscape status bar, bounds of 480 x 320 give
    // Portrait and so no turn, while 320 x 480 keeps the landscape value.
    if (window && ui::isLandscape(orientation) && window->bounds().width() > window->bounds().height())
        return ui::InterfaceOrientation::Portrait;
    return orientation;
}

cg::AffineTransform rotationForOrientation(ui::InterfaceOrientation orientation)
{
    switch (orientation) {
    case ui::InterfaceOrientation::Portrait:
        return cg::AffineTransform::identity();
    case ui::InterfaceOrientation::PortraitUpsideDown:
        return cg::AffineTransform::rotation(std::numbers::pi);
    case ui::InterfaceOrientation::LandscapeRight:
        return cg::AffineTransform::rotation(std::numbers::pi / 2);
    case ui::InterfaceOrientation::LandscapeLeft:
        return cg::AffineTransform::rotation(-std::numbers::pi / 2);
    }
    return cg::AffineTransform::identity();
}

std::optional<ui::InterfaceOrientation> orientationFromNumber(int64_t number)
{
    // Checked before the cast, so that 0 or 5 gives nothing instead of an orientation without a
    // name.
    if (number < 1 || number > 4)
        return std::nullopt;
    return static_cast<ui::InterfaceOrientation>(number);
}

std::shared_ptr<ui::Window> applicationWindow()
{
    for (auto& window : ui::Window::windows()) {
        if (window->windowLevel() == ui::WindowLevelNormal)
            return window;
    }
    return ui::Window::keyWindow();
}

std::shared_ptr<ui::ViewController> presenterOnScreen(const std::shared_ptr<ui::ViewController>& asked)
{
    if (!asked || (asked->isViewLoaded() && asked->view()->window()))
        return asked;
    auto window = applicationWindow();
    auto front = window ? ui::ViewController::rootViewController(window.get()) : nullptr;
    // Without a window or a root controller there is no better candidate, so the caller gets back
    // the off-screen controller it asked for.
    if (!front)
        return asked;
    while (auto presented = front->presentedViewController())
        front = std::move(presented);
    return front;
}

bool isSystemVersionAtLeast7() { return dev::Device::current().compareSystemVersion("7.0") >= 0; }

} // namespace kitui
