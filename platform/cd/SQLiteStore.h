#pragma once

#include "cd/DamagedFile.h"
#include "cd/Forward.h"
#include "ns/Error.h"
#include "ns/MainThreadAllowances.h"
#include "ns/Value.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace cd {

struct StoreOptions {
    bool readOnly { false };
    // Together: open a store of an older model by adding what the model added (entities,
    // attributes, relationships). Without them a store of another model fails to open.
    bool migratePersistentStoresAutomatically { false };
    bool inferMappingModelAutomatically { false };
    // A ubiquitous store: with a content name, every committed save is also written as a change
    // log into the content folder's subfolder of this device (ubiquitousPeerID), and the other
    // devices' logs there can be imported (Coordinator::importUbiquitousChanges).
    std::string ubiquitousContentName {};
    std::string ubiquitousContentURL {};
    std::string ubiquitousPeerID {};
    // The most memory the store's page cache may take, and the most while a save writes many rows.
    // Rows keyed by random identifiers land all over their indexes: a large import or deletion
    // whose pages do not fit writes and reads every page over and over. Pages are only cached as
    // they are touched, and the cache shrinks back after the save.
    int pageCacheKiB { 2000 };
    int largeSavePageCacheKiB { 256 * 1024 };
    // A store whose file the main thread may read and write (see MainThreadAllowances.cpp); the
    // main thread's use of any other store is reported.
    std::optional<ns::MainThreadAllowance> mainThreadAllowance {};
    // A save that meets a damaged page of the file (SQLite's "database disk image is malformed")
    // makes the file again, as SQLiteStore::makeFileAgain says, and is written there: the store owns
    // its file, and a change the file made again can take is not reported as lost.
    bool makeDamagedFileAgainOnSave { false };
};

// One object's row as the store has it.
struct StoreRow {
    int64_t key { 0 };
    int64_t version { 0 };
    std::vector<ns::Value> attributes; // by attribute index; transient ones null
    std::vector<int64_t> toOneKeys; // by relationship index; 0 for none (and for to-many)
};

struct PreparedStatement;

// A prepared statement of a store, used by one caller at a time. The handle shares the statement
// with the store's cache: a statement dropped from the cache while in use lives on until its handle
// goes, and a handle going resets its statement and clears the bindings for the next user.
class Statement {
public:
    Statement() = default;
    ~Statement();
    Statement(Statement&&) noexcept = default;
    Statement& operator=(Statement&&) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    sqlite3_stmt* get() const;
    operator sqlite3_stmt*() const { return get(); }

private:
    friend class SQLiteStore;
    explicit Statement(std::shared_ptr<PreparedStatement>);
    void release();

    std::shared_ptr<PreparedStatement> m_prepared;
};

// An SQLite file of one model: a table per entity ("_pk" key, "_opt" row version, a column per
// stored attribute and to-one relationship), a join table per many-to-many relationship, a metadata
// table with the store's identifier and the model's version, and a table of the last keys handed out.
class SQLiteStore {
public:
    ~SQLiteStore();
    SQLiteStore(const SQLiteStore&) = delete;
    SQLiteStore& operator=(const SQLiteStore&) = delete;

    const std::string& path() const { return m_path; }
    // A UUID made when the file was created; part of object ID URIs.
    const std::string& identifier() const { return m_identifier; }
    bool isReadOnly() const { return m_options.readOnly; }
    // Whether saves can write the file: SQLite opens a file the process may not write read-only,
    // without saying so, and every save then fails.
    bool isFileWritable() const;
    const StoreOptions& options() const { return m_options; }
    uint64_t token() const { return m_token; }
    const Model& model() const { return *m_model; }
    // What the store's metadata table holds (identifier, model name and version).
    ns::Dictionary metadata() const;

