/*
 * Checks view geometry: frames, conversion between coordinate spaces, hit testing and
 * autoresizing. The first test builds a view tree from a table, hands the same table as JSON to a
 * Python script that recomputes the geometry, and compares the two line by line. The remaining
 * tests use small trees whose expected values can be worked out by hand. Centre, bounds and
 * transform are the inputs throughout, and the frame is checked as a result of them.
 */
#include "ui/Layer.h"
#include "ui/View.h"
#include "ui/Window.h"

#include "../support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

using namespace ui;

namespace {

// One view of the oracle's tree: its parent (an index, -1 for the window), bounds, centre and a
// transform made of a rotation in degrees then a scale.
struct Spec {
    // Must name an earlier row, because the parent is looked up among the views already built.
    // Rows with the same parent also become siblings in table order, and the later sibling is hit
    // first.
    int parent;
    double boundsX, boundsY, width, height;
    double centerX, centerY;
    double degrees;
    double scaleX, scaleY;
};

// The same geometry done by hand in Python: each view maps its bounds space to its parent by
// translating the bounds' middle to the origin, rotating and scaling, then moving to its centre.
constexpr const char* kOracle = R"(
import json, math, sys
specs = json.loads(sys.stdin.readline())
points = json.loads(sys.stdin.readline())
def mul(m, n):  # m then n, as row vectors: [a b c d tx ty]
    a, b, c, d, tx, ty = m
    A, B, C, D, TX, TY = n
    return [a*A + b*C, a*B + b*D, c*A + d*C, c*B + d*D, tx*A + ty*C + TX, tx*B + ty*D + TY]
def ap(m, p):
    return (m[0]*p[0] + m[2]*p[1] + m[4], m[1]*p[0] + m[3]*p[1] + m[5])
def inv(m):
    a, b, c, d, tx, ty = m
    det = a*d - b*c
    return [d/det, -b/det, -c/det, a/det, (c*ty - d*tx)/det, (b*tx - a*ty)/det]
def rnd(v):
    return round(v, 6) + 0.0
def local(s):
    r = math.radians(s['degrees'])
    cs, sn = math.cos(r), math.sin(r)
    rot = [cs, sn, -sn, cs, 0, 0]
    sc = [s['sx'], 0, 0, s['sy'], 0, 0]
    ax, ay = s['bx'] + s['w'] / 2, s['by'] + s['h'] / 2
    return mul(mul(mul([1, 0, 0, 1, -ax, -ay], mul(rot, sc)), [1, 0, 0, 1, 0, 0]), [1, 0, 0, 1, s['cx'], s['cy']])
def to_window(i):
    m = [1, 0, 0, 1, 0, 0]
    while i >= 0:
        m = mul(m, local(specs[i]))
        i = specs[i]['parent']
    return m
def box(m, x, y, w, h):
    ps = [ap(m, p) for p in ((x, y), (x + w, y), (x, y + h), (x + w, y + h))]
    xs, ys = [p[0] for p in ps], [p[1] for p in ps]
    return (min(xs), min(ys), max(xs) - min(xs), max(ys) - min(ys))
out = []
for i, s in enumerate(specs):
    f = box(local(s), s['bx'], s['by'], s['w'], s['h'])
    w = box(to_window(i), s['bx'], s['by'], s['w'], s['h'])
    out.append('frame %d %s' % (i, ' '.join('%.4f' % rnd(v) for v in f)))
    out.append('towindow %d %s' % (i, ' '.join('%.4f' % rnd(v) for v in w)))
    p = ap(to_window(i), (s['bx'] + 3, s['by'] + 2))
    out.append('point %d %.4f %.4f' % (i, rnd(p[0]), rnd(p[1])))
# Between the last view and the first, both ways.
last = len(specs) - 1
m = mul(to_window(last), inv(to_window(0)))
s = specs[last]
r = box(m, s['bx'], s['by'], s['w'], s['h'])
out.append('between %s' % ' '.join('%.4f' % rnd(v) for v in r))
def children(i):
    return [j for j, s in enumerate(specs) if s['parent'] == i]
def hit(i, p):  # p in i's space (-1: window, bounds 0 0 320 480)
    if i >= 0:
        s = specs[i]
        if not (s['bx'] <= p[0] < s['bx'] + s['w'] and s['by'] <= p[1] < s['by'] + s['h']):
            return None
    elif not (0 <= p[0] < 320 and 0 <= p[1] < 480):
        return None
    for j in reversed(children(i)):
        h = hit(j, ap(inv(local(specs[j])), p))
        if h is not None:
            return h
    return i
for p in points:
    out.append('hit %g %g %d' % (p[0], p[1], hit(-1, p)))
print('\n'.join(out))
)";

