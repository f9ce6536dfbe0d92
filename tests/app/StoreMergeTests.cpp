/*
 * Checks how saves in one object context reach the application's main context, and how the picture
 * store starts and recovers. Most merge tests save a class in the main context, let the pending
 * refresh run out, then attach a refresh counter and save again, often through an editor context
 * on the same coordinator. Two effects are kept apart: merging shows as soon as the save returns,
 * while the refresh notification arrives only when the environment runs until idle. The counter
 * must therefore be created after the setup has gone idle, or the setup's own refresh would be
 * counted.
 */
#include "AppTestSupport.h"

#include "app/UbiquityStoreSource.h"
#include "cd/Context.h"
#include "cd/Coordinator.h"
#include "cd/Model.h"
#include "model/ClassTime.h"
#include "model/CourseClass.h"
#include "model/DataHandler.h"
#include "model/Exam.h"
#include "model/TimetableModel.h"
#include "ns/NotificationCenter.h"
#include "ns/Sandbox.h"
#include "ns/String.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

// Both objects belong to the main context, and holding them lets a test see what a later merge did
// to these very instances.
struct Slot {
    std::shared_ptr<CourseClass> courseClass;
    std::shared_ptr<ClassTime> time;
};

// A weekly Wednesday class that started a week ago, saved in the main context, its status read.
Slot savedSlot(apptest::Device& device)
{
    auto context = device.delegate->managedObjectContext();
    auto time = DataHandler::newClassTimeOnDayOfWeek(3, ns::Date(30600), ns::Date(36000), context);
    auto courseClass = DataHandler::newClassWithClassTime(time, std::nullopt, context);
    courseClass->setStartDate(ns::Date(apptest::kWednesdayMorning - 7 * 86400));
    // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and so compiles
    // only in a function returning void.
    EXPECT_FALSE(context->save().isError());
    // Delivers the refresh this save queued, so that a counter created by the caller starts from
    // zero.
    device.environment.runUntilIdle();
    // The status is read before its validity is checked: the tests need a computed status in
    // place, so that a merge has something to make stale.
    EXPECT_EQ(time->status(), 0);
    EXPECT_TRUE(time->isStatusValid());
    return { courseClass, time };
}

// An editor shares the main context's coordinator and is registered with the delegate. Without the
// registration its saves would be neither merged nor announced, as the deregistration tests show.
std::shared_ptr<cd::Context> editorContext(apptest::Device& device)
{
    auto editor = cd::Context::create(cd::ConcurrencyType::Confinement);
    editor->setPersistentStoreCoordinator(device.delegate->persistentStoreCoordinator());
    device.delegate->registerNotificationWithContext(editor);
    return editor;
}

// Finds the same stored object in another context by its ID, giving that context's own instance.
// The result is null when the lookup fails or the object is not a T.
template <typename T>
std::shared_ptr<T> inContext(const std::shared_ptr<cd::Context>& context, const std::shared_ptr<T>& object)
{
    return std::dynamic_pointer_cast<T>(context->existingObjectWithID(object->objectID()).valueOr(nullptr));
}

} // namespace

TEST(StoreMerging, AMainContextSavePostsRefreshOnceOnALaterTurnAndMergesNothing)
{
    apptest::Device device;
    auto slot = savedSlot(device);
    apptest::RefreshCounter refresh;
    // The start moves from 7 days before the reference Wednesday to 14 days after it. The same
    // move makes the status stale when it comes from an editor, so a status that stays valid here
    // shows that no merge ran.
    slot.courseClass->setStartDate(ns::Date(apptest::kWednesdayMorning + 14 * 86400));
    ASSERT_FALSE(device.delegate->managedObjectContext()->save().isError());
    EXPECT_EQ(refresh.count, 0);
    // Nothing was merged, so the class time was not told that its class changed.
    EXPECT_TRUE(slot.time->isStatusValid());
    device.environment.runUntilIdle();
    EXPECT_EQ(refresh.count, 1);
    EXPECT_EQ(refresh.lastUserInfo.get(cd::UpdatedObjectsKey).count(), 1u);
}

TEST(StoreMerging, AnEditorSaveThatChangedAClassStartDateMarksItsTimeStale)
{
    apptest::Device device;
    auto slot = savedSlot(device);
    apptest::RefreshCounter refresh;
    auto editor = editorContext(device);
    auto edited = inContext(editor, slot.courseClass);
    ASSERT_TRUE(edited);
    edited->setStartDate(ns::Date(apptest::kWednesdayMorning + 14 * 86400));
    ASSERT_FALSE(editor->save().isError());

    // Validity has to be checked before status() is called below, since that call works the status
    // out afresh. The move takes it from 0, as read in the setup, to 2.
    EXPECT_FALSE(slot.time->isStatusValid());
    EXPECT_EQ(slot.courseClass->startDate(), ns::Date(apptest::kWednesdayMorning + 14 * 86400));
    EXPECT_EQ(slot.time->status(), 2);
    EXPECT_EQ(refresh.count, 0);
    device.environment.runUntilIdle();
    EXPECT_EQ(refresh.count, 1);
}

