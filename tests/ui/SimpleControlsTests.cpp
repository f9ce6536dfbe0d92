/*
 * Drives three small controls, a switch, an activity indicator and a date picker, through their
 * public calls and checks the state, events, animations and drawing that follow. Each test first
 * creates a TestEnvironment, and tests that depend on elapsed time move it on with advance()
 * rather than waiting. Drawing is checked either as pixels of a bitmap or as operations kept by a
 * recording context. The picker's wheel texts are compared with the output of a Python script that
 * works out the same dates independently.
 */
#include "cg/BitmapContext.h"
#include "cg/Context.h"
#include "cg/Image.h"
#include "ns/Locale.h"
#include "ns/TimeZone.h"
#include "support/TestEnvironment.h"
#include "tests/support/TestSupport.h"
#include "ui/Layer.h"
#include "ui/SimpleControls.h"
#include "ui/Touch.h"
#include "ui/Window.h"

#include <gtest/gtest.h>

using namespace ui;

TEST(Switch, ATapTogglesAndSendsValueChanged)
{
    ns::TestEnvironment environment;
    auto window = Window::create({ 0, 0, 320, 480 });
    window->makeKeyAndVisible();
    auto control = Switch::create({ 10, 10, 1, 1 });
    window->addSubview(control);
    // The 1 by 1 size passed to create gives way to the fixed one. The taps at (20, 20) rely on
    // this, as they fall outside a 1 by 1 control placed at (10, 10).
    EXPECT_EQ(control->frame().size, Switch::Size);
    std::vector<bool> changes;
    // Reading isOn() inside the action shows that the state has changed before the event is sent.
    control->addTarget(
        nullptr, [&](Control&) { changes.push_back(control->isOn()); }, ControlEventValueChanged);
    tap(window, { 20, 20 });
    tap(window, { 20, 20 });
    // The second tap left the switch off, so this is a real change, yet it adds no entry: a change
    // made in code sends no event.
    control->setOn(true);
    EXPECT_EQ(changes, (std::vector<bool> { true, false }));
}

TEST(ActivityIndicator, HiddenWhileStopped)
{
    ns::TestEnvironment environment;
    auto spinner = ActivityIndicatorView::create(ActivityIndicatorStyle::Gray);
    EXPECT_TRUE(spinner->isHidden());
    spinner->startAnimating();
    EXPECT_FALSE(spinner->isHidden());
    spinner->stopAnimating();
    EXPECT_TRUE(spinner->isHidden());
    // The setting acts at once on a spinner that is already stopped, without another start or
    // stop.
    spinner->setHidesWhenStopped(false);
    EXPECT_FALSE(spinner->isHidden());
}

TEST(DatePicker, WheelsFollowTheModeAndTheDateStaysInRange)
{
    ns::TestEnvironment environment(1000);
    auto picker = DatePicker::create();
    ns::Calendar calendar;
    calendar.setTimeZone(ns::TimeZone::utc());
    picker->setCalendar(calendar);
    // 2001-01-31 08:00 UTC.
    picker->setDate(ns::Date(30 * 86400 + 8 * 3600));
    int changes = 0;
    picker->addTarget(
        nullptr, [&](Control&) { ++changes; }, ControlEventValueChanged);
    picker->setMode(DatePickerMode::Date);
    // Date mode has no hour wheel, so the spin is refused and must not add to the count of
    // changes.
    EXPECT_FALSE(picker->spin(ns::CalendarUnit::Hour, 1));
    EXPECT_TRUE(picker->spin(ns::CalendarUnit::Month, 1));
    // The calendar keeps the day within February.
    EXPECT_EQ(picker->date(), ns::Date(58 * 86400 + 8 * 3600));
    picker->setMode(DatePickerMode::Time);
    picker->setMinuteInterval(15);
    // Two steps back of 15 minutes each take 08:00 to 07:30.
    EXPECT_TRUE(picker->spin(ns::CalendarUnit::Minute, -2));
    EXPECT_EQ(picker->date(), ns::Date(58 * 86400 + 7 * 3600 + 30 * 60));
    picker->setMaximumDate(ns::Date(58 * 86400 + 7 * 3600 + 45 * 60));
    // Three hours on from 07:30 would be 10:30, past the 07:45 maximum, so the date stops at the
    // maximum and the spin still succeeds.
    EXPECT_TRUE(picker->spin(ns::CalendarUnit::Hour, 3));
    EXPECT_EQ(picker->date(), *picker->maximumDate());
    picker->setMaximumDate(std::nullopt);
    picker->setMinimumDate(ns::Date(59 * 86400));
    EXPECT_EQ(picker->date(), ns::Date(59 * 86400)); // a new minimum pulls the date up
    // The month, minute and hour spins count. The refused spin, the setters and the date pulled up
    // by the new minimum send nothing.
    EXPECT_EQ(changes, 3);
}

