#include "TestModel.h"

#include "cd/DamagedFile.h"
#include "cd/Errors.h"
#include "cd/SQLiteStore.h"
#include "ns/Log.h"
#include "support/PageDamage.h"
#include "support/SQLitePages.h"
#include "support/StoreFileChanges.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <set>
#include <sqlite3.h>
#include <sstream>

using namespace cdtest;

namespace {

// Runs the sqlite3 command on a file that it may change.
void change(const std::string& path, const std::string& sql)
{
    auto result = test::run({ "sqlite3", "-batch", path, sql });
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

// Whether sqlite3 finds the file sound.
bool isSound(const std::string& path)
{
    auto result = test::run({ "sqlite3", "-readonly", "-batch", path, "PRAGMA integrity_check;" });
    return result.exitCode == 0 && result.out == "ok\n";
}

constexpr const char* kNotesSchema = "CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT NOT NULL);";

std::set<int> noteIds(const std::string& path)
{
    std::set<int> ids;
    std::istringstream lines(sqlite(path, "SELECT id FROM notes;"));
    for (std::string line; std::getline(lines, line);)
        ids.insert(std::stoi(line));
    return ids;
}

} // namespace

// A table damaged in its middle keeps the rows on both sides of the damage: the rows before it
// read forward, those after it read from the table's end back; the kept file is sound.
TEST(DamagedFile, RowsOnBothSidesOfADamagedStretchAreKept)
{
    test::TempDir dir;
    auto path = (dir / "notes.sqlite").string();
    change(path,
        std::string(kNotesSchema)
            + "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
              "INSERT INTO notes SELECT i, printf('%.200c', 'n') FROM n;");
    size_t pages = test::sqlitePageCount(path);
    ASSERT_GT(pages, 60u);
    test::overwriteSQLitePages(path, pages / 2, 4);
    ASSERT_FALSE(isSound(path));

    auto aside = cd::setAsideDamagedFile(path);
    ASSERT_TRUE(aside.hasValue()) << aside.error().description();
    EXPECT_EQ(*aside, path + ".damaged");
    EXPECT_FALSE(std::filesystem::exists(path));
    change(path, kNotesSchema);
    auto kept = cd::keepReadableRows(*aside, path);
    ASSERT_TRUE(kept.hasValue()) << kept.error().description();

    auto ids = noteIds(path);
    EXPECT_EQ(ids.size(), *kept);
    // Four pages hold well under a hundred of these rows.
    EXPECT_GT(ids.size(), 1900u);
    EXPECT_LT(ids.size(), 2000u);
    EXPECT_TRUE(ids.contains(1));
    EXPECT_TRUE(ids.contains(2000));
    EXPECT_TRUE(isSound(path));
    EXPECT_EQ(sqlite(path, "SELECT count(*) FROM notes WHERE length(text) <> 200;"), "0\n");
}

// However many damaged stretches a table has, a file made again keeps every row SQLite can still
// read one at a time between them (keepReadableRows, from a file set aside), and so does a copy of
// what a connection reads of its damaged file (copyHeldDatabase).
TEST(DamagedFile, EveryReadableRowBetweenDamagedStretchesIsKept)
{
    struct Case {
        const char* name;
        int rows;
        int length;
        // The rows whose pages are damaged, and how.
        std::vector<int> damaged;
        test::PageDamage kind;
    };
    const Case cases[] = {
        { "the first and the last of three rows, their overflow chains broken", 3, 6000, { 1, 3 },
            test::PageDamage::PointerPastTheFile },
        { "two leaves far apart zeroed", 2000, 200, { 500, 1500 }, test::PageDamage::Zeroed },
        { "many leaves scrambled", 2000, 200, { 1, 150, 300, 450, 600, 900, 1200, 1500, 1800, 2000 },
            test::PageDamage::Scrambled },
        { "a leaf and the inner page above another", 2000, 200, { 700, 1700 }, test::PageDamage::Zeroed },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        auto path = (dir / "notes.sqlite").string();
        change(path,
            std::string(kNotesSchema) + "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                + std::to_string(c.rows) + ") INSERT INTO notes SELECT i, printf('%." + std::to_string(c.length)
                + "c', 'n') FROM n;");
        std::vector<int64_t> all;
        for (int i = 1; i <= c.rows; ++i)
            all.push_back(i);
        std::vector<int> lost;
        for (size_t d = 0; d < c.damaged.size(); ++d) {
            auto kind = c.kind;
            if (std::string(c.name).starts_with("a leaf and") && d == 1) {
                // The inner page above the row's leaf: its pointer to a child leads past the file.
                auto pages = test::sqlitePages(path);
                auto leaf = test::pageToDamageForRow(path, "notes", c.damaged[d], test::PageDamage::Zeroed);
                ASSERT_TRUE(leaf);
                auto parent = std::find_if(pages.begin(), pages.end(), [&](auto& page) {
                    return page.tree == "notes" && page.kind == test::PageKind::TableInterior
                        && std::find(page.children.begin(), page.children.end(), *leaf) != page.children.end();
                });
                ASSERT_NE(parent, pages.end());
                ASSERT_TRUE(test::damageSQLitePage(path, parent->number, test::PageDamage::PointerPastTheFile));
                continue;
            }
            ASSERT_TRUE(test::damageSQLiteRow(path, "notes", c.damaged[d], kind)) << c.damaged[d];
            lost.push_back(c.damaged[d]);
        }
        ASSERT_FALSE(isSound(path));
        auto readable = test::readableOneByOne(path, "notes", "id", "text", all);
        for (int row : lost)
            EXPECT_FALSE(readable.contains(row)) << row;
        ASSERT_FALSE(readable.empty());
        std::set<int> expected;
        for (auto& [key, text] : readable)
            expected.insert(int(key));

        // Copied out through a connection that reads the damaged file.
        {
            sqlite3* opened = nullptr;
            ASSERT_EQ(sqlite3_open_v2(path.c_str(), &opened, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
            auto copy = (dir / "copy.sqlite").string();
            auto copied = cd::copyHeldDatabase(opened, copy);
            sqlite3_close(opened);
            ASSERT_TRUE(copied.hasValue()) << copied.error().description();
            auto ids = noteIds(copy);
            for (int id : expected)
                EXPECT_TRUE(ids.contains(id)) << id;
            EXPECT_TRUE(isSound(copy));
        }
        // Set aside and made again.
        auto aside = cd::setAsideDamagedFile(path);
        ASSERT_TRUE(aside.hasValue()) << aside.error().description();
        change(path, kNotesSchema);
        auto kept = cd::keepReadableRows(*aside, path);
        ASSERT_TRUE(kept.hasValue()) << kept.error().description();
        EXPECT_EQ(*kept, expected.size());
        EXPECT_EQ(noteIds(path), expected);
        EXPECT_TRUE(isSound(path));
        EXPECT_EQ(
            sqlite(path, "SELECT count(*) FROM notes WHERE length(text) <> " + std::to_string(c.length) + ";"), "0\n");
    }
}

namespace {

// The pages of the overflow chain of a row of `table`, in their order (from the leaf's pointer on).
std::vector<uint32_t> overflowChainOf(const std::string& path, const std::string& table, int64_t rowid)
{
    auto pages = test::sqlitePages(path);
    auto bytes = test::readFile(path);
    size_t pageSize = test::sqlitePageSize(path);
    std::vector<uint32_t> chain;
    for (auto& page : pages) {
        if (page.tree != table || page.kind != test::PageKind::TableLeaf)
            continue;
        for (size_t i = 0; i < page.rowids.size(); ++i) {
            if (page.rowids[i] != rowid)
                continue;
            for (uint32_t next = page.overflow[i]; next && next <= pages.size() && chain.size() < pages.size();) {
                chain.push_back(next);
                size_t at = size_t(next - 1) * pageSize;
                next = uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16
                    | uint32_t(uint8_t(bytes[at + 2])) << 8 | uint8_t(bytes[at + 3]);
            }
        }
    }
    return chain;
}

} // namespace

// A store's connection copies what it reads of its file after the file's overflow chains were
// damaged under it (as when another program or the disk wrote over them while the store ran):
// each row of the copy is one the file held, read whole; a row whose chain is broken is left out,
// and the copy says it left rows out. Rows SQLite can still read one at a time are all copied.
TEST(DamagedFile, ACopyOfAnOpenFileHoldsNoRowOfABrokenOverflowChain)
{
    enum class Held { Nothing, Leaves, Everything };
    struct Case {
        const char* name;
        // What the connection read before the damage (and holds in its cache).
        Held held;
        // Damages the chain of row 3 (three overflow pages long) of the file.
        std::function<bool(const std::string& path, const std::vector<uint32_t>& chain)> damage;
    };
    auto leafPointer = [](const std::string& path, const std::vector<uint32_t>&) {
        return test::damageSQLiteRow(path, "notes", 3, test::PageDamage::PointerPastTheFile);
    };
    auto middlePointer = [](const std::string& path, const std::vector<uint32_t>& chain) {
        return test::damageSQLitePage(path, chain.at(1), test::PageDamage::PointerPastTheFile);
    };
    auto firstZeroed = [](const std::string& path, const std::vector<uint32_t>& chain) {
        return test::damageSQLitePage(path, chain.at(0), test::PageDamage::Zeroed);
    };
    auto firstScrambled = [](const std::string& path, const std::vector<uint32_t>& chain) {
        return test::damageSQLitePage(path, chain.at(0), test::PageDamage::Scrambled);
    };
    const Case cases[] = {
        { "the leaf's pointer past the file, nothing held", Held::Nothing, leafPointer },
        { "the leaf's pointer past the file, the leaves held", Held::Leaves, leafPointer },
        { "a middle page's pointer past the file, nothing held", Held::Nothing, middlePointer },
        { "a middle page's pointer past the file, the leaves held", Held::Leaves, middlePointer },
        { "the first page zeroed, the leaves held", Held::Leaves, firstZeroed },
        { "the first page scrambled, the leaves held", Held::Leaves, firstScrambled },
        { "the first page scrambled, every page held", Held::Everything, firstScrambled },
    };
    const std::string letters = "abcdef";
    auto textOf = [&](int row) { return std::string(14000, letters[size_t(row - 1)]); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        auto path = (dir / "notes.sqlite").string();
        change(path,
            std::string("PRAGMA journal_mode = WAL;") + kNotesSchema
                + "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6) "
                  "INSERT INTO notes SELECT i, printf('%.14000c', substr('"
                + letters + "', i, 1)) FROM n;");
        auto chain = overflowChainOf(path, "notes", 3);
        ASSERT_EQ(chain.size(), 3u);

        sqlite3* opened = nullptr;
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &opened, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> connection(opened, sqlite3_close_v2);
        // A read transaction opened and ended, so that the connection keeps what it read.
        const char* reads[] = { "SELECT count(*) FROM sqlite_master", "SELECT max(id) FROM notes",
            "SELECT sum(length(text)) FROM notes" };
        for (size_t r = 0; r <= size_t(c.held); ++r)
            ASSERT_EQ(sqlite3_exec(opened, reads[r], nullptr, nullptr, nullptr), SQLITE_OK);
        ASSERT_TRUE(c.damage(path, chain));

        std::map<int64_t, std::string> readable;
        for (auto& [key, text] : test::readableOneByOne(path, "notes", "id", "text", { 1, 2, 3, 4, 5, 6 })) {
            if (text == textOf(int(key)))
                readable.emplace(key, text);
        }
        ns::LogCapture log;
        auto copy = (dir / "copy.sqlite").string();
        auto copied = cd::copyHeldDatabase(opened, copy);
        ASSERT_TRUE(copied.hasValue()) << copied.error().description();
        connection.reset();
        auto rows = sqlite(copy,
            "SELECT id, length(text), text = printf('%.14000c', substr('" + letters
                + "', id, 1)) FROM notes ORDER BY id;");
        std::set<int64_t> whole;
        std::istringstream lines(rows);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_TRUE(line.ends_with("|14000|1")) << "a row copied not as the file held it: " << line;
            whole.insert(std::stoll(line.substr(0, line.find('|'))));
        }
        for (auto& [key, text] : readable)
            EXPECT_TRUE(whole.contains(key)) << key;
        if (whole.size() < 6) {
            auto messages = log.messages();
            EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](auto& message) {
                return message.find("left out") != std::string::npos;
            })) << testing::PrintToString(messages);
        }
        EXPECT_TRUE(isSound(copy));
    }
}

