/*
 * Checks how a scroll view moves its content and which delegate and control events it sends along
 * the way. Some tests drive the view directly with simulated drags; others put it in a window and
 * send touches, so hit testing and the choice between scrolling and pressing a button take part
 * too. A recorder set as the delegate logs calls and offsets, which the tests compare with
 * expected sequences. Deceleration and animation run on the test environment's clock, so a test
 * has to advance it before reading a final offset or the closing delegate calls.
 */
#include "support/TestEnvironment.h"
#include "ui/Button.h"
#include "ui/ScrollView.h"
#include "ui/Touch.h"
#include "ui/Window.h"

#include <gtest/gtest.h>

#include <functional>

using namespace ui;

namespace {

// Records the delegate calls, folding runs of did-scroll into one entry.
struct Recorder : ScrollViewDelegate {
    std::vector<std::string> calls;
    // Holds one offset per did-scroll call, unfolded, so a test can look at the steps that the
    // call list merges into one entry.
    std::vector<cg::Point> offsets;
    // When set, replaces the target offered at the end of a drag; when empty, the view's own
    // target stands.
    std::optional<cg::Point> retarget;
    void note(const std::string& call)
    {
        // Only scroll entries fold. Any other call that arrives twice in a row is listed twice, so
        // a duplicated notification makes the expected lists fail.
        if (call == "scroll" && !calls.empty() && calls.back() == "scroll")
            return;
        calls.push_back(call);
    }
    void scrollViewDidScroll(ScrollView& view) override
    {
        offsets.push_back(view.contentOffset());
        note("scroll");
    }
    void scrollViewWillBeginDragging(ScrollView&) override { note("willBeginDragging"); }
    // The target comes by reference, so assigning to it changes where the content comes to rest.
    void scrollViewWillEndDragging(ScrollView&, cg::Point, cg::Point& target) override
    {
        note("willEndDragging");
        if (retarget)
            target = *retarget;
    }
    void scrollViewDidEndDragging(ScrollView&, bool decelerate) override
    {
        note(decelerate ? "didEndDragging(decelerate)" : "didEndDragging");
    }
    void scrollViewWillBeginDecelerating(ScrollView&) override { note("willBeginDecelerating"); }
    void scrollViewDidEndDecelerating(ScrollView&) override { note("didEndDecelerating"); }
    void scrollViewDidEndScrollingAnimation(ScrollView&) override { note("didEndScrollingAnimation"); }
    void scrollViewDidScrollToTop(ScrollView&) override { note("didScrollToTop"); }
};

// Content 2000 points tall in a view 400 tall gives a largest resting offset of 1600, and the
// equal widths leave no room to scroll sideways. The environment is declared first, so it exists
// before the view is created and outlives it on destruction.
struct ScrollFixture {
    ns::TestEnvironment environment { 100 };
    std::shared_ptr<ScrollView> view = ScrollView::create({ 0, 0, 320, 400 });
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    ScrollFixture()
    {
        view->setContentSize({ 320, 2000 });
        view->setDelegate(recorder);
    }
};

} // namespace

TEST(ScrollView, DragWithoutVelocityStopsWhereTheFingerLeft)
{
    ScrollFixture f;
    // The drag is the finger's movement, so 100 points up raises the content offset by 100.
    f.view->simulateDrag({ 0, -100 });
    EXPECT_EQ(f.view->contentOffset(), (cg::Point { 0, 100 }));
    EXPECT_EQ(f.recorder->calls,
        (std::vector<std::string> { "willBeginDragging", "scroll", "willEndDragging", "didEndDragging" }));
    EXPECT_FALSE(f.view->isDragging());
    EXPECT_FALSE(f.view->isDecelerating());
}

