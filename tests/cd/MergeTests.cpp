#include "TestModel.h"

#include "ns/NotificationCenter.h"
#include "support/TestEnvironment.h"

#include "cd/FetchedResultsController.h"

#include <gtest/gtest.h>
#include <thread>

using namespace cdtest;

namespace {

// The user info of a context's did-save notifications, as the default centre delivers them.
struct SaveCapture {
    explicit SaveCapture(const std::shared_ptr<cd::Context>& context)
    {
        m_observer = ns::NotificationCenter::defaultCenter().addObserver(
            cd::ContextDidSaveNotification, context.get(), nullptr, [this](const ns::Notification& notification) {
                last = notification.userInfo;
                ++count;
                thread = std::this_thread::get_id();
            });
    }

    ns::Dictionary last;
    int count { 0 };
    std::thread::id thread;

private:
    ns::NotificationObserver m_observer;
};

cd::ManagedObjectPtr insertExam(cd::Context& context, const char* name, const char* place = nullptr)
{
    auto exam = context.insertNewObject("Exam");
    exam->setValue("name", name);
    if (place)
        exam->setValue("place", place);
    return exam;
}

cd::ManagedObjectPtr inContext(cd::Context& context, const cd::ManagedObjectPtr& object)
{
    return context.existingObjectWithID(object->objectID()).valueOr(nullptr);
}

} // namespace