// A store file with a damaged page opens no store: adding it as a writable store sets it aside (kept)
// and makes the store again with every object SQLite can still read, once; the next opening finds a
// whole file with the same objects and sets nothing aside.
TEST(DamagedFile, AStoreWithADamagedPageIsMadeAgainWithEveryReadableRowOnce)
{
    test::TempDir dir;
    auto path = (dir / "Veltrane.sqlite").string();
    auto model = makeModel(false);
    {
        auto coordinator = cd::Coordinator::create(model);
        ASSERT_TRUE(coordinator->addSQLiteStore(path).hasValue());
        auto context = cd::Context::create(cd::ConcurrencyType::Confinement);
        context->setPersistentStoreCoordinator(coordinator);
        for (int i = 0; i < 400; ++i) {
            auto exam = context->insertNewObject("Exam");
            exam->setValue("name", ns::Value("exam " + std::to_string(i)));
            exam->setValue("place", ns::Value(std::string(i % 9 == 4 ? 5000 : 40, 'p')));
        }
        ASSERT_FALSE(context->save().isError());
    }
    auto keys = test::keysOf(path, "Exam", "_pk");
    ASSERT_EQ(keys.size(), 400u);
    ASSERT_TRUE(test::damageSQLiteRow(path, "Exam", keys[100], test::PageDamage::Zeroed));
    ASSERT_TRUE(test::damageSQLiteRow(path, "Exam", keys[103], test::PageDamage::PointerPastTheFile)
        || test::damageSQLiteRow(path, "Exam", keys[4 + 9 * 30], test::PageDamage::PointerPastTheFile));
    ASSERT_TRUE(test::damageSQLiteRow(path, "Exam", keys[300], test::PageDamage::Scrambled));
    auto readable = test::readableOneByOne(path, "Exam", "_pk", "name", keys);
    ASSERT_LT(readable.size(), keys.size());
    ASSERT_GT(readable.size(), keys.size() / 2);
    std::set<std::string> expected;
    for (auto& [key, name] : readable)
        expected.insert(name);
    auto damagedBytes = test::readFile(path);

    {
        auto coordinator = cd::Coordinator::create(model);
        auto opened = coordinator->addSQLiteStore(path);
        ASSERT_TRUE(opened.isError());
        EXPECT_TRUE(cd::isDamageError(opened.error()));
        EXPECT_TRUE(opened.error().userInfo().get(cd::DamagedPagesKey).isString());
    }
    for (int launch = 0; launch < 2; ++launch) {
        SCOPED_TRACE("launch " + std::to_string(launch));
        ns::LogCapture log;
        auto coordinator = cd::Coordinator::create(model);
        std::optional<ns::Error> setAside;
        auto store = cd::addWritableStore(*coordinator, path, {}, &setAside);
        ASSERT_TRUE(store.hasValue()) << store.error().localizedDescription();
        EXPECT_EQ(setAside.has_value(), launch == 0);
        // The damaged file is kept as it was.
        EXPECT_EQ(test::readFile(path + ".damaged"), damagedBytes);
        auto context = cd::Context::create(cd::ConcurrencyType::Confinement);
        context->setPersistentStoreCoordinator(coordinator);
        cd::FetchReport report;
        auto fetched = context->executeFetchRequest(cd::FetchRequest::withEntityName("Exam"), &report);
        ASSERT_TRUE(fetched.hasValue()) << fetched.error().localizedDescription();
        std::multiset<std::string> names;
        for (auto& exam : fetched.value())
            names.insert(exam->value("name").stringValue());
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
        EXPECT_EQ(names.size(), expected.size());
        EXPECT_FALSE(report.firstError.has_value());
        // New objects take keys of their own.
        auto added = context->insertNewObject("Exam");
        added->setValue("name", ns::Value("added " + std::to_string(launch)));
        ASSERT_FALSE(context->save().isError());
        expected.insert("added " + std::to_string(launch));
    }
    EXPECT_TRUE(isSound(path));
}

