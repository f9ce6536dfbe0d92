#include "AppTestSupport.h"

#include "app/VLAppDelegate.h"
#include "cd/Context.h"
#include "model/DataHandler.h"
#include "model/Veltrane.h"
#include "support/StoreFileChanges.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>

namespace {

// The timetables' names in the file at the store's path, as sqlite3 reads it (what the next launch
// opens); empty when it holds none or is no store.
std::vector<std::string> timetablesInTheFile(const apptest::Device& device)
{
    auto result = test::run({ "sqlite3", device.storePath(), "SELECT tableName FROM Veltrane ORDER BY tableName" });
    std::vector<std::string> names;
    if (result.exitCode != 0)
        return names;
    std::istringstream lines(result.out);
    for (std::string name; std::getline(lines, name);)
        names.push_back(name);
    return names;
}

} // namespace

// The timetable store's file changes while the application runs, at each moment: before the next
// add, before the application goes to the background, before it quits. (What is kept through each
// change is counted by the store table with the other stores.) Whatever took the file's place is
// set aside whole, not lost, and without the store's log beside it.
TEST(TimetableStoreFile, ChangedWhileRunningSetsWhatTookItsPlaceAside)
{
    for (auto moment : test::kStoreMoments) {
        for (auto& c : test::storeFileChanges()) {
            if (!c.rowsReachable)
                continue;
            SCOPED_TRACE(std::string(c.name) + ", " + test::nameOf(moment));
            apptest::Device device;
            auto context = DataHandler::applicationMainContext();
            ASSERT_TRUE(context);
            for (auto* name : { "Autumn", "Spring" }) {
                DataHandler::addVeltraneWithName(*context, name);
                ASSERT_FALSE(context->save().isError());
            }
            ASSERT_EQ(timetablesInTheFile(device), (std::vector<std::string> { "Autumn", "Spring" }));
            c.apply(device.storePath());
            switch (moment) {
            case test::StoreMoment::BeforeNextWrite:
                DataHandler::addVeltraneWithName(*context, "Summer");
                EXPECT_FALSE(context->save().isError());
                break;
            case test::StoreMoment::BeforeBackground:
                device.delegate->applicationDidEnterBackground();
                break;
            case test::StoreMoment::BeforeQuit:
                device.delegate->applicationWillTerminate();
                break;
            }
            EXPECT_TRUE(std::filesystem::exists(device.storePath() + ".damaged") || c.name == std::string("deleted"));
            EXPECT_FALSE(std::filesystem::exists(device.storePath() + ".damaged-wal"));
            if (c.name == std::string("replaced by another file")) {
                auto other = test::run({ "sqlite3", device.storePath() + ".damaged", "SELECT text FROM notes" });
                EXPECT_EQ(other.out, "x\n") << other.err;
            }
        }
    }
}
