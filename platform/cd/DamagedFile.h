#pragma once

#include "ns/Error.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct sqlite3;

// A store file that SQLite reports as damaged (or as no database at all) is set aside and made
// again, keeping what can still be read from it: the owners of SQLite files, the object store's and
// those that use SQLite directly, do it the same way with these steps.
namespace cd {

// SQLite's result code (primary or extended) says the file is damaged or is no database.
bool isDamageCode(int sqliteResultCode);
// An error of the object store, or one that carries SQLite's code, that says its file is damaged;
// or that a table of an open store is not there any more (see isMissingTableResult).
bool isDamageError(const ns::Error&);

// The result of a statement over a table the store made that is not there any more: its file was
// rewritten under it (replaced in place by a file of other tables, or emptied), which is damage too.
bool isMissingTableResult(sqlite3*, int sqliteResultCode);

// The file a store opened, told apart from whatever its path names later. A store whose file is
// deleted, replaced (by another file or a folder) or emptied while it runs would otherwise go on
// writing into a file nobody reads again.
class OpenedFile {
public:
    OpenedFile() = default;
    // Remembers the file the path names now.
    static OpenedFile at(const std::string& path);
    // What became of the file since: nothing while the path still names it, with its header.
    std::optional<std::string> change() const;

private:
    std::string m_path;
    uint64_t m_device { 0 };
    uint64_t m_inode { 0 };
    bool m_known { false };
};

// The application id in the header of the file the connection opened, as the file has it now (the
// log aside): a store that gives its file a mark of its own there tells it from another SQLite file
// written over it in place. 0 when there is none.
uint32_t applicationIDOfOpenedFile(sqlite3*);

// A damage error (as SQLite's "not a database") saying that the store's file changed under it.
ns::Error lostFileError(const std::string& path, const std::string& change);

class Context;

// The damage error for the store at `path` under the context, when its file changed while open.
std::optional<ns::Error> changedStoreFile(const Context&, const std::string& path);

// Copies what the connection reads (the file it opened, wherever that is now) to a new file at
// `copy`, replacing one there; its readable rows can then be kept as a damaged file's are.
ns::ErrorOr<void> copyOpenedDatabase(sqlite3*, const std::string& copy);

// Moves the file (or whatever is in its place, a folder too) and its log, shared-memory and
// rollback-journal files to PATH.damaged and its companions, replacing an earlier damaged copy,
// so that a new file can be made at PATH. Answers the path it was moved to.
ns::ErrorOr<std::string> setAsideDamagedFile(const std::string& path);

// Copies every row that can still be read from the set-aside file into the table of the same name
// of the SQLite file at `path`, which its owner has made again with its tables: the columns both
// tables have, each row under its own key (a row of the new file with that key is replaced). A
// damaged stretch of a table is stepped over: rows after it are read from the table's end back.
// Rows the new table refuses are left out. A table of keys handed out (the object store's) is
// raised past the kept rows. Answers the number of rows kept; nothing kept is no error.
ns::ErrorOr<size_t> keepReadableRows(const std::string& aside, const std::string& path);

class Coordinator;
class SQLiteStore;
struct StoreOptions;

// The file at `path` failed to open as a store: sets it aside, adds a store made again at the path
// to the coordinator and keeps the rows that can still be read from the file set aside.
ns::ErrorOr<std::shared_ptr<SQLiteStore>> addStoreAgain(Coordinator&, const std::string& path, const StoreOptions&);

// Which files addWritableStore sets aside: those that fail to open as the store and those it could
// not write, or only the latter (a file that does not open is then left where it is, for its owner
// to explain).
enum class SetAsideFiles { UnopenedOrUnwritable, UnwritableOnly };

// Adds the store at `path` to the coordinator; a file that fails to open as the store, or that the
// store could not write (made read-only), is set aside and the store made again there, keeping its
// readable rows (addStoreAgain). `setAside` tells why, when it was. A file that cannot be written
// and cannot be set aside either (its folder takes no new files) fails with the error that it
// cannot be written.
ns::ErrorOr<std::shared_ptr<SQLiteStore>> addWritableStore(Coordinator&, const std::string& path, const StoreOptions&,
    std::optional<ns::Error>* setAside = nullptr, SetAsideFiles = SetAsideFiles::UnopenedOrUnwritable);

struct StoreMadeAgain {
    std::shared_ptr<Context> context;
    // Object IDs of the damaged store name the same objects in the new one by their keys:
    // ObjectID::permanent(entity, newStoreToken, key).
    uint64_t oldStoreToken { 0 };
    uint64_t newStoreToken { 0 };
};

// The store at `path` under a confined context reported damage: sets the file aside, adds a store
// made again at the path (with the model and options of the damaged one) to a new coordinator, keeps
// the readable rows, and carries the context's unsaved changes to a new context of the same merge
// policy: inserted objects are inserted again, changed and deleted ones are found by their keys.
// Attributes are carried, not relationships: the stores that do this keep flat records. The old
// context is not used any more.
ns::ErrorOr<StoreMadeAgain> makeStoreAgain(Context& damaged, const std::string& path);

} // namespace cd