// A save that meets a damaged page of an index it writes to (a cell out of its page, as the disk left
// it while the store ran). A store that makes its damaged file again sets the file aside, makes it
// again with every row and keeps the change there, and the save succeeds; a store that does not, or
// that cannot set its file aside, says the save failed, and the change is not in the file.
TEST(DamagedFile, ASaveThatMeetsADamagedIndexIsKeptInTheFileMadeAgainOrFails)
{
    enum class Remake { On, Off, Blocked };
    struct Case {
        const char* name;
        Remake remake;
    };
    const Case cases[] = {
        { "a store that makes its damaged file again", Remake::On },
        { "a store that does not", Remake::Off },
        { "an earlier file set aside whose rows are not kept yet", Remake::Blocked },
    };
    auto model = makeModel(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        auto path = (dir / "Veltrane.sqlite").string();
        cd::StoreOptions options;
        options.makeDamagedFileAgainOnSave = c.remake != Remake::Off;
        auto coordinator = cd::Coordinator::create(model);
        ASSERT_TRUE(coordinator->addSQLiteStore(path, options).hasValue());
        auto context = cd::Context::create(cd::ConcurrencyType::Confinement);
        context->setPersistentStoreCoordinator(coordinator);
        for (int i = 0; i < 300; ++i) {
            auto table = context->insertNewObject("Veltrane");
            table->setValue("tableID", ns::Value("id-" + std::to_string(1000 + i * 7919 % 300)));
            table->setValue("tableName", ns::Value("table " + std::to_string(i)));
        }
        ASSERT_FALSE(context->save().isError());
        test::checkpointSQLiteFile(path);
        auto root = sqlite(path, "SELECT rootpage FROM sqlite_master WHERE name = 'Veltrane_tableID_index';");
        ASSERT_FALSE(root.empty());
        auto rootPage = uint32_t(std::stoul(root));
        ASSERT_EQ(test::sqlitePages(path).at(rootPage - 1).kind, test::PageKind::IndexInterior);
        ASSERT_TRUE(test::damageSQLitePage(path, rootPage, test::PageDamage::CellOffsetOutOfPage));
        test::makeConnectionsReread(path);
        if (c.remake == Remake::Blocked) {
            test::writeFile(path + ".damaged", "an earlier damaged file");
            ASSERT_FALSE(cd::markUnread(path + ".damaged").isError());
        }

        // Its identifier sorts before every other, so the write goes through the first cell of the
        // index's root.
        auto added = context->insertNewObject("Veltrane");
        added->setValue("tableID", ns::Value("a-new"));
        added->setValue("tableName", ns::Value("new"));
        auto saved = context->save();
        bool kept = c.remake == Remake::On;
        EXPECT_EQ(saved.isError(), !kept);
        if (saved.isError()) {
            EXPECT_TRUE(cd::isDamageError(saved.error())) << saved.error().description();
        }
        EXPECT_EQ(sqlite(path, "SELECT count(*) FROM Veltrane WHERE tableName = 'new';"), kept ? "1\n" : "0\n");
        EXPECT_EQ(sqlite(path, "SELECT count(*) FROM Veltrane WHERE tableName <> 'new';"), "300\n");
        if (kept) {
            EXPECT_TRUE(isSound(path));
            EXPECT_TRUE(std::filesystem::exists(path + ".damaged"));
            // The store goes on in the file made again, and finds the change by the index.
            auto request = cd::FetchRequest::withEntityName("Veltrane");
            request.predicate = cd::Predicate::equal("tableID", "a-new");
            auto found = context->executeFetchRequest(request);
            ASSERT_TRUE(found.hasValue()) << found.error().description();
            EXPECT_EQ(found->size(), 1u);
        }
    }
}

