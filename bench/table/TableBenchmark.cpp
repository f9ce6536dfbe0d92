// Scrolling a table one screen at a time: each step moves the offset by the table's height, so
// every visible cell is given back and handed out again, laid out and drawn. The step's cost must
// not depend on the number of rows.
#include "cg/Context.h"
#include "support/TestEnvironment.h"
#include "ui/Label.h"
#include "ui/TableView.h"

#include <benchmark/benchmark.h>

namespace {

// The row texts repeat after this many rows, whatever the row count.
constexpr int kDistinctRowTexts = 1000;
// Each step of the scroll moves one screenful (440 points) of default-height rows.
constexpr double kStep = 440;
constexpr int kRowsAStep = int(kStep / ui::TableViewCell::DefaultHeight);

struct Rows : ui::TableViewDataSource {
    int count = 0;
    int made = 0;
    int numberOfRows(ui::TableView&, int) override { return count; }
    std::shared_ptr<ui::TableViewCell> cellForRow(ui::TableView& table, ui::IndexPath path) override
    {
        auto cell = table.dequeueReusableCell("row");
        if (!cell) {
            cell = ui::TableViewCell::create(ui::TableViewCellStyle::Subtitle, "row");
            ++made;
        }
        // The same texts at any row count: longer row numbers would cost more to lay out and
        // draw, and that is not the table's cost.
        cell->textLabel()->setText("Row " + std::to_string(path.row % kDistinctRowTexts));
        cell->detailTextLabel()->setText("Detail");
        return cell;
    }
};

void scroll(benchmark::State& state, int rows)
{
    ns::TestEnvironment environment;
    auto source = std::make_shared<Rows>();
    source->count = rows;
    auto table = ui::TableView::create({ 0, 0, 320, kStep });
    table->setDataSource(source);
    table->layoutIfNeeded();
    cg::RecordingContext context;
    double bottom = table->maximumContentOffset().y;
    double y = 0;
    auto step = [&] {
        y = y + kStep > bottom ? 0 : y + kStep;
        table->setContentOffset({ 0, y });
        table->layoutIfNeeded();
        for (auto& cell : table->visibleCells())
            cell->renderInContext(context);
        context.clear();
    };
    // Every row text once before the clock runs: the first drawing of a text in the process lays
    // it out and shapes its glyphs into caches that last, and the case that ran first would pay
    // that for both.
    for (int i = 0; i < kDistinctRowTexts / kRowsAStep + 1; ++i)
        step();
    y = 0;
    table->setContentOffset({ 0, 0 });
    for (auto _ : state)
        step();
    state.counters["live_cells"] = static_cast<double>(table->liveCellCount());
    state.counters["visible_cells"] = static_cast<double>(table->visibleCells().size());
    state.counters["cells_made"] = source->made;
}

} // namespace

BENCHMARK_CAPTURE(scroll, ours, 100000)->Name("table/scroll/ours")->Iterations(2000);
BENCHMARK_CAPTURE(scroll, rows1000, 1000)->Name("table/scroll/rows1000")->Iterations(2000);
BENCHMARK_MAIN();