// Prints with the four decimals the script uses, so results can be compared as text.
std::string describe(const cg::Rect& r)
{
    // Rounding can leave a tiny negative such as -1e-15, which would print as -0.0000 and fail to
    // match 0.0000.
    auto z = [](double v) { return std::abs(v) < 5e-5 ? 0.0 : v; };
    char text[128];
    std::snprintf(text, sizeof text, "%.4f %.4f %.4f %.4f", z(r.x()), z(r.y()), z(r.width()), z(r.height()));
    return text;
}

} // namespace

// The script's output drives the checks: each line starts with a keyword that selects which view
// call is compared with the numbers after it.
TEST(ViewGeometry, FramesConversionsAndHitTestsAgreeWithAnIndependentAffineOracle)
{
    // Quarter turns both ways, a half turn, scales, and a bounds origin that scrolls.
    const Spec specs[] = {
        { -1, 0, 0, 200, 100, 160, 200, 90, 1, 1 },
        { 0, 0, 0, 80, 40, 60, 50, 0, 2, 0.5 },
        { 1, 10, 5, 30, 20, 40, 20, -90, 1, 1 },
        { 0, 0, 0, 50, 30, 150, 70, 180, 1, 1 },
        { 3, -20, 0, 40, 10, 25, 15, 0, 1.5, 1.5 },
        { 4, 0, 0, 10, 10, -10, 5, 45, 1, 1 },
    };
    // Window coordinates. For example, (160, 200) is the centre of view 0, so it maps to (100, 50)
    // there and then to (60, 20) in view 1; that misses view 2, so the answer is view 1. (10, 10)
    // lies outside view 0 and gives the window.
    const std::vector<cg::Point> points = { { 160, 200 }, { 175, 135 }, { 130, 300 }, { 10, 10 }, { 180, 260 },
        { 140, 290 }, { 120, 150 }, { 200, 180 } };

    // The size has to match the 320 by 480 limits written into the script's hit function.
    auto window = Window::create({ 0, 0, 320, 480 });
    window->makeKeyAndVisible();
    std::vector<std::shared_ptr<View>> views;
    for (auto& s : specs) {
        auto view = View::create();
        // Bounds and centre are set separately because a frame cannot express a bounds origin such
        // as (10, 5).
        view->setBounds({ s.boundsX, s.boundsY, s.width, s.height });
        view->setCenter({ s.centerX, s.centerY });
        // Rotation comes before scale, as in the script; with unequal scales on a turned view,
        // swapping them would give a different shape.
        view->setTransform(cg::AffineTransform::rotation(s.degrees * M_PI / 180)
                               .concat(cg::AffineTransform::scale(s.scaleX, s.scaleY)));
        (s.parent < 0 ? std::shared_ptr<View>(window) : views[size_t(s.parent)])->addSubview(view);
        views.push_back(view);
    }

    // The script reads one line for the views and one for the points, so each array must stay on
    // its own line.
    std::ostringstream json;
    json << "[";
    for (size_t i = 0; i < std::size(specs); ++i) {
        auto& s = specs[i];
        // The stream keeps six significant digits by default, which is enough for this table; a
        // value like 123.4567 would reach the script as 123.457 and no longer describe the same
        // view.
        json << (i ? "," : "") << "{\"parent\":" << s.parent << ",\"bx\":" << s.boundsX << ",\"by\":" << s.boundsY
             << ",\"w\":" << s.width << ",\"h\":" << s.height << ",\"cx\":" << s.centerX << ",\"cy\":" << s.centerY
             << ",\"degrees\":" << s.degrees << ",\"sx\":" << s.scaleX << ",\"sy\":" << s.scaleY << "}";
    }
    json << "]\n[";
    for (size_t i = 0; i < points.size(); ++i)
        json << (i ? "," : "") << "[" << points[i].x << "," << points[i].y << "]";
    json << "]\n";
    std::istringstream oracle(test::python(kOracle, {}, json.str()));

    std::string line;
    while (std::getline(oracle, line)) {
        SCOPED_TRACE(line);
        std::istringstream in(line);
        std::string what;
        in >> what;
        std::string rest;
        std::getline(in, rest);
        // Drops the space left after the keyword. "frame 0 110.0000 100.0000 100.0000 200.0000"
        // leaves the index 0 followed by the expected rectangle.
        rest = rest.substr(1);
        if (what == "frame" || what == "towindow" || what == "point") {
            int i = std::stoi(rest);
            std::string expected = rest.substr(rest.find(' ') + 1);
            auto& view = views[size_t(i)];
            if (what == "frame") {
                EXPECT_EQ(describe(view->frame()), expected);
            } else if (what == "towindow") {
                // A null target means window coordinates, so this must agree with the window's own
                // conversion below. The result is the box around the turned corners: view 5, a 10
                // by 10 square at 45 degrees under a 1.5 scale, gives sides of 21.2132.
                EXPECT_EQ(describe(view->convertRect(view->bounds(), nullptr)), expected);
                EXPECT_EQ(describe(window->convertRectFrom(view->bounds(), view.get())), expected);
            } else {
                // Off the middle and with unequal offsets, so a flipped or swapped axis changes
                // the result.
                cg::Point p = view->convertPoint({ view->bounds().x() + 3, view->bounds().y() + 2 }, window.get());
                // The point is printed as a rectangle of zero size, hence the two extra zeros.
                EXPECT_EQ(describe({ p.x, p.y, 0, 0 }), expected + " 0.0000 0.0000");
                // And back again.
                cg::Point back = view->convertPointFrom(p, window.get());
                // Going there and back accumulates rounding error, so an exact comparison would be
                // too strict.
                EXPECT_NEAR(back.x, view->bounds().x() + 3, 1e-9);
                EXPECT_NEAR(back.y, view->bounds().y() + 2, 1e-9);
            }
        } else if (what == "between") {
            // Converts straight from the deepest view to view 0, while the script goes out to the
            // window and back in.
            auto& last = views.back();
            EXPECT_EQ(describe(last->convertRect(last->bounds(), views[0].get())), rest);
        } else if (what == "hit") {
            double x, y;
            int expected;
            std::istringstream(rest) >> x >> y >> expected;
            auto hit = window->hitTest({ x, y }, nullptr);
            // An index of -1 stands for the window itself; the pointers must refer to the same
            // object.
            std::shared_ptr<View> want = expected < 0 ? std::shared_ptr<View>(window) : views[size_t(expected)];
            EXPECT_EQ(hit, want) << "at " << x << "," << y;
        }
    }
}

