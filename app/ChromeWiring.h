#pragma once

#include <memory>

namespace ui {
class NavigationController;
class ViewController;
}

// The chrome every screen takes from the application, installed once at launch before any screen is
// built: the 11-point pull of bar buttons towards the screen edges, and the rotation and keyboard
// answers of every controller.
void installNavigationChrome();

// The phone bars' picture and title style, installed once at launch before the first bar is made.
// The picture is the first one the launch asks for: set apart from the rest of the chrome, it can be
// asked for after the pictures of the first screen have begun to decode on their workers.
void installNavigationBarAppearance();

// A tab's navigation controller with the application's own bar: the pad's 62-point bar, or the
// phone's bar with the header picture.
std::shared_ptr<ui::NavigationController> makeTabNavigationController(std::shared_ptr<ui::ViewController> root);
