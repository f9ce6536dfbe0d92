/*
 * Keeps a model's objects in one SQLite file: it opens or creates the file, brings its tables in
 * line with the model, hands out row keys and reads rows back as plain rows or managed objects.
 * Opening goes from a check of the path through setting up the schema to remembering the file, so
 * that a later change to it can be noticed and its contents written back. Repeated SQL goes
 * through a cache of prepared statements, and a handle resets its statement when it lets go. The
 * column order of selectColumns is a contract that the row readers rely on. Blocks of keys
 * reserved in a transaction can be reused only once it has committed.
 */
#include "cd/SQLiteStore.h"

#include "cd/DamagedRows.h"
#include "cd/Errors.h"
#include "cd/MainThreadStoreUse.h"
#include "cd/ManagedObject.h"
#include "cd/Model.h"
#include "cd/ObjectID.h"
#include "cd/UbiquitousContent.h"
#include "ns/Log.h"
#include "ns/UUID.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sqlite3.h>

namespace cd {

namespace {

    // Tokens are unique within the process, so two stores opened on the same path still differ.
    // QueryBuilder compares an object's store token with this store's before it trusts the
    // object's key to mean a row here.
    std::atomic<uint64_t> s_nextToken { 1 };

    // SQLite treats these as affinities and not as strict types, so a column may still hold a
    // value of another type; columnValue converts on reading. Dates are kept as REAL seconds since
    // the reference date, the same number QueryBuilder binds when it compares them.
    const char* columnType(AttributeType type)
    {
        switch (type) {
        case AttributeType::Integer:
        case AttributeType::Boolean:
            return "INTEGER";
        case AttributeType::Real:
        case AttributeType::Date:
            return "REAL";
        case AttributeType::String:
            return "TEXT";
        case AttributeType::Binary:
            return "BLOB";
        }
        return "";
    }

    // Writes a value as SQL text for the DEFAULT clause of ALTER TABLE, which takes no bound
    // parameters. Text has its quotes doubled, so the default it's becomes 'it''s'.
    std::string literal(const AttributeDescription& attribute, const ns::Value& value)
    {
        if (value.isNull())
            return "NULL";
        switch (attribute.type()) {
        case AttributeType::Integer:
        case AttributeType::Boolean:
            return std::to_string(value.integerValue());
        case AttributeType::Real: {
            char text[40];
            // Seventeen significant digits are enough for any double to read back as the same
            // double: 0.1 is written as 0.10000000000000001.
            std::snprintf(text, sizeof text, "%.17g", value.doubleValue());
            return text;
        }
        case AttributeType::Date: {
            char text[40];
            std::snprintf(text, sizeof text, "%.17g", value.date().timeIntervalSinceReferenceDate());
            return text;
        }
        case AttributeType::String: {
            std::string out = "'";
            for (char c : value.string()) {
                out += c;
                if (c == '\'')
                    out += '\'';
            }
            return out + "'";
        }
        case AttributeType::Binary:
            return "X'" + value.data().hexString() + "'";
        }
        return "NULL";
    }

} // namespace

// Doubles each quote within the name so that it cannot end the identifier early: a"b becomes
// "a""b". The quotes also let a model use SQL keywords, such as order, as names of entities and
// attributes.
std::string quoteIdentifier(const std::string& name)
{
    std::string out = "\"";
    for (char c : name) {
        out += c;
        if (c == '"')
            out += '"';
    }
    return out + "\"";
}

// Only takes its arguments and a token and touches no file. The steps that can fail are in open(),
// which can return their errors.
SQLiteStore::SQLiteStore(std::string path, std::shared_ptr<const Model> model, StoreOptions options)
    : m_path(std::move(path))
    , m_model(std::move(model))
    , m_options(options)
    , m_token(s_nextToken.fetch_add(1))
{
}

SQLiteStore::~SQLiteStore() { close(); }

// One compiled statement, shared by the cache and the handle using it. It is finalized when the
// last of them lets go, so emptying the cache in the middle of a read leaves the running statement
// alive.
struct PreparedStatement {
    sqlite3_stmt* statement { nullptr };
    // True while a Statement handle holds it. The cache hands an entry out only when this is
    // false, since two users of one statement would overwrite each other's bindings and position.
    bool inUse { false };