    // What became of the file since the store opened it: nothing while its path still names it and
    // no other program wrote over it or cut it in place.
    std::optional<std::string> fileChange(FileLook = FileLook::SinceLastLook);
    // Copies what the store reads, from the file it opened wherever that is now, to a new file: of a
    // file cut or written over in place, what the connection still holds (OpenedFile::restoreLength,
    // copyHeldDatabase).
    ns::ErrorOr<void> copyOpenedFileTo(const std::string& copy);
    // When the store's file was deleted, replaced (by another file or a folder), emptied, written
    // over or cut while open, a save would go on into a file nobody opens again, or into pages of
    // another file: what the connection still reads is written back to the store's path (whatever
    // took its place set aside, as a damaged file is) and the store goes on with that file, keeping
    // its identity, keys and objects. Answers whether it did; fails when what the connection reads
    // cannot be copied.
    //
    // What the connection holds of its file is what it read: a file of at most half the page cache
    // is read whole when the store opens it (holdOpenedFile), so every row an earlier launch left is
    // held; of a larger file, the pages read since.
    ns::ErrorOr<bool> keepOpenedFile(FileLook = FileLook::SinceLastLook);
    // The store's file has damaged pages (`damage` says what met one): every row the connection can
    // still read is copied to a new file, stepping over the damage (copyHeldDatabase), the damaged
    // file is set aside with its log (setAsideDamagedFile) and the store goes on with the new one,
    // keeping its identity, keys and objects. Fails, leaving the file where it is, when the rows
    // cannot be copied or the file cannot be set aside.
    ns::ErrorOr<void> makeFileAgain(const std::string& damage);

    // Makes every commit of a save fail as a full disk would, until turned off.
    void setCommitsFailForTesting(bool fail) { m_commitsFailForTesting = fail; }

    // Removes a store file with its write-ahead log, shared-memory and rollback-journal files.
    // Missing files are fine.
    static ns::ErrorOr<void> destroyFiles(const std::string& path);

    // The change logs of a ubiquitous store; null for other stores.
    UbiquitousContent* ubiquitousContent() const { return m_ubiquity.get(); }

private:
    friend class Coordinator;
    friend class Context;
    friend struct SaveTransaction;
    friend struct QueryBuilder;
    friend class UbiquitousContent;

    SQLiteStore(std::string path, std::shared_ptr<const Model>, StoreOptions);
    static ns::ErrorOr<std::unique_ptr<SQLiteStore>> open(
        const std::string& path, std::shared_ptr<const Model>, StoreOptions);
    ns::ErrorOr<void> setUp();
    ns::ErrorOr<void> createSchema();
    ns::ErrorOr<void> migrateSchema();
    void close();

    // Whose the log and shared memory beside the store's path are when its file is replaced by a copy
    // of what the connection reads.
    enum class LogBeside { OfTheFileThere, OfTheConnection };
    // Copies what the connection reads to a new file, closes the connection, sets whatever is at the
    // path aside and puts the copy there, then opens it; see keepOpenedFile and makeFileAgain.
    ns::ErrorOr<void> replaceFileWithHeldCopy(LogBeside);

    ns::Error sqliteError(const std::string& what) const;
    ns::ErrorOr<void> exec(const std::string& sql);
    // A save's transaction statements, kept prepared: every save runs them.
    ns::ErrorOr<void> begin();
    ns::ErrorOr<void> commit();
    void rollback();
    ns::ErrorOr<void> stepCached(const char* sql);
    // Saves of at least this many objects run with the larger page cache.
    static constexpr size_t kLargeSave = 5000;
    // The page cache for a large save, or back to the usual size.
    void sizePageCache(bool largeSave);
    // A prepared statement for the text, from the cache when it holds one that is not in use.
    ns::ErrorOr<Statement> statement(const std::string& sql);

