#include "StoreAdapter.h"

#include "support/FaultFileSystem.h"
#include "support/PageDamage.h"
#include "support/TestSupport.h"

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

// A store as the damage sweep makes and reads its file: its items, the table that holds them, the
// column of their keys and the column that holds each item's name (itself, or within a hit's URL or
// stored fields).
struct DamagedStore {
    const char* name;
    std::function<std::unique_ptr<storetable::StoreAdapter>()> make;
    const char* table;
    const char* key;
    const char* column;
    // Whether the store hands out what it keeps to be sent (at each start), or keeps it in its file.
    bool delivers;
    size_t items;
    size_t pagesPerKind;
    // Whether the runs while the store runs damage pages other than those of the runs at launch.
    bool pagesOfTheirOwn;
    // The index each new item adds a random key to (none when items are not indexed so): every write
    // passes its root page, whichever leaf the key lands on, so the runs while the store runs damage it
    // too.
    const char* writtenIndex;
};

const DamagedStore kDamagedStores[] = {
    { "Timetables", storetable::timetableStore, "Veltrane", "_pk", "tableName", false, 240, 5, false,
        "Veltrane_tableID_index" },
    { "LegacyHits", storetable::legacyHitStoreAlone, "hits", "hit_id", "hit_string", true, 200, 2, true, nullptr },
    { "Version3Hits", storetable::version3HitStore, "ANHit", "_pk", "parameters", true, 200, 2, true, nullptr },
    { "TagManagerHits", storetable::tagManagerHitStore, "TAGHit", "_pk", "dispatchURL", true, 200, 2, true, nullptr },
};

class DamageSweep : public ::testing::TestWithParam<size_t> { };

// The item's name within a stored value ("item1234", then its long tail when it has one).
std::string itemNameIn(const std::string& value)
{
    static const std::regex name("item1[0-9]{3}x*");
    std::smatch match;
    return std::regex_search(value, match, name) ? match.str() : std::string();
}

} // namespace