    // Finalizing null does nothing, so a statement that failed to compile needs no case of its
    // own.
    ~PreparedStatement() { sqlite3_finalize(statement); }
};

// Takes the statement for as long as the handle lives. The pointer must not be null.
Statement::Statement(std::shared_ptr<PreparedStatement> prepared)
    : m_prepared(std::move(prepared))
{
    m_prepared->inUse = true;
}

Statement::~Statement() { release(); }

// Gives back its own statement before taking the other's, so that the old one returns to the cache
// reset. Without the check, moving a handle onto itself would release the statement it should
// keep.
Statement& Statement::operator=(Statement&& other) noexcept
{
    if (this != &other) {
        release();
        m_prepared = std::move(other.m_prepared);
    }
    return *this;
}

// Gives null for a handle that was released or moved from.
sqlite3_stmt* Statement::get() const { return m_prepared ? m_prepared->statement : nullptr; }

// Leaves the statement ready for its next user to bind and step from the start. The reset also
// ends a read stopped halfway, which would otherwise keep its read transaction open. A second call
// finds the pointer empty and does nothing.
void Statement::release()
{
    if (!m_prepared)
        return;
    sqlite3_reset(m_prepared->statement);
    // A reset keeps the bound values. Clearing them frees the copies SQLite made of texts and
    // blobs, and makes a parameter the next user leaves unbound read as NULL.
    sqlite3_clear_bindings(m_prepared->statement);
    m_prepared->inUse = false;
    m_prepared.reset();
}

// Can run more than once: the destructor calls it as well, and m_db is null after the first time.
void SQLiteStore::close()
{
    // Goes first, while the connection of the store it was attached to is still open.
    m_ubiquity.reset();
    // Statements still held are finalized by their handles; sqlite3_close_v2 waits for them.
    m_statements.clear();
    if (m_db) {
        sqlite3_close_v2(m_db);
        m_db = nullptr;
    }
}

// The option alone does not tell: SQLite falls back to a read-only connection when the file may
// not be written, even if writing was asked for. The call gives 0 only for a writable database, 1
// for a read-only one and -1 for an unknown name.
bool SQLiteStore::isFileWritable() const
{
    return !m_options.readOnly && m_db && sqlite3_db_readonly(m_db, "main") == 0;
}

std::optional<std::string> SQLiteStore::fileChange(FileLook look)
{
    return m_openedFile.changeAt(m_options.readOnly ? nullptr : m_db, look);
}

ns::ErrorOr<void> SQLiteStore::copyOpenedFileTo(const std::string& copy)
{
    m_openedFile.restoreLength(m_db);
    return copyHeldDatabase(m_db, copy);
}

// Records the file as it is now, for fileChange to compare with later, and returns the damage
// found while holding it, if there is any. It has to run again after the connection is reopened.
// The mark stays 0 when the file is read-only or could not be marked.
std::optional<std::string> SQLiteStore::rememberOpenedFile()
{
    uint32_t mark = 0;
    std::optional<std::string> damage;
    if (!m_options.readOnly && sqlite3_db_readonly(m_db, "main") == 0) {
        // Without its mark the file is still told apart by its name, inode and length.
        if (auto marked = markOpenedFile(m_db); marked.isError())
            ns::log("The store's file %@ could not be marked: %@", m_path, marked.error().localizedDescription());
        else
            mark = marked.value();
        // Passes half of the page cache, in bytes: a cache of 2000 KiB gives 2000 * 1024 / 2 =
        // 1024000. The setting is widened to 64 bits before the multiplication, so a large one
        // does not overflow an int.
        damage = holdOpenedFile(m_db, int64_t(m_options.pageCacheKiB) * 1024 / 2);
    }
    m_openedFile = OpenedFile::of(m_db, m_path, mark);
    return damage;
}

// Returns true only when the contents were written back. False means either that nothing changed
// or that the store is read-only or closed; an error means that a change was found but putting the
// contents back failed.
ns::ErrorOr<bool> SQLiteStore::keepOpenedFile(FileLook look)
{
    if (m_options.readOnly || !m_db)
        return false;
    auto change = fileChange(look);
    if (!change)
        return false;
    ns::log("The store's file %@ changed while open (%@): its contents are written back there", m_path, *change);
    NS_TRY(replaceFileWithHeldCopy(LogBeside::OfTheConnection));
    return true;
}

// Unlike keepOpenedFile, it takes a read-only or closed store as an error: the caller asked for a
// new file and must not believe it has one.
ns::ErrorOr<void> SQLiteStore::makeFileAgain(const std::string& damage)
{
    if (m_options.readOnly || !m_db)
        return makeError(kPersistentStoreOperationError, "The store's file " + m_path + " cannot be made again.");
    ns::log("The store's file %@ has damaged pages (%@): it is set aside and made again with every row that can "
            "still be read",
        m_path, damage);
    return replaceFileWithHeldCopy(LogBeside::OfTheFileThere);
}

// Works in a fixed order: copy, close, set aside, rename, reopen. The copy comes first because the
// open connection is what can still read the contents; if it fails, the half-made copy is removed
// and the connection stays open. Failures after the close are kept and returned only after the
// reopening, so the store has a connection again even when it reports an error.
ns::ErrorOr<void> SQLiteStore::replaceFileWithHeldCopy(LogBeside logBeside)
{
    std::string copy = m_path + ".opened";
    if (auto copied = copyOpenedFileTo(copy); copied.isError()) {
        (void)destroyFiles(copy);
        return copied.error();
    }
    // The connection's own log and shared memory go with it; whatever took the file's place is set
    // aside as a damaged file is.
    m_statements.clear();
    // The cache is emptied just before, since a statement compiled on this connection could not
    // run on the one opened below.
    sqlite3_close_v2(m_db);
    m_db = nullptr;
    // The log and shared memory beside the path were the closed connection's when the file there is
    // another: they belong to no file there, and must not be taken as the log of the file set aside.
    // The store's own damaged file goes aside with its log.
    if (logBeside == LogBeside::OfTheConnection) {
        for (const char* suffix : { "-wal", "-shm" }) {
            std::error_code ignored;
            std::filesystem::remove(m_path + suffix, ignored);
        }
    }
    // The copy is renamed only if the path could be cleared. Otherwise it stays under its own name
    // and the path keeps what it holds.
    auto aside = setAsideDamagedFile(m_path);
    std::error_code moved;
    if (!aside.isError())
        std::filesystem::rename(copy, m_path, moved);
    // Reopened at the path whatever happened: the copy there, or, when it could not be put there,
    // what the path holds now, which the next read reports as it finds it.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    prepareStoreFile(m_path, m_options);
    if (sqlite3_open_v2(m_path.c_str(), &m_db, flags, nullptr) != SQLITE_OK)
        return sqliteError("reopening the store failed");
    sqlite3_extended_result_codes(m_db, 1);
    checkCellsOfEachPage(m_db);
    waitWhileStoreBusy(m_db, m_path);
    sizePageCache(false);
    // What was learned through the old connection is dropped. Reserved keys are checked against a
    // data version, and SQLite's data versions can be compared only within one connection.
    m_reservedKeys.clear();
    m_rootFirstFetches.clear();
    // Recorded before the errors below can return, so that later looks compare with the file now
    // at the path. When all goes well, rememberOpenedFile records it once more with its mark.
    m_openedFile = OpenedFile::at(m_path);
    if (aside.isError())
        return aside.error();
    if (moved)
        return makeError(kPersistentStoreSaveError, "Putting the store's file back failed: " + moved.message());
    NS_TRY(exec("PRAGMA journal_mode = WAL"));
    NS_TRY(exec("PRAGMA synchronous = NORMAL"));
    if (auto damage = rememberOpenedFile())
        ns::log("The store's file %@ put back has damaged pages: %@", m_path, *damage);
    return {};
}

// Reads the connection's last error, so it must be called before any other SQL runs on the
// connection. Damage becomes the corrupt-file error and everything else the general SQLite error;
// the full extended code goes into the user info. Without a connection it reports SQLITE_ERROR.
ns::Error SQLiteStore::sqliteError(const std::string& what) const
{
    int code = m_db ? sqlite3_extended_errcode(m_db) : SQLITE_ERROR;
    std::string message = m_db ? sqlite3_errmsg(m_db) : "no database";
    // SQLite says "disk I/O error" when a write, or the growth of its shared memory, finds no room:
    // the cause is named, and the code says the disk is full (the file itself is sound).
    if ((code & 0xff) == SQLITE_IOERR && m_db && sqlite3_system_errno(m_db) == ENOSPC)
        code = SQLITE_FULL;
    if ((code & 0xff) == SQLITE_FULL)
        message = "there is no room left on the disk";
    // The low byte of an extended code is its primary code: SQLITE_IOERR_WRITE is 778, and 778 &
    // 0xff is 10, SQLITE_IOERR.
    int primary = code & 0xff;
    int errorCode = (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT) ? kFileReadCorruptFileError : kSQLiteError;
    auto error = makeError(errorCode, what + ": " + message);
    error.userInfo().set(SQLiteErrorKey, ns::Value(static_cast<long long>(code)));
    error.userInfo().set(ns::NSFilePathErrorKey, ns::Value(m_path));
    return error;
}

ns::ErrorOr<void> SQLiteStore::exec(const std::string& sql)
{
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        // SQLite allocates this text and leaves it to the caller to free. The connection holds the
        // same message, and sqliteError takes it from there.
        sqlite3_free(message);
        return sqliteError("SQL failed");
    }
    return {};
}