TEST(StoreMerging, AnEditorSaveThatOnlyInsertedAClassMarksNothing)
{
    apptest::Device device;
    auto slot = savedSlot(device);
    apptest::RefreshCounter refresh;
    auto editor = editorContext(device);
    auto time = DataHandler::newClassTimeOnDayOfWeek(1, ns::Date(30600), ns::Date(36000), editor);
    auto added = DataHandler::newClassWithClassTime(time, std::string("new"), editor);
    ASSERT_FALSE(editor->save().isError());
    EXPECT_TRUE(slot.time->isStatusValid());
    // The merge did happen, since the new class is now known to the main context; it just gave the
    // existing class time no reason to become stale.
    EXPECT_TRUE(device.delegate->managedObjectContext()->objectRegisteredForID(added->objectID()));
    device.environment.runUntilIdle();
    EXPECT_EQ(refresh.count, 1);
    // The two inserted objects are the class time and its class.
    EXPECT_EQ(refresh.lastUserInfo.get(cd::InsertedObjectsKey).count(), 2u);
}

TEST(StoreMerging, AContextOnAnotherCoordinatorIsNotMergedButStillRefreshes)
{
    apptest::Device device;
    auto main = device.delegate->managedObjectContext();
    auto exam = main->insertNew<Exam>("Exam");
    exam->setName("Before");
    ASSERT_FALSE(main->save().isError());
    device.environment.runUntilIdle();

    // A second coordinator opens the same file, so both contexts see the same rows while their
    // object graphs have nothing in common.
    auto coordinator = cd::Coordinator::create(TimetableModel::model());
    ASSERT_FALSE(coordinator->addSQLiteStore(device.storePath()).isError());
    auto other = cd::Context::create();
    other->setPersistentStoreCoordinator(coordinator);
    device.delegate->registerNotificationWithContext(other);
    apptest::RefreshCounter refresh;
    auto request = cd::FetchRequest::withEntityName("Exam");
    auto theirs = other->executeFetchRequest(request);
    ASSERT_FALSE(theirs.isError());
    ASSERT_EQ(theirs->size(), 1u);
    (*theirs)[0]->setValue("name", "After");
    ASSERT_FALSE(other->save().isError());
    EXPECT_EQ(exam->name(), "Before");
    device.environment.runUntilIdle();
    EXPECT_EQ(refresh.count, 1);
    // Checked again after the idle run, so that a merge put off to a later turn would be noticed
    // too.
    EXPECT_EQ(exam->name(), "Before");
}

TEST(StoreMerging, AnEditorIsNoLongerMergedAfterEveryObservationWasRemoved)
{
    apptest::Device device;
    auto slot = savedSlot(device);
    auto editor = editorContext(device);
    // Removes the editor's registration along with the main context's own, so the save below is
    // not announced at all.
    device.delegate->deregisterNotification();
    apptest::RefreshCounter refresh;
    auto edited = inContext(editor, slot.courseClass);
    edited->setStartDate(ns::Date(apptest::kWednesdayMorning + 14 * 86400));
    ASSERT_FALSE(editor->save().isError());
    device.environment.runUntilIdle();
    EXPECT_EQ(refresh.count, 0);
    EXPECT_TRUE(slot.time->isStatusValid());

    // Re-registered, the main context's own saves are announced again; the editor's are not.
    device.delegate->registerNotification();
    edited->setNote(std::string("x"));
    ASSERT_FALSE(editor->save().isError());
    device.environment.runUntilIdle();
    EXPECT_EQ(refresh.count, 0);
    // The counter still stands at 0 here, so the single refresh expected below can come only from
    // this main context save.
    DataHandler::addVeltraneWithName("Announced");
    device.environment.runUntilIdle();
    EXPECT_EQ(refresh.count, 1);
}

TEST(StoreMerging, DeregisteringOneEditorLeavesTheOthers)
{
    apptest::Device device;
    auto slot = savedSlot(device);
    auto first = editorContext(device);
    auto second = editorContext(device);
    device.delegate->deregisterNotificationWithContext(first);
    apptest::RefreshCounter refresh;
    inContext(first, slot.courseClass)->setWeeklyRepeat(3);
    ASSERT_FALSE(first->save().isError());
    device.environment.runUntilIdle();
    EXPECT_EQ(refresh.count, 0);
    // The class is first looked up in the second editor after the first has saved, so this edit
    // does not start from values read before that save.
    inContext(second, slot.courseClass)->setNote(std::string("second"));
    ASSERT_FALSE(second->save().isError());
    device.environment.runUntilIdle();
    EXPECT_EQ(refresh.count, 1);
}

namespace {
// Stands in for the store manager by handing out whatever coordinator the test put in the field,
// which is null until then.
class FakeStoreManager : public UbiquityStoreSource {
public:
    std::shared_ptr<cd::Coordinator> coordinator;
    std::shared_ptr<cd::Coordinator> persistentStoreCoordinator() override { return coordinator; }
};
} // namespace

