#pragma once

#include "cg/Geometry.h"

#include <memory>
#include <string>

namespace cg {
class Image;
}
namespace ui {
class NavigationController;
class TabBarController;
class View;
class ViewController;
}

// Pictures with a variant for system 7 ("name-OS7"), and the scaled copies that thumbnails and
// snapshots use.
namespace ImageAddition {

// From system 7.0 on, the "-OS7" variant of the picture when the resources have it; else the
// picture itself.
std::shared_ptr<cg::Image> imageNamedNeue(const std::string& name);
// The same, but the variant is tried only off the pad.
std::shared_ptr<cg::Image> imageNamedNeueiPhoneOnly(const std::string& name);
// A W x H picture at scale 1, transparent, with the source fitted (aspect kept) at its top left.
std::shared_ptr<cg::Image> scaledToFitSize(const std::shared_ptr<const cg::Image>&, cg::Size);
// A picture at scale 1 of (f w s) x (f h s) pixels with the source drawn to fill it.
std::shared_ptr<cg::Image> scaledWithMultiple(const std::shared_ptr<const cg::Image>&, double factor);

} // namespace ImageAddition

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
