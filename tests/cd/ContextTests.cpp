/*
 * Drives a managed object context against real SQLite stores and checks the outcome twice: through
 * the objects in memory, and by querying the database file itself. The usual path is to build
 * objects with insert or saveGraph on a fresh Stack, change or save them, then read the file with
 * sqlite or count. A second context over the same coordinator stands in for another user of the
 * store, which is how loading, refreshing, merging and conflicts come into play. An object belongs
 * to one context, so tests cross over by object ID and never by handing a pointer to the other
 * context.
 */
#include "TestModel.h"

#include "cd/Errors.h"
#include "cd/SQLiteStore.h"
#include "ns/NotificationCenter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using namespace cdtest;

namespace {

// Builds an object from its entity description alone, so it has no context and a null object ID
// until insertObject takes it in. The entity lookup is dereferenced at once, so the name has to
// exist in the model.
cd::ManagedObjectPtr make(
    const cd::Model& model, const char* entity, std::initializer_list<std::pair<const char*, ns::Value>> values)
{
    auto object = cd::ManagedObject::create(*model.entity(entity));
    for (auto& [key, value] : values)
        object->setValue(key, value);
    return object;
}

// Registers the object with the context first and sets its values afterwards, so it counts as a
// pending insertion from the start and is written by the next save.
cd::ManagedObjectPtr insert(
    cd::Context& context, const char* entity, std::initializer_list<std::pair<const char*, ns::Value>> values)
{
    auto object = context.insertNewObject(entity);
    for (auto& [key, value] : values)
        object->setValue(key, value);
    return object;
}

// A timetable with one course of two classes, each with its time, saved.
struct Graph {
    // These all belong to the context of the stack given to saveGraph. To look at one from another
    // context, pass its objectID and use the object that context answers.
    cd::ManagedObjectPtr table, course, classA, classB, timeA, timeB, photo;
};

// On return the objects are saved, so tests can go on from a context without pending changes. The
// check is an EXPECT because gtest's ASSERT macros return without a value and so don't compile in
// a function that returns something.
Graph saveGraph(Stack& stack)
{
    auto& context = *stack.context;
    Graph g;
    g.table = insert(context, "Veltrane", { { "tableID", "T" } });
    g.course = insert(context, "Course", { { "name", "Algebra" } });
    g.classA = insert(context, "CourseClass", { { "classID", "A" } });
    g.classB = insert(context, "CourseClass", { { "classID", "B" } });
    g.timeA = insert(context, "ClassTime", { { "timeID", "tA" }, { "dayOfWeek", 1 } });
    g.timeB = insert(context, "ClassTime", { { "timeID", "tB" }, { "dayOfWeek", 3 } });
    g.photo = insert(context, "Photo", { { "photoID", "P" } });
    // Each link is set from one end only, and the ends vary: class A joins through its own to-one,
    // class B through the course's to-many, time A from the class, time B from the time. The graph
    // is complete only if the context fills in the opposite ends.
    g.course->setObject("veltrane", g.table);
    g.classA->setObject("course", g.course);
    g.course->addObject("courseClasses", g.classB);
    g.classA->setObject("time", g.timeA);
    g.timeB->setObject("courseClass", g.classB);
    g.photo->addObject("course", g.course);
    auto saved = context.save();
    EXPECT_FALSE(saved.isError()) << saved.error().localizedDescription();
    return g;
}

// Answers the text printed by the query, newline included, so an empty table gives "0\n" and
// several counts can be joined into one string to compare.
std::string count(const Stack& stack, const char* table)
{
    return sqlite(stack.storePath(), std::string("SELECT count(*) FROM ") + table);
}

} // namespace

TEST(Context, InversesFollowEveryChangeOfARelationship)
{
    Stack stack;
    auto g = saveGraph(stack);
    // From here the links are read from the ends that saveGraph did not set.
    EXPECT_EQ(g.table->objects("courses"), std::vector<cd::ManagedObjectPtr>({ g.course }));
    EXPECT_EQ(g.course->countOf("courseClasses"), 2u);
    EXPECT_EQ(g.classB->object("course"), g.course);
    EXPECT_EQ(g.timeA->object("courseClass"), g.classA);
    EXPECT_EQ(g.course->objects("photos"), std::vector<cd::ManagedObjectPtr>({ g.photo }));

    // One-to-one: giving class A's time to class B takes it from A and B's old time loses its class.
    g.classB->setObject("time", g.timeA);
    EXPECT_EQ(g.classA->object("time"), nullptr);
    EXPECT_EQ(g.timeA->object("courseClass"), g.classB);
    EXPECT_EQ(g.timeB->object("courseClass"), nullptr);
    // Moving a class to another course through the to-many side.
    auto other = insert(*stack.context, "Course", { { "name", "Other" } });
    other->addObject("courseClasses", g.classA);
    EXPECT_EQ(g.classA->object("course"), other);
    EXPECT_EQ(g.course->objects("courseClasses"), std::vector<cd::ManagedObjectPtr>({ g.classB }));
    ASSERT_FALSE(stack.context->save().isError());
    // Both columns of the one-to-one are stored, time on the class and courseClass on the time,
    // and the subquery follows the second one back. Class A has lost its time, so its last two
    // fields print empty; class B has tA, and tA points back at B.
    EXPECT_EQ(sqlite(stack.storePath(),
                  "SELECT cc.classID, c.name, t.timeID, (SELECT classID FROM CourseClass WHERE _pk = t.courseClass) "
                  "FROM CourseClass cc JOIN Course c ON c._pk = cc.course LEFT JOIN ClassTime t ON t._pk = cc.time "
                  "ORDER BY cc.classID"),
        "A|Other||\nB|Algebra|tA|B\n");

    // A new context reads the same graph back from the store.
    auto fresh = stack.newContext();
    auto course = fresh->objectWithID(g.course->objectID());
    ASSERT_TRUE(course);
    // Looking an object up by ID does not read its row; the first access to a value or
    // relationship does that.
    EXPECT_TRUE(course->isFault());
    auto classes = course->objects("courseClasses");
    ASSERT_EQ(classes.size(), 1u);
    // Class B alone is left, since class A went to the other course before the save, and the key
    // path goes on through B to the time it took over.
    EXPECT_EQ(classes[0]->stringValue("classID"), "B");
    EXPECT_EQ(classes[0]->valueForKeyPath("time.timeID"), ns::Value("tA"));
    EXPECT_EQ(course->valueForKeyPath("veltrane.tableID"), ns::Value("T"));
    EXPECT_EQ(course->objects("photos").size(), 1u);
}

