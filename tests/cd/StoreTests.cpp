/*
 * Saves objects through contexts and then looks at the resulting SQLite files from outside with
 * the sqlite3 command, so a mistake shared by the writing and the reading code cannot hide. Other
 * tests go the opposite way: they prepare or alter files with the command and open them as stores.
 * The rest covers the ways of opening, migrating, removing and destroying stores, and what a
 * failed save leaves behind. The last tests put load on cached statements, indexes and key
 * allocation, where an error would show only after many saves or with a second connection.
 */
#include "TestModel.h"

#include "cd/Errors.h"
#include "cd/SQLiteStore.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

using namespace cdtest;

namespace {

// Inserts an object and sets its values, but does not save. Nothing reaches the store until the
// caller saves the context, so a test can gather several objects into one save.
cd::ManagedObjectPtr insertStored(
    cd::Context& context, const char* entity, std::initializer_list<std::pair<const char*, ns::Value>> values)
{
    auto object = context.insertNewObject(entity);
    for (auto& [key, value] : values)
        object->setValue(key, value);
    return object;
}

} // namespace

TEST(Store, SavedObjectsAreOrdinaryRowsThatTheSqlite3CommandReads)
{
    Stack stack;
    auto& context = *stack.context;
    // The quotes in the name would break a statement put together as text, and the half second
    // shows that dates keep their fraction.
    auto table = insertStored(context, "Veltrane",
        { { "tableID", "T1" }, { "tableName", "Spring 'term'" }, { "displayOrder", 2 },
            { "createdAt", ns::Date(86400.5) } });
    auto course = insertStored(context, "Course", { { "name", "Algebra" }, { "shouldAlert", true }, { "color", 7 } });
    course->setObject("veltrane", table);
    // The bytes 1, 2 and 255 are not valid text, so they come back as 0102FF only if they are
    // stored as binary data.
    auto photo = insertStored(context, "Photo",
        { { "photoID", "P" }, { "thumbnailData", ns::Data::fromString("\x01\x02\xff") }, { "rating", 4.5 } });
    // The link is made from the photo's side, while the query below reads the join table starting
    // from the course. Both ends must mean the same row.
    photo->addObject("course", course);
    // The attribute is given a value on purpose: the save has to succeed with it set and still
    // leave it out of the table.
    course->setValue("currentColor", "transient, never stored");
    ASSERT_FALSE(context.save().isError());

    EXPECT_EQ(sqlite(stack.storePath(), "SELECT tableID, tableName, displayOrder, createdAt FROM Veltrane"),
        "T1|Spring 'term'|2|86400.5\n");
    EXPECT_EQ(
        sqlite(stack.storePath(),
            "SELECT c.name, c.shouldAlert, c.color, v.tableID FROM Course c JOIN Veltrane v ON v._pk = c.veltrane"),
        "Algebra|1|7|T1\n");
    EXPECT_EQ(sqlite(stack.storePath(), "SELECT hex(thumbnailData), rating FROM Photo"), "0102FF|4.5\n");
    // The many-to-many link lives in a join table.
    EXPECT_EQ(
        sqlite(stack.storePath(),
            "SELECT count(*) FROM Course_photos j JOIN Course c ON c._pk = j._src JOIN Photo p ON p._pk = j._dst"),
        "1\n");
    // Transient attributes have no column.
    EXPECT_EQ(sqlite(stack.storePath(), "SELECT count(*) FROM pragma_table_info('Course') WHERE name = 'currentColor'"),
        "0\n");
    // The metadata table names the model and its version.
    EXPECT_EQ(sqlite(stack.storePath(), "SELECT value FROM _metadata WHERE key = 'modelVersion'"),
        stack.model->versionHash() + "\n");
    EXPECT_EQ(sqlite(stack.storePath(), "SELECT value FROM _metadata WHERE key = 'identifier'"),
        stack.store->identifier() + "\n");
    EXPECT_EQ(sqlite(stack.storePath(), "PRAGMA integrity_check"), "ok\n");
}