TEST(StoreMerging, AfterRefetchTheNextUseBuildsANewContextOnTheManagersCoordinator)
{
    apptest::Device device;
    // Keeping this pointer to the end holds the old context alive, so the new one cannot reuse its
    // address and the inequality check below means something.
    auto before = DataHandler::applicationMainContext();
    ASSERT_TRUE(before);
    EXPECT_EQ(before->concurrencyType(), cd::ConcurrencyType::Confinement);
    EXPECT_EQ(before->mergePolicy(), cd::MergePolicy::Error);

    auto manager = std::make_shared<FakeStoreManager>();
    manager->coordinator = cd::Coordinator::create(TimetableModel::model());
    ASSERT_FALSE(manager->coordinator->addSQLiteStore((device.root / "switched.sqlite").string()).isError());
    device.delegate->setUbiquityStoreManager(manager);

    apptest::RefreshCounter refresh;
    ns::NotificationCenter::defaultCenter().post(RefetchAllDatabaseDataNotification, {}, { { "reason", "switch" } });
    // No idle run comes before this check: a refetch request is passed on as a refresh during the
    // post itself, with its user info intact.
    EXPECT_EQ(refresh.count, 1);
    EXPECT_EQ(refresh.lastUserInfo.get("reason").string(), "switch");
    auto after = DataHandler::applicationMainContext();
    ASSERT_TRUE(after);
    EXPECT_NE(after, before);
    EXPECT_EQ(after->persistentStoreCoordinator(), manager->coordinator);
    EXPECT_EQ(after->concurrencyType(), cd::ConcurrencyType::MainQueue);
    EXPECT_EQ(after->mergePolicy(), cd::MergePolicy::MergeByPropertyObjectTrump);
    DataHandler::addVeltraneWithName("On the switched store");
    // The row is read back with the sqlite3 program, which shows that it reached the switched file
    // and not just the context.
    auto count = test::run({ "sqlite3", (device.root / "switched.sqlite").string(), "SELECT tableName FROM Veltrane" });
    EXPECT_EQ(count.out, "On the switched store\n");
}

TEST(ImageStore, AnUnreadableStoreIsDeletedWithItsSidecarFiles)
{
    apptest::Device device;
    auto& delegate = device.delegate;
    auto path = delegate->imageStorePath();
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    for (auto* suffix : { "", "-wal", "-shm", "-journal" })
        test::writeFile(path + suffix, "this is not an SQLite database, nor its log");

    // The context opens the store on its own queue, first of all it is given.
    auto context = delegate->sharedImageManagedObjectContext();
    ASSERT_TRUE(context);
    context->performAndWait([&] {
        auto coordinator = context->persistentStoreCoordinator();
        // A failing ASSERT leaves only this block, not the test, but that is enough to keep the
        // lines below from using a null coordinator.
        ASSERT_TRUE(coordinator);
        EXPECT_EQ(coordinator, delegate->sharedImageStoreCoordinator());
        // The coordinator exists but has no store after the failed opening, which is why the save
        // below must report an error.
        EXPECT_TRUE(coordinator->stores().empty());
        for (auto* suffix : { "", "-wal", "-shm", "-journal" })
            EXPECT_FALSE(std::filesystem::exists(path + suffix)) << suffix;
        context->insertNewObject("Image")->setValue("imageURL", "http://example.invalid/a.png");
        EXPECT_TRUE(context->save().isError());
    });

    // The next start makes a fresh file.
    auto next = cd::Coordinator::create(cd::Model::named("Image"));
    EXPECT_FALSE(next->addSQLiteStore(path).isError());
}

TEST(ImageStore, TheImageStoreIsAFileOfItsOwnInCaches)
{
    apptest::Device device;
    ASSERT_TRUE(device.delegate->sharedImageObjectModel());
    auto context = device.delegate->sharedImageManagedObjectContext();
    ASSERT_TRUE(context);
    EXPECT_EQ(context->concurrencyType(), cd::ConcurrencyType::PrivateQueue);
    // A private queue context is used through its own queue; the call waits for the block, so the
    // file is written before it is queried.
    context->performAndWait([&] {
        auto image = context->insertNewObject("Image");
        image->setValue("imageURL", ns::Value("http://img.invalid/a.png"));
        ASSERT_FALSE(context->save().isError());
    });
    auto path = device.delegate->imageStorePath();
    EXPECT_NE(path.find("/Library/Caches/Image.sqlite"), std::string::npos) << path;
    // The sqlite_master table holds the SQL that created each table, so this looks for the
    // attribute in the schema, not in the saved row.
    auto rows = test::run({ "sqlite3", path, "SELECT count(*) FROM sqlite_master WHERE sql LIKE '%imageURL%'" });
    EXPECT_NE(rows.out, "0\n") << rows.err;
}
