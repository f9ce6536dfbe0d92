#include "screens/widgets/PMSwitch.h"
#include "support/TestEnvironment.h"
#include "ui/ImageView.h"
#include "ui/Touch.h"
#include "ui/Window.h"

#include <gtest/gtest.h>

namespace {

struct Fixture {
    ns::TestEnvironment environment;
    std::shared_ptr<ui::Window> window = ui::Window::create({ 0, 0, 320, 480 });
    std::shared_ptr<PMSwitch> control = PMSwitch::create({ 100, 50, 10, 10 });
    std::vector<bool> changes;
    Fixture()
    {
        window->makeKeyAndVisible();
        window->addSubview(control);
        control->addTarget(
            this, [this](ui::Control&) { changes.push_back(control->isOn()); }, ui::ControlEventValueChanged);
    }
    double knobX() const { return control->imageView()->frame().x(); }
    // A finger put down at x (switch coordinates), moved through `moves`, then lifted.
    void drag(double x, const std::vector<double>& moves)
    {
        auto touch = ui::TouchSequence::begin(window, { 100 + x, 60 });
        for (double to : moves)
            touch->moveTo({ 100 + to, 60 });
        touch->end();
    }
};

} // namespace

TEST(PMSwitch, KeepsItsOriginAndTakesItsOwnSize)
{
    Fixture f;
    EXPECT_EQ(f.control->frame(), (cg::Rect { 100, 50, 75, 25 }));
    EXPECT_FALSE(f.control->isOn());
    EXPECT_EQ(f.knobX(), -38);
}

TEST(PMSwitch, OnChangesWhenTheSlideEndsAndATapSendsOneValueChanged)
{
    Fixture f;
    f.control->setOn(true, true);
    EXPECT_FALSE(f.control->isOn());
    EXPECT_EQ(f.knobX(), 0); // the model value is final at once
    f.environment.advance(0.19);
    EXPECT_FALSE(f.control->isOn());
    f.environment.advance(0.02);
    EXPECT_TRUE(f.control->isOn());
    EXPECT_TRUE(f.changes.empty()); // code that sets the state sends nothing

    // A touch that moves less than 2 points is a tap.
    f.drag(30, { 31.5 });
    EXPECT_TRUE(f.control->isOn());
    EXPECT_TRUE(f.changes.empty());
    f.environment.advance(PMSwitch::SlideDuration);
    EXPECT_FALSE(f.control->isOn());
    EXPECT_EQ(f.changes, (std::vector<bool> { false }));
}

TEST(PMSwitch, DragsSendValueChangedOnlyWhenTheSideChanges)
{
    struct Case {
        const char* name;
        std::vector<double> moves;
        bool on;
        std::vector<bool> changes;
    };
    // Starting off (knob at -38). The first move of 2 points or more starts the drag without
    // moving the knob; later moves carry it within [-38, 0].
    for (auto& c : std::vector<Case> {
             { "back where it began", { 33, 40, 30 }, false, {} },
             { "across the middle", { 33, 40, 55, 60 }, true, { true } },
             { "short of the middle", { 33, 40, 45 }, false, {} },
             { "to the end, then past it", { 33, 40, 68, 100 }, true, { true } },
             // A move that would carry the knob out of range moves nothing.
             { "too far at once", { 33, 40, 78 }, false, {} },
         }) {
        Fixture f;
        f.drag(30, c.moves);
        EXPECT_FALSE(f.control->isDragging()) << c.name;
        f.environment.advance(PMSwitch::SlideDuration);
        EXPECT_EQ(f.control->isOn(), c.on) << c.name;
        EXPECT_EQ(f.changes, c.changes) << c.name;
        EXPECT_EQ(f.knobX(), c.on ? 0 : -38) << c.name;
    }
}