// Whatever stands at the store's path is moved aside with its companion files, also over an
// earlier damaged copy, and a file that reads as no database gives nothing to keep.
TEST(DamagedFile, WhateverStandsAtThePathIsSetAside)
{
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
    };
    const Case cases[] = {
        { "not a database", [](const std::filesystem::path& p) { test::writeFile(p, std::string(4096, 'x')); } },
        { "a folder",
            [](const std::filesystem::path& p) {
                std::filesystem::create_directories(p / "inside");
                test::writeFile(p / "inside" / "file", "x");
            } },
        { "a database with its log",
            [](const std::filesystem::path& p) {
                test::writeFile(p, std::string(4096, 'y'));
                test::writeFile(p.string() + "-wal", "log");
                test::writeFile(p.string() + "-shm", "shared");
            } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        auto path = dir / "store.sqlite";
        // An earlier damaged copy, a folder even, gives way to the new one.
        std::filesystem::create_directories(dir / "store.sqlite.damaged" / "old");
        test::writeFile(dir / "store.sqlite.damaged-wal", "old log");
        c.make(path);
        std::set<std::string> companions;
        for (const char* suffix : { "", "-wal", "-shm", "-journal" }) {
            if (std::filesystem::exists(path.string() + suffix))
                companions.insert(suffix);
        }

        auto aside = cd::setAsideDamagedFile(path.string());
        ASSERT_TRUE(aside.hasValue()) << aside.error().description();
        for (const char* suffix : { "", "-wal", "-shm", "-journal" }) {
            EXPECT_FALSE(std::filesystem::exists(path.string() + suffix)) << suffix;
            EXPECT_EQ(std::filesystem::exists(*aside + suffix), companions.contains(suffix)) << suffix;
        }
        EXPECT_FALSE(std::filesystem::exists(dir / "store.sqlite.damaged" / "old"));

        change(path.string(), kNotesSchema);
        auto kept = cd::keepReadableRows(*aside, path.string());
        ASSERT_TRUE(kept.hasValue()) << kept.error().description();
        EXPECT_EQ(*kept, 0u);
        EXPECT_EQ(sqlite(path.string(), "SELECT count(*) FROM notes;"), "0\n");
    }
}

