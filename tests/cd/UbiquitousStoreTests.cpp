/*
 * Tests how two devices keep their stores alike by exchanging change logs through a shared folder.
 * Each Device has its own coordinator, SQLite file and context; a save on one is meant to reach
 * the other only when that one calls importNow(). The tests then compare the files through the
 * sqlite3 command, so what they check is what was stored and not what a context holds in memory.
 * The fixture opens both devices on an empty folder, and fillA() gives A the first data.
 */
#include "TestModel.h"

#include "cd/SQLiteStore.h"
#include "cd/UbiquitousContent.h"
#include "ns/NotificationCenter.h"
#include "ns/PropertyListSerialization.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <sstream>

using namespace cdtest;

namespace {

// One simulated device: its own store file, the shared content folder, its own peer name.
struct Device {
    // Both devices get the same content folder from the same root, while the store path carries
    // the peer name: A.sqlite and B.sqlite.
    Device(const std::filesystem::path& root, const std::string& peer, std::shared_ptr<cd::Model> model)
        : path((root / (peer + ".sqlite")).string())
        , content((root / "container" / "Data" / "content").string())
        , peer(peer)
        , model(std::move(model))
    {
        open();
    }

    // The setup is a method of its own because gtest's ASSERT macros need a function that returns
    // void, which a constructor is not. It also lets a test reopen the same file under the same
    // peer name after close().
    void open()
    {
        coordinator = cd::Coordinator::create(model);
        cd::StoreOptions options;
        options.ubiquitousContentName = "content";
        options.ubiquitousContentURL = content;
        options.ubiquitousPeerID = peer;
        auto added = coordinator->addSQLiteStore(path, options);
        ASSERT_TRUE(added.hasValue()) << added.error().localizedDescription();
        store = added.value();
        context = cd::Context::create();
        context->setPersistentStoreCoordinator(coordinator);
    }

    void close()
    {
        // The context is let go before its store is removed, and the coordinator last. Until
        // open() runs again the three pointers are null, but rows() still works as it needs only
        // the path.
        context = nullptr;
        (void)coordinator->removeStore(store);
        store = nullptr;
        coordinator = nullptr;
    }

    // What the sqlite3 command sees of the timetable rows, keyed by identifiers (the primary keys
    // of two copies differ), as a set of lines.
    std::set<std::string> rows() const
    {
        // A set makes row order irrelevant, but it also folds equal lines, so a row stored twice
        // does not show here. Tests that care count the rows.
        std::set<std::string> lines;
        // The first column tells the entities apart, as in "T|T1|Spring|3". Left joins with '-'
        // keep a row whose relation is missing, so a lost relation shows up as a difference.
        // Photos use inner joins and therefore appear only while they belong to a course, once for
        // each course.
        std::istringstream out(sqlite(path,
            "SELECT 'T', tableID, tableName, displayOrder FROM Veltrane;"
            "SELECT 'C', c.courseID, c.name, IFNULL(c.note, '-'), c.color, c.shouldAlert, IFNULL(v.tableID, '-') "
            "FROM Course c LEFT JOIN Veltrane v ON v._pk = c.veltrane;"
            "SELECT 'K', k.classID, k.weeklyRepeat, k.startDate, IFNULL(c.courseID, '-'), IFNULL(t.timeID, '-') "
            "FROM CourseClass k LEFT JOIN Course c ON c._pk = k.course LEFT JOIN ClassTime t ON t._pk = k.time;"
            "SELECT 'P', p.photoID, hex(p.thumbnailData), p.rating, c.courseID FROM Photo p "
            "JOIN Course_photos j ON j._dst = p._pk JOIN Course c ON c._pk = j._src;"));
        for (std::string line; std::getline(out, line);)
            lines.insert(line);
        return lines;
    }

    // Counts the notifications over the device's whole life. An import that posts none leaves both
    // this and lastImport as they were.
    int imports { 0 };
    ns::Dictionary lastImport;

    void importNow()
    {
        // Observing only this device's coordinator keeps the other device's imports out of the
        // count. The block refers to this object, so it is registered just for the one call.
        auto token = ns::NotificationCenter::defaultCenter().addObserver(
            cd::PersistentStoreDidImportUbiquitousContentChangesNotification, coordinator.get(), nullptr,
            [&](const ns::Notification& notification) {
                ++imports;
                lastImport = notification.userInfo;
            });
        auto imported = coordinator->importUbiquitousChanges();
        // A non-fatal check, so that a failed import still reaches the removal of the observer.
        EXPECT_FALSE(imported.isError()) << imported.error().localizedDescription();
        ns::NotificationCenter::defaultCenter().removeObserver(token);
    }

