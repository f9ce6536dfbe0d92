/*
 * Draws and drives the bar between two split panes, and draws the filled pieces that make pane
 * corners look rounded. Both views keep a raw controller pointer, so the controller must outlive
 * them or, for the divider, be replaced through its setter. The divider asks the controller for
 * style and orientation on each draw, and turns finger movement into a new split position. The
 * corner view draws from its own radius, position and colour alone.
 */
#include "app/shell/VLSplitViews.h"

#include "app/shell/VLSplitViewController.h"
#include "cg/Context.h"
#include "cg/Path.h"
#include "ui/Touch.h"

#include <numbers>

std::shared_ptr<VLSplitDividerView> VLSplitDividerView::create(VLSplitViewController* controller)
{
    return make<VLSplitDividerView>(controller);
}

VLSplitDividerView::VLSplitDividerView(VLSplitViewController* controller)
    : ui::View(cg::Rect {})
    , m_splitViewController(controller)
{
    // Matches the initial m_allowsDragging of false: touches stay off until
    // setAllowsDragging(true) switches both together.
    setUserInteractionEnabled(false);
}

void VLSplitDividerView::setAllowsDragging(bool allows)
{
    m_allowsDragging = allows;
    setUserInteractionEnabled(allows);
}

void VLSplitDividerView::drawRect(cg::Context& context, const cg::Rect&)
{
    if (!m_splitViewController
        || m_splitViewController->dividerStyle() != VLSplitViewController::DividerStylePaneSplitter)
        return;
    bool sideBySide = m_splitViewController->isVertical();
    auto b = bounds();
    // Across the divider's thickness, light to a little darker.
    context.saveState();
    // The clip holds for the gradient alone, since restoreState drops it before the lines are
    // drawn.
    context.clipToRect(b);
    cg::Gradient gradient { { cg::Color::white(0.988), cg::Color::white(0.875) }, { 0, 1 } };
    // The end point differs from the start in one coordinate only, so the shade changes across the
    // bar and stays constant along its length.
    context.drawLinearGradient(gradient, { b.minX(), b.minY() },
        sideBySide ? cg::Point { b.maxX(), b.minY() } : cg::Point { b.minX(), b.maxY() });
    context.restoreState();
    // Edge lines along the two long sides.
    context.setLineWidth(1);
    context.setStrokeColor(cg::Color::white(0.7));
    if (sideBySide) {
        // The half point puts a line of width 1 exactly on one unit. With bounds from 0 to 13 the
        // two lines cover 0 to 1 and 12 to 13; on whole coordinates each would straddle the edge
        // and lose half its width outside.
        context.strokeLine({ b.minX() + 0.5, b.minY() }, { b.minX() + 0.5, b.maxY() });
        context.strokeLine({ b.maxX() - 0.5, b.minY() }, { b.maxX() - 0.5, b.maxY() });
    } else {
        context.strokeLine({ b.minX(), b.minY() + 0.5 }, { b.maxX(), b.minY() + 0.5 });
        context.strokeLine({ b.minX(), b.maxY() - 0.5 }, { b.maxX(), b.maxY() - 0.5 });
    }
    // The grip: three dark lines 4 points apart, each with a light line beside it, centred in a
    // 9 by 30 box (30 by 9 when stacked).
    double boxWidth = sideBySide ? 9 : 30, boxHeight = sideBySide ? 30 : 9;
    // For a side-by-side divider 13 wide and 400 high, x0 is 2 and y0 is 185: dark lines at x 2.5,
    // 6.5 and 10.5, light ones at 3.5, 7.5 and 11.5.
    double x0 = b.midX() - boxWidth / 2, y0 = b.midY() - boxHeight / 2;
    for (int i = 0; i < 3; ++i) {
        if (sideBySide) {
            double x = x0 + 4 * i + 0.5;
            context.setStrokeColor(cg::Color::white(0.35));
            context.strokeLine({ x, y0 }, { x, y0 + 30 });
            context.setStrokeColor(cg::Color::white(1));
            context.strokeLine({ x + 1, y0 + 1 }, { x + 1, y0 + 31 });
        } else {
            double y = y0 + 4 * i + 0.5;
            context.setStrokeColor(cg::Color::white(0.35));
            context.strokeLine({ x0, y }, { x0 + 30, y });
            context.setStrokeColor(cg::Color::white(1));
            context.strokeLine({ x0 - 1, y + 1 }, { x0 + 29, y + 1 });
        }
    }
}