// What a main context sees after merging an editor context's save.
TEST(Merge, AnEditorsSaveMergedIntoTheMainContext)
{
    struct Case {
        const char* name;
        cd::MergePolicy mainPolicy;
        // The main context's own unsaved changes before the merge (null: none).
        const char* mainName;
        const char* mainPlace;
        // name|place of the main context's object after the merge, and in the store after its save.
        const char* merged;
        const char* stored;
    } cases[] = {
        { "updated, no local change", cd::MergePolicy::MergeByPropertyObjectTrump, nullptr, nullptr,
            "Edited|Edited room", "Edited|Edited room" },
        { "updated, the name changed here", cd::MergePolicy::MergeByPropertyObjectTrump, "Main name", nullptr,
            "Main name|Edited room", "Main name|Edited room" },
        { "updated, both changed here", cd::MergePolicy::MergeByPropertyObjectTrump, "Main name", "Main room",
            "Main name|Main room", "Main name|Main room" },
        { "updated, the name changed here, no policy", cd::MergePolicy::Error, "Main name", nullptr,
            "Main name|Edited room", "Main name|Edited room" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stack stack;
        auto main = stack.context;
        main->setMergePolicy(c.mainPolicy);
        auto kept = insertExam(*main, "Original", "Room 1");
        auto doomed = insertExam(*main, "Doomed");
        ASSERT_FALSE(main->save().isError());
        if (c.mainName)
            kept->setValue("name", c.mainName);
        if (c.mainPlace)
            kept->setValue("place", c.mainPlace);

        auto editor = stack.newContext();
        auto edited = inContext(*editor, kept);
        edited->setValue("name", "Edited");
        edited->setValue("place", "Edited room");
        editor->deleteObject(inContext(*editor, doomed));
        auto added = insertExam(*editor, "Added");
        SaveCapture capture(editor);
        ASSERT_FALSE(editor->save().isError());
        EXPECT_EQ(capture.last.get(cd::UpdatedObjectsKey).count(), 1u);
        EXPECT_EQ(capture.last.get(cd::InsertedObjectsKey).count(), 1u);
        EXPECT_EQ(capture.last.get(cd::DeletedObjectsKey).count(), 1u);

        main->mergeChangesFromContextDidSave(capture.last);
        // Updated: the saved values come in, the main context's own changes stay.
        EXPECT_EQ(kept->stringValue("name") + "|" + kept->stringValue("place"), c.merged);
        EXPECT_EQ(kept->hasChanges(), c.mainName || c.mainPlace);
        // Deleted: gone from the main context.
        EXPECT_EQ(doomed->managedObjectContext(), nullptr);
        EXPECT_EQ(main->objectRegisteredForID(doomed->objectID()), nullptr);
        // Inserted: known to the main context and fetched there.
        auto registered = main->objectRegisteredForID(added->objectID());
        ASSERT_TRUE(registered);
        EXPECT_EQ(registered->stringValue("name"), "Added");
        auto request = cd::FetchRequest::withEntityName("Exam");
        request.sortDescriptors = { { "place" } };
        auto exams = main->executeFetchRequest(request).value();
        ASSERT_EQ(exams.size(), 2u);
        EXPECT_EQ(exams[0], registered);
        EXPECT_EQ(exams[1], kept);

        // The merge brought the main context up to date: its own save is no conflict, whatever
        // the policy.
        auto saved = main->save();
        ASSERT_FALSE(saved.isError()) << saved.error().localizedDescription();
        EXPECT_EQ(sqlite(stack.storePath(), "SELECT name || '|' || coalesce(place, '') FROM Exam ORDER BY place"),
            std::string("Added|\n") + c.stored + "\n");
    }
}

TEST(Merge, ConflictingChangesWithoutAMergeFollowThePolicy)
{
    Stack stack;
    auto main = stack.context;
    main->setMergePolicy(cd::MergePolicy::MergeByPropertyObjectTrump);
    auto exam = insertExam(*main, "Original", "Room 1");
    ASSERT_FALSE(main->save().isError());
    exam->setValue("name", "Main name");

    auto editor = stack.newContext();
    auto edited = inContext(*editor, exam);
    edited->setValue("name", "Editor name");
    edited->setValue("place", "Editor room");
    ASSERT_FALSE(editor->save().isError());
    // Not merged: the main context's save meets a newer row; its name wins, the place is the store's.
    ASSERT_FALSE(main->save().isError());
    EXPECT_EQ(exam->stringValue("place"), "Editor room");
    EXPECT_EQ(sqlite(stack.storePath(), "SELECT name || '|' || place FROM Exam"), "Main name|Editor room\n");
}

TEST(Merge, ASaveOfAnotherCoordinatorIsNotMerged)
{
    Stack stack;
    auto main = stack.context;
    auto exam = insertExam(*main, "Original");
    ASSERT_FALSE(main->save().isError());

    // The same file through another coordinator (as the store manager's second coordinator does).
    auto otherCoordinator = cd::Coordinator::create(stack.model);
    ASSERT_TRUE(otherCoordinator->addSQLiteStore(stack.storePath()).hasValue());
    auto other = cd::Context::create();
    other->setPersistentStoreCoordinator(otherCoordinator);
    auto request = cd::FetchRequest::withEntityName("Exam");
    auto theirs = other->executeFetchRequest(request).value().front();
    theirs->setValue("name", "Other coordinator");
    insertExam(*other, "Inserted elsewhere");
    SaveCapture capture(other);
    ASSERT_FALSE(other->save().isError());

    main->mergeChangesFromContextDidSave(capture.last);
    EXPECT_EQ(exam->stringValue("name"), "Original");
    EXPECT_EQ(main->registeredObjects().size(), 1u);
    // A fetch still reads the store as it is.
    EXPECT_EQ(main->countForFetchRequest(request).valueOr(0), 2u);
}

TEST(Merge, DidSaveIsPostedSynchronouslyOnTheSavingThread)
{
    Stack stack;
    auto editor = stack.newContext(cd::ConcurrencyType::PrivateQueue);
    SaveCapture capture(editor);
    SaveCapture mainCapture(stack.context);
    std::thread::id savingThread;
    int seenInsideSave = -1;
    editor->performAndWait([&] {
        savingThread = std::this_thread::get_id();
        insertExam(*editor, "Queued");
        EXPECT_FALSE(editor->save().isError());
        seenInsideSave = capture.count; // posted before save() returned
        EXPECT_FALSE(editor->save().isError()); // nothing to save: nothing posted
    });
    EXPECT_EQ(seenInsideSave, 1);
    EXPECT_EQ(capture.count, 1);
    EXPECT_EQ(capture.thread, savingThread);
    EXPECT_NE(capture.thread, std::this_thread::get_id());
    EXPECT_EQ(mainCapture.count, 0); // observers of one context hear only that context
    auto inserted = capture.last.get(cd::InsertedObjectsKey).array();
    ASSERT_EQ(inserted.size(), 1u);
    EXPECT_FALSE(inserted[0].objectAs<cd::ManagedObject>()->objectID().isTemporaryID());
}

// The application's arrangement: a main-queue context on the main thread, editors on private
// queues whose saves are merged into it through the main queue.
TEST(Merge, EditorsOnPrivateQueuesAreMergedIntoTheMainQueueContext)
{
    ns::TestEnvironment environment;
    Stack stack;
    auto main = stack.newContext(cd::ConcurrencyType::MainQueue);
    main->setMergePolicy(cd::MergePolicy::MergeByPropertyObjectTrump);
    auto exam = insertExam(*main, "Before");
    ASSERT_FALSE(main->save().isError());
    auto request = cd::FetchRequest::withEntityName("Exam");
    request.sortDescriptors = { { "name" } };
    auto controller = std::make_unique<cd::FetchedResultsController>(request, main);
    int contentChanges = 0;
    controller->setDidChangeContent([&] { ++contentChanges; });
    ASSERT_FALSE(controller->performFetch().isError());

    auto editor = stack.newContext(cd::ConcurrencyType::PrivateQueue);
    int merges = 0;
    auto observer = ns::NotificationCenter::defaultCenter().addObserver(
        cd::ContextDidSaveNotification, editor.get(), nullptr, [&](const ns::Notification& notification) {
            auto userInfo = notification.userInfo;
            main->perform([&, userInfo] {
                main->mergeChangesFromContextDidSave(userInfo);
                ++merges;
            });
        });
    editor->perform([&] {
        auto mine = editor->existingObjectWithID(exam->objectID()).value();
        mine->setValue("name", "After");
        insertExam(*editor, "New");
        EXPECT_FALSE(editor->save().isError());
    });
    ASSERT_TRUE(environment.runUntil([&] { return merges == 1; }));
    EXPECT_EQ(exam->stringValue("name"), "After");
    EXPECT_EQ(contentChanges, 1);
    ASSERT_EQ(controller->fetchedObjects().size(), 2u);
    EXPECT_EQ(controller->fetchedObjects()[0], exam);
    EXPECT_EQ(controller->fetchedObjects()[1]->stringValue("name"), "New");

    // perform on the main queue waits for a later turn, even on the main thread.
    bool ran = false;
    main->perform([&] { ran = true; });
    EXPECT_FALSE(ran);
    environment.runUntilIdle();
    EXPECT_TRUE(ran);
    // performAndWait on the main thread runs at once.
    bool inline_ = false;
    main->performAndWait([&] { inline_ = main->isOnOwnQueue(); });
    EXPECT_TRUE(inline_);
}
