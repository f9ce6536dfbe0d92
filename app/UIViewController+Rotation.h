#pragma once

#include <memory>

namespace ui {
class NavigationController;
class TabBarController;
class View;
class ViewController;
}

// The orientations a controller turns to, from the per-orientation answers of the controller that
// decides: a navigation controller's top controller, a tab controller's selected one. A plain
// controller deciding for itself turns every way.
unsigned supportedInterfaceOrientationsOf(ui::ViewController&);

// The application's answers to the platform's rotation and keyboard questions, for every controller:
// - no header or footer view takes part in a turn (the shells lay their bars out for each
//   orientation themselves);
// - a navigation controller lets the keyboard go when its text field stops editing, in a form sheet
//   too;
// - no controller has a badge view.
std::shared_ptr<ui::View> rotatingHeaderViewOf(ui::NavigationController&);
std::shared_ptr<ui::View> rotatingFooterViewOf(ui::TabBarController&);
bool disablesAutomaticKeyboardDismissalOf(ui::NavigationController&);
std::shared_ptr<ui::View> badgeViewOf(ui::ViewController&);

// Installs the orientation rule and the answers above for the whole process, once at launch.
void installRotationExtensions();
