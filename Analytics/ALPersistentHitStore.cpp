#include "Analytics/ALPersistentHitStore.h"

#include "Analytics/ALErrors.h"
#include "Analytics/ALHitBuilder.h"
#include "Analytics/ALUtils.h"
#include "cd/DamagedFile.h"
#include "cd/DamagedRows.h"
#include "cd/MainThreadStoreUse.h"
#include "cd/SQLiteStore.h"
#include "ns/FileManager.h"
#include "ns/Format.h"
#include "ns/Log.h"
#include "ns/ReservedRecord.h"
#include "ns/Sandbox.h"
#include "ns/String.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sqlite3.h>
#include <string_view>
#include <system_error>
#include <thread>
#include <unistd.h>

void ALStatementDeleter::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

namespace {

constexpr const char* kCreateSession
    = "CREATE TABLE IF NOT EXISTS session ( 'timestamp_first' INTEGER PRIMARY KEY, 'timestamp_previous' INTEGER NOT "
      "NULL, 'timestamp_current' INTEGER NOT NULL, 'visits' INTEGER NOT NULL, 'store_id' INTEGER NOT NULL);";
constexpr const char* kCreateHits = "CREATE TABLE IF NOT EXISTS hits ( 'hit_id' INTEGER PRIMARY KEY AUTOINCREMENT NOT "
                                    "NULL, 'hit_string' TEXT NOT NULL);";
constexpr const char* kCreateEvents
    = "CREATE TABLE IF NOT EXISTS events ( 'event_id' INTEGER PRIMARY KEY, 'random_val' INTEGER NOT NULL, "
      "'timestamp_first' INTEGER NOT NULL, 'timestamp_previous' INTEGER NOT NULL, 'timestamp_current' INTEGER NOT "
      "NULL, 'visits' INTEGER NOT NULL, 'category' CHAR(256) NOT NULL, 'action' CHAR(256) NOT NULL, 'label' "
      "CHAR(256), 'value' INTEGER);";
constexpr const char* kCreateCustomVarCache
    = "CREATE TABLE IF NOT EXISTS custom_var_cache ( 'cv_id' INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, 'cv_scope' "
      "INTEGER NOT NULL, 'cv_index' INTEGER NOT NULL, 'cv_name' CHAR(64) NOT NULL, 'cv_value' CHAR(64) NOT NULL);";
constexpr const char* kInsertHit = "INSERT INTO hits (hit_string) VALUES (?);";
constexpr const char* kSelectHits = "SELECT * FROM hits ORDER BY hit_id LIMIT ?;";
constexpr const char* kDeleteHit = "DELETE FROM hits WHERE hit_id = ?;";
constexpr const char* kCreateReferrer
    = "CREATE TABLE IF NOT EXISTS referrer ( 'referrer' TEXT NOT NULL, 'referrer_timestamp' INTEGER NOT NULL, "
      "'referrer_visit' INTEGER NOT NULL, 'referrer_index' INTEGER NOT NULL);";

std::optional<std::string> columnText(sqlite3_stmt* statement, int column)
{
    auto* text = sqlite3_column_text(statement, column);
    if (!text)
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(text), size_t(sqlite3_column_bytes(statement, column)));
}

void bindText(sqlite3_stmt* statement, int index, const std::string& text)
{
    sqlite3_bind_text(statement, index, text.data(), int(text.size()), SQLITE_TRANSIENT);
}

// Resets a kept statement when the scope ends, so the next use starts clean.
struct Reset {
    sqlite3_stmt* statement;
    ~Reset()
    {
        if (statement) {
            sqlite3_reset(statement);
            sqlite3_clear_bindings(statement);
        }
    }
};

// A descriptor opened only to be synced.
struct SyncedFile {
    explicit SyncedFile(const std::string& path, int flags)
        : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags))
    {
    }
    ~SyncedFile()
    {
        if (fd >= 0)
            ::close(fd);
    }
    SyncedFile(const SyncedFile&) = delete;
    SyncedFile& operator=(const SyncedFile&) = delete;
    int fd;
};

// The log keeps as many pages as SQLite's own automatic checkpoint lets it grow to.
constexpr int kLogCheckpointPages = 1000;

// How long the log's worker lets commits gather between two syncs.
constexpr std::chrono::milliseconds kGatherCommits { 20 };

std::optional<std::string> firstDirectory(ns::SearchPathDirectory directory)
{
    auto paths = ns::searchPathForDirectoriesInDomains(directory, ns::UserDomainMask, ns::ExpandTilde::Yes);
    if (paths.empty())
        return std::nullopt;
    return paths.front();
}

} // namespace

// A commit is in the log, as the system holds the file, before it returns: the application's end or
// a crash of it loses nothing. The sync that makes commits outlive a power cut as well is taken off
// the thread that commits (launch records several events, and each sync costs milliseconds): a
// worker syncs the log, and one sync covers every commit made before it. The log is appended in order and
// checksummed, so a power cut before that sync can only take whole commits off its end.
struct ALPersistentHitStore::LogSync : std::enable_shared_from_this<LogSync> {
    LogSync(std::string log, std::string folder)
        : logPath(std::move(log))
        , folderPath(std::move(folder))
    {
    }

    void committed()
    {
        {
            std::lock_guard guard(lock);
            ++commits;
            // A worker already on its way syncs this commit too, on its next round.
            if (syncing)
                return;
            syncing = true;
        }
        // A thread of its own rather than a shared queue's: a store opened in a forked child (which
        // has none of its parent's threads, and whose queues may hold their locks) syncs all the same.
        try {
            std::thread([self = shared_from_this()] { self->syncUntilCovered(); }).detach();
        } catch (const std::system_error&) {
            std::unique_lock guard(lock);
            syncCommitted(guard);
            syncing = false;
        }
    }

    // Syncs, then lets commits gather for a moment and syncs again while there were any. Nothing
    // wakes the worker: a commit only counts itself, so a run of events costs the thread that records
    // them no wake-up of another, and one sync covers all the events of a round.
    void syncUntilCovered()
    {
        std::unique_lock guard(lock);
        do {
            syncCommitted(guard);
            guard.unlock();
            std::this_thread::sleep_for(kGatherCommits);
            guard.lock();
        } while (durable < commits);
        syncing = false;
    }

