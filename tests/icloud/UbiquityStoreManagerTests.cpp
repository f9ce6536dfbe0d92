/*
 * Runs the application's store manager inside the test process, on a temporary device directory
 * and container, and checks how it switches between the local store and the ubiquitous one. A
 * switch goes on after the call that asks for it has returned, so the tests run the environment
 * until a state is reached and then read the SQLite files directly. Several tests use the number
 * of pending edits as a brake: at 1 the switch stops in WaitingForEditors, and setting it to 0
 * lets the copy begin. The fixture's trace records what the manager announces on the way.
 */
#include "IcloudTestSupport.h"

#include "cd/Coordinator.h"
#include "cd/SQLiteStore.h"
#include "cd/UbiquitousContent.h"
#include "model/DataHandler.h"
#include "model/TimetableModel.h"
#include "model/Veltrane.h"
#include "ns/NotificationCenter.h"
#include "ns/String.h"
#include "ns/UserDefaults.h"
#include "support/TestEnvironment.h"
#include "support/TestSupport.h"

#include <condition_variable>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>

using namespace icloudtest;
using State = UbiquityStoreManager::State;

namespace {

// Gives the words used in the trace. The last return is reached only by a value that is none of
// the enumerators.
const char* stateName(State state)
{
    switch (state) {
    case State::Local:
        return "local";
    case State::Adding:
        return "adding";
    case State::WaitingForEditors:
        return "waiting for editors";
    case State::Seeding:
        return "seeding";
    case State::ICloud:
        return "iCloud";
    }
    return "?";
}

// The order of members matters. The paths are built from dir, and destruction runs in reverse, so
// the app goes away while its environment and its directories still exist.
struct StoreManager : ::testing::Test {
    test::TempDir dir;
    ns::TestEnvironment environment { 794916000 };
    std::filesystem::path root = dir / "phone";
    std::filesystem::path container = dir / "container";
    // Null until start() is called. manager() and the helpers built on it dereference it, so
    // start() comes first in each test.
    std::unique_ptr<App> app;
    std::vector<std::string> trace;
    // Carries no data; it is the observer handed to the notification centre, here and in the tests
    // that add callbacks of their own.
    std::shared_ptr<int> observer = std::make_shared<int>(0);

    void SetUp() override
    {
        writeDevicePlist(root, container, "user-1");
        // What the manager announces, with its state at that moment.
        for (const char* name :
            { UbiquityStoreManageriCloudStatusDidChangeNotification, RefetchAllDatabaseDataNotification }) {
            // Registered before any App exists, so the announcements made during its construction
            // are recorded too.
            ns::NotificationCenter::defaultCenter().addObserver(
                observer,
                [this, name](const ns::Notification& notification) {
                    // A failed ASSERT in here leaves only the callback; the test itself goes on.
                    auto manager = notification.object.objectAs<UbiquityStoreManager>();
                    ASSERT_TRUE(manager);
                    auto& m = *manager;
                    // One entry per notification: its kind, the state, then the two flags. A
                    // status change in Adding, with syncing() true and iCloudEnabled() false,
                    // gives "status adding syncing off". The comparison of name is one of
                    // addresses, which works because name was taken from that same constant.
                    trace.push_back(std::string(name == RefetchAllDatabaseDataNotification ? "refetch" : "status") + " "
                        + stateName(m.state()) + (m.syncing() ? " syncing" : "")
                        + (m.iCloudEnabled() ? " on" : " off"));
                },
                name);
        }
    }

    void start(bool iCloudEnabled) { app = std::make_unique<App>(root, iCloudEnabled); }
    UbiquityStoreManager& manager() const { return app->manager(); }
    // Runs the environment until the state is reached, and answers false when the limit runs out
    // first, so callers wrap it in ASSERT_TRUE.
    bool waitFor(State state)
    {
        return environment.runUntil([&] { return manager().state() == state; }, 30);
    }
    std::string localPath() const { return manager().localStoreURL(); }
    std::string iCloudPath() const
    {
        return manager().iCloudStoreURLForUUID(UbiquityStoreManagerContentName).value_or("");
    }
    bool storedChoice() const
    {
        return ns::UserDefaults::standardUserDefaults().boolForKey(UbiquityStoreManageriCloudEnabledKey);
    }
    // The store in use at this moment, to be compared with localPath() or iCloudPath(); empty when
    // the manager has no store.
    std::string currentStorePath() { return manager().persistentStore() ? manager().persistentStore()->path() : ""; }