TEST(Context, LargeToManyRelationshipsKeepTheirOrderThroughAddsAndRemovals)
{
    Stack stack;
    auto& context = *stack.context;
    auto course = insert(context, "Course", { { "name", "Big" } });
    std::vector<cd::ManagedObjectPtr> classes;
    for (int i = 0; i < 300; ++i) {
        // The class is given its ID before it is linked, so the order of the relationship can
        // later be compared as a list of names k0, k1, k2 and so on.
        classes.push_back(insert(context, "CourseClass", { { "classID", "k" + std::to_string(i) } }));
        course->addObject("courseClasses", classes.back());
    }
    course->addObject("courseClasses", classes[7]); // already there: no change
    // Two classes of every three leave, by either end of the relationship.
    for (int i = 0; i < 300; ++i) {
        // Indexes 1, 4, 7 up to 298 stay, which makes 100 classes. The other 200 leave: odd ones
        // such as 3 are removed by the course, even ones such as 0 and 2 clear their own link.
        if (i % 3 == 1)
            continue;
        if (i % 2)
            course->removeObject("courseClasses", classes[size_t(i)]);
        else
            classes[size_t(i)]->setObject("course", nullptr);
    }
    classes[0]->setObject("course", course); // and one comes back, at the end
    // The expected list is the 100 survivors in their original order, then k0, so 101 names. Class
    // 7 is one of the survivors, so had the repeated add above appended or moved it, the
    // comparison would fail.
    std::vector<std::string> expected;
    for (int i = 0; i < 300; ++i) {
        if (i % 3 == 1)
            expected.push_back("k" + std::to_string(i));
    }
    expected.push_back("k0");
    auto names = [](const std::vector<cd::ManagedObjectPtr>& objects) {
        std::vector<std::string> out;
        for (auto& object : objects)
            out.push_back(object->stringValue("classID"));
        return out;
    };
    EXPECT_EQ(names(course->objects("courseClasses")), expected);
    EXPECT_EQ(course->countOf("courseClasses"), expected.size());
    EXPECT_EQ(classes[3]->object("course"), nullptr);
    EXPECT_EQ(classes[4]->object("course"), course);

    ASSERT_FALSE(context.save().isError());
    // The link is stored as the course column of the class row, so classes that left the course
    // still have rows, with a null there.
    EXPECT_EQ(sqlite(stack.storePath(), "SELECT count(*) FROM CourseClass WHERE course IS NOT NULL"),
        std::to_string(expected.size()) + "\n");
    auto fresh = stack.newContext();
    auto loaded = fresh->existingObjectWithID(course->objectID());
    ASSERT_TRUE(loaded.hasValue());
    // From the store only the number of members is compared; the order is checked in memory above.
    EXPECT_EQ(loaded.value()->countOf("courseClasses"), expected.size());
}

TEST(Context, ObjectsMadeWithoutAContextAreInsertedLaterWithTheirLinks)
{
    Stack stack;
    auto& model = *stack.model;
    // A decoded graph: timetable -> course -> class -> time, built outside any context.
    auto table = make(model, "Veltrane", { { "tableID", "imported" } });
    auto course = make(model, "Course", { { "courseID", "c1" }, { "name", "Imported" } });
    auto courseClass = make(model, "CourseClass", { { "classID", "k1" } });
    auto time = make(model, "ClassTime", { { "timeID", "t1" }, { "dayOfWeek", 5 } });
    // Linking works without a context too: setting the to-many side also sets the inverse, which
    // is why the course already answers its table below.
    table->setObjects("courses", { course });
    course->setObjects("courseClasses", { courseClass });
    courseClass->setObject("time", time);
    EXPECT_EQ(course->object("veltrane"), table);
    EXPECT_EQ(table->managedObjectContext(), nullptr);
    // Not even a temporary ID is given out before insertion.
    EXPECT_TRUE(table->objectID().isNull());

    auto& context = *stack.context;
    // Inserting an object does not bring in the ones it is linked to, so each object of the graph
    // has to be inserted by itself.
    context.insertObject(table);
    context.insertObject(course);
    context.insertObject(courseClass);
    // The time is still outside: the save refuses to leave a dangling link and writes nothing.
    auto saved = context.save();
    ASSERT_TRUE(saved.isError());
    EXPECT_EQ(saved.error().code(), cd::kManagedObjectReferentialIntegrityError);
    // The table itself had no dangling link, yet it isn't written either: one unresolved link
    // stops the whole save.
    EXPECT_EQ(count(stack, "Veltrane"), "0\n");

    context.insertObject(time);
    // The counter shows that the insertion hook ran once, although the object was created long
    // before. The cast relies on the model creating ClassTime instances for this entity.
    EXPECT_EQ(std::static_pointer_cast<ClassTime>(time)->inserts, 1);
    // The three objects from the refused save are still pending, so this save writes them together
    // with the time.
    ASSERT_FALSE(context.save().isError());
    EXPECT_FALSE(time->objectID().isTemporaryID());
    // The joins start at the time and climb through the stored foreign keys, so a single missing
    // link would leave the result empty.
    EXPECT_EQ(sqlite(stack.storePath(),
                  "SELECT v.tableID, c.name, k.classID, t.timeID, t.dayOfWeek FROM ClassTime t "
                  "JOIN CourseClass k ON k._pk = t.courseClass JOIN Course c ON c._pk = k.course JOIN Veltrane v ON "
                  "v._pk = c.veltrane"),
        "imported|Imported|k1|t1|5\n");
}

