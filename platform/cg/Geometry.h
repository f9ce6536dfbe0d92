#pragma once

#include <algorithm>
#include <string>

namespace cg {

// Points, sizes and rectangles in points, y growing downwards (the screen's own orientation). A
// rectangle with a negative width or height is standardised by the operations that read its edges.
struct Point {
    double x { 0 };
    double y { 0 };
    bool operator==(const Point&) const = default;
};

struct Size {
    double width { 0 };
    double height { 0 };
    bool operator==(const Size&) const = default;
};

struct Rect {
    Point origin;
    Size size;

    Rect() = default;
    constexpr Rect(double x, double y, double width, double height)
        : origin { x, y }
        , size { width, height }
    {
    }
    Rect(Point o, Size s)
        : origin(o)
        , size(s)
    {
    }

    double x() const { return origin.x; }
    double y() const { return origin.y; }
    double width() const { return size.width; }
    double height() const { return size.height; }
    // Inline: layers and redraws ask for edges and overlaps many times per drawn layer.
    double minX() const { return size.width < 0 ? origin.x + size.width : origin.x; }
    double minY() const { return size.height < 0 ? origin.y + size.height : origin.y; }
    double maxX() const { return size.width < 0 ? origin.x : origin.x + size.width; }
    double maxY() const { return size.height < 0 ? origin.y : origin.y + size.height; }
    double midX() const { return (minX() + maxX()) / 2; }
    double midY() const { return (minY() + maxY()) / 2; }
    Point center() const { return { midX(), midY() }; }

    Rect standardized() const;
    bool isEmpty() const { return size.width == 0 || size.height == 0; }
    // Edges inclusive at the top and left, exclusive at the bottom and right, as hit tests count.
    bool contains(Point) const;
    bool intersects(const Rect& other) const { return !intersection(other).isEmpty(); }
    // Empty at the origin when they do not meet.
    Rect intersection(const Rect& other) const
    {
        double x0 = std::max(minX(), other.minX());
        double y0 = std::max(minY(), other.minY());
        double x1 = std::min(maxX(), other.maxX());
        double y1 = std::min(maxY(), other.maxY());
        if (x1 <= x0 || y1 <= y0)
            return {};
        return { x0, y0, x1 - x0, y1 - y0 };
    }
    Rect united(const Rect&) const;
    Rect insetBy(double dx, double dy) const;
    Rect offsetBy(double dx, double dy) const;
    // The smallest rectangle of whole numbers that contains this one.
    Rect integral() const;

    bool operator==(const Rect&) const = default;
    // "{{x, y}, {w, h}}", as the platform prints rectangles.
    std::string description() const;
};

struct EdgeInsets {
    double top { 0 };
    double left { 0 };
    double bottom { 0 };
    double right { 0 };
    bool operator==(const EdgeInsets&) const = default;
    bool isZero() const { return top == 0 && left == 0 && bottom == 0 && right == 0; }
};

Rect insetRect(const Rect&, const EdgeInsets&);

// The affine transform of the platform: a point (x, y) maps to (a x + c y + tx, b x + d y + ty).
struct AffineTransform {
    double a { 1 }, b { 0 }, c { 0 }, d { 1 }, tx { 0 }, ty { 0 };

    static AffineTransform identity() { return {}; }
    static AffineTransform translation(double tx, double ty) { return { 1, 0, 0, 1, tx, ty }; }
    static AffineTransform scale(double sx, double sy) { return { sx, 0, 0, sy, 0, 0 }; }
    // Positive angles turn from the x axis towards the y axis (clockwise on the screen).
    static AffineTransform rotation(double radians);

    bool isIdentity() const { return *this == AffineTransform {}; }
    // This transform followed by `then`.
    AffineTransform concat(const AffineTransform& then) const;
    AffineTransform translated(double x, double y) const { return translation(x, y).concat(*this); }
    AffineTransform scaled(double sx, double sy) const { return scale(sx, sy).concat(*this); }
    AffineTransform rotated(double radians) const { return rotation(radians).concat(*this); }
    // The identity again when the transform cannot be inverted, as the platform answers.
    AffineTransform inverted() const;
    bool isInvertible() const { return a * d - b * c != 0; }

    Point apply(Point) const;
    Size apply(Size) const; // ignores the translation
    // The bounding box of the transformed rectangle.
    Rect apply(const Rect&) const;

    bool operator==(const AffineTransform&) const = default;
};

} // namespace cg