    // Saves one course, linked to a table when an ID is given. A table with that ID is looked up
    // before one is made, so two courses added with T1 share a single Veltrane row. The context is
    // asked of the app on each call, so after a switch the course lands in the store then in use.
    void addCourse(const std::string& id, const std::string& tableID = "")
    {
        auto context = app->context();
        auto course = insert(*context, "Course", { { "courseID", id }, { "name", "Course " + id } });
        if (!tableID.empty()) {
            auto table = fetchOne(*context, "Veltrane", "tableID", tableID);
            if (!table)
                table = insert(*context, "Veltrane", { { "tableID", tableID }, { "tableName", "Table " + tableID } });
            course->setObject("veltrane", table);
        }
        ASSERT_FALSE(context->save().isError());
    }
};

} // namespace

TEST_F(StoreManager, ALaunchWithICloudOnGoesThroughEveryStateWithItsNotifications)
{
    start(true);
    // The local store first, then the switch begins; the stored choice is not touched meanwhile.
    std::vector<std::string> launch { "refetch local off", "status local off", "status adding syncing off" };
    EXPECT_EQ(trace, launch);
    EXPECT_EQ(manager().state(), State::Adding);
    // The stored choice is already on while the trace still says off: iCloudEnabled() does not
    // turn true here until the ubiquitous store is the current one.
    EXPECT_TRUE(storedChoice());
    EXPECT_EQ(currentStorePath(), localPath());

    ASSERT_TRUE(waitFor(State::ICloud));
    launch.insert(launch.end(), { "refetch iCloud on", "status iCloud on" });
    // The whole trace is compared, so an additional announcement or a different order fails as
    // well as an absent one.
    EXPECT_EQ(trace, launch);
    EXPECT_TRUE(manager().iCloudEnabled());
    EXPECT_FALSE(manager().syncing());
    EXPECT_EQ(currentStorePath(), iCloudPath());
    EXPECT_TRUE(ns::hasPrefix(iCloudPath(), container.string() + "/Database.nosync/")) << iCloudPath();
    // The application's main context now runs on the ubiquitous store.
    EXPECT_EQ(app->context()->persistentStoreCoordinator(), manager().persistentStoreCoordinator());
    addCourse("C1");
    EXPECT_EQ(sqlite(iCloudPath(), "SELECT courseID FROM Course"), "C1\n");
}

TEST_F(StoreManager, TheSwitchWaitsForOpenEditorsAndCarriesTheLocalStoreOver)
{
    start(false);
    EXPECT_EQ(manager().state(), State::Local);
    addCourse("C1", "T1");
    addCourse("C2");
    // Editors coming and going with no store waiting change nothing.
    trace.clear();
    manager().setNumberOfPendingEditing(1);
    manager().setNumberOfPendingEditing(0);
    EXPECT_TRUE(trace.empty());
    EXPECT_EQ(manager().state(), State::Local);

    // The editor is opened before the switch is asked for; otherwise the switch could run straight
    // past the waiting state.
    manager().setNumberOfPendingEditing(1);
    manager().useiCloudStoreWithOption(0);
    ASSERT_TRUE(waitFor(State::WaitingForEditors));
    EXPECT_FALSE(manager().syncing());
    EXPECT_FALSE(manager().iCloudEnabled());
    EXPECT_EQ(currentStorePath(), localPath());
    // The ubiquitous store is already added at this point, but the local one is still current.
    EXPECT_TRUE(manager().iCloudPersistentStore());
    // Running until nothing is left to do shows that the manager really waits, and was not merely
    // caught before its next step.
    environment.runUntilIdle();
    EXPECT_EQ(manager().state(), State::WaitingForEditors);

    manager().setNumberOfPendingEditing(0);
    ASSERT_TRUE(waitFor(State::ICloud));
    EXPECT_TRUE(storedChoice());
    // Equal dumps would also come from two empty stores, so the next line checks the courses by
    // name.
    EXPECT_EQ(dump(iCloudPath()), dump(localPath()));
    EXPECT_EQ(sqlite(iCloudPath(), "SELECT courseID FROM Course ORDER BY 1"), "C1\nC2\n");
}

