#include "StoreAdapter.h"

#include "support/StoreFileChanges.h"

#include <cctype>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using storetable::StoreAdapter;

enum class Store { Timetables, LegacyHits, Version3Hits, TagManagerHits };

const char* nameOf(Store store)
{
    switch (store) {
    case Store::Timetables:
        return "Timetables";
    case Store::LegacyHits:
        return "LegacyHits";
    case Store::Version3Hits:
        return "Version3Hits";
    case Store::TagManagerHits:
        return "TagManagerHits";
    }
    return "";
}

std::unique_ptr<StoreAdapter> adapterFor(Store store)
{
    switch (store) {
    case Store::Timetables:
        return storetable::timetableStore();
    case Store::LegacyHits:
        return storetable::legacyHitStore();
    case Store::Version3Hits:
        return storetable::version3HitStore();
    case Store::TagManagerHits:
        return storetable::tagManagerHitStore();
    }
    return nullptr;
}

// A change of the file, or a condition that holds from the moment on until the application has
// started twice more: the file read-only, or the disk full.
struct Change {
    std::string name;
    std::optional<test::StoreFileChange> file;
    // The disk full until the application quits: the process ends before the disk has room again.
    enum class Kind { File, ReadOnly, DiskFull, DiskFullUntilQuit } kind { Kind::File };
    // Written over or cut by another program, the file the store opened stays where it was.
    bool inPlace { false };
    // Whether every item made before it must still be kept or delivered.
    bool keepsItsRows(const StoreAdapter& adapter) const
    {
        if (inPlace && adapter.keepsWhatItHeldOfAFileChangedInPlace())
            return true;
        return file ? file->rowsReachable : true;
    }
};

std::vector<Change> changes()
{
    std::vector<Change> all;
    auto files = test::storeFileChanges();
    files.push_back(test::tablesDropped());
    for (auto& file : files) {
        std::string name = file.name;
        bool inPlace = name == "cut to 0 bytes" || name == "overwritten by a file of other tables";
        all.push_back({ file.name, file, Change::Kind::File, inPlace });
    }
    for (auto& cut : test::storeFileCuts())
        all.push_back({ cut.name, cut, Change::Kind::File, true });
    all.push_back({ "read-only", std::nullopt, Change::Kind::ReadOnly });
    all.push_back({ "disk full", std::nullopt, Change::Kind::DiskFull });
    all.push_back({ "disk full until quit", std::nullopt, Change::Kind::DiskFullUntilQuit });
    return all;
}

std::string identifier(std::string text)
{
    std::string out;
    bool upper = true;
    for (char c : text) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            upper = true;
            continue;
        }
        out += upper ? char(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
    }
    return out;
}

// Where the items made before the change are: in the store's log (made in this launch), or in the
// file itself (made in an earlier launch, and read at this one's start).
enum class Made { ThisLaunch, EarlierLaunch };

using Row = std::tuple<Store, size_t, test::StoreMoment, Made>;

std::string rowName(const Row& row)
{
    return std::string(nameOf(std::get<0>(row))) + "_" + identifier(changes().at(std::get<1>(row)).name) + "_"
        + identifier(test::nameOf(std::get<2>(row)))
        + (std::get<3>(row) == Made::EarlierLaunch ? "_EarlierLaunch" : "");
}

class StoreTable : public ::testing::TestWithParam<Row> { };

} // namespace