TEST(Store, ReadsRowsWrittenBySqlite3IntoTheAttributeTypes)
{
    Stack stack;
    // The store has already created its tables in the file. It is closed here so that the command
    // writes to a file this process no longer has open as a store.
    stack.store.reset();
    ASSERT_FALSE(stack.coordinator->removeStore(stack.coordinator->stores().front()).isError());
    // The second row gives a number as the name, and text as the date and the flag. The last
    // statement records 6 as the largest key used for Exam, as the store would have done itself.
    auto written = test::run({ "sqlite3", stack.storePath(),
        "INSERT INTO Exam (_pk, _opt, examID, name, date, topMost) VALUES (5, 1, 'E5', 'Final', 3600, 1);"
        "INSERT INTO Exam (_pk, _opt, examID, name, date, topMost) VALUES (6, 1, 'E6', 42, '7200', '0');"
        "INSERT INTO _keys VALUES ('Exam', 6);" });
    ASSERT_EQ(written.exitCode, 0) << written.err;
    auto store = stack.coordinator->addSQLiteStore(stack.storePath());
    ASSERT_TRUE(store.hasValue());
    auto context = stack.newContext();
    auto request = cd::FetchRequest::withEntityName("Exam");
    request.sortDescriptors = { { "examID" } };
    auto exams = context->executeFetchRequest(request);
    ASSERT_TRUE(exams.hasValue());
    ASSERT_EQ(exams->size(), 2u);
    auto& first = *exams->at(0);
    EXPECT_EQ(first.stringValue("name"), "Final");
    EXPECT_EQ(first.value("date"), ns::Value(ns::Date(3600)));
    EXPECT_EQ(first.value("topMost"), ns::Value(true));
    // Values of another storage class come back in the attribute's type.
    auto& second = *exams->at(1);
    EXPECT_EQ(second.value("name"), ns::Value("42"));
    EXPECT_EQ(second.value("date"), ns::Value(ns::Date(7200)));
    EXPECT_EQ(second.value("topMost"), ns::Value(false));
    // New objects continue after the keys handed out.
    insertStored(*context, "Exam", { { "examID", "E7" } });
    // The recorded largest key is 6, so the next object must get 7. Starting again from 1 would
    // sooner or later run into the rows with keys 5 and 6.
    ASSERT_FALSE(context->save().isError());
    EXPECT_EQ(sqlite(stack.storePath(), "SELECT _pk FROM Exam WHERE examID = 'E7'"), "7\n");
}

TEST(Store, ACoordinatorWithoutAStoreFailsSavesCleanly)
{
    auto model = makeModel();
    auto coordinator = cd::Coordinator::create(model);
    auto context = cd::Context::create();
    context->setPersistentStoreCoordinator(coordinator);
    insertStored(*context, "Exam", { { "name", "Orphan" } });
    auto saved = context->save();
    ASSERT_TRUE(saved.isError());
    EXPECT_EQ(saved.error().code(), cd::kPersistentStoreSaveError);
    // A failed save must not drop the work: the object is still pending and could be saved once a
    // store is there.
    EXPECT_TRUE(context->hasChanges());
    auto fetched = context->executeFetchRequest(cd::FetchRequest::withEntityName("Exam"));
    ASSERT_TRUE(fetched.hasValue());
    EXPECT_EQ(fetched->size(), 1u); // the unsaved object only

    // This context has not even a coordinator. The save must report an error here too, and not
    // count as done with nothing written.
    auto alone = cd::Context::create();
    alone->insertObject(cd::ManagedObject::create(*model->entity("Exam")));
    EXPECT_TRUE(alone->save().isError());
}

TEST(Store, RemovingAStoreLeavesEditorsOnItsCoordinatorFailingCleanly)
{
    Stack stack;
    auto exam = insertStored(*stack.context, "Exam", { { "name", "Before" } });
    ASSERT_FALSE(stack.context->save().isError());
    auto editor = stack.newContext();
    // The object is loaded while the store is still there, so the failure below comes from the
    // save and not from looking the object up.
    auto existing = editor->existingObjectWithID(exam->objectID());
    ASSERT_TRUE(existing.hasValue());
    ASSERT_FALSE(stack.coordinator->removeStore(stack.store).isError());
    EXPECT_TRUE(stack.coordinator->stores().empty());
    existing.value()->setValue("name", "After");
    auto saved = editor->save();
    ASSERT_TRUE(saved.isError());
    EXPECT_EQ(saved.error().code(), cd::kPersistentStoreSaveError);
    // Removing a store closes it but leaves its file and rows, which is why the old name can still
    // be read.
    EXPECT_EQ(sqlite(stack.storePath(), "SELECT name FROM Exam"), "Before\n");
    // Removing a store a second time is an error, not a silent success.
    EXPECT_TRUE(stack.coordinator->removeStore(stack.store).isError());
}