TEST(Context, DeletionCallsPrepareForDeletionThenAppliesTheDeleteRules)
{
    Stack stack;
    auto g = saveGraph(stack);
    // The log is shared and keeps growing, so it is emptied here to let the comparison below see
    // the entries of this deletion alone.
    hookLog().clear();
    stack.context->deleteObject(g.course);
    // The hook ran while the course still had its classes; then the cascade took them.
    EXPECT_EQ(hookLog(), std::vector<std::string>({ "prepareForDeletion Course Algebra classes=2" }));
    // The delete rules take effect at the deletion itself; no save has happened yet.
    EXPECT_TRUE(g.course->isDeleted());
    EXPECT_TRUE(g.classA->isDeleted());
    EXPECT_TRUE(g.timeB->isDeleted());
    // Nullify: the timetable and the photo let go of the course.
    EXPECT_TRUE(g.table->objects("courses").empty());
    EXPECT_TRUE(g.photo->objects("course").empty());
    EXPECT_FALSE(g.table->isDeleted());
    auto deleted = stack.context->deletedObjects();
    // The course, its two classes and their two times.
    EXPECT_EQ(deleted.size(), 5u);
    ASSERT_FALSE(stack.context->save().isError());
    // Course_photos holds the pairs linking courses and photos. Its row has to go as well, though
    // neither the photo nor any class owns it.
    EXPECT_EQ(count(stack, "Course") + count(stack, "CourseClass") + count(stack, "ClassTime")
            + count(stack, "Course_photos"),
        "0\n0\n0\n0\n");
    EXPECT_EQ(count(stack, "Veltrane") + count(stack, "Photo"), "1\n1\n");
    // Once a deletion is saved, the object no longer belongs to a context, although this pointer
    // keeps it alive.
    EXPECT_EQ(g.course->managedObjectContext(), nullptr);

    // A timetable deleted with courses left: nullify leaves the courses without a timetable.
    auto course = insert(*stack.context, "Course", { { "name", "Kept" } });
    course->setObject("veltrane", g.table);
    ASSERT_FALSE(stack.context->save().isError());
    stack.context->deleteObject(g.table);
    // The log was not cleared again, so only its last entry is compared. It counts one course,
    // which shows that the hook ran before nullify cut the link.
    EXPECT_EQ(hookLog().back(), "prepareForDeletion Veltrane T courses=1");
    ASSERT_FALSE(stack.context->save().isError());
    EXPECT_EQ(sqlite(stack.storePath(), "SELECT name, veltrane IS NULL FROM Course"), "Kept|1\n");
}

TEST(Context, DeletingAnUnsavedObjectForgetsIt)
{
    Stack stack;
    auto exam = insert(*stack.context, "Exam", { { "name", "draft" } });
    EXPECT_TRUE(stack.context->hasChanges());
    stack.context->deleteObject(exam);
    // Insertion and deletion cancel out. There is no row to remove, so nothing remains pending and
    // the save below has nothing to write.
    EXPECT_FALSE(stack.context->hasChanges());
    EXPECT_EQ(exam->managedObjectContext(), nullptr);
    ASSERT_FALSE(stack.context->save().isError());
    EXPECT_EQ(count(stack, "Exam"), "0\n");
}

TEST(Context, ChangesAreTrackedUntilSavedOrReset)
{
    Stack stack;
    auto& context = *stack.context;
    EXPECT_FALSE(context.hasChanges());
    auto exam = insert(context, "Exam", { { "name", "Physics" }, { "topMost", 1 } });
    // The value went in as the integer 1 and is converted when set, so it reads back as a boolean
    // even before a save.
    EXPECT_EQ(exam->value("topMost"), ns::Value(true)); // brought to the attribute's type
    EXPECT_TRUE(context.hasChanges());
    EXPECT_EQ(context.insertedObjects().size(), 1u);
    ASSERT_FALSE(context.save().isError());
    EXPECT_FALSE(context.hasChanges());
    EXPECT_FALSE(exam->isInserted());

    exam->setValue("name", "Physics"); // the same value is no change
    EXPECT_FALSE(context.hasChanges());
    exam->setValue("place", "Hall 2");
    EXPECT_TRUE(exam->isUpdated());
    // Only the key that really changed is listed; setting the same name again left no trace.
    EXPECT_EQ(exam->changedValues().keys(), std::vector<std::string>({ "place" }));
    EXPECT_EQ(context.updatedObjects().size(), 1u);

    // Reset forgets everything, unsaved changes included.
    insert(context, "Exam", { { "name", "Unsaved" } });
    context.reset();
    EXPECT_FALSE(context.hasChanges());
    EXPECT_TRUE(context.registeredObjects().empty());
    EXPECT_EQ(exam->managedObjectContext(), nullptr);
    // With everything forgotten, saving is still allowed and does nothing.
    EXPECT_FALSE(context.save().isError());
    // Place is null in the file because "Hall 2" was set after the only save that wrote this exam
    // and was dropped by the reset.
    EXPECT_EQ(sqlite(stack.storePath(), "SELECT name, place IS NULL FROM Exam"), "Physics|1\n");
}

