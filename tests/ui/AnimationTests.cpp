/*
 * Starts animations on views and layers, then moves a test clock and checks what stops, when and
 * in which order. A test first reads the model values and the animation that a layer holds under a
 * key, then calls advance or runUntilIdle, and compares a log that the stop blocks append to. The
 * log stays right only if a stop block runs once per animation block or layer animation, with the
 * correct finished flag. Whether animations are enabled is static state on View, so a test that
 * changes it has to put it back.
 */
#include "support/TestEnvironment.h"
#include "ui/Animation.h"
#include "ui/Layer.h"
#include "ui/View.h"

#include <gtest/gtest.h>

#include <limits>

using namespace ui;

TEST(Animation, ModelValuesAreFinalAtOnceAndCompletionsRunInTimeOrder)
{
    // The clock starts at 1000, so the absolute times below, such as 1000.1, can be written as
    // literals.
    ns::TestEnvironment environment(1000);
    auto root = View::create({ 0, 0, 300, 300 });
    auto a = View::create({ 0, 0, 10, 10 });
    auto b = View::create({ 0, 0, 10, 10 });
    root->addSubview(a);
    root->addSubview(b);
    std::vector<std::string> log;
    View::animate(
        0.5,
        [&] {
            a->setFrame({ 100, 100, 10, 10 });
        },
        [&](bool finished) { log.push_back(finished ? "a" : "a-stopped"); });
    View::animate(
        0.2, 0.1, AnimationOptionCurveEaseIn, [&] { b->setAlpha(0); },
        [&](bool finished) { log.push_back(finished ? "b" : "b-stopped"); });
    // The model takes the end state at once.
    EXPECT_EQ(a->frame(), (cg::Rect { 100, 100, 10, 10 }));
    EXPECT_EQ(b->alpha(), 0);
    auto position = a->layer()->animationForKey("position");
    ASSERT_TRUE(position);
    EXPECT_EQ(position->duration(), 0.5);
    // A frame change is animated as a move of the centre: {0, 0, 10, 10} has its centre at (5, 5),
    // and {100, 100, 10, 10} at (105, 105).
    EXPECT_EQ(std::get<cg::Point>(position->fromValue()), (cg::Point { 5, 5 }));
    EXPECT_EQ(std::get<cg::Point>(position->toValue()), (cg::Point { 105, 105 }));
    auto opacity = b->layer()->animationForKey("opacity");
    ASSERT_TRUE(opacity);
    EXPECT_EQ(opacity->curve(), AnimationCurve::EaseIn);
    // The 0.1 delay is part of the begin time, so this animation runs from 1000.1 to 1000.3.
    EXPECT_EQ(opacity->beginTime(), 1000.1);
    // This is half way through the 0.2 seconds. The wide tolerance accepts an eased value without
    // fixing the exact curve. The check at 1000.15, a quarter of the way, is the strict one:
    // linear progress would be 0.25 there, so less than that shows the slow start.
    EXPECT_NEAR(opacity->progressAt(1000.2), 0.5, 0.25);
    EXPECT_LT(opacity->progressAt(1000.15), 0.25); // eases in
    // The clock stands at 1000.29, just short of the end of b at 1000.3. The next step to 1000.31
    // passes it while a, which ends at 1000.5, is still running, so b is logged first although it
    // was started second.
    environment.advance(0.29);
    EXPECT_TRUE(log.empty());
    environment.advance(0.02);
    EXPECT_EQ(log, (std::vector<std::string> { "b" }));
    EXPECT_EQ(b->layer()->animationForKey("opacity"), nullptr);
    environment.advance(0.3);
    EXPECT_EQ(log, (std::vector<std::string> { "b", "a" }));
}

TEST(Animation, RemovingAViewStopsItsAnimationsUnfinished)
{
    ns::TestEnvironment environment;
    auto root = View::create({ 0, 0, 100, 100 });
    auto view = View::create({ 0, 0, 10, 10 });
    auto child = View::create({ 0, 0, 5, 5 });
    view->addSubview(child);
    root->addSubview(view);
    std::vector<std::string> log;
    View::animate(
        1, [&] { child->setAlpha(0.5); }, [&](bool finished) { log.push_back(finished ? "finished" : "cancelled"); });
    // The animation sits on the child, but it is the parent that leaves the tree, so stopping has
    // to reach the layers of the whole subtree. The animation keys are gone at once; the
    // completion is looked for after the loop has run.
    view->removeFromSuperview();
    EXPECT_TRUE(child->layer()->animationKeys().empty());
    environment.runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string> { "cancelled" }));
    // Two seconds go past the animation's original end, so a completion still scheduled for that
    // time would add a second entry.
    environment.advance(2);
    EXPECT_EQ(log.size(), 1u); // exactly once
}