// Runs a statement that takes no parameters and returns no rows; a row counts as a failure. The
// error is read while the handle still holds the statement, before its release resets it.
ns::ErrorOr<void> SQLiteStore::stepCached(const char* sql)
{
    auto prepared = NS_TRY(statement(sql));
    if (sqlite3_step(prepared) != SQLITE_DONE)
        return sqliteError("SQL failed");
    return {};
}

// Drops the key blocks of an earlier transaction that never committed, since the file may not hold
// the maximum that covers them. BEGIN IMMEDIATE takes the write lock at once, so a busy database
// fails here and not at the first write halfway through a save.
ns::ErrorOr<void> SQLiteStore::begin()
{
    std::erase_if(m_reservedKeys, [](auto& entry) { return !entry.second.committed; });
    return stepCached("BEGIN IMMEDIATE");
}

// The raised maximum in _keys goes away with the transaction, so a block reserved in it must go
// too, or its keys would be handed out a second time. Committed blocks stay, and keys already
// taken from them are left as gaps. The result of ROLLBACK is ignored because SQLite may have
// ended the transaction by itself after an error.
void SQLiteStore::rollback()
{
    std::erase_if(m_reservedKeys, [](auto& entry) { return !entry.second.committed; });
    (void)stepCached("ROLLBACK");
}

ns::ErrorOr<void> SQLiteStore::commit()
{
    // Returns before COMMIT runs, so the transaction is still open and the caller has to roll it
    // back, as after a real failure.
    if (m_commitsFailForTesting) {
        auto error = makeError(kSQLiteError, "committing failed: database or disk is full");
        error.userInfo().set(ns::NSFilePathErrorKey, ns::Value(m_path));
        return error;
    }
    NS_TRY(stepCached("COMMIT"));
    // Only now does the file hold the maximum that covers these blocks, so later transactions may
    // take keys from them.
    for (auto& [entity, reserved] : m_reservedKeys)
        reserved.committed = true;
    if (m_ubiquity) {
        // The changes are recorded in the store already: a log that cannot be written now is
        // written after a later commit or at the next open, so the save itself has succeeded.
        if (auto exported = m_ubiquity->exportPendingChanges(); exported.isError())
            ns::log("Writing the change log failed: %@", exported.error().localizedDescription());
    }
    return {};
}

// A negative cache_size is a size in KiB, where a positive one would count pages. A large save
// uses the bigger of the two settings, so it never shrinks the cache, and the floor is 64: a
// setting of 10 gives -64.
void SQLiteStore::sizePageCache(bool largeSave)
{
    int kib = largeSave ? std::max(m_options.largeSavePageCacheKiB, m_options.pageCacheKiB) : m_options.pageCacheKiB;
    (void)exec("PRAGMA cache_size = -" + std::to_string(std::max(kib, 64)));
}

