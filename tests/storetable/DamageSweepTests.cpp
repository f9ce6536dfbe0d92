#include "StoreAdapter.h"

#include "support/PageDamage.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace {

// The timetable store of a realistic size (its table of timetables spans many pages, some of them
// with names long enough to run onto overflow pages), with one page damaged in turn, each way a disk
// damages a page: at launch (damaged while the application was away) and while it runs (before its
// next write). Pages are sampled evenly over the file, page 1 (the file's header, which holds no row
// of the store) aside. The next launch sets the damaged file aside and makes the store again: no
// crash, every timetable SQLite can still read one at a time is kept, none twice and none that was
// not made; the launch after finds a whole file with the same timetables and sets nothing aside.
TEST(DamageSweep, TheTimetableStoreKeepsEveryReadableRowOfADamagedPage)
{
    constexpr size_t kTimetables = 240;
    constexpr size_t kPagesPerKind = 5;
    std::vector<std::string> names;
    for (size_t i = 0; i < kTimetables; ++i)
        names.push_back("table-" + std::to_string(1000 + i) + (i % 11 == 4 ? std::string(5000, '~') : ""));
    const std::set<std::string> made(names.begin(), names.end());
    size_t runs = 0;
    for (bool whileRunning : { false, true }) {
        for (auto kind : test::kPageDamages) {
            for (size_t sample = 0; sample < kPagesPerKind; ++sample) {
                auto adapter = storetable::timetableStore();
                adapter->make(names);
                if (HasFatalFailure())
                    return;
                adapter->relaunch();
                auto path = adapter->path();
                test::checkpointSQLiteFile(path);
                auto pages = test::sqlitePages(path);
                ASSERT_GT(pages.size(), 40u);
                uint32_t page = uint32_t(2 + (pages.size() - 2) * sample / kPagesPerKind);
                SCOPED_TRACE(std::string(whileRunning ? "while running, " : "at launch, ") + "page "
                    + std::to_string(page) + " of " + std::to_string(pages.size()) + " " + test::nameOf(kind));
                auto keys = test::keysOf(path, "Veltrane", "_pk");
                ASSERT_EQ(keys.size(), kTimetables);
                if (!test::damageSQLitePage(path, page, kind))
                    continue;
                ++runs;
                std::set<std::string> readable;
                for (auto& [key, name] : test::readableOneByOne(path, "Veltrane", "_pk", "tableName", keys))
                    readable.insert(name);
                std::string message;
                bool wroteNew = false;
                if (whileRunning) {
                    test::makeConnectionsReread(path);
                    wroteNew = adapter->write("new", message);
                }
                adapter->relaunch();
                auto kept = adapter->keptOrDelivered();
                // A scrambled overflow page reads as other bytes of a name, which SQLite cannot tell
                // from the name: such a row is kept as SQLite reads it, which is no name made (and
                // may even read as several lines).
                bool readAsOtherBytes
                    = std::any_of(readable.begin(), readable.end(), [&](auto& name) { return !made.contains(name); });
                for (auto& name : readable) {
                    if (made.contains(name)) {
                        EXPECT_EQ(kept.count(name), 1u) << name.substr(0, 20);
                    }
                }
                for (auto& name : kept)
                    EXPECT_TRUE(made.contains(name) || readAsOtherBytes || (name == "new" && wroteNew))
                        << name.substr(0, 20);
                EXPECT_EQ(std::set<std::string>(kept.begin(), kept.end()).size(), kept.size());
                if (wroteNew) {
                    EXPECT_EQ(kept.count("new"), 1u);
                }
                auto check = test::run({ "sqlite3", "-readonly", path, "PRAGMA integrity_check" });
                EXPECT_EQ(check.out, "ok\n") << check.err;
                bool damagedBefore = std::filesystem::exists(path + ".damaged");
                auto asideBytes = damagedBefore ? test::readFile(path + ".damaged") : std::string();
                // The launch after: the same timetables, nothing set aside again.
                adapter->relaunch();
                EXPECT_EQ(adapter->keptOrDelivered(), kept);
                if (damagedBefore) {
                    EXPECT_EQ(test::readFile(path + ".damaged"), asideBytes);
                }
                adapter->end();
                if (HasFatalFailure())
                    return;
            }
        }
    }
    RecordProperty("runs", std::to_string(runs));
    std::printf("damage sweep of the timetable store: %zu runs\n", runs);
}

} // namespace