TEST(Animation, NestedAnimationsKeepTheirOwnTimesAndEmptyOnesCompleteOnTheNextTurn)
{
    ns::TestEnvironment environment;
    auto outer = View::create({ 0, 0, 10, 10 });
    auto inner = View::create({ 0, 0, 10, 10 });
    std::vector<std::string> log;
    View::animate(
        1,
        [&] {
            outer->setAlpha(0.2);
            // The inner block opens while the outer one is still collecting changes. Its 0.25
            // seconds must apply to the centre change alone and leave the outer alpha change at 1
            // second.
            View::animate(
                0.25,
                [&] {
                    inner->setCenter({ 50, 50 });
                },
                [&](bool finished) { log.push_back(finished ? "inner" : "inner-x"); });
        },
        [&](bool finished) { log.push_back(finished ? "outer" : "outer-x"); });
    EXPECT_EQ(inner->layer()->animationForKey("position")->duration(), 0.25);
    EXPECT_EQ(outer->layer()->animationForKey("opacity")->duration(), 1);
    EXPECT_EQ(inner->layer()->animationForKey("opacity"), nullptr);
    // At 0.5 the inner animation is over and the outer one is not; the next step, to 1.1, ends the
    // outer one.
    environment.advance(0.5);
    EXPECT_EQ(log, (std::vector<std::string> { "inner" }));
    environment.advance(0.6);
    EXPECT_EQ(log, (std::vector<std::string> { "inner", "outer" }));

    // A block that changes nothing animatable still completes, finished, on a later turn.
    log.clear();
    // Setting a tag creates no animation to wait for, so the completion does not hang on one
    // ending. The log must still be empty when animate returns: the completion is not called from
    // inside the call.
    View::animate(
        5, [&] { outer->setTag(3); }, [&](bool finished) { log.push_back(finished ? "empty" : "empty-x"); });
    EXPECT_TRUE(log.empty());
    environment.runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string> { "empty" }));
}

TEST(Animation, NamedAnimationsReportTheirNameAndContextWhenTheyStop)
{
    ns::TestEnvironment environment;
    auto view = View::create({ 0, 0, 10, 10 });
    std::vector<std::string> log;
    // The stop block reads this variable through a raw pointer, so it has to live until the
    // animations have stopped.
    int context = 42;
    View::beginAnimations("fade", &context);
    View::setAnimationDuration(0.3);
    View::setAnimationCurve(AnimationCurve::Linear);
    // Two properties change in this block, yet the log ends up with a single entry: the stop block
    // reports for the whole named group, not per property.
    View::setAnimationDidStop([&](const std::string& name, bool finished, void* ctx) {
        log.push_back(name + (finished ? " finished " : " stopped ") + std::to_string(*static_cast<int*>(ctx)));
    });
    view->setAlpha(0);
    view->setTransform(cg::AffineTransform::scale(2, 2));
    View::commitAnimations();
    auto transform = view->layer()->animationForKey("transform");
    ASSERT_TRUE(transform);
    EXPECT_EQ(transform->curve(), AnimationCurve::Linear);
    // 0.15 of 0.3 seconds is half the duration, and a linear curve gives exactly 0.5 there.
    EXPECT_EQ(transform->progressAt(transform->beginTime() + 0.15), 0.5);
    environment.advance(0.3);
    EXPECT_EQ(log, (std::vector<std::string> { "fade finished 42" }));
}

