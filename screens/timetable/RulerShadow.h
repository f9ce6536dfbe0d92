#pragma once

// The soft shadow the weekday header and the hour ruler cast on the grid, and its renewal on
// every layout pass (the path follows the bounds).

#include "ui/Layer.h"
#include "ui/Screen.h"
#include "ui/View.h"

inline void setUpRulerShadow(ui::View& view, double opacity)
{
    view.setAlpha(1);
    auto& layer = *view.layer();
    layer.setShadowColor(cg::Color::black());
    layer.setShadowOpacity(opacity);
    layer.setShadowOffset({ 0, 0.5 });
    layer.setShadowPath(cg::Path::rect(view.bounds()));
    layer.setShouldRasterize(true);
    layer.setRasterizationScale(ui::Screen::mainScreen().scale());
}

inline void renewRulerShadow(ui::View& view)
{
    view.setNeedsDisplay();
    view.layer()->setShadowPath(cg::Path::rect(view.bounds()));
}
