/*
 * Plays touches into a window and checks which recognizers act, in which states, and what the
 * views underneath still receive. A fixture holds the environment, the window, a view filling it
 * and a log to which recorded actions write their tag and state. Touches change the log without
 * the clock moving; taps that wait, long presses and velocities need the environment to be
 * advanced between the steps of a touch.
 */
#include "support/TestEnvironment.h"
#include "ui/Button.h"
#include "ui/GestureRecognizer.h"
#include "ui/Touch.h"
#include "ui/Window.h"

#include <gtest/gtest.h>

using namespace ui;

namespace {

// States without a name of their own, a cancelled gesture included, read as "other"; the test of a
// cancelled pan relies on that.
const char* name(GestureState state)
{
    switch (state) {
    case GestureState::Began:
        return "began";
    case GestureState::Changed:
        return "changed";
    case GestureState::Ended:
        return "ended";
    default:
        return "other";
    }
}

// The environment is declared first, so it exists before the window and the view are created and
// is destroyed after them.
struct Fixture {
    ns::TestEnvironment environment;
    std::shared_ptr<Window> window = Window::create({ 0, 0, 320, 480 });
    std::shared_ptr<View> view = View::create({ 0, 0, 320, 480 });
    std::vector<std::string> log;
    Fixture()
    {
        window->makeKeyAndVisible();
        window->addSubview(view);
    }
    // The action holds a pointer to the fixture and its own copy of the tag, so the fixture must
    // outlive any recognizer that can still fire. The state is read when the action runs, which
    // lets one action log a whole gesture.
    GestureRecognizer::Action record(const std::string& tag)
    {
        return [this, tag](GestureRecognizer& r) { log.push_back(tag + " " + name(r.state())); };
    }
    // The clock stands still during the whole drag, so nothing that depends on waiting, such as a
    // long press, can happen in it.
    void drag(cg::Point from, const std::vector<cg::Point>& moves)
    {
        auto touch = TouchSequence::begin(window, from);
        for (auto to : moves)
            touch->moveTo(to);
        touch->end();
    }
};

} // namespace

TEST(GestureRecognizer, ASingleTapWaitsForTheDoubleTapToFail)
{
    Fixture f;
    auto single = TapGestureRecognizer::create(f.record("single"));
    auto twice = TapGestureRecognizer::create(f.record("double"));
    twice->setNumberOfTapsRequired(2);
    single->requireGestureRecognizerToFail(twice);
    GestureRecognizer::add(f.view, single);
    GestureRecognizer::add(f.view, twice);

    tap(f.window, { 100, 100 });
    // A second tap could still follow, so the single tap has to hold back. Once the interval has
    // passed the double tap fails, and that releases it.
    EXPECT_TRUE(f.log.empty());
    f.environment.advance(TapGestureRecognizer::MaximumTapInterval);
    EXPECT_EQ(f.log, (std::vector<std::string> { "single ended" }));

    f.log.clear();
    tap(f.window, { 100, 100 });
    f.environment.advance(0.1);
    // The second tap lands slightly beside the first and must still count as the same double tap;
    // the single tap then stays silent even after a further second.
    tap(f.window, { 102, 101 });
    f.environment.advance(1);
    EXPECT_EQ(f.log, (std::vector<std::string> { "double ended" }));
    // A finger that wanders is no tap.
    f.log.clear();
    f.drag({ 100, 100 }, { { 150, 100 } });
    f.environment.advance(1);
    EXPECT_TRUE(f.log.empty());
}

TEST(GestureRecognizer, PanReportsItsPhasesAndTranslation)
{
    Fixture f;
    std::vector<cg::Point> translations;
    auto pan = PanGestureRecognizer::create();
    pan->setAction([&](GestureRecognizer& r) {
        f.log.push_back(name(r.state()));
        translations.push_back(static_cast<PanGestureRecognizer&>(r).translation());
    });
    GestureRecognizer::add(f.view, pan);
    f.drag({ 100, 100 }, { { 104, 100 }, { 115, 100 }, { 140, 90 } });
    // Three moves and a lift give three reports, because the first move, of 4 points, is too small
    // to begin a pan.
    EXPECT_EQ(f.log, (std::vector<std::string> { "began", "changed", "ended" }));
    // Translation counts from where the finger went down, not from where the pan was recognised:
    // 115 - 100 = 15.
    EXPECT_EQ(translations.front(), (cg::Point { 15, 0 }));
    EXPECT_EQ(translations.back(), (cg::Point { 40, -10 }));
    EXPECT_EQ(pan->state(), GestureState::Possible); // ready for the next touch
}

TEST(GestureRecognizer, EdgePanSwipeAndLongPress)
{
    Fixture f;
    auto edge = ScreenEdgePanGestureRecognizer::create(RectEdge::Left, f.record("edge"));
    auto swipe = SwipeGestureRecognizer::create(SwipeLeft, f.record("swipe"));
    auto press = LongPressGestureRecognizer::create(f.record("press"));
    GestureRecognizer::add(f.view, edge);
    GestureRecognizer::add(f.view, swipe);
    GestureRecognizer::add(f.view, press);

    // It starts at x = 200, too far in for the edge pan, and no time passes for the long press, so
    // only the swipe may report.
    f.drag({ 200, 100 }, { { 120, 105 } }); // a left swipe away from the edge
    EXPECT_EQ(f.log, (std::vector<std::string> { "swipe ended" }));
    f.log.clear();
    f.drag({ 5, 100 }, { { 30, 100 }, { 90, 100 } }); // from the left edge
    EXPECT_EQ(f.log, (std::vector<std::string> { "edge began", "edge changed", "edge ended" }));
    f.log.clear();

    auto touch = TouchSequence::begin(f.window, { 160, 300 });
    // 0.49 and then 0.51 seconds lie on either side of the half second a press has to last.
    f.environment.advance(0.49);
    EXPECT_TRUE(f.log.empty());
    f.environment.advance(0.02);
    EXPECT_EQ(f.log, (std::vector<std::string> { "press began" }));
    touch->end();
    EXPECT_EQ(f.log, (std::vector<std::string> { "press began", "press ended" }));
}

