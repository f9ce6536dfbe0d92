/*
 * Checks where a popover is placed beside its anchor, and how it appears, turns with the status
 * bar, is dismissed and draws its arrow. Placement is tested on its own as a static calculation
 * against a Python version of the rules; the other tests present real popovers in a window and
 * advance the test clock through the fades and turns. The rotation test depends on its order: the
 * will-change notification, the new status bar orientation, then the did-change notification.
 */
#include "KitUITestSupport.h"
#include "cg/Context.h"
#include "kitui/QVPopoverView.h"
#include "ns/NotificationCenter.h"
#include "ui/Layer.h"
#include "ui/SystemNotifications.h"
#include "ui/Touch.h"

#include <numbers>
#include <sstream>

using kitui_test::appWindow;
using kitui_test::useDevice;

namespace {

// One placement case: the anchor's rectangle, the panel's size and the preferred arrow directions
// as bits. Bit 1 is a panel above the anchor, 2 below, 4 to its left and 8 to its right, so 15
// prefers none over another. The name appears in failure messages.
struct Anchor {
    const char* name;
    cg::Rect rect;
    cg::Size panel;
    unsigned mask;
};

// The rules of placing a panel beside an anchor, written out by Python: above (only when the panel
// also clears the top edge) or below, then left, then right; a shifted candidate gives way to an
// unshifted one or to one in the mask; nowhere beside the anchor means centred.
std::string expectedPlacements(const std::vector<Anchor>& anchors, cg::Size area)
{
    std::ostringstream input;
    input << area.width << " " << area.height << "\n";
    for (auto& anchor : anchors)
        input << anchor.rect.x() << " " << anchor.rect.y() << " " << anchor.rect.width() << " " << anchor.rect.height()
              << " " << anchor.panel.width << " " << anchor.panel.height << " " << anchor.mask << "\n";
    // The mask is a preference and not a filter: an unshifted place above or below ends the search
    // even if its bit is not set. The last number is how far the arrow must move from the panel's
    // middle to keep pointing at the anchor. A 900-point panel in 768 is centred at x = -66, its
    // middle at 384; the anchor's middle is 386, so the offset becomes 2. A panel with no place
    // beside the anchor gets direction 0 and offset 1000.
    return test::python(R"(
import math, sys
lines = sys.stdin.read().split('\n')
W, H = map(float, lines[0].split())
def shift(near, length, limit):
    far = near + length
    if far > limit: return far - limit
    if near < 0: return near
    return 0.0
for line in lines[1:]:
    if not line.strip(): continue
    ax, ay, aw, ah, pw, ph, mask = line.split()
    ax, ay, aw, ah, pw, ph, mask = float(ax), float(ay), float(aw), float(ah), float(pw), float(ph), int(mask)
    best = None
    def consider(c):
        global best
        if best is None: best = c; return
        ca, ba = bool(mask & c[0]), bool(mask & best[0])
        if (ca and not ba) or (ca == ba and c[3] == 0): best = c
    x = ax - math.floor((pw - aw) / 2)
    y = ay - math.floor((ph - ah) / 2)
    if ay + ah + ph > H and ay - ph >= 0:
        s = shift(x, pw, W); consider((1, x - s, ay - ph, s))
    elif H - (ay + ah) > ph:
        s = shift(x, pw, W); consider((2, x - s, ay + ah, s))
    if not (best and best[3] == 0) and ax > pw:
        s = shift(y, ph, H); consider((4, ax - pw, y - s, s))
    if not (best and best[3] == 0) and W - (ax + aw) > pw:
        s = shift(y, ph, H); consider((8, ax + aw, y - s, s))
    if best is None:
        best = (0, (W - pw) / 2, (H - ph) / 2, 1000.0)
    d, fx, fy, off = best
    if d in (1, 2) and pw > W:
        nx = (W - pw) / 2; off += fx - nx; fx = nx
    elif d not in (1, 2) and ph > H:
        ny = (H - ph) / 2
        if d: off += fy - ny
        fy = ny
    print('%d %g %g %g' % (d, fx, fy, off))
)",
        {}, input.str());
}

} // namespace

