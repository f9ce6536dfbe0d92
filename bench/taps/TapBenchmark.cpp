// A tap on a crowded screen: a week grid of 5 000 classes (10 000 views, each class a button with its
// title label, all on the screen), tapped by a class's title as the runner's `tap TEXT` does, beside a
// tap at the same class's centre (`tap X Y`). Finding a view by its text checks that a finger reaches
// it, and that check must not grow with every other named view on the screen.
#include "support/TestEnvironment.h"
#include "ui/Button.h"
#include "ui/ScreenTaps.h"
#include "ui/Window.h"

#include <benchmark/benchmark.h>

#include <functional>

namespace {

constexpr int kColumns = 50, kRows = 100;
constexpr double kTileWidth = 320.0 / kColumns, kTileHeight = 500.0 / kRows;
constexpr int kTarget = 4321;

int countViews(const ui::View& view)
{
    int count = 1;
    for (auto& child : view.subviews())
        count += countViews(*child);
    return count;
}

void tapOnCrowdedScreen(benchmark::State& state, const std::function<ns::ErrorOr<void>()>& tap)
{
    ns::TestEnvironment environment;
    auto window = ui::Window::create({ 0, 0, 320, 568 });
    window->makeKeyAndVisible();
    auto grid = ui::View::create({ 0, 64, 320, 500 });
    window->addSubview(grid);
    int taps = 0;
    for (int i = 0; i < kColumns * kRows; ++i) {
        auto tile = ui::Button::create(
            { (i % kColumns) * kTileWidth, (i / kColumns) * kTileHeight, kTileWidth, kTileHeight });
        tile->setTitle("Course " + std::to_string(i), ui::ControlStateNormal);
        if (i == kTarget)
            tile->addTarget(
                grid.get(), [&taps](ui::Control&) { ++taps; }, ui::ControlEventTouchUpInside);
        grid->addSubview(tile);
    }
    // The screen laid out and drawn once before the clock runs, as a device shows it before a touch.
    ui::layOutWindows();
    for (auto _ : state) {
        if (auto tapped = tap(); tapped.isError()) {
            state.SkipWithError(tapped.error().localizedDescription().c_str());
            break;
        }
    }
    if (taps != static_cast<int>(state.iterations()))
        state.SkipWithError("the class was not tapped on every iteration");
    state.counters["views"] = countViews(*window);
}

void byText(benchmark::State& state)
{
    tapOnCrowdedScreen(state, [] { return ui::tapText("Course " + std::to_string(kTarget)); });
}

void byPoint(benchmark::State& state)
{
    double x = (kTarget % kColumns + 0.5) * kTileWidth, y = 64 + (kTarget / kColumns + 0.5) * kTileHeight;
    tapOnCrowdedScreen(state, [x, y] { return ui::tapPoint(x, y); });
}

} // namespace

BENCHMARK(byText)->Name("tap/crowded/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(byPoint)->Name("tap/crowded/point")->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