TEST(ScrollView, DragWithVelocityDeceleratesOnTheClockInOrder)
{
    ScrollFixture f;
    // The velocity is given in the direction of the offset, not of the finger: a drag of -100
    // continues upwards through the content with a velocity of +1000.
    f.view->simulateDrag({ 0, -100 }, { 0, 1000 });
    EXPECT_TRUE(f.view->isDecelerating());
    // With zero velocity the resting offset is where the content stands now, which shows that no
    // deceleration step has run before the clock moves.
    cg::Point target = f.view->restingOffsetForVelocity({});
    EXPECT_EQ(target, (cg::Point { 0, 100 }));
    // Counted before advancing, so the next check proves that the delegate hears of steps made by
    // the clock and not just of the drag.
    size_t before = f.recorder->offsets.size();
    f.environment.advance(0.1);
    ASSERT_GT(f.recorder->offsets.size(), before);
    double midway = f.view->contentOffset().y;
    EXPECT_GT(midway, 100);
    // The distance follows from the decay: 1000 pt/s is 1 point per millisecond, and 0.998 / (1 -
    // 0.998) = 499 milliseconds' worth of it is travelled.
    f.environment.advance(5);
    EXPECT_FALSE(f.view->isDecelerating());
    // 1000 pt/s over the flight time of a 0.998 per-millisecond decay: 499 pt.
    EXPECT_NEAR(f.view->contentOffset().y, 100 + 499, 1e-9);
    EXPECT_EQ(f.recorder->calls,
        (std::vector<std::string> { "willBeginDragging", "scroll", "willEndDragging", "didEndDragging(decelerate)",
            "willBeginDecelerating", "scroll", "didEndDecelerating" }));
    // The offsets move monotonically towards the target.
    for (size_t i = 1; i < f.recorder->offsets.size(); ++i)
        EXPECT_GE(f.recorder->offsets[i].y, f.recorder->offsets[i - 1].y);
}

TEST(ScrollView, TheDelegateMayMoveTheTarget)
{
    ScrollFixture f;
    // Without this the flick would rest at 100 + 499 = 599; the content must land exactly on 250
    // instead.
    f.recorder->retarget = cg::Point { 0, 250 };
    f.view->simulateDrag({ 0, -100 }, { 0, 1000 });
    f.environment.advance(5);
    EXPECT_EQ(f.view->contentOffset(), (cg::Point { 0, 250 }));
    EXPECT_EQ(f.recorder->calls.back(), "didEndDecelerating");
}

TEST(ScrollView, DecelerationStopsAtTheEndOfTheContent)
{
    ScrollFixture f;
    // At this speed the decay alone would carry the content 49900 points, far past the end, so the
    // offset must be held to 2000 - 400 = 1600.
    f.view->simulateDrag({ 0, -100 }, { 0, 100000 });
    f.environment.advance(5);
    EXPECT_EQ(f.view->contentOffset(), (cg::Point { 0, 1600 }));
}

TEST(ScrollView, AnOverscrolledDragBouncesBackAtHalfSpeed)
{
    ScrollFixture f;
    f.view->beginDragging();
    // Pulling down at the top goes past the content's edge, where the offset follows the finger at
    // half rate: 80 points give -40.
    f.view->dragBy({ 0, 80 });
    EXPECT_EQ(f.view->contentOffset(), (cg::Point { 0, -40 }));
    f.view->endDragging();
    // The drag ends without velocity, yet deceleration is announced because the content still has
    // to return to the edge. Index 3 follows willBeginDragging, the folded scroll and
    // willEndDragging.
    EXPECT_EQ(f.recorder->calls[3], "didEndDragging(decelerate)");
    f.environment.advance(1);
    EXPECT_EQ(f.view->contentOffset(), (cg::Point { 0, 0 }));
}

TEST(ScrollView, PagingLandsOnPageBoundaries)
{
    struct Case {
        double drag;
        double velocity;
        double expected;
    };
    // Pages of 320 points; a flick moves one page from where the drag began, a slow end snaps to
    // the nearest page.
    for (auto c : std::vector<Case> {
             { -100, 0, 0 }, { -200, 0, 320 }, { -60, 800, 320 }, { -60, 5000, 320 }, { 60, -800, 0 } }) {
        ns::TestEnvironment environment;
        auto view = ScrollView::create({ 0, 0, 320, 400 });
        view->setContentSize({ 320 * 4, 400 });
        view->setPagingEnabled(true);
        // From page 0, a slow drag to 100 is short of the halfway point at 160 and returns to 0,
        // while 200 is past it and goes on to 320. A flick from 60 goes to 320 at 800 and at 5000
        // alike, and a backward flick on the first page stays at 0.
        view->simulateDrag({ c.drag, 0 }, { c.velocity, 0 });
        environment.advance(3);
        EXPECT_EQ(view->contentOffset().x, c.expected) << "drag " << c.drag << " velocity " << c.velocity;
    }
}