TEST_F(StoreManager, AFailedSeedingLeavesTheLocalStoreCurrentAndSaysSo)
{
    start(false);
    addCourse("C1", "T1");
    auto before = dump(localPath());
    manager().setNumberOfPendingEditing(1);
    manager().useiCloudStoreWithOption(0);
    ASSERT_TRUE(waitFor(State::WaitingForEditors));
    // The pending edit is what makes this possible: the store to be broken exists from the waiting
    // state on, and the copy into it has not begun.
    manager().iCloudPersistentStore()->setCommitsFailForTesting(true);
    trace.clear();
    manager().setNumberOfPendingEditing(0);
    ASSERT_TRUE(environment.runUntil([&] { return !trace.empty(); }, 30));
    // A single status and no refetch, since the current store never changed and the application
    // has nothing to load again.
    EXPECT_EQ(trace, std::vector<std::string> { "status local off" });
    EXPECT_EQ(manager().state(), State::Local);
    ASSERT_TRUE(manager().lastSwitchError().has_value());
    EXPECT_FALSE(storedChoice());
    EXPECT_FALSE(manager().iCloudPersistentStore());
    EXPECT_EQ(currentStorePath(), localPath());
    EXPECT_EQ(dump(localPath()), before);
    // The application goes on with its data, saves included.
    environment.runUntilIdle();
    addCourse("C2", "T1");
    EXPECT_EQ(sqlite(localPath(), "SELECT courseID FROM Course ORDER BY 1"), "C1\nC2\n");
}

TEST_F(StoreManager, SavesMadeWhileTheCopyRunsReachTheUbiquitousStore)
{
    start(false);
    addCourse("keep", "T1");
    addCourse("remove", "T1");
    auto context = app->context();
    insert(*context, "Exam", { { "examID", "E1" }, { "name", "before" } });
    ASSERT_FALSE(context->save().isError());
    manager().setNumberOfPendingEditing(1);
    manager().useiCloudStoreWithOption(0);
    ASSERT_TRUE(waitFor(State::WaitingForEditors));

    std::mutex lock;
    std::condition_variable done;
    bool seeded = false;
    // Has to be set before the pending edits drop to 0, which starts the copy. The flag is changed
    // under the lock, so the waiting test cannot miss it, even if the hook runs before the wait
    // begins.
    manager().setAfterSeedingHookForTesting([&] {
        std::lock_guard guard(lock);
        seeded = true;
        done.notify_all();
    });
    manager().setNumberOfPendingEditing(0);
    EXPECT_EQ(manager().state(), State::Seeding);
    {
        // The copy has read the local store; the main thread has not heard of it yet.
        std::unique_lock guard(lock);
        // Waits on the condition variable and not through the environment, because running the
        // environment could let the main thread take in the finished copy and close the gap this
        // test needs.
        ASSERT_TRUE(done.wait_for(guard, std::chrono::seconds(30), [&] { return seeded; }));
    }
    // The user goes on working on the local store while the copy runs.
    addCourse("new", "T1");
    context = app->context();
    auto removed = fetchOne(*context, "Course", "courseID", "remove");
    auto exam = fetchOne(*context, "Exam", "examID", "E1");
    ASSERT_TRUE(removed && exam);
    // Together with the course just added, this makes one insertion, one deletion and one update
    // for the manager to carry over after the copy has read the store.
    context->deleteObject(removed);
    exam->setValue("name", "after");
    ASSERT_FALSE(context->save().isError());

    ASSERT_TRUE(waitFor(State::ICloud));
    // The LEFT JOIN keeps a course whose link was lost: it would appear as "new|" instead of
    // dropping out of the result.
    EXPECT_EQ(sqlite(iCloudPath(),
                  "SELECT c.courseID, v.tableID FROM Course c LEFT JOIN Veltrane v ON v._pk = c.veltrane ORDER BY 1"),
        "keep|T1\nnew|T1\n");
    EXPECT_EQ(sqlite(iCloudPath(), "SELECT name FROM Exam"), "after\n");
    // The late course must be tied to the T1 already copied, not bring a second one with it.
    EXPECT_EQ(sqlite(iCloudPath(), "SELECT count(*) FROM Veltrane"), "1\n");
}

