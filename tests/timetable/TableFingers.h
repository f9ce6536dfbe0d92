#pragma once

// A finger on a list: dragging it until a row is in sight, as a person scrolls to find a row.

#include "support/TestEnvironment.h"
#include "ui/TableView.h"
#include "ui/Touch.h"
#include "ui/Window.h"

#include <gtest/gtest.h>

namespace test {

// Drags the table with a finger, 40 points at a time, until the row lies wholly in sight (the part
// the keyboard leaves). Each drag rests before it lifts, so the table does not coast on.
inline ::testing::AssertionResult dragRowIntoSight(const std::shared_ptr<ui::Window>& window,
    ns::TestEnvironment& environment, ui::TableView& table, ui::IndexPath path, int drags = 40)
{
    for (int drag = 0; drag < drags; ++drag) {
        table.layoutIfNeeded();
        auto row = table.rectForRow(path);
        auto shown = table.bounds();
        shown.size.height = table.visibleHeight();
        if (shown.intersection(row) == row)
            return ::testing::AssertionSuccess();
        double dy = row.maxY() > shown.maxY() ? -40 : 40;
        auto frame = table.convertRect(table.bounds(), nullptr);
        cg::Point start { frame.midX(), frame.minY() + table.visibleHeight() / 2 };
        auto touch = ui::TouchSequence::begin(window, start);
        for (int step = 1; step <= 5; ++step) {
            environment.advance(0.05);
            touch->moveTo({ start.x, start.y + dy * step / 5 });
        }
        environment.advance(0.5);
        touch->moveTo({ start.x, start.y + dy });
        touch->end();
        environment.advance(2);
    }
    return ::testing::AssertionFailure() << "row " << path.row << " of section " << path.section
                                         << " stays out of sight";
}

} // namespace test
