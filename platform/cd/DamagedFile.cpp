#include "cd/DamagedFile.h"

#include "cd/Context.h"
#include "cd/Coordinator.h"
#include "cd/DamagedRows.h"
#include "cd/EntityDescription.h"
#include "cd/Errors.h"
#include "cd/ManagedObject.h"
#include "cd/OpenedPages.h"
#include "cd/SQLiteStore.h"
#include "ns/Data.h"
#include "ns/FileManager.h"
#include "ns/Log.h"
#include "ns/UUID.h"

#include <algorithm>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sqlite3.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace cd {

namespace {

    constexpr const char* kCompanionSuffixes[] = { "", "-wal", "-shm", "-journal" };

    struct ConnectionCloser {
        void operator()(sqlite3* database) const { sqlite3_close_v2(database); }
    };
    using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

    struct StatementFinalizer {
        void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
    };
    using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

    Statement prepare(sqlite3* database, const std::string& sql)
    {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(database, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            sqlite3_finalize(statement);
            return nullptr;
        }
        return Statement(statement);
    }

    ns::Error connectionError(sqlite3* database, const std::string& what)
    {
        int code = database ? sqlite3_extended_errcode(database) : SQLITE_CANTOPEN;
        auto error = makeError(isDamageCode(code) ? kFileReadCorruptFileError : kSQLiteError,
            what + ": " + (database ? sqlite3_errmsg(database) : "no connection"));
        error.userInfo().set(SQLiteErrorKey, ns::Value(static_cast<long long>(code)));
        return error;
    }

    // The column names of a table, in their order; empty when the table is not there or the schema
    // cannot be read.
    std::vector<std::string> columns(sqlite3* database, const std::string& schema, const std::string& table)
    {
        std::vector<std::string> names;
        auto info
            = prepare(database, "PRAGMA " + quoteIdentifier(schema) + ".table_info(" + quoteIdentifier(table) + ")");
        if (!info)
            return names;
        while (sqlite3_step(info.get()) == SQLITE_ROW) {
            auto* name = sqlite3_column_text(info.get(), 1);
            if (name)
                names.emplace_back(reinterpret_cast<const char*>(name));
        }
        return names;
    }

    // Reads from `source` and writes to `target`, two connections: a read that meets the damage
    // must not touch the transaction that writes the rows kept.
    size_t keepTable(sqlite3* source, sqlite3* target, const std::string& table)
    {
        std::set<std::string> wanted;
        for (auto& name : columns(target, "main", table))
            wanted.insert(name);
        std::vector<std::string> shared;
        for (auto& name : columns(source, "main", table)) {
            if (wanted.contains(name))
                shared.push_back(name);
        }
        if (shared.empty())
            return 0;
        std::string list;
        std::string marks;
        for (auto& name : shared) {
            list += (list.empty() ? "" : ", ") + quoteIdentifier(name);
            marks += marks.empty() ? "?" : ", ?";
        }
        auto insert = prepare(
            target, "INSERT OR REPLACE INTO " + quoteIdentifier(table) + " (" + list + ") VALUES (" + marks + ")");
        if (!insert)
            return 0;
        std::string from = " FROM " + quoteIdentifier(table);
        size_t kept = 0;
        auto copyRow = [&](sqlite3_stmt* select) {
            for (int column = 0; column < int(shared.size()); ++column)
                sqlite3_bind_value(insert.get(), column + 1, sqlite3_column_value(select, column + 1));
            // A row the new table refuses (a constraint of a different layout) is left out.
            if (sqlite3_step(insert.get()) == SQLITE_DONE)
                ++kept;
            sqlite3_reset(insert.get());
            sqlite3_clear_bindings(insert.get());
        };
        auto read = readRowsPastDamage(source, "rowid, " + list, from, "rowid", copyRow);
        if (read.unprepared) {
            // A table without rowids is read in its own order, up to the first damage.
            auto plain = prepare(source, "SELECT 0, " + list + from);
            if (!plain)
                return 0;
            while (sqlite3_step(plain.get()) == SQLITE_ROW)
                copyRow(plain.get());
        }
        return kept;
    }