TEST(Switch, TheKnobSlidesAndTheTrackFillsWhileOnIsAlreadyNew)
{
    ns::TestEnvironment environment;
    auto control = Switch::create({ 0, 0, 0, 0 });
    control->setOn(true, true);
    EXPECT_TRUE(control->isOn());
    // The frame holds the final place while the slide still runs: width 79, less a margin of 1 and
    // a knob of 25, gives x = 53.
    EXPECT_EQ(control->knobView()->frame(), (cg::Rect { 79 - 1 - 25, 1, 25, 25 }));
    auto slide = control->knobView()->layer()->animationForKey("position");
    ASSERT_TRUE(slide);
    EXPECT_EQ(slide->duration(), Switch::AnimationDuration);
    auto fill = control->layer()->animationForKey("backgroundColor");
    ASSERT_TRUE(fill);
    EXPECT_EQ(std::get<cg::Color>(fill->toValue()), control->onTintColor());
    environment.advance(Switch::AnimationDuration + 0.01);
    EXPECT_FALSE(control->knobView()->layer()->animationForKey("position"));

    // Drawn: the on tint in the track left of the knob, the white knob at the right; off, the
    // knob at the left on a white track.
    struct Case {
        bool on;
        uint32_t atLeft; // (12, 13)
        uint32_t atRight; // (66, 13)
    };
    for (auto c : std::vector<Case> { { true, 0xff4cd964u, 0xffffffffu }, { false, 0xffffffffu, 0xffffffffu } }) {
        control->setOn(c.on);
        EXPECT_FALSE(control->knobView()->layer()->animationForKey("position"));
        auto context = cg::BitmapContext::create(Switch::Size, 1);
        control->renderInContext(*context);
        auto image = context->makeImage();
        EXPECT_EQ(image->pixelAt(12, 13), c.atLeft) << c.on;
        EXPECT_EQ(image->pixelAt(66, 13), c.atRight) << c.on;
        // Off, the knob and the track are both white, so the pixels cannot tell where the knob is;
        // its frame does.
        EXPECT_EQ(control->knobView()->frame().x(), c.on ? 53 : 1);
    }
}

TEST(ActivityIndicator, TheLeadingSpokeGoesRoundOnTheClock)
{
    ns::TestEnvironment environment;
    auto spinner = ActivityIndicatorView::create(ActivityIndicatorStyle::WhiteLarge);
    spinner->startAnimating();
    // Half a step past the third keeps the expected index away from a step boundary, where
    // rounding could decide it.
    environment.advance(3.5 * ActivityIndicatorView::StepInterval);
    EXPECT_EQ(spinner->leadingSpoke(), 3);
    cg::RecordingContext context;
    spinner->drawRect(context, spinner->bounds());
    auto colours = context.operationsOfKind(cg::DrawOperation::Kind::SetStrokeColor);
    auto spokes = context.operationsOfKind(cg::DrawOperation::Kind::DrawPath);
    // The index of the brightest colour is used below to pick a path, so the two lists must match
    // one to one.
    ASSERT_EQ(colours.size(), 12u);
    ASSERT_EQ(spokes.size(), 12u);
    // The brightest spoke points to three o'clock: right of the centre, level with it.
    size_t brightest = 0;
    for (size_t i = 1; i < colours.size(); ++i) {
        if (colours[i].color.alpha() > colours[brightest].color.alpha())
            brightest = i;
    }
    EXPECT_EQ(colours[brightest].color, cg::Color::white(1));
    cg::Rect box = spokes[brightest].path.boundingBox();
    // Dividing by 2.0 keeps the centre at 18.5; integer division would give 18.
    EXPECT_GT(box.minX(), 37 / 2.0);
    EXPECT_NEAR(box.midY(), 37 / 2.0, 1e-9);
    // Stopped, it stays where it was.
    spinner->stopAnimating();
    environment.advance(1);
    EXPECT_EQ(spinner->leadingSpoke(), 3);
    EXPECT_TRUE(spinner->isHidden());
}