TEST(Animation, KeyedLayerAnimationsReplaceAndRemove)
{
    ns::TestEnvironment environment;
    auto layer = Layer::create();
    std::vector<std::string> log;
    auto first = BasicAnimation::create("opacity");
    first->setDuration(1);
    first->setDidStop([&](bool finished) { log.push_back(finished ? "first" : "first-removed"); });
    auto second = BasicAnimation::create("opacity");
    second->setDuration(0.5);
    second->setFromValue(0.0);
    second->setToValue(1.0);
    second->setDidStop([&](bool finished) { log.push_back(finished ? "second" : "second-removed"); });
    // The key under which a layer stores an animation is separate from the property it animates:
    // both animate "opacity" and share the key "fade". The shared key is what makes the second
    // push out the first, whose stop block then reports unfinished.
    layer->addAnimation(first, "fade");
    layer->addAnimation(second, "fade"); // replaces the first
    EXPECT_EQ(layer->animationForKey("fade"), second);
    environment.advance(0.5);
    EXPECT_EQ(log, (std::vector<std::string> { "first-removed", "second" }));
    auto third = BasicAnimation::create("position");
    third->setDidStop([&](bool finished) { log.push_back(finished ? "third" : "third-removed"); });
    layer->addAnimation(third, "move");
    // The third animation is taken off before any time passes, so its stop block has to report it
    // as unfinished.
    layer->removeAllAnimations();
    environment.advance(1);
    EXPECT_EQ(log.back(), "third-removed");
    // Animations switched off: changes are not animated, completions still run.
    View::setAnimationsEnabled(false);
    auto view = View::create({ 0, 0, 10, 10 });
    // It becomes true only if the completion runs and is told that it finished, so one check
    // covers both.
    bool done = false;
    View::animate(
        2, [&] { view->setAlpha(0.5); }, [&](bool finished) { done = finished; });
    // No time passes here, so the completion cannot be waiting for the 2 seconds it was given.
    environment.advance(0);
    EXPECT_TRUE(done);
    // The switch is static; left off, it would also turn off animations for tests that run later
    // in the same process.
    View::setAnimationsEnabled(true);
}

// Autoreversing and repeating animations: the progress runs there and back each cycle, a counted
// repetition finishes after all its cycles, one repeating for ever runs until it is removed.
TEST(Animation, AutoreversingAndRepeatingAnimationsRunTheirCycles)
{
    ns::TestEnvironment environment;
    auto layer = Layer::create();
    std::vector<std::string> log;
    auto counted = BasicAnimation::create("opacity");
    counted->setDuration(1);
    counted->setCurve(AnimationCurve::Linear);
    counted->setAutoreverses(true);
    counted->setRepeatCount(2);
    counted->setDidStop([&](bool finished) { log.push_back(finished ? "counted" : "counted-removed"); });
    layer->addAnimation(counted, "counted");
    double start = counted->beginTime();
    // One cycle is 1 second there and 1 back, and two cycles make 4. In the table below, 2.25 is
    // 0.25 into the second cycle, 3.75 is 0.25 before its end on the way back, and 9 is past the
    // end, where a reversed animation rests at 0.
    EXPECT_EQ(counted->endTime() - start, 4);
    // Time into the animation -> progress (there over the first second, back over the second).
    for (auto [at, progress] : std::vector<std::pair<double, double>> {
             { 0, 0 }, { 0.25, 0.25 }, { 1, 1 }, { 1.5, 0.5 }, { 2.25, 0.25 }, { 3.75, 0.25 }, { 9, 0 } })
        EXPECT_DOUBLE_EQ(counted->progressAt(start + at), progress) << at;
    // 3.9 is just before the end of the second cycle at 4, and the next step goes to 4.1.
    environment.advance(3.9);
    EXPECT_TRUE(log.empty());
    environment.advance(0.2);
    EXPECT_EQ(log, (std::vector<std::string> { "counted" }));

    auto forever = BasicAnimation::create("opacity");
    forever->setDuration(0.8);
    forever->setCurve(AnimationCurve::Linear);
    forever->setAutoreverses(true);
    forever->setRepeatCount(std::numeric_limits<double>::infinity());
    forever->setRemovedOnCompletion(false);
    forever->setDidStop([&](bool finished) { log.push_back(finished ? "forever" : "forever-removed"); });
    layer->addAnimation(forever, "pulse");
    start = forever->beginTime();
    // A cycle lasts 1.6 seconds, so this is 1.2 into a later cycle: 0.8 there and 0.4 of the 0.8
    // back, which leaves 0.5. The tolerance absorbs the rounding of large sums and remainders.
    EXPECT_NEAR(forever->progressAt(start + 1000 * 1.6 + 1.2), 0.5, 1e-9);
    environment.advance(3600);
    EXPECT_EQ(layer->animationForKey("pulse"), forever);
    // The one entry is the "counted" from before; an hour of cycles has not made the endless
    // animation report.
    EXPECT_EQ(log.size(), 1u);
    layer->removeAnimationForKey("pulse");
    // Removal is enough to end it; a turn without any passing time delivers the stop block.
    environment.advance(0);
    EXPECT_EQ(log.back(), "forever-removed");
}
