#include "ns/TimeZone.h"
#include "support/TestEnvironment.h"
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
    EXPECT_EQ(control->frame().size, Switch::Size);
    std::vector<bool> changes;
    control->addTarget(
        nullptr, [&](Control&) { changes.push_back(control->isOn()); }, ControlEventValueChanged);
    tap(window, { 20, 20 });
    tap(window, { 20, 20 });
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
    EXPECT_FALSE(picker->spin(ns::CalendarUnit::Hour, 1));
    EXPECT_TRUE(picker->spin(ns::CalendarUnit::Month, 1));
    // The calendar keeps the day within February.
    EXPECT_EQ(picker->date(), ns::Date(58 * 86400 + 8 * 3600));
    picker->setMode(DatePickerMode::Time);
    picker->setMinuteInterval(15);
    EXPECT_TRUE(picker->spin(ns::CalendarUnit::Minute, -2));
    EXPECT_EQ(picker->date(), ns::Date(58 * 86400 + 7 * 3600 + 30 * 60));
    picker->setMaximumDate(ns::Date(58 * 86400 + 7 * 3600 + 45 * 60));
    EXPECT_TRUE(picker->spin(ns::CalendarUnit::Hour, 3));
    EXPECT_EQ(picker->date(), *picker->maximumDate());
    picker->setMaximumDate(std::nullopt);
    picker->setMinimumDate(ns::Date(59 * 86400));
    EXPECT_EQ(picker->date(), ns::Date(59 * 86400)); // a new minimum pulls the date up
    EXPECT_EQ(changes, 3);
}