TEST(Context, WrongValuesAndMissingRequiredValuesFailValidation)
{
    // Declared first, so it is destroyed last, after the coordinator and context that use the file
    // inside it.
    test::TempDir dir;
    auto model = cd::Model::create("Strict");
    model->addEntity("Note")
        .addAttribute("text", cd::AttributeType::String, { .optional = false })
        .addAttribute("count", cd::AttributeType::Integer);
    // The model has to be finished before the coordinator is built on it.
    ASSERT_FALSE(model->finish().isError());
    auto coordinator = cd::Coordinator::create(model);
    ASSERT_TRUE(coordinator->addSQLiteStore((dir / "s.sqlite").string()).hasValue());
    auto context = cd::Context::create();
    context->setPersistentStoreCoordinator(coordinator);
    // Neither attribute is set. Only text is declared mandatory, so that is what the first save
    // complains about.
    auto note = context->insertNewObject("Note");
    auto saved = context->save();
    ASSERT_TRUE(saved.isError());
    EXPECT_EQ(saved.error().code(), cd::kValidationMissingMandatoryPropertyError);
    note->setValue("text", "t");
    // Setting a value of the wrong kind is accepted silently; it is the save that reports it. The
    // note stays pending after each failure, so correcting the value is enough to try again.
    note->setValue("count", "twelve");
    saved = context->save();
    ASSERT_TRUE(saved.isError());
    EXPECT_EQ(saved.error().code(), cd::kValidationError);
    // A number that isn't whole passes and is cut, not rounded: 12.9 is stored as the integer 12.
    note->setValue("count", 12.9);
    ASSERT_FALSE(context->save().isError());
    EXPECT_EQ(sqlite((dir / "s.sqlite").string(), "SELECT text, count, typeof(count) FROM Note"), "t|12|integer\n");
}

TEST(Context, RefreshTurnsAnObjectIntoAFaultAndLoadingWakesItAgain)
{
    Stack stack;
    auto g = saveGraph(stack);
    auto fresh = stack.newContext();
    // The cast gives access to the counters and the statusValid flag of the ClassTime class, which
    // record when its hooks run.
    auto time = std::dynamic_pointer_cast<ClassTime>(fresh->objectWithID(g.timeA->objectID()));
    ASSERT_TRUE(time);
    EXPECT_TRUE(time->isFault());
    EXPECT_EQ(time->fetches, 0);
    // This read wakes the fault, so the fetch counter goes from 0 to 1, and the 1 is the day that
    // saveGraph stored.
    EXPECT_EQ(time->integerValue("dayOfWeek"), 1);
    EXPECT_EQ(time->fetches, 1);
    // Set by hand so that the check further down can tell that turning into a fault clears it.
    time->statusValid = true;

    time->setValue("dayOfWeek", 4);
    ASSERT_FALSE(fresh->refreshObject(time, false).isError());
    EXPECT_TRUE(time->isFault());
    EXPECT_EQ(time->faults, 1);
    EXPECT_FALSE(time->statusValid);
    EXPECT_FALSE(fresh->hasChanges());
    EXPECT_EQ(time->integerValue("dayOfWeek"), 1); // the change is gone
    // The read just above had to load the row again, which makes the second fetch.
    EXPECT_EQ(time->fetches, 2);

    // With mergeChanges the store's values come in and the local change stays.
    time->setValue("dayOfWeek", 6);
    // The other context changes a different attribute from the one changed here, so the merge can
    // keep both: day 6 from memory and beginAt from the store.
    g.timeA->setValue("beginAt", day(0, 9));
    ASSERT_FALSE(stack.context->save().isError());
    ASSERT_FALSE(fresh->refreshObject(time, true).isError());
    // Unlike a refresh without merging, this one leaves the object loaded, and its local change is
    // still waiting to be saved.
    EXPECT_FALSE(time->isFault());
    EXPECT_EQ(time->integerValue("dayOfWeek"), 6);
    EXPECT_EQ(time->dateValue("beginAt"), day(0, 9));
    EXPECT_TRUE(fresh->hasChanges());
}

