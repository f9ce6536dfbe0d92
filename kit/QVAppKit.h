#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace ui {
class NavigationController;
class ViewController;
} // namespace ui

// The app kit's settings, one per process: which navigation-controller class wraps the kit's
// screens when they are presented modally (the in-app browser of the link router, the follow-us
// and donate screens on the pad).
class QVAppKit {
public:
    // A navigation-controller class as a maker of new controllers of it around a root controller.
    using NavigationControllerClass
        = std::function<std::shared_ptr<ui::NavigationController>(std::shared_ptr<ui::ViewController> root)>;

    static QVAppKit& sharedInstance();

    // The class set last; when none was ever set, the kit's own More navigation controller, which
    // is then kept as the setting.
    NavigationControllerClass navigationControllerClass();
    void setNavigationControllerClass(NavigationControllerClass);
    // A new controller of the class, with `root` as its only screen.
    std::shared_ptr<ui::NavigationController> navigationControllerWithRootViewController(
        std::shared_ptr<ui::ViewController> root);

private:
    QVAppKit() = default;

    std::mutex m_lock;
    // Guards: m_navigationControllerClass.
    NavigationControllerClass m_navigationControllerClass;
};