TEST(GestureRecognizer, ARecognisedGestureKeepsTheTouchFromTheView)
{
    struct Counting : View {
        explicit Counting(const cg::Rect& frame)
            : View(frame)
        {
        }
        int ended = 0;
        void touchesEnded(const TouchSet&, Event&) override { ++ended; }
    };
    Fixture f;
    // The target fills the recognizer's view, so it is the view being touched while the recognizer
    // sits on its superview.
    auto target = std::shared_ptr<Counting>(new Counting({ 0, 0, 320, 480 }));
    f.view->addSubview(target);
    auto tapRecognizer = TapGestureRecognizer::create(f.record("tap"));
    GestureRecognizer::add(f.view, tapRecognizer);
    tap(f.window, { 50, 50 });
    EXPECT_EQ(f.log, (std::vector<std::string> { "tap ended" }));
    EXPECT_EQ(target->ended, 0);
    // With this off the tap is still recognised, and the target gets the end of the touch as well.
    tapRecognizer->setCancelsTouchesInView(false);
    tap(f.window, { 50, 50 });
    EXPECT_EQ(target->ended, 1);
    GestureRecognizer::remove(*f.view, *tapRecognizer);
    tap(f.window, { 50, 50 });
    // The two entries come from the earlier taps; the removed recognizer adds none.
    EXPECT_EQ(f.log.size(), 2u);
}

TEST(GestureRecognizer, AControlWhoseTouchAPanTakesHearsItCancelledOnce)
{
    Fixture f;
    auto button = Button::create({ 50, 50, 100, 40 });
    f.view->addSubview(button);
    std::vector<std::string> events;
    // The label is copied into a string of the lambda's own, since C++17 does not let a lambda
    // capture a structured binding by name.
    for (auto [event, label] : std::vector<std::pair<unsigned, const char*>> { { ControlEventTouchDown, "down" },
             { ControlEventTouchUpInside, "up inside" }, { ControlEventTouchUpOutside, "up outside" },
             { ControlEventTouchCancel, "cancel" } })
        button->addTarget(
            nullptr, [&events, label = std::string(label)](Control&) { events.push_back(label); }, event);
    GestureRecognizer::add(f.view, PanGestureRecognizer::create(f.record("pan")));

    // Within the pan's hysteresis the button keeps the touch: a tap.
    f.drag({ 60, 60 }, { { 64, 62 } });
    // The move of (4, 2) is about 4.5 points long.
    EXPECT_EQ(events, (std::vector<std::string> { "down", "up inside" }));
    EXPECT_TRUE(f.log.empty());

    events.clear();
    auto touch = TouchSequence::begin(f.window, { 60, 60 });
    EXPECT_TRUE(button->isHighlighted());
    // A move of 20 points starts the pan, which takes the touch: the button hears a cancel and
    // drops its highlight during this very move. The later move and the lift must not reach it as
    // further events.
    touch->moveTo({ 80, 60 });
    EXPECT_EQ(events, (std::vector<std::string> { "down", "cancel" }));
    EXPECT_FALSE(button->isHighlighted());
    touch->moveTo({ 90, 60 });
    touch->end();
    EXPECT_EQ(events, (std::vector<std::string> { "down", "cancel" }));
    EXPECT_EQ(f.log, (std::vector<std::string> { "pan began", "pan changed", "pan ended" }));
}

TEST(GestureRecognizer, ACancelledTouchCancelsAPanUnderWay)
{
    Fixture f;
    auto pan = PanGestureRecognizer::create(f.record("pan"));
    GestureRecognizer::add(f.view, pan);
    auto touch = TouchSequence::begin(f.window, { 100, 100 });
    // 30 points are enough for the pan to begin; cancelling before that would leave nothing to
    // report.
    touch->moveTo({ 100, 130 });
    touch->cancel();
    EXPECT_EQ(f.log, (std::vector<std::string> { "pan began", "pan other" }));
    EXPECT_EQ(pan->state(), GestureState::Possible);
}

TEST(GestureRecognizer, PanVelocityIsTheLatestMovementOverTheClock)
{
    Fixture f;
    auto pan = PanGestureRecognizer::create();
    GestureRecognizer::add(f.view, pan);
    auto touch = TouchSequence::begin(f.window, { 100, 400 });
    f.environment.advance(0.5);
    touch->moveTo({ 100, 380 });
    f.environment.advance(0.04);
    touch->moveTo({ 100, 340 });
    f.environment.advance(0.04);
    touch->moveTo({ 110, 300 });
    // The finger rested for half a second, then went from (100, 380) to (110, 300) in 0.08 s.
    EXPECT_NEAR(pan->velocity().x, 125, 1e-6);
    // Sideways 10 / 0.08 = 125 and upwards -80 / 0.08 = -1000. Counting the rest as well would
    // give about -172 upwards, and the last move alone would give 250 sideways, so the figures
    // show that both recent moves count and the rest does not.
    EXPECT_NEAR(pan->velocity().y, -1000, 1e-6);
    // A finger that rests has no speed left.
    f.environment.advance(0.2);
    // The finger is still down and no new move has arrived, so the speed has to drop because of
    // the clock alone.
    EXPECT_EQ(pan->velocity(), (cg::Point { 0, 0 }));
    touch->end();
}