TEST(QVPopoverView, PlacementNearEveryEdge)
{
    // The size of the dimming view on a portrait iPad screen, 768 by 1024 less the 20-point status
    // bar.
    cg::Size area { 768, 1004 };
    cg::Size panel { 340, 240 };
    std::vector<Anchor> anchors {
        { "middle", { 364, 480, 40, 40 }, panel, 15 },
        { "top left", { 0, 0, 44, 44 }, panel, 15 },
        { "top edge", { 364, 0, 44, 44 }, panel, 15 },
        { "top right", { 724, 0, 44, 44 }, panel, 15 },
        { "right edge", { 724, 480, 44, 44 }, panel, 15 },
        { "bottom right", { 724, 960, 44, 44 }, panel, 15 },
        { "bottom edge", { 364, 960, 44, 44 }, panel, 15 },
        { "bottom left", { 0, 960, 44, 44 }, panel, 15 },
        { "left edge", { 0, 480, 44, 44 }, panel, 15 },
        { "below only mask", { 700, 100, 44, 44 }, panel, 2 },
        { "left only mask", { 700, 100, 44, 44 }, panel, 4 },
        { "tall panel low anchor", { 364, 700, 44, 44 }, { 340, 900 }, 15 },
        { "wide panel", { 364, 100, 44, 44 }, { 900, 200 }, 15 },
        { "panel too tall for anything", { 364, 480, 44, 44 }, { 700, 1100 }, 15 },
        { "big panel, no room beside", { 364, 480, 44, 44 }, { 700, 600 }, 15 },
    };
    std::ostringstream actual;
    for (auto& anchor : anchors) {
        auto placement = QVPopoverView::placementForAnchor(anchor.rect, anchor.panel, area, anchor.mask);
        actual << placement.arrowDirection << " " << placement.frame.x() << " " << placement.frame.y() << " "
               << placement.arrowOffset << "\n";
        // A panel that fits the area is always inside it (the top edge included).
        if (anchor.panel.width <= area.width && anchor.panel.height <= area.height) {
            SCOPED_TRACE(anchor.name);
            EXPECT_GE(placement.frame.minY(), 0);
            EXPECT_GE(placement.frame.minX(), 0);
            EXPECT_LE(placement.frame.maxY(), area.height);
            EXPECT_LE(placement.frame.maxX(), area.width);
        }
    }
    EXPECT_EQ(actual.str(), expectedPlacements(anchors, area));

    // The cases the rules single out.
    auto low = QVPopoverView::placementForAnchor({ 364, 960, 44, 44 }, panel, area, 15);
    EXPECT_EQ(low.arrowDirection, QVPopoverArrowDirectionDown);
    auto tall = QVPopoverView::placementForAnchor({ 364, 700, 44, 44 }, { 340, 900 }, area, 15);
    // A panel 900 high cannot go above an anchor at y = 700, nor into the 260 points below it, so
    // it goes to the side and is shifted up to y = 104.
    EXPECT_NE(tall.arrowDirection, QVPopoverArrowDirectionDown);
    EXPECT_GE(tall.frame.y(), 0);
    auto right = QVPopoverView::placementForAnchor({ 700, 100, 44, 44 }, panel, area, 2);
    EXPECT_EQ(right.arrowDirection, QVPopoverArrowDirectionUp);
    // Centred on the anchor, the panel would start at 700 - 148 = 552 and end at 892. It is moved
    // left by the 124 points beyond 768, and the arrow takes the same distance. The unshifted
    // place on the left loses because its bit is not in the mask.
    EXPECT_EQ(right.arrowOffset, 700 - 148 + 340 - 768);
}