TEST(Context, ObjectsAreFoundByIDAndByURIInOtherContexts)
{
    Stack stack;
    auto exam = insert(*stack.context, "Exam", { { "name", "Chemistry" } });
    // Kept as a copy of the ID from before the save, to show that a temporary ID means something
    // only in the context that gave it out: other contexts and the coordinator can't resolve it,
    // by ID or by URI.
    auto temporary = exam->objectID();
    EXPECT_TRUE(temporary.isTemporaryID());
    auto other = stack.newContext();
    EXPECT_EQ(other->objectWithID(temporary), nullptr);
    EXPECT_TRUE(other->existingObjectWithID(temporary).isError());
    EXPECT_EQ(stack.coordinator->objectIDForURIRepresentation(temporary.uriRepresentation()), cd::ObjectID());

    // A permanent ID can be had before the save. The context then finds the object under the new
    // ID, although no row has been written yet.
    ASSERT_FALSE(stack.context->obtainPermanentIDs({ exam }).isError());
    auto permanent = exam->objectID();
    EXPECT_FALSE(permanent.isTemporaryID());
    EXPECT_EQ(stack.context->objectRegisteredForID(permanent), exam);
    ASSERT_FALSE(stack.context->save().isError());
    EXPECT_EQ(exam->objectID(), permanent); // a permanent ID does not change at the save

    auto uri = permanent.uriRepresentation();
    EXPECT_EQ(uri, "cd://" + stack.store->identifier() + "/Exam/p" + std::to_string(permanent.primaryKey()));
    EXPECT_EQ(stack.coordinator->objectIDForURIRepresentation(uri), permanent);
    // STORE is replaced by the real store's identifier, so in those entries only the rest is
    // wrong: an unknown entity, a key without its p, a p without digits, a negative key, and one
    // of twenty nines, which is more than 64 bits can hold.
    for (const char* bad : { "", "cd://", "cd:///Exam/p1", "cd://nowhere/Exam/p1", "http://x/Exam/p1",
             "cd://STORE/Nope/p1", "cd://STORE/Exam/1", "cd://STORE/Exam/p", "cd://STORE/Exam/p-1",
             "cd://STORE/Exam/p99999999999999999999" }) {
        std::string text = bad;
        if (auto at = text.find("STORE"); at != std::string::npos)
            text.replace(at, 5, stack.store->identifier());
        EXPECT_TRUE(stack.coordinator->objectIDForURIRepresentation(text).isNull()) << text;
    }

    auto found = other->existingObjectWithID(stack.coordinator->objectIDForURIRepresentation(uri));
    ASSERT_TRUE(found.hasValue());
    // Each context has its own object for the same row, but within one context an ID leads to the
    // same object every time, as the lookup after this confirms.
    EXPECT_NE(found.value(), exam);
    EXPECT_EQ(found.value()->stringValue("name"), "Chemistry");
    EXPECT_EQ(other->objectWithID(permanent), found.value());

    stack.context->deleteObject(exam);
    ASSERT_FALSE(stack.context->save().isError());
    // A context that never held the exam has to ask the store, so the error comes from the row
    // being gone and not from something remembered.
    auto third = stack.newContext();
    auto gone = third->existingObjectWithID(permanent);
    ASSERT_TRUE(gone.isError());
    EXPECT_EQ(gone.error().code(), cd::kManagedObjectReferentialIntegrityError);
}

TEST(Context, AFailedSaveChangesNothingOnDiskAndKeepsTheContextAsItWas)
{
    Stack stack;
    auto g = saveGraph(stack);
    // The store refuses one particular row half-way through the save.
    auto trigger = test::run({ "sqlite3", stack.storePath(),
        "CREATE TRIGGER refuse BEFORE INSERT ON Exam WHEN NEW.name = 'poison' BEGIN SELECT RAISE(ABORT, 'refused'); "
        "END;" });
    // Without the trigger the save would succeed and the checks below would fail for the wrong
    // reason, so the test stops here.
    ASSERT_EQ(trigger.exitCode, 0) << trigger.err;

    auto& context = *stack.context;
    // A rename, a deletion and a hundred insertions go into one save, so a partial write of any
    // kind would show in the file.
    g.course->setValue("name", "Renamed");
    context.deleteObject(g.photo);
    std::vector<cd::ManagedObjectPtr> exams;
    for (int i = 0; i < 100; ++i)
        exams.push_back(insert(context, "Exam", { { "name", i == 60 ? "poison" : "exam " + std::to_string(i) } }));
    auto saved = context.save();
    ASSERT_TRUE(saved.isError());
    EXPECT_EQ(saved.error().code(), cd::kSQLiteError);
    EXPECT_NE(saved.error().localizedDescription().find("refused"), std::string::npos);
    EXPECT_EQ(count(stack, "Exam"), "0\n");
    EXPECT_EQ(sqlite(stack.storePath(), "SELECT name FROM Course"), "Algebra\n");
    EXPECT_EQ(count(stack, "Photo"), "1\n");
    // The query prints nothing at all, not a zero, so the failed save has left no key record for
    // Exam either.
    EXPECT_EQ(sqlite(stack.storePath(), "SELECT max FROM _keys WHERE entity = 'Exam'"), "");
    EXPECT_TRUE(context.hasChanges());
    // The objects were not given permanent IDs, and the photo's deletion is still pending, so the
    // same save can simply be repeated.
    EXPECT_TRUE(exams[0]->objectID().isTemporaryID());
    EXPECT_TRUE(g.photo->isDeleted());

    // Changing the one refused row is all that is needed; the rename, the deletion and the other
    // 99 exams are carried over from the failed attempt.
    exams[60]->setValue("name", "antidote");
    ASSERT_FALSE(context.save().isError());
    EXPECT_EQ(count(stack, "Exam"), "100\n");
    EXPECT_EQ(sqlite(stack.storePath(), "SELECT name FROM Course"), "Renamed\n");
    EXPECT_EQ(count(stack, "Photo"), "0\n");
}

