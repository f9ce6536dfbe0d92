#include "ns/ReservedRecord.h"

#include "support/StoreFileChanges.h"
#include "support/TestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>

// The record takes its room when it is made: on a disk that has none left afterwards (no file may
// grow) it still takes entries, and the next run reads them back until they are cleared.
TEST(ReservedRecord, TakesEntriesOnAFullDiskAndKeepsThemForTheNextRun)
{
    test::TempDir dir;
    auto path = (dir.path() / "store-sent").string();
    std::vector<ns::ReservedRecord::Entry> added;
    {
        ns::ReservedRecord record(path);
        ASSERT_TRUE(record.isAvailable());
        EXPECT_TRUE(record.entries().empty());
        test::FileSizeLimit full(test::FileSizeLimit::noGrowthOf({ path }));
        for (uint64_t key = 1; key <= 60; ++key) {
            ns::ReservedRecord::Entry entry { key * 7, ns::ReservedRecord::checkOf("hit " + std::to_string(key)) };
            ASSERT_TRUE(record.add(entry)) << key;
            added.push_back(entry);
        }
    }
    {
        ns::ReservedRecord record(path);
        EXPECT_EQ(record.entries(), added);
        EXPECT_TRUE(record.clear());
    }
    ns::ReservedRecord record(path);
    EXPECT_TRUE(record.entries().empty());
    // The room stays taken for the next full disk.
    EXPECT_EQ(std::filesystem::file_size(path), ns::ReservedRecord::kCapacity * 16);
}

// Deletions recorded after a failed save name their items by key and contents: a later run takes
// up the deletion of the same item, not of another item that got the key, and a save that works
// empties the record.
TEST(ReservedRecord, UnsavedDeletionsNameTheirItemsByKeyAndContents)
{
    test::TempDir dir;
    auto path = (dir.path() / "store-sent").string();
    {
        ns::UnsavedDeletions deletions(path);
        deletions.deleted(4, "first");
        deletions.deleted(9, "second");
        EXPECT_TRUE(deletions.saveFailed());
        // A second failure records nothing twice.
        EXPECT_TRUE(deletions.saveFailed());
        EXPECT_EQ(ns::ReservedRecord(path).entries().size(), 2u);
    }
    {
        ns::UnsavedDeletions deletions(path);
        EXPECT_TRUE(deletions.hasRecorded());
        const struct {
            int64_t key;
            const char* contents;
            bool recorded;
        } cases[] = {
            { 4, "first", true },
            { 9, "second", true },
            { 4, "second", false },
            { 5, "first", false },
            { 9, "another", false },
        };
        for (auto& c : cases) {
            SCOPED_TRACE(std::to_string(c.key) + " " + c.contents);
            EXPECT_EQ(deletions.takeRecorded(c.key, c.contents), c.recorded);
        }
        deletions.saved();
    }
    EXPECT_FALSE(ns::UnsavedDeletions(path).hasRecorded());
    EXPECT_EQ(ns::ReservedRecord(path).entries().size(), 0u);
}