TEST(DatePicker, TheWheelsShowTheNeighboursOfTheChosenDate)
{
    ns::TestEnvironment environment(1000);
    auto picker = DatePicker::create();
    ns::Calendar calendar;
    calendar.setTimeZone(*ns::TimeZone::named("Asia/Shanghai"));
    // Fixes English month and weekday names, to match those strftime gives in the script.
    calendar.setLocale(ns::Locale("en_US_POSIX"));
    picker->setCalendar(calendar);
    picker->setMinuteInterval(5);
    // 2026-03-01 07:20 in Shanghai.
    int64_t chosen = 1772320800;
    picker->setDate(ns::Date::fromTimeIntervalSince1970(double(chosen)));
    // The maximum is 07:25, exactly one minute row ahead. That row is still in range and only the
    // next is marked, giving 10|15|20|25|30*.
    picker->setMaximumDate(ns::Date::fromTimeIntervalSince1970(double(chosen + 5 * 60)));
    std::string rendered;
    // The order of modes must match the script's output: month, day and year, then hour and
    // minute, then day, hour and minute.
    for (auto mode : { DatePickerMode::Date, DatePickerMode::Time, DatePickerMode::DateAndTime }) {
        picker->setMode(mode);
        for (auto& wheel : picker->wheels()) {
            for (size_t i = 0; i < wheel.rows.size(); ++i)
                rendered += wheel.rows[i] + (wheel.outOfRange[i] ? "*" : "") + (i + 1 < wheel.rows.size() ? "|" : "\n");
        }
    }
    // Python's calendar arithmetic: months and years keep the day where it exists.
    std::string expected = test::python(R"py(
import sys
from datetime import datetime, timedelta
from zoneinfo import ZoneInfo
zone = ZoneInfo('Asia/Shanghai')
chosen = datetime.fromtimestamp(int(sys.argv[1]), zone)
maximum = chosen + timedelta(minutes=5)
def months(d, n):
    m = d.month - 1 + n
    return d.replace(year=d.year + m // 12, month=m % 12 + 1)
def row(dates, fmt):
    return '|'.join(d.strftime(fmt) + ('*' if d > maximum else '') for d in dates)
steps = range(-2, 3)
print(row([months(chosen, n) for n in steps], '%B'))
print('|'.join(str((chosen + timedelta(days=n)).day) + ('*' if chosen + timedelta(days=n) > maximum else '') for n in steps))
print(row([chosen.replace(year=chosen.year + n) for n in steps], '%Y'))
for mode in ('time', 'both'):
    if mode == 'both':
        print('|'.join((chosen + timedelta(days=n)).strftime('%a %b ') + str((chosen + timedelta(days=n)).day) + ('*' if chosen + timedelta(days=n) > maximum else '') for n in steps))
    print(row([chosen + timedelta(hours=n) for n in steps], '%H'))
    print(row([chosen + timedelta(minutes=5 * n) for n in steps], '%M'))
)py",
        { std::to_string(chosen) });
    // Both texts end every wheel with a newline, the last one included.
    EXPECT_EQ(rendered, expected);
}
