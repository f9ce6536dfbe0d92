/*
 * Works out which ways a controller may turn and supplies fixed answers to a few other platform
 * questions. supportedInterfaceOrientationsOf picks the deciding controller, then asks it about
 * each orientation and gathers the accepted ones in a mask. installRotationExtensions registers
 * that rule with ui::ViewController, and the bar and keyboard answers with the container classes.
 */
#include "app/UIViewController+Rotation.h"

#include "app/shell/VLSplitViewController.h"
#include "ui/ViewController.h"

unsigned supportedInterfaceOrientationsOf(ui::ViewController& controller)
{
    // Only one level is followed: a tab controller whose selected child is a navigation controller
    // asks that navigation controller, not its top one.
    ui::ViewController* deciding = &controller;
    if (auto* navigation = dynamic_cast<ui::NavigationController*>(&controller)) {
        if (auto top = navigation->topViewController())
            deciding = top.get();
    } else if (auto* tabs = dynamic_cast<ui::TabBarController*>(&controller)) {
        if (auto selected = tabs->selectedViewController())
            deciding = selected.get();
    }
    // A navigation or tab controller without a child decides for itself and so gets the full mask
    // too; the split view controller is exempt and is asked below.
    if (deciding == &controller && !dynamic_cast<VLSplitViewController*>(&controller))
        return ui::InterfaceOrientationMaskAll;
    unsigned mask = 0;
    for (auto orientation : { ui::InterfaceOrientation::Portrait, ui::InterfaceOrientation::PortraitUpsideDown,
             ui::InterfaceOrientation::LandscapeRight, ui::InterfaceOrientation::LandscapeLeft }) {
        if (deciding->shouldAutorotateToInterfaceOrientation(orientation))
            mask |= ui::maskForOrientation(orientation);
    }
    return mask;
}

std::shared_ptr<ui::View> rotatingHeaderViewOf(ui::NavigationController&) { return nullptr; }

std::shared_ptr<ui::View> rotatingFooterViewOf(ui::TabBarController&) { return nullptr; }

bool disablesAutomaticKeyboardDismissalOf(ui::NavigationController&) { return false; }

std::shared_ptr<ui::View> badgeViewOf(ui::ViewController&) { return nullptr; }

void installRotationExtensions()
{
    ui::ViewController::installSupportedOrientationsRule(supportedInterfaceOrientationsOf);
    ui::NavigationController::installRotatingHeaderViewRule(rotatingHeaderViewOf);
    ui::TabBarController::installRotatingFooterViewRule(rotatingFooterViewOf);
    ui::NavigationController::installKeyboardDismissalRule(disablesAutomaticKeyboardDismissalOf);
}
