#pragma once

#include <memory>

namespace ui {
class NavigationController;
class ViewController;
}

// The chrome every screen takes from the application, installed once at launch before any screen is
// built: the 11-point pull of bar buttons towards the screen edges, the rotation and keyboard
// answers of every controller, and the phone bars' picture and title style.
void installNavigationChrome();

// A tab's navigation controller with the application's own bar: the pad's 62-point bar, or the
// phone's bar with the header picture.
std::shared_ptr<ui::NavigationController> makeTabNavigationController(std::shared_ptr<ui::ViewController> root);
