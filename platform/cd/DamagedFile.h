#pragma once

#include "ns/Error.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// A store file that SQLite reports as damaged (or as no database at all) is set aside and made
// again, keeping what can still be read from it: the owners of SQLite files, the object store's and
// those that use SQLite directly, do it the same way with these steps.
namespace cd {

// SQLite's result code (primary or extended) says the file is damaged or is no database.
bool isDamageCode(int sqliteResultCode);
// An error of the object store, or one that carries SQLite's code, that says its file is damaged.
bool isDamageError(const ns::Error&);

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

class Context;
class Coordinator;
class SQLiteStore;
struct StoreOptions;

// The file at `path` failed to open as a store: sets it aside, adds a store made again at the path
// to the coordinator and keeps the rows that can still be read from the file set aside.
ns::ErrorOr<std::shared_ptr<SQLiteStore>> addStoreAgain(Coordinator&, const std::string& path, const StoreOptions&);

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