    // Reading.
    std::string selectColumns(const EntityDescription&, const std::string& alias) const;
    void readRow(sqlite3_stmt*, int firstColumn, const EntityDescription&, StoreRow&) const;
    // Reads a row of selectColumns (beginning at `firstColumn`) straight into a fault's values, as
    // Context::fillFromRow would.
    void readObject(sqlite3_stmt*, const EntityDescription&, ManagedObject&, int firstColumn = 0) const;
    // A new object of the entity made from a row of selectColumns (beginning at `firstColumn`), its
    // values built in place; the caller gives it its ID and context.
    std::shared_ptr<ManagedObject> instantiateFromRow(
        sqlite3_stmt*, const EntityDescription&, int firstColumn = 0) const;
    ns::ErrorOr<bool> loadRow(const EntityDescription&, int64_t key, StoreRow&);
    ns::ErrorOr<std::vector<StoreRow>> loadRows(const EntityDescription&, const std::vector<int64_t>& keys);
    // The rows of those keys (in no particular order), each handed over as a statement whose
    // columns are selectColumns.
    ns::ErrorOr<void> visitRows(
        const EntityDescription&, const std::vector<int64_t>& keys, const std::function<void(sqlite3_stmt*)>&);
    ns::ErrorOr<std::vector<int64_t>> relatedKeys(const RelationshipDescription&, int64_t key);
    // The keys of the entity's rows in their order, as far as they can be read, past every damaged
    // stretch of the table (readRowsPastDamage); what the damage was goes to `damage`. Fails only
    // when not one key could be read of a table that has some.
    ns::ErrorOr<std::vector<int64_t>> readableKeys(
        const EntityDescription&, std::optional<ns::Error>* damage = nullptr);
    // relatedKeys when rows of the destination cannot be read: the keys of the readable rows that
    // link to `key`, read one row at a time; the keys of the rows that failed go to `unreadable`.
    ns::ErrorOr<std::vector<int64_t>> readableRelatedKeys(
        const RelationshipDescription&, int64_t key, std::vector<std::pair<int64_t, ns::Error>>& unreadable);
    // Whether a fetch through inner joins, known by its text and bound values, reads its entity's
    // table first: it does once its last run gave most of that table's rows.
    bool readsRootFirst(const std::string& fetchKey) const { return m_rootFirstFetches.contains(fetchKey); }
    ns::ErrorOr<void> noteRowsRead(std::string fetchKey, const EntityDescription&, size_t rows);

    // Writing (inside a transaction).
    // The first of `count` new keys of the entity, never handed out before. With `reserveAhead`,
    // more keys than asked for are set aside in the same write, and later saves of this store take
    // theirs from them without writing the table of keys again; keys set aside by a transaction
    // that does not commit are never handed out, and neither are the rest once another
    // connection wrote to the file.
    ns::ErrorOr<int64_t> allocateKeys(const EntityDescription&, int64_t count, bool reserveAhead = false);
    // The indexes of an entity's table (name, column): its indexed attributes and to-one keys.
    std::vector<std::pair<std::string, std::string>> indexes(const EntityDescription&) const;
    ns::ErrorOr<void> createIndexes(const EntityDescription&);
    ns::ErrorOr<void> dropIndexes(const EntityDescription&);
    ns::ErrorOr<int64_t> rowCount(const EntityDescription&);

    std::string m_path;
    std::shared_ptr<const Model> m_model;
    StoreOptions m_options;
    uint64_t m_token { 0 };
    std::string m_identifier;
    sqlite3* m_db { nullptr };
    bool m_commitsFailForTesting { false };
    OpenedFile m_openedFile;
    // Marks the file (markOpenedFile), reads it into the page cache (holdOpenedFile) and remembers
    // it; writable stores only. Answers the first damaged page the read met, if any.
    std::optional<std::string> rememberOpenedFile();
    std::unordered_map<std::string, std::shared_ptr<PreparedStatement>> m_statements;
    // The fetches that read their entity's table first (see readsRootFirst).
    std::unordered_set<std::string> m_rootFirstFetches;
    // Keys set aside for saves, by entity: [next, end), usable once the transaction that set them
    // aside committed and while the file's data version (changed by other connections) is the same.
    struct ReservedKeys {
        int64_t next { 0 };
        int64_t end { 0 };
        int64_t dataVersion { 0 };
        bool committed { false };
    };
    static constexpr int64_t kKeysReservedAhead = 64;
    std::unordered_map<const EntityDescription*, ReservedKeys> m_reservedKeys;
    ns::ErrorOr<int64_t> dataVersion();
    // Bumps the table of keys by `count`; answers the first of them.
    ns::ErrorOr<int64_t> writeKeys(const EntityDescription&, int64_t count);
    std::unique_ptr<UbiquitousContent> m_ubiquity;
};

// Quotes an SQL identifier.
std::string quoteIdentifier(const std::string&);

} // namespace cd