TEST(QVPopoverView, AnchoredPresentationFadesInAndTurnsWithTheStatusBar)
{
    ns::TestEnvironment environment;
    useDevice(dev::UserInterfaceIdiom::Pad);
    auto window = appWindow();
    auto holder = ui::View::create({ 100, 200, 300, 300 });
    window->addSubview(holder);
    auto anchor = ui::View::create({ 50, 50, 40, 40 });
    holder->addSubview(anchor);
    auto content = ui::View::create({ 0, 0, 200, 100 });
    auto popover = QVPopoverView::create();
    popover->setContentView(content);
    bool presented = false;
    popover->presentPopoverFromView(anchor, 15, [&] { presented = true; });
    auto dimming = popover->dimmingView();
    ASSERT_TRUE(dimming);
    EXPECT_EQ(kitui_test::describe(dimming->frame()), "0 20 768 1004");
    // The anchor at (150, 250) of the window is (150, 230) in the dimming view; the panel
    // (200 + 40 + 20 wide, 100 + 40 + 20 high) opens below it, centred on it.
    EXPECT_EQ(kitui_test::describe(popover->frame()), "40 270 260 160");
    EXPECT_EQ(popover->chromeView()->arrowDirection(), QVPopoverArrowDirectionUp);
    EXPECT_EQ(kitui_test::describe(content->frame()), "30 30 200 100");
    // The view's alpha already has its final value while the fade still runs, so the completion
    // block is the sign that the popover is fully shown.
    EXPECT_EQ(dimming->alpha(), 1);
    EXPECT_FALSE(presented);
    environment.advance(QVPopoverView::kFadeDuration);
    EXPECT_TRUE(presented);

    // A quarter turn: hidden at the will-change, placed again over 0.3 + 0.1 s after the did-change.
    auto& center = ns::NotificationCenter::defaultCenter();
    ns::Dictionary toLandscape;
    // The will-change notification carries the orientation to come, here 3 for landscape right;
    // the did-change one below carries the orientation that was left, 1 for portrait.
    toLandscape.set(ui::UIApplicationStatusBarOrientationUserInfoKey, 3);
    center.post(ui::UIApplicationWillChangeStatusBarOrientationNotification, {}, toLandscape);
    environment.runUntilIdle();
    EXPECT_TRUE(popover->isHidden());
    // Has to change between the two notifications, since the did-change one names only the old
    // orientation and the new one must come from the application.
    ui::Application::sharedApplication().setStatusBarOrientation(ui::InterfaceOrientation::LandscapeRight);
    ns::Dictionary fromPortrait;
    fromPortrait.set(ui::UIApplicationStatusBarOrientationUserInfoKey, 1);
    center.post(ui::UIApplicationDidChangeStatusBarOrientationNotification, {}, fromPortrait);
    environment.runUntilIdle();
    auto turn = dimming->layer()->animationForKey("transform");
    ASSERT_TRUE(turn);
    EXPECT_DOUBLE_EQ(turn->duration(), 0.4);
    EXPECT_EQ(turn->curve(), ui::AnimationCurve::Linear);
    EXPECT_EQ(dimming->transform(), cg::AffineTransform::rotation(std::numbers::pi / 2));
    // The window keeps its portrait coordinates, so the status bar now takes 20 points off the
    // width: 768 - 20 = 748. integral() removes the rounding left by rotating through pi / 2.
    EXPECT_EQ(kitui_test::describe(dimming->frame().integral()), "0 0 748 1024");
    environment.advance(0.4);
    EXPECT_FALSE(popover->isHidden());

    // A half turn (landscape right to left) takes twice as long.
    ns::Dictionary toLeft;
    toLeft.set(ui::UIApplicationStatusBarOrientationUserInfoKey, 4);
    center.post(ui::UIApplicationWillChangeStatusBarOrientationNotification, {}, toLeft);
    ui::Application::sharedApplication().setStatusBarOrientation(ui::InterfaceOrientation::LandscapeLeft);
    ns::Dictionary fromRight;
    fromRight.set(ui::UIApplicationStatusBarOrientationUserInfoKey, 3);
    center.post(ui::UIApplicationDidChangeStatusBarOrientationNotification, {}, fromRight);
    environment.runUntilIdle();
    turn = dimming->layer()->animationForKey("transform");
    ASSERT_TRUE(turn);
    // Two quarter turns at 0.4 s each.
    EXPECT_DOUBLE_EQ(turn->duration(), 0.8);
}