TEST(ScrollView, AnimatedOffsetAndRectToVisible)
{
    ScrollFixture f;
    f.view->setContentOffset({ 0, 300 }, true);
    // The offset reads as the value currently shown, not the animation's target, so it is still 0
    // until the clock moves.
    EXPECT_EQ(f.view->contentOffset(), (cg::Point { 0, 0 }));
    f.environment.advance(ScrollView::AnimationDuration + 0.05);
    EXPECT_EQ(f.view->contentOffset(), (cg::Point { 0, 300 }));
    EXPECT_EQ(f.recorder->calls, (std::vector<std::string> { "scroll", "didEndScrollingAnimation" }));

    // Below the bounds: scrolls just enough; above: to the rect's top; inside: nothing.
    f.view->scrollRectToVisible({ 0, 900, 320, 50 }, false);
    // The rect ends at 950, and 950 - 400 puts its bottom edge on the bottom of the view.
    EXPECT_EQ(f.view->contentOffset(), (cg::Point { 0, 550 }));
    f.view->scrollRectToVisible({ 0, 600, 320, 50 }, false);
    // At offset 550 the view shows 550 to 950, which already holds 600 to 650.
    EXPECT_EQ(f.view->contentOffset(), (cg::Point { 0, 550 }));
    f.view->scrollRectToVisible({ 0, 100, 320, 50 }, false);
    EXPECT_EQ(f.view->contentOffset(), (cg::Point { 0, 100 }));
    f.view->scrollRectToVisible({ 0, 1990, 320, 50 }, false);
    // The rect ends at 2040, past the content, so the 1640 it would need is limited to 1600.
    EXPECT_EQ(f.view->contentOffset(), (cg::Point { 0, 1600 }));

    f.recorder->calls.clear();
    f.view->scrollToTop();
    f.environment.advance(1);
    EXPECT_EQ(f.view->contentOffset(), (cg::Point { 0, 0 }));
    // Scrolling to the top ends with its own notification in place of didEndScrollingAnimation.
    EXPECT_EQ(f.recorder->calls, (std::vector<std::string> { "scroll", "didScrollToTop" }));
}

namespace {

// A scroll view in a window, moved by a finger whose moves are `interval` seconds apart.
struct TouchFixture : ScrollFixture {
    // The view sits at the window's origin, so at offset 0 a point in the window is the same point
    // in the content; after scrolling, content appears higher by the offset.
    std::shared_ptr<Window> window = Window::create({ 0, 0, 320, 480 });
    TouchFixture()
    {
        window->makeKeyAndVisible();
        window->addSubview(view);
    }
    // Time passes before each move, so the finger's speed is the distance of a move divided by the
    // interval, and the first interval is also how long the finger rests after touching down. A
    // rest before lifting lets that speed die away, so the content stops where it was dragged.
    void drag(cg::Point from, const std::vector<cg::Point>& moves, double interval, double restBeforeLifting = 0)
    {
        auto touch = TouchSequence::begin(window, from);
        for (auto to : moves) {
            environment.advance(interval);
            touch->moveTo(to);
        }
        environment.advance(restBeforeLifting);
        touch->end();
    }
};

} // namespace

TEST(ScrollView, AFingerDragsTheContentThroughTheSamePath)
{
    struct Case {
        const char* name;
        double rest;
        std::vector<std::string> calls;
        double restingY;
    };
    // The finger moves 10 points (the pan's hysteresis), then 100 more, up, at 800 pt/s.
    for (auto& c : std::vector<Case> {
             { "lifted while moving", 0,
                 { "willBeginDragging", "scroll", "willEndDragging", "didEndDragging(decelerate)",
                     "willBeginDecelerating", "scroll", "didEndDecelerating" },
                 // 800 pt/s over the flight time of a 0.998 per-millisecond decay: 399.2 pt.
                 100 + 399.2 },
             { "rested before lifting", 0.5, { "willBeginDragging", "scroll", "willEndDragging", "didEndDragging" },
                 100 },
         }) {
        TouchFixture f;
        // Each 50-point move takes a sixteenth of a second, which makes 800 pt/s. The first 10
        // points are used up in recognising the pan, so the content moves 100 of the 110.
        f.drag({ 160, 390 }, { { 160, 380 }, { 160, 330 }, { 160, 280 } }, 1.0 / 16, c.rest);
        f.environment.advance(5);
        EXPECT_EQ(f.recorder->calls, c.calls) << c.name;
        EXPECT_NEAR(f.view->contentOffset().y, c.restingY, 1e-6) << c.name;
        EXPECT_FALSE(f.view->isDragging());
    }
}

