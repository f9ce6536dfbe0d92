#pragma once

// Whether a class time the week grid gave no button is one no finger could reach: it has no point
// inside the grid, or every point of it lies under the button of another class time.

#include "model/ClassTime.h"
#include "ns/Calendar.h"
#include "screens/timetable/VeltraneView.h"
#include "ui/Button.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace test {

inline ::testing::AssertionResult outOfReach(VeltraneView& grid, const ClassTime& time)
{
    if (grid.buttonForClassTime(time))
        return ::testing::AssertionFailure() << time.timeID() << " has a button";
    // Where its button would lie: by weekday (Monday first), and from 06:00 by its times.
    double w = grid.cellWidth(), h = grid.cellHeight();
    auto six = ns::Calendar::current().startOfDayForDate(ns::Date(0)).addingTimeInterval(6 * 3600);
    double begin = time.beginAt()->timeIntervalSinceReferenceDate() - six.timeIntervalSinceReferenceDate();
    double hours
        = (time.endAt()->timeIntervalSinceReferenceDate() - time.beginAt()->timeIntervalSinceReferenceDate()) / 3600;
    double top = std::floor(begin / 3600 * h), height = std::floor(std::max(0.0, hours) * h);
    // Near the column's left edge, clear of the "Now" marker in its middle.
    double x = w * ((time.dayOfWeek() + 6) % 7) + 4;
    grid.layoutIfNeeded();
    if (x >= grid.bounds().width())
        return ::testing::AssertionSuccess(); // a column past the grid's width (a grid of three)
    for (double y = std::max(0.0, top); y < std::min(top + height, grid.bounds().height()); ++y) {
        auto hit = grid.hitTest({ x, y + 0.5 }, nullptr);
        bool button = false;
        for (auto view = hit; view && view.get() != &grid; view = view->superview())
            button |= dynamic_cast<ui::Button*>(view.get()) != nullptr;
        if (!button)
            return ::testing::AssertionFailure() << time.timeID() << " has no button, but a finger reaches it at " << y;
    }
    return ::testing::AssertionSuccess();
}

} // namespace test