TEST_F(StoreManager, AnImportIsMergedIntoTheMainContextKeepingItsUnsavedEdits)
{
    start(true);
    ASSERT_TRUE(waitFor(State::ICloud));
    addCourse("C1");

    // Another device of the same user, on a store of its own in the same container.
    auto other = cd::Coordinator::create(TimetableModel::model());
    // The second device shares the content name and the log directory but has its own peer ID and
    // its own database file, so changes can pass between the two only through the logs.
    cd::StoreOptions options;
    options.ubiquitousContentName = UbiquityStoreManagerContentName;
    options.ubiquitousContentURL = manager().transactionLogsURLForUUID(UbiquityStoreManagerContentName).value();
    options.ubiquitousPeerID = "other-device";
    auto added = other->addSQLiteStore((dir / "other.sqlite").string(), options);
    ASSERT_FALSE(added.isError()) << added.error().description();
    // Brings C1 into the other store first; without it there would be nothing there to rename.
    ASSERT_FALSE(other->importUbiquitousChanges().isError());
    auto otherContext = cd::Context::create();
    otherContext->setPersistentStoreCoordinator(other);
    auto theirs = fetchOne(*otherContext, "Course", "courseID", "C1");
    ASSERT_TRUE(theirs);

    auto mine = fetchOne(*app->context(), "Course", "courseID", "C1");
    ASSERT_TRUE(mine);
    // The two sides edit different attributes of C1, note here and name there, so a merge can keep
    // both.
    mine->setValue("note", "not saved yet");
    theirs->setValue("name", "Renamed elsewhere");
    insert(*otherContext, "Course", { { "courseID", "C2" }, { "name", "Added elsewhere" } });
    ASSERT_FALSE(otherContext->save().isError());

    int refreshes = 0;
    ns::NotificationCenter::defaultCenter().addObserver(
        observer,
        [&](const ns::Notification& notification) {
            if (notification.object.objectAs<UbiquityStoreManager>())
                ++refreshes;
        },
        RefreshAllViewsNotification);
    manager().importUbiquitousChanges();
    environment.runUntilIdle();
    // The rename and the new course arrive from one save and lead to one refresh, not one for each
    // object.
    EXPECT_EQ(refreshes, 1);
    // The object fetched before the import is looked at again, not a fresh one, so the merge has
    // to update objects already in use.
    EXPECT_EQ(mine->stringValue("name"), "Renamed elsewhere");
    EXPECT_EQ(mine->stringValue("note"), "not saved yet");
    EXPECT_TRUE(fetchOne(*app->context(), "Course", "courseID", "C2"));
    ASSERT_FALSE(app->context()->save().isError());
    EXPECT_EQ(sqlite(iCloudPath(), "SELECT courseID, name, IFNULL(note, '-') FROM Course ORDER BY 1"),
        "C1|Renamed elsewhere|not saved yet\nC2|Added elsewhere|-\n");
}

TEST_F(StoreManager, OptionTwoRemovesTheContainersStoreAndLogsFirst)
{
    start(false);
    ASSERT_TRUE(manager().transactionLogsURL());
    // Leftovers are planted in both places, the log directory and the directory the store file
    // will live in.
    auto logs = std::filesystem::path(*manager().transactionLogsURL());
    auto store = std::filesystem::path(iCloudPath()).parent_path();
    std::filesystem::create_directories(logs / "old-content" / "old-device");
    test::writeFile(logs / "old-content" / "old-device" / "0000000000000001.plist", "old");
    std::filesystem::create_directories(store);
    test::writeFile(store / "leftover.sqlite", "old");

    manager().useiCloudStoreWithOption(2);
    ASSERT_TRUE(waitFor(State::ICloud));
    EXPECT_FALSE(std::filesystem::exists(logs / "old-content"));
    EXPECT_FALSE(std::filesystem::exists(store / "leftover.sqlite"));
    // The new store lies in the directory that was cleared, so its presence shows that the removal
    // came before the store was added.
    EXPECT_TRUE(std::filesystem::exists(iCloudPath()));
}