TEST(ScrollView, AFingerFlickPagesOneScreen)
{
    TouchFixture f;
    f.view->setContentSize({ 320 * 4, 400 });
    f.view->setPagingEnabled(true);
    // The finger travels just 50 points, less than half a page, so a slow end would snap back to
    // 0. The last move, 35 points in 0.02 seconds, is what turns the page.
    f.drag({ 300, 200 }, { { 285, 200 }, { 250, 200 } }, 0.02);
    f.environment.advance(3);
    EXPECT_EQ(f.view->contentOffset(), (cg::Point { 320, 0 }));
}

TEST(ScrollView, ADragThatStartsOnAButtonScrollsAndCancelsTheButton)
{
    TouchFixture f;
    auto button = Button::create({ 20, 100, 280, 60 });
    f.view->addSubview(button);
    std::vector<std::string> events;
    button->addTarget(
        nullptr, [&](Control&) { events.push_back("up inside"); }, ControlEventTouchUpInside);
    button->addTarget(
        nullptr, [&](Control&) { events.push_back("cancel"); }, ControlEventTouchCancel);

    tap(f.window, { 100, 120 });
    EXPECT_EQ(events, (std::vector<std::string> { "up inside" }));
    EXPECT_TRUE(f.recorder->calls.empty());

    // The finger rests on the button long enough for it to hear the touch, then drags.
    events.clear();
    // Waiting twice the delay before the first move lets the button receive its touch down, so the
    // scroll that follows has to cancel it. The half-second rest keeps the content from flying on
    // past 50.
    f.drag({ 100, 150 }, { { 100, 140 }, { 100, 90 } }, 2 * ScrollView::ContentTouchDelay, 0.5);
    EXPECT_EQ(events, (std::vector<std::string> { "cancel" }));
    EXPECT_EQ(f.view->contentOffset(), (cg::Point { 0, 50 }));

    // Sideways, the vertical list leaves the touch to the button (now 50 points higher).
    events.clear();
    // The content is as wide as the view, so there is nothing to scroll sideways and the finger
    // lifts inside the button, which now spans 50 to 110 in the window.
    f.drag({ 100, 70 }, { { 130, 70 }, { 140, 71 } }, 0.1);
    EXPECT_EQ(events, (std::vector<std::string> { "up inside" }));
    EXPECT_EQ(f.view->contentOffset(), (cg::Point { 0, 50 }));

    // A scroll view that may not scroll leaves every touch to its content.
    events.clear();
    f.view->setScrollEnabled(false);
    // The finger lifts at 20, which is 30 points above the button's top edge, and the button still
    // reports it as up inside.
    f.drag({ 100, 60 }, { { 100, 50 }, { 100, 20 } }, 0.1);
    EXPECT_EQ(events, (std::vector<std::string> { "up inside" }));
    EXPECT_EQ(f.view->contentOffset(), (cg::Point { 0, 50 }));
}

TEST(ScrollView, AFingerOnDeceleratingContentCatchesItAndTheContentHearsNothing)
{
    TouchFixture f;
    // The button fills the whole content, so the finger lands on it at whatever offset the content
    // is caught.
    auto button = Button::create({ 0, 0, 320, 2000 });
    f.view->addSubview(button);
    int touched = 0;
    // One counter listens for both events, so either a touch down or an up inside breaks the test.
    button->addTarget(
        nullptr, [&](Control&) { ++touched; }, ControlEventTouchDown | ControlEventTouchUpInside);
    f.view->simulateDrag({ 0, -100 }, { 0, 1000 });
    f.environment.advance(0.2);
    ASSERT_TRUE(f.view->isDecelerating());
    cg::Point caught = f.view->contentOffset();
    f.recorder->calls.clear();
    tap(f.window, { 160, 200 });
    f.environment.advance(3);
    // The offset is unchanged after three more seconds, so the touch ended the flight rather than
    // pausing it.
    EXPECT_EQ(f.view->contentOffset(), caught);
    EXPECT_EQ(touched, 0);
    // Catching the content counts as a drag that moves nothing: it begins and ends with no scroll
    // between, and no deceleration follows.
    EXPECT_EQ(
        f.recorder->calls, (std::vector<std::string> { "willBeginDragging", "willEndDragging", "didEndDragging" }));
}

