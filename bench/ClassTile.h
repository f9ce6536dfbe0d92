#pragma once
// The class tile of the week grid drawn by hand with cairo, for the benchmarks' plain peers: a
// rounded rectangle filled with a vertical gradient from `top` to `bottom`, with a faint border.

#include "cg/Color.h"

#include <cairo.h>
#include <cmath>

namespace bench {

inline void drawClassTile(
    cairo_t* cr, double x, double y, double w, double h, const cg::Color& top, const cg::Color& bottom)
{
    double r = 5;
    cairo_new_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
    cairo_pattern_t* gradient = cairo_pattern_create_linear(x, y, x, y + h);
    cairo_pattern_add_color_stop_rgba(gradient, 0, top.red(), top.green(), top.blue(), top.alpha());
    cairo_pattern_add_color_stop_rgba(gradient, 1, bottom.red(), bottom.green(), bottom.blue(), bottom.alpha());
    cairo_set_source(cr, gradient);
    cairo_fill_preserve(cr);
    cairo_pattern_destroy(gradient);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.1);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
}

} // namespace bench
