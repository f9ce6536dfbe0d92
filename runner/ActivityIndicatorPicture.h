#pragma once

#include "cg/Geometry.h"

namespace cg {
class Context;
}

// The status bar's network activity indicator as the screen shows it while loads run: a wheel of
// twelve spokes fading round, in `box` (points).
void drawNetworkActivityIndicator(cg::Context&, const cg::Rect& box);