// A control inside a scroll view hears a touch only once it is known not to be a scroll: a drag
// that starts on it scrolls and the control hears nothing, while a tap, a finger that rests, or a
// drag the scroll view leaves (sideways in a vertical list) reach it, its down before its up.
TEST(ScrollView, ContentHearsATouchOnlyOnceItIsKnownNotToBeAScroll)
{
    struct Case {
        const char* name;
        bool delays;
        // The finger also gets the list of heard events, so a case can put its own marker among
        // them.
        std::function<void(TouchFixture&, std::vector<std::string>&)> finger;
        std::vector<std::string> heard;
        double offsetY;
    };
    const Case cases[] = {
        { "a tap", true,
            [](TouchFixture& f, auto&) {
                tap(f.window, { 100, 120 });
            },
            { "down", "up inside" }, 0 },
        { "a quick drag", true,
            [](TouchFixture& f, auto&) {
                // The pan is recognised before the content delay runs out, so the button never
                // hears a down and needs no cancel. Of the 60 points moved, 10 go to recognition,
                // which leaves 50.
                f.drag({ 100, 150 }, { { 100, 140 }, { 100, 120 }, { 100, 90 } }, 0.02, 0.5);
            },
            {}, 50 },
        { "a finger that rests, then lifts", true,
            [](TouchFixture& f, auto& heard) {
                auto touch = TouchSequence::begin(f.window, { 100, 120 });
                f.environment.advance(0.5);
                // The marker shows that the down arrived while the finger was still resting, not
                // together with the up.
                heard.push_back("(lifted)");
                touch->end();
            },
            { "down", "(lifted)", "up inside" }, 0 },
        { "a finger that rests, then drags", true,
            [](TouchFixture& f, auto&) {
                f.drag({ 100, 150 }, { { 100, 140 }, { 100, 90 } }, 0.5, 0.5);
            },
            { "down", "cancel" }, 50 },
        { "a move shorter than a scroll, lifted at once", true,
            [](TouchFixture& f, auto&) {
                // The move is about 5.8 points long, under the 10 that start a pan, and the finger
                // lifts early; the held-back down must still be delivered before the up.
                f.drag({ 100, 120 }, { { 103, 115 } }, 0.02);
            },
            { "down", "up inside" }, 0 },
        { "sideways in a vertical list", true,
            [](TouchFixture& f, auto&) {
                f.drag({ 100, 120 }, { { 130, 120 }, { 140, 121 } }, 0.02);
            },
            { "down", "up inside" }, 0 },
        { "a quick drag where content touches are not delayed", false,
            [](TouchFixture& f, auto&) {
                // With no delay the button hears the down at once, so the same kind of quick drag
                // now has to cancel it.
                f.drag({ 100, 150 }, { { 100, 140 }, { 100, 90 } }, 0.02, 0.5);
            },
            { "down", "cancel" }, 50 },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TouchFixture f;
        f.view->setDelaysContentTouches(c.delays);
        auto button = Button::create({ 20, 100, 280, 60 });
        f.view->addSubview(button);
        std::vector<std::string> heard;
        button->addTarget(
            nullptr, [&](Control&) { heard.push_back("down"); }, ControlEventTouchDown);
        button->addTarget(
            nullptr, [&](Control&) { heard.push_back("up inside"); }, ControlEventTouchUpInside);
        button->addTarget(
            nullptr, [&](Control&) { heard.push_back("cancel"); }, ControlEventTouchCancel);
        c.finger(f, heard);
        // Leaves time for a late event or further scrolling to show up before the results are
        // compared.
        f.environment.advance(1);
        EXPECT_EQ(heard, c.heard);
        EXPECT_EQ(f.view->contentOffset(), (cg::Point { 0, c.offsetY }));
    }
}
