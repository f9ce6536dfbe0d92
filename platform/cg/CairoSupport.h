#pragma once

// Internal to the drawing layer: RAII handles for cairo objects and the bridge between cg::Image
// pixels and cairo surfaces.

#include "cg/Color.h"
#include "cg/Geometry.h"

#include <cairo.h>
#include <memory>

namespace cg {

class Image;

struct CairoSurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoDeleter {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};
struct CairoPatternDeleter {
    void operator()(cairo_pattern_t* p) const { cairo_pattern_destroy(p); }
};
using CairoSurface = std::unique_ptr<cairo_surface_t, CairoSurfaceDeleter>;
using CairoContext = std::unique_ptr<cairo_t, CairoDeleter>;
using CairoPattern = std::unique_ptr<cairo_pattern_t, CairoPatternDeleter>;

// A surface over the image's own pixels; cairo only reads from it. The image must outlive it.
CairoSurface surfaceForImage(const Image&);

// Sets `color` as the source; a pattern colour tiles its image in user space at its scale.
void setSourceColor(cairo_t*, const Color&, double alphaMultiplier = 1);

void applyTransform(cairo_t*, const AffineTransform&);

} // namespace cg

namespace cg {
class Path;
void appendPathToCairo(cairo_t*, const Path&);
} // namespace cg