TEST(Store, ReadOnlyStoresAreReadButNeverWritten)
{
    Stack stack;
    insertStored(*stack.context, "Exam", { { "name", "Seed" } });
    ASSERT_FALSE(stack.context->save().isError());

    // A second coordinator opens the same file, since the stack's own coordinator still has it
    // open for writing.
    auto coordinator = cd::Coordinator::create(stack.model);
    auto readOnly = coordinator->addSQLiteStore(stack.storePath(), { .readOnly = true });
    ASSERT_TRUE(readOnly.hasValue()) << readOnly.error().localizedDescription();
    EXPECT_TRUE(readOnly.value()->isReadOnly());
    auto context = cd::Context::create();
    context->setPersistentStoreCoordinator(coordinator);
    auto exams = context->executeFetchRequest(cd::FetchRequest::withEntityName("Exam"));
    ASSERT_TRUE(exams.hasValue());
    ASSERT_EQ(exams->size(), 1u);
    // Changing a fetched object is allowed in memory; it is the save that refuses.
    exams->front()->setValue("name", "Changed");
    EXPECT_TRUE(context->save().isError());
    insertStored(*context, "Exam", { { "name", "New" } });
    EXPECT_TRUE(context->save().isError());
    EXPECT_EQ(sqlite(stack.storePath(), "SELECT name FROM Exam"), "Seed\n");

    // Opening normally creates a file that is absent. A read-only open must fail instead and leave
    // no empty file behind.
    auto missing = coordinator->addSQLiteStore((stack.dir / "absent.sqlite").string(), { .readOnly = true });
    EXPECT_TRUE(missing.isError());
    EXPECT_FALSE(std::filesystem::exists(stack.dir / "absent.sqlite"));
}

TEST(Store, AddedAttributesMigrateOnlyWithTheMigrationOptions)
{
    test::TempDir dir;
    auto path = (dir / "Veltrane.sqlite").string();
    {
        // The block ends before the file is opened with the newer model, so this coordinator and
        // its context are gone by then.
        auto coordinator = cd::Coordinator::create(makeModel());
        ASSERT_TRUE(coordinator->addSQLiteStore(path).hasValue());
        auto context = cd::Context::create();
        context->setPersistentStoreCoordinator(coordinator);
        insertStored(*context, "Course", { { "name", "Old course" } });
        ASSERT_FALSE(context->save().isError());
    }
    auto newer = makeModel(true);
    // The cases below mean something only if the two models really differ in version.
    ASSERT_NE(newer->versionHash(), makeModel()->versionHash());

    // All cases use the same file, so the order matters: the one that migrates must come last.
    // After it the file has the newer version, and the refusals could no longer be seen.
    struct Case {
        const char* name;
        cd::StoreOptions options;
        bool opens;
    } cases[] = {
        { "no options", {}, false },
        { "migrate only", { .migratePersistentStoresAutomatically = true }, false },
        { "read-only",
            { .readOnly = true, .migratePersistentStoresAutomatically = true, .inferMappingModelAutomatically = true },
            false },
        { "migrate and infer", { .migratePersistentStoresAutomatically = true, .inferMappingModelAutomatically = true },
            true },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto coordinator = cd::Coordinator::create(newer);
        auto added = coordinator->addSQLiteStore(path, c.options);
        // Either migration option alone is not enough to open the file, and a read-only store is
        // refused even with both, since migrating has to write.
        EXPECT_EQ(added.hasValue(), c.opens);
        if (added.isError()) {
            EXPECT_EQ(added.error().code(), cd::kPersistentStoreIncompatibleVersionHashError);
        }
    }
    // The row written before the migration is kept and has the new attribute's default, TBA, in
    // the added column.
    EXPECT_EQ(sqlite(path, "SELECT name, room FROM Course"), "Old course|TBA\n");
    EXPECT_EQ(sqlite(path, "SELECT value FROM _metadata WHERE key = 'modelVersion'"), newer->versionHash() + "\n");

    auto coordinator = cd::Coordinator::create(newer);
    // No options this time: the file now carries the newer version, so it opens like any other
    // store.
    ASSERT_TRUE(coordinator->addSQLiteStore(path).hasValue());
    auto context = cd::Context::create();
    context->setPersistentStoreCoordinator(coordinator);
    auto courses = context->executeFetchRequest(cd::FetchRequest::withEntityName("Course"));
    ASSERT_TRUE(courses.hasValue());
    ASSERT_EQ(courses->size(), 1u);
    EXPECT_EQ(courses->front()->stringValue("room"), "TBA");
}