// An object store made again keeps the readable objects under their keys, and hands out keys past
// them even when its table of keys could not be read: a new object never takes a kept one's key.
TEST(DamagedFile, AStoreMadeAgainHandsOutKeysPastTheKeptRows)
{
    Stack stack;
    for (int i = 0; i < 5; ++i) {
        auto exam = stack.context->insertNewObject("Exam");
        exam->setValue("name", "exam " + std::to_string(i));
    }
    ASSERT_FALSE(stack.context->save().isError());
    auto path = stack.storePath();
    ASSERT_FALSE(stack.coordinator->removeStore(stack.store).isError());
    // The row of the table of keys is what was lost.
    change(path, "DELETE FROM _keys;");

    auto aside = cd::setAsideDamagedFile(path);
    ASSERT_TRUE(aside.hasValue());
    auto coordinator = cd::Coordinator::create(stack.model);
    auto store = coordinator->addSQLiteStore(path);
    ASSERT_TRUE(store.hasValue());
    auto kept = cd::keepReadableRows(*aside, path);
    ASSERT_TRUE(kept.hasValue()) << kept.error().description();
    EXPECT_EQ(*kept, 5u);

    auto context = cd::Context::create();
    context->setPersistentStoreCoordinator(coordinator);
    auto added = context->insertNewObject("Exam");
    added->setValue("name", "new");
    auto saved = context->save();
    ASSERT_FALSE(saved.isError()) << saved.error().description();
    EXPECT_EQ(sqlite(path, "SELECT count(DISTINCT \"_pk\"), count(*) FROM Exam;"), "6|6\n");
    auto exams = context->executeFetchRequest(cd::FetchRequest::withEntityName("Exam"));
    ASSERT_TRUE(exams.hasValue());
    EXPECT_EQ(exams->size(), 6u);
    // The new file is a store of its own.
    EXPECT_NE(store.value()->identifier(), stack.store->identifier());
}