    void syncCommitted(std::unique_lock<std::mutex>& guard)
    {
        while (durable < commits) {
            uint64_t covered = commits;
            bool syncFolder = !folderSynced;
            folderSynced = true;
            guard.unlock();
            // A log that is gone was folded back into the database and synced when the store closed.
            SyncedFile log(logPath, 0);
            if (log.fd >= 0)
                (void)::fdatasync(log.fd);
            // The log's name in its folder is synced once, for a log this store may have created.
            if (syncFolder) {
                SyncedFile folder(folderPath, O_DIRECTORY);
                if (folder.fd >= 0)
                    (void)::fsync(folder.fd);
            }
            guard.lock();
            durable = covered;
            allSynced.notify_all();
        }
    }

    const std::string logPath;
    const std::string folderPath;
    std::mutex lock;
    std::condition_variable allSynced;
    // Guarded by lock: the commits made, those the last finished sync covers, whether a worker is
    // syncing or about to, and whether the folder was synced.
    uint64_t commits { 0 };
    uint64_t durable { 0 };
    bool syncing { false };
    bool folderSynced { false };
};

int ALPersistentHitStore::logCommitted(void* sync, sqlite3* database, const char* name, int pages)
{
    // This hook takes the place of SQLite's automatic checkpoint, so it folds the log back as that
    // would.
    if (pages >= kLogCheckpointPages)
        sqlite3_wal_checkpoint_v2(database, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    static_cast<LogSync*>(sync)->committed();
    return SQLITE_OK;
}

bool ALPersistentHitStore::waitForLogSyncForTesting()
{
    if (!m_logSync)
        return true;
    std::unique_lock guard(m_logSync->lock);
    return m_logSync->allSynced.wait_for(
        guard, std::chrono::seconds(30), [&] { return m_logSync->durable >= m_logSync->commits; });
}

ALPersistentHitStore::ALPersistentHitStore(std::shared_ptr<ALHitBuilder> builder, std::optional<std::string> path)
    : m_hitBuilder(std::move(builder))
{
    auto opened = openStore(std::move(path));
    if (opened.isError() && !m_path.empty() && isUnusableFile(opened.error())) {
        // A damaged file, or one that is not this store, would fail every event from now on; like
        // the other analytics stores, this one starts again, keeping what can still be read.
        opened = makeAgain(opened.error());
    }
    if (opened.isError()) {
        m_openError = opened.error();
        return;
    }
    // A damaged page under the session row would fail every start: the file is made again.
    if (int read = initializeSession(); isUnwritableOrDamaged(read))
        (void)recover(read);
    countHits();
    // Hits an earlier run sent but could not delete (its disk was full) are deleted now, or at
    // least never sent again.
    m_sentRecord = std::make_unique<ns::ReservedRecord>(m_path + kSentRecordSuffix);
    if (!m_sentRecord->isAvailable())
        ns::log("The analytics database %@ has no room to record sent hits", m_path);
    for (auto& entry : m_sentRecord->entries())
        m_sentButStored[entry.key] = entry.check;
    deleteSentHits();
}

std::optional<uint64_t> ALPersistentHitStore::storedCheck(uint64_t hitId)
{
    auto query = prepareSql("SELECT hit_string FROM hits WHERE hit_id = ?;", "select hit by id");
    if (!query)
        return std::nullopt;
    sqlite3_bind_int64(query.get(), 1, sqlite3_int64(hitId));
    if (sqlite3_step(query.get()) != SQLITE_ROW)
        return std::nullopt;
    return ns::ReservedRecord::checkOf(columnText(query.get(), 0).value_or(""));
}

void ALPersistentHitStore::rememberSent(uint64_t hitId)
{
    auto check = storedCheck(hitId);
    if (!check || m_sentButStored.contains(hitId))
        return;
    m_sentButStored[hitId] = *check;
    if (!m_sentRecord || !m_sentRecord->add({ hitId, *check }))
        ns::log("Failed to record the sent hit %llu of the analytics database %@", (unsigned long long)hitId, m_path);
}

void ALPersistentHitStore::deleteSentHits()
{
    if (!m_database || m_sentButStored.empty())
        return;
    for (auto it = m_sentButStored.begin(); it != m_sentButStored.end();) {
        // A hit gone already, or another one under the key, is no hit that was sent.
        if (storedCheck(it->first) != it->second) {
            it = m_sentButStored.erase(it);
            continue;
        }
        if (deleteOnce(it->first) != SQLITE_DONE)
            return;
        if (sqlite3_changes(m_database) > 0 && m_storedHits > 0)
            --m_storedHits;
        it = m_sentButStored.erase(it);
    }
    if (m_sentRecord && !m_sentRecord->clear())
        ns::log("Failed to clear the record of sent hits of the analytics database %@", m_path);
}

bool ALPersistentHitStore::isDamage(const ns::Error& error)
{
    return error.domain() == kALPersistentEventStoreErrorDomain && isUnwritableOrDamaged(int(error.code()));
}

bool ALPersistentHitStore::isUnwritableOrDamaged(int result)
{
    // A file that can no longer be written (made read-only) would keep every sent hit to be sent
    // again and lose every new event: it is set aside like a damaged one, its rows kept.
    return cd::isDamageCode(result) || (result & 0xff) == SQLITE_READONLY;
}

bool ALPersistentHitStore::isUnusableFile(const ns::Error& error) const
{
    if (isDamage(error))
        return true;
    std::error_code ignored;
    if (std::filesystem::is_directory(m_path, ignored))
        return true;
    // Every statement of opening is prepared from fixed text over tables it has just made: when one
    // fails to prepare or run, the file holds other tables of the same names.
    return error.domain() == kALPersistentEventStoreErrorDomain && (error.code() & 0xff) == SQLITE_ERROR;
}

ns::ErrorOr<void> ALPersistentHitStore::makeAgain(const ns::Error& damage)
{
    ns::log("Corrupted analytics database %@: %@; recreating it", m_path, damage.description());
    // A file deleted or replaced under the store is still what its connection reads, and one written
    // over or cut in place is still in what the connection holds (the pages it read, its log): its
    // rows are copied out before the connection closes.
    std::optional<std::string> opened;
    if (m_database && (m_openedFile.change() || m_openedFile.changeInPlace(m_database))) {
        m_openedFile.restoreLength(m_database);
        opened = m_path + ".opened";
        if (auto copied = cd::copyHeldDatabase(m_database, *opened); copied.isError()) {
            // What only the connection holds would go with it: the store goes on as it is.
            ns::log("Failed to copy the analytics database that changed: %@", copied.error().description());
            (void)cd::SQLiteStore::destroyFiles(*opened);
            return damage;
        }
    }
    closeDatabase();
    auto aside = cd::setAsideDamagedFile(m_path);
    if (aside.isError()) {
        ns::log("Failed to set the corrupted analytics database aside: %@", aside.error().description());
        if (opened)
            (void)cd::SQLiteStore::destroyFiles(*opened);
        return damage;
    }
    // Until its rows are kept the file set aside is marked, and read back at a later start.
    if (auto marked = cd::markUnread(*aside); marked.isError())
        ns::log("%@", marked.error().description());
    m_remaking = true;
    auto made = openStore(m_path);
    m_remaking = false;
    for (auto& source : { std::optional<std::string>(*aside), opened }) {
        if (!source || made.isError())
            continue;
        if (auto kept = cd::keepReadableRows(*source, m_path); kept.isError())
            made = kept.error();
    }
    if (opened)
        (void)cd::SQLiteStore::destroyFiles(*opened);
    if (!made.isError())
        return {};
    // A remake that cannot finish (no room on the disk for the new file or for the rows) leaves the
    // file where it was, for a later start to open or make again.
    ns::log("Failed to make the analytics database again: %@", made.error().description());
    closeDatabase();
    if (auto back = cd::putBackDamagedFile(*aside, m_path); back.isError())
        ns::log("%@", back.error().description());
    return made.error();
}

bool ALPersistentHitStore::recover(int result)
{
    if (!m_database || m_opening || !isUnwritableOrDamaged(result))
        return false;
    // The visit and the visitor id live on from memory when their row is what was lost.
    Session session = snapshot();
    int storeID = m_storeID;
    bool hadSession = m_storeID != 0;
    auto made = makeAgain(storeError(result));
    if (made.isError()) {
        m_openError = made.error();
        closeDatabase();
        return false;
    }
    if (hadSession) {
        m_storeID = storeID;
        if (auto written = writeSessionRow(session); written.isError())
            ns::log("Error: Failed to set session information '%s'", sqlite3_errmsg(m_database));
    } else {
        initializeSession();
    }
    countHitsOnce();
    return true;
}

ns::ErrorOr<void> ALPersistentHitStore::openStore(std::optional<std::string> path)
{
    // Damage met while opening (by the conversion of an older layout) fails the opening, which makes
    // the file again itself: nothing is made again under it.
    m_opening = true;
    auto opened = openDatabase(std::move(path));
    m_opening = false;
    NS_TRY(opened);
    // Converting an older layout may have prepared them already.
    // The statements of the hits table are prepared now as well: a table of that name laid out
    // otherwise shows here, while the file can still be made again, not at the first event.
    if ((!m_begin && !prepareStatements()) || !hitStatements()) {
        // A later statement that prepared may have cleared the connection's code.
        int code = sqlite3_errcode(m_database);
        auto error = storeError(code == SQLITE_OK ? SQLITE_ERROR : code);
        closeDatabase();
        return error;
    }
    m_openedFile = cd::OpenedFile::of(m_database, m_path, m_mark);
    // The rows of a file set aside by a start that ended before it kept them are read back now.
    if (!m_remaking)
        (void)cd::readBackAside(m_path);
    return {};
}

bool ALPersistentHitStore::hitStatements()
{
    return statement(m_insertHit, kInsertHit, "insert hit")
        && statement(m_selectHits, kSelectHits, "select hits ordered by id")
        && statement(m_deleteHit, kDeleteHit, "delete hit");
}

ALPersistentHitStore::~ALPersistentHitStore()
{
    // The store closes when the application goes to the background or quits: hits kept only by a
    // file deleted, replaced or emptied since the last write would go with its connection.
    makeAgainIfFileChanged(cd::FileLook::Whole);
    closeDatabase();
}

std::optional<std::string> ALPersistentHitStore::defaultPath()
{
    auto library = firstDirectory(ns::SearchPathDirectory::Library);
    if (!library)
        return std::nullopt;
    return ns::stringByAppendingPathComponent(*library, kFileName);
}

ns::Error ALPersistentHitStore::storeError(int code) const
{
    return ns::Error(kALPersistentEventStoreErrorDomain, code);
}

ns::ErrorOr<void> ALPersistentHitStore::openDatabase(std::optional<std::string> path)
{
    auto& files = ns::FileManager::defaultManager();
    if (!path) {
        path = defaultPath();
        if (!path)
            return storeError(kALErrorNoDatabase);
        auto documents = firstDirectory(ns::SearchPathDirectory::Document);
        auto oldPath = documents ? ns::stringByAppendingPathComponent(*documents, kFileName) : std::string();
        if (!oldPath.empty() && oldPath != *path && files.fileExistsAtPath(oldPath)) {
            if (files.fileExistsAtPath(*path)) {
                auto removed = files.removeItemAtPath(oldPath);
                if (removed)
                    ns::log("Deleted hit store database in Documents.");
                else
                    ns::log("Failed to delete hit store database in Documents: %@", removed.error().description());
            } else {
                auto moved = files.moveItemAtPath(oldPath, *path);
                if (moved) {
                    ns::log("Moved hit store database from Documents to Library.");
                } else {
                    ns::log("Failed to move database from Documents to Library: %@", moved.error().description());
                    (void)files.removeItemAtPath(oldPath);
                }
            }
        }
    }
    m_path = *path;

    sqlite3* database = nullptr;
    cd::seeFileUseOnMainThread();
    int result = sqlite3_open_v2(m_path.c_str(), &database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (result != SQLITE_OK) {
        ns::log("Unable to open analytics database");
        // SQLite hands back a handle even when opening fails; it is closed here so nothing is left
        // half open.
        sqlite3_close_v2(database);
        return storeError(result);
    }
    m_database = database;
    sqlite3_busy_timeout(m_database, 2000);
    // A cell whose offset leads out of its page fails its page as damage, instead of being read as
    // a row (or as another row again).
    cd::checkCellsOfEachPage(m_database);
    // SQLite opens a file it may not write read-only, without saying so.
    if (sqlite3_db_readonly(m_database, "main") == 1) {
        ns::log("The analytics database %@ cannot be written", m_path);
        closeDatabase();
        return storeError(SQLITE_READONLY);
    }

    // Every event is a transaction of its own. With a rollback journal each commit writes and syncs
    // the journal, syncs the database, then deletes the journal; with a write-ahead log it appends
    // to the log only. The log is synced after the commit, on a worker (see LogSync).
    if (int mode = sqlite3_exec(
            m_database, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", nullptr, nullptr, nullptr);
        mode != SQLITE_OK) {
        ns::log("Error initializing analytics database");
        auto error = storeError(sqlite3_errcode(m_database));
        closeDatabase();
        return error;
    }
    m_logSync = std::make_shared<LogSync>(m_path + "-wal", ns::stringByDeletingLastPathComponent(m_path));
    sqlite3_wal_hook(m_database, logCommitted, m_logSync.get());

    auto created = createTables();
    if (created.isError()) {
        ns::log("Error initializing analytics database");
        closeDatabase();
        return created.error();
    }
    return markFile();
}

ns::ErrorOr<void> ALPersistentHitStore::markFile()
{
    auto marked = cd::markOpenedFile(m_database);
    if (marked.isError()) {
        auto error = storeError(sqlite3_errcode(m_database));
        closeDatabase();
        return error;
    }
    m_mark = marked.value();
    return {};
}

ns::ErrorOr<void> ALPersistentHitStore::createTables()
{
    auto run = [&](const char* sql, const char* description) -> ns::ErrorOr<void> {
        int result = executeSql(sql, description);
        if (result == SQLITE_DONE)
            return {};
        int code = sqlite3_errcode(m_database);
        return storeError(code != SQLITE_OK && code != SQLITE_ROW && code != SQLITE_DONE ? code : SQLITE_ERROR);
    };
    NS_TRY(run(kCreateSession, "create session table"));
    // The tables the conversion of an older layout writes through come first.
    NS_TRY(run(kCreateCustomVarCache, "create custom var cache table"));
    if (!populateCustomVariableCache())
        return storeError(sqlite3_errcode(m_database));
    NS_TRY(run(kCreateReferrer, "create referrer table"));
    bool converting = false;
    if (!tableExists("hits")) {
        NS_TRY(run(kCreateHits, "create hits table"));
        converting = tableExists("events");
    } else {
        // Events an earlier conversion could not move yet (the store was full, or no account was
        // known) are still there.
        converting = hasOlderEvents();
    }
    if (converting)
        migrateEventsToHits();
    NS_TRY(run(kCreateEvents, "create events table"));
    return {};
}

ALStatement ALPersistentHitStore::prepareSql(const char* sql, const char* description)
{
    if (!m_database)
        return nullptr;
    sqlite3_stmt* statement = nullptr;
    int result = sqlite3_prepare_v2(m_database, sql, -1, &statement, nullptr);
    if (result != SQLITE_OK) {
        ns::log("Error: Failed to prepare %@ statement: %d", description, result);
        sqlite3_finalize(statement);
        return nullptr;
    }
    return ALStatement(statement);
}

sqlite3_stmt* ALPersistentHitStore::statement(ALStatement& kept, const char* sql, const char* description)
{
    if (!kept)
        kept = prepareSql(sql, description);
    return kept.get();
}

int ALPersistentHitStore::step(sqlite3_stmt* statement)
{
    return statement ? damageOf(sqlite3_step(statement)) : SQLITE_ERROR;
}

int ALPersistentHitStore::executeSql(const char* sql, const char* description)
{
    auto prepared = prepareSql(sql, description);
    if (!prepared)
        return damageOf(sqlite3_errcode(m_database));
    return damageOf(sqlite3_step(prepared.get()));
}

int ALPersistentHitStore::damageOf(int result) const
{
    // Once open, a table of this store that is gone means the file was rewritten under it (replaced
    // in place by a file of other tables, or emptied): damage, as a damaged page is. While opening,
    // the tables of an older layout are looked for and may well be missing.
    return !m_opening && cd::isMissingTableResult(m_database, result) ? SQLITE_CORRUPT : result;
}

void ALPersistentHitStore::makeAgainIfFileChanged(cd::FileLook look)
{
    if (!m_database || m_opening)
        return;
    auto change = m_openedFile.changeAt(m_database, look);
    if (!change)
        return;
    ns::log("The analytics database %@ changed while open: %@", m_path, *change);
    recover(SQLITE_NOTADB);
}

bool ALPersistentHitStore::prepareStatements()
{
    m_begin = prepareSql("BEGIN TRANSACTION;", "begin transaction");
    m_end = prepareSql("END TRANSACTION;", "end transaction");
    m_rollback = prepareSql("ROLLBACK;", "rollback");
    m_updateCustomVarCache = prepareSql(
        "UPDATE custom_var_cache SET cv_scope=?,cv_name=?,cv_value=? WHERE cv_index=?;", "update custom var cache");
    m_selectSession = prepareSql("SELECT * FROM session;", "select session");
    m_createSession = prepareSql("INSERT INTO session (timestamp_first, timestamp_previous, timestamp_current, visits, "
                                 "store_id) VALUES (?, ?, ?, ?, ?);",
        "create session");
    m_deleteSession = prepareSql("DELETE from session;", "delete session");
    m_selectReferrer = prepareSql("SELECT * FROM referrer;", "select referrer");
    return m_begin && m_end && m_rollback && m_updateCustomVarCache && m_selectSession && m_createSession
        && m_deleteSession && m_selectReferrer;
}

int ALPersistentHitStore::initializeSession()
{
    auto* select = m_selectSession.get();
    Reset reset { select };
    int result = step(select);
    if (result == SQLITE_ROW) {
        m_timestampFirst = sqlite3_column_int(select, 0);
        m_timestampPrevious = sqlite3_column_int(select, 1);
        m_timestampCurrent = sqlite3_column_int(select, 2);
        m_visits = sqlite3_column_int(select, 3);
        m_storeID = sqlite3_column_int(select, 4);
        sqlite3_reset(select);
        auto referrer = getReferrer();
        m_sessionStarted = m_timestampFirst != 0 && (!referrer || referrer->timestamp != 0);
    } else if (result == SQLITE_DONE) {
        m_sessionStarted = false;
        m_useStoredVisitorVars = true;
        m_storeID = ALUtils::random31();
        auto* insert = m_createSession.get();
        Reset resetInsert { insert };
        for (int column = 1; column <= 4; ++column)
            sqlite3_bind_int(insert, column, 0);
        sqlite3_bind_int(insert, 5, m_storeID);
        if (step(insert) != SQLITE_DONE)
            ns::log("Error: Failed to set session information '%s'", sqlite3_errmsg(m_database));
    } else {
        ns::log("Error: Failed to read session from database '%s'", sqlite3_errmsg(m_database));
    }
    return result;
}

void ALPersistentHitStore::startNewSession()
{
    m_sessionStarted = false;
    m_useStoredVisitorVars = true;
    countHits();
}

ALPersistentHitStore::Session ALPersistentHitStore::snapshot() const
{
    return { m_timestampFirst, m_timestampPrevious, m_timestampCurrent, m_visits, m_sessionStarted };
}

void ALPersistentHitStore::restore(const Session& session)
{
    m_timestampFirst = session.first;
    m_timestampPrevious = session.previous;
    m_timestampCurrent = session.current;
    m_visits = session.visits;
    m_sessionStarted = session.started;
}

ns::ErrorOr<void> ALPersistentHitStore::writeSessionRow(const Session& session)
{
    {
        auto* remove = m_deleteSession.get();
        Reset reset { remove };
        int result = step(remove);
        if (result != SQLITE_DONE) {
            ns::log("Error: Failed to delete session record from database '%s'", sqlite3_errmsg(m_database));
            return storeError(result);
        }
    }
    auto* insert = m_createSession.get();
    Reset reset { insert };
    sqlite3_bind_int(insert, 1, session.first);
    sqlite3_bind_int(insert, 2, session.previous);
    sqlite3_bind_int(insert, 3, session.current);
    sqlite3_bind_int(insert, 4, session.visits);
    sqlite3_bind_int(insert, 5, m_storeID);
    int result = step(insert);
    if (result != SQLITE_DONE) {
        ns::log("Error: Failed to insert session record into database '%s'", sqlite3_errmsg(m_database));
        return storeError(result);
    }
    return {};
}

ns::ErrorOr<void> ALPersistentHitStore::updateSession()
{
    int now = static_cast<int>(ALUtils::currentTimeSeconds());
    Session next = snapshot();
    if (next.first == 0) {
        next.first = next.previous = next.current = now;
        next.visits = 1;
    } else {
        next.previous = next.current;
        // Visits opened within one second (or under a clock set back) still follow each other.
        next.current = now > next.previous ? now : next.previous + 1;
        next.visits += 1;
    }
    NS_TRY(writeSessionRow(next));
    // Memory follows the row only once the row is written.
    next.started = m_sessionStarted;
    restore(next);
    return {};
}

ns::ErrorOr<void> ALPersistentHitStore::beginTransaction()
{
    auto* begin = m_begin.get();
    Reset reset { begin };
    int result = step(begin);
    if (result != SQLITE_DONE) {
        ns::log("Error: Failed begin transaction from database '%s'", sqlite3_errmsg(m_database));
        return storeError(result);
    }
    return {};
}

ns::ErrorOr<void> ALPersistentHitStore::endTransaction()
{
    auto* end = m_end.get();
    Reset reset { end };
    int result = step(end);
    if (result != SQLITE_DONE) {
        ns::log("Error: Failed end transaction from database '%s'", sqlite3_errmsg(m_database));
        return storeError(result);
    }
    return {};
}

void ALPersistentHitStore::rollback()
{
    if (sqlite3_get_autocommit(m_database))
        return; // SQLite already rolled back (a full disk or I/O error does so).
    auto* rollback = m_rollback.get();
    Reset reset { rollback };
    step(rollback);
}

ns::ErrorOr<void> ALPersistentHitStore::storeHit(const std::string& hit)
{
    auto* insert = statement(m_insertHit, kInsertHit, "insert hit");
    if (!insert)
        return storeError(sqlite3_errcode(m_database));
    Reset reset { insert };
    bindText(insert, 1, hit);
    int result = step(insert);
    if (result != SQLITE_DONE) {
        ns::log("Error: Failed to insert hit into database '%s'", sqlite3_errmsg(m_database));
        return storeError(result);
    }
    return {};
}

ns::ErrorOr<void> ALPersistentHitStore::persistEvent(ALEvent& event, bool allowSessionUpdate)
{
    makeAgainIfFileChanged();
    auto persisted = persistOnce(event, allowSessionUpdate);
    // A damaged file fails this event and every later one: the event goes into the file made again.
    if (persisted.isError() && isDamage(persisted.error()) && recover(int(persisted.error().code())))
        persisted = persistOnce(event, allowSessionUpdate);
    return persisted;
}

ns::ErrorOr<void> ALPersistentHitStore::persistOnce(ALEvent& event, bool allowSessionUpdate)
{
    if (!m_database)
        return storeError(kALErrorNoDatabase);
    if (m_storedHits >= kMaxStoredHits)
        return storeError(kALErrorInvalidInput);
    if (m_sampleRate != 100) {
        int64_t visitor = event.visitorId == -1 ? m_storeID : event.visitorId;
        if (visitor % 10000 >= int64_t(m_sampleRate) * 100) {
            if (ALUtils::debugEnabled())
                ns::log("User has been sampled out. Aborting hit.");
            return {};
        }
    }

    auto before = snapshot();
    NS_TRY(beginTransaction());
    auto fail = [&](ns::Error error) -> ns::ErrorOr<void> {
        rollback();
        restore(before);
        return error;
    };

    if (!m_sessionStarted && allowSessionUpdate) {
        auto updated = updateSession();
        if (updated.isError())
            return fail(updated.error());
        m_sessionStarted = true;
    }
    if (event.timestampFirst < 0) {
        event.randomVal = ALUtils::random31();
        event.timestampFirst = m_timestampFirst;
        event.timestampPrevious = m_timestampPrevious;
        event.timestampCurrent = m_timestampCurrent;
        event.visits = m_visits;
    }
    event.anonymizeIp = m_anonymizeIp;
    if (event.visitorId == -1)
        event.visitorId = m_storeID;
    bool useStoredVisitorVars = m_useStoredVisitorVars;
    putCustomVariables(event);

    auto referrer = getAndUpdateReferrer();
    if (referrer.isError()) {
        m_useStoredVisitorVars = useStoredVisitorVars;
        return fail(referrer.error());
    }
    auto hits = m_hitBuilder->constructHitRequestPath(event, referrer->has_value() ? &**referrer : nullptr);
    if (hits.isError()) {
        m_useStoredVisitorVars = useStoredVisitorVars;
        return fail(hits.error());
    }
    for (auto& hit : *hits) {
        auto stored = storeHit(hit);
        if (stored.isError()) {
            m_useStoredVisitorVars = useStoredVisitorVars;
            return fail(stored.error());
        }
    }
    auto ended = endTransaction();
    if (ended.isError()) {
        m_useStoredVisitorVars = useStoredVisitorVars;
        return fail(ended.error());
    }
    // Counted by rows, as the table holds them, so deletions can never take the count below zero.
    m_storedHits += unsigned(hits->size());
    return {};
}

std::vector<ALHit> ALPersistentHitStore::peekHits(int limit)
{
    deleteSentHits();
    int result = SQLITE_DONE;
    auto hits = peekOnce(limit, result);
    // The hits past a damaged page would never be read (and those before it sent again and again).
    if (recover(result))
        hits = peekOnce(limit, result);
    // Hits sent already that could not be deleted yet are not sent again.
    if (!m_sentButStored.empty()) {
        std::erase_if(hits, [&](const ALHit& hit) {
            auto sent = m_sentButStored.find(hit.hitId);
            return sent != m_sentButStored.end() && sent->second == ns::ReservedRecord::checkOf(hit.hitString);
        });
    }
    return hits;
}

std::vector<ALHit> ALPersistentHitStore::peekOnce(int limit, int& result)
{
    std::vector<ALHit> hits;
    if (!m_database)
        return hits;
    auto* select = statement(m_selectHits, kSelectHits, "select hits ordered by id");
    if (!select)
        return hits;
    Reset reset { select };
    sqlite3_bind_int(select, 1, limit < 0 ? int(kMaxStoredHits) : limit);
    while ((result = sqlite3_step(select)) == SQLITE_ROW)
        hits.emplace_back(columnText(select, 1).value_or(""), uint64_t(sqlite3_column_int64(select, 0)));
    return hits;
}

bool ALPersistentHitStore::deleteHit(uint64_t hitId)
{
    makeAgainIfFileChanged();
    int result = deleteOnce(hitId);
    // A hit that was sent must leave the store, or it is sent again: the file made again keeps it
    // when it was readable, and it is deleted there.
    if (recover(result))
        result = deleteOnce(hitId);
    if (result != SQLITE_DONE) {
        // Sent, and still stored: recorded in the room kept for it, so that no later run sends it
        // again, and deleted once the disk has room.
        rememberSent(hitId);
        return false;
    }
    if (sqlite3_changes(m_database) > 0 && m_storedHits > 0)
        --m_storedHits;
    return true;
}

int ALPersistentHitStore::deleteOnce(uint64_t hitId)
{
    if (!m_database)
        return SQLITE_MISUSE;
    auto* remove = statement(m_deleteHit, kDeleteHit, "delete hit");
    if (!remove)
        return sqlite3_errcode(m_database);
    Reset reset { remove };
    sqlite3_bind_int64(remove, 1, sqlite3_int64(hitId));
    int result = sqlite3_step(remove);
    if (result != SQLITE_DONE)
        ns::log("Error: Failed to delete hit from database '%s'", sqlite3_errmsg(m_database));
    return result;
}

bool ALPersistentHitStore::countHits()
{
    int result = countHitsOnce();
    if (recover(result))
        result = countHitsOnce();
    return result == SQLITE_ROW;
}

int ALPersistentHitStore::countHitsOnce()
{
    if (!m_database)
        return SQLITE_MISUSE;
    auto count = prepareSql("SELECT COUNT(*) FROM hits;", "count hits");
    int result = damageOf(count ? sqlite3_step(count.get()) : sqlite3_errcode(m_database));
    if (result != SQLITE_ROW) {
        ns::log("Error: Failed to read from database '%s'", sqlite3_errmsg(m_database));
        return result;
    }
    m_storedHits = unsigned(sqlite3_column_int64(count.get(), 0));
    return result;
}

bool ALPersistentHitStore::tableExists(const char* name)
{
    auto query = prepareSql("SELECT name FROM sqlite_master WHERE type='table' AND name=?", "table exists");
    if (!query)
        return false;
    sqlite3_bind_text(query.get(), 1, name, -1, SQLITE_TRANSIENT);
    return sqlite3_step(query.get()) == SQLITE_ROW;
}

bool ALPersistentHitStore::deleteTable(const char* name)
{
    auto sql = ns::format("drop table %s;", name);
    return executeSql(sql.c_str(), "delete table") == SQLITE_DONE;
}

bool ALPersistentHitStore::populateCustomVariableCache()
{
    // One statement of each kind serves every index: preparing costs more than the lookup.
    auto select = prepareSql("SELECT * FROM custom_var_cache WHERE cv_index=?;", "select custom variable by index");
    if (!select)
        return false;
    ALStatement insert;
    // One transaction for all the slots: a first run fills fifty of them.
    if (executeSql("BEGIN TRANSACTION;", "begin transaction") != SQLITE_DONE)
        return false;
    auto fail = [&] {
        if (!sqlite3_get_autocommit(m_database)) // SQLite may have rolled back already
            executeSql("ROLLBACK;", "rollback");
        return false;
    };
    for (unsigned index = 1; index <= kALMaxCustomVariables; ++index) {
        Reset resetSelect { select.get() };
        sqlite3_bind_int(select.get(), 1, int(index));
        int result = sqlite3_step(select.get());
        if (result == SQLITE_ROW)
            continue;
        if (result != SQLITE_DONE)
            return fail();
        auto* add = statement(insert,
            "INSERT INTO custom_var_cache (cv_scope,cv_index,cv_name,cv_value) VALUES (?, ?, ?, ?);",
            "insert custom var cache");
        if (!add)
            return fail();
        Reset resetInsert { add };
        sqlite3_bind_int(add, 1, 3);
        sqlite3_bind_int(add, 2, int(index));
        sqlite3_bind_text(add, 3, "", 0, SQLITE_STATIC);
        sqlite3_bind_text(add, 4, "", 0, SQLITE_STATIC);
        if (sqlite3_step(add) != SQLITE_DONE)
            return fail();
    }
    if (executeSql("END TRANSACTION;", "end transaction") != SQLITE_DONE)
        return fail();
    return true;
}

bool ALPersistentHitStore::hasOlderEvents()
{
    if (!tableExists("events"))
        return false;
    auto left = prepareSql("SELECT 1 FROM events LIMIT 1;", "select event");
    return left && sqlite3_step(left.get()) == SQLITE_ROW;
}

void ALPersistentHitStore::convertOlderEvents()
{
    if (!m_database || !hasOlderEvents())
        return;
    migrateEventsToHits();
    // The file keeps the layout an opening gives it.
    executeSql(kCreateEvents, "create events table");
}

void ALPersistentHitStore::migrateEventsToHits()
{
    // The conversion stores through the usual path, which needs the kept statements.
    if (!m_begin && !prepareStatements())
        return;
    // The count decides whether a converted event still fits.
    if (countHitsOnce() != SQLITE_ROW)
        return;
    auto events = prepareSql("SELECT * FROM events ORDER BY event_id LIMIT ?;", "select event");
    if (!events)
        return;
    auto moved = prepareSql("DELETE FROM events WHERE event_id = ?;", "delete event");
    if (!moved)
        return;
    std::vector<ALEvent> converted;
    {
        bool hasCustomVariables = tableExists("custom_variables");
        sqlite3_bind_int(events.get(), 1, int(kMaxStoredHits));
        while (sqlite3_step(events.get()) == SQLITE_ROW) {
            auto* row = events.get();
            auto category = columnText(row, 6);
            ALEventKind kind = ALEventKind::Event;
            if (category == kALTransactionCategory)
                kind = ALEventKind::Transaction;
            else if (category == kALItemCategory)
                kind = ALEventKind::Item;
            else if (category == kALPageviewCategory)
                kind = ALEventKind::Pageview;
            ALEvent event(kind, std::nullopt, category, columnText(row, 7), columnText(row, 8),
                sqlite3_column_type(row, 9) == SQLITE_NULL ? -1 : sqlite3_column_int(row, 9));
            event.eventID = sqlite3_column_int64(row, 0);
            event.randomVal = sqlite3_column_int(row, 1);
            event.timestampFirst = sqlite3_column_int(row, 2);
            event.timestampPrevious = sqlite3_column_int(row, 3);
            event.timestampCurrent = sqlite3_column_int(row, 4);
            event.visits = sqlite3_column_int(row, 5);
            if (kind == ALEventKind::Transaction) {
                auto query = prepareSql("SELECT * FROM transactions WHERE event_id = ?;", "select transaction");
                if (query) {
                    sqlite3_bind_int64(query.get(), 1, event.eventID);
                    if (sqlite3_step(query.get()) == SQLITE_ROW) {
                        auto* t = query.get();
                        event.transaction = ALTransaction(columnText(t, 2).value_or(""), columnText(t, 3),
                            std::atof(columnText(t, 4).value_or("0").c_str()),
                            std::atof(columnText(t, 5).value_or("0").c_str()),
                            std::atof(columnText(t, 6).value_or("0").c_str()));
                    }
                }
            } else if (kind == ALEventKind::Item) {
                auto query = prepareSql("SELECT * FROM items WHERE event_id = ?;", "select item by event_id");
                if (query) {
                    sqlite3_bind_int64(query.get(), 1, event.eventID);
                    if (sqlite3_step(query.get()) == SQLITE_ROW) {
                        auto* i = query.get();
                        event.item = ALItem { columnText(i, 2).value_or(""), columnText(i, 3).value_or(""),
                            columnText(i, 4), columnText(i, 5), std::atof(columnText(i, 6).value_or("0").c_str()),
                            std::atoi(columnText(i, 7).value_or("0").c_str()) };
                    }
                }
            } else if (hasCustomVariables) {
                auto query = prepareSql(
                    "SELECT * FROM custom_variables WHERE event_id=?;", "select custom variable by event_id");
                if (query) {
                    sqlite3_bind_int64(query.get(), 1, event.eventID);
                    auto buffer = std::make_shared<ALCustomVariableBuffer>();
                    while (sqlite3_step(query.get()) == SQLITE_ROW) {
                        auto* v = query.get();
                        buffer->addCustomVariable(ALCustomVariable(unsigned(sqlite3_column_int(v, 3)),
                            columnText(v, 4).value_or(""), columnText(v, 5).value_or(""), sqlite3_column_int(v, 2)));
                    }
                    event.customVariableBuffer = buffer;
                }
            }
            converted.push_back(std::move(event));
        }
    }
    events.reset();
    // Built for no account, an event would leave its table as no hit at all: the events wait for
    // the tracker to name its accounts.
    const auto& accounts = m_hitBuilder->accountIDs();
    if (!converted.empty() && std::none_of(accounts.begin(), accounts.end(), [](auto& id) { return !id.empty(); }))
        return;
    // The visit's stored visitor variables belong to its first new event, not to an old one.
    bool useStoredVisitorVars = m_useStoredVisitorVars;
    for (auto& event : converted) {
        // An event leaves the old table once its hits are stored; one that cannot be stored now
        // (a full store) stays for a later start.
        if (persistEvent(event, false).isError())
            continue;
        Reset reset { moved.get() };
        sqlite3_bind_int64(moved.get(), 1, event.eventID);
        (void)sqlite3_step(moved.get());
    }
    m_useStoredVisitorVars = useStoredVisitorVars;
    auto left = prepareSql("SELECT 1 FROM events LIMIT 1;", "select event");
    if (!left || sqlite3_step(left.get()) != SQLITE_DONE)
        return;
    left.reset();
    for (auto* table : { "events", "items", "transactions", "custom_variables" }) {
        if (tableExists(table))
            deleteTable(table);
    }
}

bool ALPersistentHitStore::putCustomVariables(ALEvent& event)
{
    if (event.kind == ALEventKind::Transaction || event.kind == ALEventKind::Item)
        return true;
    if (m_useStoredVisitorVars) {
        if (!event.customVariableBuffer)
            event.customVariableBuffer = std::make_shared<ALCustomVariableBuffer>();
        auto stored = getVisitorVarBuffer();
        for (unsigned index = 1; index <= kALMaxCustomVariables; ++index) {
            auto* cached = stored->customVariableAtIndex(index);
            if (cached && !event.customVariableBuffer->customVariableAtIndex(index))
                event.customVariableBuffer->addCustomVariable(*cached);
        }
        m_useStoredVisitorVars = false;
    }
    if (!event.customVariableBuffer || !event.customVariableBuffer->hasCustomVariables())
        return true;
    auto* update = m_updateCustomVarCache.get();
    for (unsigned index = 1; index <= kALMaxCustomVariables; ++index) {
        auto* variable = event.customVariableBuffer->customVariableAtIndex(index);
        if (!variable)
            continue;
        Reset reset { update };
        sqlite3_bind_int(update, 1, variable->scope);
        bindText(update, 2, variable->name);
        bindText(update, 3, variable->value);
        sqlite3_bind_int(update, 4, int(index));
        if (step(update) != SQLITE_DONE) {
            ns::log("Error: Failed to update custom var cache for database '%s'", sqlite3_errmsg(m_database));
            return false;
        }
    }
    return true;
}

std::shared_ptr<ALCustomVariableBuffer> ALPersistentHitStore::getVisitorVarBuffer()
{
    auto buffer = std::make_shared<ALCustomVariableBuffer>();
    auto query = prepareSql("SELECT cv_index, cv_name, cv_value, cv_scope  FROM custom_var_cache WHERE cv_scope=?;",
        "select custom var by scope");
    if (!query)
        return buffer;
    sqlite3_bind_int(query.get(), 1, 1);
    while (sqlite3_step(query.get()) == SQLITE_ROW) {
        auto* row = query.get();
        buffer->addCustomVariable(ALCustomVariable(unsigned(sqlite3_column_int(row, 0)),
            columnText(row, 1).value_or(""), columnText(row, 2).value_or(""), sqlite3_column_int(row, 3)));
    }
    return buffer;
}

std::optional<std::string> ALPersistentHitStore::visitorCustomVarAtIndex(unsigned index)
{
    auto query = prepareSql("SELECT cv_value FROM custom_var_cache WHERE cv_scope=? AND cv_index=?;",
        "select custom var value by scope and index");
    if (!query)
        return std::nullopt;
    sqlite3_bind_int(query.get(), 1, 1);
    sqlite3_bind_int(query.get(), 2, int(index));
    if (sqlite3_step(query.get()) != SQLITE_ROW)
        return std::nullopt;
    return columnText(query.get(), 0);
}

std::optional<std::string> ALPersistentHitStore::formatReferrer(const std::optional<std::string>& campaign)
{
    if (!campaign)
        return std::nullopt;
    auto params = ALUtils::paramsFromQuery(campaign);
    auto present = [&](const char* key) -> const std::string* {
        auto found = params.find(key);
        return found != params.end() && found->second ? &*found->second : nullptr;
    };
    if (!present("gclid") && !(present("utm_campaign") && present("utm_medium") && present("utm_source")))
        return std::nullopt;
    static constexpr std::pair<const char*, const char*> kKeys[] = {
        { "utm_id", "utmcid" },
        { "utm_source", "utmcsr" },
        { "gclid", "utmgclid" },
        { "utm_campaign", "utmccn" },
        { "utm_medium", "utmcmd" },
        { "utm_term", "utmctr" },
        { "utm_content", "utmcct" },
    };
    std::vector<std::string> pairs;
    for (auto& [key, name] : kKeys) {
        auto* value = present(key);
        if (!value || value->empty())
            continue;
        auto escaped = ns::stringByReplacingOccurrencesOfString(*value, "+", "%20");
        escaped = ns::stringByReplacingOccurrencesOfString(escaped, " ", "%20");
        pairs.push_back(ns::format("%s=%@", name, escaped));
    }
    return ns::componentsJoinedByString(pairs, "|");
}

std::optional<ALReferrer> ALPersistentHitStore::getReferrer()
{
    auto* select = m_selectReferrer.get();
    if (!select)
        return std::nullopt;
    Reset reset { select };
    if (sqlite3_step(select) != SQLITE_ROW)
        return std::nullopt;
    return ALReferrer { columnText(select, 0).value_or(""), sqlite3_column_int(select, 1),
        sqlite3_column_int(select, 2), sqlite3_column_int(select, 3) };
}

ns::ErrorOr<void> ALPersistentHitStore::setReferrer(
    const std::optional<std::string>& formatted, int64_t timestamp, int visit, int index)
{
    int result = executeSql("DELETE FROM referrer;", "delete referrer");
    if (result != SQLITE_DONE) {
        ns::log("Error: Failed to delete referrer from database '%s'", sqlite3_errmsg(m_database));
        return storeError(result);
    }
    if (!formatted)
        return {};
    auto insert = prepareSql("INSERT INTO referrer (referrer,referrer_timestamp,referrer_visit,referrer_index) VALUES "
                             "(?, ?, ?, ?);",
        "insert referrer");
    if (!insert)
        return storeError(sqlite3_errcode(m_database));
    bindText(insert.get(), 1, *formatted);
    sqlite3_bind_int64(insert.get(), 2, timestamp);
    sqlite3_bind_int(insert.get(), 3, visit);
    sqlite3_bind_int(insert.get(), 4, index);
    result = sqlite3_step(insert.get());
    if (result != SQLITE_DONE) {
        ns::log("Error: Failed to insert referrer from database '%s'", sqlite3_errmsg(m_database));
        return storeError(result);
    }
    return {};
}

ns::ErrorOr<void> ALPersistentHitStore::setReferrer(const std::optional<std::string>& campaign)
{
    auto formatted = formatReferrer(campaign);
    if (!formatted)
        return ns::Error(kALTrackerErrorDomain, kALErrorInvalidInput);
    if (!m_database)
        return ns::Error(kALTrackerErrorDomain, kALErrorReferrerWithoutDatabase);
    auto stored = getReferrer();
    int index = 1;
    if (stored)
        index = stored->timestamp > 0 ? stored->index + 1 : stored->index;
    NS_TRY(beginTransaction());
    auto replaced = setReferrer(formatted, 0, 0, index);
    if (replaced.isError()) {
        rollback();
        return replaced.error();
    }
    auto ended = endTransaction();
    if (ended.isError()) {
        rollback();
        return ended.error();
    }
    m_sessionStarted = false;
    return {};
}

ns::ErrorOr<std::optional<ALReferrer>> ALPersistentHitStore::getAndUpdateReferrer()
{
    auto referrer = getReferrer();
    if (!referrer || referrer->timestamp != 0)
        return referrer;
    referrer->timestamp = m_timestampCurrent;
    referrer->visit = m_visits;
    NS_TRY(setReferrer(referrer->referrer, referrer->timestamp, referrer->visit, referrer->index));
    return referrer;
}

std::optional<std::string> ALPersistentHitStore::visitorIDForAds() const
{
    if (!m_sessionStarted)
        return std::nullopt;
    return ns::format("%d.%d", m_storeID, m_timestampFirst);
}

std::optional<std::string> ALPersistentHitStore::sessionIDForAds() const
{
    if (!m_sessionStarted)
        return std::nullopt;
    return ns::format("%d", m_timestampCurrent);
}

void ALPersistentHitStore::closeDatabase()
{
    for (auto* kept : { &m_begin, &m_end, &m_rollback, &m_updateCustomVarCache, &m_selectSession, &m_createSession,
             &m_deleteSession, &m_selectReferrer, &m_insertHit, &m_selectHits, &m_deleteHit })
        kept->reset();
    if (!m_database)
        return;
    while (auto* open = sqlite3_next_stmt(m_database, nullptr)) {
        ns::log("Unfinalized statement: %s", sqlite3_sql(open));
        sqlite3_finalize(open);
    }
    if (sqlite3_close(m_database) != SQLITE_OK)
        ns::log("Failed to close database: %s", sqlite3_errmsg(m_database));
    m_database = nullptr;
}