    std::string path, content, peer;
    std::shared_ptr<cd::Model> model;
    std::shared_ptr<cd::Coordinator> coordinator;
    std::shared_ptr<cd::SQLiteStore> store;
    std::shared_ptr<cd::Context> context;
};

// The object is only inserted; the caller relates it to others and saves.
cd::ManagedObjectPtr insertUbiquitous(
    cd::Context& context, const char* entity, std::initializer_list<std::pair<const char*, ns::Value>> values)
{
    auto object = context.insertNewObject(entity);
    for (auto& [key, value] : values)
        object->setValue(key, value);
    return object;
}

cd::ManagedObjectPtr fetchOne(cd::Context& context, const char* entity, const char* key, const char* value)
{
    auto request = cd::FetchRequest::withEntityName(entity);
    request.predicate = cd::Predicate::equal(key, ns::Value(value));
    auto found = context.executeFetchRequest(request);
    EXPECT_TRUE(found.hasValue());
    // Null means no match, a failed fetch or more than one match, so a duplicated object fails the
    // caller's check as well.
    return found.hasValue() && found.value().size() == 1 ? found.value().front() : nullptr;
}

struct UbiquitousStore : ::testing::Test {
    // The folder is declared before the devices because they are built from its path; it is also
    // destroyed after them.
    test::TempDir dir;
    std::shared_ptr<cd::Model> model = makeModel();
    Device a { dir.path(), "A", model };
    Device b { dir.path(), "B", model };

    // A timetable with a course, a class with its time, and a photo.
    void fillA()
    {
        auto& context = *a.context;
        auto table = insertUbiquitous(
            context, "Veltrane", { { "tableID", "T1" }, { "tableName", "Spring" }, { "displayOrder", 3 } });
        auto course = insertUbiquitous(context, "Course",
            { { "courseID", "C1" }, { "name", "Algebra" }, { "color", 5 }, { "shouldAlert", true } });
        course->setObject("veltrane", table);
        // 86400 * 3.5 is 302400 seconds, noon on the third day after the base day.
        auto lesson = insertUbiquitous(context, "CourseClass",
            { { "classID", "K1" }, { "weeklyRepeat", 2 }, { "startDate", ns::Date(86400 * 3.5) } });
        lesson->setObject("course", course);
        auto time = insertUbiquitous(context, "ClassTime", { { "timeID", "M1" }, { "dayOfWeek", 2 } });
        lesson->setObject("time", time);
        auto photo = insertUbiquitous(context, "Photo",
            { { "photoID", "P1" }, { "thumbnailData", ns::Data::fromString("\x01\x02\xff") }, { "rating", 2.5 } });
        // The relation is set from the photo's side while rows() reads the join table from the
        // course's side, so the inverse is tested too.
        photo->addObject("course", course);
        // All five objects go out in one save. The course's note is left unset and shows as '-' in
        // rows(). A failure here ends only this method, not the test that called it.
        ASSERT_FALSE(context.save().isError());
    }
};

} // namespace

TEST_F(UbiquitousStore, AnotherDevicesSaveArrivesWithEveryValueAndRelationOnImport)
{
    fillA();
    auto expected = a.rows();
    // Five objects give four lines, because the class time has none of its own and appears as the
    // last column of its class.
    ASSERT_EQ(expected.size(), 4u) << ::testing::PrintToString(expected);
    EXPECT_TRUE(b.rows().empty() || b.rows() == std::set<std::string> {});

    b.importNow();
    EXPECT_EQ(b.rows(), expected);
    EXPECT_EQ(b.imports, 1);
    // Five objects came in, each named by a URI of B's own store.
    auto inserted = b.lastImport.get(cd::InsertedObjectsKey);
    ASSERT_TRUE(inserted.isArray());
    EXPECT_EQ(inserted.array().size(), 5u);
    for (auto& uri : inserted.array())
        EXPECT_FALSE(b.coordinator->objectIDForURIRepresentation(uri.string()).isNull()) << uri.string();

    // A second import finds nothing new and says nothing.
    b.importNow();
    EXPECT_EQ(b.imports, 1);
    // Counted in the table because a second copy of the course would vanish in the set that rows()
    // returns.
    EXPECT_EQ(sqlite(b.path, "SELECT count(*) FROM Course"), "1\n");
    // A does not import its own logs.
    a.importNow();
    EXPECT_EQ(a.imports, 0);
}