TEST(Context, ASaveOverTwoStoresWhoseSecondCommitFailsKeepsTheFirstStoresPartAsSaved)
{
    Stack stack;
    auto secondPath = (stack.dir / "Second.sqlite").string();
    auto second = stack.coordinator->addSQLiteStore(secondPath);
    ASSERT_TRUE(second.hasValue());
    auto& context = *stack.context;
    auto first = insert(context, "Exam", { { "name", "first" } });
    auto other = insert(context, "Exam", { { "name", "other" } });
    // This sends the object to the second store and has to come before the save. The exam left
    // unassigned goes to the stack's own store.
    context.assignObject(other, second.value());
    std::vector<std::string> announced;
    // Listens to this context alone. The callback writes into announced by reference, so that list
    // is declared before the observer and outlives it.
    auto observer = ns::NotificationCenter::defaultCenter().addObserver(
        cd::ContextDidSaveNotification, stack.context, nullptr, [&](const ns::Notification& notification) {
            for (auto& object : cd::SaveChanges::fromUserInfo(notification.userInfo).inserted)
                announced.push_back(object->stringValue("name"));
        });

    second.value()->setCommitsFailForTesting(true);
    auto saved = context.save();
    ASSERT_TRUE(saved.isError());
    // The error names the stores that did commit, by path, so a caller can tell a partial save
    // from one that wrote nothing.
    auto committed = saved.error().userInfo().get(cd::CommittedStoresKey).array();
    ASSERT_EQ(committed.size(), 1u);
    EXPECT_EQ(committed[0].string(), stack.storePath());
    EXPECT_EQ(sqlite(stack.storePath(), "SELECT name FROM Exam"), "first\n");
    EXPECT_EQ(sqlite(secondPath, "SELECT count(*) FROM Exam"), "0\n");
    // The notification is sent even though the save answers an error, and it covers just the
    // objects that reached the disk.
    EXPECT_EQ(announced, std::vector<std::string> { "first" });
    EXPECT_FALSE(first->objectID().isTemporaryID());
    EXPECT_FALSE(first->hasChanges());
    // The object of the failed store keeps its temporary ID and stays the only pending insertion,
    // while the first one already counts as saved.
    EXPECT_TRUE(other->objectID().isTemporaryID());
    EXPECT_EQ(context.insertedObjects(), std::vector<cd::ManagedObjectPtr> { other });

    // Saving again writes what is left, and nothing twice.
    second.value()->setCommitsFailForTesting(false);
    ASSERT_FALSE(context.save().isError());
    EXPECT_EQ(sqlite(stack.storePath(), "SELECT name FROM Exam"), "first\n");
    EXPECT_EQ(sqlite(secondPath, "SELECT name FROM Exam"), "other\n");
    EXPECT_FALSE(context.hasChanges());
}

TEST(Context, StoreErrorsWhileLoadingAreReportedAndNeverTakenForEmptyObjects)
{
    Stack stack;
    auto g = saveGraph(stack);
    auto fresh = stack.newContext();
    auto course = fresh->objectWithID(g.course->objectID());
    // Unlike objectWithID above, this reads the row at once. So when the tables vanish the course
    // is still a fault, while the table and the time are loaded.
    auto table = fresh->existingObjectWithID(g.table->objectID());
    ASSERT_TRUE(table.hasValue());
    auto time = fresh->existingObjectWithID(g.timeA->objectID());
    ASSERT_TRUE(time.hasValue());
    time.value()->setValue("dayOfWeek", 5);
    EXPECT_FALSE(fresh->takeStoreError());
    // The tables are dropped by a separate process behind the context's back, so the next read of
    // either fails with a genuine SQLite error.
    auto dropped = test::run({ "sqlite3", stack.storePath(), "DROP TABLE Course; DROP TABLE ClassTime;" });
    ASSERT_EQ(dropped.exitCode, 0) << dropped.err;

    // A fault that cannot be loaded stays a fault, and the error is kept for the caller.
    EXPECT_EQ(course->stringValue("name"), "");
    // The empty name above is only a fallback. Because the object stays a fault, a later read
    // would try the store again instead of trusting the blank.
    EXPECT_TRUE(course->isFault());
    auto error = fresh->takeStoreError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), cd::kSQLiteError);
    // Taking the error also clears it, so each failure is handed over once.
    EXPECT_FALSE(fresh->takeStoreError());
    // Asked for directly, the object answers the store's error, not "does not exist".
    auto again = fresh->existingObjectWithID(g.course->objectID());
    ASSERT_TRUE(again.isError());
    EXPECT_EQ(again.error().code(), cd::kSQLiteError);
    // A to-many relationship that cannot be read stays unloaded and says so.
    EXPECT_TRUE(table.value()->objects("courses").empty());
    // The table's own row was read before the drop, but its courses come from the Course table. An
    // empty list therefore needs this error to be told apart from a timetable without courses.
    ASSERT_TRUE(fresh->takeStoreError());
    // Refreshing with the changes kept fails and leaves the object as it was.
    auto refreshed = fresh->refreshObject(time.value(), true);
    ASSERT_TRUE(refreshed.isError());
    EXPECT_EQ(refreshed.error().code(), cd::kSQLiteError);
    // Both the unsaved day and the loaded timeID survive, so a failed refresh costs neither the
    // change nor the values read before.
    EXPECT_EQ(time.value()->integerValue("dayOfWeek"), 5);
    EXPECT_EQ(time.value()->stringValue("timeID"), "tA");
}

