/*
 * Builds shapes by appending elements to a list and leaves their geometry to cairo. Bounds,
 * containment and transforms replay the list, in the order it was built, into a context over a
 * one-pixel surface. Bounds keep one context per thread, while the other two take a fresh one, so
 * no matrix or fill rule carries over between calls. A transform reads its result back from cairo
 * as new elements. Gradient stops are placed here too.
 */
#include "cg/Path.h"

#include "cg/CairoSupport.h"
#include "cg/Color.h"

#include <algorithm>
#include <cmath>

namespace cg {

Path Path::rect(const Rect& r)
{
    Path path;
    path.addRect(r);
    return path;
}

Path Path::ellipse(const Rect& rect)
{
    // Four cubic quarters, the usual kappa approximation.
    Rect r = rect.standardized();
    // As a fraction of the radius, how far each control point lies from its quarter's end: with rx
    // = 100 the handles are about 55.2 long.
    constexpr double k = 0.5522847498;
    double cx = r.midX(), cy = r.midY(), rx = r.width() / 2, ry = r.height() / 2;
    Path path;
    path.moveTo({ cx + rx, cy });
    path.curveTo({ cx + rx, cy + k * ry }, { cx + k * rx, cy + ry }, { cx, cy + ry });
    path.curveTo({ cx - k * rx, cy + ry }, { cx - rx, cy + k * ry }, { cx - rx, cy });
    path.curveTo({ cx - rx, cy - k * ry }, { cx - k * rx, cy - ry }, { cx, cy - ry });
    path.curveTo({ cx + k * rx, cy - ry }, { cx + rx, cy - k * ry }, { cx + rx, cy });
    path.close();
    return path;
}

Path Path::roundedRect(const Rect& rect, double radius, unsigned corners)
{
    Rect r = rect.standardized();
    // Half the shorter side is the limit, so that neighbouring arcs never overlap: a 40 by 20 box
    // asked for 15 gets 10, and a negative radius gives square corners.
    radius = std::clamp(radius, 0.0, std::min(r.width(), r.height()) / 2);
    auto rad = [&](RectCorner corner) { return (corners & corner) ? radius : 0.0; };
    double tl = rad(RectCornerTopLeft), tr = rad(RectCornerTopRight), bl = rad(RectCornerBottomLeft),
           br = rad(RectCornerBottomRight);
    Path path;
    path.moveTo({ r.minX() + tl, r.minY() });
    path.lineTo({ r.maxX() - tr, r.minY() });
    // Each arc starts where the line before it ends. In a box from 0 to 100 with radius 10, the
    // line stops at (90, 0) and the arc around (90, 10) ends at (100, 10). A square corner adds no
    // arc, as the two lines meet in the corner itself.
    if (tr > 0)
        path.addArc({ r.maxX() - tr, r.minY() + tr }, tr, -M_PI / 2, 0, true);
    path.lineTo({ r.maxX(), r.maxY() - br });
    if (br > 0)
        path.addArc({ r.maxX() - br, r.maxY() - br }, br, 0, M_PI / 2, true);
    path.lineTo({ r.minX() + bl, r.maxY() });
    if (bl > 0)
        path.addArc({ r.minX() + bl, r.maxY() - bl }, bl, M_PI / 2, M_PI, true);
    path.lineTo({ r.minX(), r.minY() + tl });
    if (tl > 0)
        path.addArc({ r.minX() + tl, r.minY() + tl }, tl, M_PI, 3 * M_PI / 2, true);
    path.close();
    return path;
}

namespace {
    Path::Element element(Path::ElementKind kind, Point p0 = {}, Point p1 = {}, Point p2 = {})
    {
        // Fields a kind does not use keep their defaults, so they cannot make two paths built
        // alike compare unequal.
        Path::Element e { kind };
        e.points[0] = p0;
        e.points[1] = p1;
        e.points[2] = p2;
        return e;
    }
} // namespace

void Path::moveTo(Point p) { m_elements.push_back(element(ElementKind::MoveTo, p)); }
void Path::lineTo(Point p) { m_elements.push_back(element(ElementKind::LineTo, p)); }
void Path::curveTo(Point c1, Point c2, Point end) { m_elements.push_back(element(ElementKind::CurveTo, c1, c2, end)); }
void Path::close() { m_elements.push_back(element(ElementKind::Close)); }

void Path::addArc(Point center, double radius, double startAngle, double endAngle, bool clockwise)
{
    Element e = element(ElementKind::Arc, center);
    e.radius = radius;
    e.startAngle = startAngle;
    e.endAngle = endAngle;
    e.clockwise = clockwise;
    m_elements.push_back(e);
}

void Path::addRect(const Rect& rect)
{
    Rect r = rect.standardized();
    moveTo({ r.minX(), r.minY() });
    lineTo({ r.maxX(), r.minY() });
    lineTo({ r.maxX(), r.maxY() });
    lineTo({ r.minX(), r.maxY() });
    close();
}

void Path::addPath(const Path& other)
{
    m_elements.insert(m_elements.end(), other.m_elements.begin(), other.m_elements.end());
}

namespace {