TEST(Store, FilesThatAreNotStoresFailToOpenAndStayUntouched)
{
    test::TempDir dir;
    auto coordinator = cd::Coordinator::create(makeModel());
    auto garbage = dir / "garbage.sqlite";
    // A run of x characters has no SQLite header, so the file cannot be taken for a database at
    // all.
    test::writeFile(garbage, std::string(4096, 'x'));
    auto added = coordinator->addSQLiteStore(garbage.string());
    ASSERT_TRUE(added.isError());
    EXPECT_EQ(added.error().code(), cd::kFileReadCorruptFileError);
    // Compared byte for byte: a failed open must not have started to turn the file into a store.
    EXPECT_EQ(test::readFile(garbage), std::string(4096, 'x'));

    // This one is a sound SQLite database that lacks the store's own tables. It must be refused
    // with a different error, so a caller can tell a foreign file from a damaged one.
    auto other = dir / "other.sqlite";
    ASSERT_EQ(test::run({ "sqlite3", other.string(), "CREATE TABLE notes (text TEXT)" }).exitCode, 0);
    auto foreign = coordinator->addSQLiteStore(other.string());
    ASSERT_TRUE(foreign.isError());
    EXPECT_EQ(foreign.error().code(), cd::kPersistentStoreInvalidTypeError);
    // Neither failure may leave a half-opened store listed in the coordinator.
    EXPECT_TRUE(coordinator->stores().empty());
}

TEST(Store, DestroyingAStoreRemovesItsCompanionFiles)
{
    Stack stack;
    insertStored(*stack.context, "Exam", { { "name", "x" } });
    ASSERT_FALSE(stack.context->save().isError());
    auto path = stack.storePath();
    // A save goes to the write-ahead log first, so this file exists while the store is open.
    EXPECT_TRUE(std::filesystem::exists(path + "-wal"));
    test::writeFile(path + "-journal", "stale");
    ASSERT_FALSE(stack.coordinator->removeStore(stack.store).isError());
    // These two are written only after the store is removed, because SQLite itself uses files of
    // these names while a connection is open.
    test::writeFile(path + "-shm", "stale");
    test::writeFile(path + "-wal", "stale");
    ASSERT_FALSE(cd::SQLiteStore::destroyFiles(path).isError());
    for (const char* suffix : { "", "-wal", "-shm", "-journal" })
        EXPECT_FALSE(std::filesystem::exists(path + suffix)) << suffix;
    // Destroying files that are already gone succeeds, so a caller need not check first.
    EXPECT_FALSE(cd::SQLiteStore::destroyFiles(path).isError());
    // A new store starts empty at the same place.
    auto again = stack.coordinator->addSQLiteStore(path);
    ASSERT_TRUE(again.hasValue());
    // The new store has an identifier of its own, although it has the same path as the old one.
    EXPECT_NE(again.value()->identifier(), stack.store->identifier());
}

