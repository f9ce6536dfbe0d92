/*
 * Holds one process-wide maker of navigation controllers behind a lock and wraps root screens with
 * it, installing the kit's own controller as the maker when a read finds the setting empty.
 */
#include "kit/QVAppKit.h"

#include "kit/QVMoreNavigationController.h"

QVAppKit& QVAppKit::sharedInstance()
{
    static QVAppKit* shared = new QVAppKit;
    return *shared;
}

QVAppKit::NavigationControllerClass QVAppKit::navigationControllerClass()
{
    std::lock_guard lock(m_lock);
    if (!m_navigationControllerClass) {
        m_navigationControllerClass = [](std::shared_ptr<ui::ViewController> root) {
            return std::static_pointer_cast<ui::NavigationController>(
                QVMoreNavigationController::create(std::move(root)));
        };
    }
    return m_navigationControllerClass;
}

void QVAppKit::setNavigationControllerClass(NavigationControllerClass navigationControllerClass)
{
    std::lock_guard lock(m_lock);
    m_navigationControllerClass = std::move(navigationControllerClass);
}

std::shared_ptr<ui::NavigationController> QVAppKit::navigationControllerWithRootViewController(
    std::shared_ptr<ui::ViewController> root)
{
    // The maker is copied out and runs after the lock is released, so it may call back into this
    // object without deadlocking. It gets a copy of root because the fallback below still needs
    // it.
    auto made = navigationControllerClass()(root);
    // A class that makes nothing still wraps the screen, in the kit's own controller.
    return made ? made : QVMoreNavigationController::create(std::move(root));
}