TEST(ViewGeometry, HitTestingSkipsHiddenTransparentAndNonInteractiveViews)
{
    auto root = View::create({ 0, 0, 100, 100 });
    auto a = View::create({ 0, 0, 50, 50 });
    auto b = View::create({ 0, 0, 50, 50 });
    root->addSubview(a);
    root->addSubview(b);
    EXPECT_EQ(root->hitTest({ 10, 10 }, nullptr), b); // the topmost
    b->setHidden(true);
    EXPECT_EQ(root->hitTest({ 10, 10 }, nullptr), a);
    // Not quite zero, yet already transparent enough to be passed over.
    a->setAlpha(0.005);
    EXPECT_EQ(root->hitTest({ 10, 10 }, nullptr), root);
    // Restored so that only the interaction flag can explain the next result; b stays hidden.
    a->setAlpha(1);
    a->setUserInteractionEnabled(false);
    EXPECT_EQ(root->hitTest({ 10, 10 }, nullptr), root);
    EXPECT_EQ(root->hitTest({ 100, 10 }, nullptr), nullptr); // right edge is outside
    // A subview outside its superview's bounds is not reached.
    auto outside = View::create({ 120, 0, 20, 20 });
    // It spans x from 120 to 140, so the point at 125 is inside it but beyond the root's width of
    // 100.
    root->addSubview(outside);
    EXPECT_EQ(root->hitTest({ 125, 5 }, nullptr), nullptr);
}

