// The image store (Library/Caches/Image.sqlite) keeps the records of downloaded pictures. It is a
// cache with no screen waiting on it, so the runner's strict main thread never sees it read or
// written, from the launch on, while screens that show downloaded pictures are used.
#include "RunnerFigures.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Walk {
    const char* name;
    const char* script;
    const char* idiom;
};

void PrintTo(const Walk& walk, std::ostream* out) { *out << walk.name; }

// The report lines the strict main thread printed that name the image store, with the frame after
// each (the call that did it).
std::vector<std::string> imageStoreReports(const std::string& err)
{
    std::vector<std::string> found;
    std::istringstream lines(err);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("main thread: ", 0) != 0 || line.find("Image.sqlite") == std::string::npos)
            continue;
        std::string frame;
        std::getline(lines, frame);
        found.push_back(line + " / " + frame);
    }
    return found;
}

class ImageStoreOffTheMainThread : public ::testing::TestWithParam<Walk> { };

} // namespace

TEST_P(ImageStoreOffTheMainThread, ALaunchAndItsPictureScreensNeverUseTheImageStoreOnTheMainThread)
{
    auto& walk = GetParam();
    test::TempDir dir;
    test::writeFile(dir / "script.txt", std::string(walk.script) + "figures\n");
    auto result = test::run({ "/usr/bin/env", "TZ=UTC", test::runnerBinary(), "--device", (dir / "device").string(),
        "--idiom", walk.idiom, "--now", "2026-03-11 18:00", "--feeds", (test::sourceDir() / "samples/feeds").string(),
        (dir / "script.txt").string() });
    ASSERT_EQ(result.exitCode, 0) << result.err;
    auto reports = imageStoreReports(result.err);
    std::string listed;
    for (auto& report : reports)
        listed += "\n  " + report;
    EXPECT_EQ(reports.size(), 0u) << listed;
    EXPECT_EQ(runner_figures::mainThreadReportsOf(result.out), 0) << result.err;
    // The store was still made as the application started, away from the main thread.
    bool made = false;
    for (auto& entry : fs::recursive_directory_iterator(dir / "device"))
        made = made || entry.path().filename() == "Image.sqlite";
    EXPECT_TRUE(made);
}

INSTANTIATE_TEST_SUITE_P(Runner, ImageStoreOffTheMainThread,
    ::testing::Values(
        Walk { "today", "tap Got It\ntap Today\nwait-network\nadvance 1\nscreenshot today.png\n", "phone" },
        Walk { "more", "tap Got It\ntap More\nadvance 1\nwait-network\nadvance 1\nscreenshot more.png\n", "phone" },
        Walk { "tests_pictures",
            "tap Got It\nwait-network\ntests\nadvance 1\ntests 1\nadvance 1\nwait-network\nadvance 1\n", "phone" },
        Walk { "today_pad", "tap Got It\ntap Today\nwait-network\nadvance 1\ntap More\nadvance 1\nwait-network\n",
            "pad" }),
    [](const ::testing::TestParamInfo<Walk>& info) { return std::string(info.param.name); });