// Each store's file of a realistic size (hundreds of items over many pages, some with names long
// enough to run onto overflow pages), with one page damaged in turn, each way a disk damages a page:
// at launch (damaged while the application was away) and while it runs (before its next write).
// Pages are sampled evenly over the file, page 1 (the file's header, which holds no item) aside, and
// while it runs the root of the index its next write goes through is damaged too; the file is made
// once and each run starts from it. The start that meets the damage keeps (or hands out to be sent)
// every item SQLite can still read one at a time, once, and none that was not made; a write while
// it runs is kept, once, and says so; the file is then whole, the damaged one set aside when the
// damage cost an item, and the next start keeps (or hands out) the same again and sets nothing aside.
TEST_P(DamageSweep, EveryReadableItemIsKeptOrDeliveredOnce)
{
    auto& store = kDamagedStores[GetParam()];
    // Syncs are counted, not waited for: no run loses power, and each would wait for the disk.
    test::FaultFileSystem files;
    std::vector<std::string> names;
    for (size_t i = 0; i < store.items; ++i)
        names.push_back("item" + std::to_string(1000 + i) + (i % 11 == 4 ? std::string(5000, 'x') : ""));
    const std::set<std::string> made(names.begin(), names.end());
    test::TempDir scratch;
    auto damaged = (scratch / "damaged").string();
    std::string pristine;
    std::map<int64_t, std::string> nameOfKey;
    {
        auto maker = store.make();
        maker->make(names);
        if (HasFatalFailure())
            return;
        // The items are in the file itself now, no longer in its log.
        maker->relaunch();
        maker->end();
        auto path = maker->path();
        test::checkpointSQLiteFile(path);
        pristine = test::readFile(path);
        auto keys = test::keysOf(path, store.table, store.key);
        ASSERT_EQ(keys.size(), store.items);
        for (auto& [key, value] : test::readableOneByOne(path, store.table, store.key, store.column, keys))
            nameOfKey[key] = itemNameIn(value);
        std::set<std::string> stored;
        for (auto& [key, name] : nameOfKey)
            stored.insert(name);
        ASSERT_EQ(stored, made);
    }
    std::vector<int64_t> keys;
    for (auto& [key, name] : nameOfKey)
        keys.push_back(key);
    uint32_t writtenIndexRoot = 0;
    if (store.writtenIndex) {
        test::writeFile(damaged, pristine);
        auto root = test::run({ "sqlite3", "-readonly", damaged,
            std::string("SELECT rootpage FROM sqlite_master WHERE name = '") + store.writtenIndex + "'" });
        ASSERT_EQ(root.exitCode, 0) << root.err;
        writtenIndexRoot = uint32_t(std::stoul(root.out));
        auto pages = test::sqlitePages(damaged);
        // An index of one page is only a leaf, which the sampled pages reach as well.
        ASSERT_EQ(pages[writtenIndexRoot - 1].kind, test::PageKind::IndexInterior);
    }
    size_t runs = 0;
    for (bool whileRunning : { false, true }) {
        for (auto kind : test::kPageDamages) {
            size_t samples = store.pagesPerKind + (whileRunning && writtenIndexRoot ? 1 : 0);
            for (size_t sample = 0; sample < samples; ++sample) {
                test::writeFile(damaged, pristine);
                auto pages = test::sqlitePages(damaged);
                ASSERT_GT(pages.size(), 25u);
                size_t slot = store.pagesOfTheirOwn ? 2 * sample + whileRunning : 2 * sample;
                uint32_t page = sample < store.pagesPerKind
                    ? uint32_t(2 + (pages.size() - 2) * slot / (2 * store.pagesPerKind))
                    : writtenIndexRoot;
                SCOPED_TRACE(std::string(whileRunning ? "while running, " : "at launch, ") + "page "
                    + std::to_string(page) + " of " + std::to_string(pages.size()) + " (" + pages[page - 1].tree + ") "
                    + test::nameOf(kind));
                if (!test::damageSQLitePage(damaged, page, kind))
                    continue;
                ++runs;
                std::set<std::string> readable;
                auto oneByOne = test::readableOneByOne(damaged, store.table, store.key, store.column, keys);
                // A row SQLite reads with other bytes (a zeroed or scrambled page at the end of its
                // overflow chain) reads without an error, as whatever it reads: only a row it fails
                // to read is damage the store can meet.
                bool unreadable = oneByOne.size() < keys.size();
                bool readAsOtherBytes = false;
                for (auto& [key, value] : oneByOne) {
                    if (itemNameIn(value) == nameOfKey[key])
                        readable.insert(nameOfKey[key]);
                    else
                        readAsOtherBytes = true;
                }
                auto adapter = store.make();
                auto path = adapter->path();
                std::string message;
                bool wroteNew = false;
                if (whileRunning) {
                    adapter->relaunchOnto(pristine);
                    test::writeFile(path, test::readFile(damaged));
                    test::makeConnectionsReread(path);
                    wroteNew = adapter->write("new", message);
                    if (!store.delivers)
                        adapter->relaunch();
                } else {
                    adapter->relaunchOnto(test::readFile(damaged));
                }
                if (store.delivers)
                    adapter->send();
                auto kept = adapter->keptOrDelivered();
                for (auto& name : readable)
                    EXPECT_EQ(kept.count(name), 1u) << name.substr(0, 20);
                for (auto& name : kept)
                    EXPECT_TRUE(made.contains(name) || readAsOtherBytes || (name == "new" && wroteNew))
                        << name.substr(0, 20) << " " << message;
                EXPECT_EQ(std::set<std::string>(kept.begin(), kept.end()).size(), kept.size());
                // A write that meets the damage goes into the file made again: it is kept and said
                // to be kept, and one that says it failed is not kept.
                if (whileRunning) {
                    EXPECT_TRUE(wroteNew) << message;
                }
                EXPECT_EQ(kept.count("new"), wroteNew ? 1u : 0u) << message;
                adapter->end();
                auto check = test::run({ "sqlite3", "-readonly", path, "PRAGMA integrity_check" });
                EXPECT_EQ(check.out, "ok\n") << check.err;
                bool aside = std::filesystem::exists(path + ".damaged");
                if (unreadable) {
                    EXPECT_TRUE(aside);
                }
                auto asideBytes = aside ? test::readFile(path + ".damaged") : std::string();
                // The next start: the same kept, nothing handed out again, nothing set aside again.
                adapter->relaunch();
                if (store.delivers)
                    adapter->send();
                EXPECT_EQ(adapter->keptOrDelivered(), kept);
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
    std::printf("damage sweep of %s: %zu runs over %zu items\n", store.name, runs, store.items);
}

INSTANTIATE_TEST_SUITE_P(EveryStore, DamageSweep, ::testing::Range(size_t(0), std::size(kDamagedStores)),
    [](const ::testing::TestParamInfo<size_t>& info) { return std::string(kDamagedStores[info.param].name); });
