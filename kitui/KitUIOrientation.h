#pragma once

#include "cg/Geometry.h"
#include "ui/Application.h"
#include "ui/View.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace ui {
class ViewController;
class Window;
}

// What the kit's widgets ask about the device and its interface.
namespace kitui {

// Pad when the device reports the pad idiom; every other device counts as a phone.
bool isPad();
ui::InterfaceOrientation statusBarOrientation();
inline bool isLandscape() { return ui::isLandscape(statusBarOrientation()); }
// The orientation a view placed straight on WINDOW turns for: the status bar's, unless the window
// is already laid out that way (a landscape-shaped window under a landscape status bar, as a pad
// launched in landscape or a turned device has), when such a view stands upright as it is.
ui::InterfaceOrientation orientationForWindow(const ui::View* window);
// The turn that shows an interface upright in a window that never rotates: portrait none, upside
// down a half turn, landscape right a quarter clockwise, landscape left a quarter back.
cg::AffineTransform rotationForOrientation(ui::InterfaceOrientation);
// An orientation number read from outside (notification user info); nothing for other values.
std::optional<ui::InterfaceOrientation> orientationFromNumber(int64_t);
// The application's own window: the first of the normal level. Sheets and alerts open windows of
// their own above it and let them go when they close, so a view that must outlive the sheet it was
// opened from (a composer, an overlay) goes on this one, never on the key window of the moment.
std::shared_ptr<ui::Window> applicationWindow();
// The controller that presents in place of ASKED: ASKED itself while its view is on a window; else
// (a tab the turned phone's week put away, say) the front-most controller of the application's
// window, so that what is presented shows and nothing stays presented from a controller off screen.
std::shared_ptr<ui::ViewController> presenterOnScreen(const std::shared_ptr<ui::ViewController>& asked);
// A system version compared numerically with "7.0".
bool isSystemVersionAtLeast7();

} // namespace kitui
