#pragma once

#include "cg/Geometry.h"

#include <vector>

namespace cg {

// Which corners of a rounded rectangle are rounded.
enum RectCorner : unsigned {
    RectCornerTopLeft = 1 << 0,
    RectCornerTopRight = 1 << 1,
    RectCornerBottomLeft = 1 << 2,
    RectCornerBottomRight = 1 << 3,
    RectCornerAllCorners = 0xf,
};

// A path as a list of elements in user space. Arcs stay arcs (the recording context reports them
// as the caller built them); the rasteriser flattens them.
class Path {
public:
    enum class ElementKind { MoveTo, LineTo, CurveTo, Arc, Close };
    struct Element {
        ElementKind kind;
        // MoveTo/LineTo: points[0]. CurveTo: control 1, control 2, end. Arc: points[0] the centre.
        Point points[3] {};
        double radius { 0 };
        double startAngle { 0 };
        double endAngle { 0 };
        bool clockwise { true }; // on the screen, y down
        bool operator==(const Element&) const = default;
    };

    Path() = default;
    static Path rect(const Rect&);
    static Path ellipse(const Rect&);
    static Path roundedRect(const Rect&, double radius, unsigned corners = RectCornerAllCorners);

    void moveTo(Point);
    void lineTo(Point);
    void curveTo(Point control1, Point control2, Point end);
    // An arc around `center` from `startAngle` to `endAngle` (radians, 0 along +x, growing towards
    // +y), joined to the current point by a line.
    void addArc(Point center, double radius, double startAngle, double endAngle, bool clockwise);
    void addRect(const Rect&);
    void addPath(const Path&);
    // Appends the elements [first, last) of another path.
    void addElements(const Element* first, const Element* last) { m_elements.insert(m_elements.end(), first, last); }
    void close();
    // Empties the path, keeping its storage for the elements added next.
    void removeAllElements() { m_elements.clear(); }
    void reserve(size_t elements) { m_elements.reserve(elements); }

    const std::vector<Element>& elements() const { return m_elements; }
    bool isEmpty() const { return m_elements.empty(); }
    // The box of the points, arcs as their full circles clipped to their sweep's extremes.
    Rect boundingBox() const;
    // Even-odd-free nonzero containment, for hit tests of shaped views.
    bool contains(Point) const;
    Path transformed(const AffineTransform&) const;

    bool operator==(const Path&) const = default;

private:
    std::vector<Element> m_elements;
};

// A linear gradient's colours at locations 0..1 (evenly spread when no locations are given).
struct Gradient {
    std::vector<class Color> colors;
    std::vector<double> locations;
    double locationAt(size_t index) const;
};

} // namespace cg
