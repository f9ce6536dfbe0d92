// A week left open across Sunday midnight, driven by the runner as a person leaves it open: the grid
// and the class list show the new week's classes from the first refresh after midnight, whether the
// timetable was stored when the application started or added in the same session.
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <regex>

// One namespace of this file's own for its helpers and tests: the build compiles test files
// together in batches.
namespace weekatmidnight {

std::string runner(const std::filesystem::path& device, const char* now, const std::string& script)
{
    auto result = test::run(
        { "/usr/bin/env", "TZ=Asia/Shanghai", test::runnerBinary(), "--device", device.string(), "--now", now },
        script);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result.out;
}

// Lines of a printed view tree that match `pattern`.
int count(const std::string& tree, const std::string& pattern)
{
    std::regex re(pattern);
    return int(std::distance(std::sregex_iterator(tree.begin(), tree.end(), re), std::sregex_iterator()));
}

TEST(WeekAtMidnightByRunner, TheNewWeekShowsFromTheFirstRefreshAfterSundayMidnight)
{
    // The sample's four classes are every other week from Monday 2 March: due in the week of 2 March,
    // skipped in the week of 9 March ("Next week").
    const std::string sample = (test::sourceDir() / "samples/spring-term.ivlbak").string();
    const std::string add = "open " + sample + "\npress Add\nadvance 2\n";
    struct Case {
        const char* name;
        bool storedAtLaunch;
        bool classList;
        const char* acrossMidnight;
    };
    const Case cases[] = {
        { "stored at launch, grid, advance", true, false, "advance 180\n" },
        { "stored at launch, grid, background", true, false, "advance 60\nbackground\nadvance 120\nforeground\n" },
        { "stored at launch, class list, advance", true, true, "advance 180\n" },
        { "stored at launch, class list, background", true, true, "advance 60\nbackground\nadvance 120\nforeground\n" },
        { "added in the session, grid, advance", false, false, "advance 180\n" },
        { "added in the session, grid, background", false, false, "advance 60\nbackground\nadvance 120\nforeground\n" },
        { "added in the session, class list, advance", false, true, "advance 180\n" },
        { "added in the session, class list, background", false, true,
            "advance 60\nbackground\nadvance 120\nforeground\n" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        auto device = dir / "phone";
        std::string script = "tap Got It\n";
        if (c.storedAtLaunch) {
            runner(device, "2026-03-08 20:00", script + add);
            script.clear();
        } else {
            script += add;
        }
        // On the phone the week screen's left bar button brings up the class list.
        if (c.classList)
            script += "tap 42 21\nadvance 1\n";
        script += "tree\n" + std::string(c.acrossMidnight) + "advance 1\ntree\n";
        auto out = runner(device, "2026-03-08 23:58", script);
        // The two view trees: Sunday 8 March before midnight, Monday 9 March after it.
        auto second = out.find("\nUIWindow");
        ASSERT_NE(second, std::string::npos) << out;
        auto sunday = out.substr(0, second), monday = out.substr(second);
        if (c.classList) {
            EXPECT_EQ(count(sunday, "\"Next week\""), 0) << sunday;
            EXPECT_EQ(count(monday, "UILabel \\([^)]*\\) \"Next week\""), 4) << monday;
        } else {
            EXPECT_EQ(count(sunday, "UIButton \\([^)]*\\) \"(Algebra|History)\\\\n"), 4) << sunday;
            EXPECT_EQ(count(monday, "UIButton \\([^)]*\\) \"(Algebra|History)\\\\n"), 0) << monday;
        }
    }
}

} // namespace weekatmidnight