TEST(Store, ObjectsAssignedToAStoreAreSavedThere)
{
    Stack stack;
    auto secondPath = (stack.dir / "Second.sqlite").string();
    auto second = stack.coordinator->addSQLiteStore(secondPath);
    ASSERT_TRUE(second.hasValue());
    ASSERT_EQ(stack.coordinator->stores().size(), 2u);
    EXPECT_EQ(stack.coordinator->storeForPath(secondPath), second.value());
    // A path can be open only once in a coordinator; a second attempt is an error and does not
    // return the store already there.
    EXPECT_TRUE(stack.coordinator->addSQLiteStore(secondPath).isError());

    auto& context = *stack.context;
    auto first = insertStored(context, "Exam", { { "name", "first" }, { "date", ns::Date(30) } });
    auto other = insertStored(context, "Exam", { { "name", "second" }, { "date", ns::Date(10) } });
    // Only this object is assigned. The other one must go to the store that was added first, as
    // the two queries below show.
    context.assignObject(other, second.value());
    ASSERT_FALSE(context.save().isError());
    EXPECT_EQ(sqlite(stack.storePath(), "SELECT name FROM Exam"), "first\n");
    EXPECT_EQ(sqlite(secondPath, "SELECT name FROM Exam"), "second\n");
    // Once saved, the permanent identifier also tells which store holds the object.
    EXPECT_EQ(other->objectID().storeToken(), second.value()->token());

    // A fetch spans both stores, sorted as one.
    auto request = cd::FetchRequest::withEntityName("Exam");
    // The object in the second store has the earlier date, 10 against 30. Results merely joined
    // store by store would come out in the wrong order.
    request.sortDescriptors = { { "date" } };
    auto fresh = stack.newContext();
    auto exams = fresh->executeFetchRequest(request);
    ASSERT_TRUE(exams.hasValue());
    ASSERT_EQ(exams->size(), 2u);
    EXPECT_EQ(exams->at(0)->stringValue("name"), "second");
    EXPECT_EQ(exams->at(1)->stringValue("name"), "first");

    // Objects of two stores cannot be related.
    auto course = insertStored(context, "Course", { { "name", "c" } });
    auto photo = insertStored(context, "Photo", { { "photoID", "p" } });
    // The photo is bound to the second store, while the course is left unassigned and so goes to
    // the first. The link between them would need a join row that refers to rows in two files, so
    // the save must fail.
    context.assignObject(photo, second.value());
    course->addObject("photos", photo);
    auto saved = context.save();
    ASSERT_TRUE(saved.isError());
    EXPECT_EQ(saved.error().code(), cd::kManagedObjectExternalRelationshipError);
}

TEST(Store, ASaveKeepsItsStatementsWhileTheCacheOfStatementsFillsUp)
{
    // Fetches with IN lists of distinct lengths each prepare a statement of their own; after about
    // 500 of them the cache is full, and a save that inserts objects of four entities in turn
    // prepares the statements that overflow it while it still uses the first ones. Which fetch
    // count hits the edge depends on the statements prepared before, so a range is tried.
    for (int fetches = 500; fetches <= 512; ++fetches) {
        // A new stack for each count starts with an empty cache; otherwise the statements of
        // earlier rounds would move the edge.
        Stack stack;
        auto& context = *stack.context;
        ns::Array names;
        for (int i = 0; i < fetches; ++i) {
            // The list grows by one name per fetch, so each IN list has a length not seen before.
            names.push_back(ns::Value("name " + std::to_string(i)));
            auto request = cd::FetchRequest::withEntityName("Exam");
            request.predicate = cd::Predicate::in("name", names);
            ASSERT_TRUE(context.executeFetchRequest(request).hasValue());
        }
        // The entities take turns, and each comes back twice after the others. A statement
        // prepared for the first Exam is therefore needed again after those for the other three.
        for (int i = 0; i < 3; ++i) {
            insertStored(context, "Exam", { { "name", "exam " + std::to_string(i) } });
            insertStored(context, "Course", { { "name", "course " + std::to_string(i) } });
            insertStored(context, "Veltrane", { { "tableID", "table " + std::to_string(i) } });
            insertStored(context, "Photo", { { "photoID", "photo " + std::to_string(i) } });
        }
        ASSERT_FALSE(context.save().isError()) << fetches;
        // Each of the four queries prints one line. A row that was lost, doubled or written with
        // another row's values would change its line.
        EXPECT_EQ(sqlite(stack.storePath(),
                      "SELECT group_concat(name, ',') FROM (SELECT name FROM Exam ORDER BY name);"
                      "SELECT group_concat(name, ',') FROM (SELECT name FROM Course ORDER BY name);"
                      "SELECT group_concat(tableID, ',') FROM (SELECT tableID FROM Veltrane ORDER BY tableID);"
                      "SELECT group_concat(photoID, ',') FROM (SELECT photoID FROM Photo ORDER BY photoID)"),
            "exam 0,exam 1,exam 2\ncourse 0,course 1,course 2\ntable 0,table 1,table 2\nphoto 0,photo 1,photo 2\n")
            << fetches;
    }
}