TEST_F(StoreManager, OptionZeroKeepsWhatTheContainerHolds)
{
    start(false);
    auto logs = std::filesystem::path(*manager().transactionLogsURL());
    std::filesystem::create_directories(logs / "old-content");
    test::writeFile(logs / "old-content" / "note", "old");
    manager().useiCloudStoreWithOption(0);
    ASSERT_TRUE(waitFor(State::ICloud));
    EXPECT_TRUE(std::filesystem::exists(logs / "old-content" / "note"));
}

TEST_F(StoreManager, SigningOutFallsBackToTheLocalMirrorAsLastRebuilt)
{
    start(true);
    ASSERT_TRUE(waitFor(State::ICloud));
    addCourse("mirrored", "T1");
    // Rebuilds the local store from the ubiquitous one. The course added after the comparison is
    // therefore in the ubiquitous store only, which is how the end of the test tells the two
    // apart.
    manager().migrateICloudStore();
    EXPECT_EQ(dump(localPath()), dump(iCloudPath()));
    addCourse("after the mirror");

    writeDevicePlist(root, container, "");
    EXPECT_FALSE(manager().isICloudAvailable());
    // Takes effect at once: the state, the stored choice and the current store are checked without
    // running the environment.
    manager().useLocalStore();
    EXPECT_EQ(manager().state(), State::Local);
    EXPECT_FALSE(storedChoice());
    EXPECT_EQ(currentStorePath(), localPath());
    environment.runUntilIdle();
    auto context = app->context();
    EXPECT_TRUE(fetchOne(*context, "Course", "courseID", "mirrored"));
    EXPECT_FALSE(fetchOne(*context, "Course", "courseID", "after the mirror"));
}

TEST_F(StoreManager, RemovingADuplicateOfTheCurrentTimetableKeepsItCurrent)
{
    start(false);
    addCourse("C1", "T1");
    DataHandler::setCurrentTable(
        std::dynamic_pointer_cast<Veltrane>(fetchOne(*app->context(), "Veltrane", "tableID", "T1")));
    manager().useiCloudStoreWithOption(0);
    ASSERT_TRUE(waitFor(State::ICloud));
    // Off again and on again: the second copy into the ubiquitous store duplicates T1, and the
    // de-duplication on the storage queue deletes one copy.
    manager().migrateICloudStore();
    manager().useLocalStore();
    // Counting begins after the current table was set and the first switch is over, so only the
    // second switch can add to it.
    int changes = 0;
    ns::NotificationCenter::defaultCenter().addObserver(
        observer, [&](const ns::Notification&) { ++changes; }, VeltraneCurrentVeltraneDidChangeNotification);
    manager().useiCloudStoreWithOption(0);
    ASSERT_TRUE(waitFor(State::ICloud));
    // De-duplication may still be at work when the iCloud state is reached, so the queues are
    // emptied before the rows are counted.
    environment.runUntilIdle();
    EXPECT_EQ(sqlite(iCloudPath(), "SELECT count(*) FROM Veltrane"), "1\n");
    EXPECT_EQ(ns::UserDefaults::standardUserDefaults().stringForKey(VeltraneCurrentVeltraneIDKey), "T1");
    EXPECT_EQ(changes, 0);
}

TEST_F(StoreManager, TheChooserIsShownOnlyWhenICloudIsOffAndItIsNotShowingAlready)
{
    start(false);
    int shown = 0;
    bool showing = false;
    // The first callback shows the chooser, the second answers whether it is showing already.
    manager().setChooser([&] { ++shown; }, [&] { return showing; });
    manager().startUsingICloudStore();
    EXPECT_EQ(shown, 1);
    showing = true;
    manager().startUsingICloudStore();
    EXPECT_EQ(shown, 1);
    showing = false;
    manager().useiCloudStoreWithOption(1);
    ASSERT_TRUE(waitFor(State::ICloud));
    // Nothing is showing now, so the count can stay at 1 only because iCloud is on.
    manager().startUsingICloudStore();
    EXPECT_EQ(shown, 1);
}
