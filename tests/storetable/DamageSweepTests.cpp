#include "StoreAdapter.h"

#include "support/FaultFileSystem.h"
#include "support/PageDamage.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <regex>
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

namespace {

// A hit store as the damage sweep reads its file: the table of its hits, the column of their keys
// and the column that holds each hit's name (within its URL, or its stored fields).
struct HitStoreFile {
    const char* name;
    std::function<std::unique_ptr<storetable::StoreAdapter>()> make;
    const char* table;
    const char* key;
    const char* column;
};

const HitStoreFile kHitStoreFiles[] = {
    { "LegacyHits", storetable::legacyHitStoreAlone, "hits", "hit_id", "hit_string" },
    { "Version3Hits", storetable::version3HitStore, "ANHit", "_pk", "parameters" },
    { "TagManagerHits", storetable::tagManagerHitStore, "TAGHit", "_pk", "dispatchURL" },
};

class HitStoreDamageSweep : public ::testing::TestWithParam<size_t> { };

// The hit's name within a stored value ("h1234", then its long tail when it has one).
std::string hitNameIn(const std::string& value)
{
    static const std::regex name("h1[0-9]{3}x*");
    std::smatch match;
    return std::regex_search(value, match, name) ? match.str() : std::string();
}

void removeStoreFiles(const std::string& path)
{
    for (const char* suffix :
        { "", "-wal", "-shm", "-journal", "-sent", ".damaged", ".damaged-wal", ".damaged-shm", ".damaged-unread" }) {
        std::error_code ignored;
        std::filesystem::remove(path + suffix, ignored);
    }
}

} // namespace

// Each hit store's file of a realistic size (hundreds of hits over many pages, some with names long
// enough to run onto overflow pages), with one page damaged in turn, each way a disk damages a page:
// at launch and while the store runs (before its next write). Pages are sampled evenly over the
// file, page 1 aside. The store is made once; each run starts from a copy of its file. The start
// that meets the damage hands out every hit SQLite can still read one at a time, once, and none that
// was not made; the file is then whole (the damaged one set aside), and the next start hands out
// nothing again and sets nothing aside.
TEST_P(HitStoreDamageSweep, EveryReadableHitIsDeliveredOnce)
{
    auto& store = kHitStoreFiles[GetParam()];
    // Syncs are counted, not waited for: no run loses power, and each would wait for the disk.
    test::FaultFileSystem files;
    constexpr size_t kHits = 200;
    constexpr size_t kPagesPerKind = 2;
    std::vector<std::string> names;
    for (size_t i = 0; i < kHits; ++i)
        names.push_back("h" + std::to_string(1000 + i) + (i % 13 == 4 ? std::string(5000, 'x') : ""));
    const std::set<std::string> made(names.begin(), names.end());
    std::string pristine;
    std::map<int64_t, std::string> nameOfKey;
    {
        auto maker = store.make();
        maker->make(names);
        if (HasFatalFailure())
            return;
        maker->end();
        auto path = maker->path();
        test::checkpointSQLiteFile(path);
        pristine = test::readFile(path);
        auto keys = test::keysOf(path, store.table, store.key);
        ASSERT_EQ(keys.size(), kHits);
        for (auto& [key, value] : test::readableOneByOne(path, store.table, store.key, store.column, keys))
            nameOfKey[key] = hitNameIn(value);
        std::set<std::string> stored;
        for (auto& [key, name] : nameOfKey)
            stored.insert(name);
        ASSERT_EQ(stored, made);
    }
    std::vector<int64_t> keys;
    for (auto& [key, name] : nameOfKey)
        keys.push_back(key);
    size_t runs = 0;
    for (bool whileRunning : { false, true }) {
        for (auto kind : test::kPageDamages) {
            for (size_t sample = 0; sample < kPagesPerKind; ++sample) {
                auto adapter = store.make();
                adapter->end();
                auto path = adapter->path();
                removeStoreFiles(path);
                test::writeFile(path, pristine);
                auto pages = test::sqlitePages(path);
                ASSERT_GT(pages.size(), 25u);
                uint32_t page = uint32_t(2 + (pages.size() - 2) * (2 * sample + whileRunning) / (2 * kPagesPerKind));
                SCOPED_TRACE(std::string(whileRunning ? "while running, " : "at launch, ") + "page "
                    + std::to_string(page) + " of " + std::to_string(pages.size()) + " (" + pages[page - 1].tree + ") "
                    + test::nameOf(kind));
                if (whileRunning)
                    adapter->relaunch();
                if (!test::damageSQLitePage(path, page, kind)) {
                    adapter->end();
                    continue;
                }
                ++runs;
                std::set<std::string> readable;
                bool readAsOtherBytes = false;
                auto oneByOne = test::readableOneByOne(path, store.table, store.key, store.column, keys);
                // A row SQLite reads with other bytes (a zeroed or scrambled page at the end of its
                // overflow chain) reads without error: only a row it fails to read is damage the
                // store can meet.
                bool unreadable = oneByOne.size() < keys.size();
                for (auto& [key, value] : oneByOne) {
                    if (hitNameIn(value) == nameOfKey[key])
                        readable.insert(nameOfKey[key]);
                    else
                        readAsOtherBytes = true;
                }
                std::string message;
                bool wroteNew = false;
                if (whileRunning) {
                    test::makeConnectionsReread(path);
                    wroteNew = adapter->write("new", message);
                } else {
                    adapter->relaunch();
                }
                adapter->send();
                auto delivered = adapter->keptOrDelivered();
                for (auto& name : readable)
                    EXPECT_EQ(delivered.count(name), 1u) << name.substr(0, 20);
                for (auto& name : delivered)
                    EXPECT_TRUE(made.contains(name) || readAsOtherBytes || (name == "new" && wroteNew))
                        << name.substr(0, 20);
                EXPECT_EQ(std::set<std::string>(delivered.begin(), delivered.end()).size(), delivered.size());
                if (wroteNew) {
                    EXPECT_EQ(delivered.count("new"), 1u);
                }
                // Whole again: the damaged file is set aside when the damage cost a hit.
                adapter->end();
                auto check = test::run({ "sqlite3", "-readonly", path, "PRAGMA integrity_check" });
                EXPECT_EQ(check.out, "ok\n") << check.err;
                bool aside = std::filesystem::exists(path + ".damaged");
                if (unreadable) {
                    EXPECT_TRUE(aside);
                }
                auto asideBytes = aside ? test::readFile(path + ".damaged") : std::string();
                // The next start: nothing handed out again, nothing set aside again.
                adapter->relaunch();
                adapter->send();
                EXPECT_EQ(adapter->keptOrDelivered(), delivered);
                if (aside) {
                    EXPECT_EQ(test::readFile(path + ".damaged"), asideBytes);
                }
                adapter->end();
                if (HasFatalFailure())
                    return;
            }
        }
    }
    RecordProperty("runs", std::to_string(runs));
    std::printf("damage sweep of %s: %zu runs over %zu hits\n", store.name, runs, kHits);
}

INSTANTIATE_TEST_SUITE_P(EveryHitStore, HitStoreDamageSweep, ::testing::Range(size_t(0), std::size(kHitStoreFiles)),
    [](const ::testing::TestParamInfo<size_t>& info) { return std::string(kHitStoreFiles[info.param].name); });