TEST(DamagedFile, DamageIsToldApartFromOtherFailures)
{
    struct Case {
        const char* name;
        ns::Error error;
        bool damage;
    };
    auto withCode = [](int code) {
        auto error = cd::makeError(cd::kSQLiteError, "failed");
        error.userInfo().set(cd::SQLiteErrorKey, ns::Value(static_cast<long long>(code)));
        return error;
    };
    const Case cases[] = {
        { "corrupt", withCode(11), true },
        { "corrupt index (extended)", withCode(11 | (3 << 8)), true },
        { "not a database", withCode(26), true },
        { "full disk", withCode(13), false },
        { "busy", withCode(5), false },
        { "the object store's damaged file", cd::makeError(cd::kFileReadCorruptFileError, "x"), true },
        { "a validation error", cd::makeError(cd::kValidationError, "x"), false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cd::isDamageError(c.error), c.damage);
    }
}

namespace {

// What another program does to a store's file in place, which leaves the file the store opened at
// its path: emptied, written over by another SQLite file, cut to lengths from its header on.
std::vector<test::StoreFileChange> changesInPlace()
{
    std::vector<test::StoreFileChange> all;
    for (auto& change : test::storeFileChanges()) {
        if (change.name == std::string("cut to 0 bytes")
            || change.name == std::string("overwritten by a file of other tables"))
            all.push_back(change);
    }
    for (auto& cut : test::storeFileCuts())
        all.push_back(cut);
    return all;
}

class ChangedInPlace : public ::testing::TestWithParam<size_t> { };

} // namespace