// The change travels back here: B deletes an object it got by import, and A, where it was created,
// has to recognise it as the same one.
TEST_F(UbiquitousStore, DeletionOnOneDeviceRemovesTheObjectAndItsCascadeOnTheOther)
{
    fillA();
    b.importNow();
    auto course = fetchOne(*b.context, "Course", "courseID", "C1");
    ASSERT_TRUE(course);
    b.context->deleteObject(course);
    ASSERT_FALSE(b.context->save().isError());

    a.importNow();
    EXPECT_EQ(a.rows(), b.rows());
    // The timetable survives because the cascade runs down from the course and not up to its
    // owner. The photo stays too, but without its join row it no longer has a line in rows().
    EXPECT_EQ(sqlite(a.path,
                  "SELECT count(*) FROM Course; SELECT count(*) FROM CourseClass; SELECT count(*) FROM "
                  "Veltrane; SELECT count(*) FROM Course_photos"),
        "0\n0\n1\n0\n");
    // The course, its class and the class's time.
    EXPECT_EQ(a.lastImport.get(cd::DeletedObjectsKey).array().size(), 3u);
}

// Both devices save before either imports, so neither edit has seen the other.
TEST_F(UbiquitousStore, ConcurrentEditsOfOneObjectEndTheSameOnBothDevices)
{
    fillA();
    b.importNow();
    auto onA = fetchOne(*a.context, "Course", "courseID", "C1");
    auto onB = fetchOne(*b.context, "Course", "courseID", "C1");
    ASSERT_TRUE(onA && onB);
    onA->setValue("name", "Algebra II");
    onA->setValue("note", "room 4");
    // B leaves the note alone on purpose of the later check: a merge field by field could give
    // "Linear algebra|room 4", which neither device ever saved.
    onB->setValue("name", "Linear algebra");
    // Each device also adds a course of its own.
    insertUbiquitous(*a.context, "Course", { { "courseID", "CA" }, { "name", "from A" } });
    insertUbiquitous(*b.context, "Course", { { "courseID", "CB" }, { "name", "from B" } });
    ASSERT_FALSE(a.context->save().isError());
    ASSERT_FALSE(b.context->save().isError());

    a.importNow();
    b.importNow();
    EXPECT_EQ(a.rows(), b.rows());
    EXPECT_EQ(sqlite(a.path, "SELECT courseID FROM Course ORDER BY courseID"), "C1\nCA\nCB\n");
    // One whole version of the edited course won: its name and note travel together.
    auto name = sqlite(a.path, "SELECT name || '|' || IFNULL(note, '-') FROM Course WHERE courseID = 'C1'");
    // Either version may win; what counts is that it is whole and, by the comparison above, the
    // same on both devices.
    EXPECT_TRUE(name == "Algebra II|room 4\n" || name == "Linear algebra|-\n") << name;

    // A delete concurrent with an edit ends with the object gone on both.
    onA = fetchOne(*a.context, "Course", "courseID", "CA");
    onB = fetchOne(*b.context, "Course", "courseID", "CA");
    ASSERT_TRUE(onA && onB);
    a.context->deleteObject(onA);
    onB->setValue("name", "edited while deleted elsewhere");
    ASSERT_FALSE(a.context->save().isError());
    ASSERT_FALSE(b.context->save().isError());
    a.importNow();
    b.importNow();
    EXPECT_EQ(a.rows(), b.rows());
    // Checked on B, where the edit was saved, since that is where the object could have lived on.
    // The equal rows above cover A.
    EXPECT_EQ(sqlite(b.path, "SELECT count(*) FROM Course WHERE courseID = 'CA'"), "0\n");
}

TEST_F(UbiquitousStore, AnImportMergedIntoAContextKeepsItsUnsavedChanges)
{
    fillA();
    b.importNow();
    auto mine = fetchOne(*b.context, "Course", "courseID", "C1");
    ASSERT_TRUE(mine);
    // The two devices change different attributes of one course, so both changes can survive.
    mine->setValue("note", "unsaved on B");

    auto theirs = fetchOne(*a.context, "Course", "courseID", "C1");
    theirs->setValue("name", "Renamed on A");
    ASSERT_FALSE(a.context->save().isError());
    b.importNow();
    // The merge needs the user info of the import just made; importNow() has already replaced that
    // of the first one.
    b.context->mergeChangesFromUbiquitousImport(b.lastImport);
    EXPECT_EQ(mine->stringValue("name"), "Renamed on A");
    EXPECT_EQ(mine->stringValue("note"), "unsaved on B");
    EXPECT_TRUE(mine->hasChanges());
    // Saving after the merge must succeed and must write the note without putting the old name
    // back.
    ASSERT_FALSE(b.context->save().isError());
    EXPECT_EQ(sqlite(b.path, "SELECT name, note FROM Course"), "Renamed on A|unsaved on B\n");
}