// Every store of the application, every change its file can suffer, at every moment: before the
// store's next write, just before the application goes to the background, just before it quits.
// Then the application starts twice while the change holds and once more after (the disk has room,
// the file can be written again; a disk full until quitting stays full until the process ended).
// Counted by name against what was made: every item made before a change that leaves its rows
// readable (or, for a store that keeps what it held, a change in place: written over or cut), and
// every item the store said it kept after the change, is kept or delivered; none is delivered
// twice.
TEST_P(StoreTable, NothingMadeIsLostNoneTwice)
{
    auto [store, changeIndex, moment, made] = GetParam();
    auto change = changes().at(changeIndex);
    auto adapter = adapterFor(store);
    std::vector<std::string> old;
    for (int i = 0; i < 12; ++i)
        old.push_back("old-" + std::string(i < 10 ? "0" : "") + std::to_string(i));
    adapter->make(old);
    if (HasFatalFailure())
        return;
    if (made == Made::EarlierLaunch)
        adapter->relaunch();
    std::vector<std::string> madeAfter;
    {
        std::optional<test::ReadOnlyFile> readOnly;
        std::optional<test::FileSizeLimit> full;
        auto path = adapter->path();
        switch (change.kind) {
        case Change::Kind::File:
            change.file->apply(path);
            break;
        case Change::Kind::ReadOnly:
            readOnly.emplace(path);
            if (!readOnly->works())
                GTEST_SKIP() << "no read-only file here: " << readOnly->reason();
            break;
        case Change::Kind::DiskFull:
        case Change::Kind::DiskFullUntilQuit:
            full.emplace(test::FileSizeLimit::noGrowthOf({ path, path + "-wal", path + "-shm" }));
            break;
        }
        switch (moment) {
        case test::StoreMoment::BeforeNextWrite: {
            std::string message;
            // An item not kept says so, and why; a store whose rows are still readable goes on in a
            // file made again and keeps it.
            if (adapter->write("new", message)) {
                madeAfter.push_back("new");
            } else {
                EXPECT_FALSE(message.empty());
                EXPECT_FALSE(change.kind == Change::Kind::File && change.keepsItsRows(*adapter)) << message;
            }
            break;
        }
        case test::StoreMoment::BeforeBackground:
            adapter->background();
            break;
        case test::StoreMoment::BeforeQuit:
            adapter->quit();
            break;
        }
        adapter->send();
        adapter->send();
        if (change.kind == Change::Kind::DiskFullUntilQuit) {
            adapter->quit();
            adapter->end();
        }
        // A read-only file stays so until the process ends.
        if (readOnly)
            adapter->end();
    }
    adapter->send();
    auto kept = adapter->keptOrDelivered();
    adapter->end();

    size_t keptOld = 0, keptAfter = 0, twice = 0;
    for (auto& name : old)
        keptOld += kept.count(name) > 0;
    for (auto& name : madeAfter)
        keptAfter += kept.count(name) > 0;
    for (auto it = kept.begin(); it != kept.end(); it = kept.upper_bound(*it))
        twice += kept.count(*it) - 1;
    std::ostringstream counted;
    counted << "made " << old.size() << "+" << madeAfter.size() << ", kept or delivered " << keptOld << "+" << keptAfter
            << ", twice " << twice;
    RecordProperty("counted", counted.str());
    SCOPED_TRACE(counted.str());

    EXPECT_EQ(twice, 0u);
    EXPECT_EQ(keptAfter, madeAfter.size());
    if (change.keepsItsRows(*adapter)) {
        EXPECT_EQ(keptOld, old.size());
    }
}

INSTANTIATE_TEST_SUITE_P(EveryStoreEveryChangeEveryMoment, StoreTable,
    ::testing::Combine(
        ::testing::Values(Store::Timetables, Store::LegacyHits, Store::Version3Hits, Store::TagManagerHits),
        ::testing::Range(size_t(0), changes().size()), ::testing::ValuesIn(test::kStoreMoments),
        ::testing::Values(Made::ThisLaunch)),
    [](const ::testing::TestParamInfo<Row>& info) { return rowName(info.param); });

// Every store again, with the items of an earlier launch: the application started anew after it
// made them, so they sit in the store's file and no longer in its log.
INSTANTIATE_TEST_SUITE_P(ItemsOfAnEarlierLaunch, StoreTable,
    ::testing::Combine(
        ::testing::Values(Store::Timetables, Store::LegacyHits, Store::Version3Hits, Store::TagManagerHits),
        ::testing::Range(size_t(0), changes().size()), ::testing::ValuesIn(test::kStoreMoments),
        ::testing::Values(Made::EarlierLaunch)),
    [](const ::testing::TestParamInfo<Row>& info) { return rowName(info.param); });
