#pragma once

#include "cg/Geometry.h"
#include "ui/InterfaceOrientation.h"

namespace ui {

// The device's main screen: its bounds in points (portrait) and its scale (1 or 2 pixels per
// point). The device layer configures it from device.plist when the process starts; until then it
// is a 2x phone of 320 x 568 points.
class Screen {
public:
    static Screen& mainScreen();

    const cg::Rect& bounds() const { return m_bounds; }
    // The bounds as the screen is seen with the interface in `orientation`: the long side across
    // when it lies on its side.
    cg::Rect boundsForInterfaceOrientation(InterfaceOrientation) const;
    double scale() const { return m_scale; }
    // The bounds less the 20-point status bar.
    cg::Rect applicationFrame() const;

    void configure(cg::Size size, double scale);

private:
    Screen() = default;
    cg::Rect m_bounds { 0, 0, 320, 568 };
    double m_scale { 2 };
};

} // namespace ui