// Saves that write most of an entity's rows at once (an imported course, its deletion) must leave
// every index of the store complete and in step with the rows, and a failed one must leave the
// store as it was.
TEST(Store, LargeSavesLeaveEveryIndexInStepWithTheRows)
{
    Stack stack;
    auto& context = *stack.context;
    auto path = stack.storePath();
    // Saved on its own first, so that the course has a permanent key. The checks below put that
    // key into their queries.
    auto course = insertStored(context, "Course", { { "name", "Everything" } });
    ASSERT_FALSE(context.save().isError());
    // The definitions are taken before any large save. Comparing the full text later shows an
    // index that is missing as well as one that came back different.
    const auto indexes
        = sqlite(path, "SELECT name, tbl_name, sql FROM sqlite_master WHERE type = 'index' ORDER BY name");
    // Without this an empty list would match another empty list, and the comparison would prove
    // nothing.
    ASSERT_NE(indexes.find("ClassTime_timeID_index"), std::string::npos);

    // Identifiers in an order unrelated to the order of insertion, as imported ones are.
    constexpr int kClasses = 6000;
    // 7919 is prime and does not divide 6000, so the remainders for 0 to 5999 are all different: 1
    // gives t1919, 2 gives t3838, 3 gives t5757. Each identifier thus occurs once, in scattered
    // order.
    auto timeID = [](int i) { return "t" + std::to_string((i * 7919) % kClasses); };
    auto addClasses = [&](int count) {
        std::vector<cd::ManagedObjectPtr> classes;
        for (int i = 0; i < count; ++i) {
            auto time = insertStored(context, "ClassTime", { { "timeID", timeID(i) }, { "dayOfWeek", i % 7 } });
            auto courseClass = insertStored(context, "CourseClass", { { "classID", "c" + std::to_string(i) } });
            courseClass->setObject("time", time);
            courseClass->setObject("course", course);
            classes.push_back(courseClass);
        }
        return classes;
    };
    // Checks the file against an expected number of classes. The given identifier must be found
    // exactly once if there are classes, and not at all if there are none.
    auto expectStore = [&](int classes, const std::string& foundTime) {
        EXPECT_EQ(
            sqlite(path, "SELECT name, tbl_name, sql FROM sqlite_master WHERE type = 'index' ORDER BY name"), indexes);
        EXPECT_EQ(sqlite(path, "PRAGMA integrity_check"), "ok\n");
        // INDEXED BY makes SQLite use this index or fail, so the count comes from the index
        // entries. Rows missing from the index would lower it even if the table is complete.
        EXPECT_EQ(sqlite(path,
                      "SELECT count(*) FROM CourseClass INDEXED BY CourseClass_course_index WHERE course = "
                          + std::to_string(course->objectID().primaryKey())),
            std::to_string(classes) + "\n");
        EXPECT_EQ(
            sqlite(path,
                "SELECT count(*) FROM ClassTime INDEXED BY ClassTime_timeID_index WHERE timeID = '" + foundTime + "'"),
            classes ? "1\n" : "0\n");
        // A new context has no objects registered, so the result comes from the store and not from
        // pending objects in the test's context.
        auto reader = stack.newContext();
        auto request = cd::FetchRequest::withEntityName("ClassTime");
        request.predicate = cd::Predicate::equal("timeID", foundTime);
        EXPECT_EQ(reader->executeFetchRequest(request).valueOr({}).size(), classes ? 1u : 0u);
    };

    auto classes = addClasses(kClasses);
    ASSERT_FALSE(context.save().isError());
    {
        SCOPED_TRACE("after the import");
        expectStore(kClasses, timeID(kClasses - 1));
    }

    // The second batch repeats the identifiers of the first. If any of it were kept, the class
    // count would exceed 6000 or the identifier looked up would be found twice.
    addClasses(kClasses);
    // The failure is switched on for this one save and off again at once, so the deletion below
    // can be committed.
    stack.store->setCommitsFailForTesting(true);
    EXPECT_TRUE(context.save().isError());
    stack.store->setCommitsFailForTesting(false);
    {
        SCOPED_TRACE("after an import that failed");
        expectStore(kClasses, timeID(kClasses - 1));
    }
    // Drops the batch that could not be saved, which would otherwise go along with the next save.
    // The course is then fetched again by its identifier, so that the deletion works on an object
    // registered after the reset.
    context.reset();
    course = context.existingObjectWithID(course->objectID()).valueOr(nullptr);
    ASSERT_TRUE(course);

    // One deletion empties both large tables: it cascades from the course to its classes, and the
    // final count shows that the class times go with them.
    context.deleteObject(course);
    ASSERT_FALSE(context.save().isError());
    {
        SCOPED_TRACE("after the deletion");
        expectStore(0, timeID(kClasses - 1));
        EXPECT_EQ(sqlite(path, "SELECT count(*) FROM ClassTime"), "0\n");
    }
}