// Growth is split in proportion to the old sizes of the flexible parts on each axis. With both
// side margins flexible, the 100 extra is shared 20 to 80, so x goes from 20 to 40. With width and
// right margin, the width gains 100 * 100 / 180, or 55.56. Down the page, top margin and height
// share 60 as 10 to 40, giving y 22 and height 88.
TEST(ViewGeometry, AutoresizingSharesTheChangeAmongTheFlexibleParts)
{
    struct Case {
        unsigned mask;
        cg::Rect expected;
    };
    // The superview grows from 200 x 100 to 300 x 160; the subview sits at (20, 10, 100, 40), so
    // its margins are 20 and 80 across, 10 and 50 down.
    const Case cases[] = {
        { AutoresizingNone, { 20, 10, 100, 40 } },
        { AutoresizingFlexibleWidth, { 20, 10, 200, 40 } },
        { AutoresizingFlexibleLeftMargin, { 120, 10, 100, 40 } },
        { AutoresizingFlexibleRightMargin, { 20, 10, 100, 40 } },
        { AutoresizingFlexibleLeftMargin | AutoresizingFlexibleRightMargin, { 40, 10, 100, 40 } },
        { AutoresizingFlexibleWidth | AutoresizingFlexibleRightMargin, { 20, 10, 155.5555555555556, 40 } },
        { AutoresizingFlexibleHeight | AutoresizingFlexibleTopMargin, { 20, 22, 100, 88 } },
        { AutoresizingFlexibleBottomMargin, { 20, 10, 100, 40 } },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.mask);
        // A new pair for every mask, since a resize changes the sizes the next split would start
        // from.
        auto parent = View::create({ 0, 0, 200, 100 });
        auto child = View::create({ 20, 10, 100, 40 });
        child->setAutoresizingMask(c.mask);
        parent->addSubview(child);
        parent->setFrame({ 0, 0, 300, 160 });
        EXPECT_NEAR(child->frame().x(), c.expected.x(), 1e-6);
        EXPECT_NEAR(child->frame().y(), c.expected.y(), 1e-6);
        EXPECT_NEAR(child->frame().width(), c.expected.width(), 1e-6);
        EXPECT_NEAR(child->frame().height(), c.expected.height(), 1e-6);
    }
    // With autoresizing switched off on the parent, the child's flexible width has no effect: it
    // stays 100 instead of becoming 200.
    auto parent = View::create({ 0, 0, 200, 100 });
    parent->setAutoresizesSubviews(false);
    auto child = View::create({ 20, 10, 100, 40 });
    child->setAutoresizingMask(AutoresizingFlexibleWidth);
    parent->addSubview(child);
    parent->setFrame({ 0, 0, 300, 100 });
    EXPECT_EQ(child->frame().width(), 100);
}

TEST(ViewGeometry, FrameCentreAndBoundsStayConsistent)
{
    auto view = View::create({ 10, 20, 30, 40 });
    EXPECT_EQ(view->center(), (cg::Point { 25, 40 }));
    EXPECT_EQ(view->bounds(), (cg::Rect { 0, 0, 30, 40 }));
    // Moving the centre shifts the frame without resizing it: 100 - 15 gives x 85 and 100 - 20
    // gives y 80.
    view->setCenter({ 100, 100 });
    EXPECT_EQ(view->frame(), (cg::Rect { 85, 80, 30, 40 }));
    // The turn is about the centre, so the frame swaps its sides to 40 by 30 around (100, 100)
    // while the bounds keep theirs.
    view->setTransform(cg::AffineTransform::rotation(M_PI / 2));
    EXPECT_EQ(view->frame(), (cg::Rect { 80, 85, 40, 30 }));
    EXPECT_EQ(view->bounds(), (cg::Rect { 0, 0, 30, 40 }));
    // Replaces the rotation instead of adding to it, so the frame is 60 by 80 and not 80 by 60.
    view->setTransform(cg::AffineTransform::scale(2, 2));
    EXPECT_EQ(view->frame(), (cg::Rect { 70, 60, 60, 80 }));
}
