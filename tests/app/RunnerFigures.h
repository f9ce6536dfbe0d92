#pragma once

// What a runner run that ends in `figures` and `screenshot` tells of the application: how long the
// main thread was held and whether it did what the strict main thread reports, how much memory it
// took, whether a picture of a colour is on the screen.
// The picture tables hold every row to the same bounds.
#include "support/Picture.h"
#include "support/Sanitizers.h"
#include "support/TestSupport.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace runner_figures {

#if VELTRANE_TEST_UNDER_SANITIZER
// A sanitizer's runner keeps freed blocks in quarantine and shadows every byte: its resident set
// says nothing of what the application holds (and under ThreadSanitizer a turn's cost says nothing
// either).
constexpr bool kCheckPeak = false;
constexpr bool kCheckTurn = !VELTRANE_TEST_UNDER_TSAN;
#else
constexpr bool kCheckPeak = true;
constexpr bool kCheckTurn = true;
#endif
// The main thread's own processor time in one turn, in a plain build on a quiet machine: a body or
// a file read, or a picture decoded, on the main thread takes far longer (the strict main thread
// reports each of those whatever it costs; this bound catches the rest). The runner measures how
// much the build and the machine's load stretch processor time (a sanitizer's checks, cores shared
// with other tests), and the bound is stretched as much. A pad's launch with its pictures takes
// 0.1-0.15 s here, and up to four times that on two cores shared with a full load, which the
// measurement (small objects, in the cache) does not see whole: the bound leaves room for it.
constexpr double kTurnBound = 1.0;
constexpr uint64_t kPeakBound = 400ull * 1024 * 1024;
constexpr uint64_t kMiB = 1024 * 1024;

struct FiguredRun {
    test::ProcessResult result;
    // In real time, for a person comparing runs, and in the main thread's processor time.
    double longestTurn { -1 };
    double longestTurnCPU { -1 };
    // How many times the build and the machine stretched processor time during the run.
    double processorSlowness { -1 };
    // What the strict main thread reported since launch.
    long mainThreadReports { -1 };
    uint64_t peakBytes { 0 };
    bool shown { false };
};

// The last figure a runner printed after `label` in `out`, or `absent`.
inline double lastFigure(const std::string& out, const std::string& label, double absent = -1)
{
    auto at = out.rfind("\n" + label + " ");
    if (at == std::string::npos)
        return absent;
    return std::stod(out.substr(at + label.size() + 2));
}

inline long mainThreadReportsOf(const std::string& out) { return long(lastFigure(out, "main-thread reports")); }

// Reads the figures out of `result`, and whether the screenshot at `screenshot` holds a picture
// drawn in `colour` (hex RGB): pixels of exactly that colour.
inline FiguredRun figuresOf(test::ProcessResult result, const std::filesystem::path& screenshot, const char* colour)
{
    FiguredRun run;
    run.result = std::move(result);
    auto out = "\n" + run.result.out;
    run.longestTurn = lastFigure(out, "longest turn");
    run.longestTurnCPU = lastFigure(out, "main-thread processor time");
    run.processorSlowness = lastFigure(out, "processor slowness");
    run.mainThreadReports = mainThreadReportsOf(out);
    // The runner's own figure: a child's resident set as wait4() reports it starts from the forking
    // test process's.
    auto peak = run.result.out.rfind("peak memory ");
    if (peak != std::string::npos)
        run.peakBytes = std::stoull(run.result.out.substr(peak + 12)) * 1024;
    if (std::filesystem::exists(screenshot)) {
        test::Picture picture(screenshot);
        EXPECT_FALSE(picture.empty()) << screenshot << ": " << picture.error();
        run.shown = picture.count(test::colourOf(colour)) >= 50;
    }
    return run;
}

// What every run shows: it ended well, within the memory bound, and the main thread never held
// long: it did nothing the strict main thread reports, and no turn cost it much processor time.
inline void expectBounded(const FiguredRun& run)
{
    // The figures of the row, for a person comparing builds.
    std::printf("  peak %.0f MB, longest turn %.3f s (main thread %.3f s, processor slowness %.1f), %ld main-thread "
                "reports\n",
        double(run.peakBytes) / 1e6, run.longestTurn, run.longestTurnCPU, run.processorSlowness, run.mainThreadReports);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.err;
    if (kCheckPeak) {
        EXPECT_LT(run.peakBytes, kPeakBound);
    }
    EXPECT_GE(run.longestTurnCPU, 0) << run.result.out;
    EXPECT_GT(run.peakBytes, 0u) << run.result.out;
    EXPECT_EQ(run.mainThreadReports, 0) << run.result.err;
    if (kCheckTurn) {
        EXPECT_GE(run.processorSlowness, 1) << run.result.out;
        EXPECT_LT(run.longestTurnCPU, kTurnBound * run.processorSlowness);
    }
}

} // namespace runner_figures