TEST(Context, SaveConflictsFollowTheMergePolicy)
{
    // All three cases meet the same conflict. By property, the name changed here wins and the
    // untouched place comes from the store. Overwriting writes the whole object from memory, so
    // the old place returns as well. With the error policy the file keeps what the other context
    // saved.
    struct Case {
        const char* name;
        cd::MergePolicy policy;
        bool saves;
        const char* stored; // name|place after the second save
    } cases[] = {
        { "error", cd::MergePolicy::Error, false, "Store name|Store place" },
        { "property trump", cd::MergePolicy::MergeByPropertyObjectTrump, true, "Memory name|Store place" },
        { "overwrite", cd::MergePolicy::Overwrite, true, "Memory name|Old place" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stack stack;
        auto exam = insert(*stack.context, "Exam", { { "name", "Old name" }, { "place", "Old place" } });
        ASSERT_FALSE(stack.context->save().isError());
        auto other = stack.newContext();
        // Read before the other context saves, so this object is based on the old row; that stale
        // starting point is what makes the conflict.
        auto mine = other->existingObjectWithID(exam->objectID()).value();
        // Someone else saves both properties; this context changed only the name meanwhile.
        exam->setValue("name", "Store name");
        exam->setValue("place", "Store place");
        ASSERT_FALSE(stack.context->save().isError());
        other->setMergePolicy(c.policy);
        mine->setValue("name", "Memory name");
        auto saved = other->save();
        EXPECT_EQ(saved.hasValue(), c.saves);
        if (saved.isError()) {
            EXPECT_EQ(saved.error().code(), cd::kManagedObjectMergeError);
            // One entry for one object, although both of its properties differ in the store.
            EXPECT_EQ(saved.error().userInfo().get(cd::ConflictListKey).count(), 1u);
            EXPECT_TRUE(other->hasChanges());
        }
        EXPECT_EQ(sqlite(stack.storePath(), "SELECT name || '|' || place FROM Exam"), std::string(c.stored) + "\n");
        if (c.saves) {
            // Takes the part after the bar, so "Memory name|Store place" gives "Store place": the
            // object in memory has to match the row that was written.
            EXPECT_EQ(mine->stringValue("place"), std::string(c.stored).substr(std::string(c.stored).find('|') + 1));
            // The merged object is current again: its next save is no conflict.
            mine->setValue("place", "Later");
            // The strictest policy is used for this last save, so an object still based on an
            // outdated row would make it fail.
            other->setMergePolicy(cd::MergePolicy::Error);
            EXPECT_FALSE(other->save().isError());
            EXPECT_EQ(sqlite(stack.storePath(), "SELECT place FROM Exam"), "Later\n");
        }
    }
}

// Whoever keeps what it read from an object can tell from its values generation whether anything
// it read may have changed: every way a value comes to differ moves it, reading does not.
TEST(Context, EveryWayAValueChangesMovesTheValuesGeneration)
{
    struct Case {
        const char* name;
        // Changes something the object reads, through the given stack; answers the object watched.
        std::function<cd::ManagedObjectPtr(Stack&, Graph&)> change;
        // Reads the part of the object that the change affects. It has to answer something
        // different before and after, or the case proves nothing.
        std::function<std::string(const cd::ManagedObjectPtr&)> read;
    };
    auto name = [](const cd::ManagedObjectPtr& object) { return object->stringValue("name"); };
    auto tableOf = [](const cd::ManagedObjectPtr& object) {
        auto table = object->object("veltrane");
        return table ? table->stringValue("tableID") : std::string("none");
    };
    // The IDs are sorted so that only membership counts and not order. The course starts as "A,B,"
    // and reads "B," once class A has left.
    auto classIDs = [](const cd::ManagedObjectPtr& object) {
        std::vector<std::string> ids;
        for (auto& member : object->objects("courseClasses"))
            ids.push_back(member->stringValue("classID"));
        std::sort(ids.begin(), ids.end());
        std::string out;
        for (auto& id : ids)
            out += id + ",";
        return out;
    };
    // Another context's save of the course, merged here or read again from the store.
    auto elsewhere = [](Stack& stack, Graph& g, const char* newName) {
        auto other = stack.newContext();
        other->existingObjectWithID(g.course->objectID()).value()->setValue("name", newName);
        // Filled by the observer while save runs and returned afterwards, so this relies on the
        // notification being delivered before save returns.
        ns::Dictionary saved;
        auto observer = ns::NotificationCenter::defaultCenter().addObserver(cd::ContextDidSaveNotification, other.get(),
            nullptr, [&](const ns::Notification& notification) { saved = notification.userInfo; });
        EXPECT_FALSE(other->save().isError());
        return saved;
    };
    const Case cases[] = {
        { "an attribute set",
            [](Stack&, Graph& g) {
                g.course->setValue("name", "Geometry");
                return g.course;
            },
            name },
        { "a to-one set at its other end",
            [](Stack& stack, Graph& g) {
                // The course itself is never touched: a new timetable claims it from the to-many
                // side, and its answer goes from T to U.
                auto table = stack.context->insertNewObject("Veltrane");
                table->setValue("tableID", "U");
                table->addObject("courses", g.course);
                return g.course;
            },
            tableOf },
        { "a to-many changed at its other end",
            [](Stack&, Graph& g) {
                g.classA->setObject("course", nullptr);
                return g.course;
            },
            classIDs },
        { "a save merged in",
            [&](Stack& stack, Graph& g) {
                stack.context->mergeChangesFromContextDidSave(elsewhere(stack, g, "Merged"));
                return g.course;
            },
            name },
        { "refreshed from the store",
            [&](Stack& stack, Graph& g) {
                // The returned notification is ignored here, so the new name can reach this
                // context only through the refresh that follows.
                elsewhere(stack, g, "Stored");
                EXPECT_FALSE(stack.context->refreshObject(g.course, false).isError());
                return g.course;
            },
            name },
        { "a deletion merged in",
            [&](Stack& stack, Graph& g) {
                // Deleting the timetable in the other context nullifies the course's link, so
                // after the merge the course reads "none" instead of T.
                auto other = stack.newContext();
                other->deleteObject(other->existingObjectWithID(g.table->objectID()).value());
                ns::Dictionary saved;
                auto observer = ns::NotificationCenter::defaultCenter().addObserver(cd::ContextDidSaveNotification,
                    other.get(), nullptr, [&](const ns::Notification& notification) { saved = notification.userInfo; });
                EXPECT_FALSE(other->save().isError());
                stack.context->mergeChangesFromContextDidSave(saved);
                return g.course;
            },
            tableOf },
    };
    // Every case gets its own stack and graph, so no change carries over to the next.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stack stack;
        auto g = saveGraph(stack);
        auto watched = g.course;
        // The first read comes before the generation is taken, so whatever it has to load is
        // already in place and the second read can be expected to move nothing.
        std::string before = c.read(watched);
        uint64_t generation = watched->valuesGeneration();
        // Reading again moves nothing.
        EXPECT_EQ(c.read(watched), before);
        EXPECT_EQ(watched->valuesGeneration(), generation);
        auto changed = c.change(stack, g);
        EXPECT_NE(c.read(changed), before);
        EXPECT_NE(changed->valuesGeneration(), generation);
    }

    // A new object's key becomes its saved ID's (the key of objects without an identifier of their own).
    Stack stack;
    // No value is set between the two readings of the generation; the save merely replaces the
    // temporary ID, and that alone has to move it.
    auto exam = insert(*stack.context, "Exam", { { "name", "New" } });
    uint64_t generation = exam->valuesGeneration();
    auto uri = exam->objectID().uriRepresentation();
    ASSERT_FALSE(stack.context->save().isError());
    EXPECT_NE(exam->objectID().uriRepresentation(), uri);
    EXPECT_NE(exam->valuesGeneration(), generation);
}

