// What is being typed when the application goes to the background, and is then quit, driven by the
// runner as a person leaves it: a timetable's new name is stored once, and an editor's field keeps
// what was typed for the editor's own Save.
#include "support/TestSupport.h"

#include <gtest/gtest.h>

// One namespace of this file's own for its helpers and tests: the build compiles test files
// together in batches.
namespace typingwhenleaving {

constexpr const char* kStore = "Applications/com.quorvel.veltrane/Documents/Veltrane.sqlite";

std::string sql(const std::filesystem::path& device, const std::string& query)
{
    return test::run({ "sqlite3", (device / kStore).string(), query }).out;
}

TEST(TypingWhenLeavingByRunner, WhatIsTypedIsKeptOnceHoweverTheApplicationIsLeft)
{
    const std::string added = "tap Got It\nopen " + (test::sourceDir() / "samples/spring-term.ivlbak").string()
        + "\npress Add\nadvance 2\n";
    // The week's title opens the list of timetables; in editing mode a tap on a row edits its name.
    const std::string renaming = "tap Spring term\nadvance 1\ntap 289 21\nadvance 1\ntap Spring term\nadvance 1\n"
                                 "tap 297 484\ntap 297 484\ntap 297 484\ntap 297 484\ntype semester\n";
    // Tuesday's first class opens its course's page, and its Edit the course editor.
    const std::string courseName = "tap 100 395\nadvance 1\ntap Edit\nadvance 1\ntap Algebra\ntype \\b\\b\\bbra II\n";
    const std::string examName = "tap Exams\nadvance 1\ntap Add exam\nadvance 1\ntype Statistics\n";
    struct Case {
        const char* name;
        std::string typing;
        const char* leaving;
        // Run in the same session after the application came back, if it did.
        const char* after;
        const char* query;
        const char* stored;
    };
    const char* renamed = "SELECT tableName FROM Veltrane";
    const Case cases[] = {
        { "a rename, to the background", renaming, "background\n", "", renamed, "Spring semester\n" },
        { "a rename, quit", renaming, "quit\n", "", renamed, "Spring semester\n" },
        { "a rename, to the background and quit", renaming, "background\nquit\n", "", renamed, "Spring semester\n" },
        { "a rename, to the background and back, then Done", renaming, "background\nforeground\nadvance 1\n",
            "tap 289 21\nadvance 1\n", renamed, "Spring semester\n" },
        { "the course editor's name, to the background and back, then Save", courseName,
            "background\nforeground\nadvance 1\n", "tap Save\nadvance 1\n",
            "SELECT name FROM Course WHERE name LIKE 'Alg%'", "Algebra II\n" },
        { "the exam editor's name, to the background and back, then Save", examName,
            "background\nforeground\nadvance 1\n", "tap Save\nadvance 1\n", "SELECT name FROM Exam", "Statistics\n" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        auto device = dir / "phone";
        auto result = test::run({ "/usr/bin/env", "TZ=Asia/Shanghai", test::runnerBinary(), "--device", device.string(),
                                    "--now", "2026-03-04 10:30" },
            added + c.typing + c.leaving + c.after);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        // Once: one row with the typed text, none with a half of it or the old one beside it.
        EXPECT_EQ(sql(device, c.query), c.stored);
    }
}

} // namespace typingwhenleaving
