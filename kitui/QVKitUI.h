#pragma once

#include "cg/Color.h"
#include "cg/Geometry.h"
#include "ui/Button.h"

#include <functional>
#include <memory>
#include <string>

namespace cg {
class Image;
}
namespace ui {
class BarButtonItem;
class NavigationBar;
class NavigationItem;
class ViewController;
} // namespace ui

// Values picked by the kind of screen, and the small bar and picture helpers the kit's screens
// share.
class QVKitUI {
public:
    // A standard screen (scale 1) takes `object`; a retina screen 568 points tall takes `h568Object`,
    // else `retinaObject`, else `object`; other retina screens `retinaObject`, else `object`.
    template <typename T> static T objectWithObject(T object, T retinaObject, T h568Object)
    {
        switch (screenKind()) {
        case ScreenKind::Standard:
            return object;
        case ScreenKind::Tall:
            if (h568Object)
                return h568Object;
            [[fallthrough]];
        case ScreenKind::Retina:
            return retinaObject ? retinaObject : object;
        }
        return object;
    }
    static QVKitUI& sharedInstance();

    enum class ScreenKind { Standard, Retina, Tall };
    static ScreenKind screenKind();
};

// Bar items with the spacer that lines them up with the bar's edge on system 7, when the
// configuration asks for the fix ("QVKitUIFixIOS7NavigationItemOffset").
void qv_setLeftBarButtonItemWithLayoutFix(ui::NavigationItem&, std::shared_ptr<ui::BarButtonItem>);
void qv_setRightBarButtonItemWithLayoutFix(ui::NavigationItem&, std::shared_ptr<ui::BarButtonItem>);

// Bar-button factories of the kit's screens.
std::shared_ptr<ui::BarButtonItem> qv_barButtonItemWithTitle(
    const std::string& title, std::function<void()> action, bool isBackButton, bool isDone = false);

// A navigation bar that makes the kit's text buttons in a style of its own (the application's bars).
class QVBarButtonProvider {
public:
    virtual ~QVBarButtonProvider() = default;
    virtual std::shared_ptr<ui::BarButtonItem> barButtonItemWithTitle(
        const std::string& title, std::function<void()> action, bool isBackButton)
        = 0;
};

// The bar of the navigation controller a screen is shown in, if any.
ui::NavigationBar* qv_navigationBarOf(ui::ViewController&);

// A kit screen's text button as the bar it is shown in makes it: a bar that provides its own buttons
// answers, any other (or none) gets the kit's.
std::shared_ptr<ui::BarButtonItem> qv_barButtonItemWithTitle(ui::NavigationBar* bar, const std::string& title,
    std::function<void()> action, bool isBackButton, bool isDone = false);
std::shared_ptr<ui::BarButtonItem> qv_barButtonItemWithImage(std::shared_ptr<const cg::Image> image,
    std::shared_ptr<const cg::Image> highlightedImage, std::function<void()> action, bool isBackButton,
    ui::ContentHorizontalAlignment = ui::ContentHorizontalAlignment::Center);
std::shared_ptr<ui::BarButtonItem> qv_barButtonItemWithCustomView(std::shared_ptr<ui::View>);

// A picture of one colour, at the screen's scale, rounded when `cornerRadius` is above 0.
std::shared_ptr<cg::Image> qv_imageWithColor(const cg::Color&, cg::Size, double cornerRadius = 0);