// Taking back a context's unsaved changes: an inserted object leaves it, a changed one reads the
// store's values again, a deleted one is back (with its links), and the context's observers hear of
// each, so that what shows them fetches again. Nothing is written.
TEST(Context, RollbackTakesBackEveryUnsavedChange)
{
    Stack stack;
    auto& c = *stack.context;
    auto course = c.insertNewObject("Course");
    course->setValue("name", "Algebra");
    auto gone = c.insertNewObject("Course");
    gone->setValue("name", "Biology");
    auto lesson = c.insertNewObject("CourseClass");
    lesson->setValue("classID", "B1");
    // This link matters for the rollback: deleting the course cascades to the lesson, so both have
    // to come back and be linked again.
    lesson->setObject("course", gone);
    ASSERT_FALSE(c.save().isError());
    // Reads both tables in a fixed order straight from the file, so the text before and after can
    // be compared as a whole.
    auto stored = [&] {
        return sqlite(stack.storePath(), "SELECT name FROM Course ORDER BY name; SELECT classID FROM CourseClass");
    };
    auto before = stored();

    // One change of each kind follows, none of them saved: an update, a deletion and an insertion.
    course->setValue("name", "Geometry");
    c.deleteObject(gone);
    auto added = c.insertNewObject("Course");
    added->setValue("name", "Chemistry");
    std::vector<std::string> heard;
    // Registered after the changes were made, so what it hears comes from the rollback.
    auto token = c.addChangeObserver([&](const cd::SaveChanges& changes) {
        for (auto& object : changes.updated)
            heard.push_back("updated " + object->entity().name());
        for (auto& object : changes.deleted)
            heard.push_back("deleted " + object->entity().name());
    });
    auto takenBack = c.rollback();
    // The observer writes into heard by reference and is removed before anything else can call it.
    c.removeChangeObserver(token);

    EXPECT_FALSE(c.hasChanges());
    EXPECT_EQ(added->managedObjectContext(), nullptr);
    EXPECT_EQ(course->value("name").stringValue(), "Algebra");
    EXPECT_FALSE(gone->isDeleted());
    EXPECT_EQ(gone->value("name").stringValue(), "Biology");
    ASSERT_EQ(gone->objects("courseClasses").size(), 1u);
    // The very same object is back in the relationship, not a second one for the same row, so
    // pointers held from before the rollback stay usable.
    EXPECT_EQ(gone->objects("courseClasses").front().get(), lesson.get());
    auto fetched = c.executeFetchRequest(cd::FetchRequest::withEntityName("Course"));
    ASSERT_FALSE(fetched.isError());
    // The fetch finds Algebra and Biology; the inserted course no longer takes part.
    EXPECT_EQ(fetched.value().size(), 2u);
    // One deletion is reported although the store lost nothing: of the objects here, the newly
    // inserted course is the one that left the context.
    EXPECT_EQ(takenBack.deleted.size(), 1u);
    EXPECT_FALSE(heard.empty());
    EXPECT_EQ(stored(), before);
}