// Gives out the cached statement if it is free, and otherwise compiles a new one. The limit is
// checked only on a miss: with 512 texts cached, the next new one empties the cache and becomes
// its only entry.
ns::ErrorOr<Statement> SQLiteStore::statement(const std::string& sql)
{
    auto it = m_statements.find(sql);
    if (it != m_statements.end() && !it->second->inUse)
        return Statement(it->second);
    // Fetches with many shapes of predicates should not make the cache grow without end. Statements
    // in use stay with their handles.
    if (it == m_statements.end() && m_statements.size() >= 512)
        m_statements.clear();
    auto prepared = std::make_shared<PreparedStatement>();
    // The persistent flag tells SQLite that the statement will be kept for long, so it avoids
    // taking the small fast memory meant for short-lived ones.
    if (sqlite3_prepare_v3(m_db, sql.c_str(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &prepared->statement, nullptr)
        != SQLITE_OK)
        return sqliteError("preparing a statement failed");
    // A statement of the same text in use elsewhere (a nested use) keeps its cache entry.
    if (it == m_statements.end())
        m_statements.emplace(sql, prepared);
    return Statement(std::move(prepared));
}

// Returns a store that is ready for use or an error. On an early return the unique_ptr destroys
// the half-open store, which closes its connection.
ns::ErrorOr<std::unique_ptr<SQLiteStore>> SQLiteStore::open(
    const std::string& path, std::shared_ptr<const Model> model, StoreOptions options)
{
    if (!model || !model->isFinished())
        return makeError(kPersistentStoreInvalidTypeError, "The model is not finished.");
    std::unique_ptr<SQLiteStore> store(new SQLiteStore(path, std::move(model), options));
    int flags = options.readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    flags |= SQLITE_OPEN_NOMUTEX; // the coordinator's lock serialises every use
    if (options.readOnly && !std::filesystem::exists(path))
        return makeError(kPersistentStoreOpenError, "There is no store at " + path + " to open read-only.");
    // SQLite opens what stands at the path as it finds it: a FIFO or a device would be read and
    // written as a database. Only a regular file (or none, to be made) is a store.
    std::error_code ec;
    auto standing = std::filesystem::status(path, ec).type();
    // status() follows links, so a link to a regular file passes. A path that cannot be examined
    // gives some other type and is refused with the rest.
    if (standing != std::filesystem::file_type::not_found && standing != std::filesystem::file_type::regular)
        return makeError(kPersistentStoreOpenError, "What stands at " + path + " is no store file.");
    prepareStoreFile(path, options);
    // SQLite usually leaves a connection behind even when opening fails. The error is read from
    // it, and the store's destructor closes it.
    if (sqlite3_open_v2(path.c_str(), &store->m_db, flags, nullptr) != SQLITE_OK) {
        auto error = store->sqliteError("opening the store failed");
        return error;
    }
    sqlite3_extended_result_codes(store->m_db, 1);
    checkCellsOfEachPage(store->m_db);
    waitWhileStoreBusy(store->m_db, store->m_path);
    store->sizePageCache(false);
    // Comes before the file is remembered, since a new or migrated file gets its tables here.
    auto setUp = store->setUp();
    if (setUp.isError())
        return setUp.error();
    // A file with a damaged page still opens, and each read that meets the page fails: its owner
    // sets it aside and makes the store again with the rows that can be read, as for a file that
    // does not open at all.
    if (auto damage = store->rememberOpenedFile()) {
        auto error = makeError(kFileReadCorruptFileError, "The store's file " + path + " is damaged: " + *damage);
        error.userInfo().set(SQLiteErrorKey, ns::Value(static_cast<long long>(SQLITE_CORRUPT)));
        error.userInfo().set(DamagedPagesKey, ns::Value(*damage));
        error.userInfo().set(ns::NSFilePathErrorKey, ns::Value(path));
        return error;
    }
    if (!options.ubiquitousContentName.empty() && !options.readOnly)
        store->m_ubiquity = NS_TRY(UbiquitousContent::attach(*store));
    // Registered last, when nothing can fail any more, so a store that did not open leaves no
    // identifier behind.
    detail::registerStoreIdentifier(store->m_token, store->m_identifier);
    return store;
}

// Tells files apart by their tables: none at all makes a new store, tables without _metadata
// belong to something else and are refused, and with _metadata the file is opened and migrated if
// its model version differs and the options allow it. Creation and migration each run in one
// transaction, so a failure halfway leaves the tables as they were.
ns::ErrorOr<void> SQLiteStore::setUp()
{
    // Reading the schema is the first real access: a file that is not a database fails here.
    auto unread = [&] {
        // Only damage makes the file no store; a full disk or an I/O error leaves it as it is.
        auto error = sqliteError("Reading the store failed");
        if (error.code() == kFileReadCorruptFileError)
            return sqliteError("The file is not a store");
        return error;
    };
    auto prepared = statement("SELECT name FROM sqlite_master WHERE type = 'table'");
    if (prepared.isError())
        return unread();
    auto tables = prepared.release();
    std::set<std::string> existing;
    int step;
    while ((step = sqlite3_step(tables)) == SQLITE_ROW)
        existing.insert(reinterpret_cast<const char*>(sqlite3_column_text(tables, 0)));
    // The handle lives until the end of the method. Without this reset its read would stay open
    // while the journal mode is changed and tables are made.
    sqlite3_reset(tables);
    if (step != SQLITE_DONE)
        return unread();

    if (!existing.contains("_metadata")) {
        if (m_options.readOnly)
            return makeError(kPersistentStoreOpenError, "The read-only file " + m_path + " holds no store.");
        if (!existing.empty())
            return makeError(
                kPersistentStoreInvalidTypeError, "The file " + m_path + " is an SQLite database of something else.");
        // Set before the transaction begins, because SQLite does not change the journal mode
        // inside one.
        NS_TRY(exec("PRAGMA journal_mode = WAL"));
        NS_TRY(exec("PRAGMA synchronous = NORMAL"));
        // Has to be made before createSchema, which writes it into _metadata.
        m_identifier = ns::UUID().UUIDString();
        NS_TRY(exec("BEGIN IMMEDIATE"));
        auto created = createSchema();
        if (created.isError()) {
            (void)exec("ROLLBACK");
            return created.error();
        }
        return exec("COMMIT");
    }

    if (!m_options.readOnly) {
        NS_TRY(exec("PRAGMA journal_mode = WAL"));
        // The WAL mode is stored in the file, but this setting belongs to the connection, so it is
        // needed at every open.
        NS_TRY(exec("PRAGMA synchronous = NORMAL"));
    }
    {
        // A damaged page of the metadata reads as a store without an identifier: it is damage.
        auto probe = NS_TRY(statement("SELECT key, value FROM _metadata"));
        int step;
        while ((step = sqlite3_step(probe)) == SQLITE_ROW) { }
        auto failed
            = step == SQLITE_DONE ? std::optional<ns::Error>() : sqliteError("reading the store's metadata failed");
        sqlite3_reset(probe);
        if (failed && isDamageError(*failed))
            return *failed;
    }
    auto md = metadata();
    m_identifier = md.get("identifier").string();
    if (m_identifier.empty())
        return makeError(kPersistentStoreInvalidTypeError, "The store at " + m_path + " has no identifier.");
    // With the same version hash nothing more is checked: the tables are taken to match the model.
    if (md.get("modelVersion").string() == m_model->versionHash())
        return {};
    auto incompatible = makeError(kPersistentStoreIncompatibleVersionHashError,
        "The model used to open the store is incompatible with the one used to create the store.");
    // Both options are needed. With automatic migration on but inferred mapping off, the store is
    // still refused.
    if (m_options.readOnly || !m_options.migratePersistentStoresAutomatically
        || !m_options.inferMappingModelAutomatically)
        return incompatible;
    NS_TRY(exec("BEGIN IMMEDIATE"));
    auto migrated = migrateSchema();
    if (migrated.isError()) {
        (void)exec("ROLLBACK");
        auto error
            = makeError(kMigrationError, "Migrating the store failed: " + migrated.error().localizedDescription());
        return error;
    }
    return exec("COMMIT");
}

// Gives an empty or partial dictionary when reading fails, so callers must expect missing keys. A
// NULL value reads as an empty string.
ns::Dictionary SQLiteStore::metadata() const
{
    ns::Dictionary result;
    // Preparing a statement changes the cache, though the store's contents stay as they are.
    auto* self = const_cast<SQLiteStore*>(this);
    auto prepared = self->statement("SELECT key, value FROM _metadata");
    if (prepared.isError())
        return result;
    auto select = prepared.release();
    while (sqlite3_step(select) == SQLITE_ROW) {
        auto* key = reinterpret_cast<const char*>(sqlite3_column_text(select, 0));
        auto* value = reinterpret_cast<const char*>(sqlite3_column_text(select, 1));
        if (key)
            result.set(key, ns::Value(value ? value : ""));
    }
    sqlite3_reset(select);
    return result;
}

// Runs both for a new file and at the end of a migration, so each step must accept what is already
// there: IF NOT EXISTS for tables and indexes, OR REPLACE for the metadata. Call it inside a
// transaction, because writing the model's hash at the end is what declares the tables up to date.
ns::ErrorOr<void> SQLiteStore::createSchema()
{
    NS_TRY(exec("CREATE TABLE IF NOT EXISTS _metadata (key TEXT PRIMARY KEY, value TEXT)"));
    NS_TRY(exec("CREATE TABLE IF NOT EXISTS _keys (entity TEXT PRIMARY KEY, max INTEGER NOT NULL)"));
    for (auto& entity : m_model->entities()) {
        auto table = quoteIdentifier(entity->name());
        // An INTEGER PRIMARY KEY is SQLite's own row id, so lookups and ranges by _pk need no
        // further index. _opt holds the row's version and starts at 1.
        std::string sql = "CREATE TABLE IF NOT EXISTS " + table
            + " (\"_pk\" INTEGER PRIMARY KEY, \"_opt\" INTEGER NOT NULL DEFAULT 1";
        for (auto& attribute : entity->attributes()) {
            if (!attribute.isTransient())
                sql += ", " + quoteIdentifier(attribute.name()) + " " + columnType(attribute.type());
        }
        for (auto& relationship : entity->relationships()) {
            if (relationship.storage() == RelationshipDescription::Storage::ForeignKey)
                sql += ", " + quoteIdentifier(relationship.name()) + " INTEGER";
        }
        NS_TRY(exec(sql + ")"));
        NS_TRY(createIndexes(*entity));
        for (auto& relationship : entity->relationships()) {
            // Both sides of a many-to-many relationship share one table, and only the owner's side
            // makes it.
            if (relationship.storage() == RelationshipDescription::Storage::JoinTable
                && relationship.isJoinTableOwner()) {
                auto join = quoteIdentifier(relationship.joinTable());
                // Without a row id the table is itself ordered by (_src, _dst), so the
                // destinations of one source lie next to each other.
                NS_TRY(exec("CREATE TABLE IF NOT EXISTS " + join
                    + " (\"_src\" INTEGER NOT NULL, \"_dst\" INTEGER NOT NULL, PRIMARY KEY (\"_src\", \"_dst\")) "
                      "WITHOUT ROWID"));
                // Serves the other direction: relatedKeys looks up by _dst when asked from the
                // side that does not own the table.
                NS_TRY(exec("CREATE INDEX IF NOT EXISTS " + quoteIdentifier(relationship.joinTable() + "_dst_index")
                    + " ON " + join + " (\"_dst\")"));
            }
        }
    }
    auto put = NS_TRY(statement("INSERT OR REPLACE INTO _metadata (key, value) VALUES (?, ?)"));
    std::pair<const char*, std::string> entries[] = {
        { "identifier", m_identifier },
        { "modelName", m_model->name() },
        { "modelVersion", m_model->versionHash() },
    };
    for (auto& [key, value] : entries) {
        // SQLite refuses to bind to a statement that has been stepped and not reset. On the first
        // round this does nothing.
        sqlite3_reset(put);
        sqlite3_bind_text(put, 1, key, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(put, 2, value.c_str(), int(value.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(put) != SQLITE_DONE) {
            sqlite3_reset(put);
            return sqliteError("writing the metadata failed");
        }
    }
    sqlite3_reset(put);
    return {};
}

// Lists index names with their columns: an indexed attribute room of an entity Lesson gives
// Lesson_room_index. Foreign keys are always listed, since relatedKeys searches by them.
// createIndexes and dropIndexes both go by this list, so dropped indexes come back under the same
// names.
std::vector<std::pair<std::string, std::string>> SQLiteStore::indexes(const EntityDescription& entity) const
{
    std::vector<std::pair<std::string, std::string>> indexes;
    auto add
        = [&](const std::string& column) { indexes.emplace_back(entity.name() + "_" + column + "_index", column); };
    for (auto& attribute : entity.attributes()) {
        if (attribute.isIndexed() && !attribute.isTransient())
            add(attribute.name());
    }
    for (auto& relationship : entity.relationships()) {
        if (relationship.storage() == RelationshipDescription::Storage::ForeignKey)
            add(relationship.name());
    }
    return indexes;
}

ns::ErrorOr<void> SQLiteStore::createIndexes(const EntityDescription& entity)
{
    for (auto& [name, column] : indexes(entity)) {
        NS_TRY(exec("CREATE INDEX IF NOT EXISTS " + quoteIdentifier(name) + " ON " + quoteIdentifier(entity.name())
            + " (" + quoteIdentifier(column) + ")"));
    }
    return {};
}

ns::ErrorOr<void> SQLiteStore::dropIndexes(const EntityDescription& entity)
{
    for (auto& [name, column] : indexes(entity))
        NS_TRY(exec("DROP INDEX IF EXISTS " + quoteIdentifier(name)));
    return {};
}

// SQLite keeps no row count and has to walk the table or one of its indexes, so the cost grows
// with the number of rows.
ns::ErrorOr<int64_t> SQLiteStore::rowCount(const EntityDescription& entity)
{
    auto count = NS_TRY(statement("SELECT count(*) FROM " + quoteIdentifier(entity.name())));
    if (sqlite3_step(count) != SQLITE_ROW)
        return sqliteError("counting rows failed");
    return sqlite3_column_int64(count, 0);
}

// Must run inside the caller's transaction. Columns are compared by name only: one whose type
// changed in the model keeps its old declaration, and columnValue converts what it holds.
ns::ErrorOr<void> SQLiteStore::migrateSchema()
{
    // Lightweight migration: what the model added is added to the file; what it dropped stays
    // in the file unread.
    for (auto& entity : m_model->entities()) {
        auto table = quoteIdentifier(entity->name());
        std::set<std::string> columns;
        // A table that does not exist gives no rows here and no error, which is how a new entity
        // is recognised. Column 1 of each row is the column's name.
        auto info = NS_TRY(statement("PRAGMA table_info(" + table + ")"));
        while (sqlite3_step(info) == SQLITE_ROW)
            columns.insert(reinterpret_cast<const char*>(sqlite3_column_text(info, 1)));
        // Ends the read of the table before it is altered below.
        sqlite3_reset(info);
        if (columns.empty())
            continue; // a new entity: createSchema makes its table
        for (auto& attribute : entity->attributes()) {
            if (attribute.isTransient() || columns.contains(attribute.name()))
                continue;
            // The default makes rows already in the table read as the model's default value: an
            // integer attribute with default 3 adds INTEGER DEFAULT 3. A null default is written
            // as DEFAULT NULL.
            NS_TRY(exec("ALTER TABLE " + table + " ADD COLUMN " + quoteIdentifier(attribute.name()) + " "
                + columnType(attribute.type()) + " DEFAULT " + literal(attribute, attribute.defaultValue())));
        }
        for (auto& relationship : entity->relationships()) {
            if (relationship.storage() == RelationshipDescription::Storage::ForeignKey
                && !columns.contains(relationship.name()))
                NS_TRY(
                    exec("ALTER TABLE " + table + " ADD COLUMN " + quoteIdentifier(relationship.name()) + " INTEGER"));
        }
    }
    // The statements prepared so far may name the old layout.
    m_statements.clear();
    return createSchema();
}

// A file that is not there is no error. The first file that cannot be removed stops the loop, so
// later ones may remain.
ns::ErrorOr<void> SQLiteStore::destroyFiles(const std::string& path)
{
    for (const char* suffix : { "", "-wal", "-shm", "-journal" }) {
        std::error_code error;
        // A folder in a file's place goes whole; a link goes, never what it points to.
        std::filesystem::remove_all(path + suffix, error);
        if (error)
            return ns::Error::withDescription(
                ns::NSPOSIXErrorDomain, error.value(), "Removing " + path + suffix + " failed: " + error.message());
    }
    return {};
}

// The order is fixed: key, version, stored attributes, foreign keys, the last two in model order.
// readRow, readObject and instantiateFromRow count columns by it, and QueryBuilder writes out the
// same list. With three stored attributes and two foreign keys that makes seven columns, so a
// table joined after it starts at column 7.
std::string SQLiteStore::selectColumns(const EntityDescription& entity, const std::string& alias) const
{
    std::string columns = alias + ".\"_pk\", " + alias + ".\"_opt\"";
    for (auto& attribute : entity.attributes()) {
        if (!attribute.isTransient())
            columns += ", " + alias + "." + quoteIdentifier(attribute.name());
    }
    for (auto& relationship : entity.relationships()) {
        if (relationship.storage() == RelationshipDescription::Storage::ForeignKey)
            columns += ", " + alias + "." + quoteIdentifier(relationship.name());
    }
    return columns;
}

namespace {

    // Whatever the column holds, the value comes back in the attribute's type. The column is
    // looked up once and read as a value: the connection is only ever used under the coordinator's
    // lock, so the value needs no protection of its own.
    ns::Value columnValue(sqlite3_stmt* statement, int index, AttributeType type)
    {
        sqlite3_value* column = sqlite3_column_value(statement, index);
        if (sqlite3_value_type(column) == SQLITE_NULL)
            return {};
        switch (type) {
        case AttributeType::Integer:
            return ns::Value(static_cast<long long>(sqlite3_value_int64(column)));
        case AttributeType::Boolean:
            return ns::Value(sqlite3_value_int64(column) != 0);
        case AttributeType::Real:
            return ns::Value(sqlite3_value_double(column));
        case AttributeType::Date:
            return ns::Value(ns::Date(sqlite3_value_double(column)));
        case AttributeType::String: {
            // The text is fetched before its length, because the fetch may convert the value and
            // the length must be that of the converted text. Passing the length keeps zero bytes
            // inside the string.
            auto* text = reinterpret_cast<const char*>(sqlite3_value_text(column));
            return ns::Value(std::string(text ? text : "", text ? size_t(sqlite3_value_bytes(column)) : 0));
        }
        case AttributeType::Binary: {
            // SQLite gives a null pointer for a blob of no length; it becomes empty data and not a
            // null value.
            auto* bytes = sqlite3_value_blob(column);
            return ns::Value(ns::Data(bytes, bytes ? size_t(sqlite3_value_bytes(column)) : 0));
        }
        }
        return {};
    }

} // namespace

// Fills the row by the model's indexes, so transient attributes stay null and relationships
// without a key of their own stay 0. Zero stands for no object, as allocated keys start at 1. Both
// vectors are filled afresh, so a row can be used again.
void SQLiteStore::readRow(sqlite3_stmt* statement, int column, const EntityDescription& entity, StoreRow& row) const
{
    row.key = sqlite3_column_int64(statement, column++);
    row.version = sqlite3_column_int64(statement, column++);
    row.attributes.assign(entity.attributes().size(), ns::Value());
    row.toOneKeys.assign(entity.relationships().size(), 0);
    for (auto& attribute : entity.attributes()) {
        if (!attribute.isTransient())
            row.attributes[attribute.index()] = columnValue(statement, column++, attribute.type());
    }
    for (auto& relationship : entity.relationships()) {
        if (relationship.storage() != RelationshipDescription::Storage::ForeignKey)
            continue;
        int index = column++;
        if (sqlite3_column_type(statement, index) != SQLITE_NULL)
            row.toOneKeys[relationship.index()] = sqlite3_column_int64(statement, index);
    }
}

// Refreshes an existing object in place. The key at firstColumn is skipped, and transient
// attributes keep their present values, while instantiateFromRow gives them their defaults.
void SQLiteStore::readObject(
    sqlite3_stmt* statement, const EntityDescription& entity, ManagedObject& object, int firstColumn) const
{
    int column = firstColumn + 1;
    ++object.m_valuesGeneration;
    object.m_version = sqlite3_column_int64(statement, column++);
    for (auto& attribute : entity.attributes()) {
        if (!attribute.isTransient())
            object.m_attributes[attribute.index()] = columnValue(statement, column++, attribute.type());
    }
    for (auto& relationship : entity.relationships()) {
        auto& relation = object.m_relations[relationship.index()];
        // The row says nothing about a to-many relationship, so its objects are dropped and it is
        // marked as not loaded.
        if (relationship.isToMany()) {
            relation.many.clear();
            relation.manyLoaded = false;
            continue;
        }
        relation.one.clear();
        relation.pendingKey = 0;
        // A to-one relationship whose key is held on the other side has no column in this row. It
        // must not advance the column count, or every later key would be read from the wrong
        // place.
        if (relationship.storage() != RelationshipDescription::Storage::ForeignKey)
            continue;
        sqlite3_value* key = sqlite3_column_value(statement, column++);
        if (sqlite3_value_type(key) != SQLITE_NULL)
            relation.pendingKey = sqlite3_value_int64(key);
    }
    object.m_unreachable = false;
}

// Builds a new object but does not set its key, which it skips at firstColumn. The callback
// advances the column for each stored attribute, so it relies on being asked once for each one in
// model order.
std::shared_ptr<ManagedObject> SQLiteStore::instantiateFromRow(
    sqlite3_stmt* statement, const EntityDescription& entity, int firstColumn) const
{
    auto object = entity.makeObject();
    int column = firstColumn + 1;
    object->m_version = sqlite3_column_int64(statement, column++);
    object->initializeSlots(entity, [&](const AttributeDescription& attribute) {
        return attribute.isTransient() ? attribute.defaultValue() : columnValue(statement, column++, attribute.type());
    });
    for (auto& relationship : entity.relationships()) {
        if (relationship.storage() != RelationshipDescription::Storage::ForeignKey)
            continue;
        sqlite3_value* key = sqlite3_column_value(statement, column++);
        if (sqlite3_value_type(key) != SQLITE_NULL)
            object->m_relations[relationship.index()].pendingKey = sqlite3_value_int64(key);
    }
    return object;
}

// Returns false when there is no such row, and then leaves `row` as it was; an error means that
// the read itself failed.
ns::ErrorOr<bool> SQLiteStore::loadRow(const EntityDescription& entity, int64_t key, StoreRow& row)
{
    auto select = NS_TRY(statement("SELECT " + selectColumns(entity, "t0") + " FROM " + quoteIdentifier(entity.name())
        + " t0 WHERE t0.\"_pk\" = ?"));
    sqlite3_bind_int64(select, 1, key);
    int step = sqlite3_step(select);
    if (step == SQLITE_ROW)
        readRow(select, 0, entity, row);
    sqlite3_reset(select);
    if (step != SQLITE_ROW && step != SQLITE_DONE)
        return sqliteError("reading an object failed");
    return step == SQLITE_ROW;
}

// Rows come back in ascending order of key, each once, and keys without a row are left out. The
// result therefore cannot be matched with `keys` by position.
ns::ErrorOr<std::vector<StoreRow>> SQLiteStore::loadRows(
    const EntityDescription& entity, const std::vector<int64_t>& keys)
{
    std::vector<StoreRow> rows;
    rows.reserve(keys.size());
    NS_TRY(visitRows(entity, keys, [&](sqlite3_stmt* select) { readRow(select, 0, entity, rows.emplace_back()); }));
    return rows;
}

// Sorts the keys, drops duplicates and calls `visit` once for each row found. `visit` gets the
// running statement and may read its columns but must not step or reset it.
ns::ErrorOr<void> SQLiteStore::visitRows(
    const EntityDescription& entity, const std::vector<int64_t>& keys, const std::function<void(sqlite3_stmt*)>& visit)
{
    if (keys.empty())
        return {};
    // In the table's order, each row once. Keys that lie close together (the objects of one big
    // fetch) are put in order through a bitmap of their range rather than by sorting.
    auto [low, high] = std::minmax_element(keys.begin(), keys.end());
    // Subtracted as unsigned numbers, since the distance between two signed keys far apart may not
    // fit a signed one.
    uint64_t range = uint64_t(*high) - uint64_t(*low);
    std::vector<int64_t> wanted;
    // Keeps the bitmap small in proportion to the keys: 100 keys use it for a range below 464,
    // which is at most 8 words of 64 bits.
    if (range < 4 * uint64_t(keys.size()) + 64) {
        int64_t first = *low;
        std::vector<uint64_t> bits(size_t(range / 64 + 1));
        for (int64_t key : keys) {
            uint64_t offset = uint64_t(key) - uint64_t(first);
            bits[size_t(offset / 64)] |= uint64_t(1) << (offset % 64);
        }
        wanted.reserve(keys.size());
        for (size_t word = 0; word < bits.size(); ++word) {
            // w & (w - 1) clears the lowest bit that is set, so the keys come out in ascending
            // order: from 1100 in binary come offsets 2 and then 3.
            for (uint64_t w = bits[word]; w; w &= w - 1)
                wanted.push_back(int64_t(uint64_t(first) + word * 64 + uint64_t(std::countr_zero(w))));
        }
    } else {
        wanted = keys;
        std::sort(wanted.begin(), wanted.end());
        wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    }
    auto columns = "SELECT " + selectColumns(entity, "t0") + " FROM ";
    // Keys that fill most of their range (the objects of one big fetch) are read with one scan of
    // that range, skipping the rows nobody asked for; scattered keys are looked up one by one.
    bool dense = uint64_t(wanted.back()) - uint64_t(wanted.front()) < 2 * uint64_t(wanted.size());
    // Keys 10, 11 and 13 span 3, less than twice their number, and are scanned. Keys 10 and 500
    // span 490, not below 4, and are looked up one by one. A single key spans 0 and takes the scan
    // too.
    if (dense) {
        auto select = NS_TRY(statement(
            columns + quoteIdentifier(entity.name()) + " t0 WHERE t0.\"_pk\" BETWEEN ? AND ? ORDER BY t0.\"_pk\""));
        sqlite3_bind_int64(select, 1, wanted.front());
        sqlite3_bind_int64(select, 2, wanted.back());
        int step;
        while ((step = sqlite3_step(select)) == SQLITE_ROW) {
            int64_t key = sqlite3_column_int64(select, 0);
            if (std::binary_search(wanted.begin(), wanted.end(), key))
                visit(select);
            // The scan stops at the last row asked for: a step past it would read the next row's
            // page, which may be damaged, and fail a read that has all it wanted.
            if (key >= wanted.back()) {
                step = SQLITE_DONE;
                break;
            }
        }
        if (step != SQLITE_DONE)
            return sqliteError("reading objects failed");
        return {};
    }
    // All the keys go into one JSON text, such as [10,500], bound to one parameter. The SQL is
    // then the same for any number of keys and its cached statement can be used again.
    std::string list = "[";
    for (size_t i = 0; i < wanted.size(); ++i) {
        if (i)
            list += ',';
        list += std::to_string(wanted[i]);
    }
    list += "]";
    // In SQLite a CROSS JOIN keeps the order of the tables, so the list is walked first and each
    // row is found by its key. With a plain join SQLite could choose to scan the whole table.
    auto select = NS_TRY(statement(
        columns + "json_each(?) k CROSS JOIN " + quoteIdentifier(entity.name()) + " t0 ON t0.\"_pk\" = k.value"));
    sqlite3_bind_text(select, 1, list.c_str(), int(list.size()), SQLITE_TRANSIENT);
    int step;
    while ((step = sqlite3_step(select)) == SQLITE_ROW)
        visit(select);
    if (step != SQLITE_DONE)
        return sqliteError("reading objects failed");
    return {};
}

// `fetchKey` is the SQL together with its bound values, as QueryBuilder::run builds it. What is
// noted here takes effect at the next run, which asks about the same key before choosing its
// statement.
ns::ErrorOr<void> SQLiteStore::noteRowsRead(std::string fetchKey, const EntityDescription& entity, size_t rows)
{
    // Below a thousand rows either way of reading costs little; from about half of the table on,
    // reading it in order and the joined rows by key costs less than walking the joined tables'
    // indexes and reading each matching row by key. The count is read again each time, so a
    // fetch goes back to the indexes once the table grew around it.
    constexpr size_t kFewRows = 1000;
    if (rows < kFewRows) {
        m_rootFirstFetches.erase(fetchKey);
        return {};
    }
    auto total = NS_TRY(rowCount(entity));
    // In a table of 5000 rows, a fetch that read 2400 is forgotten (4800 < 5000), while one that
    // read 2500 is remembered.
    if (rows * 2 < uint64_t(total)) {
        m_rootFirstFetches.erase(fetchKey);
        return {};
    }
    // Fetches with ever new values bound would otherwise pile up.
    constexpr size_t kRemembered = 256;
    // Emptying the whole set costs little: a fetch that was forgotten runs once by the other
    // statement and is noted again.
    if (m_rootFirstFetches.size() >= kRemembered)
        m_rootFirstFetches.clear();
    m_rootFirstFetches.insert(std::move(fetchKey));
    return {};
}

// Finds the keys of the related objects, in ascending order, from wherever the relationship is
// stored. One held as a foreign key gives an empty list, because its key is in the object's own
// row and is read with it.
ns::ErrorOr<std::vector<int64_t>> SQLiteStore::relatedKeys(const RelationshipDescription& relationship, int64_t key)
{
    std::string sql;
    switch (relationship.storage()) {
    case RelationshipDescription::Storage::ForeignKey:
        return std::vector<int64_t>();
    case RelationshipDescription::Storage::InverseForeignKey:
        sql = "SELECT \"_pk\" FROM " + quoteIdentifier(relationship.destination().name()) + " WHERE "
            + quoteIdentifier(relationship.inverse()->name()) + " = ? ORDER BY \"_pk\"";
        break;
    case RelationshipDescription::Storage::JoinTable:
        sql = relationship.isJoinTableOwner() ? "SELECT \"_dst\" FROM " + quoteIdentifier(relationship.joinTable())
                + " WHERE \"_src\" = ? ORDER BY \"_dst\""
                                              : "SELECT \"_src\" FROM " + quoteIdentifier(relationship.joinTable())
                + " WHERE \"_dst\" = ? ORDER BY \"_src\"";
        break;
    }
    auto select = NS_TRY(statement(sql));
    sqlite3_bind_int64(select, 1, key);
    std::vector<int64_t> keys;
    int step;
    while ((step = sqlite3_step(select)) == SQLITE_ROW)
        keys.push_back(sqlite3_column_int64(select, 0));
    sqlite3_reset(select);
    if (step != SQLITE_DONE)
        return sqliteError("reading a relationship failed");
    return keys;
}

// Collects the keys that can be read even when parts of the table cannot. If some were read, they
// are returned and the error goes to `damage`, when the caller passed one; if none were, or the
// statement did not compile, the error is the result.
ns::ErrorOr<std::vector<int64_t>> SQLiteStore::readableKeys(
    const EntityDescription& entity, std::optional<ns::Error>* damage)
{
    // The key column is named with its table: SQLite reads an unknown bare name in double quotes as
    // a string, and a table that lost its columns would then answer with no rows at all.
    std::vector<int64_t> keys;
    auto read = readRowsPastDamage(m_db, "t0.\"_pk\"", " FROM " + quoteIdentifier(entity.name()) + " t0", "t0.\"_pk\"",
        [&](sqlite3_stmt* row) { keys.push_back(sqlite3_column_int64(row, 0)); });
    if (read.unprepared || read.damaged) {
        // The error is built from the code and message kept with the result, as sqliteError would
        // report whatever the connection met last.
        int primary = read.code & 0xff;
        auto error = makeError(
            primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT ? kFileReadCorruptFileError : kSQLiteError,
            "reading the keys of " + entity.name() + " failed: " + read.message);
        error.userInfo().set(SQLiteErrorKey, ns::Value(static_cast<long long>(read.code)));
        error.userInfo().set(ns::NSFilePathErrorKey, ns::Value(m_path));
        if (read.unprepared || keys.empty())
            return error;
        if (damage)
            *damage = std::move(error);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

// For a relationship held by the other side's foreign key, it reads the rows of the destination
// one at a time, so a damaged row is added to `unreadable` and the rest are still found. That
// costs a lookup for each row of the table. The other kinds of storage go through relatedKeys,
// which fails as a whole.
ns::ErrorOr<std::vector<int64_t>> SQLiteStore::readableRelatedKeys(
    const RelationshipDescription& relationship, int64_t key, std::vector<std::pair<int64_t, ns::Error>>& unreadable)
{
    if (relationship.storage() != RelationshipDescription::Storage::InverseForeignKey)
        return relatedKeys(relationship, key);
    auto& destination = relationship.destination();
    auto candidates = NS_TRY(readableKeys(destination));
    auto select = NS_TRY(statement("SELECT t0." + quoteIdentifier(relationship.inverse()->name()) + " FROM "
        + quoteIdentifier(destination.name()) + " t0 WHERE t0.\"_pk\" = ?"));
    std::vector<int64_t> keys;
    for (int64_t candidate : candidates) {
        sqlite3_bind_int64(select, 1, candidate);
        int step = sqlite3_step(select);
        // A NULL column would read as the number 0, so the type is checked before the key is
        // compared.
        if (step == SQLITE_ROW && sqlite3_column_type(select, 0) == SQLITE_INTEGER
            && sqlite3_column_int64(select, 0) == key)
            keys.push_back(candidate);
        if (step != SQLITE_ROW && step != SQLITE_DONE)
            unreadable.emplace_back(candidate, sqliteError("reading a relationship failed"));
        sqlite3_reset(select);
    }
    return keys;
}

// The number changes when another connection commits to the file; commits made through this one
// leave it alone.
ns::ErrorOr<int64_t> SQLiteStore::dataVersion()
{
    auto read = NS_TRY(statement("PRAGMA data_version"));
    if (sqlite3_step(read) != SQLITE_ROW)
        return sqliteError("reading the data version failed");
    return sqlite3_column_int64(read, 0);
}

// Returns the first of `count` consecutive keys. With `reserveAhead` it takes more from the file
// than were asked for, so that later saves need not write _keys. If the extra were 100, asking for
// 3 in a new table would take 103, return 1 and keep keys 4 to 103 for later.
ns::ErrorOr<int64_t> SQLiteStore::allocateKeys(const EntityDescription& entity, int64_t count, bool reserveAhead)
{
    int64_t version = 0;
    if (reserveAhead) {
        version = NS_TRY(dataVersion());
        auto it = m_reservedKeys.find(&entity);
        if (it != m_reservedKeys.end()) {
            auto& reserved = it->second;
            // A block serves again only if its transaction has committed, no other connection has
            // changed the file since, and enough keys are left. Otherwise it is dropped and its
            // unused keys become a gap.
            if (reserved.committed && reserved.dataVersion == version && reserved.end - reserved.next >= count) {
                int64_t first = reserved.next;
                reserved.next += count;
                return first;
            }
            m_reservedKeys.erase(it);
        }
    }
    int64_t taken = reserveAhead ? count + kKeysReservedAhead : count;
    auto first = NS_TRY(writeKeys(entity, taken));
    // Starts as not committed; commit() changes that, and rollback() or the next begin() drops the
    // block otherwise.
    if (reserveAhead)
        m_reservedKeys[&entity] = { first + count, first + taken, version, false };
    return first;
}

// Raises the entity's maximum by `count` and returns the first key of the new range. The update
// and the reading back are separate statements, so they belong inside one write transaction.
ns::ErrorOr<int64_t> SQLiteStore::writeKeys(const EntityDescription& entity, int64_t count)
{
    // Plain statements only: an upsert or a RETURNING clause makes SQLite keep a statement journal,
    // whose buffer is allocated and freed again on every save.
    auto bump = NS_TRY(statement("UPDATE _keys SET max = max + ? WHERE entity = ?"));
    sqlite3_bind_int64(bump, 1, count);
    sqlite3_bind_text(bump, 2, entity.name().c_str(), -1, SQLITE_TRANSIENT);
    int step = sqlite3_step(bump);
    sqlite3_reset(bump);
    if (step != SQLITE_DONE)
        return sqliteError("allocating keys failed");
    // No row was updated, so this is the entity's first allocation: the new row starts with
    // `count` as its maximum, and the keys are 1 to `count`.
    if (sqlite3_changes(m_db) == 0) {
        auto first = NS_TRY(statement("INSERT INTO _keys (entity, max) VALUES (?, ?)"));
        sqlite3_bind_text(first, 1, entity.name().c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(first, 2, count);
        step = sqlite3_step(first);
        sqlite3_reset(first);
        if (step != SQLITE_DONE)
            return sqliteError("allocating keys failed");
        return 1;
    }
    auto read = NS_TRY(statement("SELECT max FROM _keys WHERE entity = ?"));
    sqlite3_bind_text(read, 1, entity.name().c_str(), -1, SQLITE_TRANSIENT);
    step = sqlite3_step(read);
    int64_t max = step == SQLITE_ROW ? sqlite3_column_int64(read, 0) : 0;
    sqlite3_reset(read);
    if (step != SQLITE_ROW)
        return sqliteError("allocating keys failed");
    // With a maximum of 10 and a count of 5 the row now holds 15, and 15 - 5 + 1 = 11, so the
    // caller gets keys 11 to 15.
    return max - count + 1;
}

} // namespace cd