// Saves set keys aside for later saves. Keys set aside by a save that failed, or that a writer on
// another connection may have taken, must never be handed out: two connections saving in turn
// after each case keep every key unique (a repeated key would fail the insert).
TEST(Store, KeysSetAsideBySavesAreNeverHandedOutTwice)
{
    // Each case is something that happens between the first save and the saves in turn. The
    // function gets the stack, and the context whose store may hold keys set aside.
    struct Case {
        const char* name;
        std::function<void(Stack&, cd::Context& mine)> between;
    };
    // Inserts one exam and saves it. A key handed out twice would make the insert fail, so the
    // expectation here is the main check of the test.
    auto saveExam = [](cd::Context& context, const std::string& name) {
        insertStored(context, "Exam", { { "name", name } });
        auto saved = context.save();
        EXPECT_FALSE(saved.isError()) << name << ": " << saved.error().localizedDescription();
    };
    const Case cases[] = {
        { "nothing", [](Stack&, cd::Context&) {} },
        { "a failed save that set keys aside, then a save of another entity",
            [](Stack& stack, cd::Context& mine) {
                // The trigger is added from outside and refuses one particular name, so the save
                // fails in the database after objects have been given to it, not in a check made
                // beforehand.
                auto trigger = test::run({ "sqlite3", stack.storePath(),
                    "CREATE TRIGGER refuse BEFORE INSERT ON Exam WHEN NEW.name = 'poison' BEGIN "
                    "SELECT RAISE(ABORT, 'refused'); END;" });
                ASSERT_EQ(trigger.exitCode, 0) << trigger.err;
                std::vector<cd::ManagedObjectPtr> exams;
                // One exam among the 200 is refused, which must undo the whole save, including the
                // record of the keys it had taken.
                for (int i = 0; i < 200; ++i)
                    exams.push_back(insertStored(mine, "Exam", { { "name", i == 150 ? "poison" : "many" } }));
                ASSERT_TRUE(mine.save().isError());
                // The refused exams are still pending. Without deleting them the next save would
                // meet the trigger again, and it is meant to write only the course.
                for (auto& exam : exams)
                    mine.deleteObject(exam);
                insertStored(mine, "Course", { { "name", "Algebra" } });
                ASSERT_FALSE(mine.save().isError());
            } },
        // The command takes the row id after the largest one, among the keys set aside.
        { "a row added by the sqlite3 command",
            [](Stack& stack, cd::Context&) {
                // The statement names no key, so SQLite picks one. The command also leaves the
                // _keys table alone, so the store learns of this row only by looking at the rows
                // or at signs of another writer.
                auto written = test::run(
                    { "sqlite3", stack.storePath(), "INSERT INTO Exam (_opt, name) VALUES (1, 'outside');" });
                ASSERT_EQ(written.exitCode, 0) << written.err;
            } },
    };
    for (auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Stack stack;
        // A second coordinator on the same file has a connection and a key count of its own. It is
        // opened before the first save, so what it knows about the keys is out of date from then
        // on.
        auto otherCoordinator = cd::Coordinator::create(stack.model);
        ASSERT_TRUE(otherCoordinator->addSQLiteStore(stack.storePath()).hasValue());
        auto other = cd::Context::create();
        other->setPersistentStoreCoordinator(otherCoordinator);
        auto& mine = *stack.context;

        saveExam(mine, "first");
        testCase.between(stack, mine);
        // Every key handed out stays at or below the recorded largest one, which is where any
        // connection opened later starts.
        auto keysAboveTheLargest = [&] {
            return sqlite(stack.storePath(),
                "SELECT count(*) FROM Exam WHERE name != 'outside' AND _pk > (SELECT max FROM _keys WHERE entity = "
                "'Exam')");
        };
        // The two sides alternate, so each save follows one by the other connection and has to
        // notice the keys taken there.
        for (int round = 0; round < 3; ++round) {
            saveExam(mine, "mine");
            EXPECT_EQ(keysAboveTheLargest(), "0\n");
            saveExam(*other, "other");
        }
        // One first, three mine and three other make 7. Fewer would mean that a save lost or
        // replaced a row.
        EXPECT_EQ(
            sqlite(stack.storePath(), "SELECT count(*) FROM Exam WHERE name IN ('first', 'mine', 'other')"), "7\n");
        EXPECT_EQ(keysAboveTheLargest(), "0\n");
    }
}