    // Raises the object store's table of keys (in `schema`) past the largest key of each of the
    // `tables` it holds rows of: keys are handed out past the largest the table names, which must
    // cover every row kept, also when its own row could not be read.
    void raiseKeys(sqlite3* database, const std::string& schema, const std::vector<std::string>& tables)
    {
        auto prefix = quoteIdentifier(schema) + ".";
        for (auto& table : tables) {
            auto names = columns(database, schema, table);
            if (std::find(names.begin(), names.end(), "_pk") == names.end())
                continue;
            auto raise = prepare(database,
                "INSERT OR REPLACE INTO " + prefix
                    + "_keys (entity, max) SELECT ?1, max(ifnull((SELECT max(\"_pk\") FROM " + prefix
                    + quoteIdentifier(table) + "), 0), ifnull((SELECT max FROM " + prefix
                    + "_keys WHERE entity = ?1), 0))");
            if (!raise)
                continue;
            sqlite3_bind_text(raise.get(), 1, table.c_str(), -1, SQLITE_TRANSIENT);
            (void)sqlite3_step(raise.get());
        }
    }

    sqlite3_file* openedFile(sqlite3* database)
    {
        sqlite3_file* file = nullptr;
        if (!database || sqlite3_file_control(database, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file
            || !file->pMethods)
            return nullptr;
        return file;
    }

    // The length of the file the connection opened, and the length its own header gives it (0 when
    // the header does not say). After every checkpoint the file holds at least the pages its header
    // counts. Read through the connection's own descriptor: another descriptor of the file, once
    // closed, would drop the locks the connection holds on it.
    struct FileLengths {
        sqlite3_int64 now { 0 };
        sqlite3_int64 header { 0 };
        uint32_t pageSize { 0 };
    };

    std::optional<FileLengths> openedFileLengths(sqlite3* database)
    {
        auto* file = openedFile(database);
        FileLengths lengths;
        if (!file || file->pMethods->xFileSize(file, &lengths.now) != SQLITE_OK)
            return std::nullopt;
        unsigned char header[100] = {};
        if (lengths.now < sqlite3_int64(sizeof header)
            || file->pMethods->xRead(file, header, sizeof header, 0) != SQLITE_OK
            || std::string_view(reinterpret_cast<const char*>(header), 16) != std::string_view("SQLite format 3\0", 16))
            return lengths;
        auto read32 = [&](size_t offset) {
            return uint32_t(header[offset]) << 24 | uint32_t(header[offset + 1]) << 16
                | uint32_t(header[offset + 2]) << 8 | uint32_t(header[offset + 3]);
        };
        uint32_t pageSize = uint32_t(header[16]) << 8 | header[17];
        if (pageSize == 1)
            pageSize = 65536;
        // The page count holds only while the change counter matches the version its writer left
        // beside it.
        if (read32(24) == read32(92))
            lengths.header = sqlite3_int64(read32(28)) * pageSize;
        lengths.pageSize = pageSize;
        return lengths;
    }

    // Whether every page from `firstPage` through `lastPage` (counted from 1) is in a committed frame
    // of the log the connection reads. A checkpoint that could not make the file longer (its disk
    // was full) writes page 1, with the grown page count, and stops: the file is then shorter than
    // its header counts, while each page past its end is still read from the log. Read through the
    // connection's own log file.
    bool pagesInLog(sqlite3* database, int64_t firstPage, int64_t lastPage, uint32_t pageSize)
    {
        auto committed = committedLogFrames(database, pageSize);
        for (int64_t page = firstPage; page <= lastPage; ++page) {
            if (!committed.contains(page))
                return false;
        }
        return true;
    }

    struct ValueFree {
        void operator()(sqlite3_value* value) const { sqlite3_value_free(value); }
    };
    using HeldValue = std::unique_ptr<sqlite3_value, ValueFree>;
    using HeldRow = std::vector<HeldValue>;

    // Copies the rows of `table` that the connection can read in its main database into the table
    // of the same name of the attached `target`. The rows are read first and written after, each
    // table in one transaction: a read that meets damage ends no write.
    // Rows in `broken` (their overflow chains broken, see rowsOfBrokenOverflowChains) are left out:
    // SQLite may read one without an error, with bytes that are not its value.
    void copyHeldTable(
        sqlite3* database, const std::string& target, const std::string& table, const std::set<int64_t>& broken)
    {
        auto names = columns(database, "main", table);
        if (names.empty())
            return;
        std::string list;
        std::string marks = "?";
        for (auto& name : names) {
            list += ", " + quoteIdentifier(name);
            marks += ", ?";
        }
        std::string from = " FROM main." + quoteIdentifier(table);
        std::vector<HeldRow> rows;
        size_t leftOut = 0;
        auto read = readRowsPastDamage(database, "rowid" + list, from, "rowid", [&](sqlite3_stmt* select) {
            if (broken.contains(sqlite3_column_int64(select, 0))) {
                ++leftOut;
                return;
            }
            auto& row = rows.emplace_back();
            for (int column = 0; column < sqlite3_column_count(select); ++column)
                row.emplace_back(sqlite3_value_dup(sqlite3_column_value(select, column)));
        });
        if (read.unprepared)
            return;
        if (read.damaged)
            ns::log("Rows of %@ that cannot be read are left out of the copy: %@", table, read.message);
        if (leftOut)
            ns::log("%@ rows of %@ whose overflow chains are broken are left out of the copy", std::to_string(leftOut),
                table);
        auto insert = prepare(database,
            "INSERT OR REPLACE INTO " + quoteIdentifier(target) + "." + quoteIdentifier(table) + " (rowid" + list
                + ") VALUES (" + marks + ")");
        if (!insert || sqlite3_exec(database, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
            return;
        for (auto& row : rows) {
            for (size_t column = 0; column < row.size(); ++column)
                sqlite3_bind_value(insert.get(), int(column + 1), row[column].get());
            // A row the table refuses is left out.
            (void)sqlite3_step(insert.get());
            sqlite3_reset(insert.get());
            sqlite3_clear_bindings(insert.get());
        }
        if (sqlite3_exec(database, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
            (void)sqlite3_exec(database, "ROLLBACK", nullptr, nullptr, nullptr);
    }

    ns::ErrorOr<void> copyHeldTables(
        sqlite3* database, const std::string& copy, std::map<std::string, std::set<int64_t>> broken)
    {
        for (const char* suffix : kCompanionSuffixes) {
            std::error_code ignored;
            std::filesystem::remove_all(copy + suffix, ignored);
        }
        // The schema first, then the rows of each table the connection can still read.
        struct Entry {
            std::string type;
            std::string name;
            std::string sql;
        };
        std::vector<Entry> schema;
        int64_t applicationID = 0;
        {
            auto list = prepare(database,
                "SELECT type, name, sql FROM main.sqlite_master WHERE sql NOT NULL AND name NOT LIKE 'sqlite\\_%' "
                "ESCAPE '\\' ORDER BY type = 'index'");
            if (!list)
                return connectionError(database, "reading the schema of the opened store");
            int step;
            while ((step = sqlite3_step(list.get())) == SQLITE_ROW) {
                auto text = [&](int column) {
                    auto* value = sqlite3_column_text(list.get(), column);
                    return std::string(value ? reinterpret_cast<const char*>(value) : "");
                };
                schema.push_back({ text(0), text(1), text(2) });
            }
            if (step != SQLITE_DONE)
                return connectionError(database, "reading the schema of the opened store");
            auto id = prepare(database, "PRAGMA main.application_id");
            if (id && sqlite3_step(id.get()) == SQLITE_ROW)
                applicationID = sqlite3_column_int64(id.get(), 0);
        }
        {
            sqlite3* opened = nullptr;
            int result = sqlite3_open_v2(copy.c_str(), &opened, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
            Connection made(opened);
            if (result != SQLITE_OK)
                return connectionError(opened, "making a copy of the opened store");
            auto sql = "PRAGMA application_id = " + std::to_string(applicationID) + ";";
            for (auto& entry : schema)
                sql += entry.sql + ";";
            if (sqlite3_exec(made.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
                return connectionError(made.get(), "making a copy of the opened store");
        }
        constexpr const char* kTarget = "held_copy";
        auto attach = prepare(database, std::string("ATTACH DATABASE ? AS ") + kTarget);
        if (!attach)
            return connectionError(database, "attaching the copy of the opened store");
        sqlite3_bind_text(attach.get(), 1, copy.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(attach.get()) != SQLITE_DONE)
            return connectionError(database, "attaching the copy of the opened store");
        attach.reset();
        std::vector<std::string> tables;
        bool hasKeys = false;
        for (auto& entry : schema) {
            if (entry.type != "table")
                continue;
            tables.push_back(entry.name);
            hasKeys |= entry.name == "_keys";
            copyHeldTable(database, kTarget, entry.name, broken[entry.name]);
        }
        if (hasKeys)
            raiseKeys(database, kTarget, tables);
        (void)sqlite3_exec(database, (std::string("DETACH DATABASE ") + kTarget).c_str(), nullptr, nullptr, nullptr);
        return {};
    }

} // namespace

bool isDamageCode(int sqliteResultCode)
{
    int primary = sqliteResultCode & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

bool isDamageError(const ns::Error& error)
{
    auto& code = error.userInfo().get(SQLiteErrorKey);
    if (code.isNumber()) {
        bool missingTable = (code.integerValue() & 0xff) == SQLITE_ERROR
            && error.localizedDescription().find("no such table") != std::string::npos;
        return missingTable || isDamageCode(int(code.integerValue()));
    }
    return error.domain() == ns::NSCocoaErrorDomain && error.code() == kFileReadCorruptFileError;
}

bool isMissingTableResult(sqlite3* database, int sqliteResultCode)
{
    return database && (sqliteResultCode & 0xff) == SQLITE_ERROR
        && std::string_view(sqlite3_errmsg(database)).starts_with("no such table");
}

OpenedFile OpenedFile::at(const std::string& path)
{
    OpenedFile file;
    file.m_path = path;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        file.m_device = uint64_t(st.st_dev);
        file.m_inode = uint64_t(st.st_ino);
        file.m_known = true;
    }
    return file;
}

std::optional<std::string> OpenedFile::change() const
{
    if (!m_known)
        return std::nullopt;
    struct stat st;
    if (::stat(m_path.c_str(), &st) != 0)
        return "the file was deleted";
    if (!S_ISREG(st.st_mode))
        return "the file was replaced by something that is no file";
    if (uint64_t(st.st_dev) != m_device || uint64_t(st.st_ino) != m_inode)
        return "the file was replaced by another";
    // Shorter than SQLite's header: cut, and no database any more.
    if (st.st_size < 100)
        return "the file was emptied";
    return std::nullopt;
}

OpenedFile OpenedFile::of(sqlite3* database, const std::string& path, uint32_t mark)
{
    auto file = at(path);
    file.m_mark = mark;
    if (auto lengths = openedFileLengths(database))
        file.m_length = lengths->now;
    return file;
}

std::optional<std::string> OpenedFile::changeInPlace(sqlite3* database)
{
    if (m_mark && applicationIDOfOpenedFile(database) != m_mark)
        return "the file was overwritten by another";
    auto lengths = openedFileLengths(database);
    if (!lengths)
        return std::nullopt;
    auto counted = std::max<int64_t>(lengths->header, m_length);
    if (lengths->now >= counted) {
        m_length = lengths->now;
        return std::nullopt;
    }
    // Short of pages its log still holds, the file was not cut: a checkpoint ran out of room.
    if (lengths->pageSize
        && pagesInLog(database, lengths->now / lengths->pageSize + 1,
            (counted + lengths->pageSize - 1) / lengths->pageSize, lengths->pageSize))
        return std::nullopt;
    return "the file was cut short";
}

std::optional<std::string> OpenedFile::changeAt(sqlite3* database, FileLook look)
{
    if (look == FileLook::Whole)
        m_lastLook.reset();
    return changeSinceLastLook(database);
}

std::optional<std::string> OpenedFile::changeSinceLastLook(sqlite3* database)
{
    struct stat st;
    if (m_known && ::stat(m_path.c_str(), &st) == 0) {
        Status now { uint64_t(st.st_dev), uint64_t(st.st_ino), int64_t(st.st_size),
            int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
            int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec };
        if (m_lastLook && *m_lastLook == now)
            return std::nullopt;
        auto change = this->change();
        if (!change && database)
            change = changeInPlace(database);
        if (!change)
            m_lastLook = now;
        return change;
    }
    m_lastLook.reset();
    auto change = this->change();
    if (!change && database)
        change = changeInPlace(database);
    return change;
}

void OpenedFile::restoreLength(sqlite3* database) const
{
    auto lengths = openedFileLengths(database);
    auto* file = openedFile(database);
    if (!lengths || !file)
        return;
    auto length = std::max<int64_t>(lengths->header, m_length);
    if (lengths->now < length && file->pMethods->xTruncate(file, length) != SQLITE_OK)
        ns::log("The store's file %@ could not be given back its length", m_path);
}

ns::ErrorOr<uint32_t> markOpenedFile(sqlite3* database)
{
    uint32_t mark = 0;
    {
        auto query = prepare(database, "PRAGMA application_id");
        if (query && sqlite3_step(query.get()) == SQLITE_ROW)
            mark = uint32_t(sqlite3_column_int64(query.get(), 0));
    }
    if (mark && applicationIDOfOpenedFile(database) == mark)
        return mark;
    if (!mark) {
        // Kept positive: SQLite reads the id as a signed number.
        auto bytes = ns::UUID().bytes();
        mark = (uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3]) & 0x7fffffff;
        mark |= 1;
    }
    auto sql = "PRAGMA application_id = " + std::to_string(mark) + "; PRAGMA wal_checkpoint(TRUNCATE);";
    if (sqlite3_exec(database, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        return connectionError(database, "marking the store's file");
    return applicationIDOfOpenedFile(database) == mark ? mark : 0;
}

std::optional<std::string> holdOpenedFile(sqlite3* database, int64_t budget)
{
    auto lengths = openedFileLengths(database);
    if (!lengths || lengths->now > budget)
        return std::nullopt;
    // The check walks every page of every table and index, and each stays in the cache after.
    auto check = prepare(database, "PRAGMA quick_check");
    if (!check)
        return std::nullopt;
    std::optional<std::string> damage;
    int step;
    while ((step = sqlite3_step(check.get())) == SQLITE_ROW) {
        auto* line = reinterpret_cast<const char*>(sqlite3_column_text(check.get(), 0));
        if (!damage && line && std::string_view(line) != "ok")
            damage = line;
    }
    if (step != SQLITE_DONE && !damage && isDamageCode(sqlite3_extended_errcode(database)))
        damage = sqlite3_errmsg(database);
    return damage;
}

uint32_t applicationIDOfOpenedFile(sqlite3* database)
{
    // Read through the connection's own descriptor: another descriptor of the file, once closed,
    // would drop the locks the connection holds on it.
    sqlite3_file* file = nullptr;
    if (!database || sqlite3_file_control(database, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file
        || !file->pMethods)
        return 0;
    // SQLite keeps the application id big-endian at offset 68 of page 1.
    unsigned char bytes[4] = {};
    if (file->pMethods->xRead(file, bytes, sizeof bytes, 68) != SQLITE_OK)
        return 0;
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | uint32_t(bytes[3]);
}

ns::Error lostFileError(const std::string& path, const std::string& change)
{
    auto error = makeError(kFileReadCorruptFileError, "The store's file changed while it was open: " + change + ".");
    error.userInfo().set(SQLiteErrorKey, ns::Value(static_cast<long long>(SQLITE_NOTADB)));
    error.userInfo().set(ns::NSFilePathErrorKey, ns::Value(path));
    return error;
}

std::optional<ns::Error> changedStoreFile(const Context& context, const std::string& path, FileLook look)
{
    auto& coordinator = context.persistentStoreCoordinator();
    if (!coordinator)
        return std::nullopt;
    // The check reads the file through the store's connection, which the coordinator's lock guards.
    std::lock_guard guard(coordinator->lock());
    auto store = coordinator->storeForPath(path);
    auto change = store ? store->fileChange(look) : std::nullopt;
    if (!change)
        return std::nullopt;
    return lostFileError(path, *change);
}

ns::ErrorOr<void> copyOpenedDatabase(sqlite3* database, const std::string& copy)
{
    std::error_code ignored;
    std::filesystem::remove_all(copy, ignored);
    auto vacuum = prepare(database, "VACUUM INTO ?");
    if (!vacuum)
        return connectionError(database, "copying the opened store");
    sqlite3_bind_text(vacuum.get(), 1, copy.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(vacuum.get()) != SQLITE_DONE)
        return connectionError(database, "copying the opened store");
    // The copy takes each index over as its pages are, and a damaged index page it can step past
    // without an error (a cell out of its page) comes over short of the entries it led to: every
    // index of the copy is built again from its rows.
    sqlite3* opened = nullptr;
    int result = sqlite3_open_v2(copy.c_str(), &opened, SQLITE_OPEN_READWRITE, nullptr);
    Connection copied(opened);
    if (result != SQLITE_OK || sqlite3_exec(copied.get(), "REINDEX", nullptr, nullptr, nullptr) != SQLITE_OK)
        return connectionError(copied.get(), "building the indexes of the copy of the opened store");
    return {};
}

ns::ErrorOr<void> copyHeldDatabase(sqlite3* database, const std::string& copy)
{
    // A row whose overflow chain is broken in its last link reads without an error, with bytes that
    // are not its value: a copy of the whole file would take it as it reads.
    checkCellsOfEachPage(database);
    auto broken = rowsOfBrokenOverflowChains(database);
    if (broken.empty()) {
        auto whole = copyOpenedDatabase(database, copy);
        if (!whole.isError())
            return {};
        // A copy of the whole file needs every page of it, and a page the connection does not hold
        // of a part another program cut off or wrote over is gone: each table is copied on its own.
        ns::log("The opened store is copied table by table: %@", whole.error().localizedDescription());
    } else {
        ns::log("The opened store is copied table by table: overflow chains of its rows are broken");
    }
    return copyHeldTables(database, copy, std::move(broken));
}

static std::string unreadMarkOf(const std::string& aside) { return aside + "-unread"; }

ns::ErrorOr<std::string> setAsideDamagedFile(const std::string& path)
{
    std::string aside = path + ".damaged";
    // A file set aside whose rows were not kept yet is never replaced: they would be lost.
    if (std::error_code ignored;
        std::filesystem::exists(unreadMarkOf(aside), ignored) && std::filesystem::exists(aside, ignored))
        return makeError(kPersistentStoreOperationError,
            "The rows of the store's file set aside earlier at " + aside + " are not kept yet.");
    for (const char* suffix : kCompanionSuffixes) {
        std::error_code error;
        std::filesystem::remove_all(aside + suffix, error);
        if (!error) {
            std::error_code missing;
            if (std::filesystem::symlink_status(path + suffix, missing).type() != std::filesystem::file_type::not_found)
                std::filesystem::rename(path + suffix, aside + suffix, error);
        }
        if (error)
            return ns::Error::withDescription(ns::NSPOSIXErrorDomain, error.value(),
                "Setting " + path + suffix + " aside failed: " + error.message());
    }
    return aside;
}

ns::ErrorOr<size_t> keepReadableRows(const std::string& aside, const std::string& path)
{
    sqlite3* opened = nullptr;
    int result = sqlite3_open_v2(path.c_str(), &opened, SQLITE_OPEN_READWRITE, nullptr);
    Connection database(opened);
    if (result != SQLITE_OK)
        return connectionError(opened, "Opening " + path + " failed");
    sqlite3_busy_timeout(database.get(), 2000);
    // Whatever else is at the aside path (a folder) holds no rows; a file that is no database reads
    // as no tables.
    if (!std::filesystem::is_regular_file(aside)) {
        forgetUnreadMark(aside);
        return size_t(0);
    }
    // A file this process may not write (one made read-only) is read from a copy it may: SQLite
    // cannot read a logged file it may not write, nor fold its log back.
    std::string sourcePath = aside;
    std::optional<std::string> copy;
    if (::faccessat(AT_FDCWD, aside.c_str(), W_OK, AT_EACCESS) != 0) {
        copy = aside + ".readable";
        for (const char* suffix : kCompanionSuffixes) {
            std::error_code ignored;
            std::filesystem::remove(*copy + suffix, ignored);
            if (std::string_view(suffix) == "-shm" || !std::filesystem::exists(aside + suffix, ignored))
                continue;
            std::filesystem::copy_file(aside + suffix, *copy + suffix, ignored);
            std::filesystem::permissions(*copy + suffix,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                std::filesystem::perm_options::add, ignored);
        }
        sourcePath = *copy;
    }
    struct RemoveCopy {
        const std::optional<std::string>& copy;
        ~RemoveCopy()
        {
            for (const char* suffix : kCompanionSuffixes) {
                std::error_code ignored;
                if (copy)
                    std::filesystem::remove(*copy + suffix, ignored);
            }
        }
    } removeCopy { copy };
    opened = nullptr;
    result = sqlite3_open_v2(sourcePath.c_str(), &opened, SQLITE_OPEN_READWRITE, nullptr);
    Connection source(opened);
    if (result != SQLITE_OK) {
        forgetUnreadMark(aside);
        return size_t(0);
    }
    checkCellsOfEachPage(source.get());

    std::vector<std::string> tables;
    {
        auto list = prepare(database.get(),
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
        if (!list)
            return connectionError(database.get(), "Reading the tables of " + path + " failed");
        while (sqlite3_step(list.get()) == SQLITE_ROW)
            tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(list.get(), 0)));
    }
    if (sqlite3_exec(database.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        return connectionError(database.get(), "Writing " + path + " failed");
    size_t kept = 0;
    bool hasKeys = false;
    for (auto& table : tables) {
        // The object store's metadata names the new file; the old one is another store.
        if (table == "_metadata")
            continue;
        hasKeys |= table == "_keys";
        kept += keepTable(source.get(), database.get(), table);
    }
    if (hasKeys)
        raiseKeys(database.get(), "main", tables);
    if (sqlite3_exec(database.get(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        auto error = connectionError(database.get(), "Writing " + path + " failed");
        (void)sqlite3_exec(database.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        return error;
    }
    forgetUnreadMark(aside);
    return kept;
}

ns::ErrorOr<void> markUnread(const std::string& aside)
{
    // An empty file takes none of the disk's blocks: it can be made on a full disk.
    return ns::FileManager::defaultManager().writeToFile(unreadMarkOf(aside), ns::Data());
}

void forgetUnreadMark(const std::string& aside)
{
    std::error_code ignored;
    std::filesystem::remove(unreadMarkOf(aside), ignored);
}

std::optional<std::string> unreadAsideOf(const std::string& path)
{
    std::string aside = path + ".damaged";
    std::error_code ignored;
    if (!std::filesystem::exists(unreadMarkOf(aside), ignored))
        return std::nullopt;
    if (!std::filesystem::exists(aside, ignored)) {
        forgetUnreadMark(aside);
        return std::nullopt;
    }
    return aside;
}

ns::ErrorOr<size_t> readBackAside(const std::string& path)
{
    auto aside = unreadAsideOf(path);
    if (!aside)
        return size_t(0);
    auto kept = keepReadableRows(*aside, path);
    if (kept.isError())
        ns::log("The rows of %@ cannot be read back yet: %@", *aside, kept.error().localizedDescription());
    else
        ns::log("Read back %@ rows of %@", std::to_string(kept.value()), *aside);
    return kept;
}

ns::ErrorOr<void> putBackDamagedFile(const std::string& aside, const std::string& path)
{
    // Whatever was made at the path (the new file, its log) goes; the file set aside takes its place.
    for (const char* suffix : kCompanionSuffixes) {
        std::error_code error;
        std::filesystem::remove_all(path + suffix, error);
        std::error_code missing;
        if (!error
            && std::filesystem::symlink_status(aside + suffix, missing).type() != std::filesystem::file_type::not_found)
            std::filesystem::rename(aside + suffix, path + suffix, error);
        if (error)
            return ns::Error::withDescription(ns::NSPOSIXErrorDomain, error.value(),
                "Putting " + aside + suffix + " back failed: " + error.message());
    }
    forgetUnreadMark(aside);
    return {};
}

ns::ErrorOr<std::shared_ptr<SQLiteStore>> addStoreAgain(
    Coordinator& coordinator, const std::string& path, const StoreOptions& options)
{
    auto aside = setAsideDamagedFile(path);
    if (aside.isError())
        return aside.error();
    // Until its rows are kept, the file set aside is marked: a process that ends before then reads
    // them back at its next start.
    if (auto marked = markUnread(*aside); marked.isError())
        ns::log("%@", marked.error().localizedDescription());
    auto store = coordinator.addSQLiteStore(path, options);
    auto kept = store.isError() ? ns::ErrorOr<size_t>(store.error()) : keepReadableRows(*aside, path);
    if (!kept.isError())
        return store;
    // A remake that cannot finish (no room on the disk for the new file or for the rows) leaves the
    // file where it was, for a later start to open or make again.
    if (!store.isError())
        (void)coordinator.removeStore(store.value());
    if (auto back = putBackDamagedFile(*aside, path); back.isError())
        ns::log("%@", back.error().localizedDescription());
    return kept.error();
}

ns::ErrorOr<std::shared_ptr<SQLiteStore>> addWritableStore(Coordinator& coordinator, const std::string& path,
    const StoreOptions& options, std::optional<ns::Error>* setAside, SetAsideFiles which)
{
    auto added = coordinator.addSQLiteStore(path, options);
    bool unwritable = !added.isError() && !added.value()->isFileWritable();
    // The rows of a file set aside by a start that ended before it kept them are read back now.
    if (!added.isError() && !unwritable)
        (void)readBackAside(path);
    if (unwritable) {
        (void)coordinator.removeStore(added.value());
        auto error = makeError(kPersistentStoreSaveError, "The store's file " + path + " cannot be written.");
        error.userInfo().set(SQLiteErrorKey, ns::Value(static_cast<long long>(SQLITE_READONLY)));
        error.userInfo().set(ns::NSFilePathErrorKey, ns::Value(path));
        added = error;
    }
    if (!added.isError() || (!unwritable && which == SetAsideFiles::UnwritableOnly))
        return added;
    if (setAside)
        *setAside = added.error();
    auto again = addStoreAgain(coordinator, path, options);
    if (again.isError() && which == SetAsideFiles::UnwritableOnly)
        return added.error();
    return again;
}

ns::ErrorOr<StoreMadeAgain> makeStoreAgain(Context& damaged, const std::string& path)
{
    auto& oldCoordinator = damaged.persistentStoreCoordinator();
    if (!oldCoordinator)
        return makeError(kPersistentStoreOperationError, "The context has no persistent store coordinator.");
    auto oldStore = oldCoordinator->storeForPath(path);
    StoreMadeAgain made;
    StoreOptions options;
    // A file deleted or replaced under the store is still what its connection reads: what it holds
    // is copied out before the connection closes, and kept as a damaged file's rows are.
    std::optional<std::string> opened;
    std::unique_lock guard(oldCoordinator->lock());
    if (oldStore && oldStore->fileChange()) {
        opened = path + ".opened";
        if (auto copied = oldStore->copyOpenedFileTo(*opened); copied.isError()) {
            // What only the connection holds would go with it: the store goes on as it is.
            (void)SQLiteStore::destroyFiles(*opened);
            return makeError(kPersistentStoreOperationError,
                "The rows of the store's file that changed cannot be kept: " + copied.error().localizedDescription());
        }
    }
    if (oldStore) {
        made.oldStoreToken = oldStore->token();
        options = oldStore->options();
        // The damaged file's connection closes before the file moves.
        (void)oldCoordinator->removeStore(oldStore);
        oldStore.reset();
    }
    guard.unlock();
    auto coordinator = Coordinator::create(oldCoordinator->model());
    auto store = addStoreAgain(*coordinator, path, options);
    if (store.isError())
        return store.error();
    made.newStoreToken = store.value()->token();
    if (opened) {
        if (auto kept = keepReadableRows(*opened, path); kept.isError())
            ns::log(
                "The rows of the store's file that changed cannot be kept: %@", kept.error().localizedDescription());
        (void)SQLiteStore::destroyFiles(*opened);
    }

    made.context = Context::create(ConcurrencyType::Confinement);
    made.context->setPersistentStoreCoordinator(coordinator);
    made.context->setMergePolicy(damaged.mergePolicy());
    auto sameObject = [&](const ManagedObject& object) -> ManagedObjectPtr {
        auto& id = object.objectID();
        if (id.isTemporaryID() || id.storeToken() != made.oldStoreToken)
            return nullptr;
        auto found = made.context->existingObjectWithID(
            ObjectID::permanent(object.entity(), made.newStoreToken, id.primaryKey()));
        return found.hasValue() ? *found : nullptr;
    };
    for (auto& object : damaged.insertedObjects()) {
        auto copy = made.context->insertNewObject(object->entity().name());
        for (auto& attribute : object->entity().attributes()) {
            if (!attribute.isTransient())
                copy->setValue(attribute.name(), object->value(attribute.name()));
        }
    }
    for (auto& object : damaged.updatedObjects()) {
        if (auto copy = sameObject(*object)) {
            for (auto& [key, value] : object->changedValues())
                copy->setValue(key, value);
        }
    }
    for (auto& object : damaged.deletedObjects()) {
        if (auto copy = sameObject(*object))
            made.context->deleteObject(copy);
    }
    return made;
}

} // namespace cd