TEST(QVPopoverView, TapOutsideDismissesButNotInTheStatusBarStrip)
{
    ns::TestEnvironment environment;
    useDevice(dev::UserInterfaceIdiom::Pad);
    auto window = appWindow();
    auto anchor = ui::View::create({ 300, 300, 40, 40 });
    window->addSubview(anchor);
    // Weak pointers let the test see when the views are freed without keeping them alive itself.
    std::weak_ptr<QVPopoverView> weakPopover;
    std::weak_ptr<QVDimmingView> weakDimming;
    int dismissed = 0;
    {
        auto popover = QVPopoverView::create();
        popover->setContentView(ui::View::create({ 0, 0, 100, 100 }));
        popover->setDismissBlock([&] { ++dismissed; });
        popover->presentPopoverFromView(anchor);
        weakPopover = popover;
        weakDimming = popover->dimmingView();
    }
    environment.advance(0.3);
    // The test's own pointer ended with the block above, so the presentation alone must keep the
    // popover alive.
    ASSERT_FALSE(weakPopover.expired());

    // y = 10 lies above the dimming view, which starts at y = 20, so the tap does not reach it.
    ui::tap(window, { 300, 10 });
    environment.advance(0.3);
    EXPECT_EQ(dismissed, 0);
    EXPECT_FALSE(weakPopover.expired());

    // The tap lands on the dimming view itself, which remembers it without keeping itself alive.
    ui::tap(window, { 700, 900 });
    environment.advance(0.3);
    EXPECT_EQ(dismissed, 1);
    EXPECT_TRUE(weakPopover.expired());
    // Any strong reference cycle between the popover, its dimming view and the remembered touch
    // would keep one of these alive after the fade.
    EXPECT_TRUE(weakDimming.expired());
    // The anchor is the one view left in the window.
    EXPECT_EQ(window->subviews().size(), 1u);
}

TEST(QVPopoverView, CentredPresentationAndArrowClamp)
{
    ns::TestEnvironment environment;
    useDevice(dev::UserInterfaceIdiom::Pad);
    auto window = appWindow();
    auto popover = QVPopoverView::create();
    popover->setContentView(ui::View::create({ 0, 0, 300, 200 }));
    popover->presentPopoverInView(window);
    EXPECT_TRUE(popover->showInView());
    // The content grows by 60 each way to 360 by 260, centred in the 768 by 1004 area: (768 - 360)
    // / 2 = 204 and (1004 - 260) / 2 = 372.
    EXPECT_EQ(kitui_test::describe(popover->frame()), "204 372 360 260");
    EXPECT_EQ(popover->chromeView()->arrowDirection(), QVPopoverArrowDirectionNone);

    auto chrome = QVPopoverChromeView::create({ 0, 0, 200, 150 });
    chrome->setArrowDirection(QVPopoverArrowDirectionDown);
    chrome->setOffset(500);
    // The context is needed just to make the chrome draw, as drawing is the step that limits the
    // offset and stores the result back.
    cg::RecordingContext context;
    chrome->drawRect(context, chrome->bounds());
    // A downward arrow slides along the width, so 500 is cut to 80 - 21 = 59.
    EXPECT_EQ(chrome->offset(), (200 - 40) / 2.0 - 21);
    chrome->setArrowDirection(QVPopoverArrowDirectionLeft);
    chrome->setOffset(-500);
    chrome->drawRect(context, chrome->bounds());
    // A left arrow slides along the height, so the limit comes from 150: 55 - 21 = 34, with the
    // sign kept.
    EXPECT_EQ(chrome->offset(), -((150 - 40) / 2.0 - 21));
}