    // Feeds the path to a cairo context (also used to flatten it for bounds and containment).
    void replay(cairo_t* cr, const Path& path)
    {
        for (auto& e : path.elements()) {
            switch (e.kind) {
            case Path::ElementKind::MoveTo:
                cairo_move_to(cr, e.points[0].x, e.points[0].y);
                break;
            case Path::ElementKind::LineTo:
                cairo_line_to(cr, e.points[0].x, e.points[0].y);
                break;
            case Path::ElementKind::CurveTo:
                cairo_curve_to(
                    cr, e.points[0].x, e.points[0].y, e.points[1].x, e.points[1].y, e.points[2].x, e.points[2].y);
                break;
            case Path::ElementKind::Arc:
                // With y down, growing angles turn clockwise. Cairo adds or subtracts full turns
                // until the end lies in the direction asked for: clockwise from 0 to -M_PI / 2
                // sweeps three quarters of the circle, anticlockwise only one.
                if (e.clockwise)
                    cairo_arc(cr, e.points[0].x, e.points[0].y, e.radius, e.startAngle, e.endAngle);
                else
                    cairo_arc_negative(cr, e.points[0].x, e.points[0].y, e.radius, e.startAngle, e.endAngle);
                break;
            case Path::ElementKind::Close:
                cairo_close_path(cr);
                break;
            }
        }
    }

    CairoContext scratchContext()
    {
        // Nothing is painted here, so one pixel will do: path geometry is not limited by the
        // surface's size.
        static thread_local CairoSurface s_surface(cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1));
        return CairoContext(cairo_create(s_surface.get()));
    }

} // namespace

// Adds to the path the context already holds, through its current matrix; a caller wanting this
// path alone must start a new one first.
void appendPathToCairo(cairo_t* cr, const Path& path) { replay(cr, path); }

Rect Path::boundingBox() const
{
    if (m_elements.empty())
        return {};
    // Boxes are asked for on every drawn path: one context per thread serves them all, its matrix
    // never moved from the identity.
    static thread_local CairoContext s_boxes = scratchContext();
    cairo_t* cr = s_boxes.get();
    // The context still holds the path measured last, which would otherwise widen this box.
    cairo_new_path(cr);
    replay(cr, *this);
    double x0, y0, x1, y1;
    cairo_path_extents(cr, &x0, &y0, &x1, &y1);
    return { x0, y0, x1 - x0, y1 - y0 };
}

bool Path::contains(Point p) const
{
    auto cr = scratchContext();
    replay(cr.get(), *this);
    // Overlapping parts wound the same way stay inside: a point in the inner of two nested addRect
    // boxes counts as contained.
    cairo_set_fill_rule(cr.get(), CAIRO_FILL_RULE_WINDING);
    return cairo_in_fill(cr.get(), p.x, p.y);
}

Path Path::transformed(const AffineTransform& t) const
{
    if (t.isIdentity())
        return *this;
    // Arcs do not survive a general transform: flatten through cairo's curves.
    auto cr = scratchContext();
    // The matrix must be set before the replay, as cairo transforms points when they are added,
    // and reset before the copy, which maps them back through the current matrix. Moved right by
    // 10, x = 5 is held as 15; without the reset it would be read back as 5.
    applyTransform(cr.get(), t);
    replay(cr.get(), *this);
    cairo_identity_matrix(cr.get());
    std::unique_ptr<cairo_path_t, decltype(&cairo_path_destroy)> flat(cairo_copy_path(cr.get()), cairo_path_destroy);
    Path out;
    // The length counts the header and its points, 4 for a curve, so the points start at d[1].
    for (int i = 0; i < flat->num_data; i += flat->data[i].header.length) {
        auto* d = &flat->data[i];
        switch (d->header.type) {
        case CAIRO_PATH_MOVE_TO:
            out.moveTo({ d[1].point.x, d[1].point.y });
            break;
        case CAIRO_PATH_LINE_TO:
            out.lineTo({ d[1].point.x, d[1].point.y });
            break;
        case CAIRO_PATH_CURVE_TO:
            out.curveTo({ d[1].point.x, d[1].point.y }, { d[2].point.x, d[2].point.y }, { d[3].point.x, d[3].point.y });
            break;
        // Cairo follows a close with a move to the subpath's start, so the result can hold more
        // elements than the source.
        case CAIRO_PATH_CLOSE_PATH:
            out.close();
            break;
        }
    }
    return out;
}

double Gradient::locationAt(size_t index) const
{
    // A list of locations shorter than the colours covers the first ones only; the rest fall back
    // to their even place among all colours. With locations 0 and 0.2 for three colours, index 2
    // gives 2 / 2 = 1. A single colour sits at 0, which avoids dividing by zero.
    if (index < locations.size())
        return locations[index];
    return colors.size() <= 1 ? 0.0 : double(index) / double(colors.size() - 1);
}

} // namespace cg
