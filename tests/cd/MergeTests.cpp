#include "TestModel.h"

#include <gtest/gtest.h>

using namespace cdtest;

namespace {

// The changes of the next save of a context, as its did-save notification carries them.
struct SaveCapture {
    explicit SaveCapture(const std::shared_ptr<cd::Context>& context)
        : m_context(context)
    {
        m_token = context->addChangeObserver([this](const cd::SaveChanges& changes) { last = changes.userInfo(); });
    }
    ~SaveCapture() { m_context->removeChangeObserver(m_token); }

    ns::Dictionary last;

private:
    std::shared_ptr<cd::Context> m_context;
    size_t m_token;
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
        { "updated, no local change", cd::MergePolicy::MergeByPropertyObjectTrump, nullptr, nullptr, "Edited|Edited room", "Edited|Edited room" },
        { "updated, the name changed here", cd::MergePolicy::MergeByPropertyObjectTrump, "Main name", nullptr, "Main name|Edited room",
            "Main name|Edited room" },
        { "updated, both changed here", cd::MergePolicy::MergeByPropertyObjectTrump, "Main name", "Main room", "Main name|Main room",
            "Main name|Main room" },
        { "updated, the name changed here, no policy", cd::MergePolicy::Error, "Main name", nullptr, "Main name|Edited room", "Main name|Edited room" },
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