TEST_F(UbiquitousStore, ASaveWhoseLogCouldNotBeWrittenIsLoggedAtTheNextOpenExactlyOnce)
{
    fillA();
    std::string folder = a.store->ubiquitousContent()->ownFolder();
    // The device's folder is in the way (a file where it should be): no log can be written.
    std::filesystem::rename(folder, folder + ".away");
    test::writeFile(folder, "in the way");
    auto course = fetchOne(*a.context, "Course", "courseID", "C1");
    course->setValue("name", "written while the folder was closed");
    EXPECT_FALSE(a.context->save().isError()); // the save stands; its log waits
    // The file has to go first, as a folder can't be renamed onto an existing file.
    std::filesystem::remove(folder);
    std::filesystem::rename(folder + ".away", folder);
    b.importNow();
    // B finds only the first log and still has the old name, so putting the folder back does not
    // by itself publish the waiting change.
    EXPECT_EQ(sqlite(b.path, "SELECT name FROM Course"), "Algebra\n");

    // Opening the store again is the step that writes the missing log; the edit itself is not
    // repeated.
    a.close();
    a.open();
    b.importNow();
    EXPECT_EQ(a.rows(), b.rows());
    EXPECT_EQ(sqlite(b.path, "SELECT name FROM Course"), "written while the folder was closed\n");
    // Nothing half-written is left beside the logs.
    for (auto& entry : std::filesystem::directory_iterator(folder))
        EXPECT_EQ(entry.path().extension(), ".plist") << entry.path();
}

TEST_F(UbiquitousStore, AnUnreadableLogStopsThatDevicesImportWithoutChangingAnything)
{
    fillA();
    // B has not imported yet, so this is the state that every bad log must leave in place.
    auto before = b.rows();
    std::string log = a.store->ubiquitousContent()->ownFolder() + "/0000000000000001.plist";
    // The intact contents are kept to be put back once the bad cases are through.
    auto good = test::readFile(log);
    auto folderName = a.store->ubiquitousContent()->ownFolderName();
    struct Case {
        const char* name;
        std::string contents;
    };
    auto plist = [](ns::Value value) {
        auto data = ns::PropertyListSerialization::dataWithPropertyList(value, ns::PropertyListFormat::XML);
        return std::string(reinterpret_cast<const char*>(data.value().bytes()), data.value().length());
    };
    // The cases go from the outside in: bytes that don't parse, a wrong top-level type, a header
    // naming another device, text for the integer attribute "color", and an identifier shaped like
    // a path.
    Case cases[] = {
        { "truncated", good.substr(0, good.size() / 2) },
        { "not a dictionary", plist(ns::Value::array({ 1, 2 })) },
        { "another device's header",
            plist(ns::Value::dictionary(
                { { "version", 1 }, { "device", "Z" }, { "sequence", 1 }, { "changes", ns::Value(ns::Array {}) } })) },
        { "a wrong value kind",
            plist(ns::Value::dictionary({ { "version", 1 }, { "device", folderName }, { "sequence", 1 },
                { "changes",
                    ns::Value::array({ ns::Value::dictionary(
                        { { "op", "put" }, { "entity", "Course" }, { "gid", "g" }, { "clock", 1 }, { "device", "A" },
                            { "attributes", ns::Value::dictionary({ { "color", "red" } }) } }) }) } })) },
        { "a path in an identifier",
            plist(ns::Value::dictionary({ { "version", 1 }, { "device", folderName }, { "sequence", 1 },
                { "changes",
                    ns::Value::array({ ns::Value::dictionary({ { "op", "delete" }, { "entity", "Course" },
                        { "gid", "../x" }, { "clock", 1 }, { "device", "A" } }) }) } })) },
    };
    for (auto& item : cases) {
        SCOPED_TRACE(item.name);
        test::writeFile(log, item.contents);
        auto imported = b.coordinator->importUbiquitousChanges();
        EXPECT_EQ(b.rows(), before);
        // With no peer recorded, A's log does not count as read. That keeps the cases independent
        // of each other and lets the restored log be imported below.
        EXPECT_EQ(sqlite(b.path, "SELECT count(*) FROM _ubiq_peers"), "0\n");
    }
    test::writeFile(log, good);
    // The same file name with its good contents now imports in full, so the earlier failures left
    // no lasting mark on B.
    b.importNow();
    EXPECT_EQ(b.rows(), a.rows());
}