void VLSplitDividerView::touchesMoved(const ui::TouchSet& touches, ui::Event& event)
{
    if (!m_allowsDragging || !m_splitViewController || touches.empty()) {
        ui::View::touchesMoved(touches, event);
        return;
    }
    auto* touch = *touches.begin();
    auto container = superview();
    // Both points are taken in the superview, because the divider itself shifts as the split
    // position changes and its own coordinates would move under the finger.
    cg::Point now = touch->locationInView(container.get());
    cg::Point before = touch->previousLocationInView(container.get());
    double moved = m_splitViewController->isVertical() ? now.x - before.x : now.y - before.y;
    double position = m_splitViewController->splitPosition();
    // With the master first, movement right or down raises the position; otherwise it lowers it.
    // From 320, a step from x 322 to 330 gives 328 or 312. No limit is applied here.
    m_splitViewController->setSplitPosition(
        m_splitViewController->isMasterBeforeDetail() ? position + moved : position - moved);
}

std::shared_ptr<VLSplitCornersView> VLSplitCornersView::create(const cg::Rect& frame, VLSplitViewController* controller)
{
    return make<VLSplitCornersView>(frame, controller);
}

VLSplitCornersView::VLSplitCornersView(const cg::Rect& frame, VLSplitViewController* controller)
    : ui::View(frame)
    , m_splitViewController(controller)
{
    setUserInteractionEnabled(false);
    // The area outside the two pieces must stay see-through, or the view would hide what lies
    // behind it.
    setBackgroundColor(cg::Color::clear());
}

void VLSplitCornersView::setCornerRadius(double radius)
{
    if (radius == m_cornerRadius)
        return;
    m_cornerRadius = radius;
    setNeedsDisplay();
}

void VLSplitCornersView::setCornersPosition(int position)
{
    if (position == m_cornersPosition)
        return;
    m_cornersPosition = position;
    setNeedsDisplay();
}

void VLSplitCornersView::setCornerBackgroundColor(const cg::Color& color)
{
    if (color == m_cornerColor)
        return;
    m_cornerColor = color;
    setNeedsDisplay();
}

void VLSplitCornersView::drawRect(cg::Context& context, const cg::Rect&)
{
    if (m_cornerRadius <= 0)
        return;
    auto b = bounds();
    double r = m_cornerRadius;
    constexpr double pi = std::numbers::pi;
    // Each piece is the square of the radius with a quarter circle cut out of it: the pane's
    // rounded corner is what is left uncovered.
    auto piece = [&](cg::Point corner, cg::Point centre, double start, double end) {
        // The arc is joined to the corner by straight lines at both ends. For the top right corner
        // of a view 100 wide with radius 10, the path runs from (100, 0) to (90, 0), along the arc
        // to (100, 10), and back.
        cg::Path path;
        path.moveTo(corner);
        path.addArc(centre, r, start, end, true);
        path.close();
        context.setFillColor(m_cornerColor);
        context.fillPath(path);
    };
    switch (m_cornersPosition) {
    case 0: // the leading side: the corners on the view's right, top and bottom
        piece({ b.maxX(), b.minY() }, { b.maxX() - r, b.minY() + r }, -pi / 2, 0);
        piece({ b.maxX(), b.maxY() }, { b.maxX() - r, b.maxY() - r }, 0, pi / 2);
        break;
    case 1: // the trailing side: on the view's left
        piece({ b.minX(), b.minY() }, { b.minX() + r, b.minY() + r }, pi, 3 * pi / 2);
        piece({ b.minX(), b.maxY() }, { b.minX() + r, b.maxY() - r }, pi / 2, pi);
        break;
    case 2: // above a stacked split: along the bottom
        piece({ b.minX(), b.maxY() }, { b.minX() + r, b.maxY() - r }, pi / 2, pi);
        piece({ b.maxX(), b.maxY() }, { b.maxX() - r, b.maxY() - r }, 0, pi / 2);
        break;
    // Takes 3 and also every value outside 0 to 2, so an unknown position still draws.
    default: // below it: along the top
        piece({ b.minX(), b.minY() }, { b.minX() + r, b.minY() + r }, pi, 3 * pi / 2);
        piece({ b.maxX(), b.minY() }, { b.maxX() - r, b.minY() + r }, -pi / 2, 0);
        break;
    }
}