// Rows an earlier opening left in the file itself (none in its log) are what the store read when it
// opened; a file changed in place under it is set aside at the next save and made again with them,
// under the store's own identity, and the store goes on there.
TEST_P(ChangedInPlace, TheStoreKeepsTheRowsItHeldOfAnEarlierOpening)
{
    auto change = changesInPlace().at(GetParam());
    SCOPED_TRACE(change.name);
    Stack stack;
    for (int i = 0; i < 40; ++i) {
        auto exam = stack.context->insertNewObject("Exam");
        // Long enough that the rows fill several pages.
        exam->setValue("name", "exam " + std::to_string(i) + " " + std::string(300, '.'));
    }
    ASSERT_FALSE(stack.context->save().isError());
    auto path = stack.storePath();
    ASSERT_FALSE(stack.coordinator->removeStore(stack.store).isError());
    ASSERT_FALSE(std::filesystem::exists(path + "-wal"));

    auto coordinator = cd::Coordinator::create(stack.model);
    auto store = coordinator->addSQLiteStore(path);
    ASSERT_TRUE(store.hasValue()) << store.error().description();
    auto context = cd::Context::create();
    context->setPersistentStoreCoordinator(coordinator);
    change.apply(path);

    auto added = context->insertNewObject("Exam");
    added->setValue("name", std::string("new"));
    auto saved = context->save();
    ASSERT_FALSE(saved.isError()) << saved.error().description();
    EXPECT_EQ(sqlite(path, "SELECT count(DISTINCT \"_pk\"), count(*), count(DISTINCT name) FROM Exam;"), "41|41|41\n");
    EXPECT_TRUE(isSound(path));
    EXPECT_TRUE(std::filesystem::exists(path + ".damaged"));
    // The same store goes on in the file made again.
    EXPECT_EQ(
        sqlite(path, "SELECT value FROM _metadata WHERE key = 'identifier';"), store.value()->identifier() + "\n");
    auto another = context->insertNewObject("Exam");
    another->setValue("name", std::string("another"));
    ASSERT_FALSE(context->save().isError());
    EXPECT_EQ(sqlite(path, "SELECT count(DISTINCT \"_pk\"), count(*) FROM Exam;"), "42|42\n");
}

INSTANTIATE_TEST_SUITE_P(EveryChange, ChangedInPlace, ::testing::Range(size_t(0), changesInPlace().size()),
    [](const ::testing::TestParamInfo<size_t>& info) {
        std::string name;
        for (char c : std::string(changesInPlace().at(info.param).name))
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });
