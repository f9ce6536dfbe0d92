#pragma once

// Taps from screen tests go where a person's finger goes: to the view on the screen that shows the
// text and that nothing covers, as a real touch through hit-testing. Then the main run loop runs
// what is due now, as the device does between events.

#include "support/TestEnvironment.h"
#include "ui/ScreenTaps.h"

#include <gtest/gtest.h>

#include <string>

namespace test {

// ASSERT_TRUE(test::tap("Delete")): fails with what can be tapped when nothing reachable is called so.
inline ::testing::AssertionResult tap(const std::string& text)
{
    auto tapped = ui::tapText(text);
    if (tapped.isError())
        return ::testing::AssertionFailure() << tapped.error().localizedDescription();
    ns::TestEnvironment::runUntilIdle();
    return ::testing::AssertionSuccess();
}

// EXPECT_TRUE(test::reachable("Send")): what a finger would reach by that name is on the screen
// (shown, on top, not under the keyboard), and nothing is touched.
inline ::testing::AssertionResult reachable(const std::string& text)
{
    auto reached = ui::reachText(text);
    if (reached.isError())
        return ::testing::AssertionFailure() << reached.error().localizedDescription();
    return ::testing::AssertionSuccess();
}

// A tap at a point of the key window, in points from its top left.
inline ::testing::AssertionResult tapPoint(double x, double y)
{
    auto tapped = ui::tapPoint(x, y);
    if (tapped.isError())
        return ::testing::AssertionFailure() << tapped.error().localizedDescription();
    ns::TestEnvironment::runUntilIdle();
    return ::testing::AssertionSuccess();
}

} // namespace test
