/*
 * Computes unions, insets and roundings of rectangles, and builds, combines and applies affine
 * transforms. Nothing here keeps state: each function returns a new value. A rectangle may carry a
 * negative width or height, so containment, union, rounding and transformation work from its
 * minimum and maximum edges or from a standardised copy.
 */
#include "cg/Geometry.h"

#include "ns/Format.h"

#include <algorithm>
#include <cmath>

namespace cg {

Rect Rect::standardized() const { return { minX(), minY(), std::abs(size.width), std::abs(size.height) }; }

bool Rect::contains(Point p) const { return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY(); }

Rect Rect::united(const Rect& other) const
{
    // An empty rectangle adds nothing, wherever its origin lies: {0, 0, 0, 0} united with {10, 10,
    // 5, 5} stays {10, 10, 5, 5}, not {0, 0, 15, 15}.
    if (isEmpty())
        return other.standardized();
    if (other.isEmpty())
        return standardized();
    double x0 = std::min(minX(), other.minX());
    double y0 = std::min(minY(), other.minY());
    return { x0, y0, std::max(maxX(), other.maxX()) - x0, std::max(maxY(), other.maxY()) - y0 };
}

Rect Rect::insetBy(double dx, double dy) const
{
    Rect r = standardized();
    return { r.origin.x + dx, r.origin.y + dy, r.size.width - 2 * dx, r.size.height - 2 * dy };
}

Rect Rect::offsetBy(double dx, double dy) const { return { origin.x + dx, origin.y + dy, size.width, size.height }; }

Rect Rect::integral() const
{
    double x0 = std::floor(minX()), y0 = std::floor(minY());
    // The size comes from the rounded edges: x 0.5 and width 1 cover 0 to 2, so the width becomes
    // 2.
    return { x0, y0, std::ceil(maxX()) - x0, std::ceil(maxY()) - y0 };
}

std::string Rect::description() const
{
    return ns::format("{{%g, %g}, {%g, %g}}", origin.x, origin.y, size.width, size.height);
}

Rect insetRect(const Rect& r, const EdgeInsets& insets)
{
    return { r.origin.x + insets.left, r.origin.y + insets.top, r.size.width - insets.left - insets.right,
        r.size.height - insets.top - insets.bottom };
}

AffineTransform AffineTransform::rotation(double radians)
{
    double cs = std::cos(radians), sn = std::sin(radians);
    // Quarter turns are exact, so frames under them stay whole numbers.
    auto snap = [](double v) {
        // cos(pi/2) comes out near 6e-17 and becomes 0; copysign keeps the sign of a half turn's
        // -1.
        return std::abs(v) < 1e-12 ? 0.0 : (std::abs(std::abs(v) - 1) < 1e-12 ? std::copysign(1.0, v) : v);
    };
    cs = snap(cs);
    sn = snap(sn);
    return { cs, sn, -sn, cs, 0, 0 };
}

AffineTransform AffineTransform::concat(const AffineTransform& t) const
{
    // Order matters: translation(10, 0) followed by scale(2, 2) has tx 20, the other way round 10.
    return { a * t.a + b * t.c, a * t.b + b * t.d, c * t.a + d * t.c, c * t.b + d * t.d, tx * t.a + ty * t.c + t.tx,
        tx * t.b + ty * t.d + t.ty };
}

AffineTransform AffineTransform::inverted() const
{
    double det = a * d - b * c;
    if (det == 0)
        return *this;
    // For scale 2 with tx 10, det is 4 and the result is scale 0.5 with tx -5, which takes 12 back
    // to 1.
    return { d / det, -b / det, -c / det, a / det, (c * ty - d * tx) / det, (b * tx - a * ty) / det };
}

Point AffineTransform::apply(Point p) const { return { a * p.x + c * p.y + tx, b * p.x + d * p.y + ty }; }

Size AffineTransform::apply(Size s) const { return { a * s.width + c * s.height, b * s.width + d * s.height }; }

Rect AffineTransform::apply(const Rect& rect) const
{
    Rect r = rect.standardized();
    // Under a rotation any corner can become an extreme, so all four are mapped. A quarter turn
    // takes {0, 0, 10, 20} to {-20, 0, 20, 10}.
    Point corners[4] = { apply(Point { r.minX(), r.minY() }), apply(Point { r.maxX(), r.minY() }),
        apply(Point { r.minX(), r.maxY() }), apply(Point { r.maxX(), r.maxY() }) };
    double x0 = corners[0].x, x1 = x0, y0 = corners[0].y, y1 = y0;
    for (auto& p : corners) {
        x0 = std::min(x0, p.x);
        x1 = std::max(x1, p.x);
        y0 = std::min(y0, p.y);
        y1 = std::max(y1, p.y);
    }
    return { x0, y0, x1 - x0, y1 - y0 };
}

} // namespace cg
